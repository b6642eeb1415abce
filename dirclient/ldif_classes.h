// The base classes of an LDIF file's entries. Readers note each entry's objectClass values
// (and its structuralObjectClass) as one list; the distinct lists are few even in large files,
// so that an entry's structural class is worked out once per list, with the whole file's
// schema and the order its lists run in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dirclient/ldif_dn.h"
#include "dirclient/ldif_memory.h"
#include "dirclient/schema_model.h"

// The class given to entries without any objectClass.
inline constexpr std::string_view kUnknownClassName = "Unknown";

// The distinct lists of one part of a file, in order of first appearance. A list's key is its
// values, each followed by '\0', then another '\0' and the structuralObjectClass where there is
// one (values are never empty and hold no NUL).
struct ClassLists {
  std::vector<std::string> keys;
  std::vector<uint64_t> entries;  // how many entries have each list
  // Open addressing, a cache line a slot: the list's hash, number + 1 (0 for a free slot) and
  // length, and its first bytes, so that a lookup seldom reads the key where it lies.
  static constexpr size_t kHeadBytes = 48;
  struct alignas(64) Slot {
    uint64_t hash;
    uint32_t idPlusOne;
    uint32_t length;
    char head[kHeadBytes];
  };
  std::vector<Slot> slots = std::vector<Slot>(64);
  size_t mask = 63;  // slots.size() - 1
};

// A key being built, for every entry: its bytes in a buffer of its own that keeps 32 bytes of
// room past them, so that a value is copied in 16-byte steps, most in two, without a loop; the
// structural class goes last.
class ClassKey {
 public:
  void Clear() { size_ = 0; }
  std::string_view View() const { return std::string_view(bytes_.data(), size_); }
  void AppendValue(std::string_view value) {
    char* at = Room(value.size() + 1);
    std::memcpy(at, value.data(), value.size());
    at[value.size()] = '\0';
    size_ += value.size() + 1;
  }
  // The same for a value with at least 32 bytes readable from its start and 16 past its end,
  // such as one in a piece read with room after it.
  [[gnu::always_inline]] void AppendValueWithRoom(const char* value, size_t length) {
    char* at = Room(length + 1);
    LdifCopyInSteps(at, value, length);
    at[length] = '\0';
    size_ += length + 1;
  }
  void AppendStructural(std::string_view value) {
    char* at = Room(value.size() + 1);
    at[0] = '\0';
    std::memcpy(at + 1, value.data(), value.size());
    size_ += value.size() + 1;
  }
  void Swap(ClassKey& other) {
    bytes_.swap(other.bytes_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr size_t kRoom = 32;
  // Where bytes more go, with kRoom past them.
  [[gnu::always_inline]] char* Room(size_t bytes) {
    if (size_ + bytes + kRoom > bytes_.size()) bytes_.resize(2 * (size_ + bytes + kRoom));
    return bytes_.data() + size_;
  }
  std::vector<char> bytes_ = std::vector<char>(256);
  size_t size_ = 0;
};

// The hash of a list's key: sixteen bytes a step, in two lanes that do not wait for each other.
// Most keys (a class and top) are 16 to 32 bytes long: their first and last 16 bytes, which
// overlap, hold all of them.
[[gnu::always_inline]] inline uint64_t ClassKeyHash(std::string_view key) {
  constexpr uint64_t kFirst = 0x9E3779B97F4A7C15u, kSecond = 0xC2B2AE3D27D4EB4Fu;
  const char* text = key.data();
  const size_t length = key.size();
  if (length >= 16 && length <= 32) {
    uint64_t w[4];
    std::memcpy(&w[0], text, 16);
    std::memcpy(&w[2], text + length - 16, 16);
    uint64_t a = (w[0] ^ length) * kFirst, b = (w[1] ^ ~length) * kSecond;
    a = (a ^ (a >> 29) ^ w[2]) * kSecond;
    b = (b ^ (b >> 31) ^ w[3]) * kFirst;
    const uint64_t hash = (a ^ ((b << 32) | (b >> 32))) * kFirst;
    return hash ^ (hash >> 29);
  }
  uint64_t a = length * kFirst, b = ~length * kSecond;
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    uint64_t first, second;
    std::memcpy(&first, text + i, 8);
    std::memcpy(&second, text + i + 8, 8);
    a = (a ^ first) * kFirst;
    a ^= a >> 29;
    b = (b ^ second) * kSecond;
    b ^= b >> 31;
  }
  if (i + 8 <= length) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    a = (a ^ word) * kFirst;
    a ^= a >> 29;
    i += 8;
  }
  b = (b ^ LdifLoadPart(text + i, length - i)) * kSecond;
  uint64_t hash = (a ^ ((b << 32) | (b >> 32))) * kFirst;
  return hash ^ (hash >> 29);
}

// NoteClassList past the list's first slot, or for a list not noted yet.
uint32_t NoteClassListProbing(ClassLists* lists, const ClassKey& key, uint64_t hash);

// The number of the entry's list (its key), counting the entry. A key is noted for nearly every
// entry, and most are found in their list's first slot, here.
[[gnu::always_inline]] inline uint32_t NoteClassList(ClassLists* lists, const ClassKey& key) {
  const std::string_view text = key.View();
  const uint64_t hash = ClassKeyHash(text);
  const ClassLists::Slot& slot = lists->slots[hash & lists->mask];
  if (slot.hash == hash && slot.length == text.size() && slot.idPlusOne != 0 &&
      text.size() <= ClassLists::kHeadBytes &&
      LdifBytesEqual(slot.head, text.data(), text.size())) {
    ++lists->entries[slot.idPlusOne - 1];
    return slot.idPlusOne - 1;
  }
  return NoteClassListProbing(lists, key, hash);
}

// The schema model of an LDIF file, its sources in this order: the definitions of the file's
// subschema entry (with their lines), the classes of the schema files that NET.CFG names, the
// built-in table of standard classes. *listOrder is the class order of the census: the
// subschema entry's classes, else the schema files' classes (those with a name). The first
// *ownClasses classes of the model come from the file and the schema files. False with
// *errorLine and *error set when a definition of the file is malformed.
bool BuildLdifSchema(const std::vector<std::pair<uint32_t, std::string>>& fileDefinitions,
                     const std::vector<SchemaClass>& schemaFileClasses, SchemaModel* model,
                     std::vector<std::string>* listOrder, uint32_t* ownClasses, uint32_t* errorLine,
                     std::string* error);

// The base class of every list of every part, parts[p] giving names[p][list]: the file's lists
// are read for the order they run in first, then each gets its structural class, or
// kUnknownClassName for a list without values. A class of the file's or the schema files'
// own (the first ownClasses of the model) is named as they name it, so that aliases and other
// spellings count as one class; other classes keep the spelling of the entries. The names lie
// in the model and in the parts' keys.
void ResolveClassLists(const SchemaModel& model, uint32_t ownClasses,
                       const std::vector<const ClassLists*>& parts,
                       std::vector<std::vector<std::string_view>>* names);

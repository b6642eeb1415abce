// The directory engine over an LDIF file.
//
// The file is copied into memory and read once, in parallel slices cut at blank lines. Every
// entry becomes a node that points at its DN text in that copy (or in a side arena when the DN
// was folded or base64-encoded); a node knows its parent, its base class and the line of its
// record. Exports list entries in tree order, so a parent is nearly always the previous entry or
// one of its ancestors, found without any lookup; the other entries are placed afterwards through
// a hash table, and a missing parent becomes an implied node that is part of the tree but never
// found by a search. The nodes are then numbered in tree order (preorder), so that a subtree is
// one contiguous range of numbers, and each class keeps the sorted numbers of its entries: a
// subtree search is two binary searches and a copy. Names are parsed only when they are read.
#include "dirclient/ldif_engine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "dirclient/base64.h"
#include "dirclient/clean_text.h"
#include "dirclient/ldif_classes.h"
#include "dirclient/names.h"
#include "dirclient/regular_file.h"
#include "dirclient/schema_files.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kImpliedClass = 0xFFFFFFFFu;  // a node no record names
constexpr uint32_t kMergedNode = 0xFFFFFFFDu;    // an implied node that a later record named
constexpr uint32_t kRootNode = 0;
constexpr size_t kMinSliceBytes = 4 << 20;
constexpr unsigned kMaxSlices = 8;
constexpr uint32_t kPairwiseRun = 16;  // longer runs of one hash are checked by sorting

// The processors this process may run on.
size_t UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(0) .. work(count - 1) on count threads, the first on the calling one. A thread
// that cannot be started leaves its part to the calling one.
template <typename Work>
void RunParallel(size_t count, const Work& work) {
  std::vector<std::thread> threads;
  std::vector<size_t> leftOver;
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      leftOver.push_back(i);
    }
  }
  work(0);
  for (size_t i : leftOver) work(i);
  for (std::thread& thread : threads) thread.join();
}

struct Node {
  Node() {}        // left unset: the node table is sized first and filled by several threads
  const char* dn;  // the full DN text of this node (for implied nodes, a child's suffix)
  uint32_t dnLength;
  uint32_t rdnLength;  // the leaf RDN: dn[0, rdnLength), trailing blanks left out
  uint32_t parent;     // kNone until placed; for a merged node, the node that replaced it
  uint32_t classId;    // kImpliedClass, kMergedNode or a class number
  uint32_t line;       // line of the record, 0 for implied nodes
  uint32_t hash;       // of the leaf's values, folded
};

bool IsRealNode(const Node& node) {
  return node.classId != kImpliedClass && node.classId != kMergedNode;
}

unsigned char FoldByte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c == ' ') return '_';
  return c;
}

// The seed of every name hash, drawn once per process, so that no file can be written to make
// its names collide.
uint32_t HashSeed() {
  static const uint32_t seed = [] {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
      random = static_cast<uint32_t>(getpid()) * 2654435761u;
    return 2166136261u ^ random;
  }();
  return seed;
}

uint32_t HashBytesFolded(uint32_t hash, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    hash ^= FoldByte(static_cast<unsigned char>(text[i]));
    hash *= 16777619u;
  }
  return hash;
}

uint32_t MixParent(uint32_t valuesHash, uint32_t parent) {
  uint32_t h = valuesHash ^ (parent * 0x9E3779B1u);
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// The hash of the values of one RDN, from parsed components. Types are left out, so that a
// typeless name finds the entry.
uint32_t HashRdnValues(const DirName& components, size_t begin, size_t end) {
  uint32_t hash = HashSeed();
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) hash = HashBytesFolded(hash, "+", 1);
    hash = HashBytesFolded(hash, components[i].value.data(), components[i].value.size());
  }
  return hash;
}

bool IsTypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Splits an RDN of the plain form type=value (no escapes, quotes or '+'), blanks around both
// left out, as ParseLdapRdn would read it. False for every other form.
bool SplitPlainRdn(const char* rdn, uint32_t length, std::string_view* type,
                   std::string_view* value) {
  uint32_t i = 0;
  while (i < length && rdn[i] == ' ') ++i;
  uint32_t typeStart = i;
  while (i < length && IsTypeChar(rdn[i])) ++i;
  uint32_t typeEnd = i;
  while (i < length && rdn[i] == ' ') ++i;
  if (typeEnd == typeStart || i >= length || rdn[i] != '=') return false;
  uint32_t valueStart = i + 1;
  while (valueStart < length && rdn[valueStart] == ' ') ++valueStart;
  uint32_t valueEnd = length;
  while (valueEnd > valueStart && rdn[valueEnd - 1] == ' ') --valueEnd;
  for (uint32_t j = valueStart; j < valueEnd; ++j) {
    char c = rdn[j];
    if (c == '\\' || c == '"' || c == '+' || c == ',' || c == ';') return false;
  }
  *type = std::string_view(rdn + typeStart, typeEnd - typeStart);
  *value = std::string_view(rdn + valueStart, valueEnd - valueStart);
  return true;
}

// The same hash from the RDN as written in a DN; false when it is malformed. With key, also the
// hash of the whole leaf, its types with its values, as LeavesEqual compares them: the key of
// the placement table, where siblings of one value under different types (a0=v, a1=v, ...)
// must not share one chain of slots.
bool LeafHashes(const char* rdn, uint32_t length, uint32_t* hash, uint32_t* key, DirName* scratch) {
  std::string_view type, value;
  if (SplitPlainRdn(rdn, length, &type, &value)) {
    *hash = HashBytesFolded(HashSeed(), value.data(), value.size());
    if (key != nullptr) *key = HashBytesFolded(*hash, type.data(), type.size());
    return true;
  }
  std::string error;
  scratch->clear();
  if (!ParseLdapRdn(std::string_view(rdn, length), scratch, &error)) return false;
  *hash = HashRdnValues(*scratch, 0, scratch->size());
  if (key != nullptr) {
    *key = *hash;
    for (const DirRdn& component : *scratch) {
      *key = HashBytesFolded(*key, component.type.data(), component.type.size());
      *key = HashBytesFolded(*key, "=", 1);
    }
  }
  return true;
}

bool LeafValuesHash(const char* rdn, uint32_t length, uint32_t* hash, DirName* scratch) {
  return LeafHashes(rdn, length, hash, nullptr, scratch);
}

// The placement key of a node whose leaf was read already.
uint32_t LeafKey(const Node& node, DirName* scratch) {
  uint32_t hash = 0, key = 0;
  LeafHashes(node.dn, node.rdnLength, &hash, &key, scratch);
  return key;
}

// A leaf RDN spelled so that equal names are equal texts: types in small letters, values folded.
std::string FoldedLeaf(const Node& node, DirName* scratch) {
  std::string error, out;
  scratch->clear();
  if (!ParseLdapRdn(std::string_view(node.dn, node.rdnLength), scratch, &error))
    return std::string(node.dn, node.rdnLength);
  for (const DirRdn& component : *scratch) {
    for (char c : component.type)
      out.push_back(static_cast<char>(FoldByte(static_cast<unsigned char>(c))));
    out.push_back('=');
    for (char c : component.value)
      out.push_back(static_cast<char>(FoldByte(static_cast<unsigned char>(c))));
    out.push_back(component.joinedToNext ? '+' : ',');
  }
  return out;
}

bool LeavesEqual(const char* a, uint32_t aLength, const char* b, uint32_t bLength,
                 DirName* scratchA, DirName* scratchB) {
  if (aLength == bLength && std::memcmp(a, b, aLength) == 0) return true;
  std::string error;
  scratchA->clear();
  scratchB->clear();
  if (!ParseLdapRdn(std::string_view(a, aLength), scratchA, &error) ||
      !ParseLdapRdn(std::string_view(b, bLength), scratchB, &error) ||
      scratchA->size() != scratchB->size())
    return false;
  for (size_t i = 0; i < scratchA->size(); ++i)
    if (!DirRdnsEqual((*scratchA)[i], (*scratchB)[i])) return false;
  return true;
}

// The first RDN's length, quickly when the RDN has no escapes or quotes.
size_t RdnLength(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == ',' || c == ';') return i;
    if (c == '\\' || c == '"') return LdapRdnLength(dn);
  }
  return dn.size();
}

uint32_t TrimmedLeafLength(std::string_view dn, size_t rdnLength) {
  while (rdnLength > 0 && dn[rdnLength - 1] == ' ' && (rdnLength < 2 || dn[rdnLength - 2] != '\\'))
    --rdnLength;
  return static_cast<uint32_t>(rdnLength);
}

// The parent's DN inside a node's DN: after the separator that follows the leaf.
std::string_view ParentText(const Node& node) {
  size_t i = node.rdnLength;
  while (i < node.dnLength && node.dn[i] == ' ') ++i;
  if (i >= node.dnLength) return {};
  ++i;  // the ',' or ';'
  while (i < node.dnLength && node.dn[i] == ' ') ++i;
  return std::string_view(node.dn + i, node.dnLength - i);
}

// An attribute name (or other word) equals a small-letter word without regard to case.
template <size_t N>
bool NameIs(const char* name, size_t length, const char (&wanted)[N]) {
  if (length != N - 1) return false;
  for (size_t i = 0; i < N - 1; ++i)
    if (FoldByte(static_cast<unsigned char>(name[i])) != static_cast<unsigned char>(wanted[i]))
      return false;
  return true;
}

// Class names in order of first appearance, found again by their folded spelling.
class ClassTable {
 public:
  ClassTable() : slots_(64, kNone) {}
  const std::vector<std::string>& Names() const { return names_; }
  uint32_t Find(std::string_view name) const {
    uint32_t hash = Hash(name);
    uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
    for (uint32_t slot = hash & mask; slots_[slot] != kNone; slot = (slot + 1) & mask) {
      uint32_t id = slots_[slot];
      if (hashes_[id] == hash && (names_[id] == name || DirNamesEqual(names_[id], name))) return id;
    }
    return kNone;
  }
  uint32_t IdOf(std::string_view name) {
    if (last_ != kNone && names_[last_] == name) return last_;
    uint32_t found = Find(name);
    if (found == kNone) {
      found = static_cast<uint32_t>(names_.size());
      names_.emplace_back(name);
      hashes_.push_back(Hash(name));
      if (names_.size() * 2 > slots_.size()) {
        slots_.assign(slots_.size() * 2, kNone);
        for (uint32_t id = 0; id < found; ++id) Insert(id);
      }
      Insert(found);
    }
    last_ = found;
    return found;
  }

 private:
  void Insert(uint32_t id) {
    uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
    uint32_t slot = hashes_[id] & mask;
    while (slots_[slot] != kNone) slot = (slot + 1) & mask;
    slots_[slot] = id;
  }
  static uint32_t Hash(std::string_view name) {
    return HashBytesFolded(HashSeed(), name.data(), name.size());
  }
  std::vector<std::string> names_;
  std::vector<uint32_t> hashes_;
  std::vector<uint32_t> slots_;
  uint32_t last_ = kNone;
};

// What one slice of the file yields.
struct Slice {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool fileStart = false;
  std::vector<Node> nodes;  // line numbers local to the slice, class lists' numbers
  ClassLists classLists;
  std::vector<std::pair<uint32_t, std::string>> schemaDefinitions;  // the subschema's, by line
  std::deque<std::string> arena;  // DN texts that are not in the mapping as they are
  uint32_t newlines = 0;
  bool failed = false;
  uint32_t errorLine = 0;
  std::string errorReason;
};

// Reads the records of one slice.
class SliceReader {
 public:
  explicit SliceReader(Slice* slice) : slice_(slice) {}
  void Run();

 private:
  bool Fail(uint32_t line, std::string reason) {
    slice_->failed = true;
    slice_->errorLine = line;
    slice_->errorReason = std::move(reason);
    return false;
  }
  bool ReadRecord(const char** position, uint32_t* line);
  bool AddEntry(std::string_view dn, uint32_t line);

  Slice* slice_;
  std::string scratch_;
  std::string classKey_;  // the record's objectClass values, as ClassLists keys them
  std::vector<std::pair<uint32_t, std::string>> schemaValues_;
  DirName nameScratch_;
};

// Why a DN or an objectClass value cannot be read; null when it can. Most values are ASCII
// without NUL, which is seen eight bytes at a time.
const char* UnreadableValue(std::string_view value) {
  if (value.empty()) return "is empty";
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighBits = 0x8080808080808080u;
  size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, value.data() + i, sizeof word);
    if (((word | ((word - kOnes) & ~word)) & kHighBits) != 0) break;  // a high bit or a NUL
  }
  while (i < value.size() && static_cast<unsigned char>(value[i]) - 1u < 0x7Fu) ++i;
  if (i == value.size()) return nullptr;
  if (std::memchr(value.data() + i, '\0', value.size() - i) != nullptr) return "holds a NUL byte";
  if (!IsValidUtf8(value.substr(i))) return "is not valid UTF-8";
  return nullptr;
}

void SliceReader::Run() {
  const char* position = slice_->begin;
  const char* end = slice_->end;
  uint32_t line = 1;
  bool first = slice_->fileStart;
  if (first && end - position >= 3 && std::memcmp(position, "\xEF\xBB\xBF", 3) == 0)
    position += 3;  // a UTF-8 byte order mark
  while (position < end) {
    // Blank lines and comments between records.
    char c = *position;
    if (c == '\n' || (c == '\r' && position + 1 < end && position[1] == '\n')) {
      position += c == '\n' ? 1 : 2;
      ++line;
      continue;
    }
    if (c == '#') {
      do {
        const char* newline = static_cast<const char*>(std::memchr(position, '\n', end - position));
        position = newline == nullptr ? end : newline + 1;
        ++line;
      } while (position < end && *position == ' ');
      continue;
    }
    if (first && size_t(end - position) >= 8 && NameIs(position, 8, "version:")) {
      const char* newline = static_cast<const char*>(std::memchr(position, '\n', end - position));
      std::string_view value(position + 8, (newline == nullptr ? end : newline) - position - 8);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
        value.remove_suffix(1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (value != "1") {
        Fail(line, "only LDIF version 1 is read");
        return;
      }
      position = newline == nullptr ? end : newline + 1;
      ++line;
      first = false;
      continue;
    }
    first = false;
    if (!ReadRecord(&position, &line)) return;
  }
  slice_->newlines = line - 1;
}

// Reads one record from *position (its first line) up to the blank line after it.
bool SliceReader::ReadRecord(const char** position, uint32_t* line) {
  const char* end = slice_->end;
  const char* p = *position;
  uint32_t recordLine = *line;

  std::string_view dn;
  std::string_view structuralClass;
  bool hasStructural = false, subschemaClass = false;
  bool resultRecord = false;   // ldapsearch's closing record: search:, result: and the like
  std::string structuralCopy;  // only for a folded or base64 value
  classKey_.clear();
  schemaValues_.clear();
  bool firstLine = true;

  while (p < end) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* lineEnd = newline == nullptr ? end : newline;
    const char* next = newline == nullptr ? end : newline + 1;
    const char* contentEnd = lineEnd;
    if (contentEnd > p && contentEnd[-1] == '\r') --contentEnd;
    if (contentEnd == p) break;  // the blank line that ends the record
    char c = *p;
    if (c == ' ' || c == '#') {  // a continuation of a line we do not keep, or a comment
      if (firstLine && c == ' ') return Fail(*line, "a record starts with a continuation line");
      p = next;
      ++*line;
      continue;
    }
    // The attribute name ends at ':' or at its options (objectClass;lang-de:).
    const char* q = p;
    while (q < contentEnd && *q != ':' && *q != ';') ++q;
    size_t nameLength = q - p;
    while (q < contentEnd && *q != ':') ++q;
    if (q == contentEnd) {
      if (c == '-' && contentEnd - p == 1)
        return Fail(*line, "a change record: only content records are read");
      return Fail(*line, "a line without ':'");
    }
    const char* valueStart = q + 1;
    bool base64 = false;
    if (valueStart < contentEnd && *valueStart == '<')
      return Fail(*line, QuotedForMessage(std::string_view(p, nameLength)) +
                             ": a URL value (:<) is not read: no file is opened because the "
                             "data names it");
    if (valueStart < contentEnd && *valueStart == ':') {
      base64 = true;
      ++valueStart;
    }

    if (firstLine && (NameIs(p, nameLength, "search") || NameIs(p, nameLength, "result")))
      resultRecord = true;
    if (resultRecord) {
      // What ldapsearch writes there: the result, its text, and a paged search's control.
      if (!NameIs(p, nameLength, "search") && !NameIs(p, nameLength, "result") &&
          !NameIs(p, nameLength, "text") && !NameIs(p, nameLength, "matcheddn") &&
          !NameIs(p, nameLength, "control") && !NameIs(p, nameLength, "pagedresults"))
        return Fail(*line, "a record must start with dn:");
      std::string_view value(valueStart, contentEnd - valueStart);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (NameIs(p, nameLength, "result") && value != "0" && value.substr(0, 2) != "0 ")
        return Fail(*line, "the search that wrote this file ended with result " +
                               QuotedForMessage(value) + ": the export is incomplete");
      firstLine = false;
      p = next;
      ++*line;
      continue;
    }

    bool isDn = firstLine;
    if (firstLine && !NameIs(p, nameLength, "dn"))
      return Fail(*line, "a record must start with dn:");
    if (!firstLine && NameIs(p, nameLength, "dn"))
      return Fail(*line, "a second dn: line in one record (a blank line missing before it?)");
    firstLine = false;
    bool isClass = !isDn && NameIs(p, nameLength, "objectclass");
    bool isStructural = !isDn && NameIs(p, nameLength, "structuralobjectclass");
    bool isSchema = !isDn && NameIs(p, nameLength, "objectclasses");
    if (!isDn && NameIs(p, nameLength, "changetype")) {
      // Additions are entries (Microsoft's ldifde writes changetype: add on every record).
      std::string_view type(valueStart, contentEnd - valueStart);
      while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
      while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
      if (base64 || !NameIs(type.data(), type.size(), "add"))
        return Fail(*line, "a change record: only content records and additions are read");
    }
    bool wanted = isDn || isClass || (isStructural && !hasStructural) || isSchema;
    if (!wanted) {  // control: lines of an addition are skipped as well
      p = next;
      ++*line;
      continue;
    }

    // The value, with continuation lines joined and base64 decoded.
    uint32_t valueLine = *line;
    while (valueStart < contentEnd && *valueStart == ' ') ++valueStart;
    std::string_view value(valueStart, contentEnd - valueStart);
    bool copied = false;
    p = next;
    ++*line;
    if (p < end && *p == ' ') {
      scratch_.assign(value);
      while (p < end && *p == ' ') {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* le = nl == nullptr ? end : nl;
        const char* ce = (le > p && le[-1] == '\r') ? le - 1 : le;
        scratch_.append(p + 1, ce - p - 1);
        p = nl == nullptr ? end : nl + 1;
        ++*line;
      }
      value = scratch_;
      copied = true;
    }
    if (base64) {
      std::string decoded;
      if (!DecodeBase64(value, &decoded)) return Fail(valueLine, "a bad base64 value");
      scratch_ = std::move(decoded);
      value = scratch_;
      copied = true;
    } else {
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    }

    if (isDn) {
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (const char* why = UnreadableValue(value))
        return Fail(valueLine, std::string("the DN ") + why);
      if (copied) {
        slice_->arena.emplace_back(value);
        dn = slice_->arena.back();
      } else {
        dn = value;
      }
    } else if (isClass || isStructural) {
      if (const char* why = UnreadableValue(value))
        return Fail(valueLine, std::string(isClass ? "an objectClass" : "a structuralObjectClass") +
                                   " value " + why);
      if (isClass) {
        if (NameIs(value.data(), value.size(), "subschema") ||
            NameIs(value.data(), value.size(), "subentry"))
          subschemaClass = true;
        AppendClassValue(value, &classKey_);
      } else {
        hasStructural = true;
        if (copied) {
          structuralCopy.assign(value);
          structuralClass = structuralCopy;
        } else {
          structuralClass = value;
        }
      }
    } else if (isSchema) {
      schemaValues_.emplace_back(valueLine, value);
    }
  }
  // Past the blank line, if there is one.
  if (p < end) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
    p = newline == nullptr ? end : newline + 1;
    ++*line;
  }
  *position = p;
  if (resultRecord) return true;

  // The subschema entry is the schema, not an object of the tree.
  bool schemaName =
      NameIs(dn.data(), dn.size(), "cn=schema") || NameIs(dn.data(), dn.size(), "cn=subschema");
  if (schemaName || subschemaClass) {
    for (auto& definition : schemaValues_)
      slice_->schemaDefinitions.push_back(std::move(definition));
    return true;
  }
  if (hasStructural) AppendStructuralClass(structuralClass, &classKey_);
  return AddEntry(dn, recordLine);
}

bool SliceReader::AddEntry(std::string_view dn, uint32_t line) {
  if (dn.size() >= 0xFFFFFFF0u) return Fail(line, "a DN too long");
  Node node;
  node.dn = dn.data();
  node.dnLength = static_cast<uint32_t>(dn.size());
  size_t rdnLength = RdnLength(dn);
  node.rdnLength = TrimmedLeafLength(dn, rdnLength);
  node.parent = kNone;
  node.line = line;
  if (rdnLength < dn.size() && ParentText(node).empty())
    return Fail(line, "a malformed DN: " + QuotedForMessage(dn));
  if (!LeafValuesHash(node.dn, node.rdnLength, &node.hash, &nameScratch_))
    return Fail(line, "a malformed DN: " + QuotedForMessage(dn));
  node.classId = NoteClassList(&slice_->classLists, classKey_);
  slice_->nodes.push_back(node);
  return true;
}

class LdifCursor;

class LdifEngine : public DirectoryEngine, public LdifDottedNames {
 public:
  ~LdifEngine() override {
    if (mapping_ != nullptr) munmap(mapping_, mappingSize_);
    if (leafArena_ != nullptr) munmap(leafArena_, leafArenaSize_);
  }

  DirStatus Open(const std::string& path, const std::vector<SchemaClass>& schemaFileClasses,
                 std::string* message);

  const std::vector<std::string>& SchemaClasses() const override { return schemaClasses_; }
  bool FileIdentity(uint64_t* device, uint64_t* inode) const override {
    *device = fileDevice_;
    *inode = fileInode_;
    return true;
  }
  DirStatus EntryExists(const DirName& name, bool* exists) override {
    *exists = FindNode(name) != kNone;
    return kDirSuccess;
  }
  DirStatus Search(const DirName& base, int32_t scope, std::string_view className,
                   std::unique_ptr<SearchCursor>* cursor) override;
  DirStatus NameOf(uint32_t handle, const DirName** name) override;
  DirStatus DottedNameOf(uint32_t handle, bool typeful, std::string_view* text) override;

 private:
  friend class LdifCursor;

  bool Fail(uint32_t line, const std::string& reason) {
    *message_ = path_ + ":" + std::to_string(line) + ": " + reason;
    return false;
  }
  bool ReadWholeFile(int fd, std::string* message);
  bool ReadSlices();
  void PlaceAfter(uint32_t before, uint32_t begin, uint32_t end, std::vector<uint32_t>* left);
  bool PlaceTheOthers();
  uint32_t FindOrAddImplied(uint32_t parent, std::string_view suffix);
  uint32_t FindInTable(uint32_t parent, uint32_t hash, uint32_t key, const char* rdn,
                       uint32_t rdnLength);
  void InsertInTable(uint32_t node, uint32_t key);
  void GrowTableIfNeeded();
  bool BuildIndexes();
  void BuildLevelIndex();
  uint32_t FindNode(const DirName& name) const;
  uint32_t FindChild(uint32_t parent, const DirName& name, size_t begin, size_t end) const;

  std::string path_;
  std::string* message_ = nullptr;
  const std::vector<SchemaClass>* schemaFileClasses_ = nullptr;  // only while opening
  uint64_t fileDevice_ = 0, fileInode_ = 0;
  void* mapping_ = nullptr;  // the file's bytes, read into memory of our own
  size_t mappingSize_ = 0;
  const char* data_ = nullptr;
  size_t size_ = 0;

  std::vector<Node> nodes_;
  std::vector<std::deque<std::string>> arenas_;
  ClassTable classes_;
  std::vector<std::string> schemaNames_;
  std::vector<std::string> schemaClasses_;
  std::vector<uint32_t> unplaced_;  // nodes whose parent is not on the path of the one before

  // Only while placing the unplaced nodes: open addressing by (parent, leaf values).
  std::vector<uint32_t> slots_;
  uint32_t slotMask_ = 0;

  // Tree order.
  std::vector<uint32_t> childStart_;      // children of node n: children_[childStart_[n] ..]
  std::vector<uint32_t> children_;        // in the order of the file, until numbered
  std::vector<uint32_t> childrenByHash_;  // the same ranges, sorted by leaf hash
  std::vector<uint32_t> preorder_;        // node -> tree order number
  std::vector<uint32_t> nodeAt_;          // tree order number -> node
  std::vector<uint32_t> subtreeEnd_;      // tree order number -> one past its last descendant
  std::vector<uint32_t> classStart_;      // class c: classEntries_[classStart_[c] ..]
  std::vector<uint32_t> classEntries_;    // tree order numbers, ascending
  bool levelIndexBuilt_ = false;
  std::vector<uint32_t> levelEntries_;  // per class, sorted by (parent's number, own number)

  DirName nameScratch_, scratchA_, scratchB_;
  uint32_t cachedParent_ = kNone;  // whose name parentName_ holds
  DirName parentName_, leafName_;
  uint32_t scratchParent_ = kNone;  // whose name follows the leaf in nameScratch_
  size_t scratchLeafCount_ = 0;

  // The handles last handed out by a cursor, in the order their names are likely to be asked
  // for: NameOf fetches the entries ahead of the one asked for into the cache.
  const uint32_t* handedNext_ = nullptr;
  const uint32_t* handedEnd_ = nullptr;
  void NoteHandedOut(const uint32_t* begin, const uint32_t* end) {
    handedNext_ = begin;
    handedEnd_ = end;
  }
  void FetchAhead(uint32_t handle);
  DirStatus ParsedName(uint32_t handle, const DirName** name);
  DirStatus ParentDottedName(uint32_t parent, bool typeful, const std::string** text);

  // The dotted names of the parents met, by parent and spelling, in open addressing with a few
  // probes: twice as many slots as the tree has parents, up to 2^16; past that, names give way
  // to others in turn.
  struct FormattedParent {
    uint32_t parent = kNone;
    bool typeful = false;
    std::string text;
  };
  static constexpr unsigned kMaxParentTextBits = 16;
  static constexpr uint32_t kParentTextProbes = 4;
  FormattedParent* KeptParentText(uint32_t parent, bool typeful, bool claim);
  unsigned parentTextBits_ = 0;
  uint32_t parentTextTurn_ = 0;
  std::vector<FormattedParent> parentTexts_;

  // The leaves of every class's entries copied out of the file in the order of classEntries_,
  // when names are first asked for, so that reading a class's names reads memory in order
  // instead of one page of the file per name. A record is the parent (4 bytes), the RDN's
  // length (1 byte, kLongLeaf for a leaf left in the file) and the RDN. Built only when it
  // takes at most kLeafArenaBytesPerEntry a record.
  static constexpr uint8_t kLongLeaf = 255;
  static constexpr size_t kLeafArenaBytesPerEntry = 28;
  static constexpr uint32_t kLeafIndexStep = 64;  // every 64th record's offset is kept
  void BuildLeafArena();
  DirStatus WriteDottedName(const char* rdn, uint32_t rdnLength, uint32_t parent, bool typeful,
                            std::string_view* text);
  bool leafArenaTried_ = false;
  char* leafArena_ = nullptr;
  size_t leafArenaSize_ = 0;
  std::vector<uint64_t> leafArenaIndex_;
  size_t arenaRecord_ = 0;  // the record at arenaOffset_
  uint64_t arenaOffset_ = 0;
  DirName parentScratch_;
  std::string parentBuild_, dottedScratch_;
};

class LdifCursor : public SearchCursor {
 public:
  LdifCursor(LdifEngine* engine, const uint32_t* begin, const uint32_t* end)
      : engine_(engine), next_(begin), end_(end) {}
  DirStatus Peek(const DirName** name) override {
    if (next_ == end_) {
      *name = nullptr;
      return kDirSuccess;
    }
    return engine_->ParsedName(*next_, name);
  }
  void Advance() override {
    if (next_ != end_) ++next_;
  }
  bool HasStableHandles() const override { return true; }
  size_t TakeHandles(uint32_t* handles, size_t maxCount) override {
    size_t count = std::min(maxCount, static_cast<size_t>(end_ - next_));
    if (count > 0) std::memcpy(handles, next_, count * sizeof(uint32_t));
    engine_->NoteHandedOut(next_, next_ + count);
    next_ += count;
    return count;
  }

 private:
  LdifEngine* engine_;
  const uint32_t* next_;
  const uint32_t* end_;
};

DirStatus LdifEngine::Open(const std::string& path,
                           const std::vector<SchemaClass>& schemaFileClasses,
                           std::string* message) {
  path_ = path;
  message_ = message;
  schemaFileClasses_ = &schemaFileClasses;
  std::string why;
  int fd = OpenRegularFile(path, &why);
  if (fd < 0) {
    *message = path + ": " + why;
    return kDirNoRequester;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *message = path + ": " + std::strerror(errno);
    ::close(fd);
    return kDirNoRequester;
  }
  if (static_cast<uint64_t>(info.st_size) >= (1ull << 36)) {
    *message = path + ": too large";
    ::close(fd);
    return kDirNoRequester;
  }
  fileDevice_ = static_cast<uint64_t>(info.st_dev);
  fileInode_ = static_cast<uint64_t>(info.st_ino);
  size_ = static_cast<size_t>(info.st_size);
  if (size_ > 0 && !ReadWholeFile(fd, message)) {
    ::close(fd);
    return kDirNoRequester;
  }
  ::close(fd);
  if (!ReadSlices()) return kDirNoRequester;
  if (!unplaced_.empty() && !PlaceTheOthers()) return kDirNoRequester;
  if (!BuildIndexes()) return kDirNoRequester;
  return kDirSuccess;
}

// The file is copied into memory of the engine's own, in parallel pieces, and read from there:
// a file that is shrunk, grown or replaced while the census runs changes nothing (a mapping of
// the file would fault on pages cut off). When the file is shorter than it was at the open, the
// bytes up to the first short read are taken.
bool LdifEngine::ReadWholeFile(int fd, std::string* message) {
  mapping_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    *message = path_ + ": no memory to read it into: " + std::strerror(errno);
    return false;
  }
  mappingSize_ = size_;
  madvise(mapping_, size_, MADV_HUGEPAGE);
  char* bytes = static_cast<char*>(mapping_);
  constexpr size_t kPieceBytes = 32 << 20;
  const size_t pieces =
      std::min<size_t>({UsableProcessors(), kMaxSlices, (size_ + kPieceBytes - 1) / kPieceBytes});
  std::vector<size_t> got(pieces, 0);
  std::vector<int> failure(pieces, 0);
  RunParallel(pieces, [&](size_t i) {
    const size_t begin = size_ / pieces * i;
    const size_t end = i + 1 == pieces ? size_ : size_ / pieces * (i + 1);
    size_t at = begin;
    while (at < end) {
      const ssize_t read = pread(fd, bytes + at, end - at, static_cast<off_t>(at));
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) failure[i] = errno;
      if (read <= 0) break;
      at += static_cast<size_t>(read);
    }
    got[i] = at - begin;
  });
  size_t whole = 0;
  for (size_t i = 0; i < pieces; ++i) {
    if (failure[i] != 0) {
      *message = path_ + ": " + std::strerror(failure[i]);
      return false;
    }
    whole += got[i];
    const size_t end = i + 1 == pieces ? size_ : size_ / pieces * (i + 1);
    if (size_ / pieces * i + got[i] < end) break;
  }
  size_ = whole;
  data_ = bytes;
  return true;
}

// Reads the file in slices cut at blank lines, one thread per slice, then joins the slices'
// nodes in file order.
bool LdifEngine::ReadSlices() {
  size_t sliceCount =
      std::min<size_t>({UsableProcessors(), kMaxSlices, size_ / kMinSliceBytes + 1});
  std::vector<Slice> slices(sliceCount);
  const char* end = data_ + size_;
  const char* start = data_;
  for (size_t i = 0; i < sliceCount; ++i) {
    const char* cut = end;
    if (i + 1 < sliceCount) {
      cut = std::max(start, data_ + size_ / sliceCount * (i + 1));
      // The next blank line begins the next slice.
      while (cut < end) {
        const char* newline = static_cast<const char*>(std::memchr(cut, '\n', end - cut));
        if (newline == nullptr) {
          cut = end;
          break;
        }
        const char* after = newline + 1;
        if (after < end &&
            (*after == '\n' || (*after == '\r' && after + 1 < end && after[1] == '\n'))) {
          cut = after;
          break;
        }
        cut = after;
      }
    }
    slices[i].begin = start;
    slices[i].end = cut;
    slices[i].fileStart = i == 0;
    slices[i].nodes.reserve((cut - start) / 64 + 16);  // untouched until written
    start = cut;
  }
  RunParallel(sliceCount, [&slices](size_t i) { SliceReader(&slices[i]).Run(); });

  uint32_t lineBase = 0;
  size_t total = 1;
  std::vector<uint32_t> lineBases, offsets;
  for (Slice& slice : slices) {
    if (slice.failed) return Fail(lineBase + slice.errorLine, slice.errorReason);
    lineBases.push_back(lineBase);
    offsets.push_back(static_cast<uint32_t>(std::min<size_t>(total, kMergedNode)));
    lineBase += slice.newlines;
    total += slice.nodes.size();
  }
  if (total >= kMergedNode) return Fail(lineBase, "too many entries");
  nodes_.resize(total);  // filled below by the slices' threads

  // Every entry's base class, from the whole file's schema and the order its lists run in;
  // class numbers in order of first appearance over the whole file.
  std::vector<std::pair<uint32_t, std::string>> definitions;
  std::vector<const ClassLists*> lists;
  for (size_t i = 0; i < sliceCount; ++i) {
    for (auto& [line, text] : slices[i].schemaDefinitions)
      definitions.emplace_back(line + lineBases[i], std::move(text));
    lists.push_back(&slices[i].classLists);
  }
  SchemaModel model;
  uint32_t ownClasses = 0, errorLine = 0;
  std::string error;
  if (!BuildLdifSchema(definitions, *schemaFileClasses_, &model, &schemaNames_, &ownClasses,
                       &errorLine, &error))
    return Fail(errorLine, error);
  std::vector<std::vector<std::string>> baseClasses;
  ResolveClassLists(model, ownClasses, lists, &baseClasses);
  std::vector<std::vector<uint32_t>> classMaps(sliceCount);
  for (size_t i = 0; i < sliceCount; ++i)
    for (const std::string& name : baseClasses[i]) classMaps[i].push_back(classes_.IdOf(name));
  Node& root = nodes_[kRootNode];
  root.dn = "";
  root.dnLength = root.rdnLength = root.line = root.hash = 0;
  root.parent = kNone;
  root.classId = kImpliedClass;
  // Each slice's nodes are copied, numbered for the whole file and placed by one thread; the nodes
  // whose parent lies in an earlier slice are placed afterwards, in file order.
  std::vector<std::vector<uint32_t>> pending(sliceCount);
  RunParallel(sliceCount, [&](size_t i) {
    const std::vector<uint32_t>& classMap = classMaps[i];
    Node* out = nodes_.data() + offsets[i];
    for (const Node& node : slices[i].nodes) {
      *out = node;
      out->line += lineBases[i];
      if (node.classId < classMap.size()) out->classId = classMap[node.classId];
      ++out;
    }
    uint32_t last = offsets[i] + static_cast<uint32_t>(slices[i].nodes.size());
    std::vector<Node>().swap(slices[i].nodes);
    PlaceAfter(kNone, offsets[i], last, &pending[i]);
  });
  for (const std::vector<uint32_t>& left : pending)
    for (uint32_t n : left) PlaceAfter(n - 1, n, n + 1, &unplaced_);
  for (Slice& slice : slices) {
    arenas_.push_back(std::move(slice.arena));
  }
  return true;
}

// Exports list entries in tree order: a parent is the entry before or one of its ancestors.
// Nodes begin .. end - 1 are placed from the node before begin, which must be placed already or be
// unknown (kNone: the nodes whose parent lies before begin are then left for later).
void LdifEngine::PlaceAfter(uint32_t before, uint32_t begin, uint32_t end,
                            std::vector<uint32_t>* left) {
  uint32_t last = before;
  for (uint32_t n = begin; n != end; ++n) {
    Node& node = nodes_[n];
    std::string_view parentText = ParentText(node);
    if (parentText.empty()) {
      node.parent = kRootNode;
    } else {
      uint32_t candidate = last;
      while (candidate != kRootNode && candidate != kNone &&
             nodes_[candidate].dnLength > parentText.size())
        candidate = nodes_[candidate].parent;
      if (candidate != kRootNode && candidate != kNone &&
          nodes_[candidate].dnLength == parentText.size() &&
          std::memcmp(nodes_[candidate].dn, parentText.data(), parentText.size()) == 0)
        node.parent = candidate;
      else
        left->push_back(n);
    }
    last = n;
  }
}

void LdifEngine::InsertInTable(uint32_t node, uint32_t key) {
  uint32_t slot = MixParent(key, nodes_[node].parent) & slotMask_;
  while (slots_[slot] != kNone) slot = (slot + 1) & slotMask_;
  slots_[slot] = node;
}

uint32_t LdifEngine::FindInTable(uint32_t parent, uint32_t hash, uint32_t key, const char* rdn,
                                 uint32_t rdnLength) {
  for (uint32_t slot = MixParent(key, parent) & slotMask_; slots_[slot] != kNone;
       slot = (slot + 1) & slotMask_) {
    const Node& candidate = nodes_[slots_[slot]];
    if (candidate.hash == hash && candidate.parent == parent && candidate.classId != kMergedNode &&
        LeavesEqual(candidate.dn, candidate.rdnLength, rdn, rdnLength, &scratchA_, &scratchB_))
      return slots_[slot];
  }
  return kNone;
}

uint32_t LdifEngine::FindOrAddImplied(uint32_t parent, std::string_view suffix) {
  uint32_t rdnLength = TrimmedLeafLength(suffix, RdnLength(suffix));
  uint32_t hash, key;
  if (!LeafHashes(suffix.data(), rdnLength, &hash, &key, &nameScratch_)) return kNone;
  uint32_t found = FindInTable(parent, hash, key, suffix.data(), rdnLength);
  if (found != kNone) return found;
  Node node;
  node.dn = suffix.data();
  node.dnLength = static_cast<uint32_t>(suffix.size());
  node.rdnLength = rdnLength;
  node.parent = parent;
  node.classId = kImpliedClass;
  node.line = 0;
  node.hash = hash;
  uint32_t index = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(node);
  GrowTableIfNeeded();
  InsertInTable(index, key);
  return index;
}

// Keeps the table at most half full, counting the node about to go in.
void LdifEngine::GrowTableIfNeeded() {
  if ((nodes_.size() + 1) * 2 <= slots_.size()) return;
  slots_.assign(slots_.size() * 2, kNone);
  slotMask_ = static_cast<uint32_t>(slots_.size() - 1);
  for (uint32_t n = 1; n < nodes_.size(); ++n)
    if (nodes_[n].parent != kNone && nodes_[n].classId != kMergedNode)
      InsertInTable(n, LeafKey(nodes_[n], &scratchB_));
}

// When some entry's parent came later in the file or not at all, every entry is placed again,
// in file order, by walking down from the root, with implied nodes for the ancestors not named
// yet. A record that names an implied node takes it over, so that whatever was placed below the
// implied node is below the record's entry.
bool LdifEngine::PlaceTheOthers() {
  uint32_t recordCount = static_cast<uint32_t>(nodes_.size());
  uint32_t slotCount = 1024;
  while (slotCount < recordCount * 2) slotCount <<= 1;
  slots_.assign(slotCount, kNone);
  slotMask_ = slotCount - 1;
  for (uint32_t n = 1; n < recordCount; ++n) nodes_[n].parent = kNone;

  std::vector<std::string_view> suffixes;
  for (uint32_t n = 1; n < recordCount; ++n) {
    // The parent's name, split into its suffixes: o=Acme, ou=Sales,o=Acme, ...
    std::string_view text = ParentText(nodes_[n]);
    suffixes.clear();
    while (!text.empty()) {
      suffixes.push_back(text);
      size_t rdnLength = RdnLength(text);
      text = rdnLength >= text.size() ? std::string_view() : text.substr(rdnLength + 1);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
    if (nodes_.size() + suffixes.size() >= kMergedNode)
      return Fail(nodes_[n].line, "too many entries");
    uint32_t parent = kRootNode;
    for (size_t i = suffixes.size(); i-- > 0 && parent != kNone;)
      parent = FindOrAddImplied(parent, suffixes[i]);
    if (parent == kNone)
      return Fail(nodes_[n].line, "a malformed DN: " + QuotedForMessage(std::string_view(
                                                           nodes_[n].dn, nodes_[n].dnLength)));
    Node& node = nodes_[n];
    node.parent = parent;
    const uint32_t key = LeafKey(node, &scratchB_);
    uint32_t same = FindInTable(parent, node.hash, key, node.dn, node.rdnLength);
    if (same != kNone && nodes_[same].classId == kImpliedClass) {
      Node& implied = nodes_[same];
      implied.dn = node.dn;
      implied.dnLength = node.dnLength;
      implied.rdnLength = node.rdnLength;
      implied.line = node.line;
      implied.classId = node.classId;
      node.classId = kMergedNode;
      node.parent = same;
      continue;
    }
    GrowTableIfNeeded();
    InsertInTable(n, key);
  }
  // Children of merged nodes belong to the entries that replaced them.
  for (Node& node : nodes_) {
    if (node.classId == kMergedNode || node.parent == kNone) continue;
    while (nodes_[node.parent].classId == kMergedNode) node.parent = nodes_[node.parent].parent;
  }
  std::vector<uint32_t>().swap(slots_);
  std::vector<uint32_t>().swap(unplaced_);
  return true;
}

bool LdifEngine::BuildIndexes() {
  uint32_t count = static_cast<uint32_t>(nodes_.size());
  childStart_.assign(count + 1, 0);
  for (uint32_t n = 1; n < count; ++n)
    if (nodes_[n].classId != kMergedNode) ++childStart_[nodes_[n].parent + 1];
  for (uint32_t n = 0; n < count; ++n) childStart_[n + 1] += childStart_[n];
  children_.resize(childStart_[count]);
  {
    std::vector<uint32_t> fill(childStart_.begin(), childStart_.end() - 1);
    for (uint32_t n = 1; n < count; ++n)
      if (nodes_[n].classId != kMergedNode) children_[fill[nodes_[n].parent]++] = n;
  }

  // Each node's children by leaf hash, for lookups by name; equal names are duplicates. The
  // parents are shared out among threads in runs of about the same number of children.
  childrenByHash_ = children_;
  struct Duplicate {
    uint32_t line = 0, firstLine = 0;
    uint32_t node = kNone;
  };
  size_t runs =
      children_.size() < (1u << 16) ? 1 : std::min<size_t>(kMaxSlices, UsableProcessors());
  std::vector<uint32_t> runStart(runs + 1, count);
  runStart[0] = 0;
  for (size_t r = 1, parent = 0; r < runs; ++r) {
    uint64_t wanted = children_.size() * r / runs;
    while (parent < count && childStart_[parent] < wanted) ++parent;
    runStart[r] = static_cast<uint32_t>(parent);
  }
  std::vector<Duplicate> duplicates(runs);
  RunParallel(runs, [&](size_t r) {
    std::vector<uint64_t> keys;
    DirName scratchA, scratchB;
    Duplicate& found = duplicates[r];
    for (uint32_t parent = runStart[r]; parent < runStart[r + 1]; ++parent) {
      uint32_t begin = childStart_[parent], end = childStart_[parent + 1];
      if (end - begin < 2) continue;
      keys.clear();
      for (uint32_t i = begin; i < end; ++i)
        keys.push_back((static_cast<uint64_t>(nodes_[childrenByHash_[i]].hash) << 32) |
                       childrenByHash_[i]);
      std::sort(keys.begin(), keys.end());
      for (uint32_t i = begin; i < end; ++i)
        childrenByHash_[i] = static_cast<uint32_t>(keys[i - begin]);
      auto note = [&found](const Node& a, const Node& b, uint32_t aNode, uint32_t bNode) {
        uint32_t later = std::max(a.line, b.line);
        if (found.line == 0 || later < found.line) {
          found.line = later;
          found.firstLine = std::min(a.line, b.line);
          found.node = a.line == later ? aNode : bNode;
        }
      };
      for (uint32_t i = 0; i + 1 < keys.size();) {
        uint32_t runEnd = i + 1;
        while (runEnd < keys.size() && (keys[runEnd] >> 32) == (keys[i] >> 32)) ++runEnd;
        if (runEnd - i <= kPairwiseRun) {
          for (uint32_t a = i; a < runEnd; ++a)
            for (uint32_t b = a + 1; b < runEnd; ++b) {
              const Node& x = nodes_[static_cast<uint32_t>(keys[a])];
              const Node& y = nodes_[static_cast<uint32_t>(keys[b])];
              if (IsRealNode(x) && IsRealNode(y) &&
                  LeavesEqual(x.dn, x.rdnLength, y.dn, y.rdnLength, &scratchA, &scratchB))
                note(x, y, static_cast<uint32_t>(keys[a]), static_cast<uint32_t>(keys[b]));
            }
        } else {
          // Many names of one hash (one value under many types, say): sorting their folded
          // spellings keeps this n log n, and the run stays in that order, so that FindChild
          // finds a typed name in it by a binary search.
          std::vector<std::pair<std::string, uint32_t>> spelled;
          for (uint32_t a = i; a < runEnd; ++a) {
            uint32_t n = static_cast<uint32_t>(keys[a]);
            spelled.emplace_back(FoldedLeaf(nodes_[n], &scratchA), n);
          }
          std::sort(spelled.begin(), spelled.end());
          for (size_t a = 0; a < spelled.size(); ++a) {
            childrenByHash_[begin + i + a] = spelled[a].second;
            if (!IsRealNode(nodes_[spelled[a].second])) continue;
            // The next real node of the same spelling, if any, is a duplicate of this one.
            for (size_t b = a + 1; b < spelled.size() && spelled[b].first == spelled[a].first; ++b)
              if (IsRealNode(nodes_[spelled[b].second])) {
                note(nodes_[spelled[a].second], nodes_[spelled[b].second], spelled[a].second,
                     spelled[b].second);
                break;
              }
          }
        }
        i = runEnd;
      }
    }
  });
  Duplicate first;
  for (const Duplicate& found : duplicates)
    if (found.line != 0 && (first.line == 0 || found.line < first.line)) first = found;
  if (first.line != 0)
    return Fail(first.line, "a duplicate entry " +
                                QuotedForMessage(std::string_view(nodes_[first.node].dn,
                                                                  nodes_[first.node].dnLength)) +
                                " (first on line " + std::to_string(first.firstLine) + ")");

  // Preorder without recursion: a stack of (node, next child position).
  preorder_.assign(count, kNone);
  nodeAt_.clear();
  nodeAt_.reserve(count);
  subtreeEnd_.assign(count, 0);
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  stack.emplace_back(kRootNode, childStart_[kRootNode]);
  preorder_[kRootNode] = 0;
  nodeAt_.push_back(kRootNode);
  while (!stack.empty()) {
    auto& [node, nextChild] = stack.back();
    if (nextChild == childStart_[node + 1]) {
      subtreeEnd_[preorder_[node]] = static_cast<uint32_t>(nodeAt_.size());
      stack.pop_back();
      continue;
    }
    uint32_t child = children_[nextChild++];
    preorder_[child] = static_cast<uint32_t>(nodeAt_.size());
    nodeAt_.push_back(child);
    stack.emplace_back(child, childStart_[child]);
  }
  subtreeEnd_.resize(nodeAt_.size());
  std::vector<uint32_t>().swap(children_);  // the tree order numbers say it all from here on

  // Per class, the tree order numbers of its entries, ascending.
  uint32_t classCount = static_cast<uint32_t>(classes_.Names().size());
  classStart_.assign(classCount + 1, 0);
  for (uint32_t n = 1; n < count; ++n)
    if (nodes_[n].classId < classCount) ++classStart_[nodes_[n].classId + 1];
  for (uint32_t c = 0; c < classCount; ++c) classStart_[c + 1] += classStart_[c];
  classEntries_.resize(classStart_[classCount]);
  std::vector<uint32_t> fill(classStart_.begin(), classStart_.end() - 1);
  for (uint32_t position = 0; position < nodeAt_.size(); ++position) {
    uint32_t classId = nodes_[nodeAt_[position]].classId;
    if (classId < classCount) classEntries_[fill[classId]++] = position;
  }

  // The schema's order, then the classes that entries use and the schema lacks.
  ClassTable listed;
  for (const std::string& name : schemaNames_) {
    if (listed.Find(name) != kNone) continue;
    listed.IdOf(name);
    schemaClasses_.push_back(name);
  }
  for (const std::string& name : classes_.Names())
    if (listed.Find(name) == kNone) schemaClasses_.push_back(name);
  std::vector<std::string>().swap(schemaNames_);
  return true;
}

void LdifEngine::BuildLevelIndex() {
  uint32_t classCount = static_cast<uint32_t>(classes_.Names().size());
  levelEntries_.resize(classEntries_.size());
  std::vector<uint32_t> fill(classStart_.begin(), classStart_.end() - 1);
  // Parents in tree order, each one's children in tree order: sorted by (parent, own number).
  // The children of the entry numbered p are p + 1 and each one's next sibling, found past the
  // end of the child's subtree.
  uint32_t count = static_cast<uint32_t>(nodeAt_.size());
  for (uint32_t parent = 0; parent < count; ++parent) {
    for (uint32_t child = parent + 1; child < subtreeEnd_[parent]; child = subtreeEnd_[child]) {
      uint32_t classId = nodes_[nodeAt_[child]].classId;
      if (classId < classCount) levelEntries_[fill[classId]++] = child;
    }
  }
  levelIndexBuilt_ = true;
}

uint32_t LdifEngine::FindChild(uint32_t parent, const DirName& name, size_t begin,
                               size_t end) const {
  uint32_t hash = HashRdnValues(name, begin, end);
  const uint32_t* first = childrenByHash_.data() + childStart_[parent];
  const uint32_t* last = childrenByHash_.data() + childStart_[parent + 1];
  const uint32_t* at =
      std::partition_point(first, last, [&](uint32_t child) { return nodes_[child].hash < hash; });
  DirName leaf;
  std::string error;
  // A long run of one hash is in the order of the folded spellings (BuildIndexes): a name with
  // its types is found there by a binary search, not by parsing every sibling of that value.
  const uint32_t* runEnd =
      std::partition_point(at, last, [&](uint32_t child) { return nodes_[child].hash == hash; });
  bool typed = true;
  for (size_t i = begin; i < end; ++i) typed = typed && !name[i].type.empty();
  if (typed && runEnd - at > static_cast<ptrdiff_t>(kPairwiseRun)) {
    std::string wanted;
    for (size_t i = begin; i < end; ++i) {
      for (char c : name[i].type)
        wanted.push_back(static_cast<char>(FoldByte(static_cast<unsigned char>(c))));
      wanted.push_back('=');
      for (char c : name[i].value)
        wanted.push_back(static_cast<char>(FoldByte(static_cast<unsigned char>(c))));
      wanted.push_back(i + 1 < end ? '+' : ',');
    }
    at = std::partition_point(
        at, runEnd, [&](uint32_t child) { return FoldedLeaf(nodes_[child], &leaf) < wanted; });
    return at != runEnd && FoldedLeaf(nodes_[*at], &leaf) == wanted ? *at : kNone;
  }
  for (; at != last && nodes_[*at].hash == hash; ++at) {
    const Node& candidate = nodes_[*at];
    leaf.clear();
    if (!ParseLdapRdn(std::string_view(candidate.dn, candidate.rdnLength), &leaf, &error) ||
        leaf.size() != end - begin)
      continue;
    bool equal = true;
    for (size_t i = 0; i < leaf.size() && equal; ++i)
      equal = DirRdnsEqual(leaf[i], name[begin + i]);
    if (equal) return *at;
  }
  return kNone;
}

// Names are leaf first; the walk goes from the root down, one RDN (maybe multi-valued) a step.
uint32_t LdifEngine::FindNode(const DirName& name) const {
  uint32_t node = kRootNode;
  size_t end = name.size();
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && name[begin - 1].joinedToNext) --begin;
    node = FindChild(node, name, begin, end);
    if (node == kNone) return kNone;
    end = begin;
  }
  return node;
}

DirStatus LdifEngine::Search(const DirName& base, int32_t scope, std::string_view className,
                             std::unique_ptr<SearchCursor>* cursor) {
  uint32_t node = FindNode(base);
  if (node == kNone) return kDirErrNoSuchEntry;
  uint32_t classId = classes_.Find(className);
  // An implied entry is no object and has no immediate subordinates; below it, the subtree
  // holds what the file names there.
  if (scope == kScopeOneLevel && node != kRootNode && !IsRealNode(nodes_[node])) classId = kNone;
  const uint32_t* begin = nullptr;
  const uint32_t* end = nullptr;
  if (classId != kNone) {
    uint32_t number = preorder_[node];
    const uint32_t* first = classEntries_.data() + classStart_[classId];
    const uint32_t* last = classEntries_.data() + classStart_[classId + 1];
    if (scope == kScopeBaseObject) {
      begin = std::lower_bound(first, last, number);
      end = (begin != last && *begin == number) ? begin + 1 : begin;
    } else if (scope == kScopeSubtree) {
      begin = std::lower_bound(first, last, number);
      end = std::lower_bound(begin, last, subtreeEnd_[number]);
    } else {
      if (!levelIndexBuilt_) BuildLevelIndex();
      first = levelEntries_.data() + classStart_[classId];
      last = levelEntries_.data() + classStart_[classId + 1];
      auto parentNumber = [this](uint32_t entry) {
        return preorder_[nodes_[nodeAt_[entry]].parent];
      };
      begin = std::partition_point(first, last,
                                   [&](uint32_t entry) { return parentNumber(entry) < number; });
      end = std::partition_point(begin, last,
                                 [&](uint32_t entry) { return parentNumber(entry) == number; });
    }
  }
  *cursor = std::make_unique<LdifCursor>(this, begin, end);
  return kDirSuccess;
}

// The entries of one class lie far apart in the node table and in the file, and each name needs
// three loads that depend on each other (tree number, node, DN text). When the names are read
// in the order the handles were handed out, those loads are started a few entries ahead, each
// stage one step behind the one before, so that they overlap instead of waiting one by one.
void LdifEngine::FetchAhead(uint32_t handle) {
  constexpr ptrdiff_t kStep = 8;
  if (handedNext_ == handedEnd_ || *handedNext_ != handle) {
    handedNext_ = handedEnd_ = nullptr;
    return;
  }
  const uint32_t* at = handedNext_++;
  ptrdiff_t left = handedEnd_ - at;
  if (left > 3 * kStep) __builtin_prefetch(&nodeAt_[at[3 * kStep]]);
  if (left > 2 * kStep) __builtin_prefetch(&nodes_[nodeAt_[at[2 * kStep]]]);
  if (left > kStep) __builtin_prefetch(nodes_[nodeAt_[at[kStep]]].dn);
}

// Entries of one search come in tree order and often share their parent: the parent's parsed
// name is kept, and only the leaf is parsed anew.
DirStatus LdifEngine::NameOf(uint32_t handle, const DirName** name) {
  if (handle >= nodeAt_.size()) return kDirErrBadParameter;
  FetchAhead(handle);
  return ParsedName(handle, name);
}

DirStatus LdifEngine::ParsedName(uint32_t handle, const DirName** name) {
  if (nodeAt_[handle] == kRootNode) return kDirErrBadParameter;  // never handed out
  uint32_t node = nodeAt_[handle];
  std::string error;
  uint32_t parent = nodes_[node].parent;
  if (parent != cachedParent_) {
    cachedParent_ = kNone;
    parentName_.clear();
    for (uint32_t up = parent; up != kRootNode; up = nodes_[up].parent) {
      const Node& n = nodes_[up];
      if (!ParseLdapRdn(std::string_view(n.dn, n.rdnLength), &parentName_, &error))
        return kDirErrBadName;
    }
    cachedParent_ = parent;
  }
  // The leaf, straight into the name kept from the last call when it has the plain form.
  const Node& leaf = nodes_[node];
  std::string_view type, value;
  size_t leafCount = 1;
  bool plain = SplitPlainRdn(leaf.dn, leaf.rdnLength, &type, &value);
  if (!plain) {
    leafName_.clear();
    if (!ParseLdapRdn(std::string_view(leaf.dn, leaf.rdnLength), &leafName_, &error))
      return kDirErrBadName;
    leafCount = leafName_.size();
  }
  if (scratchParent_ != parent || scratchLeafCount_ != leafCount) {
    nameScratch_.resize(leafCount + parentName_.size());
    for (size_t i = 0; i < parentName_.size(); ++i) nameScratch_[leafCount + i] = parentName_[i];
    scratchParent_ = parent;
    scratchLeafCount_ = leafCount;
  }
  if (plain) {
    nameScratch_[0].type.assign(type);
    nameScratch_[0].value.assign(value);
    nameScratch_[0].joinedToNext = false;
  } else {
    for (size_t i = 0; i < leafCount; ++i) nameScratch_[i] = std::move(leafName_[i]);
  }
  *name = &nameScratch_;
  return kDirSuccess;
}

// A miss walks up to the nearest ancestor whose name is kept (or the root) and writes the leaves
// on the way in front of it, one RDN at a time, as AppendDottedName joins them.
DirStatus LdifEngine::ParentDottedName(uint32_t parent, bool typeful, const std::string** text) {
  static const std::string kNoText;
  if (parent == kRootNode) {
    *text = &kNoText;
    return kDirSuccess;
  }
  FormattedParent* slot = KeptParentText(parent, typeful, false);
  if (slot != nullptr) {
    *text = &slot->text;
    return kDirSuccess;
  }
  parentBuild_.clear();
  const std::string* kept = nullptr;
  std::string error;
  for (uint32_t up = parent; up != kRootNode; up = nodes_[up].parent) {
    FormattedParent* other = up == parent ? nullptr : KeptParentText(up, typeful, false);
    if (other != nullptr) {
      kept = &other->text;
      break;
    }
    const Node& n = nodes_[up];
    parentScratch_.clear();
    if (!ParseLdapRdn(std::string_view(n.dn, n.rdnLength), &parentScratch_, &error))
      return kDirErrBadName;
    if (!parentBuild_.empty()) parentBuild_.push_back('.');
    AppendDottedName(parentScratch_, 0, parentScratch_.size(), typeful, &parentBuild_);
  }
  if (kept != nullptr) {
    parentBuild_.push_back('.');
    parentBuild_.append(*kept);
  }
  slot = KeptParentText(parent, typeful, true);
  slot->text.swap(parentBuild_);
  slot->parent = parent;
  slot->typeful = typeful;
  *text = &slot->text;
  return kDirSuccess;
}

// The slot that keeps the parent's name; with claim, the slot to keep it in when none does.
LdifEngine::FormattedParent* LdifEngine::KeptParentText(uint32_t parent, bool typeful, bool claim) {
  if (parentTexts_.empty()) {
    size_t parents = 0;
    for (size_t n = 0; n + 1 < childStart_.size(); ++n)
      parents += childStart_[n + 1] > childStart_[n] ? 1 : 0;
    unsigned bits = 6;
    while (bits < kMaxParentTextBits && (size_t{1} << bits) < 2 * parents) ++bits;
    parentTextBits_ = bits;
    parentTexts_.resize(size_t{1} << bits);
  }
  uint32_t mask = static_cast<uint32_t>(parentTexts_.size() - 1);
  uint32_t key = parent * 2 + (typeful ? 1 : 0);
  uint32_t first = (key * 0x9E3779B1u) >> (32 - parentTextBits_);
  FormattedParent* empty = nullptr;
  for (uint32_t i = 0; i < kParentTextProbes; ++i) {
    FormattedParent& slot = parentTexts_[(first + i) & mask];
    if (slot.parent == parent && slot.typeful == typeful) return &slot;
    if (slot.parent == kNone && empty == nullptr) empty = &slot;
  }
  if (!claim) return nullptr;
  if (empty != nullptr) return empty;
  return &parentTexts_[(first + parentTextTurn_++ % kParentTextProbes) & mask];
}

DirStatus LdifEngine::DottedNameOf(uint32_t handle, bool typeful, std::string_view* text) {
  if (handle >= nodeAt_.size()) return kDirErrBadParameter;
  // A handle read in the order a subtree search handed it out is found in the copied leaves.
  const uint32_t* at = handedNext_;
  bool inClassOrder = at != handedEnd_ && *at == handle && at >= classEntries_.data() &&
                      at < classEntries_.data() + classEntries_.size();
  if (inClassOrder && !leafArenaTried_) BuildLeafArena();
  if (inClassOrder && leafArena_ != nullptr) {
    ++handedNext_;
    size_t record = static_cast<size_t>(at - classEntries_.data());
    if (record != arenaRecord_) {
      arenaRecord_ = record - record % kLeafIndexStep;
      arenaOffset_ = leafArenaIndex_[record / kLeafIndexStep];
    }
    for (; arenaRecord_ < record; ++arenaRecord_) {
      uint8_t length = static_cast<uint8_t>(leafArena_[arenaOffset_ + 4]);
      arenaOffset_ += 5 + (length == kLongLeaf ? 0 : length);
    }
    const char* bytes = leafArena_ + arenaOffset_;
    uint32_t parent;
    std::memcpy(&parent, bytes, sizeof parent);
    uint8_t length = static_cast<uint8_t>(bytes[4]);
    ++arenaRecord_;
    arenaOffset_ += 5 + (length == kLongLeaf ? 0 : length);
    if (length != kLongLeaf) return WriteDottedName(bytes + 5, length, parent, typeful, text);
  } else {
    FetchAhead(handle);
  }
  uint32_t node = nodeAt_[handle];
  if (node == kRootNode) return kDirErrBadParameter;  // never handed out
  const Node& leaf = nodes_[node];
  return WriteDottedName(leaf.dn, leaf.rdnLength, leaf.parent, typeful, text);
}

// The same text as AppendDottedName writes for the parsed name: the leaf, then '.' and the
// parent's name as kept.
DirStatus LdifEngine::WriteDottedName(const char* rdn, uint32_t rdnLength, uint32_t parent,
                                      bool typeful, std::string_view* text) {
  const std::string* parentText = nullptr;
  DirStatus status = ParentDottedName(parent, typeful, &parentText);
  if (status != kDirSuccess) return status;
  std::string_view type, value;
  if (SplitPlainRdn(rdn, rdnLength, &type, &value)) {
    // Written through a pointer into room for the longest result: every value byte escaped.
    size_t most = 2 * type.size() + 1 + 2 * value.size() + 1 + parentText->size();
    if (dottedScratch_.size() < most) dottedScratch_.resize(most);
    char* out = dottedScratch_.data();
    if (typeful) {
      for (char c : type) {
        if (c == '.') *out++ = '\\';
        *out++ = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      }
      *out++ = '=';
    }
    for (char c : value) {
      if (c == '.' || c == '=' || c == '+' || c == '\\') *out++ = '\\';
      *out++ = c;
    }
    if (!parentText->empty()) {
      *out++ = '.';
      std::memcpy(out, parentText->data(), parentText->size());
      out += parentText->size();
    }
    *text = std::string_view(dottedScratch_.data(), out - dottedScratch_.data());
    return kDirSuccess;
  }
  leafName_.clear();
  std::string error;
  if (!ParseLdapRdn(std::string_view(rdn, rdnLength), &leafName_, &error)) return kDirErrBadName;
  dottedScratch_.clear();
  AppendDottedName(leafName_, 0, leafName_.size(), typeful, &dottedScratch_);
  if (!parentText->empty()) {
    dottedScratch_.push_back('.');
    dottedScratch_.append(*parentText);
  }
  *text = dottedScratch_;
  return kDirSuccess;
}

// Two passes in tree order, which is nearly the order of the file: the sizes, then the copies,
// each class's records one after the other. The copies are shared out among threads in runs of
// tree order; the first pass notes where each run starts in every class.
void LdifEngine::BuildLeafArena() {
  leafArenaTried_ = true;
  uint32_t classCount = static_cast<uint32_t>(classes_.Names().size());
  size_t records = classEntries_.size();
  if (records == 0) return;
  auto recordBytes = [](const Node& node) -> uint64_t {
    return 5 + (node.rdnLength < kLongLeaf ? node.rdnLength : 0);
  };
  uint32_t count = static_cast<uint32_t>(nodeAt_.size());
  size_t runs = records < (1u << 14) ? 1 : std::min<size_t>(kMaxSlices, UsableProcessors());
  std::vector<uint64_t> runStart(runs * classCount, 0);  // bytes into each class, per run
  std::vector<uint64_t> classBytes(classCount, 0);
  std::vector<uint32_t> filled(classCount, 0);
  std::vector<uint64_t> index((records + kLeafIndexStep - 1) / kLeafIndexStep, 0);
  auto runBegin = [count, runs](size_t run) {
    return static_cast<uint32_t>(uint64_t{count} * run / runs);
  };
  for (size_t run = 0; run < runs; ++run) {
    std::copy(classBytes.begin(), classBytes.end(), runStart.begin() + run * classCount);
    for (uint32_t position = runBegin(run); position < runBegin(run + 1); ++position) {
      const Node& node = nodes_[nodeAt_[position]];
      if (node.classId >= classCount) continue;
      size_t record = classStart_[node.classId] + filled[node.classId]++;
      if (record % kLeafIndexStep == 0) index[record / kLeafIndexStep] = classBytes[node.classId];
      classBytes[node.classId] += recordBytes(node);
    }
  }
  std::vector<uint64_t> classOffset(classCount + 1, 0);
  for (uint32_t c = 0; c < classCount; ++c) classOffset[c + 1] = classOffset[c] + classBytes[c];
  uint64_t total = classOffset[classCount];
  if (total > kLeafArenaBytesPerEntry * records) return;
  for (uint32_t c = 0, slot = 0; c < classCount; ++c)
    for (; slot < index.size() && slot * size_t{kLeafIndexStep} < classStart_[c + 1]; ++slot)
      index[slot] += classOffset[c];

  // Huge pages where the system gives them on request, so that the class passes miss no TLB;
  // only the aligned 2 MB runs inside the mapping get them, so no page is larger than needed.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = (total + page - 1) / page * page;
  void* arena = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (arena == MAP_FAILED) return;
  madvise(arena, size, MADV_HUGEPAGE);
  char* bytes = static_cast<char*>(arena);
  RunParallel(runs, [&](size_t run) {
    std::vector<uint64_t> written(classOffset.begin(), classOffset.end() - 1);
    for (uint32_t c = 0; c < classCount; ++c) written[c] += runStart[run * classCount + c];
    for (uint32_t position = runBegin(run); position < runBegin(run + 1); ++position) {
      const Node& node = nodes_[nodeAt_[position]];
      if (node.classId >= classCount) continue;
      char* out = bytes + written[node.classId];
      std::memcpy(out, &node.parent, sizeof node.parent);
      if (node.rdnLength < kLongLeaf) {
        out[4] = static_cast<char>(node.rdnLength);
        std::memcpy(out + 5, node.dn, node.rdnLength);
      } else {
        out[4] = static_cast<char>(kLongLeaf);
      }
      written[node.classId] += recordBytes(node);
    }
  });
  leafArena_ = bytes;
  leafArenaSize_ = size;
  leafArenaIndex_ = std::move(index);
  arenaRecord_ = records;  // no record read yet
}

}  // namespace

DirStatus OpenLdifFile(const std::string& path, const std::vector<SchemaClass>& schemaFileClasses,
                       std::unique_ptr<DirectoryEngine>* engine, std::string* message) {
  auto ldif = std::make_unique<LdifEngine>();
  DirStatus status = ldif->Open(path, schemaFileClasses, message);
  if (status != kDirSuccess) return status;
  *engine = std::move(ldif);
  return kDirSuccess;
}

DirStatus OpenLdifFile(const std::string& path, std::unique_ptr<DirectoryEngine>* engine,
                       std::string* message) {
  return OpenLdifFile(path, {}, engine, message);
}

DirStatus OpenLdifEngine(const RequesterSettings& settings,
                         std::unique_ptr<DirectoryEngine>* engine, std::string* message) {
  std::vector<SchemaClass> schemaFileClasses;
  if (!ReadSchemaFiles(settings, &schemaFileClasses, message)) return kDirNoRequester;
  return OpenLdifFile(ResolveSettingsPath(settings, settings.directory), schemaFileClasses, engine,
                      message);
}

// Reading the content records of an LDIF file (RFC 2849). The file is read once, in slices cut
// at blank lines that a few threads share out, each through a buffer of its own: of its bytes
// only the DN texts are kept (unfolded and decoded). Each entry's record yields its DN text, the
// line it starts on, its base class, and the keys of its name and of its parent's name, so that
// the tree is built without reading a name again. The subschema entry's definitions and the schema
// files give each entry's class list its base class. Nothing here knows the tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dirclient/ldif_memory.h"
#include "dirclient/schema_model.h"

constexpr uint32_t kLdifNone = 0xFFFFFFFFu;

// Class names in order of first appearance, found again by their folded spelling.
class LdifClassTable {
 public:
  LdifClassTable();
  const std::vector<std::string>& Names() const { return names_; }
  // The number of a class, or kLdifNone.
  uint32_t Find(std::string_view name) const;
  // The number of a class, added when it is new.
  uint32_t IdOf(std::string_view name);

 private:
  void Insert(uint32_t id);
  std::vector<std::string> names_;
  std::vector<uint32_t> hashes_;
  std::vector<uint32_t> slots_;
  uint32_t last_ = kLdifNone;
};

// The lower half of a name's key (LdifNameKeys), by which the table of names files a record:
// names are compared wherever two keys match there, so that half a key finds what a whole one
// does, and each record is four bytes smaller. Made from a whole key, which it halves.
struct LdifHalfKey {
  LdifHalfKey() = default;
  LdifHalfKey(uint64_t key) : half(static_cast<uint32_t>(key)) {}  // a whole key, halved
  uint32_t half;
};
// A DN is kept whole, or, when its parent's name is kept already, only its head: the leaf RDN and
// the separator before the parent's name, which is then shared with the records before. Records
// are many, and fresh memory: what only a failure reads, the line a record begins on, is kept
// apart (lineSteps), and they are packed to four-byte alignment (36 bytes, not 40).
#pragma pack(push, 4)
struct LdifRecord {
  const char* dn;        // the DN text as kept, leading blanks left out: its head first
  LdifHalfKey key;       // of the whole name
  uint64_t parentKey;    // of the parent's name, LdifRootKey() at the top of the tree
  int32_t parentOffset;  // the parent's name is at dn + parentOffset (right after the head, or not)
  uint32_t parentLength;  // 0 for an entry at the top of the tree: its DN is a single RDN
  uint32_t rdnLength;     // the leaf RDN: dn[0, rdnLength), the blanks after it left out
  // The number of its class list in its slice (LdifRecordSlice::classOf): a slice holds fewer
  // records than that, being cut a few megabytes from its start.
  uint32_t classId : 24;
  // The head's bytes past the leaf RDN (the separator, and blanks), or kLdifWholeHead where the
  // head ends where the parent's name begins (LdifRecordHeadLength).
  uint32_t headGap : 8;
};
#pragma pack(pop)
static_assert(sizeof(LdifRecord) == 36);
constexpr uint32_t kLdifWholeHead = 255;

// The length of the head, dn[0, length).
inline size_t LdifRecordHeadLength(const LdifRecord& record) {
  return record.headGap == kLdifWholeHead ? static_cast<size_t>(record.parentOffset)
                                          : size_t{record.rdnLength} + record.headGap;
}

// Whether the entry is at the top of the tree.
inline bool LdifRecordAtRoot(const LdifRecord& record) {
  return record.parentLength == 0;
}
// The parent's name.
inline std::string_view LdifRecordParent(const LdifRecord& record) {
  return std::string_view(record.dn + record.parentOffset, record.parentLength);
}
// The whole DN: where it is kept whole, else put together in *scratch.
inline std::string_view LdifRecordDn(const LdifRecord& record, std::string* scratch) {
  const size_t headLength = LdifRecordHeadLength(record);
  if (record.parentOffset == static_cast<int64_t>(headLength))
    return std::string_view(record.dn, headLength + size_t{record.parentLength});
  scratch->assign(record.dn, headLength);
  scratch->append(LdifRecordParent(record));
  return *scratch;
}

// A thread's records on huge pages (HugePageAllocator); its DN texts are kept in chunks of
// memory of their own (MappedMemory).
using LdifRecordTable = std::vector<LdifRecord, HugePageAllocator<LdifRecord>>;

// How many lines each record of a slice begins after the one before (the first: after the line
// before the slice's first, 0), a byte each; 255 and four bytes for more.
constexpr uint8_t kLdifLongLineStep = 255;

struct LdifRecordSlice {
  std::span<LdifRecord> records;       // in LdifRecords::storage
  std::span<const uint8_t> lineSteps;  // in LdifRecords::lineSteps
  uint32_t firstId = 1;           // the number of its first record; records are numbered from 1
  uint32_t lineBase = 0;          // the lines of the file before the slice
  size_t reader = 0;              // the thread whose storage holds its records
  size_t firstPlace = 0;          // where its first record is there
  std::vector<uint32_t> classOf;  // of each class list: the base class's number in classes
  // The base class's number of one of its records.
  uint32_t ClassOf(const LdifRecord& record) const {
    return record.classId < classOf.size() ? classOf[record.classId] : record.classId;
  }
};

struct LdifRecords {
  std::vector<LdifRecordSlice> slices;  // in file order
  // The slices' records and their line steps, by the thread that read them.
  std::vector<LdifRecordTable> storage;
  std::vector<std::vector<uint8_t>> lineSteps;
  uint32_t count = 0;                            // of all slices
  LdifClassTable classes;                        // the base classes that records name
  std::vector<std::string> schemaNames;          // of the subschema entry's classes, in file order
  std::vector<std::deque<MappedMemory>> arenas;  // the DN texts, in chunks that never move

  // The slice that holds the record numbered id (1 .. count), and the record.
  size_t SliceOf(uint32_t id) const {
    const auto after = std::upper_bound(
        slices.begin(), slices.end(), id,
        [](uint32_t wanted, const LdifRecordSlice& slice) { return wanted < slice.firstId; });
    return after == slices.begin() ? 0 : static_cast<size_t>(after - slices.begin()) - 1;
  }
  const LdifRecord& Record(uint32_t id) const {
    const LdifRecordSlice& slice = slices[SliceOf(id)];
    return slice.records[id - slice.firstId];
  }
  LdifRecord& MutableRecord(uint32_t id) {
    const LdifRecordSlice& slice = slices[SliceOf(id)];
    return slice.records[id - slice.firstId];
  }
  // The lines of the file where the records numbered ids[i] begin, into (*lines)[i]; each
  // slice's steps are read once.
  void LinesOf(const std::vector<uint32_t>& ids, std::vector<uint32_t>* lines) const;
};

// Whether every common record's entry is added after the next record is read, as a reader does
// once it meets many parents, for tests of small files; false for the usual.
void SetLdifEntriesAddedLateForTesting(bool always);

// Reads the file open on fd, of size bytes when it was opened (a file cut since then ends where
// a read finds it ending; what was added is not read); the classes of the schema files that
// NET.CFG names define what the file's own subschema entry lacks. On failure, *errorLine and
// *errorReason say where and why, or *readError is the errno of a failed read.
bool ReadLdifRecords(int fd, uint64_t size, const std::vector<SchemaClass>& schemaFileClasses,
                     LdifRecords* records, uint32_t* errorLine, std::string* errorReason,
                     int* readError);

// Building the LDIF engine's tree and indexes, and finding entries in it.
#include "dirclient/ldif_tree.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>

#include "dirclient/clean_text.h"
#include "dirclient/ldif_dn.h"
#include "dirclient/ldif_memory.h"
#include "dirclient/ldif_parallel.h"
#include "dirclient/names.h"

namespace {

// Longer runs of one leaf hash among siblings (one value under many types, say) are kept in the
// order of their folded spellings, so that a typed name is found there by a binary search.
constexpr uint32_t kShortRun = 16;

// A leaf RDN spelled so that equal names are equal texts: types in small letters, values folded.
std::string FoldedLeaf(const LdifNode& node, DirName* scratch) {
  std::string error, out;
  scratch->clear();
  if (!ParseLdapRdn(std::string_view(node.dn, node.rdnLength), scratch, &error))
    return std::string(node.dn, node.rdnLength);
  for (const DirRdn& component : *scratch) {
    for (char c : component.type)
      out.push_back(static_cast<char>(LdifFoldByte(static_cast<unsigned char>(c))));
    out.push_back('=');
    for (char c : component.value)
      out.push_back(static_cast<char>(LdifFoldByte(static_cast<unsigned char>(c))));
    out.push_back(component.joinedToNext ? '+' : ',');
  }
  return out;
}

// What the table knows of each name it holds: records, and the implied nodes added later.
struct ImpliedName {
  LdifHalfKey key;
  std::string_view dn;
};
struct Names {
  const LdifRecords* records;
  std::vector<ImpliedName> implied;  // node records->count + 1 + i
  uint32_t KeyOf(uint32_t id) const {
    return id <= records->count ? records->Record(id).key.half
                                : implied[id - records->count - 1].key.half;
  }
  // The whole DN, put together in *scratch where it is not kept whole.
  std::string_view DnOf(uint32_t id, std::string* scratch) const {
    if (id > records->count) return implied[id - records->count - 1].dn;
    return LdifRecordDn(records->Record(id), scratch);
  }
};

// Nodes numbered from here on need the table of names' wide slots (SetLdifNarrowNodesForTesting).
constexpr uint64_t kNarrowIds = uint64_t{1} << 24;
uint64_t narrowIds = kNarrowIds;

// Open addressing from a name's key to its node, filled by several threads at once, by the lower
// half of the key, which the records keep (LdifHalfKey). A slot holds a tag of the half's upper
// bits and the node (never 0, the root): a slot of 0 is free. While the nodes are numbered below
// 2^24, as in all but the largest files, a slot is 4 bytes (an 8-bit tag), else 8 (the whole
// half): the table is fresh memory, touched all over at once, and half the bytes cost half the
// faults. A tag that matches is checked against the half key, and a key that matches against the
// name.
class KeyTable {
 public:
  // Room for names, of nodes numbered below largestId + 1.
  bool Allocate(uint64_t names, uint64_t largestId) {
    uint64_t count = 1024;
    while (count < names + names / 2) count <<= 1;
    const bool wide = largestId >= narrowIds;
    if (!memory_.Map(count * (wide ? sizeof(uint64_t) : sizeof(uint32_t)))) return false;
    slots_ = memory_.data();
    wide_ = wide;
    mask_ = count - 1;
    return true;
  }
  // How many names it holds with a third of its slots free, as Allocate leaves it.
  uint64_t Room() const { return (mask_ + 1) / 3 * 2; }
  // Whether a slot holds the node numbered id.
  bool Holds(uint64_t id) const { return wide_ || id < narrowIds; }
  // Twice the slots for the names it holds, wide enough for the node numbered largestId, which it
  // reads again for their keys; false when there is no memory.
  bool Grow(const Names& names, uint64_t largestId) {
    KeyTable larger;
    if (!larger.Allocate(Room() * 2, std::max<uint64_t>(largestId, wide_ ? narrowIds : 0)))
      return false;
    if (wide_)
      larger.Refill(static_cast<const uint64_t*>(slots_), mask_, names);
    else
      larger.Refill(static_cast<const uint32_t*>(slots_), mask_, names);
    *this = std::move(larger);
    return true;
  }
  // The table's memory, for other use once the table is no longer needed.
  MappedMemory TakeMemory() {
    slots_ = nullptr;
    return std::move(memory_);
  }
  // Adds the node of the name; when a node of the same name is there already, leaves the table
  // as it is and returns that node, else kLdifNone.
  uint32_t Insert(uint32_t id, LdifHalfKey key, const Names& names) {
    return wide_ ? InsertIn(static_cast<uint64_t*>(slots_), id, key.half, names)
                 : InsertIn(static_cast<uint32_t*>(slots_), id, key.half, names);
  }
  // Fetches the first slot of the key into the cache, to be read soon.
  void Prefetch(LdifHalfKey key) const {
    const uint64_t at = key.half & mask_;
    LdifPrefetch(wide_ ? static_cast<const void*>(static_cast<const uint64_t*>(slots_) + at)
                       : static_cast<const void*>(static_cast<const uint32_t*>(slots_) + at));
  }
  // The node of the name, or kLdifNone.
  uint32_t Find(LdifHalfKey key, std::string_view dn, const Names& names) const {
    return wide_ ? FindIn(static_cast<uint64_t*>(slots_), key.half, dn, names)
                 : FindIn(static_cast<uint32_t*>(slots_), key.half, dn, names);
  }

 private:
  static uint64_t Pack(uint32_t id, uint32_t key, uint64_t*) { return uint64_t{key} << 32 | id; }
  static uint32_t Pack(uint32_t id, uint32_t key, uint32_t*) { return (key >> 24) << 24 | id; }
  static uint32_t IdOf(uint64_t slot) { return static_cast<uint32_t>(slot); }
  static uint32_t IdOf(uint32_t slot) { return slot & (kNarrowIds - 1); }
  static bool SameTag(uint64_t slot, uint32_t key) { return slot >> 32 == key; }
  static bool SameTag(uint32_t slot, uint32_t key) { return slot >> 24 == key >> 24; }
  template <typename Slot>
  void Refill(const Slot* old, uint64_t oldMask, const Names& names) {
    for (uint64_t slot = 0; slot <= oldMask; ++slot) {
      if (old[slot] == 0) continue;
      const uint32_t id = IdOf(old[slot]);
      const uint32_t key = names.KeyOf(id);
      if (wide_)
        Place(static_cast<uint64_t*>(slots_), id, key);
      else
        Place(static_cast<uint32_t*>(slots_), id, key);
    }
  }
  template <typename Slot>
  void Place(Slot* slots, uint32_t id, uint32_t key) {
    uint64_t at = key & mask_;
    while (slots[at] != 0) at = (at + 1) & mask_;
    slots[at] = Pack(id, key, slots);
  }
  template <typename Slot>
  uint32_t InsertIn(Slot* slots, uint32_t id, uint32_t key, const Names& names) {
    const Slot value = Pack(id, key, slots);
    std::string scratch;
    for (uint64_t slot = key & mask_;; slot = (slot + 1) & mask_) {
      std::atomic_ref<Slot> cell(slots[slot]);
      Slot current = cell.load(std::memory_order_acquire);
      while (current == 0) {
        if (cell.compare_exchange_weak(current, value, std::memory_order_acq_rel)) return kLdifNone;
      }
      if (SameKey(current, key, names) && SameName(current, names.DnOf(id, &scratch), names))
        return IdOf(current);
    }
  }
  template <typename Slot>
  uint32_t FindIn(Slot* slots, uint32_t key, std::string_view dn, const Names& names) const {
    for (uint64_t slot = key & mask_;; slot = (slot + 1) & mask_) {
      Slot current = std::atomic_ref<Slot>(slots[slot]).load(std::memory_order_acquire);
      if (current == 0) return kLdifNone;
      if (SameKey(current, key, names) && SameName(current, dn, names)) return IdOf(current);
    }
  }
  template <typename Slot>
  static bool SameKey(Slot slot, uint32_t key, const Names& names) {
    return SameTag(slot, key) && names.KeyOf(IdOf(slot)) == key;
  }
  template <typename Slot>
  static bool SameName(Slot slot, std::string_view dn, const Names& names) {
    std::string scratch;
    return LdifDnTextsEqual(names.DnOf(IdOf(slot), &scratch), dn);
  }
  MappedMemory memory_;
  void* slots_ = nullptr;
  bool wide_ = false;
  uint64_t mask_ = 0;
};

// The parents found last, by the key of their name, in sets of four that share a cache line:
// the name was compared when the parent was found in the table, and a later name of the same
// key is taken to be the same name. Keys are 64-bit keyed hashes; with at most 2^18 names kept,
// a different name of a kept key turns up about once in 2^46 lookups. A slice of few records
// keeps fewer; one of millions keeps enough for the parents of a large directory, whose
// lookups in the table each cost several misses of the caches. The slots are fresh memory, all
// zeros, which costs the more the larger it is: the cache starts small, and moves to its whole
// size once it has missed parents for a quarter of its slots (past that, its sets of four start
// giving way), so that a directory of few parents faults in few pages (a size between the two,
// of small pages, costs more in the processor's page tables than it saves). A parent is never
// the root: a slot of node 0 is free.
class ParentCache {
 public:
  explicit ParentCache(size_t records) {
    while (most_ < kMaxSlots && most_ < records / 4) most_ <<= 1;
    if (!Map(std::min(most_, kFirstSlots))) throw std::bad_alloc();
  }
  // Notes a parent looked for in the table: one of many that the cache lacked.
  void NoteMissed() {
    const size_t slots = mask_ + kWays;
    if (++missed_ < slots / 4 || slots >= most_) return;
    missed_ = 0;
    MappedMemory old = std::move(memory_);
    const Slot* kept = slots_;
    if (!Map(most_)) {
      memory_ = std::move(old);
      slots_ = static_cast<Slot*>(memory_.data());
      return;
    }
    for (size_t i = 0; i < slots; ++i)
      if (kept[i].node != 0) Keep(kept[i].key, kept[i].node);
  }
  void Prefetch(uint64_t key) const { LdifPrefetch(&slots_[SetOf(key)]); }
  uint32_t Find(uint64_t key) const {
    const Slot* set = &slots_[SetOf(key)];
    for (size_t way = 0; way < kWays; ++way)
      if (set[way].key == key && set[way].node != 0) return set[way].node;
    return kLdifNone;
  }
  void Keep(uint64_t key, uint32_t node) {
    Slot* set = &slots_[SetOf(key)];
    Slot& slot = set[set[0].turn++ % kWays];
    slot.key = key;
    slot.node = node;
  }

 private:
  static constexpr size_t kMaxSlots = size_t{1} << 18, kFirstSlots = 4096, kWays = 4;
  struct Slot {
    uint64_t key;
    uint32_t node;
    uint32_t turn;  // in a set's first slot: whose turn it is to give way
  };
  // An empty cache of slots; false when there is no memory.
  bool Map(size_t slots) {
    if (!memory_.Map(slots * sizeof(Slot))) return false;
    slots_ = static_cast<Slot*>(memory_.data());
    mask_ = slots - kWays;
    return true;
  }
  size_t SetOf(uint64_t key) const { return static_cast<size_t>(key >> 40) & mask_; }
  MappedMemory memory_;
  Slot* slots_ = nullptr;
  size_t mask_ = 0;
  size_t most_ = kWays;  // slots
  size_t missed_ = 0;    // parents looked for in the table since the cache was made
};

// A record whose name another record had: the one already in the table, and the newcomer.
struct Duplicate {
  uint32_t resident, newcomer;
};

// The duplicate to report: of all names given twice, the one whose second record comes first.
void DescribeDuplicate(const LdifRecords& records, std::vector<Duplicate>* duplicates,
                       uint32_t* errorLine, std::string* errorReason) {
  std::sort(duplicates->begin(), duplicates->end(), [](const Duplicate& a, const Duplicate& b) {
    return a.resident != b.resident ? a.resident < b.resident : a.newcomer < b.newcomer;
  });
  std::vector<uint32_t> ids, lines;
  for (const Duplicate& duplicate : *duplicates) {
    ids.push_back(duplicate.resident);
    ids.push_back(duplicate.newcomer);
  }
  records.LinesOf(ids, &lines);
  auto lineOf = [&](size_t i, bool resident) { return lines[2 * i + (resident ? 0 : 1)]; };
  uint32_t bestLine = kLdifNone, bestFirst = 0, bestNode = 0;
  for (size_t i = 0; i < duplicates->size();) {
    uint32_t resident = (*duplicates)[i].resident;
    // The two earliest records of this name.
    uint32_t first = resident, second = kLdifNone;
    uint32_t firstLine = lineOf(i, true), secondLine = kLdifNone;
    for (; i < duplicates->size() && (*duplicates)[i].resident == resident; ++i) {
      uint32_t n = (*duplicates)[i].newcomer, line = lineOf(i, false);
      if (line < firstLine) {
        second = first;
        secondLine = firstLine;
        first = n;
        firstLine = line;
      } else if (second == kLdifNone || line < secondLine) {
        second = n;
        secondLine = line;
      }
    }
    if (secondLine < bestLine) {
      bestLine = secondLine;
      bestFirst = firstLine;
      bestNode = second;
    }
  }
  const LdifRecord& later = records.Record(bestNode);
  std::string scratch;
  *errorLine = bestLine;
  *errorReason = "a duplicate entry " + QuotedForMessage(LdifRecordDn(later, &scratch)) +
                 " (first on line " + std::to_string(bestFirst) + ")";
}

// What the grouping learns from placing the records: which nodes have children.
struct Placed {
  std::vector<uint64_t> parentBits;  // a bit for each node that has children
};

// Notes that the node has children; several threads may note nodes of one word at once.
void MarkParent(std::vector<uint64_t>* bits, uint32_t node) {
  std::atomic_ref<uint64_t> word((*bits)[node / 64]);
  uint64_t bit = uint64_t{1} << (node % 64);
  if ((word.load(std::memory_order_relaxed) & bit) == 0)
    word.fetch_or(bit, std::memory_order_relaxed);
}

// Parents that no record names: the ancestors of a record, from its parent up, that the table
// lacks become implied nodes, each under the next.
class ImpliedParents {
 public:
  ImpliedParents(LdifTree* tree, KeyTable* table, Names* names)
      : tree_(tree), table_(table), names_(names), namesInTable_(names->records->count) {}
  // The parent of the record, whose parent's name the table lacked when the parents were looked
  // for, in place of its parent's key; false when there would be too many nodes, or no memory
  // for them.
  bool Place(LdifRecord* placed) {
    const LdifRecord& record = *placed;
    std::string_view parent = LdifRecordParent(record);
    uint32_t found = table_->Find(record.parentKey, parent, *names_);
    if (found == kLdifNone) {
      if (!LdifSuffixKeys(parent, &scratch_)) return false;  // read once already: cannot fail
      const std::vector<LdifSuffixKey>& suffixes = scratch_.suffixes;
      size_t known = 1;  // suffixes[known] is the nearest ancestor in the table (or the root)
      found = kLdifRootNode;
      for (; known < suffixes.size(); ++known) {
        found = table_->Find(suffixes[known].key, parent.substr(suffixes[known].offset), *names_);
        if (found != kLdifNone) break;
      }
      if (known == suffixes.size()) found = kLdifRootNode;
      for (size_t i = known; i-- > 0;) {
        if (tree_->nodes.size() >= kLdifImpliedClass) return false;
        std::string_view dn = parent.substr(suffixes[i].offset);
        LdifNode node;
        node.dn = dn.data();
        node.rdnLength = LdifTrimmedLeafLength(dn, LdifRdnLength(dn));
        node.parent = found;
        // A long DN under no record implies more nodes than records: the table grows for them.
        found = static_cast<uint32_t>(tree_->nodes.size());
        if (++namesInTable_ > table_->Room() || !table_->Holds(found))
          if (!table_->Grow(*names_, found)) return false;
        tree_->nodes.push_back(node);
        tree_->nodeClasses.push_back(kLdifImpliedClass);
        names_->implied.push_back(ImpliedName{suffixes[i].key, dn});
        table_->Insert(found, suffixes[i].key, *names_);
      }
    }
    placed->parentKey = found;
    return true;
  }

 private:
  LdifTree* tree_;
  KeyTable* table_;
  Names* names_;
  uint64_t namesInTable_;
  LdifNameScratch scratch_;
};

// Enters the records, each with its parent in place of its parent's key, in the node table.
// Each thread goes through the records of one reading thread at a time, in the order of their
// places, and gives back the pages of those it has entered: the node table's pages, faulted in
// meanwhile, are then pages the system has just had back, not fresh ones (which a large file's
// run gets from the host at a far higher cost).
void FillNodes(LdifRecords* records, LdifTree* tree) {
  std::vector<std::vector<size_t>> ofReader(records->storage.size());  // slices, by place
  for (size_t i = 0; i < records->slices.size(); ++i)
    ofReader[records->slices[i].reader].push_back(i);
  for (std::vector<size_t>& own : ofReader)
    std::sort(own.begin(), own.end(), [&](size_t a, size_t b) {
      return records->slices[a].firstPlace < records->slices[b].firstPlace;
    });
  const size_t threads = std::min({ofReader.size(), UsableProcessors(), kLdifMaxThreads});
  LdifSharedParts readers(ofReader.size());
  RunParallel(threads, [&](size_t) {
    for (size_t reader; readers.Next(&reader);) {
      const LdifRecordTable& storage = records->storage[reader];
      // Only a table of its own mapping gives its pages back (see HugePageAllocator).
      const bool own = storage.capacity() * sizeof(LdifRecord) >= kLdifHugePage;
      const uintptr_t start = reinterpret_cast<uintptr_t>(storage.data());
      uintptr_t given = start;  // the pages before it are given back
      for (size_t i : ofReader[reader]) {
        const LdifRecordSlice& slice = records->slices[i];
        LdifNode* out = tree->nodes.data() + slice.firstId;
        uint32_t* classOut = tree->nodeClasses.data() + slice.firstId;
        for (const LdifRecord& record : slice.records) {
          out->dn = record.dn;
          out->rdnLength = record.rdnLength;
          out->parent = static_cast<uint32_t>(record.parentKey);
          ++out;
          *classOut++ = slice.ClassOf(record);
        }
        const uintptr_t done =
            reinterpret_cast<uintptr_t>(slice.records.data() + slice.records.size()) /
            kLdifHugePage * kLdifHugePage;
        if (own && done > given) {
          madvise(reinterpret_cast<void*>(given), done - given, MADV_DONTNEED);
          given = done;
        }
      }
    }
  });
}

// How far ahead of the record at hand its table slot is fetched: the table is too large for the
// caches, and each record's slot is somewhere else in it. The parents' cache does not fit the
// nearest caches either: its set is fetched twice as far ahead, and looked at when the slot is
// fetched, so that only the parents it lacks are fetched from the table.
constexpr size_t kFetchAhead = 16;

// Enters every record in the node table, and finds its parent. Records whose parent's name no
// record has get implied parents. The memory of the table of names is left in *spare. The
// parents are marked in *placed as they are found in the table: one found in a thread's cache
// was marked when it was kept there.
bool PlaceRecords(LdifRecords* records, LdifTree* tree, Placed* placed, MappedMemory* spare,
                  uint32_t* errorLine, std::string* errorReason) {
  Names names{records, {}};
  KeyTable table;
  if (!table.Allocate(records->count, records->count)) {
    *errorLine = 0;
    *errorReason = "not enough memory";
    return false;
  }
  const size_t slices = records->slices.size();
  const size_t threads = std::min({slices, UsableProcessors(), kLdifMaxThreads});
  std::vector<std::vector<Duplicate>> duplicates(slices);
  LdifSharedParts inserted(slices);
  RunParallel(threads, [&](size_t) {
    for (size_t i; inserted.Next(&i);) {
      const std::span<const LdifRecord> own = records->slices[i].records;
      uint32_t id = records->slices[i].firstId;
      for (size_t r = 0; r < own.size(); ++r, ++id) {
        if (r + 2 * kFetchAhead < own.size()) table.Prefetch(own[r + 2 * kFetchAhead].key);
        const LdifRecord& record = own[r];
        uint32_t resident = table.Insert(id, record.key, names);
        if (resident != kLdifNone) duplicates[i].push_back(Duplicate{resident, id});
      }
    }
  });
  std::vector<Duplicate> all;
  for (const std::vector<Duplicate>& found : duplicates)
    all.insert(all.end(), found.begin(), found.end());
  if (!all.empty()) {
    DescribeDuplicate(*records, &all, errorLine, errorReason);
    return false;
  }

  std::vector<std::vector<uint32_t>> unplaced(slices);
  placed->parentBits.assign((uint64_t{records->count} + 1 + 63) / 64, 0);
  LdifSharedParts parented(slices);
  RunParallel(threads, [&](size_t) {
    ParentCache known(records->count / threads);
    for (size_t i; parented.Next(&i);) {
      const LdifRecordSlice& slice = records->slices[i];
      const std::span<LdifRecord> own = slice.records;
      uint32_t id = slice.firstId;
      // What the cache said of each of the next records' parents when it was looked at ahead:
      // a parent it held is that record's parent still; one it lacked may have been kept since.
      uint32_t said[kFetchAhead];
      for (size_t r = 0; r < own.size(); ++r, ++id) {
        if (r + 2 * kFetchAhead < own.size()) known.Prefetch(own[r + 2 * kFetchAhead].parentKey);
        const uint32_t saidOfThis = r >= kFetchAhead ? said[r % kFetchAhead] : kLdifNone;
        if (r + kFetchAhead < own.size()) {
          const LdifRecord& ahead = own[r + kFetchAhead];
          uint32_t found = kLdifRootNode;
          if (!LdifRecordAtRoot(ahead) && (found = known.Find(ahead.parentKey)) == kLdifNone)
            table.Prefetch(ahead.parentKey);
          said[r % kFetchAhead] = found;
        }
        LdifRecord& record = own[r];
        uint32_t parent = kLdifRootNode;
        if (!LdifRecordAtRoot(record)) {
          parent = saidOfThis != kLdifNone ? saidOfThis : known.Find(record.parentKey);
          if (parent == kLdifNone) {
            known.NoteMissed();
            parent = table.Find(record.parentKey, LdifRecordParent(record), names);
            if (parent != kLdifNone) {
              known.Keep(record.parentKey, parent);
              MarkParent(&placed->parentBits, parent);
            }
          }
        }
        if (parent == kLdifNone)
          unplaced[i].push_back(id);
        else
          record.parentKey = parent;  // no other thread reads it
      }
    }
  });
  ImpliedParents implied(tree, &table, &names);
  for (const std::vector<uint32_t>& ids : unplaced)
    for (uint32_t id : ids)
      if (!implied.Place(&records->MutableRecord(id))) {
        std::vector<uint32_t> lines;
        records->LinesOf({id}, &lines);
        *errorLine = lines[0];
        *errorReason = "too many entries";
        return false;
      }
  // The root, whenever there is a record; the parents of those placed under implied nodes, and
  // of the implied nodes, which follow the records.
  const uint32_t count = static_cast<uint32_t>(tree->nodes.size());
  placed->parentBits.resize((uint64_t{count} + 63) / 64, 0);
  if (count > 1) MarkParent(&placed->parentBits, kLdifRootNode);
  for (const std::vector<uint32_t>& ids : unplaced)
    for (uint32_t id : ids)
      MarkParent(&placed->parentBits, static_cast<uint32_t>(records->Record(id).parentKey));
  for (uint32_t n = records->count + 1; n < count; ++n)
    MarkParent(&placed->parentBits, tree->nodes[n].parent);
  *spare = table.TakeMemory();
  FillNodes(records, tree);
  return true;
}

// How many threads build the indexes of count nodes.
size_t IndexThreads(uint32_t count) {
  return count < (1u << 16) ? 1 : std::min(kLdifMaxThreads, UsableProcessors());
}

// Ranks the parents that placing the records marked.
void RankParents(LdifTree* tree, Placed* placed) {
  const uint32_t count = static_cast<uint32_t>(tree->nodes.size());
  LdifParentRanks& ranks = tree->parents;
  const size_t words = (uint64_t{count} + 63) / 64;
  ranks.bits = std::move(placed->parentBits);
  ranks.before.resize(words);
  uint32_t parentCount = 0;
  for (size_t w = 0; w < words; ++w) {
    ranks.before[w] = parentCount;
    parentCount += LdifBitCount(ranks.bits[w]);
  }
  tree->parentCount = parentCount;
}

// A child's entry in the grouping: its class (kNoClass for none), and whether it has children.
constexpr uint32_t kHasChildren = 0x80000000u, kNoClass = 0x7FFFFFFFu;

// A node's class as the grouping and the numbering note it: kNoClass for an implied node.
uint32_t ClassOrNone(uint32_t classId, uint32_t classCount) {
  return classId < classCount ? classId : kNoClass;
}

// The children of every parent, and where each parent stands among its own parent's children.
// One mapping, the table of names' memory whose pages were faulted in when it was filled, holds
// in turn the tables of the grouping and the numbering: the tree order's nodes first, then the
// children, whose place each class's entries take once the walk is done, then the class of each
// number. The pages past the classes' entries are given back at the end.
struct Grouping {
  // Of the parent ranked r, from childBegin[r] to childBegin[r + 1]: class | kHasChildren, node.
  uint64_t* children = nullptr;
  MappedMemory memory;
  uint64_t childrenOffset = 0, classAtOffset = 0;
  size_t threads = 1;
  std::vector<uint32_t> parentNode;  // by rank
  std::vector<uint32_t> childBegin;  // by rank, and the number of children at the end
  std::vector<uint32_t> place;       // by rank: its place among its parent's children
};

// Node ranges of the threads, whole 64-node words of the bit table each.
uint32_t RangeStart(size_t t, size_t threads, uint32_t count) {
  uint64_t words = (uint64_t{count} + 63) / 64;
  return static_cast<uint32_t>(std::min<uint64_t>(words * t / threads * 64, count));
}

// Turns each thread's count of each key into where that thread's first of the key goes, the keys
// in order and the threads in order within each key, as a stable counting sort places them;
// (*starts)[k] is where key k's first goes, and (*starts)[keys] the total.
void PlaceCounts(std::vector<std::vector<uint32_t>>* counts, uint32_t keys,
                 std::vector<uint32_t>* starts) {
  starts->resize(uint64_t{keys} + 1);
  uint32_t total = 0;
  for (uint32_t k = 0; k < keys; ++k) {
    (*starts)[k] = total;
    for (std::vector<uint32_t>& own : *counts) {
      const uint32_t count = own[k];
      own[k] = total;
      total += count;
    }
  }
  (*starts)[keys] = total;
}

// How far ahead of the node at hand the grouping fetches what it reads or writes at its parent:
// the words of the parents' ranks, and the place of its entry among its parent's children, which
// for a large tree are far apart for nodes of different parents.
constexpr uint32_t kRankAhead = 16;

// The children of every node, in the order of the file (records, then implied nodes): a stable
// counting sort by parent. The parents are ranked first; then each thread counts the children of
// its range of nodes by parent, in a table of its own, and after the counts are summed in the
// order of the ranges, places them. A tree of many parents takes fewer threads, so that those
// tables stay smaller than the nodes they count. Beside each child go its class and whether it
// has children, so that the walk in tree order reads nothing but these tables, in order.
bool GroupChildren(LdifTree* tree, MappedMemory* spare, Grouping* g) {
  const auto& nodes = tree->nodes;
  uint32_t count = static_cast<uint32_t>(nodes.size());
  uint32_t classCount = static_cast<uint32_t>(tree->classes.Names().size());
  g->threads = IndexThreads(count);
  const size_t threads = g->threads;
  const LdifParentRanks& ranks = tree->parents;
  const size_t words = (uint64_t{count} + 63) / 64;
  const uint32_t parentCount = tree->parentCount;
  g->parentNode.resize(parentCount);
  for (size_t w = 0, r = 0; w < words; ++w)
    for (uint64_t word = ranks.bits[w]; word != 0; word &= word - 1)
      g->parentNode[r++] = static_cast<uint32_t>(w * 64 + __builtin_ctzll(word));

  // Every node but the root is a child: the memory is laid out before the children are counted,
  // and the place of the class of each number holds the rank of each node's parent meanwhile.
  g->childrenOffset = (uint64_t{count} * sizeof(uint32_t) + 63) / 64 * 64;
  g->classAtOffset = g->childrenOffset + (uint64_t{count} - 1) * sizeof(uint64_t);
  g->memory = std::move(*spare);
  if (!g->memory.Grow(g->classAtOffset + uint64_t{count} * sizeof(uint32_t))) return false;
  char* memory = static_cast<char*>(g->memory.data());
  uint32_t* parentRank = reinterpret_cast<uint32_t*>(memory + g->classAtOffset);
  const size_t placing =
      std::clamp<size_t>(count / (2 * uint64_t{std::max(parentCount, 1u)}), 1, threads);
  std::vector<std::vector<uint32_t>> next(placing);  // each thread's next place of each parent
  RunParallel(placing, [&](size_t t) {
    next[t].assign(parentCount, 0);
    // The tables are of one type but never overlap: told so, the compiler keeps them in
    // registers across the stores.
    uint32_t* __restrict const own = next[t].data();
    uint32_t* __restrict const rankOf = parentRank;
    const uint32_t end = RangeStart(t + 1, placing, count);
    for (uint32_t n = std::max(1u, RangeStart(t, placing, count)); n < end; ++n) {
      if (n + kRankAhead < end) {
        const uint32_t ahead = nodes[n + kRankAhead].parent;
        LdifPrefetch(&ranks.bits[ahead / 64]);
        LdifPrefetch(&ranks.before[ahead / 64]);
      }
      const uint32_t up = ranks.RankOf(nodes[n].parent);
      rankOf[n] = up;
      ++own[up];
    }
  });
  PlaceCounts(&next, parentCount, &g->childBegin);
  uint64_t* children = reinterpret_cast<uint64_t*>(memory + g->childrenOffset);
  g->children = children;
  g->place.assign(parentCount, kLdifNone);
  RunParallel(placing, [&](size_t t) {
    uint32_t* __restrict const own = next[t].data();
    const uint32_t* __restrict const rankOf = parentRank;
    const uint32_t* __restrict const classOf = tree->nodeClasses.data();
    const uint32_t end = RangeStart(t + 1, placing, count);
    for (uint32_t n = std::max(1u, RangeStart(t, placing, count)); n < end; ++n) {
      if (n + kRankAhead < end) LdifPrefetch(&children[own[rankOf[n + kRankAhead]]]);
      uint32_t at = own[rankOf[n]]++;
      uint32_t facts = ClassOrNone(classOf[n], classCount);
      if (ranks.Has(n)) {
        facts |= kHasChildren;
        g->place[ranks.RankOf(n)] = at;
      }
      children[at] = uint64_t{facts} << 32 | n;
    }
  });
  return true;
}

// The parents' own subtrees: how many nodes each holds and the tree order number of its first,
// from the tree of the parents alone, whose every parent's children that are parents too are in
// the order of their places.
struct ParentSubtrees {
  std::vector<uint32_t> size, number;
  // By rank: the children that are parents too, inner[innerStart[r]] up to inner[innerStart[r+1]].
  std::vector<uint32_t> innerStart, inner;
};
ParentSubtrees MeasureParentSubtrees(const LdifTree& tree, const Grouping& g) {
  const uint32_t parentCount = tree.parentCount;
  ParentSubtrees out;
  if (parentCount == 0) return out;
  // Rank 0 is the root's: the root is node 0, and the parent of every node at the top.
  std::vector<uint32_t> up(parentCount, 0);
  std::vector<uint32_t>& innerStart = out.innerStart;
  std::vector<uint32_t>& inner = out.inner;
  innerStart.assign(uint64_t{parentCount} + 2, 0);
  inner.resize(parentCount);
  for (uint32_t r = 1; r < parentCount; ++r) {
    up[r] = tree.parents.RankOf(tree.nodes[g.parentNode[r]].parent);
    ++innerStart[up[r] + 2];
  }
  for (uint32_t r = 0; r < parentCount; ++r) innerStart[r + 2] += innerStart[r + 1];
  for (uint32_t r = 1; r < parentCount; ++r) inner[innerStart[up[r] + 1]++] = r;
  // Parents in tree order: each before its descendants, which are before its next sibling.
  std::vector<uint32_t> order, stack{0};
  order.reserve(parentCount);
  while (!stack.empty()) {
    uint32_t r = stack.back();
    stack.pop_back();
    order.push_back(r);
    for (uint32_t i = innerStart[r + 1]; i-- > innerStart[r];) stack.push_back(inner[i]);
  }
  out.size.resize(parentCount);
  for (uint32_t r = 0; r < parentCount; ++r)
    out.size[r] = 1 + g.childBegin[r + 1] - g.childBegin[r];
  for (uint32_t i = parentCount; i-- > 1;) out.size[up[order[i]]] += out.size[order[i]] - 1;
  out.number.assign(parentCount, 0);
  for (uint32_t r : order) {
    uint32_t before = 0;  // the nodes below the earlier children, beyond the children themselves
    for (uint32_t i = innerStart[r]; i < innerStart[r + 1]; ++i) {
      uint32_t c = inner[i];
      out.number[c] = out.number[r] + 1 + (g.place[c] - g.childBegin[r]) + before;
      before += out.size[c] - 1;
    }
  }
  return out;
}

// A run of one parent's children, from place from to place to, with their subtrees: the first
// child's number is first. Runs are walked by the threads in any order.
struct WalkPart {
  uint32_t from, to, first;
};

// Cuts the tree into runs of children of about grain nodes with their subtrees. A parent of a
// larger subtree is numbered here, and its children cut into runs again.
void PlanWalk(const LdifTree& tree, const Grouping& g, const ParentSubtrees& subtrees,
              uint32_t grain, uint32_t* nodeAt, uint32_t* classAt, std::vector<WalkPart>* parts) {
  uint32_t classCount = static_cast<uint32_t>(tree.classes.Names().size());
  auto numberParent = [&](uint32_t r) {
    uint32_t number = subtrees.number[r], node = g.parentNode[r];
    nodeAt[number] = node;
    classAt[number] = ClassOrNone(tree.nodeClasses[node], classCount);
  };
  const std::vector<uint32_t>& innerStart = subtrees.innerStart;
  const std::vector<uint32_t>& inner = subtrees.inner;

  struct Cut {
    uint32_t rank, nextInner, at, partFrom, partFirst, partSize;
  };
  auto close = [&](Cut* cut) {
    if (cut->at > cut->partFrom) parts->push_back(WalkPart{cut->partFrom, cut->at, cut->partFirst});
    cut->partFirst += cut->partSize;
    cut->partFrom = cut->at;
    cut->partSize = 0;
  };
  auto cutOf = [&](uint32_t r) {
    uint32_t at = g.childBegin[r];
    return Cut{r, innerStart[r], at, at, subtrees.number[r] + 1, 0};
  };
  numberParent(0);
  std::vector<Cut> stack{cutOf(0)};
  while (!stack.empty()) {
    Cut& cut = stack.back();
    bool more = cut.nextInner < innerStart[cut.rank + 1];
    uint32_t child = more ? inner[cut.nextInner] : kLdifNone;
    uint32_t stop = more ? g.place[child] : g.childBegin[cut.rank + 1];
    while (cut.at < stop) {
      uint32_t take = std::min(stop - cut.at, grain - cut.partSize);
      cut.at += take;
      cut.partSize += take;
      if (cut.partSize == grain) close(&cut);
    }
    if (!more) {
      close(&cut);
      stack.pop_back();
      continue;
    }
    ++cut.nextInner;
    uint32_t size = subtrees.size[child];
    if (size > grain) {
      close(&cut);
      cut.at = cut.partFrom = stop + 1;
      cut.partFirst += size;
      numberParent(child);
      stack.push_back(cutOf(child));  // cut is gone
      continue;
    }
    if (cut.partSize + size > grain) close(&cut);
    cut.at += 1;
    cut.partSize += size;
  }
}

// Each class's entries, gathered by number ranges: counted, then placed at classesOffset in the
// memory, which holds the tree order's nodes at its start; classAt holds the class of each
// number (kNoClass, or any number past the classes, for none). With inNodeOrder, the numbers
// are the nodes, and written as the classes are counted.
void GatherClasses(LdifTree* tree, const uint32_t* classAt, size_t threads, bool inNodeOrder,
                   MappedMemory memory, uint64_t classesOffset) {
  const uint32_t count = static_cast<uint32_t>(tree->nodes.size());
  const uint32_t classCount = static_cast<uint32_t>(tree->classes.Names().size());
  char* const base = static_cast<char*>(memory.data());
  uint32_t* const nodeAt = reinterpret_cast<uint32_t*>(base);
  std::vector<std::vector<uint32_t>> classFill(threads);
  RunParallel(threads, [&](size_t t) {
    classFill[t].assign(classCount, 0);
    uint32_t* __restrict const counts = classFill[t].data();
    const uint32_t* __restrict const classOf = classAt;
    const uint32_t from = RangeStart(t, threads, count), to = RangeStart(t + 1, threads, count);
    if (inNodeOrder)
      for (uint32_t i = from; i < to; ++i) nodeAt[i] = i;
    for (uint32_t i = from; i < to; ++i)
      if (classOf[i] < classCount) ++counts[classOf[i]];
  });
  PlaceCounts(&classFill, classCount, &tree->classStart);
  const uint32_t entries = tree->classStart[classCount];
  uint32_t* classEntries = reinterpret_cast<uint32_t*>(base + classesOffset);
  RunParallel(threads, [&](size_t t) {
    uint32_t* __restrict const fill = classFill[t].data();
    const uint32_t* __restrict const classOf = classAt;
    uint32_t* __restrict const entriesOut = classEntries;
    for (uint32_t i = RangeStart(t, threads, count); i < RangeStart(t + 1, threads, count); ++i)
      if (classOf[i] < classCount) entriesOut[fill[classOf[i]]++] = i;
  });
  memory.Shrink(classesOffset + uint64_t{entries} * sizeof(uint32_t));
  tree->tables = std::move(memory);
  tree->nodeAt = std::span<uint32_t>(nodeAt, count);
  tree->classEntries = std::span<uint32_t>(classEntries, entries);
}

// Tree order numbers (preorder, children in the order of the file) and each class's entries in
// that order. The tree is cut into runs of children with their subtrees, whose first numbers
// come from the sizes of the parents' subtrees, and which the threads walk at once, each run in
// one walk that reads the children's tables in order and steps down only into children that
// have children of their own. Each number's class is noted on the way, and gathered into the
// classes' lists by the threads, each for its range of numbers.
void NumberInTreeOrder(LdifTree* tree, Grouping& g) {
  const uint64_t* children = g.children;
  const LdifParentRanks& ranks = tree->parents;
  const size_t threads = g.threads;
  uint32_t count = static_cast<uint32_t>(tree->nodes.size());
  char* memory = static_cast<char*>(g.memory.data());
  std::span<uint32_t> nodeAt(reinterpret_cast<uint32_t*>(memory), count);
  uint32_t* classAt = reinterpret_cast<uint32_t*>(memory + g.classAtOffset);

  if (tree->parentCount == 0) {  // the root alone
    nodeAt[0] = kLdifRootNode;
    classAt[0] = kNoClass;
  } else {
    ParentSubtrees subtrees = MeasureParentSubtrees(*tree, g);
    uint32_t grain = threads == 1 ? count : std::max<uint32_t>(count / (threads * 16), 4096);
    std::vector<WalkPart> parts;
    PlanWalk(*tree, g, subtrees, grain, nodeAt.data(), classAt, &parts);
    LdifSharedParts shared(parts.size());
    RunParallel(std::min(threads, parts.size()), [&](size_t) {
      // The places of the children still to walk at each level, and where they end.
      std::vector<std::pair<uint32_t, uint32_t>> stack;
      uint32_t* __restrict const nodeOf = nodeAt.data();
      uint32_t* __restrict const classOf = classAt;
      const uint32_t* __restrict const begins = g.childBegin.data();
      for (size_t i; shared.Next(&i);) {
        uint32_t number = parts[i].first;
        stack.assign(1, {parts[i].from, parts[i].to});
        while (!stack.empty()) {
          std::pair<uint32_t, uint32_t>& level = stack.back();
          if (level.first == level.second) {
            stack.pop_back();
            continue;
          }
          uint64_t entry = children[level.first++];
          uint32_t child = static_cast<uint32_t>(entry), facts = static_cast<uint32_t>(entry >> 32);
          nodeOf[number] = child;
          classOf[number] = facts & ~kHasChildren;
          ++number;
          if ((facts & kHasChildren) != 0) {
            uint32_t rank = ranks.RankOf(child);
            stack.emplace_back(begins[rank], begins[rank + 1]);
          }
        }
      }
    });
    tree->parentSubtreeSize = std::move(subtrees.size);
  }

  GatherClasses(tree, classAt, threads, false, std::move(g.memory), g.childrenOffset);
}

// Whether the order of the nodes is the tree order, as in a file that names each entry after its
// parent and before the next sibling of any of its ancestors (an export in tree order): each
// node's parent is then the node before it or one of that one's ancestors. The parents' subtrees
// are measured on the way, into *subtreeSize by rank; false at the first node out of order.
bool InNodeOrder(const LdifTree& tree, std::vector<uint32_t>* subtreeSize) {
  const uint32_t count = static_cast<uint32_t>(tree.nodes.size());
  const LdifParentRanks& ranks = tree.parents;
  subtreeSize->resize(tree.parentCount);
  // Those of the node before and its ancestors that have children: no other is a parent.
  std::vector<uint32_t> open{kLdifRootNode};
  const auto close = [&](uint32_t end) {
    (*subtreeSize)[ranks.RankOf(open.back())] = end - open.back();
    open.pop_back();
  };
  if (count > 1 && !ranks.Has(kLdifRootNode)) return false;
  uint32_t last = kLdifRootNode;  // open.back()
  for (uint32_t n = 1; n < count; ++n) {
    const uint32_t parent = tree.nodes[n].parent;
    if (parent != last) {
      do {
        close(n);
        if (open.empty()) return false;
      } while (open.back() != parent);
      last = parent;
    }
    if (ranks.Has(n)) {
      open.push_back(n);
      last = n;
    }
  }
  if (count == 1) return true;
  while (!open.empty()) close(count);
  return true;
}

// Empties the records, and on more than two processors frees the memory of many on a thread of
// its own while the tree is built: giving back tens of megabytes takes milliseconds when the
// process's threads ran on many processors (each is told of the unmapped pages), but little on
// two, where another thread would take a processor from those that build the tree. The thread
// is waited for when this goes.
class ReleaseAside {
 public:
  explicit ReleaseAside(LdifRecords* records) : records_(std::move(*records)) {
    *records = LdifRecords();
    if (records_.count < (1u << 16) || UsableProcessors() <= 2) {
      records_ = LdifRecords();
      return;
    }
    try {
      thread_ = std::thread([this] { LdifRecords gone = std::move(records_); });
    } catch (const std::system_error&) {
      records_ = LdifRecords();
    }
  }
  ReleaseAside(const ReleaseAside&) = delete;
  ReleaseAside& operator=(const ReleaseAside&) = delete;
  ~ReleaseAside() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  LdifRecords records_;
  std::thread thread_;
};

bool BuildIndexes(LdifTree* tree, Placed* placed, MappedMemory* spare) {
  RankParents(tree, placed);
  if (InNodeOrder(*tree, &tree->parentSubtreeSize)) {
    // The tree order's nodes, then the classes' entries.
    const uint64_t count = tree->nodes.size();
    const uint64_t classesOffset = (count * sizeof(uint32_t) + 63) / 64 * 64;
    MappedMemory memory = std::move(*spare);
    if (!memory.Grow(classesOffset + count * sizeof(uint32_t))) return false;
    GatherClasses(tree, tree->nodeClasses.data(), IndexThreads(static_cast<uint32_t>(count)), true,
                  std::move(memory), classesOffset);
    return true;
  }
  Grouping grouping;
  if (!GroupChildren(tree, spare, &grouping)) return false;
  NumberInTreeOrder(tree, grouping);
  return true;
}

void BuildLevelIndex(LdifTree* tree) {
  uint32_t classCount = static_cast<uint32_t>(tree->classes.Names().size());
  tree->levelEntries.resize(tree->classEntries.size());
  tree->levelParents.resize(tree->classEntries.size());
  std::vector<uint32_t> fill(tree->classStart.begin(), tree->classStart.end() - 1);
  // Parents in tree order, each one's children in tree order: sorted by (parent, own number).
  // The children of the entry numbered p are p + 1 and each one's next sibling, found past the
  // end of the child's subtree.
  uint32_t count = static_cast<uint32_t>(tree->nodeAt.size());
  for (uint32_t parent = 0; parent < count; ++parent) {
    for (uint32_t child = parent + 1, end = LdifSubtreeEnd(*tree, parent); child < end;
         child = LdifSubtreeEnd(*tree, child)) {
      uint32_t classId = tree->nodeClasses[tree->nodeAt[child]];
      if (classId >= classCount) continue;
      tree->levelParents[fill[classId]] = parent;
      tree->levelEntries[fill[classId]++] = child;
    }
  }
  tree->levelIndexBuilt = true;
}

// The leaf of the entry numbered number.
const LdifNode& NodeNumbered(const LdifTree& tree, uint32_t number) {
  return tree.nodes[tree.nodeAt[number]];
}

// Children, by their numbers, in the order of their folded spellings (then nodes).
void OrderBySpelling(const LdifTree& tree, uint32_t* first, uint32_t* last) {
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> spelled;  // spelling, node, number
  DirName scratch;
  for (uint32_t* at = first; at != last; ++at)
    spelled.emplace_back(FoldedLeaf(NodeNumbered(tree, *at), &scratch), tree.nodeAt[*at], *at);
  std::sort(spelled.begin(), spelled.end());
  for (size_t i = 0; i < spelled.size(); ++i) first[i] = std::get<2>(spelled[i]);
}

// The hash of a leaf's values, as a name's (LdifRdnValuesHash): worked out where a lookup
// compares it, few leaves being ever looked up. 0 for a leaf that does not parse (none such is
// read), which no name finds.
uint32_t LeafHash(const LdifNode& node) {
  uint32_t hash = 0;
  DirName scratch;
  return LdifLeafValuesHash(node.dn, node.rdnLength, &hash, &scratch) ? hash : 0;
}

// A parent's children, by their numbers, sorted by leaf hash (then node), each beside its hash;
// longer runs of one hash in the order of their folded spellings.
void SortByLeafHash(const LdifTree& tree, const std::vector<uint32_t>& children,
                    std::vector<uint64_t>* sorted) {
  std::vector<std::pair<uint64_t, uint32_t>> keys;  // hash and node, number
  keys.reserve(children.size());
  for (uint32_t number : children) {
    uint32_t node = tree.nodeAt[number];
    keys.emplace_back((static_cast<uint64_t>(LeafHash(tree.nodes[node])) << 32) | node, number);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> numbers(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) numbers[i] = keys[i].second;
  for (size_t i = 0; i < keys.size();) {
    size_t runEnd = i + 1;
    while (runEnd < keys.size() && (keys[runEnd].first >> 32) == (keys[i].first >> 32)) ++runEnd;
    if (runEnd - i > kShortRun) OrderBySpelling(tree, numbers.data() + i, numbers.data() + runEnd);
    i = runEnd;
  }
  sorted->resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    (*sorted)[i] = (keys[i].first & 0xFFFFFFFF00000000ull) | numbers[i];
}

// The children of the entry numbered parent whose leaf values have the hash, by their numbers,
// in the order a sorted table of the parent's children holds them: by node, a longer run by
// folded spelling. The children are read one by one the first time a parent is passed; a parent
// passed again gets its table.
void ChildrenOfHash(const LdifTree& tree, uint32_t parent, uint32_t hash,
                    std::vector<uint32_t>* found) {
  found->clear();
  LdifLookups& lookups = tree.lookups;
  // The children of the entry numbered p, in the order of the file: p + 1 and each one's next
  // sibling, found past the end of the child's subtree.
  auto eachChild = [&](auto&& visit) {
    for (uint32_t child = parent + 1, end = LdifSubtreeEnd(tree, parent); child < end;
         child = LdifSubtreeEnd(tree, child))
      visit(child);
  };
  auto table = lookups.childrenByHash.find(parent);
  if (table == lookups.childrenByHash.end() && !lookups.scanned.insert(parent).second) {
    std::vector<uint32_t> children;
    eachChild([&](uint32_t child) { children.push_back(child); });
    std::vector<uint64_t> sorted;
    SortByLeafHash(tree, children, &sorted);
    table = lookups.childrenByHash.emplace(parent, std::move(sorted)).first;
  }
  if (table != lookups.childrenByHash.end()) {
    const std::vector<uint64_t>& sorted = table->second;
    auto hashOf = [](uint64_t entry) { return static_cast<uint32_t>(entry >> 32); };
    auto at = std::partition_point(sorted.begin(), sorted.end(),
                                   [&](uint64_t entry) { return hashOf(entry) < hash; });
    auto runEnd = std::partition_point(at, sorted.end(),
                                       [&](uint64_t entry) { return hashOf(entry) == hash; });
    for (; at != runEnd; ++at) found->push_back(static_cast<uint32_t>(*at));
    return;
  }
  // In the order of the file, which for siblings is the order of their nodes.
  eachChild([&](uint32_t child) {
    if (LeafHash(NodeNumbered(tree, child)) == hash) found->push_back(child);
  });
  if (found->size() > kShortRun)
    OrderBySpelling(tree, found->data(), found->data() + found->size());
}

// The number of the child of the entry numbered parent that the name's RDNs [begin, end) name,
// or kLdifNone.
uint32_t FindChild(const LdifTree& tree, uint32_t parent, const DirName& name, size_t begin,
                   size_t end) {
  uint32_t hash = LdifRdnValuesHash(name, begin, end);
  std::vector<uint32_t> run;
  ChildrenOfHash(tree, parent, hash, &run);
  DirName leaf;
  std::string error;
  // A long run of one hash is in the order of the folded spellings: a name with its types is
  // found there by a binary search, not by parsing every sibling of that value.
  bool typed = true;
  for (size_t i = begin; i < end; ++i) typed = typed && !name[i].type.empty();
  if (typed && run.size() > kShortRun) {
    std::string wanted;
    for (size_t i = begin; i < end; ++i) {
      for (char c : name[i].type)
        wanted.push_back(static_cast<char>(LdifFoldByte(static_cast<unsigned char>(c))));
      wanted.push_back('=');
      for (char c : name[i].value)
        wanted.push_back(static_cast<char>(LdifFoldByte(static_cast<unsigned char>(c))));
      wanted.push_back(i + 1 < end ? '+' : ',');
    }
    auto at = std::partition_point(run.begin(), run.end(), [&](uint32_t child) {
      return FoldedLeaf(NodeNumbered(tree, child), &leaf) < wanted;
    });
    if (at == run.end() || FoldedLeaf(NodeNumbered(tree, *at), &leaf) != wanted) return kLdifNone;
    return *at;
  }
  for (uint32_t child : run) {
    const LdifNode& candidate = NodeNumbered(tree, child);
    leaf.clear();
    if (!ParseLdapRdn(std::string_view(candidate.dn, candidate.rdnLength), &leaf, &error) ||
        leaf.size() != end - begin)
      continue;
    bool equal = true;
    for (size_t i = 0; i < leaf.size() && equal; ++i)
      equal = DirRdnsEqual(leaf[i], name[begin + i]);
    if (equal) return child;
  }
  return kLdifNone;
}

// The tree order number of a node: the root's, or the one of the node found by name last, else
// looked for.
uint32_t NumberOf(const LdifTree& tree, uint32_t node) {
  if (node == kLdifRootNode) return 0;
  if (node == tree.lookups.lastNode) return tree.lookups.lastNumber;
  return static_cast<uint32_t>(std::find(tree.nodeAt.begin(), tree.nodeAt.end(), node) -
                               tree.nodeAt.begin());
}

bool SameName(const DirName& a, const DirName& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].type != b[i].type || a[i].value != b[i].value ||
        a[i].joinedToNext != b[i].joinedToNext)
      return false;
  return true;
}

}  // namespace

void SetLdifNarrowNodesForTesting(uint32_t limit) {
  narrowIds = limit == 0 ? kNarrowIds : std::min<uint64_t>(limit, kNarrowIds);
}

bool BuildLdifTree(LdifRecords* records, LdifTree* tree, uint32_t* errorLine,
                   std::string* errorReason) {
  // Filled by the slices' threads as the parents are found.
  tree->nodes.reserve(uint64_t{records->count} + 1);
  tree->nodes.resize(uint64_t{records->count} + 1);
  tree->nodeClasses.reserve(uint64_t{records->count} + 1);
  tree->nodeClasses.resize(uint64_t{records->count} + 1);
  Placed placed;
  LdifNode& root = tree->nodes[kLdifRootNode];
  root.dn = "";
  root.rdnLength = 0;
  root.parent = kLdifNone;
  tree->nodeClasses[kLdifRootNode] = kLdifImpliedClass;
  MappedMemory spare;
  if (!PlaceRecords(records, tree, &placed, &spare, errorLine, errorReason)) return false;
  tree->arenas = std::move(records->arenas);
  tree->classes = std::move(records->classes);
  std::vector<std::string> schemaNames = std::move(records->schemaNames);
  {
    ReleaseAside released(records);
    if (!BuildIndexes(tree, &placed, &spare)) {
      *errorLine = 0;
      *errorReason = "not enough memory";
      return false;
    }
  }

  // The schema's order, then the classes that entries use and the schema lacks.
  LdifClassTable listed;
  for (const std::string& name : schemaNames) {
    if (listed.Find(name) != kLdifNone) continue;
    listed.IdOf(name);
    tree->schemaClasses.push_back(name);
  }
  for (const std::string& name : tree->classes.Names())
    if (listed.Find(name) == kLdifNone) tree->schemaClasses.push_back(name);
  return true;
}

// Names are leaf first; the walk goes from the root down, one RDN (maybe multi-valued) a step.
// The census looks its base up once per class: the name found last is kept.
uint32_t FindLdifNode(const LdifTree& tree, const DirName& name) {
  LdifLookups& lookups = tree.lookups;
  if (lookups.lastNode != kLdifNone && SameName(name, lookups.lastName)) return lookups.lastNode;
  uint32_t number = 0;  // the root's
  size_t end = name.size();
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && name[begin - 1].joinedToNext) --begin;
    number = FindChild(tree, number, name, begin, end);
    if (number == kLdifNone) return kLdifNone;
    end = begin;
  }
  lookups.lastName = name;
  lookups.lastNode = tree.nodeAt[number];
  lookups.lastNumber = number;
  return lookups.lastNode;
}
void LdifSearchRange(LdifTree* tree, uint32_t node, int32_t scope, uint32_t classId,
                     const uint32_t** begin, const uint32_t** end) {
  *begin = *end = nullptr;
  if (classId >= tree->classes.Names().size()) return;
  uint32_t number = NumberOf(*tree, node);
  if (number >= tree->nodeAt.size()) return;
  const uint32_t* first = tree->classEntries.data() + tree->classStart[classId];
  const uint32_t* last = tree->classEntries.data() + tree->classStart[classId + 1];
  if (scope == kScopeBaseObject) {
    *begin = std::lower_bound(first, last, number);
    *end = (*begin != last && **begin == number) ? *begin + 1 : *begin;
  } else if (scope == kScopeSubtree) {
    *begin = std::lower_bound(first, last, number);
    *end = std::lower_bound(*begin, last, LdifSubtreeEnd(*tree, number));
  } else {
    if (!tree->levelIndexBuilt) BuildLevelIndex(tree);
    first = tree->levelEntries.data() + tree->classStart[classId];
    last = tree->levelEntries.data() + tree->classStart[classId + 1];
    const uint32_t* parents = tree->levelParents.data() + tree->classStart[classId];
    const uint32_t* parentsEnd = tree->levelParents.data() + tree->classStart[classId + 1];
    const uint32_t* low = std::lower_bound(parents, parentsEnd, number);
    const uint32_t* high = std::upper_bound(low, parentsEnd, number);
    *begin = first + (low - parents);
    *end = first + (high - parents);
  }
}

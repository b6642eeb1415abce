// Building the LDIF engine's tree and indexes, and finding entries in it.
#include "dirclient/ldif_tree.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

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
  uint64_t key;
  std::string_view dn;
};
struct Names {
  const LdifRecords* records;
  std::vector<ImpliedName> implied;  // node records->count + 1 + i
  uint64_t KeyOf(uint32_t id) const {
    return id <= records->count ? records->Record(id).key : implied[id - records->count - 1].key;
  }
  std::string_view DnOf(uint32_t id) const {
    if (id > records->count) return implied[id - records->count - 1].dn;
    const LdifRecord& record = records->Record(id);
    return std::string_view(record.dn, record.dnLength);
  }
};

// Open addressing from a name's key to its node, filled by several threads at once. A slot holds
// the key's upper half and the node (never 0, the root): a slot of 0 is free.
class KeyTable {
 public:
  ~KeyTable() {
    if (slots_ != nullptr) munmap(slots_, bytes_);
  }
  bool Allocate(uint64_t names) {
    uint64_t count = 1024;
    while (count < names + names / 2) count <<= 1;
    bytes_ = count * sizeof(uint64_t);
    void* memory =
        mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    madvise(memory, bytes_, MADV_HUGEPAGE);
    slots_ = static_cast<uint64_t*>(memory);
    mask_ = count - 1;
    return true;
  }
  // Adds the node; when a node of the same name is there already, leaves the table as it is and
  // returns that node, else kLdifNone.
  uint32_t Insert(uint32_t id, uint64_t key, std::string_view dn, const Names& names) {
    uint64_t value = (key & 0xFFFFFFFF00000000ull) | id;
    for (uint64_t slot = key & mask_;; slot = (slot + 1) & mask_) {
      std::atomic_ref<uint64_t> cell(slots_[slot]);
      uint64_t current = cell.load(std::memory_order_acquire);
      while (current == 0) {
        if (cell.compare_exchange_weak(current, value, std::memory_order_acq_rel)) return kLdifNone;
      }
      if (SameName(current, key, dn, names)) return static_cast<uint32_t>(current);
    }
  }
  // The node of the name, or kLdifNone.
  uint32_t Find(uint64_t key, std::string_view dn, const Names& names) const {
    for (uint64_t slot = key & mask_;; slot = (slot + 1) & mask_) {
      uint64_t current = std::atomic_ref<uint64_t>(slots_[slot]).load(std::memory_order_acquire);
      if (current == 0) return kLdifNone;
      if (SameName(current, key, dn, names)) return static_cast<uint32_t>(current);
    }
  }

 private:
  static bool SameName(uint64_t slot, uint64_t key, std::string_view dn, const Names& names) {
    if ((slot ^ key) >> 32 != 0) return false;
    uint32_t id = static_cast<uint32_t>(slot);
    return names.KeyOf(id) == key && LdifDnTextsEqual(names.DnOf(id), dn);
  }
  uint64_t* slots_ = nullptr;
  size_t bytes_ = 0;
  uint64_t mask_ = 0;
};

// The parents found last, by the key of their name, in sets of four that share a cache line:
// the name was compared when the parent was found in the table, and a later name of the same
// key is taken to be the same name. Keys are 64-bit keyed hashes; with at most 2^16 names kept,
// a different name of a kept key turns up about once in 2^48 lookups. A slice of few records
// keeps fewer.
class ParentCache {
 public:
  explicit ParentCache(size_t records) {
    size_t slots = kWays;
    while (slots < kMaxSlots && slots < records / 4) slots <<= 1;
    slots_.resize(slots);
    mask_ = slots - kWays;
  }
  uint32_t Find(uint64_t key) const {
    const Slot* set = &slots_[SetOf(key)];
    for (size_t way = 0; way < kWays; ++way)
      if (set[way].key == key && set[way].node != kLdifNone) return set[way].node;
    return kLdifNone;
  }
  void Keep(uint64_t key, uint32_t node) {
    Slot* set = &slots_[SetOf(key)];
    Slot& slot = set[set[0].turn++ % kWays];
    slot.key = key;
    slot.node = node;
  }

 private:
  static constexpr size_t kMaxSlots = size_t{1} << 16, kWays = 4;
  struct Slot {
    uint64_t key = 0;
    uint32_t node = kLdifNone;
    uint32_t turn = 0;  // in a set's first slot: whose turn it is to give way
  };
  size_t SetOf(uint64_t key) const { return static_cast<size_t>(key >> 40) & mask_; }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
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
  uint32_t bestLine = kLdifNone, bestFirst = 0, bestNode = 0;
  for (size_t i = 0; i < duplicates->size();) {
    uint32_t resident = (*duplicates)[i].resident;
    // The two earliest records of this name.
    uint32_t first = resident, second = kLdifNone;
    for (; i < duplicates->size() && (*duplicates)[i].resident == resident; ++i) {
      uint32_t n = (*duplicates)[i].newcomer;
      if (records.Record(n).line < records.Record(first).line) {
        second = first;
        first = n;
      } else if (second == kLdifNone || records.Record(n).line < records.Record(second).line) {
        second = n;
      }
    }
    if (records.Record(second).line < bestLine) {
      bestLine = records.Record(second).line;
      bestFirst = records.Record(first).line;
      bestNode = second;
    }
  }
  const LdifRecord& later = records.Record(bestNode);
  *errorLine = bestLine;
  *errorReason = "a duplicate entry " +
                 QuotedForMessage(std::string_view(later.dn, later.dnLength)) + " (first on line " +
                 std::to_string(bestFirst) + ")";
}

// Parents that no record names: the ancestors of a record, from its parent up, that the table
// lacks become implied nodes, each under the next.
class ImpliedParents {
 public:
  ImpliedParents(LdifTree* tree, KeyTable* table, Names* names)
      : tree_(tree), table_(table), names_(names) {}
  // The parent of the record numbered id, whose parent's name the table lacked when the parents
  // were looked for; false when there would be too many nodes.
  bool Place(uint32_t id, const LdifRecord& record) {
    std::string_view parent =
        LdifParentText(std::string_view(record.dn, record.dnLength), record.rdnLength);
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
        node.classId = kLdifImpliedClass;
        if (!LdifLeafValuesHash(node.dn, node.rdnLength, &node.valueHash, &scratch_.components))
          return false;
        found = static_cast<uint32_t>(tree_->nodes.size());
        tree_->nodes.push_back(node);
        names_->implied.push_back(ImpliedName{suffixes[i].key, dn});
        table_->Insert(found, suffixes[i].key, dn, *names_);
      }
    }
    tree_->nodes[id].parent = found;
    return true;
  }

 private:
  LdifTree* tree_;
  KeyTable* table_;
  Names* names_;
  LdifNameScratch scratch_;
};

// Finds every record's parent. Records whose parent's name no record has are left in unplaced.
bool PlaceRecords(LdifRecords* records, LdifTree* tree, uint32_t* errorLine,
                  std::string* errorReason) {
  Names names{records, {}};
  KeyTable table;
  if (!table.Allocate(records->count)) {
    *errorLine = 0;
    *errorReason = "not enough memory";
    return false;
  }
  size_t slices = records->slices.size();
  std::vector<std::vector<Duplicate>> duplicates(slices);
  RunParallel(slices, [&](size_t i) {
    const LdifRecordSlice& slice = records->slices[i];
    uint32_t id = slice.firstId;
    for (const LdifRecord& record : slice.records) {
      uint32_t resident =
          table.Insert(id, record.key, std::string_view(record.dn, record.dnLength), names);
      if (resident != kLdifNone) duplicates[i].push_back(Duplicate{resident, id});
      ++id;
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
  RunParallel(slices, [&](size_t i) {
    const LdifRecordSlice& slice = records->slices[i];
    ParentCache known(slice.records.size());
    uint32_t id = slice.firstId;
    for (const LdifRecord& record : slice.records) {
      uint32_t parent = kLdifRootNode;
      if (!record.atRoot) {
        parent = known.Find(record.parentKey);
        if (parent == kLdifNone) {
          std::string_view parentText =
              LdifParentText(std::string_view(record.dn, record.dnLength), record.rdnLength);
          parent = table.Find(record.parentKey, parentText, names);
          if (parent != kLdifNone) known.Keep(record.parentKey, parent);
        }
      }
      tree->nodes[id].parent = parent;
      if (parent == kLdifNone) unplaced[i].push_back(id);
      ++id;
    }
  });
  ImpliedParents implied(tree, &table, &names);
  for (const std::vector<uint32_t>& ids : unplaced)
    for (uint32_t id : ids)
      if (!implied.Place(id, records->Record(id))) {
        *errorLine = records->Record(id).line;
        *errorReason = "too many entries";
        return false;
      }
  return true;
}

// What the indexes are built from, by node, in compact tables.
struct Grouping {
  std::unique_ptr<uint32_t[]> parents, classes, hashes;  // by node, left unset until filled
  std::vector<uint64_t> hasChildren;                     // a bit per node
  size_t threads = 1;
  uint32_t RangeStart(size_t t, uint32_t count) const {
    return static_cast<uint32_t>(uint64_t{count} * t / threads);
  }
};

// The children of every node, in the order of the file (records, then implied nodes): counted
// and placed by several threads, each for its own range of parents, reading the parents of all
// nodes in order.
void GroupChildren(LdifTree* tree, Grouping* g) {
  const std::vector<LdifNode>& nodes = tree->nodes;
  uint32_t count = static_cast<uint32_t>(nodes.size());
  g->threads = count < (1u << 16) ? 1 : std::min(kLdifMaxThreads, UsableProcessors());
  size_t threads = g->threads;
  for (std::unique_ptr<uint32_t[]>* table : {&g->parents, &g->classes, &g->hashes}) {
    table->reset(new uint32_t[count]);
    AdviseHugePages(table->get(), count * sizeof(uint32_t));
  }
  RunParallel(threads, [&](size_t t) {
    for (uint32_t n = g->RangeStart(t, count); n < g->RangeStart(t + 1, count); ++n) {
      g->parents[n] = nodes[n].parent;
      g->classes[n] = nodes[n].classId;
      g->hashes[n] = nodes[n].valueHash;
    }
  });
  std::vector<uint32_t>& childStart = tree->childStart;
  ReserveOnHugePages(&childStart, uint64_t{count} + 1);
  childStart.resize(uint64_t{count} + 1);
  std::vector<uint64_t> rangeTotal(threads + 1, 0);
  RunParallel(threads, [&](size_t t) {
    uint32_t low = g->RangeStart(t, count), high = g->RangeStart(t + 1, count);
    std::fill(childStart.begin() + low, childStart.begin() + high, 0);
    for (uint32_t n = 1; n < count; ++n) {
      uint32_t parent = g->parents[n];
      if (parent >= low && parent < high) ++childStart[parent];
    }
    uint64_t total = 0;
    for (uint32_t p = low; p < high; ++p) total += childStart[p];
    rangeTotal[t + 1] = total;
  });
  for (size_t t = 0; t < threads; ++t) rangeTotal[t + 1] += rangeTotal[t];
  std::vector<uint32_t>& children = tree->childrenByHash;
  ReserveOnHugePages(&children, rangeTotal[threads]);
  children.resize(rangeTotal[threads]);
  RunParallel(threads, [&](size_t t) {
    uint32_t low = g->RangeStart(t, count), high = g->RangeStart(t + 1, count);
    // Counts to starts, then each start moved on as its children are placed: it ends as the
    // next node's start, so that the starts are shifted back by one at the end.
    uint32_t start = static_cast<uint32_t>(rangeTotal[t]);
    for (uint32_t p = low; p < high; ++p) {
      uint32_t own = childStart[p];
      childStart[p] = start;
      start += own;
    }
    for (uint32_t n = 1; n < count; ++n) {
      uint32_t parent = g->parents[n];
      if (parent < low || parent >= high) continue;
      children[childStart[parent]++] = n;
    }
  });
  // childStart[p] is now the end of p's children, which is where p + 1's begin.
  std::copy_backward(childStart.begin(), childStart.end() - 1, childStart.end());
  childStart[0] = 0;
  size_t words = count / 64 + 1;
  g->hasChildren.assign(words, 0);
  RunParallel(threads, [&](size_t t) {
    for (size_t w = words * t / threads; w < words * (t + 1) / threads; ++w) {
      uint64_t bits = 0;
      for (uint32_t b = 0; b < 64 && w * 64 + b < count; ++b) {
        size_t p = w * 64 + b;
        if (childStart[p + 1] > childStart[p]) bits |= uint64_t{1} << b;
      }
      g->hasChildren[w] = bits;
    }
  });
}

// Tree order numbers (preorder, children in the order of the file) and each class's entries in
// that order, in one walk that reads the children's tables in order; leaves are numbered without
// a step of the walk, and the numbers of the nodes are written afterwards by several threads.
void NumberInTreeOrder(LdifTree* tree, const Grouping& g) {
  const std::vector<uint32_t>& childStart = tree->childStart;
  const std::vector<uint32_t>& children = tree->childrenByHash;
  uint32_t count = static_cast<uint32_t>(tree->nodes.size());
  uint32_t classCount = static_cast<uint32_t>(tree->classes.Names().size());
  std::vector<uint32_t>& classStart = tree->classStart;
  classStart.assign(classCount + 1, 0);
  for (uint32_t n = 1; n < count; ++n)
    if (g.classes[n] < classCount) ++classStart[g.classes[n] + 1];
  for (uint32_t c = 0; c < classCount; ++c) classStart[c + 1] += classStart[c];
  ReserveOnHugePages(&tree->classEntries, classStart[classCount]);
  tree->classEntries.resize(classStart[classCount]);
  std::vector<uint32_t> classFill(classStart.begin(), classStart.end() - 1);

  std::vector<uint32_t>& nodeAt = tree->nodeAt;
  std::vector<uint32_t>& subtreeEnd = tree->subtreeEnd;
  ReserveOnHugePages(&nodeAt, count);
  ReserveOnHugePages(&subtreeEnd, count);
  nodeAt.resize(count);
  subtreeEnd.resize(count);
  // A stack of (node, its number, next child position). The classes of the children a few
  // places ahead are fetched while these are numbered.
  constexpr uint32_t kAhead = 16;
  struct Step {
    uint32_t node, number, nextChild;
  };
  std::vector<Step> stack;
  nodeAt[0] = kLdifRootNode;
  uint32_t next = 1;
  stack.push_back(Step{kLdifRootNode, 0, childStart[kLdifRootNode]});
  while (!stack.empty()) {
    Step& step = stack.back();
    uint32_t last = childStart[step.node + 1];
    if (step.nextChild == last) {
      subtreeEnd[step.number] = next;
      stack.pop_back();
      continue;
    }
    uint32_t at = step.nextChild++;
    if (at + kAhead < last) __builtin_prefetch(&g.classes[children[at + kAhead]]);
    uint32_t child = children[at];
    uint32_t number = next++;
    nodeAt[number] = child;
    uint32_t classId = g.classes[child];
    if (classId < classCount) tree->classEntries[classFill[classId]++] = number;
    if ((g.hasChildren[child / 64] >> (child % 64) & 1) == 0) {
      subtreeEnd[number] = number + 1;  // a leaf: nothing to walk
    } else {
      stack.push_back(Step{child, number, childStart[child]});
    }
  }
  nodeAt.resize(next);
  subtreeEnd.resize(next);
  std::vector<uint32_t>& preorder = tree->preorder;
  ReserveOnHugePages(&preorder, count);
  preorder.resize(count);
  RunParallel(g.threads, [&](size_t t) {
    for (uint32_t number = g.RangeStart(t, next); number < g.RangeStart(t + 1, next); ++number)
      preorder[nodeAt[number]] = number;
  });
}

// Each node's children by leaf hash, for lookups by name. The parents are shared out among
// threads in runs of about the same number of children.
void SortChildrenByHash(LdifTree* tree, const Grouping& g) {
  const std::vector<uint32_t>& childStart = tree->childStart;
  std::vector<uint32_t>& children = tree->childrenByHash;
  uint32_t count = static_cast<uint32_t>(tree->nodes.size());
  size_t runs = children.size() < (1u << 16) ? 1 : g.threads;
  std::vector<uint32_t> runStart(runs + 1, count);
  runStart[0] = 0;
  for (size_t r = 1, parent = 0; r < runs; ++r) {
    uint64_t wanted = children.size() * r / runs;
    while (parent < count && childStart[parent] < wanted) ++parent;
    runStart[r] = static_cast<uint32_t>(parent);
  }
  RunParallel(runs, [&](size_t r) {
    std::vector<uint64_t> keys;
    std::vector<std::pair<std::string, uint32_t>> spelled;
    DirName scratch;
    for (uint32_t parent = runStart[r]; parent < runStart[r + 1]; ++parent) {
      uint32_t begin = childStart[parent], end = childStart[parent + 1];
      if (end - begin < 2) continue;
      keys.clear();
      for (uint32_t i = begin; i < end; ++i) {
        if (i + 16 < end) __builtin_prefetch(&g.hashes[children[i + 16]]);
        keys.push_back((static_cast<uint64_t>(g.hashes[children[i]]) << 32) | children[i]);
      }
      std::sort(keys.begin(), keys.end());
      for (uint32_t i = begin; i < end; ++i) children[i] = static_cast<uint32_t>(keys[i - begin]);
      for (uint32_t i = 0; i < keys.size();) {
        uint32_t runEnd = i + 1;
        while (runEnd < keys.size() && (keys[runEnd] >> 32) == (keys[i] >> 32)) ++runEnd;
        if (runEnd - i > kShortRun) {
          spelled.clear();
          for (uint32_t a = i; a < runEnd; ++a) {
            uint32_t n = static_cast<uint32_t>(keys[a]);
            spelled.emplace_back(FoldedLeaf(tree->nodes[n], &scratch), n);
          }
          std::sort(spelled.begin(), spelled.end());
          for (size_t a = 0; a < spelled.size(); ++a) children[begin + i + a] = spelled[a].second;
        }
        i = runEnd;
      }
    }
  });
}

void BuildIndexes(LdifTree* tree) {
  Grouping grouping;
  GroupChildren(tree, &grouping);
  NumberInTreeOrder(tree, grouping);
  SortChildrenByHash(tree, grouping);
}

void BuildLevelIndex(LdifTree* tree) {
  uint32_t classCount = static_cast<uint32_t>(tree->classes.Names().size());
  tree->levelEntries.resize(tree->classEntries.size());
  std::vector<uint32_t> fill(tree->classStart.begin(), tree->classStart.end() - 1);
  // Parents in tree order, each one's children in tree order: sorted by (parent, own number).
  // The children of the entry numbered p are p + 1 and each one's next sibling, found past the
  // end of the child's subtree.
  uint32_t count = static_cast<uint32_t>(tree->nodeAt.size());
  for (uint32_t parent = 0; parent < count; ++parent) {
    for (uint32_t child = parent + 1; child < tree->subtreeEnd[parent];
         child = tree->subtreeEnd[child]) {
      uint32_t classId = tree->nodes[tree->nodeAt[child]].classId;
      if (classId < classCount) tree->levelEntries[fill[classId]++] = child;
    }
  }
  tree->levelIndexBuilt = true;
}

uint32_t FindChild(const LdifTree& tree, uint32_t parent, const DirName& name, size_t begin,
                   size_t end) {
  uint32_t hash = LdifRdnValuesHash(name, begin, end);
  const uint32_t* first = tree.childrenByHash.data() + tree.childStart[parent];
  const uint32_t* last = tree.childrenByHash.data() + tree.childStart[parent + 1];
  const uint32_t* at = std::partition_point(
      first, last, [&](uint32_t child) { return tree.nodes[child].valueHash < hash; });
  const uint32_t* runEnd = std::partition_point(
      at, last, [&](uint32_t child) { return tree.nodes[child].valueHash == hash; });
  DirName leaf;
  std::string error;
  // A long run of one hash is in the order of the folded spellings: a name with its types is
  // found there by a binary search, not by parsing every sibling of that value.
  bool typed = true;
  for (size_t i = begin; i < end; ++i) typed = typed && !name[i].type.empty();
  if (typed && runEnd - at > static_cast<ptrdiff_t>(kShortRun)) {
    std::string wanted;
    for (size_t i = begin; i < end; ++i) {
      for (char c : name[i].type)
        wanted.push_back(static_cast<char>(LdifFoldByte(static_cast<unsigned char>(c))));
      wanted.push_back('=');
      for (char c : name[i].value)
        wanted.push_back(static_cast<char>(LdifFoldByte(static_cast<unsigned char>(c))));
      wanted.push_back(i + 1 < end ? '+' : ',');
    }
    at = std::partition_point(
        at, runEnd, [&](uint32_t child) { return FoldedLeaf(tree.nodes[child], &leaf) < wanted; });
    return at != runEnd && FoldedLeaf(tree.nodes[*at], &leaf) == wanted ? *at : kLdifNone;
  }
  for (; at != runEnd; ++at) {
    const LdifNode& candidate = tree.nodes[*at];
    leaf.clear();
    if (!ParseLdapRdn(std::string_view(candidate.dn, candidate.rdnLength), &leaf, &error) ||
        leaf.size() != end - begin)
      continue;
    bool equal = true;
    for (size_t i = 0; i < leaf.size() && equal; ++i)
      equal = DirRdnsEqual(leaf[i], name[begin + i]);
    if (equal) return *at;
  }
  return kLdifNone;
}

}  // namespace

bool BuildLdifTree(LdifRecords* records, LdifTree* tree, uint32_t* errorLine,
                   std::string* errorReason) {
  ReserveOnHugePages(&tree->nodes, uint64_t{records->count} + 1);
  tree->nodes.resize(uint64_t{records->count} + 1);  // filled below by the slices' threads
  LdifNode& root = tree->nodes[kLdifRootNode];
  root.dn = "";
  root.rdnLength = root.valueHash = 0;
  root.parent = kLdifNone;
  root.classId = kLdifImpliedClass;
  RunParallel(records->slices.size(), [&](size_t i) {
    LdifNode* out = tree->nodes.data() + records->slices[i].firstId;
    for (const LdifRecord& record : records->slices[i].records) {
      out->dn = record.dn;
      out->rdnLength = record.rdnLength;
      out->parent = kLdifNone;
      out->classId = record.classId;
      out->valueHash = record.valueHash;
      ++out;
    }
  });
  if (!PlaceRecords(records, tree, errorLine, errorReason)) return false;
  tree->arenas = std::move(records->arenas);
  tree->classes = std::move(records->classes);
  std::vector<std::string> schemaNames = std::move(records->schemaNames);
  *records = LdifRecords();
  BuildIndexes(tree);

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
uint32_t FindLdifNode(const LdifTree& tree, const DirName& name) {
  uint32_t node = kLdifRootNode;
  size_t end = name.size();
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && name[begin - 1].joinedToNext) --begin;
    node = FindChild(tree, node, name, begin, end);
    if (node == kLdifNone) return kLdifNone;
    end = begin;
  }
  return node;
}

void LdifSearchRange(LdifTree* tree, uint32_t node, int32_t scope, uint32_t classId,
                     const uint32_t** begin, const uint32_t** end) {
  *begin = *end = nullptr;
  if (classId >= tree->classes.Names().size()) return;
  uint32_t number = tree->preorder[node];
  const uint32_t* first = tree->classEntries.data() + tree->classStart[classId];
  const uint32_t* last = tree->classEntries.data() + tree->classStart[classId + 1];
  if (scope == kScopeBaseObject) {
    *begin = std::lower_bound(first, last, number);
    *end = (*begin != last && **begin == number) ? *begin + 1 : *begin;
  } else if (scope == kScopeSubtree) {
    *begin = std::lower_bound(first, last, number);
    *end = std::lower_bound(*begin, last, tree->subtreeEnd[number]);
  } else {
    if (!tree->levelIndexBuilt) BuildLevelIndex(tree);
    first = tree->levelEntries.data() + tree->classStart[classId];
    last = tree->levelEntries.data() + tree->classStart[classId + 1];
    auto parentNumber = [tree](uint32_t entry) {
      return tree->preorder[tree->nodes[tree->nodeAt[entry]].parent];
    };
    *begin = std::partition_point(first, last,
                                  [&](uint32_t entry) { return parentNumber(entry) < number; });
    *end = std::partition_point(*begin, last,
                                [&](uint32_t entry) { return parentNumber(entry) == number; });
  }
}

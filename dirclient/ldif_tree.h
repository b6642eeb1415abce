// The tree of an LDIF file's entries and its indexes. Every record's parent is found by the key
// of the parent's name in one table that all threads fill at once, so that the order of the
// records in the file costs nothing; parents that no record names become implied nodes, part of
// the tree but found by no search, and two records of one name are refused. The nodes are then
// numbered in tree order (preorder), so that a subtree is one run of numbers: each class keeps
// the sorted numbers of its entries, and a subtree search is two binary searches. A lookup by
// name compares the hash of each leaf's values with the wanted one's, among the children of the
// parents on its way; those of a parent passed more than once are then kept sorted by it.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dirclient/engine.h"
#include "dirclient/ldif_memory.h"
#include "dirclient/ldif_records.h"

constexpr uint32_t kLdifRootNode = 0;
constexpr uint32_t kLdifImpliedClass = 0xFFFFFFFDu;  // a node that no record names

// What the names are read from, four to a cache line; a node's class is kept apart
// (LdifTree::nodeClasses), read by building the indexes only.
struct LdifNode {
  LdifNode() {}        // left unset: the node table is sized first and filled by several threads
  const char* dn;      // the DN text (for an implied node, a suffix of a child's DN)
  uint32_t rdnLength;  // the leaf RDN: dn[0, rdnLength)
  uint32_t parent;     // kLdifNone for the root
};
static_assert(sizeof(LdifNode) == 16);

// What name lookups learn of the parents they pass, kept for the next lookups: a parent's
// children are read one by one the first time, and sorted by the hash of their leaf's values
// (LdifLeafValuesHash) when it is passed again.
struct LdifLookups {
  DirName lastName;  // the name found last, and its node
  uint32_t lastNode = kLdifNone, lastNumber = 0;
  // By tree order numbers: parents whose children were read one by one, and the children of
  // those passed again, sorted by leaf hash: the hash above, the number below.
  std::unordered_set<uint32_t> scanned;
  std::unordered_map<uint32_t, std::vector<uint64_t>> childrenByHash;
};

// The bits set in a word, counted in the word itself: on the baseline x86-64 the built-in one is
// a library call, and ranks are counted for every node.
inline uint32_t LdifBitCount(uint64_t word) {
  word -= (word >> 1) & 0x5555555555555555ull;
  word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
  word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((word * 0x0101010101010101ull) >> 56);
}

// The nodes that have children, the parents, ranked in node order: a bit per node, and the count
// of parents before each 64-node word of the bits.
struct LdifParentRanks {
  std::vector<uint64_t> bits;
  std::vector<uint32_t> before;
  bool Has(uint32_t n) const { return (bits[n / 64] >> (n % 64) & 1) != 0; }
  // The parents before node n: its own rank when it is one.
  uint32_t RankOf(uint32_t n) const {
    uint64_t lower = bits[n / 64] & ((uint64_t{1} << (n % 64)) - 1);
    return before[n / 64] + LdifBitCount(lower);
  }
};

struct LdifTree {
  // The root, then the records by number, then the implied nodes.
  std::vector<LdifNode, HugePageAllocator<LdifNode>> nodes;
  // Of each node: a class number, or kLdifImpliedClass; filled with the nodes.
  std::vector<uint32_t, UnsetHugePageAllocator<uint32_t>> nodeClasses;
  std::vector<std::deque<MappedMemory>> arenas;  // DN texts that nodes point into
  LdifClassTable classes;
  std::vector<std::string> schemaClasses;  // the schema's order, then the other classes used

  uint32_t parentCount = 0;  // nodes that have children
  LdifParentRanks parents;
  std::vector<uint32_t> parentSubtreeSize;  // by parent rank: the nodes of its subtree
  MappedMemory tables;                      // that holds nodeAt and classEntries
  std::span<uint32_t> nodeAt;               // tree order number -> node
  std::vector<uint32_t> classStart;         // class c: classEntries[classStart[c] ..]
  std::span<uint32_t> classEntries;         // tree order numbers, ascending
  bool levelIndexBuilt = false;
  LdifNumbers levelEntries;  // per class, sorted by (parent's number, own number)
  LdifNumbers levelParents;  // the parents' numbers of levelEntries
  mutable LdifLookups lookups;
};

// Builds the tree from the records, which it empties. On failure, *errorLine and *errorReason say
// where and why (a duplicate entry, too many entries).
bool BuildLdifTree(LdifRecords* records, LdifTree* tree, uint32_t* errorLine,
                   std::string* errorReason);

// Nodes numbered from limit on make the table of names take its wide slots, for tests of small
// files; 0 for the usual (2^24).
void SetLdifNarrowNodesForTesting(uint32_t limit);

// The tree order number one past the last descendant of the entry numbered number.
inline uint32_t LdifSubtreeEnd(const LdifTree& tree, uint32_t number) {
  uint32_t node = tree.nodeAt[number];
  return tree.parents.Has(node) ? number + tree.parentSubtreeSize[tree.parents.RankOf(node)]
                                : number + 1;
}

// The node of a name (leaf first; an empty type matches any), or kLdifNone.
uint32_t FindLdifNode(const LdifTree& tree, const DirName& name);

// The tree order numbers of the entries of a class at a node within a scope, ascending.
void LdifSearchRange(LdifTree* tree, uint32_t node, int32_t scope, uint32_t classId,
                     const uint32_t** begin, const uint32_t** end);

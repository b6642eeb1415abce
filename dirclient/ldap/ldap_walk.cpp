// The entries of one walk of a subtree, counted per class and, when asked for, kept by name.
#include "dirclient/ldap/ldap_engine.h"

namespace {

// The end of a DN's first RDN: its first comma that no backslash escapes.
size_t LeafEnd(std::string_view dn) {
  // In cn=a\,b,o=x the comma at 5 is skipped and 7 is returned. Skipping one character is enough
  // for a hex pair such as \2C too, as its digits are no commas. A backslash at the very end just
  // ends the loop.
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\')
      ++i;
    else if (dn[i] == ',')
      return i;
  }
  return dn.size();
}

// A leaf RDN of one plain type=value pair (no escapes, no second value, no hex form), split
// without the DN parser: most leaves are such.
bool SplitPlainLeaf(std::string_view leaf, DirName* name) {
  const size_t equals = leaf.find('=');
  // An empty value is left to the parser, which also makes front() and back() below valid.
  if (equals == std::string_view::npos || equals == 0 || equals + 1 >= leaf.size()) return false;
  const std::string_view type = leaf.substr(0, equals);
  const std::string_view value = leaf.substr(equals + 1);
  if (type.find_first_of(" \\") != std::string_view::npos ||
      value.find_first_of("\\+\"=,;<>") != std::string_view::npos || value.front() == '#' ||
      value.front() == ' ' || value.back() == ' ')
    return false;
  name->resize(1);
  DirRdn& rdn = name->front();
  rdn.type.assign(type);
  rdn.value.assign(value);
  rdn.joinedToNext = false;
  return true;
}

}  // namespace

// Must run before the first AddWalkEntry(), which indexes these vectors by class without growing
// them.
void StartWalkTally(size_t classCount, bool keepNames, WalkTally* tally) {
  *tally = WalkTally();
  tally->counts.assign(classCount, 0);
  tally->namesKept = keepNames;
  if (keepNames) {
    tally->firstOfClass.assign(classCount, kNoWalkEntry);
    tally->lastOfClass.assign(classCount, kNoWalkEntry);
  }
}

// With names kept, an entry is a number into parallel vectors: its leaf text, its parent's number
// and the next entry of its class. Each parent DN is stored once and shared by its children.
DirStatus AddWalkEntry(WalkTally* tally, int32_t classIndex, std::string_view dn) {
  // An entry of no known class is counted apart and does not fail the walk; it is not part of
  // entries.
  if (classIndex < 0 || static_cast<size_t>(classIndex) >= tally->counts.size()) {
    ++tally->unclassified;
    return kDirSuccess;
  }
  const size_t c = static_cast<size_t>(classIndex);
  if (!tally->namesKept) {
    ++tally->counts[c];
    ++tally->entries;
    return kDirSuccess;
  }
  const size_t leafEnd = LeafEnd(dn);
  std::string_view leaf = dn.substr(0, leafEnd);
  std::string_view parent = leafEnd < dn.size() ? dn.substr(leafEnd + 1) : std::string_view();
  // Checked before anything is changed, so a refusal leaves the tally as it was. Leaf offsets must
  // fit 32 bits, and no entry may get the number kNoWalkEntry, which marks the end of a chain.
  if (tally->leafText.size() + leaf.size() > UINT32_MAX || tally->entries == kNoWalkEntry - 1)
    return kDirErrNoMemory;

  uint32_t parentNumber = tally->lastParent;
  // Siblings that arrive in a row skip the map lookup. The empty() test guards the first entry,
  // when lastParent names no stored parent yet.
  if (tally->parentDns.empty() || tally->parentDns[parentNumber] != parent) {
    auto found = tally->parentNumbers.find(parent);
    if (found != tally->parentNumbers.end()) {
      parentNumber = found->second;
    } else {
      parentNumber = static_cast<uint32_t>(tally->parentDns.size());
      tally->parentDns.emplace_back(parent);
      // The key must view the stored copy, not dn, whose text belongs to the caller. Stored
      // strings therefore have to stay in place while parentDns grows.
      tally->parentNumbers.emplace(tally->parentDns.back(), parentNumber);
    }
    tally->lastParent = parentNumber;
  }
  const uint32_t entry = tally->entries;
  tally->leafText.append(leaf);
  // Just the ends are kept: leaves cn=a and cn=bc give 4 and 9, and the second starts at 4.
  tally->leafEnd.push_back(static_cast<uint32_t>(tally->leafText.size()));
  tally->parentOf.push_back(parentNumber);
  tally->nextOfClass.push_back(kNoWalkEntry);
  // Appends to the class's chain, so following nextOfClass from firstOfClass gives the entries in
  // the order they came.
  if (tally->lastOfClass[c] == kNoWalkEntry)
    tally->firstOfClass[c] = entry;
  else
    tally->nextOfClass[tally->lastOfClass[c]] = entry;
  tally->lastOfClass[c] = entry;
  ++tally->counts[c];
  ++tally->entries;
  return kDirSuccess;
}

// The caller keeps parentCache and its key between calls, starting with the key at kNoWalkEntry,
// so that siblings parse their parent once. The pair belongs to one tally, as parent numbers mean
// nothing in another.
DirStatus WalkEntryName(const WalkTally& tally, uint32_t entry, DirName* name, DirName* parentCache,
                        uint32_t* parentCacheKey) {
  if (!tally.namesKept || entry >= tally.leafEnd.size()) return kDirErrBadParameter;
  const uint32_t parent = tally.parentOf[entry];
  // The key is reset before parsing because a failed parse has already cleared the cached name;
  // the old key would then vouch for an empty one.
  if (*parentCacheKey != parent) {
    *parentCacheKey = kNoWalkEntry;
    if (!LdapDnToDirName(tally.parentDns[parent], parentCache)) return kDirErrBadName;
    *parentCacheKey = parent;
  }
  const uint32_t start = entry == 0 ? 0 : tally.leafEnd[entry - 1];
  std::string_view leaf(tally.leafText.data() + start, tally.leafEnd[entry] - start);
  // An empty leaf parses as the root and yields no RDN, so it is refused here.
  if (!SplitPlainLeaf(leaf, name) && (!LdapDnToDirName(leaf, name) || name->empty()))
    return kDirErrBadName;
  // Names run from the leaf up to the root, so the parent's RDNs follow the leaf's.
  name->insert(name->end(), parentCache->begin(), parentCache->end());
  return kDirSuccess;
}

// An estimate: capacities are counted rather than sizes, since reserved room takes memory too.
size_t WalkTallyBytes(const WalkTally& tally) {
  size_t bytes = sizeof(uint32_t) * (tally.counts.capacity() + tally.firstOfClass.capacity() +
                                     tally.lastOfClass.capacity() + tally.nextOfClass.capacity() +
                                     tally.parentOf.capacity() + tally.leafEnd.capacity());
  bytes += tally.leafText.capacity();
  for (const std::string& parent : tally.parentDns)
    bytes += sizeof(std::string) + parent.capacity();
  // Each parent's node in the map, and the buckets.
  bytes += tally.parentNumbers.size() * (sizeof(std::string_view) + 3 * sizeof(void*)) +
           tally.parentNumbers.bucket_count() * sizeof(void*);
  return bytes;
}

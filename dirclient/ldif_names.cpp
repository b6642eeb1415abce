// Reading the names of the LDIF engine's entries.
#include "dirclient/ldif_names.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dirclient/ldif_dn.h"
#include "dirclient/ldif_parallel.h"
#include "dirclient/names.h"

LdifNameReader::~LdifNameReader() {
  if (leafArena_ != nullptr) munmap(leafArena_, leafArenaSize_);
}

// The entries of one class lie far apart in the node table and in the file, and each name needs
// three loads that depend on each other (tree number, node, DN text). When the names are read
// in the order the handles were handed out, those loads are started a few entries ahead, each
// stage one step behind the one before, so that they overlap instead of waiting one by one.
void LdifNameReader::FetchAhead(uint32_t handle) {
  constexpr ptrdiff_t kStep = 8;
  if (handedNext_ == handedEnd_ || *handedNext_ != handle) {
    handedNext_ = handedEnd_ = nullptr;
    return;
  }
  const uint32_t* at = handedNext_++;
  ptrdiff_t left = handedEnd_ - at;
  if (left > 3 * kStep) __builtin_prefetch(&tree_->nodeAt[at[3 * kStep]]);
  if (left > 2 * kStep) __builtin_prefetch(&tree_->nodes[tree_->nodeAt[at[2 * kStep]]]);
  if (left > kStep) __builtin_prefetch(tree_->nodes[tree_->nodeAt[at[kStep]]].dn);
}

// Entries of one search come in tree order and often share their parent: the parent's parsed
// name is kept, and only the leaf is parsed anew.
DirStatus LdifNameReader::NameOf(uint32_t handle, const DirName** name) {
  if (handle >= tree_->nodeAt.size()) return kDirErrBadParameter;
  FetchAhead(handle);
  return ParsedName(handle, name);
}

DirStatus LdifNameReader::ParsedName(uint32_t handle, const DirName** name) {
  if (tree_->nodeAt[handle] == kLdifRootNode) return kDirErrBadParameter;  // never handed out
  uint32_t node = tree_->nodeAt[handle];
  std::string error;
  uint32_t parent = tree_->nodes[node].parent;
  if (parent != cachedParent_) {
    cachedParent_ = kLdifNone;
    parentName_.clear();
    for (uint32_t up = parent; up != kLdifRootNode; up = tree_->nodes[up].parent) {
      const LdifNode& n = tree_->nodes[up];
      if (!ParseLdapRdn(std::string_view(n.dn, n.rdnLength), &parentName_, &error))
        return kDirErrBadName;
    }
    cachedParent_ = parent;
  }
  // The leaf, straight into the name kept from the last call when it has the plain form.
  const LdifNode& leaf = tree_->nodes[node];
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
DirStatus LdifNameReader::ParentDottedName(uint32_t parent, bool typeful,
                                           const std::string** text) {
  static const std::string kNoText;
  if (parent == kLdifRootNode) {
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
  for (uint32_t up = parent; up != kLdifRootNode; up = tree_->nodes[up].parent) {
    FormattedParent* other = up == parent ? nullptr : KeptParentText(up, typeful, false);
    if (other != nullptr) {
      kept = &other->text;
      break;
    }
    const LdifNode& n = tree_->nodes[up];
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
LdifNameReader::FormattedParent* LdifNameReader::KeptParentText(uint32_t parent, bool typeful,
                                                                bool claim) {
  if (parentTexts_.empty()) {
    size_t parents = 0;
    for (size_t n = 0; n + 1 < tree_->childStart.size(); ++n)
      parents += tree_->childStart[n + 1] > tree_->childStart[n] ? 1 : 0;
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
    if (slot.parent == kLdifNone && empty == nullptr) empty = &slot;
  }
  if (!claim) return nullptr;
  if (empty != nullptr) return empty;
  return &parentTexts_[(first + parentTextTurn_++ % kParentTextProbes) & mask];
}

DirStatus LdifNameReader::DottedNameOf(uint32_t handle, bool typeful, std::string_view* text) {
  if (handle >= tree_->nodeAt.size()) return kDirErrBadParameter;
  // A handle read in the order a subtree search handed it out is found in the copied leaves.
  const uint32_t* at = handedNext_;
  bool inClassOrder = at != handedEnd_ && *at == handle && at >= tree_->classEntries.data() &&
                      at < tree_->classEntries.data() + tree_->classEntries.size();
  if (inClassOrder && !leafArenaTried_) BuildLeafArena();
  if (inClassOrder && leafArena_ != nullptr) {
    ++handedNext_;
    size_t record = static_cast<size_t>(at - tree_->classEntries.data());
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
  uint32_t node = tree_->nodeAt[handle];
  if (node == kLdifRootNode) return kDirErrBadParameter;  // never handed out
  const LdifNode& leaf = tree_->nodes[node];
  return WriteDottedName(leaf.dn, leaf.rdnLength, leaf.parent, typeful, text);
}

// The same text as AppendDottedName writes for the parsed name: the leaf, then '.' and the
// parent's name as kept.
DirStatus LdifNameReader::WriteDottedName(const char* rdn, uint32_t rdnLength, uint32_t parent,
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

// Two passes in tree order, which is nearly the order of the file, each shared out among threads
// in runs of tree order: the records and bytes of each run in every class, then, from where each
// run starts in each class, the copies, each class's records one after the other.
void LdifNameReader::BuildLeafArena() {
  leafArenaTried_ = true;
  uint32_t classCount = static_cast<uint32_t>(tree_->classes.Names().size());
  size_t records = tree_->classEntries.size();
  if (records == 0) return;
  auto recordBytes = [](const LdifNode& node) -> uint64_t {
    return 5 + (node.rdnLength < kLongLeaf ? node.rdnLength : 0);
  };
  uint32_t count = static_cast<uint32_t>(tree_->nodeAt.size());
  size_t runs = records < (1u << 14) ? 1 : std::min<size_t>(kLdifMaxThreads, UsableProcessors());
  auto runBegin = [count, runs](size_t run) {
    return static_cast<uint32_t>(uint64_t{count} * run / runs);
  };
  // Each run's records and bytes in every class, then where each run starts in each class.
  std::vector<uint64_t> runBytes(runs * classCount, 0);
  std::vector<uint32_t> runRecords(runs * classCount, 0);
  RunParallel(runs, [&](size_t run) {
    uint64_t* bytes = &runBytes[run * classCount];
    uint32_t* counted = &runRecords[run * classCount];
    for (uint32_t position = runBegin(run); position < runBegin(run + 1); ++position) {
      const LdifNode& node = tree_->nodes[tree_->nodeAt[position]];
      if (node.classId >= classCount) continue;
      ++counted[node.classId];
      bytes[node.classId] += recordBytes(node);
    }
  });
  std::vector<uint64_t> classOffset(classCount + 1, 0);
  for (uint32_t c = 0; c < classCount; ++c) {
    uint64_t classBytes = 0;
    uint32_t classRecords = tree_->classStart[c];
    for (size_t run = 0; run < runs; ++run) {
      uint64_t bytes = runBytes[run * classCount + c];
      uint32_t counted = runRecords[run * classCount + c];
      runBytes[run * classCount + c] = classOffset[c] + classBytes;
      runRecords[run * classCount + c] = classRecords;
      classBytes += bytes;
      classRecords += counted;
    }
    classOffset[c + 1] = classOffset[c] + classBytes;
  }
  uint64_t total = classOffset[classCount];
  if (total > kLeafArenaBytesPerEntry * records) return;

  // Huge pages where the system gives them on request, so that the class passes miss no TLB;
  // only the aligned 2 MB runs inside the mapping get them, so no page is larger than needed.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = (total + page - 1) / page * page;
  void* arena = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (arena == MAP_FAILED) return;
  madvise(arena, size, MADV_HUGEPAGE);
  char* bytes = static_cast<char*>(arena);
  std::vector<uint64_t> index((records + kLeafIndexStep - 1) / kLeafIndexStep, 0);
  RunParallel(runs, [&](size_t run) {
    std::vector<uint64_t> written(runBytes.begin() + run * classCount,
                                  runBytes.begin() + (run + 1) * classCount);
    std::vector<uint32_t> record(runRecords.begin() + run * classCount,
                                 runRecords.begin() + (run + 1) * classCount);
    for (uint32_t position = runBegin(run); position < runBegin(run + 1); ++position) {
      const LdifNode& node = tree_->nodes[tree_->nodeAt[position]];
      if (node.classId >= classCount) continue;
      uint32_t number = record[node.classId]++;
      if (number % kLeafIndexStep == 0) index[number / kLeafIndexStep] = written[node.classId];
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

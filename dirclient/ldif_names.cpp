// Reading the names of the LDIF engine's entries.
#include "dirclient/ldif_names.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dirclient/ldif_dn.h"
#include "dirclient/ldif_memory.h"
#include "dirclient/ldif_parallel.h"
#include "dirclient/names.h"

LdifNameReader::~LdifNameReader() {
  StopWork();
  {
    std::lock_guard<std::mutex> held(workLock_);
    workersStopping_ = true;
  }
  workQueued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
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

namespace {

// A window is written by the workers while the one before is read: large enough that starting
// it costs little against writing it, small enough to stay in the caches.
constexpr size_t kWindowPositions = 16384;
constexpr size_t kMinimumPartPositions = 1024;
size_t windowPositions = kWindowPositions;
size_t minimumPartPositions = kMinimumPartPositions;

}  // namespace

void SetLdifNameWindowsForTesting(size_t positions, size_t partPositions) {
  windowPositions = positions == 0 ? kWindowPositions : positions;
  minimumPartPositions = partPositions == 0 ? kMinimumPartPositions : partPositions;
}

LdifSharedParentNames::LdifSharedParentNames(const LdifTree* tree)
    : names_(new std::atomic<const Name*>[size_t{tree->parentCount} * 2]()) {}

const LdifSharedParentNames::Name* LdifSharedParentNames::Publish(uint32_t rank, bool typeful,
                                                                  const Name* name) {
  std::atomic<const Name*>* slot = &names_[size_t{rank} * 2 + (typeful ? 1 : 0)];
  const Name* first = nullptr;
  if (slot->compare_exchange_strong(first, name, std::memory_order_acq_rel,
                                    std::memory_order_acquire))
    return name;
  return first;
}

bool LdifSharedParentNames::TakeLongBytes(size_t length) {
  // Long names are those of deep trees: their starts, up to the limit, for some thousands of
  // parents.
  constexpr size_t kLongBytesBudget = size_t{16} << 20;
  size_t taken = longBytes_.load(std::memory_order_relaxed);
  do {
    if (taken + length > kLongBytesBudget) return false;
  } while (!longBytes_.compare_exchange_weak(taken, taken + length, std::memory_order_relaxed));
  return true;
}

// A miss walks up to the nearest ancestor whose name is kept (or the root) and writes the leaves
// on the way in front of it, one RDN at a time, as AppendDottedName joins them. A name that grows
// past the limit is cut there and the walk ends: what lies above it cannot reach the start.
LdifDottedWriter::Result LdifDottedWriter::ParentDottedName(uint32_t parent, bool typeful,
                                                            KeptText* kept) {
  if (parent == kLdifRootNode) {
    *kept = KeptText();
    return kWritten;
  }
  // Entries of one class in tree order often share their parent.
  if (parent == lastParent_ && typeful == lastTypeful_) {
    *kept = lastKept_;
    return kWritten;
  }
  if (!FoundParentText(parent, typeful, kept)) {
    parentBuild_.clear();
    KeptText above;
    bool found = false, cut = false;
    for (uint32_t up = parent; up != kLdifRootNode; up = tree_->nodes[up].parent) {
      if (up != parent && FoundParentText(up, typeful, &above)) {
        found = true;
        break;
      }
      const LdifNode& n = tree_->nodes[up];
      rdnScratch_.clear();
      if (!ParseLdapRdn(std::string_view(n.dn, n.rdnLength), &rdnScratch_, &error_))
        return kBadName;
      if (!parentBuild_.empty()) parentBuild_.push_back('.');
      AppendDottedName(rdnScratch_, 0, rdnScratch_.size(), typeful, &parentBuild_);
      if (parentBuild_.size() > limit_) {
        cut = true;
        break;
      }
    }
    if (found) {
      parentBuild_.push_back('.');
      parentBuild_.append(above.text, above.length);
      cut = above.cut || parentBuild_.size() > limit_;
    }
    if (cut && parentBuild_.size() > limit_) parentBuild_.resize(limit_);
    *kept = KeepParentText(parent, typeful, cut);
  }
  lastKept_ = *kept;
  lastParent_ = parent;
  lastTypeful_ = typeful;
  return kWritten;
}

// The parent's name where it is kept, or where the last one past the budget is: a chain of long
// names is read parent after child, each found from the one before.
bool LdifDottedWriter::FoundParentText(uint32_t parent, bool typeful, KeptText* kept) {
  if (shared_ != nullptr) {
    const LdifSharedParentNames::Name* name = shared_->Find(tree_->parents.RankOf(parent), typeful);
    if (name != nullptr) {
      *kept = {name->Text(), name->length, name->cut};
      return true;
    }
  } else if (const FormattedParent* slot = KeptParentText(parent, typeful, false)) {
    *kept = slot->Kept();
    return true;
  }
  if (unkept_.parent != parent || unkept_.typeful != typeful) return false;
  *kept = unkept_.Kept();
  return true;
}

// Keeps the name worked out in parentBuild_ as the parent's, where the budget allows.
LdifDottedWriter::KeptText LdifDottedWriter::KeepParentText(uint32_t parent, bool typeful,
                                                            bool cut) {
  const size_t length = parentBuild_.size();
  if (shared_ != nullptr) {
    if (length <= kShortText || shared_->TakeLongBytes(length)) {
      const LdifSharedParentNames::Name* name =
          KeepSharedText(tree_->parents.RankOf(parent), typeful, cut);
      return {name->Text(), name->length, name->cut};
    }
  }
  const bool keep =
      shared_ == nullptr && (length <= kShortText || longTextBytes_ + length <= longTextBudget_);
  FormattedParent* slot = keep ? KeptParentText(parent, typeful, true) : &unkept_;
  if (keep) {
    if (slot->text.size() > kShortText) longTextBytes_ -= slot->text.size();
    if (length > kShortText) longTextBytes_ += length;
  }
  slot->text.swap(parentBuild_);
  slot->parent = parent;
  slot->typeful = typeful;
  slot->cut = cut;
  return slot->Kept();
}

// Copies parentBuild_ into this writer's blocks and publishes it; the name another writer
// published first when there is one (the copy's room is then taken back).
const LdifSharedParentNames::Name* LdifDottedWriter::KeepSharedText(uint32_t rank, bool typeful,
                                                                    bool cut) {
  using Name = LdifSharedParentNames::Name;
  const size_t length = parentBuild_.size();
  const size_t bytes = (sizeof(Name) + length + alignof(Name) - 1) / alignof(Name) * alignof(Name);
  if (sharedLeft_ < bytes) {
    const size_t block = std::max(bytes, kSharedBlockBytes);
    sharedBlocks_.emplace_back(new char[block]);
    sharedNext_ = sharedBlocks_.back().get();
    sharedLeft_ = block;
  }
  Name* name = new (sharedNext_) Name{static_cast<uint32_t>(length), cut};
  std::memcpy(sharedNext_ + sizeof(Name), parentBuild_.data(), length);
  const Name* kept = shared_->Publish(rank, typeful, name);
  if (kept == name) {
    sharedNext_ += bytes;
    sharedLeft_ -= bytes;
  }
  return kept;
}

// The slot that keeps the parent's name; with claim, the slot to keep it in when none does.
LdifDottedWriter::FormattedParent* LdifDottedWriter::KeptParentText(uint32_t parent, bool typeful,
                                                                    bool claim) {
  if (parentTexts_.empty()) {
    const size_t parents = tree_->parentCount;
    unsigned bits = 6;
    while (bits < kMaxParentTextBits && (size_t{1} << bits) < 2 * parents) ++bits;
    parentTextBits_ = bits;
    parentTexts_.resize(size_t{1} << bits);
  }
  uint32_t mask = static_cast<uint32_t>(parentTexts_.size() - 1);
  const uint32_t first = FirstParentSlot(parent, typeful);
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

namespace {

// What each byte is to the leaf of the plain form written below, looked up rather than compared.
constexpr uint8_t kTypeByte = 1, kLowerCase = 2, kEscapedInName = 4, kNeedsParser = 8;
struct LeafByteKinds {
  uint8_t kind[256];
  constexpr LeafByteKinds() : kind() {
    for (int c = 0; c < 256; ++c) {
      const bool lower = c >= 'a' && c <= 'z';
      const bool type = lower || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      const bool escaped = c == '.' || c == '=';
      const bool parser = c == '\\' || c == '"' || c == '+' || c == ',' || c == ';';
      kind[c] = static_cast<uint8_t>((type ? kTypeByte : 0) | (lower ? kLowerCase : 0) |
                                     (escaped ? kEscapedInName : 0) | (parser ? kNeedsParser : 0));
    }
  }
};
constexpr LeafByteKinds kLeafBytes;

// Writes the leaf RDN as a dotted name holds it when it has the form most leaves have: a type,
// '=' right after it, and a value without blanks at either end and without any byte that only
// the parser reads (escapes, quotes, '+', separators). The type is written in capitals with '.'
// escaped, the value with '.' and '=' escaped, as AppendDottedName writes them. Returns the end
// of what was written, or nullptr (the output holds nothing to use) for any other leaf, which
// is read by SplitPlainRdn or the parser. Writes at most 2 * length + 16 bytes.
char* WriteCommonLeaf(const char* rdn, size_t length, bool typeful, char* out) {
  size_t i = 0;
  for (; i < length; ++i) {
    const uint8_t kind = kLeafBytes.kind[static_cast<unsigned char>(rdn[i])];
    if ((kind & kTypeByte) == 0) break;
    if (typeful) {
      if (rdn[i] == '.') *out++ = '\\';
      *out++ = (kind & kLowerCase) != 0 ? static_cast<char>(rdn[i] - 32) : rdn[i];
    }
  }
  if (i == 0 || i == length || rdn[i] != '=') return nullptr;
  if (typeful) *out++ = '=';
  ++i;
  if (i < length && (rdn[i] == ' ' || rdn[length - 1] == ' ')) return nullptr;
#if defined(__SSE2__)
  // Sixteen bytes a step while there is nothing to escape or to refuse.
  const __m128i dot = _mm_set1_epi8('.'), equals = _mm_set1_epi8('='),
                backslash = _mm_set1_epi8('\\'), quote = _mm_set1_epi8('"'),
                plus = _mm_set1_epi8('+'), comma = _mm_set1_epi8(','),
                semicolon = _mm_set1_epi8(';');
  auto specials = [&](__m128i bytes) {  // a bit for each byte to escape or to refuse
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, dot), _mm_cmpeq_epi8(bytes, equals)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, backslash), _mm_cmpeq_epi8(bytes, quote))),
        _mm_or_si128(
            _mm_cmpeq_epi8(bytes, plus),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, semicolon))))));
  };
  for (; i + 16 <= length; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rdn + i));
    if (specials(bytes) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    out += 16;
  }
  // The last bytes, fewer than sixteen, in one step too: the sixteen that end the leaf, checked
  // from where the steps stopped and moved to the front of a small area, go out whole (the bytes
  // after the leaf's are written over by what follows it).
  if (i < length && i + 16 > length && length >= 16) {
    const size_t done = i - (length - 16);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rdn + length - 16));
    if ((specials(bytes) >> done) == 0) {
      alignas(16) char moved[32];
      _mm_store_si128(reinterpret_cast<__m128i*>(moved), bytes);
      _mm_store_si128(reinterpret_cast<__m128i*>(moved + 16), _mm_setzero_si128());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(moved + done)));
      return out + (length - i);
    }
  }
#endif
  for (; i < length; ++i) {
    const uint8_t kind = kLeafBytes.kind[static_cast<unsigned char>(rdn[i])];
    if ((kind & kNeedsParser) != 0) return nullptr;
    if ((kind & kEscapedInName) != 0) *out++ = '\\';
    *out++ = rdn[i];
  }
  return out;
}

// Writes a value as a dotted name holds it, '.', '=', '+' and '\\' escaped; sixteen bytes a step
// while there is none of them (most values).
char* WriteEscapedValue(std::string_view value, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.'), equals = _mm_set1_epi8('='), plus = _mm_set1_epi8('+'),
                backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= value.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, dot), _mm_cmpeq_epi8(bytes, equals)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, plus), _mm_cmpeq_epi8(bytes, backslash)));
    if (_mm_movemask_epi8(special) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    out += 16;
  }
#endif
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '.' || c == '=' || c == '+' || c == '\\') *out++ = '\\';
    *out++ = c;
  }
  return out;
}

// Copies a parent's name after the leaf, sixteen bytes a step; the bytes after the last whole
// step are copied with the name's last sixteen, once more.
char* CopyParentText(const char* text, size_t length, char* out) {
#if defined(__SSE2__)
  if (length >= 16) {
    auto copy = [&](size_t at) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)));
    };
    size_t i = 0;
    for (; i + 16 <= length; i += 16) copy(i);
    if (i < length) copy(length - 16);
    return out + length;
  }
#endif
  std::memcpy(out, text, length);
  return out + length;
}

}  // namespace

void LdifDottedWriter::Prefetch(uint32_t parent, bool typeful) const {
  if (parent == kLdifRootNode) return;
  if (shared_ != nullptr) {
    LdifPrefetch(shared_->SlotOf(tree_->parents.RankOf(parent), typeful));
  } else if (!parentTexts_.empty()) {
    LdifPrefetch(&parentTexts_[FirstParentSlot(parent, typeful)]);
  }
}

void LdifDottedWriter::PrefetchText(uint32_t parent, bool typeful) const {
  if (parent == kLdifRootNode) return;
  if (shared_ != nullptr) {
    const LdifSharedParentNames::Name* name =
        shared_->SlotOf(tree_->parents.RankOf(parent), typeful)->load(std::memory_order_relaxed);
    if (name != nullptr) LdifPrefetch(name);
  } else if (!parentTexts_.empty()) {
    const FormattedParent& slot = parentTexts_[FirstParentSlot(parent, typeful)];
    if (slot.parent == parent) LdifPrefetch(slot.text.data());
  }
}

// The leaf, then '.' and the parent's name as kept.
LdifDottedWriter::Result LdifDottedWriter::Append(const char* rdn, uint32_t rdnLength,
                                                  uint32_t parent, bool typeful,
                                                  std::vector<char>* bytes, size_t* used) {
  KeptText parentText;
  Result result = ParentDottedName(parent, typeful, &parentText);
  if (result != kWritten) return result;
  const size_t start = *used;
  auto room = [bytes, start](size_t most) {
    if (bytes->size() < start + most) bytes->resize(std::max(start + most, 2 * bytes->size()));
    return bytes->data() + start;
  };
  auto written = [&](const char* begin, char* out) {
    if (parentText.length != 0) {
      *out++ = '.';
      out = CopyParentText(parentText.text, parentText.length, out);
    }
    const size_t length = static_cast<size_t>(out - begin);
    if (parentText.cut || length > limit_) {
      *used = start + limit_;
      return kCut;
    }
    *used = start + length;
    return kWritten;
  };
  // Room for the longest result: every byte escaped (and a last step of the leaf's).
  char* const begin = room(2 * size_t{rdnLength} + 16 + 1 + parentText.length);
  char* out = WriteCommonLeaf(rdn, rdnLength, typeful, begin);
  if (out != nullptr) return written(begin, out);
  std::string_view type, value;
  if (SplitPlainRdn(rdn, rdnLength, &type, &value)) {
    out = begin;
    if (typeful) {
      for (char c : type) {
        if (c == '.') *out++ = '\\';
        *out++ = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      }
      *out++ = '=';
    }
    return written(begin, WriteEscapedValue(value, out));
  }
  rdnScratch_.clear();
  if (!ParseLdapRdn(std::string_view(rdn, rdnLength), &rdnScratch_, &error_)) return kBadName;
  leafScratch_.clear();
  AppendDottedName(rdnScratch_, 0, rdnScratch_.size(), typeful, &leafScratch_);
  out = room(leafScratch_.size() + 1 + parentText.length);
  std::memcpy(out, leafScratch_.data(), leafScratch_.size());
  return written(out, out + leafScratch_.size());
}

DirStatus LdifNameReader::DottedNameOf(uint32_t handle, bool typeful, std::string_view* text) {
  return ReadDottedName(handle, typeful, true, text);
}

DirStatus LdifNameReader::DottedNameStartOf(uint32_t handle, bool typeful, size_t wanted,
                                            std::string_view* text) {
  return ReadDottedName(handle, typeful, wanted > kNameLimit, text);
}

void LdifNameReader::TakeDottedNameRun(const uint32_t* handles, size_t handleCount, bool typeful,
                                       DirectoryEngine::DottedNameRun* run) {
  run->count = 0;
  const uint32_t* next = runNext_;
  if (next != handedNext_ || next >= runEnd_ || typeful != runTypeful_) return;
  // Up to the first name left to the reader or cut short (mostly the end of the run), while the
  // handles are the entries the search handed out next: the names given are whole.
  const size_t most = std::min<size_t>(
      {handleCount, static_cast<size_t>(runEnd_ - next), static_cast<size_t>(handedEnd_ - next)});
  const uint32_t flags = kLeftToReader | kCutShort;
  size_t count = 0;
  while (count < most && (runEnds_[count] & flags) == 0 && handles[count] == next[count]) ++count;
  if (count == 0) return;
  run->bytes = runBytes_;
  run->ends = runBytes_ != nullptr ? runEnds_ : nullptr;
  run->start = runStart_;
  run->count = count;
  run->formed = runFormed_;
  run->formedEnds = runFormedEnds_;
  run->formedStart = runFormedStart_;
  handedNext_ += count;
  runNext_ += count;
  runEnds_ += count;
  runStart_ = runEnds_[-1];
  if (runFormed_ != nullptr) {
    runFormedEnds_ += count;
    runFormedStart_ = runFormedEnds_[-1];
  }
}

DirStatus LdifNameReader::ReadDottedName(uint32_t handle, bool typeful, bool whole,
                                         std::string_view* text) {
  // Mostly the next name of the run of names written ahead that the last one began.
  const uint32_t* next = runNext_;
  if (next == handedNext_ && next < runEnd_ && next != handedEnd_ && *next == handle &&
      typeful == runTypeful_) {
    ++handedNext_;
    ++runNext_;
    const uint32_t end = *runEnds_++;
    const uint32_t start = runStart_;
    runStart_ = end & ~(kLeftToReader | kCutShort);
    if (runFormed_ != nullptr) runFormedStart_ = *runFormedEnds_++;
    if (runBytes_ != nullptr && (end & kLeftToReader) == 0 && (!whole || (end & kCutShort) == 0)) {
      *text = std::string_view(runBytes_ + start, runStart_ - start);
      return kDirSuccess;
    }
    return WriteDottedName(whole ? &dotted_ : &dottedStart_, tree_->nodeAt[handle], typeful, text);
  }
  if (handle >= tree_->nodeAt.size()) return kDirErrBadParameter;
  // A handle read in the order a subtree search handed it out is found written ahead.
  const uint32_t* at = handedNext_;
  bool inClassOrder = at != handedEnd_ && *at == handle && at >= tree_->classEntries.data() &&
                      at < tree_->classEntries.data() + tree_->classEntries.size();
  if (inClassOrder) {
    ++handedNext_;
    if (TakeWritten(static_cast<size_t>(at - tree_->classEntries.data()), typeful, whole, text))
      return kDirSuccess;
  } else {
    FetchAhead(handle);
  }
  uint32_t node = tree_->nodeAt[handle];
  if (node == kLdifRootNode) return kDirErrBadParameter;  // never handed out
  return WriteDottedName(whole ? &dotted_ : &dottedStart_, node, typeful, text);
}

DirStatus LdifNameReader::WriteDottedName(LdifDottedWriter* writer, uint32_t node, bool typeful,
                                          std::string_view* text) {
  const LdifNode& leaf = tree_->nodes[node];
  size_t used = 0;
  if (writer->Append(leaf.dn, leaf.rdnLength, leaf.parent, typeful, &dottedScratch_, &used) ==
      LdifDottedWriter::kBadName)
    return kDirErrBadName;
  *text = std::string_view(dottedScratch_.data(), used);
  return kDirSuccess;
}

void LdifNameReader::NoteSearch(uint32_t base, int32_t scope, uint32_t classId,
                                const uint32_t* begin, const uint32_t* end) {
  runNext_ = runEnd_ = nullptr;
  const size_t previous = planSearch_;
  planSearch_ = SIZE_MAX;
  const uint32_t* entries = tree_->classEntries.data();
  if (scope != kScopeSubtree || begin == end || begin < entries ||
      end > entries + tree_->classEntries.size())
    return;
  if (base != planBase_) PlanReading(base);
  auto matches = [&](size_t k) {
    const PlannedRange& range = plan_[k];
    return range.classId == classId && entries + range.begin == begin && entries + range.end == end;
  };
  // Mostly the range after the last one; a class the schema lists twice is searched twice.
  if (previous + 1 < plan_.size() && matches(previous + 1)) {
    planSearch_ = previous + 1;
    return;
  }
  for (size_t k = 0; k < plan_.size(); ++k) {
    if (matches(k)) {
      planSearch_ = k;
      return;
    }
  }
}

// The census asks for every schema class in turn, from the same base.
void LdifNameReader::PlanReading(uint32_t base) {
  StopWork();  // the threads read the plan
  for (NameWindow& window : windows_) window.ready = false;
  planBase_ = base;
  plan_.clear();
  planPositions_ = 0;
  const uint32_t* entries = tree_->classEntries.data();
  for (const std::string& name : tree_->schemaClasses) {
    uint32_t classId = tree_->classes.Find(name);
    const uint32_t* begin = nullptr;
    const uint32_t* end = nullptr;
    // Subtree ranges are binary searches in classEntries: the tree is only read.
    LdifSearchRange(const_cast<LdifTree*>(tree_), base, kScopeSubtree, classId, &begin, &end);
    if (begin == end) continue;
    plan_.push_back({classId, static_cast<uint32_t>(begin - entries),
                     static_cast<uint32_t>(end - entries), planPositions_});
    planPositions_ += static_cast<uint64_t>(end - begin);
  }
}

bool LdifNameReader::TakeWritten(size_t record, bool typeful, bool whole, std::string_view* text) {
  runNext_ = runEnd_ = nullptr;
  if (planSearch_ >= plan_.size()) return false;
  const PlannedRange& range = plan_[planSearch_];
  if (record < range.begin || record >= range.end) return false;
  const uint64_t position = range.position + (record - range.begin);
  NameWindow* window = &windows_[currentWindow_];
  if (!window->ready || window->typeful != typeful || position < window->begin ||
      position >= window->end) {
    readNext_ = UINT64_MAX;
    if (!MoveWindowsTo(position, typeful)) return false;
    window = &windows_[currentWindow_];
  }
  // Mostly the name after the last one taken.
  if (position != readNext_) {
    const uint64_t offset = position - window->begin;
    readPart_ = static_cast<size_t>(offset / window->partPositions);
    readIndex_ = static_cast<size_t>(offset % window->partPositions);
  }
  const WrittenPart& part = window->parts[readPart_];
  const size_t k = readIndex_;
  readNext_ = position + 1;
  if (++readIndex_ == window->partPositions) {
    ++readPart_;
    readIndex_ = 0;
  }
  const uint32_t end = part.ends[k];
  // The names after it in this part, this window and this search are read from here on.
  const size_t run = std::min<uint64_t>(
      {part.ends.size() - k - 1, range.end - record - 1, window->end - position - 1});
  runNext_ = tree_->classEntries.data() + record + 1;
  runEnd_ = runNext_ + run;
  runEnds_ = part.ends.data() + k + 1;
  runStart_ = end & ~(kLeftToReader | kCutShort);
  const bool formed = window->form.write != nullptr;
  runBytes_ = formed ? nullptr : part.bytes.data();
  runTypeful_ = typeful;
  runFormed_ = formed ? part.formed.data() : nullptr;
  runFormedEnds_ = formed ? part.formedEnds.data() + k + 1 : nullptr;
  runFormedStart_ = formed ? part.formedEnds[k] : 0;
  if (formed || (end & kLeftToReader) != 0 || (whole && (end & kCutShort) != 0)) return false;
  const uint32_t start = k == 0 ? 0 : part.ends[k - 1] & ~(kLeftToReader | kCutShort);
  *text = std::string_view(part.bytes.data() + start, (end & ~kCutShort) - start);
  return true;
}

// The window holding position becomes the current one (written now, unless it is one written
// ahead), and the windows after it are started, each where the one before ends.
bool LdifNameReader::MoveWindowsTo(uint64_t position, bool typeful) {
  if (writers_.empty()) StartWorkers();
  size_t found = kWindows;
  for (size_t i = 1; i <= kWindows && found == kWindows; ++i) {
    const size_t w = (currentWindow_ + i) % kWindows;
    const NameWindow& window = windows_[w];
    if (window.ready && window.typeful == typeful && position >= window.begin &&
        position < window.end)
      found = w;
  }
  if (found != kWindows) {
    FinishWindow(&windows_[found]);
    currentWindow_ = found;
  } else {
    StopWork();  // the windows written ahead hold other names
    for (NameWindow& window : windows_) window.ready = false;
    StartWindow(&windows_[currentWindow_], position, typeful, true);
  }
  uint64_t next = windows_[currentWindow_].end;
  for (size_t i = 1; i < kWindows; ++i) {
    NameWindow* window = &windows_[(currentWindow_ + i) % kWindows];
    if (window->ready && window->typeful == typeful && window->begin == next &&
        next < planPositions_) {
      next = window->end;
      continue;
    }
    FinishWindow(window);
    window->ready = false;
    if (next >= planPositions_) continue;
    StartWindow(window, next, typeful, false);
    next = window->end;
  }
  return true;
}

// Shares the window's positions out among parts for the workers; with wait, the calling thread
// writes the first (and whatever no worker has taken) and the window is finished on return.
void LdifNameReader::StartWindow(NameWindow* window, uint64_t position, bool typeful, bool wait) {
  window->begin = position;
  window->end = std::min<uint64_t>(planPositions_, position + windowPositions);
  window->typeful = typeful;
  window->ready = true;
  window->form = form_;
  const uint64_t count = window->end - window->begin;
  const size_t parts = static_cast<size_t>(
      std::min<uint64_t>(writers_.size() - 1, std::max<uint64_t>(1, count / minimumPartPositions)));
  window->partPositions = (count + parts - 1) / parts;
  window->parts.resize(parts);
  {
    std::lock_guard<std::mutex> held(workLock_);
    window->partsLeft = parts;
    for (size_t part = wait ? 1 : 0; part < parts; ++part) workQueue_.push_back({window, part});
  }
  // Waking a thread costs the waker a system call and, on a virtual machine, more: this thread
  // wakes one worker, and each worker that takes a part wakes up to two more while parts wait.
  workQueued_.notify_one();
  if (wait) {
    WritePart(window, 0, &writers_.back());
    PartWritten(window);
    FinishWindow(window);
  }
}

void LdifNameReader::FinishWindow(NameWindow* window) {
  std::unique_lock<std::mutex> held(workLock_);
  while (window->partsLeft > 0) {
    auto job = std::find_if(workQueue_.begin(), workQueue_.end(),
                            [window](const PartJob& queued) { return queued.window == window; });
    if (job == workQueue_.end()) {
      partDone_.wait(held);
      continue;
    }
    const size_t part = job->part;
    workQueue_.erase(job);
    held.unlock();
    WritePart(window, part, &writers_.back());
    held.lock();
    --window->partsLeft;
  }
}

void LdifNameReader::PartWritten(NameWindow* window) {
  std::lock_guard<std::mutex> held(workLock_);
  if (--window->partsLeft == 0) partDone_.notify_all();
}

void LdifNameReader::StartWorkers() {
  // Past four processors, one is left to the thread that reads the names and one to what it
  // hands them on to (a report has a writer thread of its own): more workers would only take
  // turns with those. With fewer, two workers write while the reading thread copies. No more
  // threads than parts to write: a small census is written by the reading thread.
  const size_t processors = UsableProcessors();
  const size_t workers = processors > 4 ? processors - 2 : std::min<size_t>(processors, 2);
  const size_t threads = std::max<size_t>(
      1, std::min<uint64_t>({kLdifMaxThreads, workers,
                             planPositions_ / std::max<size_t>(1, minimumPartPositions)}));
  // A writer for each thread and one for the reading thread, kept from part to part.
  sharedParents_ = std::make_unique<LdifSharedParentNames>(tree_);
  dottedStart_ = LdifDottedWriter(tree_, kNameLimit, sharedParents_.get());
  for (size_t i = 0; i <= threads; ++i)
    writers_.emplace_back(tree_, kNameLimit, sharedParents_.get());
  // With one processor the reading thread writes every part itself.
  for (size_t i = 0; threads > 1 && i < threads; ++i) {
    try {
      workers_.emplace_back([this, i] { RunWorker(i); });
    } catch (const std::system_error&) {
      break;  // the parts no worker takes are written by the thread that waits for them
    }
  }
}

void LdifNameReader::RunWorker(size_t worker) {
  std::unique_lock<std::mutex> held(workLock_);
  for (;;) {
    workQueued_.wait(held, [this] { return workersStopping_ || !workQueue_.empty(); });
    if (workQueue_.empty()) {
      // At the end the workers let go of the writers' parent names, each of its share, side by
      // side: tens of thousands of texts, a few milliseconds for one thread.
      const size_t workers = workers_.size();
      held.unlock();
      for (size_t k = worker; k < writers_.size(); k += workers) writers_[k].Release();
      return;
    }
    const PartJob job = workQueue_.front();
    workQueue_.pop_front();
    const size_t waiting = workQueue_.size();
    held.unlock();
    if (waiting > 0) workQueued_.notify_one();
    if (waiting > 1) workQueued_.notify_one();
    WritePart(job.window, job.part, &writers_[worker]);
    held.lock();
    if (--job.window->partsLeft == 0) partDone_.notify_all();
  }
}

void LdifNameReader::SetNameTextForm(const DirectoryEngine::NameTextForm& form) {
  if (form == form_) return;
  // No text is written or read in the form before: what it needs may go (code page tables).
  StopWork();
  for (NameWindow& window : windows_) window.ready = false;
  runNext_ = runEnd_ = nullptr;
  runFormed_ = nullptr;
  form_ = form;
}

void LdifNameReader::StopWork() {
  for (NameWindow& window : windows_) FinishWindow(&window);
}

// One part's names, range by range of the plan. The loads of each name depend on each other
// (tree number, node, DN text) and lie far apart: they are started a few names ahead, each stage
// one step behind the one before, so that they overlap.
void LdifNameReader::WritePart(NameWindow* window, size_t partNumber, LdifDottedWriter* writing) {
  WrittenPart& part = window->parts[partNumber];
  LdifDottedWriter& writer = *writing;
  uint64_t position = window->begin + partNumber * window->partPositions;
  const uint64_t last = std::min(window->end, position + window->partPositions);
  part.ends.clear();
  part.formedEnds.clear();
  size_t used = 0, formedUsed = 0;
  const DirectoryEngine::NameTextForm form = window->form;
  size_t range = static_cast<size_t>(
      std::upper_bound(plan_.begin(), plan_.end(), position,
                       [](uint64_t at, const PlannedRange& r) { return at < r.position; }) -
      plan_.begin() - 1);
  const uint32_t* entries = tree_->classEntries.data();
  const uint32_t* nodeAt = tree_->nodeAt.data();
  const LdifNode* nodes = tree_->nodes.data();
  constexpr size_t kStep = 8;
  // With a form the names are kept only in it: each one's text is written here first.
  std::vector<char> utf8;
  std::vector<char>* const text = form.write != nullptr ? &utf8 : &part.bytes;
  // Names in a row often share their parent: its name is fetched once.
  uint32_t slotFetched = kLdifNone, textFetched = kLdifNone;
  for (; position < last; ++range) {
    const PlannedRange& planned = plan_[range];
    size_t record = planned.begin + static_cast<size_t>(position - planned.position);
    const size_t stop = std::min<uint64_t>(planned.end, record + (last - position));
    for (; record < stop; ++record, ++position) {
      if (record + 3 * kStep < stop) __builtin_prefetch(&nodeAt[entries[record + 3 * kStep]]);
      if (record + 2 * kStep < stop)
        __builtin_prefetch(&nodes[nodeAt[entries[record + 2 * kStep]]]);
      if (record + kStep < stop) {
        const LdifNode& ahead = nodes[nodeAt[entries[record + kStep]]];
        __builtin_prefetch(ahead.dn);
        __builtin_prefetch(ahead.dn + ahead.rdnLength - 1);
        if (ahead.parent != slotFetched) writer.Prefetch(ahead.parent, window->typeful);
        slotFetched = ahead.parent;
      }
      if (record + kStep / 2 < stop) {
        const uint32_t parent = nodes[nodeAt[entries[record + kStep / 2]]].parent;
        if (parent != textFetched) writer.PrefetchText(parent, window->typeful);
        textFetched = parent;
      }
      const uint32_t node = nodeAt[entries[record]];
      const LdifNode& leaf = nodes[node];
      if (form.write != nullptr) used = 0;
      const size_t start = used;
      const LdifDottedWriter::Result result =
          node == kLdifRootNode
              ? LdifDottedWriter::kBadName
              : writer.Append(leaf.dn, leaf.rdnLength, leaf.parent, window->typeful, text, &used);
      part.ends.push_back(static_cast<uint32_t>(used) |
                          (result == LdifDottedWriter::kCut       ? kCutShort
                           : result == LdifDottedWriter::kBadName ? kLeftToReader
                                                                  : 0));
      if (form.write != nullptr) {
        if (result == LdifDottedWriter::kWritten) {
          if (part.formed.size() < formedUsed + form.areaBytes)
            part.formed.resize(std::max(formedUsed + form.areaBytes, 2 * part.formed.size()));
          formedUsed += form.write(form.flags, std::string_view(text->data() + start, used - start),
                                   part.formed.data() + formedUsed, form.areaBytes);
        }
        part.formedEnds.push_back(static_cast<uint32_t>(formedUsed));
      }
    }
  }
}

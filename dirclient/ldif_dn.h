// DN texts as an LDIF file writes them, for the LDIF engine's stages: where the leaf RDN ends and
// the parent's name begins, keys that every spelling of one name shares (letter case, blanks
// around separators, spaces against underscores, escapes and quotes make no difference), and
// whether two DN texts name the same entry. Nothing here allocates on the common path: names
// of the plain form type=value are read where they lie.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "dirclient/engine.h"
#include "dirclient/ldif_memory.h"

// ---- Where the parts of a DN lie -----------------------------------------------------------

// Splits an RDN of the plain form type=value (no escapes, quotes or '+'), blanks around both
// left out, as ParseLdapRdn would read it. False for every other form.
bool SplitPlainRdn(const char* rdn, size_t length, std::string_view* type, std::string_view* value);

// The first RDN's length, quickly when the RDN has no escapes or quotes.
size_t LdifRdnLength(std::string_view dn);

// The leaf RDN's length without the blanks after it (an escaped blank stays).
uint32_t LdifTrimmedLeafLength(std::string_view dn, size_t rdnLength);

// ---- Keys of names -------------------------------------------------------------------------
// A key is a keyed hash (SipHash-1-3 under a key drawn once per process, so that no file can be
// written to make its names collide) of the name's RDNs spelled one way: types and values folded,
// values escaped, from the root down, each RDN's spelling from its last byte to its first and a
// ',' after it. Equal names have equal keys. Read from the root down, the hash of a name passes
// through the keys of all its ancestors, so that one reading of a DN gives the keys of the entry
// and of its parent; and a DN already spelled that way is hashed as its text read backwards, in
// words of eight bytes.

uint64_t LdifRootKey();

// Where the RDNs of a DN lie, and the keys of its suffixes; kept by each caller so that its
// buffers are reused.
struct LdifRdnSpan {
  uint32_t start, length;  // the RDN, the blanks around it left out
  // For the plain form type=value (SplitPlainRdn, and no '=' in the value): where they lie.
  bool plain;
  uint32_t typeStart, typeLength, valueStart, valueLength;
};
struct LdifSuffixKey {
  uint32_t offset;  // where the suffix begins in the DN text
  uint64_t key;
};
struct LdifNameScratch {
  DirName components;    // a parsed RDN that is not of the plain form
  std::string spelling;  // its spelling as keys spell it
  std::vector<LdifRdnSpan> rdns;
  std::vector<LdifSuffixKey> suffixes;
};

// What one reading of an entry's DN (not empty) gives.
struct LdifNameFacts {
  uint64_t key, parentKey;  // of the entry's name and of its parent's
  uint32_t rdnLength;       // as LdifTrimmedLeafLength(dn, LdifRdnLength(dn))
};

// The keys of a DN and of every suffix into scratch->suffixes, from the DN itself (the first)
// to its last RDN (the last); none for the empty DN. False when the DN is malformed.
bool LdifSuffixKeys(std::string_view dn, LdifNameScratch* scratch);

// Whether two DN texts name the same entry: the same RDNs, compared as DirRdnsEqual does.
bool LdifDnTextsEqual(std::string_view a, std::string_view b);

// ---- Hashes of leaf values -------------------------------------------------------------------
// Lookups by a typeless name know only values: children are ordered by the hash of their leaf's
// values, types left out, under a seed drawn once per process.

// Of bytes as names compare them (LdifFoldByte), eight at a time.
uint32_t LdifHashFolded(const char* text, size_t length);
// Of the values of components [begin, end) of a parsed name (one RDN, maybe multi-valued).
uint32_t LdifRdnValuesHash(const DirName& components, size_t begin, size_t end);
// The same hash from the RDN as written in a DN; false when it is malformed.
bool LdifLeafValuesHash(const char* rdn, uint32_t length, uint32_t* hash, DirName* scratch);

// The byte as names compare it: small letters, a space as an underscore.
inline unsigned char LdifFoldByte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c == ' ') return '_';
  return c;
}

// The place of the lowest bit set, of bits not 0: as a size, so that adding it to a pointer
// needs no sign extension (the compiler extends __builtin_ctz's int by an instruction of its
// own). tzcnt reads as bsf on processors without it, which gives the same for bits not 0.
[[gnu::always_inline]] inline size_t LdifFirstBit(uint32_t bits) {
#if defined(__x86_64__)
  uint64_t place;
  asm("tzcnt %k1, %k0" : "=r"(place) : "r"(bits) : "cc");  // a 32-bit result clears the rest
  return place;
#else
  return static_cast<uint32_t>(__builtin_ctz(bits));
#endif
}

// The low count bytes of a word read at text (count below eight), the others 0: read as whole
// words where they overlap rather than byte by byte.
inline uint64_t LdifLoadPart(const char* text, size_t count) {
  if (count >= 4) {
    uint32_t low, high;
    std::memcpy(&low, text, 4);
    std::memcpy(&high, text + count - 4, 4);
    return low | static_cast<uint64_t>(high) << (8 * (count - 4));
  }
  if (count == 0) return 0;
  const auto byte = [text](size_t i) {
    return static_cast<uint64_t>(static_cast<uint8_t>(text[i]));
  };
  return byte(0) | byte(count / 2) << (8 * (count / 2)) | byte(count - 1) << (8 * (count - 1));
}

// Whether a[0, length) and b[0, length) are the same bytes: for the short texts that the key
// cache compares, inline, 16 bytes a step, the last step overlapping the one before; only the
// bytes of the texts are read.
[[gnu::always_inline]] inline bool LdifBytesEqual(const char* a, const char* b, size_t length) {
#if defined(__SSE2__)
  if (length >= 16) {
    const auto same = [a, b](size_t at) {
      return _mm_movemask_epi8(_mm_cmpeq_epi8(
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)))) == 0xFFFF;
    };
    for (size_t at = 0; at + 16 < length; at += 16)
      if (!same(at)) return false;
    return same(length - 16);
  }
#endif
  if (length >= 8) {
    uint64_t x, y, u, v;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(&u, a + length - 8, 8);
    std::memcpy(&v, b + length - 8, 8);
    return ((x ^ y) | (u ^ v)) == 0;
  }
  return LdifLoadPart(a, length) == LdifLoadPart(b, length);
}

// ---- The states of parents' keys --------------------------------------------------------------

// The hash of a name's RDNs from the root down, before it is finished into the name's key: its
// children's keys go on from it.
struct LdifKeyState {
  uint64_t v0, v1, v2, v3;
  uint64_t pending;
  uint32_t length;  // of the bytes fed, modulo 2^32: the hash reads only its lowest byte
  uint32_t filled;
};

// Entries of a file share their parents' names. Of the parents met last, the state their
// children's keys go on from and their own key, in sets of four found by a hash of the text's
// length and outer bytes, kept as the way's tag, and confirmed by comparing the text: its first
// bytes are kept beside the state, so that the comparison seldom reads the text where it lies.
// Apart from them, the entry read last, which in tree order is the next entry's parent.
class LdifKeyCache {
 public:
  struct Kept {
    LdifKeyState state;
    uint64_t key;
  };
  // Room for the parents of a text of about textBytes: more parents, more ways, up to a limit.
  explicit LdifKeyCache(size_t textBytes = size_t{1} << 20) {
    while (setBits_ < kMaxSetBits && (size_t{kWays} << setBits_) * kBytesPerSlot < textBytes)
      ++setBits_;
    // Zeros, their pages faulted in as sets are first used: a file of few parents touches few.
    const size_t sets = size_t{1} << setBits_;
    if (!tables_.Map(sets * (kWays * sizeof(Way) + 1))) throw std::bad_alloc();
    ways_ = static_cast<Way*>(tables_.data());
    turns_ = reinterpret_cast<uint8_t*>(ways_ + sets * kWays);
    slots_.reserve(size_t{kWays} << setBits_);  // filled as ways are first used
  }
  // What is kept for exactly this parent text, or nullptr; *keptText, where given, is then the
  // text it was kept for (equal bytes, kept by the caller where they lie).
  // Inline as far as the entry read last and the parent found last, which most lookups find.
  [[gnu::always_inline]] const Kept* Find(std::string_view text,
                                          const char** keptText = nullptr) const {
    if (text.size() == last_.length && std::memcmp(text.data(), last_.text, text.size()) == 0) {
      if (keptText != nullptr) *keptText = last_.text;
      return &last_.kept;
    }
    // A text prefetched is not the parent found last (see Prefetch): its tag is known.
    uint64_t tag;
    if (HintFor(text, &tag)) return FindInSet(text, tag, keptText);
    if (IsFoundLast(text)) {
      if (keptText != nullptr) *keptText = found_->text;
      return &found_->kept;
    }
    return FindInSet(text, TagOf(text), keptText);
  }
  // Find for the text that Prefetch returned the tag of last, nothing having been looked for or
  // kept since: the entry read last, else the parent found last (tag 0) or the text's set.
  [[gnu::always_inline]] const Kept* FindPrefetched(std::string_view text, uint64_t tag,
                                                    const char** keptText) const {
    if (text.size() == last_.length && std::memcmp(text.data(), last_.text, text.size()) == 0) {
      *keptText = last_.text;
      return &last_.kept;
    }
    if (tag != 0) return FindInSet(text, tag, keptText);
    *keptText = found_->text;
    return &found_->kept;
  }
  // Find past the texts it knows, in the set of the text's tag. Most texts are compared with the
  // slots' heads alone, without a call: they need no registers kept across one.
  [[gnu::noinline]] const Kept* FindInSet(std::string_view text, uint64_t tag,
                                          const char** keptText) const {
    if (text.size() > kHeadBytes) return FindLongInSet(text, tag, keptText);
    return FindInSetOf<false>(text, tag, keptText);
  }
  [[gnu::noinline]] const Kept* FindLongInSet(std::string_view text, uint64_t tag,
                                              const char** keptText) const {
    return FindInSetOf<true>(text, tag, keptText);
  }
  template <bool kLong>
  [[gnu::always_inline]] const Kept* FindInSetOf(std::string_view text, uint64_t tag,
                                                 const char** keptText) const {
    const size_t first = SetOf(tag);
    for (size_t way = 0; way < kWays; ++way) {
      if (ways_[first + way].tag != WayTag(tag)) continue;
      const Slot& slot = slots_[ways_[first + way].slot];
      if (slot.length != text.size()) continue;
      if (kLong ? SlotHolds(slot, text) : LdifBytesEqual(slot.head, text.data(), text.size())) {
        if (keptText != nullptr) *keptText = slot.text;
        found_ = &slot;
        return &slot.kept;
      }
    }
    return nullptr;
  }
  // Fetches into the processor's caches the set that Find(text) looks at first.
  // Returns the tag, for PrefetchSlot once the set is there; 0 when Find needs no set, the text
  // being that of the parent found last. The tags of the last two texts are remembered for the
  // texts where they lie, so that Find and Keep of the same text do not work them out again,
  // until ForgetHint: call it before the bytes there change. Without kHint the tag is only given
  // back, for FindPrefetched.
  template <bool kHint = true>
  [[gnu::always_inline]] uint64_t Prefetch(std::string_view text) const {
    if (IsFoundLast(text)) return 0;
    const uint64_t tag = TagOf(text);
    LdifPrefetch(&ways_[SetOf(tag)]);
    if constexpr (kHint) {
      hints_[nextHint_] = Hint{text.data(), text.size(), tag};
      nextHint_ ^= 1;
    }
    return tag;
  }
  void ForgetHint() const { hints_[0] = hints_[1] = Hint{}; }
  // Fetches the slot that Find(text) then compares, when the set, read now, tags one for it.
  void PrefetchSlot(uint64_t tag) const {
    const size_t first = SetOf(tag);
    for (size_t way = 0; way < kWays; ++way) {
      if (ways_[first + way].tag != WayTag(tag)) continue;
      const char* slot = reinterpret_cast<const char*>(&slots_[ways_[first + way].slot]);
      for (size_t at = 0; at < sizeof(Slot); at += 64) LdifPrefetch(slot + at);
      return;
    }
  }
  // Keeps a parent's state, in place of its set's oldest; the text must outlive the cache.
  void Keep(std::string_view text, const Kept& kept) {
    found_ = &kNoSlot;  // its slot may be the one given way
    const uint64_t tag = HintedTagOf(text);
    const size_t first = SetOf(tag);
    Way& way = ways_[first + turns_[first / kWays]++ % kWays];
    if (way.tag == 0) {  // a way first used gets the next slot
      way.slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    way.tag = WayTag(tag);
    Slot& slot = slots_[way.slot];
    slot.text = text.data();
    slot.length = static_cast<uint32_t>(text.size());
    std::memcpy(slot.head, text.data(), text.size() < kHeadBytes ? text.size() : kHeadBytes);
    slot.kept = kept;
  }
  // How many parents the cache holds (at most four for each set).
  size_t Slots() const { return slots_.size(); }
  // The entry read last.
  void KeepLast(std::string_view text, const Kept& kept) {
    last_.text = text.data();
    last_.length = text.size();
    last_.kept = kept;
  }

 private:
  static constexpr size_t kWays = 4, kHeadBytes = 60;
  // A way for each kilobyte of text, at most 65536: a large file's units are many (48,000 in
  // one of 10 million entries), and its entries of one unit far apart. The slots are laid out
  // one after another as ways are first used, so that a file of few parents touches few pages.
  static constexpr size_t kBytesPerSlot = 1024;
  static constexpr unsigned kMaxSetBits = 14;
  unsigned setBits_ = 4;
  // Two cache lines: what a lookup compares, then what it gives.
  struct alignas(64) Slot {
    uint32_t length;
    char head[kHeadBytes];
    Kept kept;
    const char* text;
  };
  struct Way {
    uint32_t tag = 0;  // 0 for a way never used
    uint32_t slot = 0;
  };
  struct Last {
    const char* text = nullptr;
    size_t length = 0;
    Kept kept;
  };
  // Whether the slot is kept for the text; its head is compared first, then, for a long text,
  // the rest where it lies.
  [[gnu::always_inline]] static bool SlotHolds(const Slot& slot, std::string_view text) {
    const size_t head = text.size() < kHeadBytes ? text.size() : kHeadBytes;
    return LdifBytesEqual(slot.head, text.data(), head) &&
           (text.size() == head ||
            std::memcmp(slot.text + head, text.data() + head, text.size() - head) == 0);
  }
  // Whether the text is that of the slot Find found last: children of one parent often follow
  // one another. Its slot was read then, so that it is still in the processor's caches.
  [[gnu::always_inline]] bool IsFoundLast(std::string_view text) const {
    return text.size() == found_->length && SlotHolds(*found_, text);
  }
  static inline const Slot kNoSlot{0xFFFFFFFFu, {}, {}, nullptr};  // of no text: no text is as long
  // From the length and up to 32 bytes at each end: names of one unit differ near their start,
  // names along one chain in their length. Never 0 (its lowest bit, which neither the set nor
  // the way's tag reads, is set), so that Prefetch's 0 is told apart.
  static uint64_t TagOf(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    uint64_t h = n * 0x9E3779B97F4A7C15ull;
    if (n < 8) return ((h ^ LdifLoadPart(p, n)) * 0xBF58476D1CE4E5B9ull) | 1;
    const size_t last = n - 8;
    for (size_t i = 0; i < 32 && i <= last; i += 8) {
      uint64_t head, tail;
      std::memcpy(&head, p + i, 8);
      std::memcpy(&tail, p + last - i, 8);
      h = (h ^ head ^ (tail << 1)) * 0xBF58476D1CE4E5B9ull;
    }
    return h | 1;
  }
  // Whether the text is one prefetched last, and its tag.
  [[gnu::always_inline]] bool HintFor(std::string_view text, uint64_t* tag) const {
    for (const Hint& hint : hints_) {
      if (text.data() == hint.text && text.size() == hint.length) {
        *tag = hint.tag;
        return true;
      }
    }
    return false;
  }
  uint64_t HintedTagOf(std::string_view text) const {
    uint64_t tag;
    return HintFor(text, &tag) ? tag : TagOf(text);
  }
  // The tag's bits that the set does not give, never 0.
  static uint32_t WayTag(uint64_t tag) { return static_cast<uint32_t>(tag >> 16) | 1; }
  size_t SetOf(uint64_t tag) const {
    return static_cast<size_t>(tag >> (64 - setBits_)) * kWays;  // the first way of the set
  }
  MappedMemory tables_;       // of ways_ and turns_
  Way* ways_ = nullptr;       // of the sets, apart from the slots: a set's four in 32 bytes
  uint8_t* turns_ = nullptr;  // of each set: whose turn it is to give way
  std::vector<Slot, UnsetAllocator<Slot>> slots_;
  Last last_;
  mutable const Slot* found_ = &kNoSlot;
  struct Hint {
    const char* text = nullptr;
    size_t length = 0;
    uint64_t tag = 0;
  };
  mutable Hint hints_[2];  // the texts last prefetched, and their tags
  mutable unsigned nextHint_ = 0;
};

// ---- Reading a DN ----------------------------------------------------------------------------

// Where a DN's leaf RDN lies, and where its parent's name begins (after the separator and the
// blanks after it; the DN's length for an entry at the root).
struct LdifLeafSplit {
  LdifRdnSpan leaf;
  size_t parentStart;
};
// False when the leaf is malformed, or its separator has nothing after it.
bool LdifSplitLeaf(std::string_view dn, LdifLeafSplit* split);

// The bytes of an attribute type of the plain form: letters, digits, '-', '.', '_'.
struct LdifTypeBytes {
  bool type[256];
  constexpr LdifTypeBytes() : type() {
    for (int c = 0; c < 256; ++c)
      type[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
  }
};
inline constexpr LdifTypeBytes kLdifTypeBytes;

// CanonicalRdns(text, length, true, leafEnd, leafEquals) (ldif_dn.cpp) for the common leaf, ending
// within the first 32 bytes, in fewer steps; false where it cannot tell, for CanonicalRdns to say.
// With kRoomAfter, 32 bytes are read whatever the text's length (it lies in a piece read with room
// after it); else only the bytes of a text of 16 bytes or more.
template <bool kRoomAfter>
[[gnu::always_inline]] inline bool LdifCanonicalLeaf(const char* text, size_t length,
                                                     size_t* leafEnd, size_t* leafEquals) {
#if defined(__SSE2__)
  if (!kRoomAfter && length < 16) return false;
  // The bytes that end a type or a value, or that the plain form has not: the leaf's first must
  // be its '=', the next (if any within the text) the ',' after it.
  const auto stopsOf = [](__m128i bytes) {
    auto is = [&bytes](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
    return static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_or_si128(is(','), is('=')), _mm_or_si128(is('\\'), is('"'))),
                     _mm_or_si128(is('+'), is(';')))));
  };
  // Without room after it, the second 16 bytes overlap the first in a text shorter than 32: the
  // bits agree.
  const unsigned shift = kRoomAfter || length >= 32 ? 16 : static_cast<unsigned>(length - 16);
  const uint32_t inText = length >= 32 ? ~0u : (1u << length) - 1;
  const uint32_t stops =
      (stopsOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text))) |
       stopsOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + shift))) << shift) &
      inText;
  if (stops == 0) return false;
  const size_t at = LdifFirstBit(stops);
  if (text[at] != '=' || at == 0) return false;
  const uint32_t after = stops & (stops - 1);
  size_t end = length;
  if (after != 0) {
    end = LdifFirstBit(after);
    if (text[end] != ',') return false;
  } else if (length > 32) {
    return false;
  }
  // No blank after the '=' or last; a type of type characters.
  if (text[end - 1] == ' ' || (at + 1 < end && text[at + 1] == ' ')) return false;
  for (size_t i = 0; i < at; ++i)
    if (!kLdifTypeBytes.type[static_cast<unsigned char>(text[i])]) return false;
  *leafEnd = end;
  *leafEquals = at;
  return true;
#else
  (void)text;
  (void)length;
  (void)leafEnd;
  (void)leafEquals;
  return false;
#endif
}

// The split of a DN whose leaf, type=value as keys spell it, ends at leafEnd, its '=' at
// leafEquals (as CanonicalRdns finds them); false when the separator after it has nothing after
// it.
[[gnu::always_inline]] inline bool LdifSplitCanonicalLeaf(std::string_view dn, size_t leafEnd,
                                                          size_t leafEquals, LdifLeafSplit* split) {
  split->leaf = LdifRdnSpan{0,
                            static_cast<uint32_t>(leafEnd),
                            true,
                            0,
                            static_cast<uint32_t>(leafEquals),
                            static_cast<uint32_t>(leafEquals + 1),
                            static_cast<uint32_t>(leafEnd - leafEquals - 1)};
  size_t next = leafEnd;
  if (next < dn.size()) {
    ++next;  // past the ','
    while (next < dn.size() && dn[next] == ' ') ++next;
    if (next == dn.size()) return false;
  }
  split->parentStart = next;
  return true;
}

// LdifSplitLeaf for a DN with at least 32 bytes readable from its start (as in a piece read with
// room after it): the common leaf is read inline, in fewer steps. *canonical (where given) says
// whether it was: a leaf type=value as keys spell it, ending within the DN's first 32 bytes.
[[gnu::always_inline]] inline bool LdifSplitLeafWithRoom(std::string_view dn, LdifLeafSplit* split,
                                                         bool* canonical = nullptr) {
  size_t leafEnd, leafEquals;
  const bool inline_ = !dn.empty() && dn[0] != ' ' &&
                       LdifCanonicalLeaf<true>(dn.data(), dn.size(), &leafEnd, &leafEquals);
  if (canonical != nullptr) *canonical = inline_;
  return inline_ ? LdifSplitCanonicalLeaf(dn, leafEnd, leafEquals, split)
                 : LdifSplitLeaf(dn, split);
}

// The facts of a DN split by LdifSplitLeaf; false when it is malformed (an RDN of the parent that
// does not parse). Only the leaf is read when the parent's state is known: *parentKept, found in
// the cache by the caller, or else found there now. A parent's RDNs are read (and checked) when
// its state is worked out, and the parent is then kept in the cache: the text must outlive it.
// With keepDn the DN itself is kept there too, as the entry read last. Most DNs go the short way
// (LdifReadShortLeaf), the others LdifReadNameOfAnyForm's.
bool LdifReadNameOfAnyForm(std::string_view dn, const LdifLeafSplit& split,
                           const LdifKeyCache::Kept* parentKept, bool keepDn, LdifNameFacts* facts,
                           LdifNameScratch* scratch, LdifKeyCache* cache);
#if defined(__SSE2__)
// Whether the leaf is of the form most are: type=value as written at the DN's start, of 32 bytes
// at most, of a DN of 16 bytes or more.
inline bool LdifShortLeaf(std::string_view dn, const LdifRdnSpan& leaf) {
  return leaf.plain && leaf.typeStart == 0 && leaf.valueStart == leaf.typeLength + 1 &&
         leaf.valueStart + leaf.valueLength <= 32 && dn.size() >= 16;
}
// LdifReadName's way for such a leaf, whose parent's state is known.
void LdifReadShortLeaf(std::string_view dn, const LdifRdnSpan& leaf,
                       const LdifKeyCache::Kept& parent, bool keepDn, LdifNameFacts* facts,
                       LdifKeyCache* cache);
// Its key alone, of the leaf dn[0, spanLength) (most DNs are not kept as the entry read last).
uint64_t LdifShortLeafKey(const char* dn, size_t spanLength, const LdifKeyState& parent);
// LdifReadShortLeaf for a DN not kept as the entry read last: its facts, the key alone worked out.
[[gnu::always_inline]] inline void LdifShortLeafFacts(const char* dn, const LdifRdnSpan& leaf,
                                                      const LdifKeyCache::Kept& parent,
                                                      LdifNameFacts* facts) {
  facts->key = LdifShortLeafKey(dn, size_t{leaf.typeLength} + 1 + leaf.valueLength, parent.state);
  facts->parentKey = parent.key;
  facts->rdnLength = leaf.length;
}
#endif
inline bool LdifReadName(std::string_view dn, const LdifLeafSplit& split,
                         const LdifKeyCache::Kept* parentKept, bool keepDn, LdifNameFacts* facts,
                         LdifNameScratch* scratch, LdifKeyCache* cache) {
#if defined(__SSE2__)
  if (parentKept != nullptr && LdifShortLeaf(dn, split.leaf)) {
    if (keepDn)
      LdifReadShortLeaf(dn, split.leaf, *parentKept, keepDn, facts, cache);
    else
      LdifShortLeafFacts(dn.data(), split.leaf, *parentKept, facts);
    return true;
  }
#endif
  return LdifReadNameOfAnyForm(dn, split, parentKept, keepDn, facts, scratch, cache);
}
// The same for a DN read whole, kept with its parent.
bool LdifReadName(std::string_view dn, LdifNameFacts* facts, LdifNameScratch* scratch,
                  LdifKeyCache* cache);

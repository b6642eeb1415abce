// DN texts of an LDIF file: their parts, their keys and their comparison.
#include "dirclient/ldif_dn.h"

#include <sys/random.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dirclient/names.h"

namespace {

// What each byte may be in an RDN of the plain form, looked up rather than compared.
constexpr uint8_t kPlainValueByte = 2;
struct ByteKinds {
  uint8_t kind[256];
  constexpr ByteKinds() : kind() {
    for (int c = 0; c < 256; ++c) {
      bool value = c != ',' && c != ';' && c != '\\' && c != '"' && c != '+' && c != '=';
      kind[c] = static_cast<uint8_t>(value ? kPlainValueByte : 0);
    }
  }
};
constexpr ByteKinds kByteKinds;

bool IsTypeChar(char c) {
  return kLdifTypeBytes.type[static_cast<unsigned char>(c)];
}

// Drawn once per process; a fallback when the system has no randomness to give at once.
struct Secrets {
  uint64_t k0, k1;
  uint32_t valueSeed;
};
[[gnu::always_inline]] inline const Secrets& ProcessSecrets() {
  static const Secrets secrets = [] {
    Secrets s{};
    if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
      uint64_t fallback = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull;
      s.k0 = fallback ^ reinterpret_cast<uintptr_t>(&s);
      s.k1 = ~fallback;
      s.valueSeed = static_cast<uint32_t>(fallback >> 32);
    }
    s.valueSeed ^= 2166136261u;
    return s;
  }();
  return secrets;
}

inline uint64_t Rotate(uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

// LdifFoldByte on each byte of a word: 'A' to 'Z' to small letters, a space to '_'.
[[gnu::always_inline]] inline uint64_t FoldWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t ascii = ~word & kHighs;
  uint64_t low = word & ~kHighs;
  uint64_t atLeastA = low + kOnes * (0x80 - 'A');
  uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);
  word += ((atLeastA & ~pastZ & ascii) >> 2);  // + 0x20 on capitals
  uint64_t x = word ^ (kOnes * ' ');
  uint64_t spaces = ~(((x & ~kHighs) + ~kHighs) | x | ~kHighs);  // 0x80 on each space
  return word + (spaces >> 7) * ('_' - ' ');
}

// The hash of leaf values: words of folded bytes mixed in turn, then the length.
constexpr uint64_t kValueMultiplier = 0x9E3779B97F4A7C15ull;
[[gnu::always_inline]] inline uint64_t MixValueWord(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * kValueMultiplier;
  return hash ^ (hash >> 29);
}
[[gnu::always_inline]] inline uint32_t FinishValueHash(uint64_t hash, uint64_t pending,
                                                       uint64_t length) {
  hash = MixValueWord(hash, pending ^ (length << 56));
  return static_cast<uint32_t>(((hash ^ (hash >> 31)) * kValueMultiplier) >> 32);
}
inline uint64_t ValueHashStart() {
  return ProcessSecrets().valueSeed * kValueMultiplier;
}

// The word as it is (bytes folded already), or folded.
template <bool kFold>
[[gnu::always_inline]] inline uint64_t FoldedWord(uint64_t word) {
  if constexpr (kFold) return FoldWord(word);
  return word;
}

// ValueHasher's Add and Finish at once, for a value read whole (most are); kFold false for bytes
// folded already.
template <bool kFold = true>
[[gnu::always_inline]] inline uint32_t HashFolded(const char* text, size_t length) {
  uint64_t hash = ValueHashStart();
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    hash = MixValueWord(hash, FoldedWord<kFold>(word));
  }
  const uint64_t pending = i < length ? FoldedWord<kFold>(LdifLoadPart(text + i, length - i)) : 0;
  return FinishValueHash(hash, pending, length);
}

#if defined(__SSE2__)
// text[0, length) folded as FoldWord folds each byte, into folded[0, length): length at most 32,
// of a text of 16 bytes or more, read in two 16-byte steps, the second overlapping the first (or
// none when length is 16 or less).
[[gnu::always_inline]] inline void FoldShort(const char* text, size_t length, char* folded) {
  const auto fold = [](__m128i bytes) {
    const __m128i capital = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('A' - 1)),
                                          _mm_cmplt_epi8(bytes, _mm_set1_epi8('Z' + 1)));
    bytes = _mm_add_epi8(bytes, _mm_and_si128(capital, _mm_set1_epi8(0x20)));
    const __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
    return _mm_add_epi8(bytes, _mm_and_si128(space, _mm_set1_epi8('_' - ' ')));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded),
                   fold(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text))));
  if (length > 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(folded + length - 16),
                     fold(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + length - 16))));
}
#endif

// SipHash-1-3, fed byte by byte: one compression round per 8 bytes, three to finish.
class KeyHasher {
 public:
  KeyHasher() {
    const Secrets& s = ProcessSecrets();
    v0_ = s.k0 ^ 0x736f6d6570736575ull;
    v1_ = s.k1 ^ 0x646f72616e646f6dull;
    v2_ = s.k0 ^ 0x6c7967656e657261ull;
    v3_ = s.k1 ^ 0x7465646279746573ull;
  }
  explicit KeyHasher(const LdifKeyState& state)
      : v0_(state.v0),
        v1_(state.v1),
        v2_(state.v2),
        v3_(state.v3),
        pending_(state.pending),
        filled_(state.filled),
        length_(state.length) {}
  LdifKeyState State() const {
    return LdifKeyState{v0_, v1_, v2_, v3_, pending_, static_cast<uint32_t>(length_), filled_};
  }
  [[gnu::always_inline]] void AddWord(uint64_t word) {
    length_ += 8;
    Compress(pending_ | (word << (8 * filled_)));
    pending_ = (word >> (63 - 8 * filled_)) >> 1;  // 0 when nothing was pending
  }
  [[gnu::always_inline]] void AddByte(unsigned char byte) {
    pending_ |= static_cast<uint64_t>(byte) << (8 * filled_);
    ++length_;
    if (++filled_ == 8) {
      Compress(pending_);
      pending_ = 0;
      filled_ = 0;
    }
  }
  // The bytes as names compare them (LdifFoldByte), eight at a time, from the last to the first;
  // kFold false for bytes folded already.
  template <bool kFold = true>
  [[gnu::always_inline]] void AddFoldedReversed(const char* text, size_t length) {
    size_t i = length;
    for (; i >= 8; i -= 8) {
      uint64_t word;
      std::memcpy(&word, text + i - 8, 8);
      AddWord(FoldedWord<kFold>(__builtin_bswap64(word)));
    }
    if (i > 0) {
      uint64_t word;
      if (length >= 8) {  // the first i bytes of the first word
        std::memcpy(&word, text, 8);
        word <<= 8 * (8 - i);
      } else {
        word = LdifLoadPart(text, i) << (8 * (8 - i));
      }
      AddPart(FoldedWord<kFold>(__builtin_bswap64(word)), static_cast<unsigned>(i));
    }
  }
  // The low count bytes of a word (fewer than eight; the others 0).
  [[gnu::always_inline]] void AddPart(uint64_t bytes, unsigned count) {
    length_ += count;
    unsigned room = 8 - filled_;
    if (count < room) {
      pending_ |= bytes << (8 * filled_);
      filled_ += count;
      return;
    }
    // filled_ > 0 here, so that the shifts stay below 64 bits.
    Compress(pending_ | (bytes << (8 * filled_)));
    pending_ = bytes >> (8 * room);
    filled_ = count - room;
  }
  [[gnu::always_inline]] uint64_t Finish() {
    uint64_t last = pending_ | (static_cast<uint64_t>(length_) << 56);
    Compress(last);
    v2_ ^= 0xFF;
    Round();
    Round();
    Round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  [[gnu::always_inline]] void Round() {
    v0_ += v1_;
    v1_ = Rotate(v1_, 13);
    v1_ ^= v0_;
    v0_ = Rotate(v0_, 32);
    v2_ += v3_;
    v3_ = Rotate(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = Rotate(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = Rotate(v1_, 17);
    v1_ ^= v2_;
    v2_ = Rotate(v2_, 32);
  }
  [[gnu::always_inline]] void Compress(uint64_t word) {
    v3_ ^= word;
    Round();
    v0_ ^= word;
  }
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t pending_ = 0;
  unsigned filled_ = 0;
  uint64_t length_ = 0;
};

// One RDN as keys spell it: type=value, components joined by '+'; in parsed values, the
// characters that spelling uses are escaped.
void SpellParsedRdn(const DirName& components, std::string* spelling) {
  spelling->clear();
  for (const DirRdn& component : components) {
    spelling->append(component.type);
    spelling->push_back('=');
    for (char c : component.value) {
      if (c == ',' || c == '+' || c == '=' || c == '\\') spelling->push_back('\\');
      spelling->push_back(c);
    }
    if (component.joinedToNext) spelling->push_back('+');
  }
}

bool IsPlainValueChar(unsigned char c) {
  return (kByteKinds.kind[c] & kPlainValueByte) != 0;
}

// Reads the RDN at dn[i] (past the blanks before it): the plain form where it lies, any other
// by its length (LdapRdnLength). *next is where the RDN after it begins, or the end. False when
// a separator has nothing after it.
bool ReadRdn(std::string_view dn, size_t i, LdifRdnSpan* span, size_t* next) {
  const char* text = dn.data();
  size_t size = dn.size();
  *span = LdifRdnSpan{};
  span->start = static_cast<uint32_t>(i);
  size_t p = i;
  while (p < size && IsTypeChar(text[p])) ++p;
  size_t typeEnd = p;
  while (p < size && text[p] == ' ') ++p;
  size_t end = size;  // where the separator is, or size
  if (typeEnd > i && p < size && text[p] == '=') {
    ++p;
    while (p < size && text[p] == ' ') ++p;
    size_t valueStart = p, valueEnd = p;
    while (p < size && IsPlainValueChar(static_cast<unsigned char>(text[p]))) {
      if (text[p] != ' ') valueEnd = p + 1;
      ++p;
    }
    if (p == size || text[p] == ',' || text[p] == ';') {
      span->plain = true;
      span->typeStart = span->start;
      span->typeLength = static_cast<uint32_t>(typeEnd - i);
      span->valueStart = static_cast<uint32_t>(valueStart);
      span->valueLength = static_cast<uint32_t>(valueEnd - valueStart);
      span->length = static_cast<uint32_t>(valueEnd - i);
      end = p;
    }
  }
  if (!span->plain) {
    std::string_view rest = dn.substr(i);
    size_t rdnLength = LdapRdnLength(rest);
    span->length = LdifTrimmedLeafLength(rest, rdnLength);
    end = i + rdnLength;
  }
  if (end == size) {
    *next = size;
    return true;
  }
  i = end + 1;  // past the ',' or ';'
  while (i < size && text[i] == ' ') ++i;
  *next = i;
  return i < size;
}

// Reads every RDN of a DN, leaf first.
bool SplitRdns(std::string_view dn, std::vector<LdifRdnSpan>* rdns) {
  rdns->clear();
  size_t i = 0;
  while (i < dn.size() && dn[i] == ' ') ++i;
  while (i < dn.size()) {
    LdifRdnSpan span;
    if (!ReadRdn(dn, i, &span, &i)) return false;
    rdns->push_back(span);
  }
  return true;
}

// The bytes of a DN text that the plain form cares about, one bit per byte: of 16 bytes (a chunk)
// or of 64 (a block).
struct DnBits {
  uint64_t comma, equals, special, space, type;
};
using DnChunk = DnBits;
using DnBlock = DnBits;

// Puts a chunk's bits, the low count of them, at bits [16 * part, 16 * part + count) of a block.
inline void PutChunk(const DnChunk& chunk, int part, DnBlock* block) {
  const int shift = 16 * part;
  block->comma |= chunk.comma << shift;
  block->equals |= chunk.equals << shift;
  block->special |= chunk.special << shift;
  block->space |= chunk.space << shift;
  block->type |= chunk.type << shift;
}

#if defined(__SSE2__)
inline DnChunk ClassifyBytes(__m128i bytes) {
  auto is = [&bytes](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
  auto bits = [](__m128i mask) {
    return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(mask)));
  };
  // Letters and digits: signed comparisons of the bytes moved to start at -128.
  const __m128i lower = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(128 - 'a')), _mm_set1_epi8(-128 + 26));
  const __m128i digit =
      _mm_cmplt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(128 - '0')), _mm_set1_epi8(-128 + 10));
  return DnChunk{
      bits(is(',')), bits(is('=')),
      bits(_mm_or_si128(_mm_or_si128(is('\\'), is('"')), _mm_or_si128(is('+'), is(';')))),
      bits(is(' ')),
      bits(_mm_or_si128(_mm_or_si128(letter, digit),
                        _mm_or_si128(_mm_or_si128(is('-'), is('.')), is('_'))))};
}

// The 16 bytes at text.
inline DnChunk ClassifyChunk(const char* text) {
  return ClassifyBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)));
}

// The last bytes of a text, fewer than 16: read as the 16 bytes that end with them where the text
// has room before them, else as two words of them; bits past them are 0.
inline DnChunk ClassifyTail(const char* text, size_t bytes, bool roomBefore) {
  if (roomBefore) {
    DnChunk chunk = ClassifyChunk(text + bytes - 16);
    const int shift = static_cast<int>(16 - bytes);
    for (uint64_t* bits : {&chunk.comma, &chunk.equals, &chunk.special, &chunk.space, &chunk.type})
      *bits >>= shift;
    return chunk;
  }
  uint64_t low;
  if (bytes >= 8)
    std::memcpy(&low, text, 8);
  else
    low = LdifLoadPart(text, bytes);
  const uint64_t high = bytes > 8 ? LdifLoadPart(text + 8, bytes - 8) : 0;
  return ClassifyBytes(_mm_set_epi64x(static_cast<int64_t>(high), static_cast<int64_t>(low)));
}
#else
inline DnChunk ClassifyChunk(const char* text) {
  DnChunk chunk{};
  for (int i = 0; i < 16; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const uint64_t bit = uint64_t{1} << i;
    if (c == ',') chunk.comma |= bit;
    if (c == '=') chunk.equals |= bit;
    if (c == '\\' || c == '"' || c == '+' || c == ';') chunk.special |= bit;
    if (c == ' ') chunk.space |= bit;
    if (IsTypeChar(static_cast<char>(c))) chunk.type |= bit;
  }
  return chunk;
}

inline DnChunk ClassifyTail(const char* text, size_t bytes, bool) {
  char tail[16] = {};
  std::memcpy(tail, text, bytes);
  return ClassifyChunk(tail);
}
#endif

DnBlock ClassifyBlock(const char* text) {
  DnBlock block{};
  for (int part = 0; part < 4; ++part) PutChunk(ClassifyChunk(text + 16 * part), part, &block);
  return block;
}

// Up to the first 64 bytes of text, 16 at a time, only up to the chunk with the first ',' when
// toComma; *count is how many were read, bits past them 0. before bytes before text are readable.
DnBlock ClassifyStart(const char* text, size_t length, size_t before, bool toComma, size_t* count) {
  DnBlock block{};
  size_t at = 0;
  for (int part = 0; part < 4 && at < length; ++part) {
    const size_t bytes = length - at < 16 ? length - at : 16;
    const DnChunk chunk = bytes == 16 ? ClassifyChunk(text + at)
                                      : ClassifyTail(text + at, bytes, before + at + bytes >= 16);
    PutChunk(chunk, part, &block);
    at += bytes;
    if (toComma && chunk.comma != 0) break;
  }
  *count = at;
  return block;
}

// Bit i: whether an odd number of the bits 0 .. i are set.
inline uint64_t PrefixParity(uint64_t bits) {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  bits ^= bits << 32;
  return bits;
}

// Whether text[0, length) is RDNs spelled as keys spell them, joined by ',': each a type of type
// characters, one '=' and a value without escapes, quotes, '+', ';' or '=', with no blank next
// to a ',' or '=' or at either end. Read 64 bytes at a time; ReadRdn reads each such RDN as the
// plain form. With leafOnly, only the first RDN is read; *leafEnd is where it ends (the first
// ',', or length) and *leafEquals where its '=' is.
bool CanonicalRdns(const char* text, size_t length, bool leafOnly, size_t* leafEnd,
                   size_t* leafEquals) {
  if (length == 0 || text[0] == ' ') return false;
  uint64_t inValue = 0;  // all ones when the block before ended inside a value
  uint64_t commaBefore = 1, equalsBefore = 0, spaceBefore = 0;  // the byte before the block
  size_t end = length, equals = length;
  for (size_t at = 0; at < length; at += 64) {
    size_t count = length - at < 64 ? length - at : 64;
    DnBlock block = count == 64 && !(leafOnly && at == 0)
                        ? ClassifyBlock(text + at)
                        : ClassifyStart(text + at, length - at, at, leafOnly, &count);
    uint64_t valid = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    const bool last = leafOnly && (block.comma & valid) != 0;
    if (last) {
      end = at + static_cast<size_t>(__builtin_ctzll(block.comma & valid));
      valid = (uint64_t{1} << (end - at)) - 1;
    }
    block.comma &= valid;
    block.equals &= valid;
    block.space &= valid;
    if ((block.special & valid) != 0) return false;
    const uint64_t separators = block.comma | block.equals;
    const uint64_t through = PrefixParity(separators) ^ inValue;  // inside a value after the byte
    const uint64_t before = through ^ separators;                 // inside a value before it
    if ((block.equals & before) != 0 || (block.comma & ~before) != 0) return false;
    if ((~before & ~separators & ~block.type & valid) != 0) return false;
    if ((block.equals & ((block.comma << 1) | commaBefore)) != 0) return false;
    if ((block.space & ((block.equals << 1) | equalsBefore)) != 0) return false;
    if ((block.comma & ((block.space << 1) | spaceBefore)) != 0) return false;
    if (equals == length && block.equals != 0)
      equals = at + static_cast<size_t>(__builtin_ctzll(block.equals));
    inValue = (through >> 63) != 0 ? ~uint64_t{0} : 0;
    commaBefore = block.comma >> 63;
    equalsBefore = block.equals >> 63;
    spaceBefore = block.space >> 63;
    if (last) break;
  }
  if (inValue == 0 || end == 0 || text[end - 1] == ' ') return false;
  if (leafEnd != nullptr) *leafEnd = end;
  if (leafEquals != nullptr) *leafEquals = equals;
  return true;
}

// A name is hashed from the root down, each RDN's spelling (folded) from its last byte to its
// first, then a ','. So a DN written as keys spell it (CanonicalRdns) is hashed as its text read
// backwards, then a ','.
[[gnu::always_inline]] inline void AddPlainRdn(KeyHasher* hasher, std::string_view dn,
                                               const LdifRdnSpan& span) {
  if (span.valueStart == span.typeStart + span.typeLength + 1) {
    // type=value as written.
    hasher->AddFoldedReversed(dn.data() + span.typeStart, span.typeLength + 1 + span.valueLength);
  } else {
    hasher->AddFoldedReversed(dn.data() + span.valueStart, span.valueLength);
    hasher->AddByte('=');
    hasher->AddFoldedReversed(dn.data() + span.typeStart, span.typeLength);
  }
  hasher->AddByte(',');
}

bool AddRdn(KeyHasher* hasher, std::string_view dn, const LdifRdnSpan& span,
            LdifNameScratch* scratch) {
  if (span.plain) {
    AddPlainRdn(hasher, dn, span);
    return true;
  }
  std::string error;
  scratch->components.clear();
  if (!ParseLdapRdn(dn.substr(span.start, span.length), &scratch->components, &error)) return false;
  SpellParsedRdn(scratch->components, &scratch->spelling);
  hasher->AddFoldedReversed(scratch->spelling.data(), scratch->spelling.size());
  hasher->AddByte(',');
  return true;
}

// Feeds the RDNs of a DN from the root down. False when the DN is malformed.
bool AddName(KeyHasher* hasher, std::string_view dn, LdifNameScratch* scratch) {
  if (CanonicalRdns(dn.data(), dn.size(), false, nullptr, nullptr)) {
    hasher->AddFoldedReversed(dn.data(), dn.size());
    hasher->AddByte(',');
    return true;
  }
  if (!SplitRdns(dn, &scratch->rdns)) return false;
  for (size_t i = scratch->rdns.size(); i-- > 0;)
    if (!AddRdn(hasher, dn, scratch->rdns[i], scratch)) return false;
  return true;
}

}  // namespace

bool SplitPlainRdn(const char* rdn, size_t length, std::string_view* type,
                   std::string_view* value) {
  size_t i = 0;
  while (i < length && rdn[i] == ' ') ++i;
  size_t typeStart = i;
  while (i < length && IsTypeChar(rdn[i])) ++i;
  size_t typeEnd = i;
  while (i < length && rdn[i] == ' ') ++i;
  if (typeEnd == typeStart || i >= length || rdn[i] != '=') return false;
  size_t valueStart = i + 1;
  while (valueStart < length && rdn[valueStart] == ' ') ++valueStart;
  size_t valueEnd = length;
  while (valueEnd > valueStart && rdn[valueEnd - 1] == ' ') --valueEnd;
  for (size_t j = valueStart; j < valueEnd; ++j) {
    char c = rdn[j];
    if (c == '\\' || c == '"' || c == '+' || c == ',' || c == ';') return false;
  }
  *type = std::string_view(rdn + typeStart, typeEnd - typeStart);
  *value = std::string_view(rdn + valueStart, valueEnd - valueStart);
  return true;
}

size_t LdifRdnLength(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == ',' || c == ';') return i;
    if (c == '\\' || c == '"') return LdapRdnLength(dn);
  }
  return dn.size();
}

uint32_t LdifTrimmedLeafLength(std::string_view dn, size_t rdnLength) {
  while (rdnLength > 0 && dn[rdnLength - 1] == ' ' && (rdnLength < 2 || dn[rdnLength - 2] != '\\'))
    --rdnLength;
  return static_cast<uint32_t>(rdnLength);
}

uint64_t LdifRootKey() {
  static const uint64_t root = KeyHasher().Finish();
  return root;
}

// Names at least this long are costly to hash again: an entry's own state is kept as well, and
// a parent the cache lacks goes on from the nearest of its next ancestors that it keeps.
constexpr size_t kLongName = 256;
constexpr int kAncestorProbes = 16;

// Feeds text[0, end), RDNs spelled as keys spell them (CanonicalRdns), from the last to the
// first, after the state of the name that follows them in the text. On the way the states of
// the long names among the text's suffixes are kept in the cache, whose text must outlive it:
// along a deep chain, the records below those names then find their parent kept.
void AddRdnsKeepingSuffixes(KeyHasher* hasher, std::string_view text, size_t end,
                            LdifKeyCache* cache) {
  while (true) {
    const void* comma = end > 0 ? memrchr(text.data(), ',', end) : nullptr;
    const size_t start =
        comma == nullptr ? 0
                         : static_cast<size_t>(static_cast<const char*>(comma) - text.data()) + 1;
    hasher->AddFoldedReversed(text.data() + start, end - start);
    hasher->AddByte(',');
    if (start == 0) return;
    const std::string_view suffix = text.substr(start);
    if (suffix.size() >= kLongName)
      cache->Keep(suffix, LdifKeyCache::Kept{hasher->State(), KeyHasher(*hasher).Finish()});
    end = start - 1;
  }
}

// Hashes a long parent from the state of the nearest of its next ancestors that the cache keeps,
// over the RDNs before it, when they are spelled as keys spell them, or else from the root when
// all of it is; false (nothing fed) otherwise.
bool AddLongName(KeyHasher* hasher, std::string_view parent, LdifKeyCache* cache) {
  size_t cut = 0;  // where the separator before the ancestor is
  for (int probe = 0; probe < kAncestorProbes; ++probe) {
    const void* comma =
        std::memchr(parent.data() + cut + (probe > 0), ',', parent.size() - cut - (probe > 0));
    if (comma == nullptr) break;
    cut = static_cast<size_t>(static_cast<const char*>(comma) - parent.data());
    const std::string_view ancestor = parent.substr(cut + 1);
    if (ancestor.empty() || ancestor.front() == ' ') return false;
    if (const LdifKeyCache::Kept* kept = cache->Find(ancestor)) {
      // Without escapes or quotes before it, the ',' separates RDNs.
      if (!CanonicalRdns(parent.data(), cut, false, nullptr, nullptr)) return false;
      *hasher = KeyHasher(kept->state);
      AddRdnsKeepingSuffixes(hasher, parent, cut, cache);
      return true;
    }
  }
  if (!CanonicalRdns(parent.data(), parent.size(), false, nullptr, nullptr)) return false;
  AddRdnsKeepingSuffixes(hasher, parent, parent.size(), cache);
  return true;
}

bool LdifSplitLeaf(std::string_view dn, LdifLeafSplit* split) {
  size_t start = 0;
  while (start < dn.size() && dn[start] == ' ') ++start;
  size_t leafEnd, leafEquals;
  if (start == 0 && (LdifCanonicalLeaf<false>(dn.data(), dn.size(), &leafEnd, &leafEquals) ||
                     CanonicalRdns(dn.data(), dn.size(), true, &leafEnd, &leafEquals)))
    return LdifSplitCanonicalLeaf(dn, leafEnd, leafEquals, split);
  size_t next;
  if (start == dn.size() || !ReadRdn(dn, start, &split->leaf, &next)) return false;
  split->parentStart = next;
  return true;
}

#if defined(__SSE2__)
namespace {

// The hasher of a parent's state fed the short leaf dn[0, spanLength): the leaf is folded after
// a ',', so that it is fed from its last byte to that ',' in one go.
[[gnu::always_inline]] inline KeyHasher ShortLeafHasher(const char* dn, size_t spanLength,
                                                        const LdifKeyState& parent) {
  char folded[48];
  folded[0] = ',';
  FoldShort(dn, spanLength, folded + 1);
  KeyHasher hasher(parent);
  hasher.AddFoldedReversed<false>(folded, spanLength + 1);
  return hasher;
}

}  // namespace

uint64_t LdifShortLeafKey(const char* dn, size_t spanLength, const LdifKeyState& parent) {
  return ShortLeafHasher(dn, spanLength, parent).Finish();
}

void LdifReadShortLeaf(std::string_view dn, const LdifRdnSpan& leaf,
                       const LdifKeyCache::Kept& parent, bool keepDn, LdifNameFacts* facts,
                       LdifKeyCache* cache) {
  const size_t spanLength = size_t{leaf.typeLength} + 1 + leaf.valueLength;
  KeyHasher hasher = ShortLeafHasher(dn.data(), spanLength, parent.state);
  const LdifKeyState own = hasher.State();
  const uint64_t key = hasher.Finish();
  facts->key = key;
  facts->parentKey = parent.key;
  facts->rdnLength = leaf.length;
  if (keepDn) {
    cache->KeepLast(dn, LdifKeyCache::Kept{own, key});
    if (dn.size() >= kLongName) cache->Keep(dn, LdifKeyCache::Kept{own, key});
  }
}
#endif

bool LdifReadNameOfAnyForm(std::string_view dn, const LdifLeafSplit& split,
                           const LdifKeyCache::Kept* parentKept, bool keepDn, LdifNameFacts* facts,
                           LdifNameScratch* scratch, LdifKeyCache* cache) {
  const LdifRdnSpan& leaf = split.leaf;
  std::string_view parent = dn.substr(split.parentStart);
  if (parentKept == nullptr && !parent.empty()) parentKept = cache->Find(parent);
  KeyHasher hasher = parentKept != nullptr ? KeyHasher(parentKept->state) : KeyHasher();
  if (parentKept != nullptr) {
    facts->parentKey = parentKept->key;
  } else {
    facts->parentKey = LdifRootKey();
    if (!parent.empty()) {
      if ((parent.size() < kLongName || !AddLongName(&hasher, parent, cache)) &&
          !AddName(&hasher, parent, scratch))
        return false;
      facts->parentKey = KeyHasher(hasher).Finish();
      cache->Keep(parent, LdifKeyCache::Kept{hasher.State(), facts->parentKey});
    }
  }
#if defined(__SSE2__)
  if (LdifShortLeaf(dn, leaf)) {
    LdifReadShortLeaf(dn, leaf, LdifKeyCache::Kept{hasher.State(), facts->parentKey}, keepDn, facts,
                      cache);
    return true;
  }
#endif
  if (leaf.plain)
    AddPlainRdn(&hasher, dn, leaf);
  else if (!AddRdn(&hasher, dn, leaf, scratch))
    return false;
  LdifKeyState own = hasher.State();
  facts->key = hasher.Finish();
  if (keepDn) {
    cache->KeepLast(dn, LdifKeyCache::Kept{own, facts->key});
    if (dn.size() >= kLongName) cache->Keep(dn, LdifKeyCache::Kept{own, facts->key});
  }
  facts->rdnLength = leaf.length;
  return true;
}

bool LdifReadName(std::string_view dn, LdifNameFacts* facts, LdifNameScratch* scratch,
                  LdifKeyCache* cache) {
  LdifLeafSplit split;
  return LdifSplitLeaf(dn, &split) && LdifReadName(dn, split, nullptr, true, facts, scratch, cache);
}

bool LdifSuffixKeys(std::string_view dn, LdifNameScratch* scratch) {
  if (!SplitRdns(dn, &scratch->rdns)) return false;
  scratch->suffixes.resize(scratch->rdns.size());
  KeyHasher hasher;
  for (size_t i = scratch->rdns.size(); i-- > 0;) {
    if (!AddRdn(&hasher, dn, scratch->rdns[i], scratch)) return false;
    scratch->suffixes[i] = LdifSuffixKey{scratch->rdns[i].start, KeyHasher(hasher).Finish()};
  }
  return true;
}

bool LdifDnTextsEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  DirName first, second;
  std::string error;
  if (!ParseLdapDn(a, &first, &error) || !ParseLdapDn(b, &second, &error) ||
      first.size() != second.size())
    return false;
  for (size_t i = 0; i < first.size(); ++i)
    if (first[i].joinedToNext != second[i].joinedToNext || !DirRdnsEqual(first[i], second[i]))
      return false;
  return true;
}

namespace {

// The hash of folded bytes, eight at a time, fed in parts that it joins.
class ValueHasher {
 public:
  void Add(const char* text, size_t length) {
    size_t i = 0;
    for (; i < length && filled_ != 0; ++i) AddByte(static_cast<unsigned char>(text[i]));
    for (; i + 8 <= length; i += 8) {
      uint64_t word;
      std::memcpy(&word, text + i, 8);
      hash_ = MixValueWord(hash_, FoldWord(word));
    }
    if (i < length && filled_ == 0) {  // the last bytes as one part of a word
      pending_ = FoldWord(LdifLoadPart(text + i, length - i));
      filled_ = static_cast<unsigned>(length - i);
      i = length;
    }
    for (; i < length; ++i) AddByte(static_cast<unsigned char>(text[i]));
    length_ += length;
  }
  uint32_t Finish() { return FinishValueHash(hash_, pending_, length_); }

 private:
  void AddByte(unsigned char byte) {
    pending_ |= static_cast<uint64_t>(LdifFoldByte(byte)) << (8 * filled_);
    if (++filled_ == 8) {
      hash_ = MixValueWord(hash_, pending_);
      pending_ = 0;
      filled_ = 0;
    }
  }
  uint64_t hash_ = ValueHashStart();
  uint64_t pending_ = 0;
  unsigned filled_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

uint32_t LdifHashFolded(const char* text, size_t length) {
  return HashFolded(text, length);
}

uint32_t LdifRdnValuesHash(const DirName& components, size_t begin, size_t end) {
  ValueHasher hasher;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) hasher.Add("+", 1);
    hasher.Add(components[i].value.data(), components[i].value.size());
  }
  return hasher.Finish();
}

bool LdifLeafValuesHash(const char* rdn, uint32_t length, uint32_t* hash, DirName* scratch) {
  std::string_view type, value;
  if (SplitPlainRdn(rdn, length, &type, &value)) {
    *hash = LdifHashFolded(value.data(), value.size());
    return true;
  }
  std::string error;
  scratch->clear();
  if (!ParseLdapRdn(std::string_view(rdn, length), scratch, &error)) return false;
  *hash = LdifRdnValuesHash(*scratch, 0, scratch->size());
  return true;
}

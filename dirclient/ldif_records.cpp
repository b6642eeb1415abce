// Reading an LDIF file's content records in parallel slices.
#include "dirclient/ldif_records.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dirclient/base64.h"
#include "dirclient/clean_text.h"
#include "dirclient/ldif_classes.h"
#include "dirclient/ldif_dn.h"
#include "dirclient/ldif_memory.h"
#include "dirclient/ldif_parallel.h"
#include "dirclient/names.h"

namespace {

constexpr size_t kBytesPerThread = 4 << 20;  // at least, for each reading thread
// The file is cut into slices that the threads take as they are done with the last: entries are
// seldom spread evenly over a file's bytes (a long chain's names grow with its depth), and
// processors are not all equally fast. Each slice is a share of what the slices before it left,
// no larger than a most and no smaller than a least, so that the threads end at about the same
// time.
constexpr size_t kSliceShareOfRest = 4, kMinSliceBytes = 1 << 20, kMaxSliceBytes = 8 << 20;
// Reading the records is most of the work of opening a file, and goes faster with every
// processor there is, up to this many.
constexpr size_t kMaxReaders = 16;
// Each thread reads its slices through a buffer of its own, in pieces cut at blank lines; a
// record longer than the buffer makes it grow. Only the DN texts are kept, in chunks.
constexpr size_t kReadBytes = 256 << 10;
constexpr size_t kReadSlack = 64;  // room after a piece, so that a line is read 64 bytes at a time
constexpr size_t kArenaChunkBytes = 32 << 20;
// A DN whose parent's name is this long may be the end of one kept before (see KeptEnding); one
// this long kept whole gets room for its children's heads before it.
constexpr size_t kSharedEndBytes = 256, kRoomBytes = 256;
// A thread whose key cache holds this many parents (2.4 MB of slots) or more finds them in memory
// rather than in its processor's caches: its records are added one record late (AddPending).
constexpr size_t kDeferSlots = 16384;
size_t deferSlots = kDeferSlots;  // SetLdifEntriesAddedLateForTesting

// An attribute name (or other word) equals a small-letter word without regard to case.
template <size_t N>
bool NameIs(const char* name, size_t length, const char (&wanted)[N]) {
  if (length != N - 1) return false;
  for (size_t i = 0; i < N - 1; ++i)
    if (LdifFoldByte(static_cast<unsigned char>(name[i])) != static_cast<unsigned char>(wanted[i]))
      return false;
  return true;
}

// Whether a name of N - 1 bytes is the small-letter word wanted without regard to case: wanted
// holds letters only, so that setting the 0x20 bit of each byte folds it exactly.
template <size_t N>
bool LettersAre(const char* name, const char (&wanted)[N]) {
  constexpr size_t kLength = N - 1;
  constexpr uint64_t kSmall = 0x2020202020202020ull;
  uint64_t a = 0, b = 0;
  if constexpr (kLength >= 8) {
    for (size_t i = 0; i + 8 < kLength; i += 8) {
      std::memcpy(&a, name + i, 8);
      std::memcpy(&b, wanted + i, 8);
      if ((a | kSmall) != b) return false;
    }
    std::memcpy(&a, name + kLength - 8, 8);
    std::memcpy(&b, wanted + kLength - 8, 8);
    return (a | kSmall) == b;
  } else {
    std::memcpy(&a, name, kLength);
    std::memcpy(&b, wanted, kLength);
    return (a | (kSmall >> (64 - 8 * kLength))) == b;
  }
}

#if defined(__SSE2__)
// The bits of the bytes equal to c among 32: those of low, then those of high.
[[gnu::always_inline]] inline uint32_t BitsOf(__m128i low, __m128i high, char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, wanted))) |
         static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, wanted))) << 16;
}
// The bits of the bytes equal to c among the 32 at p.
[[gnu::always_inline]] inline uint32_t BitsOf(const char* p, char c) {
  return BitsOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), c);
}
#endif

// The end of the line at p (its '\n', or end), and *nameEnd where its first ':' or ';' is (or the
// line's end). The text has kReadSlack bytes of room after end, so that 32 bytes are read at once,
// and 32 more twice where the line is longer; a piece ends with a newline or else its room holds
// zeros (see ReadSlice), so that what lies past end is never taken for the line's.
[[gnu::always_inline]] inline const char* ScanLine(const char* p, const char* end,
                                                   const char** nameEnd) {
#if defined(__SSE2__)
  const size_t room = static_cast<size_t>(end - p);
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const uint32_t newlines = BitsOf(low, high, '\n');
  // ':' and ';' differ in their lowest bit only.
  const __m128i one = _mm_set1_epi8(1);
  const uint32_t separators = BitsOf(_mm_or_si128(low, one), _mm_or_si128(high, one), ';');
  if (newlines != 0) {
    *nameEnd = p + LdifFirstBit(separators | newlines);  // the line's end when it comes first
    return p + LdifFirstBit(newlines);
  }
  // Most longer lines end in the next 64 bytes, which kReadSlack leaves room to read too (32 of
  // them past the room's start at most).
  const char* lineEnd = end;
  if (room > 32) {
    const uint32_t more = BitsOf(p + 32, '\n');
    if (more != 0) {
      lineEnd = p + 32 + LdifFirstBit(more);
    } else if (room > 64) {
      const uint32_t further = BitsOf(p + 64, '\n');
      if (further != 0) {
        lineEnd = p + 64 + LdifFirstBit(further);
      } else if (room > 96) {
        const char* newline = static_cast<const char*>(std::memchr(p + 96, '\n', room - 96));
        if (newline != nullptr) lineEnd = newline;
      }
    }
  }
  if (separators != 0) {
    *nameEnd = p + LdifFirstBit(separators);
    return lineEnd;
  }
  const char* q = p + (room < 32 ? room : 32);
#else
  const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
  const char* lineEnd = newline == nullptr ? end : newline;
  const char* q = p;
#endif
  while (q < lineEnd && *q != ':' && *q != ';') ++q;
  *nameEnd = q;
  return lineEnd;
}

// Reads up to bytes from offset; fewer only where the file ends (it was cut since it was opened),
// -1 with errno on a read error.
ssize_t ReadAt(int fd, char* into, size_t bytes, uint64_t offset) {
  size_t got = 0;
  while (got < bytes) {
    const ssize_t read = pread(fd, into + got, bytes - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return -1;
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  return static_cast<ssize_t>(got);
}

// Where the blank line that begins the next slice starts: after the first newline of
// text[from, end) that a blank line follows; end when there is none.
size_t NextCut(const char* text, size_t from, size_t end) {
  while (from < end) {
    const char* newline = static_cast<const char*>(std::memchr(text + from, '\n', end - from));
    if (newline == nullptr) return end;
    const size_t after = static_cast<size_t>(newline - text) + 1;
    if (after < end && (text[after] == '\n' ||
                        (text[after] == '\r' && after + 1 < end && text[after + 1] == '\n')))
      return after;
    from = after;
  }
  return end;
}

// The last cut of text[0, end) past its first byte, or 0.
size_t LastCut(const char* text, size_t end) {
  size_t limit = end > 0 ? end - 1 : 0;  // a newline at limit or later has nothing after it
  while (limit > 0) {
    const char* newline = static_cast<const char*>(memrchr(text, '\n', limit));
    if (newline == nullptr) return 0;
    const size_t after = static_cast<size_t>(newline - text) + 1;
    if (text[after] == '\n' || (text[after] == '\r' && after + 1 < end && text[after + 1] == '\n'))
      return after;
    limit = after - 1;
  }
  return 0;
}

// The file's cut (NextCut) at or after offset from, read in windows of *window, the first small
// (most records are); *fileEnd moves to where the file ends when it was cut since it was opened.
// -1 with errno on a read error.
int64_t FindCut(int fd, uint64_t from, uint64_t* fileEnd, std::vector<char>* window) {
  constexpr size_t kFirstWindow = 4 << 10, kWindow = 64 << 10;
  window->resize(kWindow);
  for (size_t size = kFirstWindow; from < *fileEnd; size = kWindow) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, *fileEnd - from));
    const ssize_t got = ReadAt(fd, window->data(), wanted, from);
    if (got < 0) return -1;
    const size_t have = static_cast<size_t>(got);
    if (have < wanted) *fileEnd = from + have;
    const size_t cut = NextCut(window->data(), 0, have);
    if (cut < have) return static_cast<int64_t>(from + cut);
    if (from + have == *fileEnd) break;
    from += have > 2 ? have - 2 : 1;  // a newline in the last two bytes is looked at again
  }
  return static_cast<int64_t>(*fileEnd);
}

// A cache line's bytes: what the reading threads write for every record (the ends of their
// tables, their slice's last class list) lies in lines of its own, never beside another
// thread's, which would take the line away at every record.
constexpr size_t kCacheLine = 64;

// What one thread's reader keeps of all its slices: their records, one slice after another,
// and the DN texts, in chunks that never move.
struct alignas(kCacheLine) ReaderYield {
  LdifRecordTable records;
  std::vector<uint8_t> lineSteps;
  std::deque<MappedMemory> arena;
};

// What one slice of the file yields.
struct alignas(kCacheLine) Slice {
  int fd = -1;
  uint64_t begin = 0, end = 0;  // where it lies in the file
  bool fileStart = false;
  // Its records: line numbers local to the slice, class lists' numbers.
  size_t reader = 0;                    // whose yield holds them
  size_t firstRecord = 0, records = 0;  // where they lie there
  size_t firstStep = 0, steps = 0;      // and their line steps
  ClassLists classLists;
  std::vector<std::pair<uint32_t, std::string>> schemaDefinitions;  // the subschema's, by line
  uint32_t newlines = 0;
  bool cut = false;  // the file ended before the slice did: it was cut since it was opened
  int readError = 0;
  bool failed = false;
  uint32_t errorLine = 0;
  std::string errorReason;
};

// Reads the records of slices, one after another; what it knows of the parents met so far is
// kept from one slice to the next.
class SliceReader {
 public:
  // Keeps the records and DN texts in *yield; textBytes is about how much text it will read.
  SliceReader(size_t textBytes, ReaderYield* yield)
      : yield_(yield), textBytes_(textBytes), keys_(textBytes) {}
  void Run(size_t reader, Slice* slice);

 private:
  void ReadSlice();
  bool Fail(uint32_t line, std::string reason) {
    slice_->failed = true;
    slice_->errorLine = line;
    slice_->errorReason = std::move(reason);
    return false;
  }
  // Reads the records of one piece, [begin, end_), all of whose records end in it.
  bool ReadPiece(const char* begin);
  enum class Simple { kRead, kFailed, kNot };
  // Reads the common record quickly: a dn: line, objectClass: lines and others skipped, none of
  // them folded or base64, nothing to refuse. kNot, with nothing read, for every other record.
  template <bool kDefer>
  Simple ReadSimpleRecord(const char** position, uint32_t* line);
  // Adds the entry of the simple record read last, if it waits: each waits until the next record
  // is read, so that its parent's lookup finds the key cache's set and slot fetched. False when
  // it fails. Called before any other record is read, and at the end of each piece.
  bool AddPending();
  bool ReadRecord(const char** position, uint32_t* line);
  // Adds the entry of the DN, kept already or still in the buffer; its leaf split where the
  // reader split it already (else nullptr). Its parent is looked for as prefetchedTag_ says.
  bool AddEntry(std::string_view dn, bool kept, uint32_t line, const LdifLeafSplit* leaf = nullptr);
  // AddEntry for most entries, in fewer steps: the DN in the piece, its leaf split and short
  // (LdifShortLeaf) and its parent prefetched (parentTag) as the reader read its record, the
  // parent found; the others go AddEntry's way.
  bool AddCommonEntry(std::string_view dn, uint32_t line, const LdifLeafSplit& split,
                      uint64_t parentTag);
  // What AddEntry and AddCommonEntry do once the DN's facts are known and its text is kept. The
  // record is added by push_back for the common entries alone, so that it is inlined there.
  template <bool kCommon>
  bool AddRecord(std::string_view dn, std::string_view text, const char* parentText,
                 const LdifLeafSplit& split, const LdifNameFacts& facts, uint32_t line);
  // Keeps the text, with room bytes free before it (see roomBegin_).
  std::string_view Keep(std::string_view text, size_t room = 0);
  // Keep for a text in the piece, whose room lets bytes past it be read: copied 16 bytes a step
  // where the chunk has room for the last step's excess.
  std::string_view KeepFromPiece(std::string_view text);
  // Where the text ends a long DN kept whole, or nullptr.
  const char* KeptEnding(std::string_view text) const {
    if (text.size() > longest_.size()) return nullptr;
    const char* at = longest_.data() + longest_.size() - text.size();
    return std::memcmp(at, text.data(), text.size()) == 0 ? at : nullptr;
  }

  ReaderYield* yield_;
  size_t textBytes_;
  Slice* slice_ = nullptr;
  std::vector<char> buffer_ = std::vector<char>(kReadBytes + kReadSlack);
  const char* end_ = nullptr;
  uint32_t line_ = 1;
  bool first_ = false;  // nothing but blank lines and comments read yet
  std::string scratch_;
  ClassKey classKey_;  // the record's objectClass values, as ClassLists keys them
  struct Pending {
    std::string_view dn;  // in the buffer
    uint32_t line = 0;
    bool waiting = false;
    bool split = false;  // leaf holds its split
    LdifLeafSplit leaf;
  };
  Pending pending_;   // the simple record whose entry is not added yet; classKey_ holds its key
  ClassKey nextKey_;  // the key of the simple record being read
  std::vector<std::pair<uint32_t, std::string>> schemaValues_;
  LdifNameScratch nameScratch_;
  LdifKeyCache keys_;
  std::string_view longest_;  // the longest DN kept whole
  // Room left before the long DN kept whole last, or the DN last written there: a child's head
  // written there makes its DN whole too, so that a chain's names read in tree order share
  // their text as well.
  char* roomBegin_ = nullptr;
  char* roomEnd_ = nullptr;
  char* textAt_ = nullptr;   // where the next text kept goes, in the arena's last chunk
  char* textEnd_ = nullptr;  // and where that chunk ends
  uint32_t lastLine_ = 1;    // where the slice's record before began (1 before the first)
  // What the key cache's Prefetch of the parent of the DN that AddEntry adds next returned, or
  // kNotPrefetched: Prefetch never returns it (its tags are odd).
  static constexpr uint64_t kNotPrefetched = 2;
  uint64_t prefetchedTag_ = kNotPrefetched;
  // Whether the key cache holds deferSlots parents or more, so that entries are added late; the
  // cache grows only where AddEntry adds an entry, which says so.
  bool deferring_ = deferSlots == 0;
};

// Whether text[0, length) holds only bytes 1 to 127, 16 bytes at a time; the last bytes are read
// as overlapping words.
bool PlainAscii(const char* text, size_t length) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighBits = 0x8080808080808080u;
  const auto plainWord = [](uint64_t word) {
    return ((word | ((word - kOnes) & ~word)) & kHighBits) == 0;  // no high bit, no NUL
  };
  size_t i = 0;
#if defined(__SSE2__)
  const auto plainChunk = [](const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return (_mm_movemask_epi8(bytes) |
            _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) == 0;
  };
  for (; i + 16 <= length; i += 16)
    if (!plainChunk(text + i)) return false;
  if (i == length) return true;
  if (length >= 16) return plainChunk(text + length - 16);
#endif
  uint64_t word;
  for (; i + 8 <= length; i += 8) {
    std::memcpy(&word, text + i, 8);
    if (!plainWord(word)) return false;
  }
  if (i == length) return true;
  if (length >= 8) {
    std::memcpy(&word, text + length - 8, 8);
    return plainWord(word);
  }
  // Fewer than eight bytes: the bytes past them read as 1, which is plain.
  const size_t count = length - i;
  return plainWord(LdifLoadPart(text + i, count) | (kOnes << (8 * count)));
}

// Why a DN or an objectClass value cannot be read; null when it can. Most values are ASCII
// without NUL.
const char* UnreadableValue(std::string_view value) {
  if (value.empty()) return "is empty";
  if (PlainAscii(value.data(), value.size())) return nullptr;
  if (std::memchr(value.data(), '\0', value.size()) != nullptr) return "holds a NUL byte";
  // A plain byte ends every character before it: each run of bytes past 127 is read alone, the
  // plain bytes between them skipped a word at a time.
  const char* text = value.data();
  const size_t length = value.size();
  for (size_t at = 0; at < length;) {
    uint64_t word;
    while (at + 8 <= length && (std::memcpy(&word, text + at, 8), word & 0x8080808080808080u) == 0)
      at += 8;
    while (at < length && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    size_t runEnd = at;
    while (runEnd < length && static_cast<unsigned char>(text[runEnd]) >= 0x80) ++runEnd;
    if (!IsValidUtf8(value.substr(at, runEnd - at))) return "is not valid UTF-8";
    at = runEnd;
  }
  return nullptr;
}

// PlainAscii for a value text[from, to), not empty, in a piece, whose kReadSlack bytes of room
// after it let it be read 32 bytes at a time: most values take one step.
[[gnu::always_inline]] inline bool PlainInPiece(const char* from, const char* to) {
#if defined(__SSE2__)
  const auto unplain = [](const char* at) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(low, zero)))) |
           static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(high, _mm_cmpeq_epi8(high, zero))))
               << 16;
  };
  for (; to - from > 32; from += 32)
    if (unplain(from) != 0) return false;
  // Most often the bytes past the value are plain too: the value's are then told at once.
  const uint32_t bits = unplain(from);
  const uint64_t inValue = (uint64_t{1} << (to - from)) - 1;  // to - from is 1 to 32 here
  return bits == 0 || (bits & inValue) == 0;
#else
  return PlainAscii(from, static_cast<size_t>(to - from));
#endif
}

// The value of a line kept, after the name that ends at nameEnd: on this line alone, not base64,
// readable. False when it is not. A line's end is followed by a byte of the piece or of its room
// (ReadSlice), so that the bytes past the name and past the line are read without asking where
// the piece ends.
[[gnu::always_inline]] inline bool KeptValue(const char* nameEnd, const char* lineEnd,
                                             const char* next, std::string_view* value) {
  const char* valueStart = nameEnd + 1;
  if (*valueStart == ':' || *next == ' ') return false;  // base64, or folded
  while (*valueStart == ' ') ++valueStart;
  const char* valueEnd = lineEnd[-1] == '\r' ? lineEnd - 1 : lineEnd;
  while (valueEnd > valueStart && valueEnd[-1] == ' ') --valueEnd;
  if (valueEnd == valueStart) return false;
  *value = std::string_view(valueStart, static_cast<size_t>(valueEnd - valueStart));
  // Most values are plain ASCII.
  return PlainInPiece(valueStart, valueEnd) || UnreadableValue(*value) == nullptr;
}

// The first letter (small) of the attribute names that a simple record looks at, by their
// length modulo 32: dn, changetype, objectClass, objectClasses, structuralObjectClass. Other
// names are skipped after one look-up.
constexpr char kWatchedNameStart[32] = {0,   0, 'd', 0, 0, 0, 0, 0, 0, 0, 'c',
                                        'o', 0, 'o', 0, 0, 0, 0, 0, 0, 0, 's'};

// The bytes that a line of a record seldom starts with and that ask for a look: a line's end
// ('\n', '\r': a blank line), a continuation (' ') and a comment ('#'), none past '#'.
struct LineStarts {
  bool special[256];
  constexpr LineStarts() : special() {
    for (char c : {'\n', '\r', ' ', '#'}) special[static_cast<unsigned char>(c)] = true;
  }
};
constexpr LineStarts kLineStarts;

void SliceReader::Run(size_t reader, Slice* slice) {
  slice_ = slice;
  slice->reader = reader;
  slice->firstRecord = yield_->records.size();
  slice->firstStep = yield_->lineSteps.size();
  lastLine_ = 1;
  line_ = 1;
  ReadSlice();
  slice->records = yield_->records.size() - slice->firstRecord;
  slice->steps = yield_->lineSteps.size() - slice->firstStep;
}

void SliceReader::ReadSlice() {
  first_ = slice_->fileStart;
  std::vector<char>& buffer = buffer_;
  size_t kept = 0;  // bytes of a piece not read yet, at the start of the buffer
  uint64_t offset = slice_->begin;
  bool start = true;
  while (true) {
    size_t room = buffer.size() - kReadSlack;
    if (kept == room) {  // a record longer than the buffer
      room *= 2;
      buffer.resize(room + kReadSlack);
    }
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(room - kept, slice_->end - offset));
    const ssize_t got = ReadAt(slice_->fd, buffer.data() + kept, wanted, offset);
    if (got < 0) {
      slice_->readError = errno;
      return;
    }
    offset += static_cast<uint64_t>(got);
    const size_t have = kept + static_cast<size_t>(got);
    bool last = offset == slice_->end;
    if (static_cast<size_t>(got) < wanted) {
      slice_->cut = true;
      last = true;
    }
    // A piece but the last ends with a newline; the room after the last is cleared, so that
    // ScanLine finds no line's end there.
    const size_t piece = last ? have : LastCut(buffer.data(), have);
    if (last) std::memset(buffer.data() + have, 0, kReadSlack);
    if (piece == 0 && !last) {
      kept = have;
      continue;
    }
    const char* begin = buffer.data();
    end_ = begin + piece;
    if (start && first_ && piece >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0)
      begin += 3;  // a UTF-8 byte order mark
    start = false;
    if (!ReadPiece(begin)) return;
    if (last) break;
    kept = have - piece;
    std::memmove(buffer.data(), buffer.data() + piece, kept);
  }
  slice_->newlines = line_ - 1;
}

bool SliceReader::ReadPiece(const char* position) {
  const char* end = end_;
  uint32_t& line = line_;
  keys_.ForgetHint();  // of texts of the piece before, whose bytes the buffer no longer holds
  while (position < end) {
    // Blank lines and comments between records (their first bytes come before letters).
    char c = *position;
    if (static_cast<unsigned char>(c) <= '#') {
      if (c == '\n' || (c == '\r' && position + 1 < end && position[1] == '\n')) {
        position += c == '\n' ? 1 : 2;
        ++line;
        continue;
      }
      if (c == '#') {
        do {
          const char* newline =
              static_cast<const char*>(std::memchr(position, '\n', end - position));
          position = newline == nullptr ? end : newline + 1;
          ++line;
        } while (position < end && *position == ' ');
        continue;
      }
    }
    if (first_) {
      first_ = false;
      if (size_t(end - position) >= 8 && NameIs(position, 8, "version:")) {
        const char* newline = static_cast<const char*>(std::memchr(position, '\n', end - position));
        std::string_view value(position + 8, (newline == nullptr ? end : newline) - position - 8);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
          value.remove_suffix(1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (value != "1") return Fail(line, "only LDIF version 1 is read");
        position = newline == nullptr ? end : newline + 1;
        ++line;
        continue;
      }
    }
    // Once the parents met are too many for the processor's caches, each entry is added after
    // the next record is read (see AddPending); until then, at once.
    const Simple simple = deferring_ ? ReadSimpleRecord<true>(&position, &line)
                                     : ReadSimpleRecord<false>(&position, &line);
    if (simple == Simple::kFailed) return false;
    if (simple == Simple::kNot && (!AddPending() || !ReadRecord(&position, &line))) return false;
  }
  return AddPending();
}

template <bool kDefer>
SliceReader::Simple SliceReader::ReadSimpleRecord(const char** position, uint32_t* line) {
  const char* end = end_;
  const char* p = *position;
  ClassKey& key = kDefer ? nextKey_ : classKey_;
  key.Clear();

  // The dn: line. Its leaf is split here, where the piece's room lets it be read in fewer steps
  // (a DN that does not split is refused by AddEntry). The parent is looked for once the record
  // is read: its set is fetched meanwhile.
  const char* nameEnd;
  // A line's next is one past end where the piece ends without a newline (its room is read
  // there as a zero); the position handed back is kept within the piece.
  const char* lineEnd = ScanLine(p, end, &nameEnd);
  const char* next = lineEnd + 1;
  std::string_view dn;
  if (nameEnd - p != 2 || !LettersAre(p, "dn") || *nameEnd != ':' || nameEnd[1] == '<' ||
      !KeptValue(nameEnd, lineEnd, next, &dn) || NameIs(dn.data(), dn.size(), "cn=schema") ||
      NameIs(dn.data(), dn.size(), "cn=subschema"))
    return Simple::kNot;
  LdifLeafSplit leaf;
  bool canonical;
  const LdifLeafSplit* split = LdifSplitLeafWithRoom(dn, &leaf, &canonical) ? &leaf : nullptr;
  uint64_t parentTag = 0;
  const bool prefetched = split != nullptr && split->parentStart < dn.size();
  // Added at once, the entry finds its parent by the tag; added late, by the hint.
  if (prefetched) parentTag = keys_.Prefetch<kDefer>(dn.substr(split->parentStart));
  bool parentSlotWanted = parentTag != 0;
  p = next;
  uint32_t lines = 1;

  while (p < end) {
    const char c = *p;
    if (static_cast<unsigned char>(c) <= '#' &&
        kLineStarts.special[static_cast<unsigned char>(c)]) {
      // The blank line that ends the record, told by its first bytes (the room after the piece
      // is read where it ends).
      if (c == '\n' || (c == '\r' && (p[1] == '\n' || p + 1 == end))) {
        p += c == '\r' ? 2 : 1;
        ++lines;
        break;
      }
      if (c == ' ' || c == '#') {  // a continuation of a line not kept, or a comment
        p = ScanLine(p, end, &nameEnd) + 1;
        ++lines;
        continue;
      }
    }
    lineEnd = ScanLine(p, end, &nameEnd);
    next = lineEnd + 1;
    if (*nameEnd != ':' || nameEnd[1] == '<') return Simple::kNot;  // options, no ':', a URL
    const size_t nameLength = static_cast<size_t>(nameEnd - p);
    if ((c | 0x20) == kWatchedNameStart[nameLength % 32]) {
      if (nameLength == 11 && LettersAre(p, "objectclass")) {
        if (!kDefer && parentSlotWanted) {  // the set fetched at the dn: line is there by now
          keys_.PrefetchSlot(parentTag);
          parentSlotWanted = false;
        }
        std::string_view value;
        if (!KeptValue(nameEnd, lineEnd, next, &value) ||
            NameIs(value.data(), value.size(), "subschema") ||
            NameIs(value.data(), value.size(), "subentry"))
          return Simple::kNot;
        key.AppendValueWithRoom(value.data(), value.size());  // the piece has room after it
      } else if ((nameLength == 2 && LettersAre(p, "dn")) ||
                 (nameLength == 10 && LettersAre(p, "changetype")) ||
                 (nameLength == 13 && LettersAre(p, "objectclasses")) ||
                 (nameLength == 21 && LettersAre(p, "structuralobjectclass"))) {
        return Simple::kNot;
      }
    }
    p = next;
    ++lines;
  }
  const uint32_t recordLine = *line;
  *position = p < end ? p : end;
  *line += lines;
  if constexpr (!kDefer) {
    // Nothing was looked for or kept since the parent was prefetched.
    // A canonical leaf of a DN of 16 bytes or more is short (LdifShortLeaf).
    const bool added = prefetched && canonical && dn.size() >= 16
                           ? AddCommonEntry(dn, recordLine, leaf, parentTag)
                           : AddEntry(dn, false, recordLine, split);
    return added ? Simple::kRead : Simple::kFailed;
  }
  // The record before is added now: the slot of its parent was fetched while this record was
  // read. Then this record's slot is fetched, its set being there by now, and it waits for the
  // next record.
  const bool added = AddPending();
  if (parentSlotWanted) keys_.PrefetchSlot(parentTag);
  pending_ = Pending{dn, recordLine, true, split != nullptr, leaf};
  classKey_.Swap(nextKey_);  // for AddEntry, which notes classKey_
  return added ? Simple::kRead : Simple::kFailed;
}

bool SliceReader::AddPending() {
  if (!pending_.waiting) return true;
  pending_.waiting = false;
  return AddEntry(pending_.dn, false, pending_.line, pending_.split ? &pending_.leaf : nullptr);
}

std::string_view SliceReader::Keep(std::string_view text, size_t room) {
  const size_t bytes = room + text.size();
  if (static_cast<size_t>(textEnd_ - textAt_) < bytes) {
    MappedMemory& chunk = yield_->arena.emplace_back();
    // The texts kept never take more than the bytes read: a small file gets a small chunk.
    if (!chunk.Map(std::max(std::min(kArenaChunkBytes, textBytes_), bytes))) throw std::bad_alloc();
    textAt_ = static_cast<char*>(chunk.data());
    textEnd_ = textAt_ + chunk.bytes();
  }
  char* const at = textAt_ + room;  // the room is left as it is: it is written before it is read
  std::memcpy(at, text.data(), text.size());
  textAt_ = at + text.size();
  if (room != 0) {
    roomBegin_ = at - room;
    roomEnd_ = at;
  }
  return std::string_view(at, text.size());
}

inline std::string_view SliceReader::KeepFromPiece(std::string_view text) {
  char* const at = textAt_;
  if (static_cast<size_t>(textEnd_ - at) < text.size() + 32) return Keep(text);
  LdifCopyInSteps(at, text.data(), text.size());
  textAt_ = at + text.size();
  return std::string_view(at, text.size());
}

// Reads one record from *position (its first line) up to the blank line after it.
bool SliceReader::ReadRecord(const char** position, uint32_t* line) {
  const char* end = end_;
  const char* p = *position;
  uint32_t recordLine = *line;

  std::string_view dn;
  std::string_view structuralClass;
  bool hasStructural = false, subschemaClass = false;
  bool resultRecord = false;   // ldapsearch's closing record: search:, result: and the like
  std::string structuralCopy;  // only for a folded or base64 value
  classKey_.Clear();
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
      dn = Keep(value);
    } else if (isClass || isStructural) {
      if (const char* why = UnreadableValue(value))
        return Fail(valueLine, std::string(isClass ? "an objectClass" : "a structuralObjectClass") +
                                   " value " + why);
      if (isClass) {
        if (NameIs(value.data(), value.size(), "subschema") ||
            NameIs(value.data(), value.size(), "subentry"))
          subschemaClass = true;
        classKey_.AppendValue(value);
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
  if (hasStructural) classKey_.AppendStructural(structuralClass);
  return AddEntry(dn, true, recordLine);
}

bool SliceReader::AddEntry(std::string_view dn, bool kept, uint32_t line,
                           const LdifLeafSplit* leaf) {
  const uint64_t parentTag = prefetchedTag_;
  prefetchedTag_ = kNotPrefetched;
  if (dn.size() >= 0xFFFFFFF0u) return Fail(line, "a DN too long");
  LdifLeafSplit ownSplit;
  LdifNameFacts facts;
  if (leaf == nullptr) {
    if (!LdifSplitLeaf(dn, &ownSplit)) return Fail(line, "a malformed DN: " + QuotedForMessage(dn));
    leaf = &ownSplit;
  }
  const LdifLeafSplit& split = *leaf;
  // Where a parent read before is kept, only the head of the DN is kept, with a pointer to it.
  const std::string_view parent = dn.substr(split.parentStart);
  const char* parentText = nullptr;
  const LdifKeyCache::Kept* parentKept = kept || parent.empty() ? nullptr
                                         : parentTag != kNotPrefetched
                                             ? keys_.FindPrefetched(parent, parentTag, &parentText)
                                             : keys_.Find(parent, &parentText);
  std::string_view text = dn;
  bool whole = kept;  // text is the whole DN, kept where it stays
  if (!kept && parentKept == nullptr && parent.size() >= kSharedEndBytes) {
    // Along a chain, each name is the end of those below it: one kept whole holds the others.
    if (const char* shared = KeptEnding(dn)) {
      text = std::string_view(shared, dn.size());
      whole = true;
    } else {
      const char* sharedParent = KeptEnding(parent);
      // The parent read as an entry is kept in the cache, where this entry's reading finds it.
      if (sharedParent != nullptr && LdifReadName(std::string_view(sharedParent, parent.size()),
                                                  &facts, &nameScratch_, &keys_))
        parentKept = keys_.Find(parent, &parentText);
    }
  }
  if (whole) {
    parentText = text.data() + split.parentStart;
  } else if (parentKept != nullptr) {
    if (parentText == roomEnd_ && split.parentStart <= size_t(roomEnd_ - roomBegin_)) {
      // Written in the room before its parent's name, the DN is whole: its children find it.
      roomEnd_ -= split.parentStart;
      std::memcpy(roomEnd_, dn.data(), split.parentStart);
      text = std::string_view(roomEnd_, dn.size());
      whole = true;
    } else {
      text = KeepFromPiece(dn.substr(0, split.parentStart));  // not kept: dn is in the piece
    }
  } else {
    text = Keep(dn, dn.size() >= kSharedEndBytes ? kRoomBytes : 0);
    parentText = text.data() + split.parentStart;
    whole = true;
    if (dn.size() > longest_.size()) longest_ = text;
  }
  if (kept && dn.size() > longest_.size()) longest_ = text;
  if (!LdifReadName(whole ? text : dn, split, parentKept, whole, &facts, &nameScratch_, &keys_))
    return Fail(line, "a malformed DN: " + QuotedForMessage(dn));
  deferring_ = keys_.Slots() >= deferSlots;  // parents kept here (AddCommonEntry keeps none)
  return AddRecord<false>(dn, text, parentText, split, facts, line);
}

bool SliceReader::AddCommonEntry(std::string_view dn, uint32_t line, const LdifLeafSplit& split,
                                 uint64_t parentTag) {
  const std::string_view parent = dn.substr(split.parentStart);  // not empty, being prefetched
  const char* parentText;
  const LdifKeyCache::Kept* parentKept = keys_.FindPrefetched(parent, parentTag, &parentText);
  if (parentKept == nullptr || parentText == roomEnd_ || dn.size() >= 0xFFFFFFF0u) {
    prefetchedTag_ = parentTag;  // AddEntry finds the parent again, as it was found here
    return AddEntry(dn, false, line, &split);
  }
  // LdifReadName's way for a short leaf whose DN is not kept as the entry read last.
  LdifNameFacts facts;
  LdifShortLeafFacts(dn.data(), split.leaf, *parentKept, &facts);
  // Only the head of the DN is kept, with a pointer to its parent's name.
  return AddRecord<true>(dn, KeepFromPiece(dn.substr(0, split.parentStart)), parentText, split,
                         facts, line);
}

template <bool kCommon>
[[gnu::always_inline]] inline bool SliceReader::AddRecord(
    std::string_view dn, std::string_view text, const char* parentText, const LdifLeafSplit& split,
    const LdifNameFacts& facts, uint32_t line) {
  const int64_t parentOffset = parentText - text.data();
  const size_t headGap = split.parentStart - facts.rdnLength;
  if (parentOffset != static_cast<int32_t>(parentOffset) ||
      (parentOffset != static_cast<int64_t>(split.parentStart) && headGap >= kLdifWholeHead)) {
    // The parent's name lies too far from the head for a record to tell, or the head's blanks
    // are too many: the DN is kept whole.
    text = Keep(dn);
    parentText = text.data() + split.parentStart;
  }
  const int32_t recordParentOffset = static_cast<int32_t>(parentText - text.data());
  const uint32_t recordHeadGap = recordParentOffset == static_cast<int64_t>(split.parentStart)
                                     ? kLdifWholeHead
                                     : static_cast<uint32_t>(headGap);
  std::vector<uint8_t>& steps = yield_->lineSteps;
  const uint32_t step = line - lastLine_;
  if (step < kLdifLongLineStep) {
    steps.push_back(static_cast<uint8_t>(step));
  } else {
    steps.push_back(kLdifLongLineStep);
    for (int shift = 0; shift < 32; shift += 8)
      steps.push_back(static_cast<uint8_t>(step >> shift));
  }
  lastLine_ = line;
  const uint32_t classList = NoteClassList(&slice_->classLists, classKey_);
  if (classList >= (1u << 24)) return Fail(line, "too many entries");  // see LdifRecord
  // Put together once all of it is known, so that it is written straight to its place.
  const auto record = [&] {
    return LdifRecord{text.data(),
                      facts.key,
                      facts.parentKey,
                      recordParentOffset,
                      static_cast<uint32_t>(dn.size() - split.parentStart),
                      facts.rdnLength,
                      classList,
                      recordHeadGap};
  };
  LdifRecordTable& records = yield_->records;
  if constexpr (kCommon)
    records.push_back(record());
  else
    records.insert(records.end(), record());
  return true;
}

}  // namespace

void SetLdifEntriesAddedLateForTesting(bool always) {
  deferSlots = always ? 0 : kDeferSlots;
}

LdifClassTable::LdifClassTable() : slots_(64, kLdifNone) {}

uint32_t LdifClassTable::Find(std::string_view name) const {
  uint32_t hash = LdifHashFolded(name.data(), name.size());
  uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
  for (uint32_t slot = hash & mask; slots_[slot] != kLdifNone; slot = (slot + 1) & mask) {
    uint32_t id = slots_[slot];
    if (hashes_[id] == hash && (names_[id] == name || DirNamesEqual(names_[id], name))) return id;
  }
  return kLdifNone;
}

uint32_t LdifClassTable::IdOf(std::string_view name) {
  if (last_ != kLdifNone && names_[last_] == name) return last_;
  uint32_t found = Find(name);
  if (found == kLdifNone) {
    found = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    hashes_.push_back(LdifHashFolded(name.data(), name.size()));
    if (names_.size() * 2 > slots_.size()) {
      slots_.assign(slots_.size() * 2, kLdifNone);
      for (uint32_t id = 0; id < found; ++id) Insert(id);
    }
    Insert(found);
  }
  last_ = found;
  return found;
}

void LdifClassTable::Insert(uint32_t id) {
  uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
  uint32_t slot = hashes_[id] & mask;
  while (slots_[slot] != kLdifNone) slot = (slot + 1) & mask;
  slots_[slot] = id;
}

void LdifRecords::LinesOf(const std::vector<uint32_t>& ids, std::vector<uint32_t>* lines) const {
  std::vector<std::pair<uint32_t, size_t>> wanted;  // id, place in ids
  for (size_t i = 0; i < ids.size(); ++i) wanted.emplace_back(ids[i], i);
  std::sort(wanted.begin(), wanted.end());
  lines->assign(ids.size(), 0);
  for (size_t w = 0; w < wanted.size();) {
    const LdifRecordSlice& slice = slices[SliceOf(wanted[w].first)];
    const uint8_t* step = slice.lineSteps.data();
    uint32_t line = 1;
    const uint32_t end = slice.firstId + static_cast<uint32_t>(slice.records.size());
    for (uint32_t id = slice.firstId; w < wanted.size() && wanted[w].first < end; ++id) {
      uint32_t more = *step++;
      if (more == kLdifLongLineStep) {
        more = 0;
        for (int shift = 0; shift < 32; shift += 8) more |= uint32_t{*step++} << shift;
      }
      line += more;
      for (; w < wanted.size() && wanted[w].first == id; ++w)
        (*lines)[wanted[w].second] = slice.lineBase + line;
    }
  }
}

// Cuts the file into slices at blank lines, which the reading threads share out, then gives each
// slice the lines before it and the base classes of its class lists: its records keep the
// numbers they were read with, which the tree turns into the whole file's as it reads them.
bool ReadLdifRecords(int fd, uint64_t size, const std::vector<SchemaClass>& schemaFileClasses,
                     LdifRecords* records, uint32_t* errorLine, std::string* errorReason,
                     int* readError) {
  *readError = 0;
  const size_t threads =
      std::min<size_t>({UsableProcessors(), kMaxReaders, size / kBytesPerThread + 1});
  std::vector<Slice> slices;
  std::vector<char> window;
  uint64_t fileEnd = size;
  for (uint64_t start = 0; start < fileEnd || slices.empty();) {
    const uint64_t rest = fileEnd - start;
    uint64_t cut = fileEnd;
    if (rest > 2 * kMinSliceBytes) {
      const uint64_t wanted = std::clamp<uint64_t>(rest / (kSliceShareOfRest * threads),
                                                   kMinSliceBytes, kMaxSliceBytes);
      const int64_t found = FindCut(fd, start + wanted, &fileEnd, &window);
      if (found < 0) {
        *readError = errno;
        return false;
      }
      cut = std::min(static_cast<uint64_t>(found), fileEnd);
    }
    Slice& slice = slices.emplace_back();
    slice.fd = fd;
    slice.begin = start;
    slice.end = cut;
    slice.fileStart = start == 0;
    start = cut;
  }
  size_t sliceCount = slices.size();
  std::vector<ReaderYield> yields(threads);
  LdifSharedParts parts(sliceCount);
  RunParallel(threads, [&](size_t t) {
    const size_t share = static_cast<size_t>(size / threads);
    // Room for twice its share of records: a thread seldom reads more than that.
    yields[t].records.reserve(share / 64 + 16);
    yields[t].lineSteps.reserve(share / 64 + 16);
    SliceReader reader(share, &yields[t]);
    for (size_t i; parts.Next(&i);) reader.Run(t, &slices[i]);
  });

  uint32_t lineBase = 0;
  uint64_t total = 0;
  // A file cut since it was opened ends where the first slice found it ended.
  for (size_t i = 0; i < sliceCount; ++i) {
    if (slices[i].readError != 0) {
      *readError = slices[i].readError;
      return false;
    }
    if (slices[i].cut) {
      sliceCount = i + 1;
      slices.resize(sliceCount);
    }
  }
  records->slices.resize(sliceCount);
  for (size_t i = 0; i < sliceCount; ++i) {
    Slice& slice = slices[i];
    if (slice.failed) {
      *errorLine = lineBase + slice.errorLine;
      *errorReason = slice.errorReason;
      return false;
    }
    records->slices[i].lineBase = lineBase;
    records->slices[i].reader = slice.reader;
    records->slices[i].firstPlace = slice.firstRecord;
    records->slices[i].firstId = static_cast<uint32_t>(std::min<uint64_t>(total + 1, kLdifNone));
    records->slices[i].records = std::span<LdifRecord>(
        yields[slice.reader].records.data() + slice.firstRecord, slice.records);
    records->slices[i].lineSteps = std::span<const uint8_t>(
        yields[slice.reader].lineSteps.data() + slice.firstStep, slice.steps);
    lineBase += slice.newlines;
    total += slice.records;
  }
  if (total >= kLdifNone / 2) {
    *errorLine = lineBase;
    *errorReason = "too many entries";
    return false;
  }
  records->count = static_cast<uint32_t>(total);

  // Every entry's base class, from the whole file's schema and the order its lists run in;
  // class numbers in order of first appearance over the whole file.
  std::vector<std::pair<uint32_t, std::string>> definitions;
  std::vector<const ClassLists*> lists;
  for (size_t i = 0; i < sliceCount; ++i) {
    for (auto& [line, text] : slices[i].schemaDefinitions)
      definitions.emplace_back(line + records->slices[i].lineBase, std::move(text));
    lists.push_back(&slices[i].classLists);
  }
  SchemaModel model;
  uint32_t ownClasses = 0;
  if (!BuildLdifSchema(definitions, schemaFileClasses, &model, &records->schemaNames, &ownClasses,
                       errorLine, errorReason))
    return false;
  std::vector<std::vector<std::string_view>> baseClasses;
  ResolveClassLists(model, ownClasses, lists, &baseClasses);
  for (size_t i = 0; i < sliceCount; ++i)
    for (std::string_view name : baseClasses[i])
      records->slices[i].classOf.push_back(records->classes.IdOf(name));
  for (ReaderYield& yield : yields) {  // a vector moved keeps its elements where they are
    records->storage.push_back(std::move(yield.records));
    records->lineSteps.push_back(std::move(yield.lineSteps));
    records->arenas.push_back(std::move(yield.arena));
  }
  return true;
}

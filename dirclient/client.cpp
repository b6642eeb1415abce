// The client calls: the requester (settings and the open directory), contexts, buffers, filters
// and iterations over a DirectoryEngine.
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dirclient/clean_text.h"
#include "dirclient/dirclient.h"
#include "dirclient/engine.h"
#include "dirclient/failpoints.h"
#include "dirclient/names.h"
#include "dirclient/nls.h"
#include "dirclient/settings.h"

namespace {

constexpr uint32_t kBufferHeaderBytes = 16;  // operation, count, kind, flags
constexpr size_t kMinBufferSize = 64;
constexpr size_t kMaxBufferSize = 1 << 20;
constexpr size_t kMaxEntryTextBytes = 1024;  // a name or class name kept in a buffer, cut there
constexpr size_t kMaxFilterValueBytes = 1024;
// Of a name longer than this, Utf8ToProgramText reads only the start: it hands out at most a
// name area's characters, each at most four bytes of UTF-8 (or two, a control's), and looks at
// the byte after the cut.
constexpr size_t kHandedOutNameBytes = 4 * kNameAreaBytes + 8;

enum class BufferContent : uint32_t {
  kNothing,
  kClassNames,    // u16 length + UTF-8, per class
  kEntryHandles,  // the header only: the handles are kept beside; names are formatted when read
  kEntryNames,    // u16 length + UTF-8 name, formatted at search time
  kFilter,        // u16 length + UTF-8 class name
};

struct Context {
  bool live = false;
  uint32_t flags = kContextFlagsDefault;
  std::string nameContextText;  // as set, UTF-8
  DirName nameContext;          // parsed; empty for [Root]
};

struct Iteration {
  DirectoryContext context = 0;
  bool isSearch = false;
  size_t nextClass = 0;  // class reads
  std::unique_ptr<SearchCursor> cursor;
  DirStatus pendingStatus = kDirSuccess;  // a failure met after a chunk was already filled
};

}  // namespace

struct DirBuffer {
  std::vector<uint8_t> bytes;  // the buffer, its header included
  uint32_t operation = 0;      // of NWDSInitBuf, or of the call that filled it
  BufferContent content = BufferContent::kNothing;
  uint32_t count = 0;  // entries
  uint32_t flags = 0;  // the context's flags when it was filled
  uint32_t readIndex = 0;
  size_t readOffset = kBufferHeaderBytes;
  std::string filterClass;        // UTF-8, for a filter buffer
  std::vector<uint32_t> handles;  // one engine handle per entry, for kEntryHandles
};

struct FilterCursor {
  struct Token {
    uint16_t token;
    void* original;  // the caller's value, handed to the release routine
  };
  std::vector<Token> tokens;
  std::string className;  // the value of the name token, as given
  bool complete = false;
};

namespace {

// The schema's class names as Utf8ToProgramText hands them out, folded, for one spelling of texts.
struct ClassSpellings {
  bool built = false;
  bool local = false;   // in the local code page
  bool tables = false;  // with the code page tables loaded
  std::unordered_map<std::string, size_t> byHandedOut;
};

struct ClientState {
  bool initialised = false;
  RequesterSettings settings;
  std::unique_ptr<DirectoryEngine> engine;
  std::string requesterContextText = std::string(kRootName);
  DirName requesterContext;
  std::vector<Context> contexts;
  std::unordered_set<DirBuffer*> buffers;
  std::unordered_set<FilterCursor*> filters;
  std::map<int32_t, Iteration> iterations;
  int32_t nextIteration = 1;
  bool failpointsRead = false;
  bool namesWanted = true;
  DirBuffer* lastLiveBuffer = nullptr;  // the buffer LiveBuffer found last, while it lives
  // Names the engine handed over at once for a buffer's entries from runIndex on, read for
  // runContext, valid until the next call of the engine. A call that fills or frees the buffer,
  // or changes or frees the context, forgets them.
  DirBuffer* runBuffer = nullptr;
  uint32_t runIndex = 0;
  DirectoryContext runContext = -1;
  DirectoryEngine::DottedNameRun nameRun;
  DirectoryEngine::NameTextForm nameForm;  // given to the engine last
  DirName nameScratch;
  std::string textScratch;
  std::string cleanScratch;
  ClassSpellings classSpellings;
};

ClientState state;
std::unique_ptr<DirectoryEngine> installedEngine;  // tests
DirMessageSink messageSink = nullptr;
std::string programFolderOverride;
bool programFolderOverridden = false;

// Messages quote files and servers: whatever they quote, no control character goes out.
void WriteMessage(const std::string& line) {
  std::string text;
  ReplaceControlCharacters(line, &text);
  text += "\n";
  if (messageSink != nullptr) {
    messageSink(text.data(), text.size());
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

__attribute__((noinline)) void ReadFailpoints() {
  state.failpointsRead = true;
  std::string message;
  SetFailpoints(std::getenv("DIRCLIENT_FAILPOINTS"), &message);
  if (!message.empty()) WriteMessage(message);
}

// Every call starts here: the failpoints are read once per process (or after DirClientReset).
// Inline, as it runs once per object's name.
inline bool Failpoint(DirCall call, DirStatus* status) {
  if (!state.failpointsRead) ReadFailpoints();
  return CheckFailpoint(call, status);
}

std::string ProgramFolder() {
  if (programFolderOverridden) return programFolderOverride;
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  std::string text(path, static_cast<size_t>(length));
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : text.substr(0, slash);
}

Context* FindContext(DirectoryContext handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= state.contexts.size()) return nullptr;
  Context* context = &state.contexts[static_cast<size_t>(handle)];
  return context->live ? context : nullptr;
}

// Before any other call of the engine, which may reuse the run's texts.
void ForgetNameRun() {
  state.runBuffer = nullptr;
  state.nameRun.count = 0;
}

#if defined(__SSE2__)
// Most names are 16 to 80 bytes: five steps of sixteen bytes that may overlap hold one.
inline bool IsShortText(size_t length) {
  return length - 16 <= 64;
}
struct ShortText {
  size_t length, second, third, fourth, last;  // the steps' places after the first's
  __m128i first, next, after, before, end;
};

// The lesser of at and last, with no branch: names of every length come mixed.
inline size_t StepAt(size_t at, size_t last) {
  return at - ((at - last) & (size_t{0} - static_cast<size_t>(last < at)));
}

inline ShortText LoadShortText(const char* text, size_t length) {
  ShortText loaded;
  loaded.length = length;
  loaded.last = length - 16;
  loaded.second = StepAt(16, loaded.last);
  loaded.third = StepAt(32, loaded.last);
  loaded.fourth = StepAt(48, loaded.last);
  loaded.first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  loaded.next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + loaded.second));
  loaded.after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + loaded.third));
  loaded.before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + loaded.fourth));
  loaded.end = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + loaded.last));
  return loaded;
}

// Writes the text and its NUL into the area.
inline void StoreShortText(const ShortText& text, char* area) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(area), text.first);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(area + text.second), text.next);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(area + text.third), text.after);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(area + text.fourth), text.before);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(area + text.last), text.end);
  area[text.length] = '\0';
}
#endif

// A text the engine wrote in the program's form (at most an area's bytes), into the area.
inline void CopyProgramText(const char* text, size_t length, char* area) {
#if defined(__SSE2__)
  if (IsShortText(length)) {
    StoreShortText(LoadShortText(text, length), area);
    return;
  }
#endif
  std::memcpy(area, text, length);
  area[length] = '\0';
}

// Takes the run's next name, written in the program's form, into the area.
inline void CopyFormedRunName(DirectoryEngine::DottedNameRun* run, char* area) {
  const uint32_t end = *run->formedEnds++;
  CopyProgramText(run->formed + run->formedStart, end - run->formedStart, area);
  run->formedStart = end;
}

enum class RunName { kNone, kText, kCopied };

// The next name of the buffer from the run the engine handed over, if it has it: copied into
// the area when the engine wrote it in the program's form, else its text.
[[gnu::always_inline]] inline RunName TakeRunName(const DirBuffer* buffer, char* area,
                                                  std::string_view* text) {
  DirectoryEngine::DottedNameRun& run = state.nameRun;
  if (run.count == 0 || state.runBuffer != buffer || state.runIndex != buffer->readIndex)
    return RunName::kNone;
  --run.count;
  ++state.runIndex;
  if (run.formed != nullptr) {
    CopyFormedRunName(&run, area);
    return RunName::kCopied;
  }
  const uint32_t end = *run.ends++;
  *text = std::string_view(run.bytes + run.start, end - run.start);
  run.start = end;
  return RunName::kText;
}

// Asked once per name read: the buffer found last is known without a lookup.
inline bool LiveBuffer(DirBuffer* buffer) {
  if (buffer != nullptr && buffer == state.lastLiveBuffer) return true;
  if (buffer == nullptr || state.buffers.count(buffer) == 0) return false;
  state.lastLiveBuffer = buffer;
  return true;
}

// Reads a text that the program gives: at most maxChars characters before the NUL.
bool BoundedText(const void* value, size_t maxChars, std::string_view* text) {
  if (value == nullptr) return false;
  const char* chars = static_cast<const char*>(value);
  size_t length = strnlen(chars, maxChars + 1);
  if (length > maxChars) return false;
  *text = std::string_view(chars, length);
  return true;
}

void ProgramTextToUtf8(const Context& context, std::string_view text, std::string* utf8) {
  if (context.flags & kContextFlagLocalCodePage)
    LocalToUtf8(text, utf8);
  else
    utf8->assign(text);
}

// Utf8ToProgramText for a text that is not printable ASCII; the length of the text written.
__attribute__((noinline)) size_t ConvertToProgramText(uint32_t flags, std::string_view utf8,
                                                      char* area, size_t areaBytes);

// Utf8ToProgramText for a text that the short way below does not take; the same.
__attribute__((noinline)) size_t CopyOrConvertToProgramText(uint32_t flags, std::string_view utf8,
                                                            char* area, size_t areaBytes) {
  // Most names: the same in every code page and in UTF-8, cut anywhere. What follows the cut
  // and the byte after it changes nothing before them on any of the ways below.
  const size_t fastLength = std::min(utf8.size(), areaBytes - 1);
  if (CopyPrintableAscii(utf8.substr(0, areaBytes), fastLength, area)) {
    area[fastLength] = '\0';
    return fastLength;
  }
  return ConvertToProgramText(flags, utf8, area, areaBytes);
}

// Hands a directory text to the program: control characters become '?' (so that no name acts on
// a screen or terminal), then the text is converted and cut to the area. Returns its length.
inline size_t Utf8ToProgramText(uint32_t flags, std::string_view utf8, char* area,
                                size_t areaBytes) {
#if defined(__SSE2__)
  // Most names are 16 to 80 bytes of printable ASCII, handed out as they are: checked, then
  // copied.
  const size_t length = utf8.size();
  if (IsShortText(length) && length < areaBytes) {
    const ShortText text = LoadShortText(utf8.data(), length);
    const __m128i all = _mm_and_si128(
        _mm_and_si128(PrintableAsciiBytes(text.first), PrintableAsciiBytes(text.next)),
        _mm_and_si128(
            _mm_and_si128(PrintableAsciiBytes(text.after), PrintableAsciiBytes(text.before)),
            PrintableAsciiBytes(text.end)));
    if (_mm_movemask_epi8(all) == 0xFFFF) {
      StoreShortText(text, area);
      return length;
    }
  }
#endif
  return CopyOrConvertToProgramText(flags, utf8, area, areaBytes);
}

size_t ConvertToProgramText(uint32_t flags, std::string_view utf8, char* area, size_t areaBytes) {
  if ((flags & kContextFlagLocalCodePage) && CodePageTablesLoaded())
    return Utf8ToLocalWithoutControls(utf8, area, areaBytes);  // the way below, in one pass
  if (HasControlCharacters(utf8)) {
    ReplaceControlCharacters(utf8, &state.cleanScratch);
    utf8 = state.cleanScratch;
  }
  if (flags & kContextFlagLocalCodePage) {
    // ASCII is the same in every code page: a name of ASCII up to the cut is copied as it is.
    size_t length = std::min(utf8.size(), areaBytes - 1);
    if (IsAsciiText(utf8.substr(0, length))) {
      std::memcpy(area, utf8.data(), length);
      area[length] = '\0';
      return length;
    }
    Utf8ToLocal(utf8, area, areaBytes);
    // A code page may put graphic characters on the control codes: those stay out too.
    length = std::strlen(area);
    if (HasC0OrDel(std::string_view(area, length)))
      for (char* c = area; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '?';
    return length;
  }
  // UTF-8 as it is, cut at a character boundary.
  size_t length = std::min(utf8.size(), areaBytes - 1);
  if (length < utf8.size())
    while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
  std::memcpy(area, utf8.data(), length);
  area[length] = '\0';
  return length;
}

// Utf8ToProgramText for the engine's threads, which write names ahead.
size_t WriteProgramText(uint32_t flags, std::string_view utf8, char* area, size_t areaBytes) {
  return Utf8ToProgramText(flags, utf8, area, areaBytes);
}

// The form in which the engine may write names ahead for texts handed out with flags: in the
// local code page with the tables loaded, where Utf8ToProgramText keeps to the tables and the
// area (no scratch of the client's), so that it may run on any thread.
DirectoryEngine::NameTextForm NameTextFormFor(uint32_t flags) {
  if ((flags & kContextFlagLocalCodePage) == 0 || !CodePageTablesLoaded()) return {};
  return {WriteProgramText, kContextFlagLocalCodePage, kNameAreaBytes};
}

void GiveEngineNameTextForm(uint32_t flags) {
  const DirectoryEngine::NameTextForm form = NameTextFormFor(flags);
  if (!state.engine || form == state.nameForm) return;
  ForgetNameRun();
  state.engine->SetNameTextForm(form);
  state.nameForm = form;
}

// Before the code page tables change: no name is written ahead with the old ones.
void TakeBackNameTextForm() {
  if (state.engine && state.nameForm.write != nullptr) {
    ForgetNameRun();
    state.engine->SetNameTextForm({});
  }
  state.nameForm = {};
}

// The text as the program gets it back from Utf8ToProgramText, in an area of areaBytes.
std::string HandedOutText(uint32_t flags, std::string_view utf8, size_t areaBytes) {
  std::string area(areaBytes, '\0');
  Utf8ToProgramText(flags, utf8, area.data(), areaBytes);
  area.resize(std::strlen(area.c_str()));
  return area;
}

// The schema class that the program means by a class name it was handed: class names go out
// cleaned, converted and cut to the class name area, so the program may give back a text that
// is not the class's own name. Built once per spelling of texts.
const std::string* ClassHandedOutAs(uint32_t flags, std::string_view programText) {
  const bool local = (flags & kContextFlagLocalCodePage) != 0;
  const bool tables = CodePageTablesLoaded();
  ClassSpellings& spellings = state.classSpellings;
  if (!spellings.built || spellings.local != local || spellings.tables != tables) {
    spellings = ClassSpellings();
    spellings.built = true;
    spellings.local = local;
    spellings.tables = tables;
    const std::vector<std::string>& classes = state.engine->SchemaClasses();
    for (size_t i = 0; i < classes.size(); ++i) {
      std::string key = FoldedClassName(HandedOutText(flags, classes[i], kClassNameAreaBytes));
      auto [at, added] = spellings.byHandedOut.emplace(std::move(key), i);
      // Two classes handed out alike: the one whose own name it is wins.
      if (!added && FoldedClassName(classes[i]) == at->first) at->second = i;
    }
  }
  auto found = spellings.byHandedOut.find(FoldedClassName(programText));
  if (found == spellings.byHandedOut.end()) return nullptr;
  return &state.engine->SchemaClasses()[found->second];
}

// A name context as text: [Root], or a dotted name from the root (typeful or typeless).
bool ParseNameContext(std::string_view text, DirName* name) {
  DottedName dotted;
  if (!ParseDottedName(text, &dotted) || dotted.upLevels != 0) return false;
  *name = std::move(dotted.name);
  return true;
}

// The name context of NET.CFG: an LDAP DN when it holds a ',' or ';' outside escapes and quotes
// (ou=Sales,o=Acme), else as above (OU=Sales.O=Acme).
bool ParseConfiguredNameContext(std::string_view text, DirName* name) {
  if (LdapRdnLength(text) == text.size()) return ParseNameContext(text, name);
  std::string error;
  return ParseLdapDn(text, name, &error);
}

// Components of a name from the leaf side, a multi-valued RDN being one level: component i
// and i + 1 are one RDN when component i is joined to the next.
size_t LevelsIn(const DirName& name, size_t end) {
  size_t levels = 0;
  for (size_t i = 0; i < end; ++i)
    if (!name[i].joinedToNext) ++levels;
  return levels;
}

// The number of components from the root side that two names share in whole RDNs: ou=Sales+o=Acme
// shares none with cn=Bob,ou=Sales,o=Acme, although o=Acme ends both.
size_t CommonSuffix(const DirName& a, const DirName& b) {
  size_t common = 0;
  for (size_t k = 1; k <= a.size() && k <= b.size(); ++k) {
    const DirRdn& x = a[a.size() - k];
    const DirRdn& y = b[b.size() - k];
    if (!DirRdnsEqual(x, y) || x.joinedToNext != y.joinedToNext) break;
    bool wholeInA = k == a.size() || !a[a.size() - k - 1].joinedToNext;
    bool wholeInB = k == b.size() || !b[b.size() - k - 1].joinedToNext;
    if (wholeInA && wholeInB) common = k;
  }
  return common;
}

void FormatEntryName(const DirName& name, const Context& context, uint32_t flags,
                     std::string* out) {
  out->clear();
  bool typeful = (flags & kContextFlagTypeless) == 0;
  if ((flags & kContextFlagRelative) == 0 || context.nameContext.empty()) {
    AppendDottedName(name, 0, name.size(), typeful, out);
    return;
  }
  // Relative: drop the part shared with the name context; each trailing dot goes up one level.
  size_t common = CommonSuffix(name, context.nameContext);
  while (common > 0 && (common == name.size() || name[name.size() - common - 1].joinedToNext))
    --common;  // keep at least one component, and whole multi-valued RDNs
  AppendDottedName(name, 0, name.size() - common, typeful, out);
  out->append(LevelsIn(context.nameContext, context.nameContext.size() - common), '.');
}

// The search base, as the program names it, to a full name.
DirStatus ResolveBase(const Context& context, const char* text, DirName* base) {
  std::string_view given;
  if (!BoundedText(text, kMaxNameChars, &given)) return kDirErrBadName;
  // The name context as NWDSGetContext handed it out (cleaned, maybe cut) is the name context.
  if ((context.flags & kContextFlagRelative) == 0 &&
      given == HandedOutText(context.flags, context.nameContextText, kNameAreaBytes)) {
    *base = context.nameContext;
    return kDirSuccess;
  }
  std::string utf8;
  ProgramTextToUtf8(context, given, &utf8);
  DottedName dotted;
  if (!ParseDottedName(utf8, &dotted)) return kDirErrBadName;
  if (dotted.root) {
    base->clear();
    return kDirSuccess;
  }
  bool full = (context.flags & kContextFlagRelative) == 0 || dotted.leadingDot;
  if (full) {
    if (dotted.upLevels != 0) return kDirErrBadName;
    *base = std::move(dotted.name);
    return kDirSuccess;
  }
  // Each trailing dot leaves one level of the name context, a multi-valued RDN as a whole.
  size_t from = 0;
  for (int level = 0; level < dotted.upLevels; ++level) {
    if (from == context.nameContext.size()) return kDirErrBadName;
    while (from + 1 < context.nameContext.size() && context.nameContext[from].joinedToNext) ++from;
    ++from;
  }
  *base = std::move(dotted.name);
  base->insert(base->end(), context.nameContext.begin() + static_cast<std::ptrdiff_t>(from),
               context.nameContext.end());
  return kDirSuccess;
}

void PutHeader(DirBuffer* buffer) {
  uint32_t header[4] = {buffer->operation, buffer->count, static_cast<uint32_t>(buffer->content),
                        buffer->flags};
  std::memcpy(buffer->bytes.data(), header, sizeof header);
}

void StartFill(DirBuffer* buffer, uint32_t operation, BufferContent content, uint32_t flags) {
  ForgetNameRun();
  buffer->handles.clear();
  buffer->operation = operation;
  buffer->content = content;
  buffer->count = 0;
  buffer->flags = flags;
  buffer->readIndex = 0;
  buffer->readOffset = kBufferHeaderBytes;
  buffer->filterClass.clear();
}

// Appends a u16-length text entry if it fits; the text is cut at kMaxEntryTextBytes.
bool PutTextEntry(DirBuffer* buffer, size_t* used, std::string_view text) {
  size_t length = std::min(text.size(), kMaxEntryTextBytes);
  while (length < text.size() && length > 0 &&
         (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
    --length;
  if (*used + 2 + length > buffer->bytes.size()) return false;
  uint16_t length16 = static_cast<uint16_t>(length);
  std::memcpy(&buffer->bytes[*used], &length16, 2);
  std::memcpy(&buffer->bytes[*used + 2], text.data(), length);
  *used += 2 + length;
  ++buffer->count;
  return true;
}

bool TakeTextEntry(DirBuffer* buffer, std::string_view* text) {
  if (buffer->readIndex >= buffer->count || buffer->readOffset + 2 > buffer->bytes.size())
    return false;
  uint16_t length;
  std::memcpy(&length, &buffer->bytes[buffer->readOffset], 2);
  if (buffer->readOffset + 2 + length > buffer->bytes.size()) return false;
  *text = std::string_view(reinterpret_cast<const char*>(&buffer->bytes[buffer->readOffset + 2]),
                           length);
  buffer->readOffset += 2 + length;
  ++buffer->readIndex;
  return true;
}

void FreeFilterCursor(FilterCursor* cursor, FilterValueRelease release) {
  if (release != nullptr)
    for (const FilterCursor::Token& token : cursor->tokens)
      if (token.original != nullptr) release(token.original);
  state.filters.erase(cursor);
  delete cursor;
}

int32_t NewIteration(Iteration iteration) {
  while (state.iterations.count(state.nextIteration) > 0 || state.nextIteration == kNoIteration ||
         state.nextIteration <= 0)
    state.nextIteration = state.nextIteration <= 0 ? 1 : state.nextIteration + 1;
  int32_t handle = state.nextIteration++;
  state.iterations.emplace(handle, std::move(iteration));
  return handle;
}

// Fills the result buffer from the iteration's cursor. kDirSuccess when at least one entry went
// in or the search is over; the failure otherwise.
DirStatus FillSearchBuffer(const Context& context, Iteration* iteration, DirBuffer* results,
                           bool* finished) {
  // The handles of the fill before keep their room: grown to it again, the vector would be
  // zeroed first, on every chunk of a search.
  std::vector<uint32_t> handles = std::move(results->handles);
  StartFill(results, kDirOpSearch, BufferContent::kEntryHandles, context.flags);
  SearchCursor* cursor = iteration->cursor.get();
  *finished = false;
  if (iteration->pendingStatus != kDirSuccess) return iteration->pendingStatus;
  const DirName* next = nullptr;
  if (cursor->HasStableHandles()) {
    // As many handles as the buffer's bytes would hold after the header.
    size_t room = (results->bytes.size() - kBufferHeaderBytes) / sizeof(uint32_t);
    handles.resize(room);
    size_t taken = cursor->TakeHandles(handles.data(), room);
    handles.resize(taken);
    results->handles = std::move(handles);
    results->count = static_cast<uint32_t>(taken);
    const SearchCursor::HandlesLeft left =
        taken < room ? SearchCursor::HandlesLeft::kNone : cursor->HandlesLeftToTake();
    if (left != SearchCursor::HandlesLeft::kUnknown) {
      *finished = left == SearchCursor::HandlesLeft::kNone;
    } else {
      DirStatus status = cursor->Peek(&next);
      if (status != kDirSuccess)
        iteration->pendingStatus = status;
      else
        *finished = next == nullptr;
    }
    PutHeader(results);
    return kDirSuccess;
  }
  results->content = BufferContent::kEntryNames;
  size_t used = kBufferHeaderBytes;
  for (;;) {
    DirStatus status = cursor->Peek(&next);
    if (status != kDirSuccess) {
      if (results->count == 0) return status;
      iteration->pendingStatus = status;  // the next call reports it
      break;
    }
    if (next == nullptr) {
      *finished = true;
      break;
    }
    FormatEntryName(*next, context, context.flags, &state.textScratch);
    if (!PutTextEntry(results, &used, state.textScratch)) {
      if (results->count == 0) return kDirErrBufferFull;
      break;
    }
    cursor->Advance();
  }
  PutHeader(results);
  return kDirSuccess;
}

void CloseEngine() {
  ForgetNameRun();
  state.iterations.clear();
  state.classSpellings = ClassSpellings();
  state.nameForm = {};
  state.engine.reset();
}

}  // namespace

// ---- Requester -------------------------------------------------------------------------------

DirStatus NWCallsInit(void* reserved1, void* reserved2) {
  (void)reserved1;
  (void)reserved2;
  DirStatus status;
  if (Failpoint(DirCall::kCallsInit, &status)) return status;
  if (state.initialised) return kDirSuccess;

  RequesterSettings settings;
  std::string message;
  if (!LoadRequesterSettings(ProgramFolder(), &settings, &message)) {
    WriteMessage(message);
    return kDirNoRequester;
  }
  std::unique_ptr<DirectoryEngine> engine = std::move(installedEngine);
  if (!engine && OpenDirectoryEngine(settings, &engine, &message) != kDirSuccess) {
    WriteMessage(message);
    return kDirNoRequester;
  }
  // The workstation's name context: NET.CFG's, else the directory's own, else [Root].
  std::string contextText;
  DirName context;
  if (settings.nameContextLine != 0) {
    const std::string& written = settings.nameContext;
    if (written.size() > static_cast<size_t>(kMaxNameChars) ||
        !ParseConfiguredNameContext(written, &context)) {
      WriteMessage(settings.configPath + ":" + std::to_string(settings.nameContextLine) +
                   ": NAME CONTEXT " + QuotedForMessage(written) + ": not a directory name");
      return kDirNoRequester;
    }
    // The program reads the context as a typeful dotted name, however NET.CFG wrote it.
    if (context.empty()) {
      contextText = std::string(kRootName);
    } else {
      AppendDottedName(context, 0, context.size(), true, &contextText);
    }
    bool exists = false;
    DirStatus found = engine->EntryExists(context, &exists);
    if (found != kDirSuccess || !exists ||
        contextText.size() > static_cast<size_t>(kMaxNameChars)) {
      // Both spellings of what was looked for: a DN and a dotted name are easily mistaken.
      std::string dn;
      AppendLdapDn(context, &dn);
      WriteMessage(settings.configPath + ":" + std::to_string(settings.nameContextLine) +
                   ": NAME CONTEXT " + QuotedForMessage(written) +
                   (found != kDirSuccess ? ": the directory cannot be asked for it"
                    : exists             ? ": too long as a dotted name"
                                         : ": no such entry in the directory") +
                   " (looked for " + QuotedForMessage(contextText) + ", the LDAP DN " +
                   QuotedForMessage(dn) + ")");
      return kDirNoRequester;
    }
  } else if (engine->DefaultNameContext(&context) && !context.empty()) {
    AppendDottedName(context, 0, context.size(), true, &contextText);
    if (contextText.size() > static_cast<size_t>(kMaxNameChars)) {
      context.clear();
      contextText = std::string(kRootName);
    }
  } else {
    context.clear();
    contextText = std::string(kRootName);
  }
  state.settings = std::move(settings);
  state.engine = std::move(engine);
  state.engine->SetNamesWanted(state.namesWanted);
  state.requesterContext = std::move(context);
  state.requesterContextText = std::move(contextText);
  state.initialised = true;
  return kDirSuccess;
}

DirLocale* NWLlocaleconv(DirLocale* locale) {
  DirStatus status;
  Failpoint(DirCall::kLlocaleconv, &status);  // counted only: the call has no status
  if (locale == nullptr) return nullptr;
  RequesterSettings defaults;
  const RequesterSettings& settings = state.initialised ? state.settings : defaults;
  locale->country = settings.country;
  locale->codePage = settings.codePage;
  return locale;
}

DirStatus NWInitUnicodeTables(int32_t country, int32_t codePage) {
  DirStatus status;
  if (Failpoint(DirCall::kInitUnicodeTables, &status)) return status;
  std::string program = ProgramFolder();
  std::vector<std::string> folders = {""};
  if (!program.empty()) {
    folders.push_back(program);
    folders.push_back(program + "/NLS");
    size_t slash = program.rfind('/');
    folders.push_back(
        (slash == std::string::npos || slash == 0 ? std::string() : program.substr(0, slash)) +
        "/NLS");
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view folder = rest.substr(0, colon);
      folders.emplace_back(folder.empty() ? "." : folder);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string message;
  TakeBackNameTextForm();
  status = LoadCodePageTables(country, codePage, folders, &message);
  if (status != kDirSuccess) WriteMessage(message);
  return status;
}

DirStatus NWFreeUnicodeTables() {
  DirStatus status;
  if (Failpoint(DirCall::kFreeUnicodeTables, &status)) return status;
  TakeBackNameTextForm();
  FreeCodePageTables();
  return kDirSuccess;
}

// ---- Contexts --------------------------------------------------------------------------------

DirectoryContext NWDSCreateContext() {
  DirStatus status;
  if (Failpoint(DirCall::kCreateContext, &status)) return status;
  if (!state.initialised) return kDirErrContextCreation;
  Context context;
  context.live = true;
  context.flags = kContextFlagsDefault;
  context.nameContextText = state.requesterContextText;
  context.nameContext = state.requesterContext;
  state.contexts.push_back(std::move(context));
  return static_cast<DirectoryContext>(state.contexts.size() - 1);
}

DirStatus NWDSGetContext(DirectoryContext handle, int32_t key, void* value) {
  DirStatus status;
  if (Failpoint(DirCall::kGetContext, &status)) return status;
  Context* context = FindContext(handle);
  if (context == nullptr) return kDirErrBadContext;
  if (value == nullptr) return kDirErrBadParameter;
  if (key == kContextKeyFlags) {
    std::memcpy(value, &context->flags, sizeof(uint32_t));
    return kDirSuccess;
  }
  if (key == kContextKeyNameContext) {
    Utf8ToProgramText(context->flags, context->nameContextText, static_cast<char*>(value),
                      kNameAreaBytes);
    return kDirSuccess;
  }
  return kDirErrBadKey;
}

DirStatus NWDSSetContext(DirectoryContext handle, int32_t key, const void* value) {
  DirStatus status;
  if (Failpoint(DirCall::kSetContext, &status)) return status;
  Context* context = FindContext(handle);
  if (context == nullptr) return kDirErrBadContext;
  if (value == nullptr) return kDirErrBadParameter;
  ForgetNameRun();  // read for the context as it was
  if (key == kContextKeyFlags) {
    std::memcpy(&context->flags, value, sizeof(uint32_t));
    return kDirSuccess;
  }
  if (key == kContextKeyNameContext) {
    std::string_view given;
    if (!BoundedText(value, kMaxNameChars, &given)) return kDirErrBadName;
    std::string utf8;
    ProgramTextToUtf8(*context, given, &utf8);
    DirName name;
    if (!ParseNameContext(utf8, &name)) return kDirErrBadName;
    if (!utf8.empty() && utf8[0] == '.') utf8.erase(0, 1);
    context->nameContextText = name.empty() ? std::string(kRootName) : utf8;
    context->nameContext = std::move(name);
    return kDirSuccess;
  }
  return kDirErrBadKey;
}

DirStatus NWDSFreeContext(DirectoryContext handle) {
  DirStatus status;
  if (Failpoint(DirCall::kFreeContext, &status)) return status;
  Context* context = FindContext(handle);
  if (context == nullptr) return kDirErrBadContext;
  for (auto it = state.iterations.begin(); it != state.iterations.end();)
    it = it->second.context == handle ? state.iterations.erase(it) : std::next(it);
  ForgetNameRun();
  *context = Context();
  return kDirSuccess;
}

// ---- Buffers ---------------------------------------------------------------------------------

DirStatus NWDSAllocBuf(size_t size, DirBuffer** buffer) {
  DirStatus status;
  if (Failpoint(DirCall::kAllocBuf, &status)) return status;
  if (buffer == nullptr) return kDirErrBadParameter;
  *buffer = nullptr;
  if (size < kMinBufferSize || size > kMaxBufferSize) return kDirErrBadParameter;
  DirBuffer* created = new (std::nothrow) DirBuffer;
  if (created == nullptr) return kDirErrNoMemory;
  created->bytes.assign(size, 0);
  state.buffers.insert(created);
  *buffer = created;
  return kDirSuccess;
}

DirStatus NWDSInitBuf(DirectoryContext handle, uint32_t operation, DirBuffer* buffer) {
  DirStatus status;
  if (Failpoint(DirCall::kInitBuf, &status)) return status;
  if (FindContext(handle) == nullptr) return kDirErrBadContext;
  if (!LiveBuffer(buffer)) return kDirErrBadParameter;
  StartFill(buffer, operation,
            operation == kDirOpSearchFilter ? BufferContent::kFilter : BufferContent::kNothing, 0);
  PutHeader(buffer);
  return kDirSuccess;
}

DirStatus NWDSFreeBuf(DirBuffer* buffer) {
  DirStatus status;
  if (Failpoint(DirCall::kFreeBuf, &status)) return status;
  if (!LiveBuffer(buffer)) return kDirErrBadParameter;
  state.buffers.erase(buffer);
  if (state.lastLiveBuffer == buffer) state.lastLiveBuffer = nullptr;
  if (state.runBuffer == buffer) ForgetNameRun();
  delete buffer;
  return kDirSuccess;
}

// ---- Schema ----------------------------------------------------------------------------------

DirStatus NWDSReadClassDef(DirectoryContext handle, uint32_t infoType, uint8_t allClasses,
                           DirBuffer* classNames, int32_t* iterationHandle, DirBuffer* classDefs) {
  DirStatus status;
  if (Failpoint(DirCall::kReadClassDef, &status)) return status;
  Context* context = FindContext(handle);
  if (context == nullptr) return kDirErrBadContext;
  if (iterationHandle == nullptr || !LiveBuffer(classDefs)) return kDirErrBadParameter;
  if (infoType != kInfoTypeNames || allClasses != 1 || classNames != nullptr)
    return kDirErrBadParameter;
  if (!state.engine) return kDirErrNoSuchEntry;

  Iteration fresh;
  Iteration* iteration = &fresh;
  if (*iterationHandle != kNoIteration) {
    auto found = state.iterations.find(*iterationHandle);
    if (found == state.iterations.end() || found->second.isSearch ||
        found->second.context != handle)
      return kDirErrBadIteration;
    iteration = &found->second;
  }
  fresh.context = handle;
  const std::vector<std::string>& classes = state.engine->SchemaClasses();
  StartFill(classDefs, kDirOpReadClassDef, BufferContent::kClassNames, context->flags);
  size_t used = kBufferHeaderBytes;
  while (iteration->nextClass < classes.size() &&
         PutTextEntry(classDefs, &used, classes[iteration->nextClass]))
    ++iteration->nextClass;
  PutHeader(classDefs);
  if (classDefs->count == 0 && iteration->nextClass < classes.size()) return kDirErrBufferFull;

  bool finished = iteration->nextClass >= classes.size();
  if (*iterationHandle == kNoIteration) {
    if (!finished) *iterationHandle = NewIteration(std::move(fresh));
  } else if (finished) {
    state.iterations.erase(*iterationHandle);
    *iterationHandle = kNoIteration;
  }
  return kDirSuccess;
}

DirStatus NWDSGetClassDefCount(DirectoryContext handle, DirBuffer* buffer, uint32_t* count) {
  DirStatus status;
  if (Failpoint(DirCall::kGetClassDefCount, &status)) return status;
  if (FindContext(handle) == nullptr) return kDirErrBadContext;
  if (!LiveBuffer(buffer) || count == nullptr) return kDirErrBadParameter;
  if (buffer->operation != kDirOpReadClassDef || buffer->content != BufferContent::kClassNames)
    return kDirErrBadBufferOperation;
  *count = buffer->count;
  return kDirSuccess;
}

DirStatus NWDSGetClassDef(DirectoryContext handle, DirBuffer* buffer, char* className,
                          DirClassInfo* classInfo) {
  DirStatus status;
  if (Failpoint(DirCall::kGetClassDef, &status)) return status;
  if (FindContext(handle) == nullptr) return kDirErrBadContext;
  if (!LiveBuffer(buffer) || className == nullptr) return kDirErrBadParameter;
  if (buffer->operation != kDirOpReadClassDef || buffer->content != BufferContent::kClassNames)
    return kDirErrBadBufferOperation;
  std::string_view name;
  if (!TakeTextEntry(buffer, &name)) return kDirErrBufferEmpty;
  Utf8ToProgramText(buffer->flags, name, className, kClassNameAreaBytes);
  if (classInfo != nullptr) *classInfo = DirClassInfo{0, 0};
  return kDirSuccess;
}

// ---- Filters ---------------------------------------------------------------------------------

DirStatus NWDSAllocFilter(FilterCursor** cursor) {
  DirStatus status;
  if (Failpoint(DirCall::kAllocFilter, &status)) return status;
  if (cursor == nullptr) return kDirErrBadParameter;
  *cursor = new (std::nothrow) FilterCursor;
  if (*cursor == nullptr) return kDirErrNoMemory;
  state.filters.insert(*cursor);
  return kDirSuccess;
}

// The expressions understood: base class equals a name, i.e. the tokens 17, 14 (the name,
// syntax 3) and 0, in that order.
DirStatus NWDSAddFilterToken(FilterCursor* cursor, uint16_t token, const void* value,
                             uint32_t syntax) {
  DirStatus status;
  if (Failpoint(DirCall::kAddFilterToken, &status)) return status;
  if (cursor == nullptr || state.filters.count(cursor) == 0) return kDirErrBadParameter;
  size_t position = cursor->tokens.size();
  static const uint16_t kExpected[] = {kFilterTokenBaseClass, kFilterTokenName, kFilterTokenEnd};
  if (cursor->complete || position >= 3 || token != kExpected[position]) return kDirErrBadFilter;
  if (token == kFilterTokenName) {
    std::string_view name;
    if (syntax != kSyntaxCaseIgnoreString) return kDirErrBadFilter;
    if (!BoundedText(value, kMaxFilterValueBytes, &name)) return kDirErrBadName;
    if (name.empty()) return kDirErrBadFilter;
    cursor->className.assign(name);
  }
  cursor->tokens.push_back({token, const_cast<void*>(value)});
  if (token == kFilterTokenEnd) cursor->complete = true;
  return kDirSuccess;
}

DirStatus NWDSFreeFilter(FilterCursor* cursor, FilterValueRelease release) {
  DirStatus status;
  if (Failpoint(DirCall::kFreeFilter, &status)) return status;
  if (cursor == nullptr || state.filters.count(cursor) == 0) return kDirErrBadParameter;
  FreeFilterCursor(cursor, release);
  return kDirSuccess;
}

DirStatus NWDSPutFilter(DirectoryContext handle, DirBuffer* buffer, FilterCursor* cursor,
                        FilterValueRelease release) {
  if (cursor == nullptr || state.filters.count(cursor) == 0) return kDirErrBadParameter;
  // The cursor is the call's from here on, whatever the outcome.
  struct Release {
    FilterCursor* cursor;
    FilterValueRelease release;
    ~Release() { FreeFilterCursor(cursor, release); }
  } owner{cursor, release};
  DirStatus status;
  if (Failpoint(DirCall::kPutFilter, &status)) return status;
  Context* context = FindContext(handle);
  if (context == nullptr) return kDirErrBadContext;
  if (!LiveBuffer(buffer)) return kDirErrBadParameter;
  if (buffer->operation != kDirOpSearchFilter) return kDirErrBadBufferOperation;
  if (!cursor->complete) return kDirErrBadFilter;
  std::string utf8;
  const std::string* listed =
      state.engine ? ClassHandedOutAs(context->flags, cursor->className) : nullptr;
  if (listed != nullptr)
    utf8 = *listed;
  else
    ProgramTextToUtf8(*context, cursor->className, &utf8);
  StartFill(buffer, kDirOpSearchFilter, BufferContent::kFilter, context->flags);
  size_t used = kBufferHeaderBytes;
  if (!PutTextEntry(buffer, &used, utf8)) return kDirErrBufferFull;
  PutHeader(buffer);
  buffer->filterClass = std::move(utf8);
  return kDirSuccess;
}

// ---- Searches --------------------------------------------------------------------------------

DirStatus NWDSSearch(DirectoryContext handle, const char* baseObjectName, int32_t scope,
                     uint8_t searchAliases, DirBuffer* filter, uint32_t infoType,
                     uint8_t allAttributes, DirBuffer* attributeNames, int32_t* iterationHandle,
                     int32_t countObjectsToSearch, int32_t* countObjectsSearched,
                     DirBuffer* searchResults) {
  (void)searchAliases;
  (void)allAttributes;
  (void)attributeNames;
  (void)countObjectsToSearch;
  DirStatus status;
  if (Failpoint(DirCall::kSearch, &status)) return status;
  Context* context = FindContext(handle);
  if (context == nullptr) return kDirErrBadContext;
  if (iterationHandle == nullptr || !LiveBuffer(searchResults)) return kDirErrBadParameter;
  if (infoType != kInfoTypeNames) return kDirErrBadParameter;
  if (!state.engine) return kDirErrNoSuchEntry;

  if (*iterationHandle != kNoIteration) {
    auto found = state.iterations.find(*iterationHandle);
    if (found == state.iterations.end() || !found->second.isSearch ||
        found->second.context != handle)
      return kDirErrBadIteration;
    bool finished = false;
    status = FillSearchBuffer(*context, &found->second, searchResults, &finished);
    if (status != kDirSuccess) return status;
    if (finished) {
      state.iterations.erase(found);
      *iterationHandle = kNoIteration;
    }
    if (countObjectsSearched != nullptr)
      *countObjectsSearched = static_cast<int32_t>(searchResults->count);
    return kDirSuccess;
  }

  if (scope < kScopeBaseObject || scope > kScopeSubtree) return kDirErrBadParameter;
  if (!LiveBuffer(filter)) return kDirErrBadParameter;
  if (filter->operation != kDirOpSearchFilter) return kDirErrBadBufferOperation;
  if (filter->content != BufferContent::kFilter || filter->count == 0) return kDirErrBadFilter;
  DirName base;
  status = ResolveBase(*context, baseObjectName, &base);
  if (status != kDirSuccess) return status;

  Iteration iteration;
  iteration.context = handle;
  iteration.isSearch = true;
  ForgetNameRun();
  GiveEngineNameTextForm(context->flags);
  status = state.engine->Search(base, scope, filter->filterClass, &iteration.cursor);
  if (status != kDirSuccess) return status;
  bool finished = false;
  status = FillSearchBuffer(*context, &iteration, searchResults, &finished);
  if (status != kDirSuccess) return status;
  if (!finished) *iterationHandle = NewIteration(std::move(iteration));
  if (countObjectsSearched != nullptr)
    *countObjectsSearched = static_cast<int32_t>(searchResults->count);
  return kDirSuccess;
}

DirStatus NWDSGetObjectCount(DirectoryContext handle, DirBuffer* buffer, uint32_t* count) {
  DirStatus status;
  if (Failpoint(DirCall::kGetObjectCount, &status)) return status;
  if (FindContext(handle) == nullptr) return kDirErrBadContext;
  if (!LiveBuffer(buffer) || count == nullptr) return kDirErrBadParameter;
  if (buffer->operation != kDirOpSearch) return kDirErrBadBufferOperation;
  *count = buffer->count;
  return kDirSuccess;
}

namespace {

// The name of the buffer's next entry when no run holds it: read from the engine, or taken from
// the buffer's texts. Moves the buffer on to the entry after it.
__attribute__((noinline)) DirStatus ReadEntryName(DirectoryContext handle, const Context& context,
                                                  DirBuffer* buffer, bool full,
                                                  std::string_view* text) {
  if (buffer->content != BufferContent::kEntryHandles)
    return TakeTextEntry(buffer, text) ? kDirSuccess : kDirErrBufferEmpty;
  const uint32_t entryHandle = buffer->handles[buffer->readIndex];
  if (!state.engine) return kDirErrBadBufferOperation;
  ForgetNameRun();
  DirStatus status;
  if (full) {
    const bool typeful = (buffer->flags & kContextFlagTypeless) == 0;
    status = state.engine->DottedNameStartOf(entryHandle, typeful, kHandedOutNameBytes, text);
    if (status != kDirSuccess) return status;
    // The names after it, mostly written ahead, come in a run.
    const uint32_t next = buffer->readIndex + 1;
    if (next < buffer->handles.size()) {
      state.engine->TakeDottedNameRun(&buffer->handles[next], buffer->handles.size() - next,
                                      typeful, &state.nameRun);
      // Texts in the form given for another context's flags are converted here, when the run
      // has them as texts too.
      if (!(state.nameForm == NameTextFormFor(buffer->flags))) {
        state.nameRun.formed = nullptr;
        if (state.nameRun.bytes == nullptr) state.nameRun.count = 0;
      }
      state.runBuffer = buffer;
      state.runIndex = next;
      state.runContext = handle;
    }
  } else {
    const DirName* name = nullptr;
    status = state.engine->NameOf(entryHandle, &name);
    if (status != kDirSuccess) return status;
    FormatEntryName(*name, context, buffer->flags, &state.textScratch);
    *text = state.textScratch;
  }
  ++buffer->readIndex;
  return kDirSuccess;
}

}  // namespace

namespace {

// NWDSGetObjectName, every way.
__attribute__((noinline)) DirStatus GetObjectName(DirectoryContext handle, DirBuffer* buffer,
                                                  char* objectName, uint32_t* attributeCount,
                                                  DirObjectInfo* objectInfo) {
  DirStatus status;
  if (Failpoint(DirCall::kGetObjectName, &status)) return status;
  Context* context = FindContext(handle);
  if (context == nullptr) return kDirErrBadContext;
  if (!LiveBuffer(buffer) || objectName == nullptr) return kDirErrBadParameter;
  if (buffer->operation != kDirOpSearch) return kDirErrBadBufferOperation;
  if (buffer->readIndex >= buffer->count) return kDirErrBufferEmpty;
  // Full names as the engine writes them (mostly from a run); relative ones formatted here.
  const bool full = (buffer->flags & kContextFlagRelative) == 0 || context->nameContext.empty();
  std::string_view text;
  const RunName fromRun = full ? TakeRunName(buffer, objectName, &text) : RunName::kNone;
  if (fromRun != RunName::kNone) {
    ++buffer->readIndex;
  } else {
    status = ReadEntryName(handle, *context, buffer, full, &text);
    if (status != kDirSuccess) return status;
  }
  if (fromRun != RunName::kCopied)
    Utf8ToProgramText(buffer->flags, text, objectName, kNameAreaBytes);
  if (attributeCount != nullptr) *attributeCount = 0;
  if (objectInfo != nullptr) *objectInfo = DirObjectInfo{0, 0};
  return kDirSuccess;
}

// The way of most names of a report: no failpoints, and the run the engine handed over for this
// context and buffer holding the name in the program's form. The run was made for a live
// context and a search buffer of full names, and is forgotten as soon as either changes.
// Copies the name into the area; false, with nothing done, when any of those does not hold.
inline bool TakeFormedRunName(DirectoryContext handle, DirBuffer* buffer, char* objectName) {
  if (!state.failpointsRead || failpointsActive || handle != state.runContext ||
      objectName == nullptr || state.nameRun.formed == nullptr)
    return false;
  std::string_view unused;  // a run with formed names hands out none as text
  if (TakeRunName(buffer, objectName, &unused) == RunName::kNone) return false;
  ++buffer->readIndex;
  return true;
}

}  // namespace

DirStatus NWDSGetObjectName(DirectoryContext handle, DirBuffer* buffer, char* objectName,
                            uint32_t* attributeCount, DirObjectInfo* objectInfo) {
  if (!TakeFormedRunName(handle, buffer, objectName))
    return GetObjectName(handle, buffer, objectName, attributeCount, objectInfo);
  if (attributeCount != nullptr) *attributeCount = 0;
  if (objectInfo != nullptr) *objectInfo = DirObjectInfo{0, 0};
  return kDirSuccess;
}

DirStatus NWDSCloseIteration(DirectoryContext handle, int32_t iterationHandle, uint32_t operation) {
  DirStatus status;
  if (Failpoint(DirCall::kCloseIteration, &status)) return status;
  if (FindContext(handle) == nullptr) return kDirErrBadContext;
  auto found = state.iterations.find(iterationHandle);
  if (found == state.iterations.end() || found->second.context != handle)
    return kDirErrBadIteration;
  bool fits = operation == kDirOpCloseIteration ||
              (operation == kDirOpSearch && found->second.isSearch) ||
              (operation == kDirOpReadClassDef && !found->second.isSearch);
  if (!fits) return kDirErrBadParameter;
  state.iterations.erase(found);
  return kDirSuccess;
}

// ---- Outside the calls -----------------------------------------------------------------------

void DirClientSetMessageSink(DirMessageSink sink) {
  messageSink = sink;
}

void DirClientSetNamesWanted(bool wanted) {
  state.namesWanted = wanted;
  if (state.engine) state.engine->SetNamesWanted(wanted);
}

void DirClientSetProgramFolder(const char* folder) {
  programFolderOverridden = folder != nullptr;
  programFolderOverride = folder != nullptr ? folder : "";
}

bool DirClientDirectoryFile(uint64_t* device, uint64_t* inode) {
  return state.engine && state.engine->FileIdentity(device, inode);
}

void DirClientInstallEngineForTesting(std::unique_ptr<DirectoryEngine> engine) {
  installedEngine = std::move(engine);
}

void DirClientReset() {
  CloseEngine();
  installedEngine.reset();
  for (DirBuffer* buffer : state.buffers) delete buffer;
  for (FilterCursor* cursor : state.filters) delete cursor;
  state = ClientState();
  FreeCodePageTables();
  std::string ignored;
  SetFailpoints(nullptr, &ignored);
}

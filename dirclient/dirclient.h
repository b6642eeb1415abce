// The directory client: the calls the census makes of the directory, with their statuses,
// contexts, buffers, filters and iterations. Behind them sits a directory engine (an LDIF file,
// or an LDAP server) named by the requester settings in NET.CFG.
#pragma once

#include <cstddef>
#include <cstdint>

// Every call returns a 16-bit status: 0 for success, negative for directory errors.
using DirStatus = int16_t;

// The handle of a directory context, numbered from 0; NWDSCreateContext returns
// kDirErrContextCreation instead when it cannot make one.
using DirectoryContext = int32_t;

// Iteration handles: -1 before the first call of an enumeration and after its last chunk.
inline constexpr int32_t kNoIteration = -1;

// ---- Statuses --------------------------------------------------------------------------------
// The values the calls return; where the directory leaves a value open, these are ours.
inline constexpr DirStatus kDirSuccess = 0;
// NWCallsInit: no requester answered (no settings found, or the directory did not open).
inline constexpr DirStatus kDirNoRequester = static_cast<DirStatus>(0x88FF);
inline constexpr DirStatus kDirErrNoMemory = -301;            // 0xfed3
inline constexpr DirStatus kDirErrBufferFull = -304;          // an entry does not fit the buffer
inline constexpr DirStatus kDirErrBadKey = -305;              // unknown context key
inline constexpr DirStatus kDirErrBufferEmpty = -307;         // read past the buffer's entries
inline constexpr DirStatus kDirErrBadBufferOperation = -308;  // buffer filled by another operation
inline constexpr DirStatus kDirErrBadFilter = -309;     // tokens out of order, incomplete filter
inline constexpr DirStatus kDirErrBadIteration = -321;  // no such open iteration (or another
                                                        // context's, or another kind's)
inline constexpr DirStatus kDirErrBadContext = -322;    // handle names no context
inline constexpr DirStatus kDirErrBadName = -324;  // name too long (no NUL within 257 bytes) or
                                                   // malformed (a..b, or more trailing dots than
                                                   // the name context has components)
inline constexpr DirStatus kDirErrContextCreation = -328;   // 0xfeb8; also before NWCallsInit
inline constexpr DirStatus kDirErrUnicodeTables = -331;     // a table file missing or damaged
inline constexpr DirStatus kDirErrNoSuchEntry = -601;       // base object does not exist
inline constexpr DirStatus kDirErrBadParameter = -641;      // null or unknown buffer or cursor, bad
                                                            // scope, size or information type
inline constexpr DirStatus kDirErrLimitExceeded = -649;     // the server's size or time limit
inline constexpr DirStatus kDirErrTransportFailure = -625;  // the connection to the server failed
inline constexpr DirStatus kDirErrTimeout = -626;           // the server did not answer in time

// ---- Context keys and flags ------------------------------------------------------------------
inline constexpr int32_t kContextKeyFlags = 1;        // a uint32_t flag word
inline constexpr int32_t kContextKeyNameContext = 3;  // a text of at most 256 characters + NUL

inline constexpr uint32_t kContextFlagDerefAliases = 0x01;
// Texts in the local code page (until NWInitUnicodeTables has loaded the tables they pass as the
// directory holds them, in UTF-8).
inline constexpr uint32_t kContextFlagLocalCodePage = 0x02;
inline constexpr uint32_t kContextFlagTypeless = 0x04;  // names without type labels
// Names relative to the name context: the part they share with it is left out, and each
// trailing dot goes one level up from it (Boss. is Boss beside the context's own entry). A
// search base is then taken relative to the name context too, unless it starts with a dot.
inline constexpr uint32_t kContextFlagRelative = 0x10;
inline constexpr uint32_t kContextFlagsDefault = 0x13;

inline constexpr int kMaxNameChars = 256;  // directory names and the name context
inline constexpr int kNameAreaBytes = kMaxNameChars + 1;
inline constexpr int kClassNameAreaBytes = 256;  // class names: at most 255 characters + NUL

// ---- Buffers ---------------------------------------------------------------------------------
inline constexpr size_t kDirBufferSize = 4096;
inline constexpr uint32_t kDirOpSearch = 6;          // marks a buffer filled by NWDSSearch
inline constexpr uint32_t kDirOpReadClassDef = 15;   // marks a buffer filled by NWDSReadClassDef
inline constexpr uint32_t kDirOpSearchFilter = 28;   // NWDSInitBuf: the buffer carries a filter
inline constexpr uint32_t kDirOpCloseIteration = 3;  // NWDSCloseIteration: any enumeration

struct DirBuffer;     // opaque: a 4096-byte buffer and what filled it
struct FilterCursor;  // opaque: a filter expression under construction

// ---- Filters, searches, reads ----------------------------------------------------------------
inline constexpr uint16_t kFilterTokenEnd = 0;
inline constexpr uint16_t kFilterTokenName = 14;       // the name that the token before tests
inline constexpr uint16_t kFilterTokenBaseClass = 17;  // the entry's base class
inline constexpr uint32_t kSyntaxNone = 0;
inline constexpr uint32_t kSyntaxCaseIgnoreString = 3;

inline constexpr int32_t kScopeBaseObject = 0;
inline constexpr int32_t kScopeOneLevel = 1;
inline constexpr int32_t kScopeSubtree = 2;

inline constexpr uint32_t kInfoTypeNames = 0;

// Records the client fills and the census never reads.
struct DirClassInfo {
  uint32_t classFlags;
  uint32_t reserved;
};
struct DirObjectInfo {
  uint32_t objectFlags;
  uint32_t subordinateCount;
};

// The workstation's locale, from the requester settings.
struct DirLocale {
  int32_t country;   // e.g. 1
  int32_t codePage;  // e.g. 437
};

// Value-release routine of NWDSFreeFilter and NWDSPutFilter.
using FilterValueRelease = void (*)(void* value);

// ---- The calls -------------------------------------------------------------------------------
DirStatus NWCallsInit(void* reserved1, void* reserved2);
DirLocale* NWLlocaleconv(DirLocale* locale);
DirStatus NWInitUnicodeTables(int32_t country, int32_t codePage);
DirStatus NWFreeUnicodeTables();

DirectoryContext NWDSCreateContext();
DirStatus NWDSGetContext(DirectoryContext context, int32_t key, void* value);
DirStatus NWDSSetContext(DirectoryContext context, int32_t key, const void* value);
DirStatus NWDSFreeContext(DirectoryContext context);

DirStatus NWDSAllocBuf(size_t size, DirBuffer** buffer);
DirStatus NWDSInitBuf(DirectoryContext context, uint32_t operation, DirBuffer* buffer);
DirStatus NWDSFreeBuf(DirBuffer* buffer);

DirStatus NWDSReadClassDef(DirectoryContext context, uint32_t infoType, uint8_t allClasses,
                           DirBuffer* classNames, int32_t* iterationHandle, DirBuffer* classDefs);
DirStatus NWDSGetClassDefCount(DirectoryContext context, DirBuffer* buffer, uint32_t* count);
DirStatus NWDSGetClassDef(DirectoryContext context, DirBuffer* buffer, char* className,
                          DirClassInfo* classInfo);

DirStatus NWDSAllocFilter(FilterCursor** cursor);
DirStatus NWDSAddFilterToken(FilterCursor* cursor, uint16_t token, const void* value,
                             uint32_t syntax);
DirStatus NWDSFreeFilter(FilterCursor* cursor, FilterValueRelease release);
DirStatus NWDSPutFilter(DirectoryContext context, DirBuffer* buffer, FilterCursor* cursor,
                        FilterValueRelease release);

DirStatus NWDSSearch(DirectoryContext context, const char* baseObjectName, int32_t scope,
                     uint8_t searchAliases, DirBuffer* filter, uint32_t infoType,
                     uint8_t allAttributes, DirBuffer* attributeNames, int32_t* iterationHandle,
                     int32_t countObjectsToSearch, int32_t* countObjectsSearched,
                     DirBuffer* searchResults);
DirStatus NWDSGetObjectCount(DirectoryContext context, DirBuffer* buffer, uint32_t* count);
DirStatus NWDSGetObjectName(DirectoryContext context, DirBuffer* buffer, char* objectName,
                            uint32_t* attributeCount, DirObjectInfo* objectInfo);
DirStatus NWDSCloseIteration(DirectoryContext context, int32_t iterationHandle, uint32_t operation);

// ---- Outside the calls -----------------------------------------------------------------------
// Where the requester writes its one-line explanations (default: the standard error stream).
// Each text is one whole line ending in a newline, e.g.
// "/home/u/objtally/NET.CFG:3: DIRECTORY needs a value\n".
using DirMessageSink = void (*)(const char* text, size_t length);
void DirClientSetMessageSink(DirMessageSink sink);

// Text typed at the workstation (a class name on the command line) in the local code page, as
// the client's names come once NWInitUnicodeTables has loaded the tables: converted from the
// character set charset (null: the locale's, LC_ALL, LC_CTYPE or LANG; the C locale's is taken as
// UTF-8), cut to fit area. Characters the code page lacks, and bytes the character set does not
// know, become '?'.
void DirTypedTextToLocal(const char* typed, const char* charset, char* area, size_t areaBytes);

// Whether the program reads the names of the objects its searches find (NWDSGetObjectName), or
// only counts them: a directory that counts a whole scope at once then keeps no names. Names
// are read unless this says otherwise; DirClientReset goes back to that.
void DirClientSetNamesWanted(bool wanted);

// Whether the open directory is held in a file, and which one (device and inode): so that the
// program can refuse to write its report over the directory it reads.
bool DirClientDirectoryFile(uint64_t* device, uint64_t* inode);

// Closes the directory, frees every context, buffer, filter and iteration, and reads the
// failpoints afresh, so that one process can run many programs (tests). The next NWCallsInit
// reads NET.CFG and opens the directory again; contexts are numbered from 0 again.
void DirClientReset();

// Tests: the folder taken as the program's own (NET.CFG and the code page tables are looked for
// there), instead of the folder of /proc/self/exe; null goes back to that. Kept across
// DirClientReset.
void DirClientSetProgramFolder(const char* folder);

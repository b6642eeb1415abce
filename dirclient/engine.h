// The directory engine: what the client calls need of a directory, whatever holds it (an LDIF
// file mapped into memory, or an LDAP server). The client layer owns contexts, buffers,
// filters, iterations, name formatting and code pages; an engine only answers in UTF-8 with
// parsed names, so that both engines stay small.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dirclient/dirclient.h"

// ---- Requester settings (NET.CFG) ------------------------------------------------------------
// Every key of NET.CFG, as read. Texts are as written in the file (quotes removed); line numbers
// are 0 when the key is absent, so that an engine can say "NET.CFG:7: ..." about a value.
struct RequesterSettings {
  std::string configPath;    // the NET.CFG that was read
  std::string configFolder;  // its folder: relative paths in the file are taken from here

  std::string directory;  // DIRECTORY: an LDIF path, or an ldap://, ldaps://, ldapi:// URI
  int32_t directoryLine = 0;
  std::string nameContext;  // NAME CONTEXT: a typeful name such as OU=Sales.O=Acme
  int32_t nameContextLine = 0;
  int32_t country = 1;  // COUNTRY: three digits, default 001
  int32_t countryLine = 0;
  int32_t codePage = 437;  // CODE PAGE, default 437
  int32_t codePageLine = 0;
  // SCHEMA: schema files that define classes an LDIF file's own schema lacks, as written (maybe
  // relative); read by the LDIF engine only.
  std::vector<std::string> schemaFiles;
  int32_t schemaLine = 0;

  // Read by the LDAP engine only.
  std::string bindDn;  // BIND DN: empty for an anonymous bind
  int32_t bindDnLine = 0;
  std::string bindPasswordFile;  // BIND PASSWORD FILE: as written (may be relative)
  int32_t bindPasswordFileLine = 0;
  std::string saslMech;  // SASL MECH: e.g. EXTERNAL; empty for a simple bind
  int32_t saslMechLine = 0;
  bool startTls = false;  // START TLS: yes/no, on/off, true/false, 1/0
  int32_t startTlsLine = 0;
  int32_t timeoutSeconds = 0;  // TIMEOUT: seconds, 0 for none
  int32_t timeoutLine = 0;
};

// Resolves a path from NET.CFG against the folder of NET.CFG (absolute paths stay as they are).
std::string ResolveSettingsPath(const RequesterSettings& settings, const std::string& path);

// ---- Names -----------------------------------------------------------------------------------
// One attribute value assertion of a relative name, in UTF-8, without escapes: type "cn",
// value "Admin". A multi-valued RDN (cn=a+sn=b) is two components, the first with
// joinedToNext set.
struct DirRdn {
  std::string type;
  std::string value;
  bool joinedToNext = false;
};
// A full name, leaf first and root last (cn=Admin,ou=Sales,o=Acme is {Admin, Sales, Acme}).
// The empty name is [Root]. In a name given to an engine (a search base, a name context), an
// empty type matches any type: typeless names such as Sales.Acme leave the types out.
using DirName = std::vector<DirRdn>;

// ---- Searches --------------------------------------------------------------------------------
// An open search. Entries come one by one: Peek shows the current entry without taking it, so
// that the client can leave an entry that does not fit one buffer for the next; Advance takes it.
// Destroying the cursor abandons the search (the LDAP engine abandons the operation).
class SearchCursor {
 public:
  virtual ~SearchCursor() = default;

  // kDirSuccess with *name set to the current entry (valid until Advance or destruction), or
  // with *name null when the search is over. A failure (kDirErrLimitExceeded,
  // kDirErrTransportFailure, kDirErrTimeout, kDirErrNoSuchEntry, ...) ends the search; the cursor
  // repeats it on every later call.
  virtual DirStatus Peek(const DirName** name) = 0;
  virtual void Advance() = 0;

  // Optional: engines whose entries live as long as the engine hand out stable handles, so that
  // the client stores 4-byte handles in its buffers and gets a name only when it is read
  // (DirectoryEngine::NameOf, DottedNameOf). TakeHandles copies up to maxCount handles of the next
  // entries and takes them; it returns how many (0 at the end). Cursors without handles return
  // false from HasStableHandles and are read through Peek/Advance.
  virtual bool HasStableHandles() const { return false; }
  virtual size_t TakeHandles(uint32_t* handles, size_t maxCount) {
    (void)handles;
    (void)maxCount;
    return 0;
  }
  // Whether TakeHandles has handles left, for a cursor that knows it without reading the next
  // entry; kUnknown sends the client to Peek, which also reports a failure met on that entry.
  enum class HandlesLeft { kUnknown, kNone, kSome };
  virtual HandlesLeft HandlesLeftToTake() const { return HandlesLeft::kUnknown; }
};

// ---- The engine ------------------------------------------------------------------------------
class DirectoryEngine {
 public:
  virtual ~DirectoryEngine() = default;

  // The schema's class names in schema order, UTF-8; read once when the engine opens.
  virtual const std::vector<std::string>& SchemaClasses() const = 0;

  // The device and inode of the file that holds the directory, for engines over a file.
  virtual bool FileIdentity(uint64_t* device, uint64_t* inode) const {
    (void)device;
    (void)inode;
    return false;
  }

  // The engine's own name context when NET.CFG names none (LDAP: the server's first naming
  // context). Returns false when the engine has none ([Root] is used then).
  virtual bool DefaultNameContext(DirName* name) const {
    (void)name;
    return false;
  }

  // Whether an entry of this name exists (names compare without regard to letter case, and a
  // space and an underscore count as the same character). The empty name, [Root], always
  // exists. A failure status when the engine cannot tell (the server is gone).
  virtual DirStatus EntryExists(const DirName& name, bool* exists) = 0;

  // Starts a search of the entries whose base class is className (compared like names) at
  // base with scope kScopeBaseObject, kScopeOneLevel (the immediate subordinates) or
  // kScopeSubtree (the base and everything below it). Entries come in tree order.
  // kDirErrNoSuchEntry when the base does not exist.
  virtual DirStatus Search(const DirName& base, int32_t scope, std::string_view className,
                           std::unique_ptr<SearchCursor>* cursor) = 0;

  // Whether the names of the entries found will be read, or only how many there are: an engine
  // that counts a whole scope at once then keeps no names. Names are wanted until told not.
  virtual void SetNamesWanted(bool wanted) { (void)wanted; }

  // The name of an entry handed out by TakeHandles; the result is valid until the next call.
  virtual DirStatus NameOf(uint32_t handle, const DirName** name) {
    (void)handle;
    (void)name;
    return kDirErrBadParameter;
  }

  // The full dotted name of an entry handed out by TakeHandles, typeful or typeless, in UTF-8:
  // the text AppendDottedName writes for NameOf's name, which is what this does unless an
  // engine writes it faster itself. The text is valid until the next call.
  virtual DirStatus DottedNameOf(uint32_t handle, bool typeful, std::string_view* text);
  // The same text, or, when it is longer than wanted bytes, maybe only its start, at least wanted
  // bytes of it: for a caller that reads no further. DottedNameOf unless an engine writes the
  // starts of long names faster.
  virtual DirStatus DottedNameStartOf(uint32_t handle, bool typeful, size_t wanted,
                                      std::string_view* text) {
    (void)wanted;
    return DottedNameOf(handle, typeful, text);
  }

  // How the caller hands a name's text on to its own caller: write puts the text given in UTF-8,
  // for flags, into an area of areaBytes (its NUL included) and returns its length. It may run
  // on several threads at once.
  struct NameTextForm {
    size_t (*write)(uint32_t flags, std::string_view utf8, char* area, size_t areaBytes) = nullptr;
    uint32_t flags = 0;
    size_t areaBytes = 0;
    bool operator==(const NameTextForm&) const = default;
  };
  // Names that an engine writes ahead (TakeDottedNameRun) are also written in this form from now
  // on, or in none when write is null. On return no text is being written in the form before.
  virtual void SetNameTextForm(const NameTextForm& form) { (void)form; }

  // Texts that an engine wrote ahead for names read one after another: name i is
  // bytes [i == 0 ? start : ends[i - 1], ends[i]), for i below count. When formed is not null,
  // the same names in the form set last are formed [i == 0 ? formedStart : formedEnds[i - 1],
  // formedEnds[i]); bytes and ends may then be null, the names being only in the form.
  struct DottedNameRun {
    const char* bytes = nullptr;
    const uint32_t* ends = nullptr;
    uint32_t start = 0;
    size_t count = 0;
    const char* formed = nullptr;
    const uint32_t* formedEnds = nullptr;
    uint32_t formedStart = 0;
  };
  // For a caller about to read the names of handles [0, handleCount) in that order, right after
  // the name it read last with DottedNameStartOf: the whole texts of as many of the first of them
  // as the engine has at hand (none when it has none), taken as read. They stay valid until the
  // next call of the engine.
  virtual void TakeDottedNameRun(const uint32_t* handles, size_t handleCount, bool typeful,
                                 DottedNameRun* run) {
    (void)handles;
    (void)handleCount;
    (void)typeful;
    run->count = 0;
  }

 private:
  std::string dottedName_;
};

// Opens the directory that the settings name. On failure, *message holds one line saying
// what could not be read and why (file and line where there are any), without a newline.
DirStatus OpenDirectoryEngine(const RequesterSettings& settings,
                              std::unique_ptr<DirectoryEngine>* engine, std::string* message);

// The engines behind OpenDirectoryEngine. OpenLdapEngine exists only in builds with
// DIRCLIENT_WITH_LDAP (dirclient/ldap/); it is called for ldap://, ldaps:// and ldapi:// values.
DirStatus OpenLdifEngine(const RequesterSettings& settings,
                         std::unique_ptr<DirectoryEngine>* engine, std::string* message);
DirStatus OpenLdapEngine(const RequesterSettings& settings,
                         std::unique_ptr<DirectoryEngine>* engine, std::string* message);

// Names compare without regard to letter case, and a space equals an underscore. Shared by both
// engines so that they agree.
bool DirNamesEqual(std::string_view a, std::string_view b);

// Tests: the next NWCallsInit uses this engine instead of opening the directory that NET.CFG
// names (NET.CFG is still read). DirClientReset drops an engine not yet used.
void DirClientInstallEngineForTesting(std::unique_ptr<DirectoryEngine> engine);

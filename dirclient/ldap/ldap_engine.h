// The LDAP directory engine on OpenLDAP's libldap: its pieces that tests and the benchmark reach
// directly. The engine itself is opened through OpenLdapEngine (dirclient/engine.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dirclient/engine.h"
#include "dirclient/schema_model.h"

// ---- Statuses of LDAP results that dirclient.h has no word for ------------------------------
inline constexpr DirStatus kLdapErrNoAccess = -672;  // the server refused (insufficient rights)
inline constexpr DirStatus kLdapErrServerFailure = -635;  // any other error result of the server

// Maps an LDAP result code (or a libldap client error) to a directory status.
DirStatus LdapResultToStatus(int resultCode);

// ---- Names -----------------------------------------------------------------------------------
// Parses a DN the server sent (RFC 4514) into a directory name, leaf first. False when the
// text is not a DN.
bool LdapDnToDirName(std::string_view dn, DirName* name);

// The DN of a directory name, escaped as RFC 4514 asks.
std::string DirNameToLdapDn(const DirName& name);

// ---- Schema ----------------------------------------------------------------------------------
// The server's subschema entry read into the shared schema model, in the server's order.
using LdapClassKind = SchemaClassKind;
using LdapClassDef = SchemaClass;
using LdapSchema = SchemaModel;

// One value of the subschema entry's objectClasses attribute. False with *error set when
// libldap's schema parser refuses it.
inline bool ParseLdapClassDef(const char* definition, LdapClassDef* def, std::string* error) {
  return ParseSchemaClass(definition, def, error);
}

// Fills the model's names and lookups from its classes.
inline void LinkLdapSchema(LdapSchema* schema) {
  LinkSchemaModel(schema);
}

// The class's index, comparing every name without regard to case; -1 when unknown.
inline int32_t FindLdapClass(const LdapSchema& schema, std::string_view name) {
  return FindSchemaClass(schema, name);
}

// A filter that selects exactly the entries whose structural class is the given one: an
// equality on objectClass (indexed on every server) also matches the entries of subclasses, so
// every structural descendant is excluded.
std::string ExactBaseClassFilter(const LdapSchema& schema, std::string_view className);

// ---- The entries of one walk of a subtree -----------------------------------------------------
// Every entry that one search of the whole scope returned, under its structural class: the
// count of each class and, when names are kept, each class's entries in the order they came.
// A name is kept as its leaf's RDN text and the number of its parent's DN text, which is kept
// once for all its children.
struct WalkTally {
  std::vector<uint32_t> counts;  // per schema class
  uint32_t entries = 0;          // counted under a class
  uint32_t unclassified = 0;     // entries whose class the schema does not know
  bool namesKept = false;

  // With names kept, for every entry taken in: the next entry of its class, its parent's
  // number and the end of its RDN in leafText (the previous entry's end is its start).
  std::vector<uint32_t> firstOfClass;  // per class; kNoWalkEntry when it has none
  std::vector<uint32_t> lastOfClass;
  std::vector<uint32_t> nextOfClass;
  std::vector<uint32_t> parentOf;
  std::vector<uint32_t> leafEnd;
  std::string leafText;
  std::deque<std::string> parentDns;  // a deque: the map's keys point into its texts
  std::unordered_map<std::string_view, uint32_t> parentNumbers;
  uint32_t lastParent = 0;  // the parent of the entry taken in last: most entries share it
};
inline constexpr uint32_t kNoWalkEntry = UINT32_MAX;

void StartWalkTally(size_t classCount, bool keepNames, WalkTally* tally);

// Takes in one entry of the class at classIndex (-1: a class the schema does not know).
// kDirErrNoMemory when the names outgrow 4 GB.
DirStatus AddWalkEntry(WalkTally* tally, int32_t classIndex, std::string_view dn);

// The name of an entry taken in with names kept; *parentCache holds the parsed name of the
// parent last asked for (parentCacheKey its number), so that siblings parse only their leaf.
// kDirErrBadName when a kept text is no DN.
DirStatus WalkEntryName(const WalkTally& tally, uint32_t entry, DirName* name, DirName* parentCache,
                        uint32_t* parentCacheKey);

// The bytes the tally holds, for the benchmark.
size_t WalkTallyBytes(const WalkTally& tally);

// ---- TLS ---------------------------------------------------------------------------------------
// Why a TLS handshake failed, from the lines about TLS of libldap's debug log taken in while
// connecting to uriHost (the certificate does not name the host, is not trusted, ...); empty
// when they do not say.
std::string TlsFailureCause(std::string_view log, std::string_view uriHost);

// ---- Settings --------------------------------------------------------------------------------
// Reads the password of a simple bind: the file's content without a trailing line end. The
// file must be readable by its owner only. On failure *message says why, without the password.
DirStatus ReadBindPassword(const std::string& path, std::string* password, std::string* message);

// ---- Tuning, for the benchmark ---------------------------------------------------------------
struct LdapEngineTuning {
  int32_t pageSize = 1000;  // entries per page of a paged search; never more than 1000
  // Buffering the socket in libldap saves system calls but, measured, costs time: off.
  bool readAhead = false;
};
void SetLdapEngineTuning(const LdapEngineTuning& tuning);
LdapEngineTuning GetLdapEngineTuning();

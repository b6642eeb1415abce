// The LDAP directory engine on OpenLDAP's libldap: its pieces that tests and the benchmark reach
// directly. The engine itself is opened through OpenLdapEngine (dirclient/engine.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// A filter that selects exactly the entries whose structural class is the given one: on
// OpenLDAP an equality filter on structuralObjectClass also matches subclasses, so every
// structural descendant is excluded.
std::string ExactBaseClassFilter(const LdapSchema& schema, std::string_view className);

// ---- Settings --------------------------------------------------------------------------------
// Reads the password of a simple bind: the file's content without a trailing line end. The
// file must be readable by its owner only. On failure *message says why, without the password.
DirStatus ReadBindPassword(const std::string& path, std::string* password, std::string* message);

// ---- Tuning, for the benchmark ---------------------------------------------------------------
struct LdapEngineTuning {
  int32_t pageSize = 5000;  // entries per page of a paged search
  // Buffering the socket in libldap saves system calls but, measured, costs time: off.
  bool readAhead = false;
};
void SetLdapEngineTuning(const LdapEngineTuning& tuning);
LdapEngineTuning GetLdapEngineTuning();

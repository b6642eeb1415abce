// An independent count of a live server's tree, for tests to hold the census against: every
// entry under its most derived structural class by the server's own schema, worked out here
// from ldapsearch's LDIF output (the subschema's objectClasses and each entry's objectClass
// values). It shares no code with the directory engines on purpose.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dirclient/ldap/testing/test_server.h"

struct TalliedClass {
  std::string name;              // the schema's first name for the class
  std::vector<std::string> dns;  // the entries counted under it, as the server wrote them
};

struct ServerTally {
  std::map<std::string, TalliedClass> classes;  // by lower-case class name
  size_t entries = 0;                           // every entry in scope
  // Entries without one most derived structural class (none, or two unrelated ones): "DN: why".
  std::vector<std::string> unclassified;
  size_t schemaClasses = 0;  // object classes in the subschema
};

// Tallies the entries at and below base (subtree) or just below it (one level), bound as the
// server's reader. False with *error set when ldapsearch fails or its output cannot be read.
bool TallyServer(const TestServer& server, const std::string& base, bool subtree,
                 ServerTally* tally, std::string* error);

// The count under a class (0 when none), by any letter case of its name.
size_t TalliedCount(const ServerTally& tally, const std::string& className);

// An LDAP DN as a dotted typeless name the way reports show it: RDN values joined by dots,
// '.', '=', '+' and '\' within a value escaped by '\', spaces as underscores.
std::string DnAsDottedName(const std::string& dn);

// Directory names in their three spellings: LDAP distinguished names (cn=Admin,ou=Sales,o=Acme),
// typeful dotted names (CN=Admin.OU=Sales.O=Acme) and typeless dotted names (Admin.Sales.Acme).
#pragma once

#include <string>
#include <string_view>

#include "dirclient/engine.h"

// Parses an LDAP distinguished name (escapes \, and \2C, quoted values, "#" hex values kept as
// written) into rdns, leaf first. The empty text is [Root]. False with *error set when malformed.
bool ParseLdapDn(std::string_view dn, DirName* name, std::string* error);

// Appends the components of one RDN (cn=a+sn=b) to name.
bool ParseLdapRdn(std::string_view rdn, DirName* name, std::string* error);

// The length of the first RDN of a DN: the position of the first ',' or ';' outside escapes and
// quotes, or the whole length.
size_t LdapRdnLength(std::string_view dn);

// Whether two components name the same thing: types without regard to case (an empty type
// matches any), values as DirNamesEqual compares them.
bool DirRdnsEqual(const DirRdn& a, const DirRdn& b);

// Appends rdns [begin, end) of name in dotted form, leaf first: components joined with '.',
// the values of a multi-valued RDN with '+', types upper-cased and followed by '=' when typeful.
// '.', '=', '+' and '\' inside values are escaped with a backslash.
void AppendDottedName(const DirName& name, size_t begin, size_t end, bool typeful,
                      std::string* out);

// Appends the name as an LDAP DN (RFC 4514), leaf first, values escaped so that ParseLdapDn gives
// the name back. Components without a type are written as their values alone.
void AppendLdapDn(const DirName& name, std::string* out);

// A dotted name as a program writes it. A leading dot marks a name from the root; each trailing
// dot takes one component off the name it is relative to.
struct DottedName {
  DirName name;
  bool root = false;        // [Root]
  bool leadingDot = false;  // .CN=Admin.O=Acme
  int upLevels = 0;         // CN=Admin.. (two trailing dots)
};
bool ParseDottedName(std::string_view text, DottedName* out);

// Text of the special name of the tree's root.
inline constexpr std::string_view kRootName = "[Root]";

// Whether the text is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// A class or attribute name as names are compared: ASCII letters without regard to case, and a
// blank equal to '_' (the program shows blanks in names as underscores).
std::string FoldedClassName(std::string_view name);

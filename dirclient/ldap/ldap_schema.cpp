// The exact base-class filter over the server's schema.
#include "dirclient/ldap/ldap_engine.h"

namespace {

// RFC 4515 escaping of an assertion value.
void AppendFilterValue(std::string_view value, std::string* filter) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes of UTF-8 text pass unchanged; '*' (0x2a) becomes \2a.
    if (c == '*' || c == '(' || c == ')' || c == '\\' || u == 0) {
      *filter += '\\';
      *filter += kHex[u >> 4];
      *filter += kHex[u & 15];
    } else {
      *filter += c;
    }
  }
}

void AppendEquality(std::string_view className, std::string* filter) {
  *filter += "(objectClass=";
  AppendFilterValue(className, filter);
  *filter += ')';
}

}  // namespace

// Needs structuralBelow filled for each class, since the index found in classes is used on it
// unchecked.
std::string ExactBaseClassFilter(const LdapSchema& schema, std::string_view className) {
  std::string filter;
  int32_t index = FindLdapClass(schema, className);
  if (index < 0 || schema.structuralBelow[static_cast<size_t>(index)].empty()) {
    // A known class goes out in the schema's spelling, so "PERSON" gives person; an unknown one
    // goes out as the caller wrote it, escaped.
    AppendEquality(index < 0 ? className : schema.classes[static_cast<size_t>(index)].name,
                   &filter);
    return filter;
  }
  filter = "(&";
  AppendEquality(schema.classes[static_cast<size_t>(index)].name, &filter);
  // Subclass entries carry the superior's objectClass value too, so each descendant needs its own
  // negated term.
  for (size_t below : schema.structuralBelow[static_cast<size_t>(index)]) {
    filter += "(!";
    AppendEquality(schema.classes[below].name, &filter);
    filter += ')';
  }
  filter += ')';
  return filter;
}

// Object class definitions of the server's subschema, and the exact base-class filter.
#include <ldap.h>
#include <ldap_schema.h>

#include "dirclient/ldap/ldap_engine.h"

namespace {

// RFC 4515 escaping of an assertion value.
void AppendFilterValue(std::string_view value, std::string* filter) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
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
  *filter += "(structuralObjectClass=";
  AppendFilterValue(className, filter);
  *filter += ')';
}

}  // namespace

bool ParseLdapClassDef(const char* definition, LdapClassDef* def, std::string* error) {
  int code = 0;
  const char* where = nullptr;
  LDAPObjectClass* oc = ldap_str2objectclass(definition, &code, &where, LDAP_SCHEMA_ALLOW_ALL);
  if (oc == nullptr) {
    *error = std::string(ldap_scherr2str(code)) + " near \"" +
             std::string(where != nullptr ? where : "").substr(0, 40) + "\"";
    return false;
  }
  *def = LdapClassDef();
  if (oc->oc_names != nullptr) {
    for (int i = 0; oc->oc_names[i] != nullptr; ++i) def->names.emplace_back(oc->oc_names[i]);
  }
  if (oc->oc_oid != nullptr) def->names.emplace_back(oc->oc_oid);
  def->name = def->names.empty() ? std::string() : def->names.front();
  switch (oc->oc_kind) {
    case LDAP_SCHEMA_ABSTRACT:
      def->kind = LdapClassKind::kAbstract;
      break;
    case LDAP_SCHEMA_AUXILIARY:
      def->kind = LdapClassKind::kAuxiliary;
      break;
    default:
      def->kind = LdapClassKind::kStructural;
      break;
  }
  if (oc->oc_sup_oids != nullptr) {
    for (int i = 0; oc->oc_sup_oids[i] != nullptr; ++i)
      def->superiors.emplace_back(oc->oc_sup_oids[i]);
  }
  ldap_objectclass_free(oc);
  if (def->name.empty()) {
    *error = "a class definition without a name";
    return false;
  }
  return true;
}

int32_t FindLdapClass(const LdapSchema& schema, std::string_view name) {
  for (size_t i = 0; i < schema.classes.size(); ++i) {
    for (const std::string& candidate : schema.classes[i].names) {
      if (DirNamesEqual(candidate, name)) return static_cast<int32_t>(i);
    }
  }
  return -1;
}

void LinkLdapSchema(LdapSchema* schema) {
  const size_t count = schema->classes.size();
  schema->names.clear();
  for (const LdapClassDef& def : schema->classes) schema->names.push_back(def.name);

  std::vector<std::vector<size_t>> superiors(count);
  for (size_t i = 0; i < count; ++i) {
    for (const std::string& sup : schema->classes[i].superiors) {
      int32_t s = FindLdapClass(*schema, sup);
      if (s >= 0 && static_cast<size_t>(s) != i) superiors[i].push_back(static_cast<size_t>(s));
    }
  }
  // Every structural class is a descendant of each of its ancestors. The walk marks what it
  // has seen, so that a cycle in a broken schema ends.
  schema->structuralBelow.assign(count, {});
  std::vector<size_t> seenBy(count, count);
  std::vector<size_t> stack;
  for (size_t c = 0; c < count; ++c) {
    if (schema->classes[c].kind != LdapClassKind::kStructural) continue;
    seenBy[c] = c;
    stack.assign(superiors[c].begin(), superiors[c].end());
    while (!stack.empty()) {
      size_t a = stack.back();
      stack.pop_back();
      if (seenBy[a] == c) continue;
      seenBy[a] = c;
      schema->structuralBelow[a].push_back(c);
      stack.insert(stack.end(), superiors[a].begin(), superiors[a].end());
    }
  }
}

std::string ExactBaseClassFilter(const LdapSchema& schema, std::string_view className) {
  std::string filter;
  int32_t index = FindLdapClass(schema, className);
  if (index < 0 || schema.structuralBelow[static_cast<size_t>(index)].empty()) {
    AppendEquality(index < 0 ? className : schema.classes[static_cast<size_t>(index)].name,
                   &filter);
    return filter;
  }
  filter = "(&";
  AppendEquality(schema.classes[static_cast<size_t>(index)].name, &filter);
  for (size_t below : schema.structuralBelow[static_cast<size_t>(index)]) {
    filter += "(!";
    AppendEquality(schema.classes[below].name, &filter);
    filter += ')';
  }
  filter += ')';
  return filter;
}

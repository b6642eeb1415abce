// DNs of the server to directory names and back.
#include <ldap.h>

#include "dirclient/ldap/ldap_calls.h"
#include "dirclient/ldap/ldap_engine.h"
#include "dirclient/names.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool LdapDnToDirName(std::string_view dn, DirName* name) {
  name->clear();
  // libldap reads the value as a C string in places: it gets a terminated copy.
  std::string terminated(dn);
  struct berval text;
  text.bv_val = terminated.data();
  text.bv_len = terminated.size();
  const LdapCalls* calls = LoadLdapCalls();
  if (calls == nullptr) return false;
  LDAPDN parsed = nullptr;
  if (calls->ldap_bv2dn(&text, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return false;
  if (parsed == nullptr) return true;  // the empty DN: the root
  for (int r = 0; parsed[r] != nullptr; ++r) {
    LDAPRDN rdn = parsed[r];
    for (int a = 0; rdn[a] != nullptr; ++a) {
      const LDAPAVA* ava = rdn[a];
      DirRdn part;
      part.type.assign(ava->la_attr.bv_val, ava->la_attr.bv_len);
      if (ava->la_flags & LDAP_AVA_BINARY) {
        // A value given in its BER form (#04...) keeps that form.
        part.value = "#";
        for (ber_len_t i = 0; i < ava->la_value.bv_len; ++i) {
          unsigned char c = static_cast<unsigned char>(ava->la_value.bv_val[i]);
          part.value += kHexDigits[c >> 4];
          part.value += kHexDigits[c & 15];
        }
      } else {
        part.value.assign(ava->la_value.bv_val, ava->la_value.bv_len);
      }
      part.joinedToNext = rdn[a + 1] != nullptr;
      name->push_back(std::move(part));
    }
  }
  calls->ldap_dnfree(parsed);
  return true;
}

std::string DirNameToLdapDn(const DirName& name) {
  std::string dn;
  AppendLdapDn(name, &dn);
  return dn;
}

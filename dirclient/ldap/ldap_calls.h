// The calls the LDAP engine makes into libldap and liblber, taken from the shared library the
// first time one is needed. A census of an LDIF file then never loads libldap, its TLS and SASL
// libraries and their own (about a dozen in all), which would cost every run about 2 ms; the
// program links only libldap's schema parser in.
#pragma once

#include <lber.h>
#include <ldap.h>

#include <string>

// X(name) for every function used; each becomes a member of LdapCalls of the same name and type.
#define OBJTALLY_LDAP_FUNCTIONS(X)   \
  X(ber_get_option)                  \
  X(ber_memfree)                     \
  X(ber_set_option)                  \
  X(ber_sockbuf_add_io)              \
  X(ldap_abandon_ext)                \
  X(ldap_bv2dn)                      \
  X(ldap_connect)                    \
  X(ldap_control_create)             \
  X(ldap_control_find)               \
  X(ldap_control_free)               \
  X(ldap_controls_free)              \
  X(ldap_create_page_control)        \
  X(ldap_dnfree)                     \
  X(ldap_err2string)                 \
  X(ldap_first_entry)                \
  X(ldap_first_message)              \
  X(ldap_free_urldesc)               \
  X(ldap_get_dn)                     \
  X(ldap_get_option)                 \
  X(ldap_get_values_len)             \
  X(ldap_initialize)                 \
  X(ldap_memfree)                    \
  X(ldap_msgfree)                    \
  X(ldap_msgtype)                    \
  X(ldap_next_entry)                 \
  X(ldap_next_message)               \
  X(ldap_parse_pageresponse_control) \
  X(ldap_parse_result)               \
  X(ldap_result)                     \
  X(ldap_sasl_bind_s)                \
  X(ldap_search_ext)                 \
  X(ldap_search_ext_s)               \
  X(ldap_set_option)                 \
  X(ldap_start_tls_s)                \
  X(ldap_unbind_ext)                 \
  X(ldap_url_parse)                  \
  X(ldap_value_free_len)

struct LdapCalls {
#define OBJTALLY_LDAP_MEMBER(name) decltype(&::name) name;
  OBJTALLY_LDAP_FUNCTIONS(OBJTALLY_LDAP_MEMBER)
#undef OBJTALLY_LDAP_MEMBER
  Sockbuf_IO* ber_sockbuf_io_readahead;  // liblber's read-ahead layer
};

// The calls, the library loaded on the first request (safe from any thread). Null when it
// cannot be loaded or lacks a call; *message (when given) then says why.
const LdapCalls* LoadLdapCalls(std::string* message = nullptr);

// The calls, once LoadLdapCalls has succeeded: every LDAP engine is opened after that.
inline const LdapCalls& Ldap() {
  return *LoadLdapCalls();
}

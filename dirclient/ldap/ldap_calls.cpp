// libldap loaded by its soname, which the build takes from the library it compiled against.
#include "dirclient/ldap/ldap_calls.h"

#include <dlfcn.h>

namespace {

struct Loaded {
  LdapCalls calls{};
  bool complete = false;
  std::string failure;
};

// Looks name up in the library; a missing one is noted in *loaded and left null.
template <typename Pointer>
void Resolve(void* library, const char* name, Pointer* target, Loaded* loaded) {
  *target = reinterpret_cast<Pointer>(dlsym(library, name));
  if (*target == nullptr && loaded->failure.empty())
    loaded->failure = std::string(OBJTALLY_LDAP_SONAME) + " lacks " + name;
}

Loaded Load() {
  Loaded loaded;
  // Never unloaded: the engines keep its handles and options for the whole run.
  void* library = dlopen(OBJTALLY_LDAP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    loaded.failure = std::string("cannot load ") + OBJTALLY_LDAP_SONAME + ": " +
                     (why != nullptr ? why : "unknown error");
    return loaded;
  }
#define OBJTALLY_LDAP_RESOLVE(name) Resolve(library, #name, &loaded.calls.name, &loaded);
  OBJTALLY_LDAP_FUNCTIONS(OBJTALLY_LDAP_RESOLVE)
#undef OBJTALLY_LDAP_RESOLVE
  Resolve(library, "ber_sockbuf_io_readahead", &loaded.calls.ber_sockbuf_io_readahead, &loaded);
  loaded.complete = loaded.failure.empty();
  return loaded;
}

}  // namespace

const LdapCalls* LoadLdapCalls(std::string* message) {
  static const Loaded loaded = Load();
  if (loaded.complete) return &loaded.calls;
  if (message != nullptr) *message = loaded.failure;
  return nullptr;
}

// The directory engine over an LDAP server, on OpenLDAP's libldap.
//
// Searches are paged (RFC 2696) and ask for no attributes; the next page is requested as soon as
// the current one has arrived, so that the server prepares it while the client reads. The class
// that follows in the schema is searched ahead on a second connection. Memory holds the page
// being read, and at most one page of the search ahead; the pages asked for wait in the sockets.
#include "dirclient/ldap/ldap_engine.h"

#include <lber.h>
#include <ldap.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "dirclient/clean_text.h"

namespace {

LdapEngineTuning gTuning;

constexpr int32_t kDefaultTimeoutSeconds = 30;

// Everything needed to connect again after the connection was lost.
struct ConnectionParams {
  std::string uri;
  std::string bindDn;
  std::string password;
  std::string saslMech;
  bool startTls = false;
  int32_t timeoutSeconds = kDefaultTimeoutSeconds;  // 0: wait for ever
};

void WipeString(std::string* text) {
  volatile char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

// A write to a connection the server has closed raises SIGPIPE, which would end the program:
// while libldap may write, the signal is held back and, when it came, taken away.
class HoldSigpipe {
 public:
  HoldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~HoldSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      struct timespec none = {0, 0};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  HoldSigpipe(const HoldSigpipe&) = delete;
  HoldSigpipe& operator=(const HoldSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool wasPending_ = false;
};

// The timeout as libldap takes it; null when there is none.
struct timeval* TimeoutOf(const ConnectionParams& params, struct timeval* tv) {
  if (params.timeoutSeconds <= 0) return nullptr;
  tv->tv_sec = params.timeoutSeconds;
  tv->tv_usec = 0;
  return tv;
}

// libldap's text for an error on this handle, with the server's diagnostic when it gave one.
std::string ErrorText(LDAP* ld, int code) {
  std::string text = ldap_err2string(code);
  char* diagnostic = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == 0 &&
      diagnostic != nullptr) {
    if (diagnostic[0] != '\0') text += " (" + QuotedForMessage(diagnostic) + ")";
    ldap_memfree(diagnostic);
  }
  return text;
}

// Reads the socket in large blocks: without this layer libldap reads every message with two
// system calls and polls before each. Off unless tuned on: measured, it saves system calls but
// not time.
void AddReadAhead(LDAP* ld) {
  if (!gTuning.readAhead) return;
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == 0 && sb != nullptr)
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
}

// Connects, sets the options, runs StartTLS and binds. On failure *message says what failed,
// on which server and why; the password never appears in it.
DirStatus Connect(const ConnectionParams& params, LDAP** out, std::string* message) {
  HoldSigpipe held;
  *out = nullptr;
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, params.uri.c_str());
  if (rc != LDAP_SUCCESS || ld == nullptr) {
    *message = params.uri + ": not a usable LDAP URI: " + ldap_err2string(rc);
    return kDirNoRequester;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  struct timeval tv;
  if (TimeoutOf(params, &tv) != nullptr) {
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  }
  auto fail = [&](const std::string& what, int code) {
    *message = params.uri + ": " + what + ": " + ErrorText(ld, code);
    ldap_unbind_ext(ld, nullptr, nullptr);
    return code == LDAP_TIMEOUT ? kDirErrTimeout : kDirNoRequester;
  };
  rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) return fail("cannot connect", rc);
  AddReadAhead(ld);
  if (params.startTls) {
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return fail("StartTLS failed", rc);
  }
  if (!params.saslMech.empty()) {
    if (!DirNamesEqual(params.saslMech, "EXTERNAL")) {
      *message = params.uri + ": SASL mechanism " + QuotedForMessage(params.saslMech) +
                 " is not supported (only EXTERNAL)";
      ldap_unbind_ext(ld, nullptr, nullptr);
      return kDirNoRequester;
    }
    // An empty response: the server takes the identity from the transport.
    struct berval none = {0, const_cast<char*>("")};
    rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", &none, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return fail("SASL EXTERNAL bind refused", rc);
  } else if (!params.bindDn.empty()) {
    struct berval cred;
    cred.bv_val = const_cast<char*>(params.password.data());
    cred.bv_len = params.password.size();
    rc = ldap_sasl_bind_s(ld, params.bindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          nullptr);
    if (rc != LDAP_SUCCESS) return fail("bind as " + params.bindDn + " refused", rc);
  }
  *out = ld;
  return kDirSuccess;
}

// The values of one attribute of an entry.
std::vector<std::string> ValuesOf(LDAP* ld, LDAPMessage* entry, const char* attribute) {
  std::vector<std::string> values;
  struct berval** bvs = ldap_get_values_len(ld, entry, attribute);
  if (bvs == nullptr) return values;
  for (int i = 0; bvs[i] != nullptr; ++i) values.emplace_back(bvs[i]->bv_val, bvs[i]->bv_len);
  ldap_value_free_len(bvs);
  return values;
}

// Reads one entry with a base search; *entry is null when the search found nothing.
int ReadOneEntry(LDAP* ld, const ConnectionParams& params, const std::string& dn,
                 const char* filter, const char** attributes, LDAPMessage** result) {
  struct timeval tv;
  return ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, filter, const_cast<char**>(attributes),
                           0, nullptr, nullptr, TimeoutOf(params, &tv), 0, result);
}

class LdapEngine;

// One paged search on one of the engine's connections.
class LdapCursor : public SearchCursor {
 public:
  LdapCursor(LdapEngine* engine, size_t link, std::string dn, int scope, std::string filter);
  ~LdapCursor() override;

  // Sends the request for the first page; Ready then reads it, unless Pump already has.
  DirStatus Launch();
  DirStatus Ready() {
    return failure_ != kDirSuccess ? failure_ : page_ != nullptr ? kDirSuccess : AwaitPage(false);
  }
  // Reads the first page if it has come in whole, and asks for the next, without waiting: a
  // search started ahead of its turn keeps the server busy while the census reads another.
  void Pump() {
    if (failure_ == kDirSuccess && page_ == nullptr && msgid_ >= 0) AwaitPage(true);
  }

  bool Matches(const std::string& dn, int scope, const std::string& filter) const {
    return dn == dn_ && scope == scope_ && filter == filter_;
  }
  uint64_t generation() const { return generation_; }

  DirStatus Peek(const DirName** name) override;
  void Advance() override;

 private:
  LDAP* Handle() const;
  DirStatus Request(int32_t pageSize);
  DirStatus AwaitPage(bool poll);
  DirStatus Fail(DirStatus status, bool noteFailure = true);

  LdapEngine* engine_;
  size_t link_;              // the engine's connection this search runs on
  uint64_t generation_ = 0;  // the engine's connections when the search began
  std::string dn_;
  int scope_;
  std::string filter_;
  int msgid_ = -1;  // the page requested and not yet read
  std::string cookie_;
  bool lastPageRead_ = false;
  LDAPMessage* page_ = nullptr;
  LDAPMessage* current_ = nullptr;  // the current entry of page_
  DirName name_;
  bool nameReady_ = false;
  DirStatus failure_ = kDirSuccess;
};

// The server is asked class by class, as the census goes through the schema; each class search
// costs the server a walk of its index and entries. While the census reads one class, the
// engine has the next class of the schema searched on a second connection (a server keeps one
// paged search per connection), so that the server works on both at once. A search that is
// not the one expected is run afresh and the guess is abandoned.
class LdapEngine : public DirectoryEngine {
 public:
  ~LdapEngine() override {
    ahead_.reset();
    Drop();
    WipeString(&params_.password);
    if (manageDsaIt_ != nullptr) ldap_control_free(manageDsaIt_);
  }

  DirStatus Open(const RequesterSettings& settings, std::string* message);

  const std::vector<std::string>& SchemaClasses() const override { return schema_.names; }

  bool DefaultNameContext(DirName* name) const override {
    if (!hasDefaultContext_) return false;
    *name = defaultContext_;
    return true;
  }

  DirStatus EntryExists(const DirName& name, bool* exists) override {
    *exists = name.empty();
    if (name.empty()) return kDirSuccess;
    DirStatus status = Usable();
    if (status != kDirSuccess) return status;
    std::string dn;
    status = DnOf(name, &dn);
    if (status == kDirErrNoSuchEntry) return kDirSuccess;
    if (status != kDirSuccess) return status;
    int rc = ReadBase(dn);
    if (rc == LDAP_SUCCESS) {
      *exists = true;
      NoteSuccess();
      return kDirSuccess;
    }
    if (rc == LDAP_NO_SUCH_OBJECT) return kDirSuccess;
    return NoteFailure(LdapResultToStatus(rc));
  }

  DirStatus Search(const DirName& base, int32_t scope, std::string_view className,
                   std::unique_ptr<SearchCursor>* cursor) override {
    if (scope != kScopeBaseObject && scope != kScopeOneLevel && scope != kScopeSubtree)
      return kDirErrBadParameter;
    DirStatus status = Usable();
    if (status != kDirSuccess) return status;
    std::string dn;
    status = DnOf(base, &dn);
    if (status != kDirSuccess) return status;
    int ldapScope;
    std::string filter;
    const int32_t index = FindLdapClass(schema_, className);
    SearchOf(scope, index, className, &ldapScope, &filter);

    std::unique_ptr<LdapCursor> search;
    if (ahead_ != nullptr && ahead_->generation() == generation_ &&
        ahead_->Matches(dn, ldapScope, filter)) {
      search = std::move(ahead_);
    } else {
      ahead_.reset();
      size_t link = 0;
      status = FreeLink(&link);
      if (status != kDirSuccess) return status;
      search = std::make_unique<LdapCursor>(this, link, dn, ldapScope, filter);
      status = search->Launch();
      if (status != kDirSuccess) return status;
    }
    if (index >= 0 && static_cast<size_t>(index) + 1 < schema_.classes.size())
      SearchAhead(dn, scope, index + 1);
    status = search->Ready();
    if (status != kDirSuccess) return NoteFailure(status);
    *cursor = std::move(search);
    return kDirSuccess;
  }

  LDAP* handle(size_t link) const { return link < links_.size() ? links_[link].ld : nullptr; }
  uint64_t generation() const { return generation_; }
  LDAPControl* manageDsaIt() const { return manageDsaIt_; }
  const ConnectionParams& params() const { return params_; }

  void TakeLink(size_t link) { links_[link].busy = true; }
  void ReleaseLink(size_t link) {
    if (link < links_.size()) links_[link].busy = false;
  }

  void NoteSuccess() { reconnectPending_ = false; }

  void PumpAhead() {
    if (ahead_ != nullptr && ahead_->generation() == generation_) ahead_->Pump();
  }

  // A failure of the connection closes every connection: the next call connects again, once.
  // When that new connection fails too before anything succeeded on it, the server is given up
  // for the run, so that a hung server costs the timeout twice and not once per class.
  DirStatus NoteFailure(DirStatus status) {
    if (status != kDirErrTransportFailure && status != kDirErrTimeout) return status;
    Drop();
    if (reconnectPending_) gaveUp_ = true;
    return status;
  }

 private:
  struct Link {
    LDAP* ld = nullptr;
    bool busy = false;  // a search runs on it
  };
  static constexpr size_t kMaxLinks = 8;

  // A base search of one entry: the LDAP result code.
  int ReadBase(const std::string& dn) {
    HoldSigpipe held;
    const char* attributes[] = {LDAP_NO_ATTRS, nullptr};
    LDAPControl* controls[] = {manageDsaIt_, nullptr};
    LDAPMessage* result = nullptr;
    struct timeval tv;
    int rc = ldap_search_ext_s(links_[0].ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char**>(attributes), 0, controls, nullptr,
                               TimeoutOf(params_, &tv), 0, &result);
    if (result != nullptr) ldap_msgfree(result);
    return rc;
  }

  // The DN of a name given to the engine. A name with every type and no space or underscore is
  // taken as it is. Otherwise the entry is looked for level by level from the server's naming
  // contexts, comparing as directory names compare (a missing type matches any type, a space
  // equals an underscore); kDirErrNoSuchEntry when nothing matches.
  DirStatus DnOf(const DirName& name, std::string* dn) {
    *dn = DirNameToLdapDn(name);
    bool typeless = false, spaced = false;
    for (const DirRdn& rdn : name) {
      typeless = typeless || rdn.type.empty();
      spaced = spaced || rdn.value.find_first_of(" _") != std::string::npos;
    }
    if (!typeless && !spaced) return kDirSuccess;
    if (resolvedFrom_.has_value() && SameName(*resolvedFrom_, name)) {
      *dn = resolvedDn_;
      return kDirSuccess;
    }
    if (!typeless) {
      int rc = ReadBase(*dn);
      if (rc == LDAP_SUCCESS) return kDirSuccess;
      if (rc != LDAP_NO_SUCH_OBJECT) return NoteFailure(LdapResultToStatus(rc));
    }
    DirStatus status = LookUp(name, dn);
    if (status != kDirSuccess) return status;
    resolvedFrom_ = name;
    resolvedDn_ = *dn;
    return kDirSuccess;
  }

  static bool SameRdn(const DirRdn& given, const DirRdn& actual) {
    return (given.type.empty() || DirNamesEqual(given.type, actual.type)) &&
           DirNamesEqual(given.value, actual.value) && given.joinedToNext == actual.joinedToNext;
  }
  static bool SameName(const DirName& a, const DirName& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].type != b[i].type || a[i].value != b[i].value ||
          a[i].joinedToNext != b[i].joinedToNext)
        return false;
    }
    return true;
  }

  DirStatus LookUp(const DirName& name, std::string* dn) {
    // The longest naming context that ends the name.
    size_t matched = 0;
    for (const DirName& context : namingContexts_) {
      if (context.size() > name.size() || context.size() <= matched) continue;
      const size_t offset = name.size() - context.size();
      bool same = true;
      for (size_t i = 0; i < context.size() && same; ++i)
        same = SameRdn(name[offset + i], context[i]);
      if (same) {
        matched = context.size();
        *dn = DirNameToLdapDn(context);
      }
    }
    if (matched == 0) return kDirErrNoSuchEntry;
    // Then one relative name after the other, toward the leaf.
    size_t end = name.size() - matched;  // name[0, end) is still to be found
    while (end > 0) {
      size_t start = end - 1;
      while (start > 0 && name[start - 1].joinedToNext) --start;
      DirName rdn(name.begin() + static_cast<std::ptrdiff_t>(start),
                  name.begin() + static_cast<std::ptrdiff_t>(end));
      DirStatus status = FindChild(rdn, dn);
      if (status != kDirSuccess) return status;
      end = start;
    }
    return kDirSuccess;
  }

  // Replaces *dn, a parent, with the DN of its child whose relative name is rdn.
  DirStatus FindChild(const DirName& rdn, std::string* dn) {
    HoldSigpipe held;
    std::string filter = "(objectClass=*)";
    if (rdn.size() == 1 && !rdn[0].type.empty()) {
      // Spaces and underscores become wildcards; the names found are compared afterwards.
      filter = "(" + rdn[0].type + "=";
      for (char c : rdn[0].value) {
        if (c == ' ' || c == '_')
          filter += '*';
        else if (c == '*' || c == '(' || c == ')' || c == '\\')
          filter +=
              "\\" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) + "0123456789abcdef"[c & 15];
        else
          filter += c;
      }
      filter += ")";
    }
    const char* attributes[] = {LDAP_NO_ATTRS, nullptr};
    LDAPControl* controls[] = {manageDsaIt_, nullptr};
    LDAPMessage* result = nullptr;
    struct timeval tv;
    int rc = ldap_search_ext_s(links_[0].ld, dn->c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(),
                               const_cast<char**>(attributes), 0, controls, nullptr,
                               TimeoutOf(params_, &tv), 0, &result);
    bool found = false;
    if (rc == LDAP_SUCCESS) {
      for (LDAPMessage* e = ldap_first_entry(links_[0].ld, result); e != nullptr && !found;
           e = ldap_next_entry(links_[0].ld, e)) {
        char* text = ldap_get_dn(links_[0].ld, e);
        DirName child;
        if (text != nullptr && LdapDnToDirName(text, &child) && child.size() >= rdn.size()) {
          found = true;
          for (size_t i = 0; i < rdn.size() && found; ++i) found = SameRdn(rdn[i], child[i]);
          if (found) *dn = text;
        }
        if (text != nullptr) ldap_memfree(text);
      }
    }
    if (result != nullptr) ldap_msgfree(result);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) return NoteFailure(LdapResultToStatus(rc));
    return found ? kDirSuccess : kDirErrNoSuchEntry;
  }

  // The LDAP search that gives the entries whose base class is the class at index.
  void SearchOf(int32_t scope, int32_t index, std::string_view className, int* ldapScope,
                std::string* filter) const {
    *ldapScope = scope == kScopeBaseObject ? LDAP_SCOPE_BASE
                 : scope == kScopeOneLevel ? LDAP_SCOPE_ONELEVEL
                                           : LDAP_SCOPE_SUBTREE;
    if (index >= 0 &&
        schema_.classes[static_cast<size_t>(index)].kind == LdapClassKind::kAbstract) {
      // No entry's structural class can be abstract, and the exact filter of an abstract class
      // (top above all) makes the server test every entry of the scope against every
      // structural class. Only the base is looked at, so that a missing base still fails.
      *ldapScope = LDAP_SCOPE_BASE;
      *filter = "(!(objectClass=*))";
    } else {
      *filter = ExactBaseClassFilter(schema_, className);
    }
  }

  // Starts the search of the class at index on a free connection, without waiting for it.
  void SearchAhead(const std::string& dn, int32_t scope, int32_t index) {
    if (noSpareLinks_) return;
    size_t link = 0;
    if (FreeLink(&link) != kDirSuccess) return;
    int ldapScope;
    std::string filter;
    SearchOf(scope, index, schema_.names[static_cast<size_t>(index)], &ldapScope, &filter);
    ahead_ = std::make_unique<LdapCursor>(this, link, dn, ldapScope, std::move(filter));
    if (ahead_->Launch() != kDirSuccess) ahead_.reset();
  }

  // The first connection without a search, connecting a new one when all are busy.
  DirStatus FreeLink(size_t* link) {
    for (size_t i = 0; i < links_.size(); ++i) {
      if (links_[i].ld != nullptr && !links_[i].busy) {
        *link = i;
        return kDirSuccess;
      }
    }
    if (links_.size() >= kMaxLinks || noSpareLinks_) return kDirErrTransportFailure;
    Link added;
    std::string ignored;
    if (Connect(params_, &added.ld, &ignored) != kDirSuccess) {
      noSpareLinks_ = true;
      return kDirErrTransportFailure;
    }
    links_.push_back(added);
    *link = links_.size() - 1;
    return kDirSuccess;
  }

  DirStatus Usable() {
    if (gaveUp_) return kDirErrTransportFailure;
    if (!links_.empty()) return kDirSuccess;
    std::string ignored;
    reconnectPending_ = true;
    Link first;
    DirStatus status = Connect(params_, &first.ld, &ignored);
    if (status != kDirSuccess) {
      gaveUp_ = true;
      return status == kDirErrTimeout ? kDirErrTimeout : kDirErrTransportFailure;
    }
    links_.push_back(first);
    noSpareLinks_ = false;
    ++generation_;
    return kDirSuccess;
  }

  void Drop() {
    HoldSigpipe held;
    for (Link& link : links_) ldap_unbind_ext(link.ld, nullptr, nullptr);
    links_.clear();
    ++generation_;
  }

  DirStatus ReadRootAndSchema(std::string* message);

  ConnectionParams params_;
  std::vector<Link> links_;  // links_[0] is the first connection; empty after a loss
  uint64_t generation_ = 0;
  bool noSpareLinks_ = false;  // another connection could not be made
  bool reconnectPending_ = false;
  bool gaveUp_ = false;
  std::unique_ptr<LdapCursor> ahead_;  // the search of the class expected next
  LDAPControl* manageDsaIt_ = nullptr;
  LdapSchema schema_;
  DirName defaultContext_;
  bool hasDefaultContext_ = false;
  std::vector<DirName> namingContexts_;
  std::optional<DirName> resolvedFrom_;  // the last name looked up, and its DN
  std::string resolvedDn_;
};

DirStatus LdapEngine::Open(const RequesterSettings& settings, std::string* message) {
  params_.uri = settings.directory;
  params_.bindDn = settings.bindDn;
  params_.saslMech = settings.saslMech;
  params_.startTls = settings.startTls;
  params_.timeoutSeconds =
      settings.timeoutLine != 0 ? settings.timeoutSeconds : kDefaultTimeoutSeconds;
  const std::string where = settings.configPath + ":";
  if (!settings.bindPasswordFile.empty() && settings.saslMech.empty()) {
    if (settings.bindDn.empty()) {
      *message = where + std::to_string(settings.bindPasswordFileLine) +
                 ": BIND PASSWORD FILE is given without a BIND DN";
      return kDirNoRequester;
    }
    DirStatus status = ReadBindPassword(ResolveSettingsPath(settings, settings.bindPasswordFile),
                                        &params_.password, message);
    if (status != kDirSuccess) return status;
  } else if (!settings.bindDn.empty() && settings.saslMech.empty()) {
    *message = where + std::to_string(settings.bindDnLine) + ": BIND DN " +
               QuotedForMessage(settings.bindDn) + " needs a BIND PASSWORD FILE";
    return kDirNoRequester;
  }
  struct berval none = {0, nullptr};
  if (ldap_control_create(LDAP_CONTROL_MANAGEDSAIT, 0, &none, 1, &manageDsaIt_) != LDAP_SUCCESS) {
    *message = params_.uri + ": out of memory";
    return kDirNoRequester;
  }
  Link first;
  DirStatus status = Connect(params_, &first.ld, message);
  if (status != kDirSuccess) return kDirNoRequester;
  links_.push_back(first);
  return ReadRootAndSchema(message);
}

DirStatus LdapEngine::ReadRootAndSchema(std::string* message) {
  HoldSigpipe held;
  const char* rootAttributes[] = {"namingContexts", "subschemaSubentry", nullptr};
  LDAPMessage* result = nullptr;
  int rc = ReadOneEntry(links_[0].ld, params_, "", "(objectClass=*)", rootAttributes, &result);
  LDAPMessage* entry = result != nullptr ? ldap_first_entry(links_[0].ld, result) : nullptr;
  if (rc != LDAP_SUCCESS || entry == nullptr) {
    *message = params_.uri + ": cannot read the root DSE: " + ErrorText(links_[0].ld, rc);
    if (result != nullptr) ldap_msgfree(result);
    return kDirNoRequester;
  }
  std::vector<std::string> contexts = ValuesOf(links_[0].ld, entry, "namingContexts");
  std::vector<std::string> subschema = ValuesOf(links_[0].ld, entry, "subschemaSubentry");
  ldap_msgfree(result);
  if (!contexts.empty() && LdapDnToDirName(contexts.front(), &defaultContext_))
    hasDefaultContext_ = true;
  for (const std::string& context : contexts) {
    DirName parsed;
    if (LdapDnToDirName(context, &parsed) && !parsed.empty()) namingContexts_.push_back(parsed);
  }
  const std::string schemaDn = subschema.empty() ? std::string("cn=Subschema") : subschema.front();

  const char* schemaAttributes[] = {"objectClasses", nullptr};
  result = nullptr;
  rc = ReadOneEntry(links_[0].ld, params_, schemaDn, "(objectClass=subschema)", schemaAttributes,
                    &result);
  entry = result != nullptr ? ldap_first_entry(links_[0].ld, result) : nullptr;
  if (rc != LDAP_SUCCESS || entry == nullptr) {
    *message = params_.uri + ": cannot read the schema " + QuotedForMessage(schemaDn) + ": " +
               ErrorText(links_[0].ld, rc);
    if (result != nullptr) ldap_msgfree(result);
    return kDirNoRequester;
  }
  std::vector<std::string> definitions = ValuesOf(links_[0].ld, entry, "objectClasses");
  ldap_msgfree(result);
  for (const std::string& text : definitions) {
    LdapClassDef def;
    std::string error;
    if (!ParseLdapClassDef(text.c_str(), &def, &error)) {
      *message = params_.uri + ": a class definition of " + QuotedForMessage(schemaDn) +
                 " is malformed: " + error;
      return kDirNoRequester;
    }
    schema_.classes.push_back(std::move(def));
  }
  if (schema_.classes.empty()) {
    *message =
        params_.uri + ": the schema " + QuotedForMessage(schemaDn) + " lists no object classes";
    return kDirNoRequester;
  }
  LinkLdapSchema(&schema_);
  return kDirSuccess;
}

LdapCursor::LdapCursor(LdapEngine* engine, size_t link, std::string dn, int scope,
                       std::string filter)
    : engine_(engine),
      link_(link),
      generation_(engine->generation()),
      dn_(std::move(dn)),
      scope_(scope),
      filter_(std::move(filter)) {
  engine_->TakeLink(link_);
}

LdapCursor::~LdapCursor() {
  HoldSigpipe held;
  LDAP* ld = Handle();
  if (ld != nullptr) {
    // An unfinished search: drop the page on its way, or tell the server to free the paged
    // search's state by asking for a page of no entries.
    if (msgid_ >= 0) {
      ldap_abandon_ext(ld, msgid_, nullptr, nullptr);
      msgid_ = -1;
    } else if (!cookie_.empty() && Request(0) == kDirSuccess) {
      ldap_abandon_ext(ld, msgid_, nullptr, nullptr);
    }
    engine_->ReleaseLink(link_);
  }
  if (page_ != nullptr) ldap_msgfree(page_);
}

// The connection, while it is the one the search began on.
LDAP* LdapCursor::Handle() const {
  return engine_->generation() == generation_ ? engine_->handle(link_) : nullptr;
}

DirStatus LdapCursor::Fail(DirStatus status, bool noteFailure) {
  if (page_ != nullptr) ldap_msgfree(page_);
  page_ = nullptr;
  current_ = nullptr;
  msgid_ = -1;
  failure_ = noteFailure ? engine_->NoteFailure(status) : status;
  return failure_;
}

DirStatus LdapCursor::Request(int32_t pageSize) {
  HoldSigpipe held;
  LDAP* ld = Handle();
  if (ld == nullptr) return kDirErrTransportFailure;
  struct berval cookie;
  cookie.bv_val = cookie_.empty() ? nullptr : cookie_.data();
  cookie.bv_len = cookie_.size();
  LDAPControl* paged = nullptr;
  int rc = ldap_create_page_control(ld, pageSize, cookie_.empty() ? nullptr : &cookie, 1, &paged);
  if (rc != LDAP_SUCCESS) return LdapResultToStatus(rc);
  LDAPControl* controls[] = {engine_->manageDsaIt(), paged, nullptr};
  const char* attributes[] = {LDAP_NO_ATTRS, nullptr};
  rc = ldap_search_ext(ld, dn_.c_str(), scope_, filter_.c_str(), const_cast<char**>(attributes), 0,
                       controls, nullptr, nullptr, 0, &msgid_);
  ldap_control_free(paged);
  if (rc != LDAP_SUCCESS) {
    msgid_ = -1;
    return LdapResultToStatus(rc);
  }
  return kDirSuccess;
}

DirStatus LdapCursor::Launch() {
  DirStatus status = Request(gTuning.pageSize);
  return status == kDirSuccess ? status : Fail(status);
}

// Reads the whole page requested last, then requests the next one at once. When polling, a
// page that has not come in whole is left for later, and a failure is only kept: the search
// that the census is reading may be using the connections.
DirStatus LdapCursor::AwaitPage(bool poll) {
  if (failure_ != kDirSuccess) return failure_;
  if (!poll) engine_->PumpAhead();
  HoldSigpipe held;
  LDAP* ld = Handle();
  if (ld == nullptr) return failure_ = kDirErrTransportFailure;
  if (page_ != nullptr) ldap_msgfree(page_);
  page_ = nullptr;
  current_ = nullptr;
  struct timeval tv;
  struct timeval now = {0, 0};
  int type = ldap_result(ld, msgid_, LDAP_MSG_ALL, poll ? &now : TimeoutOf(engine_->params(), &tv),
                         &page_);
  if (type == 0 && poll) return kDirSuccess;
  if (type == 0) return Fail(kDirErrTimeout);
  if (type < 0 || page_ == nullptr) {
    int code = LDAP_SERVER_DOWN;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    return Fail(LdapResultToStatus(code == LDAP_SUCCESS ? LDAP_SERVER_DOWN : code), !poll);
  }
  msgid_ = -1;
  LDAPMessage* done = nullptr;
  for (LDAPMessage* m = ldap_first_message(ld, page_); m != nullptr; m = ldap_next_message(ld, m)) {
    if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) done = m;
  }
  if (done == nullptr) return Fail(kDirErrTransportFailure, !poll);
  int code = LDAP_OTHER;
  LDAPControl** controls = nullptr;
  if (ldap_parse_result(ld, done, &code, nullptr, nullptr, nullptr, &controls, 0) != LDAP_SUCCESS)
    return Fail(kDirErrTransportFailure, !poll);
  cookie_.clear();
  if (controls != nullptr) {
    LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
    ber_int_t estimate = 0;
    struct berval cookie = {0, nullptr};
    if (response != nullptr &&
        ldap_parse_pageresponse_control(ld, response, &estimate, &cookie) == LDAP_SUCCESS) {
      if (cookie.bv_val != nullptr) cookie_.assign(cookie.bv_val, cookie.bv_len);
      ber_memfree(cookie.bv_val);
    }
    ldap_controls_free(controls);
  }
  // A page that ends in an error (a size or time limit, a missing base) is not handed out:
  // the search fails instead of counting part of it.
  if (code != LDAP_SUCCESS) return Fail(LdapResultToStatus(code), !poll);
  engine_->NoteSuccess();
  lastPageRead_ = cookie_.empty();
  if (!lastPageRead_) {
    DirStatus status = Request(gTuning.pageSize);
    if (status != kDirSuccess) return Fail(status, !poll);
  }
  current_ = ldap_first_entry(ld, page_);
  nameReady_ = false;
  return kDirSuccess;
}

DirStatus LdapCursor::Peek(const DirName** name) {
  *name = nullptr;
  if (failure_ != kDirSuccess) return failure_;
  if (Handle() == nullptr) return failure_ = kDirErrTransportFailure;
  while (current_ == nullptr) {
    if (lastPageRead_) return kDirSuccess;
    DirStatus status = AwaitPage(false);
    if (status != kDirSuccess) return status;
  }
  if (!nameReady_) {
    char* dn = ldap_get_dn(Handle(), current_);
    bool parsed = dn != nullptr && LdapDnToDirName(dn, &name_);
    if (dn != nullptr) ldap_memfree(dn);
    if (!parsed) return Fail(kDirErrBadName);
    nameReady_ = true;
  }
  *name = &name_;
  return kDirSuccess;
}

void LdapCursor::Advance() {
  if (current_ == nullptr || failure_ != kDirSuccess) return;
  current_ = ldap_next_entry(Handle(), current_);
  nameReady_ = false;
}

}  // namespace

DirStatus LdapResultToStatus(int resultCode) {
  switch (resultCode) {
    case LDAP_SUCCESS:
      return kDirSuccess;
    case LDAP_SIZELIMIT_EXCEEDED:
    case LDAP_TIMELIMIT_EXCEEDED:
    case LDAP_ADMINLIMIT_EXCEEDED:
      return kDirErrLimitExceeded;
    case LDAP_NO_SUCH_OBJECT:
      return kDirErrNoSuchEntry;
    case LDAP_INVALID_DN_SYNTAX:
      return kDirErrBadName;
    case LDAP_FILTER_ERROR:
      return kDirErrBadFilter;
    case LDAP_NO_MEMORY:
      return kDirErrNoMemory;
    case LDAP_TIMEOUT:
      return kDirErrTimeout;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE:
    case LDAP_BUSY:
      return kDirErrTransportFailure;
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_INVALID_CREDENTIALS:
      return kLdapErrNoAccess;
    default:
      return kLdapErrServerFailure;
  }
}

DirStatus ReadBindPassword(const std::string& path, std::string* password, std::string* message) {
  password->clear();
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *message = path + ": cannot read the bind password file: " + strerror(errno);
    return kDirNoRequester;
  }
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    fclose(file);
    *message = path + ": the bind password file is not a regular file";
    return kDirNoRequester;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    fclose(file);
    *message = path + ": the bind password file must not be readable by group or others" +
               " (chmod 600 it)";
    return kDirNoRequester;
  }
  constexpr size_t kMaxPassword = 4096;
  char chunk[kMaxPassword + 1];
  size_t got = fread(chunk, 1, sizeof(chunk), file);
  fclose(file);
  if (got > kMaxPassword) {
    volatile char* p = chunk;
    for (size_t i = 0; i < sizeof(chunk); ++i) p[i] = 0;
    *message = path + ": the bind password file is longer than 4096 bytes";
    return kDirNoRequester;
  }
  size_t length = got;
  if (length > 0 && chunk[length - 1] == '\n') --length;
  if (length > 0 && chunk[length - 1] == '\r') --length;
  password->assign(chunk, length);
  volatile char* p = chunk;
  for (size_t i = 0; i < sizeof(chunk); ++i) p[i] = 0;
  if (password->empty()) {
    *message = path + ": the bind password file is empty";
    return kDirNoRequester;
  }
  return kDirSuccess;
}

void SetLdapEngineTuning(const LdapEngineTuning& tuning) {
  gTuning = tuning;
}
LdapEngineTuning GetLdapEngineTuning() {
  return gTuning;
}

DirStatus OpenLdapEngine(const RequesterSettings& settings,
                         std::unique_ptr<DirectoryEngine>* engine, std::string* message) {
  auto ldap = std::make_unique<LdapEngine>();
  DirStatus status = ldap->Open(settings, message);
  if (status != kDirSuccess) return kDirNoRequester;
  *engine = std::move(ldap);
  return kDirSuccess;
}

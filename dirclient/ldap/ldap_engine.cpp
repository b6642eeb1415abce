// The directory engine over an LDAP server, on OpenLDAP's libldap.
//
// The first class search below a base walks the whole scope once, with one paged search (RFC
// 2696) that asks for objectClass (and structuralObjectClass, which OpenLDAP keeps), and tallies
// every entry under its structural class by the schema model; each class search is then served
// from the tally. Measured, one walk costs about what one search of every DN costs, and counts
// alike on every server: per-class searches cost more, and a filter on structuralObjectClass
// matches nothing on servers that do not keep it. When a server limit ends the walk, every class
// is searched by itself instead, so that the classes within the limit are still counted.
//
// The next page is requested as soon as the current one has arrived, so that the server
// prepares it while the client reads. Memory holds the page being read and, when names are
// wanted, the entries' names in a compact form.
#include "dirclient/ldap/ldap_engine.h"

#include <lber.h>
#include <ldap.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "dirclient/clean_text.h"
#include "dirclient/ldap/ldap_calls.h"
#include "dirclient/regular_file.h"

namespace {

LdapEngineTuning gTuning;

constexpr int32_t kDefaultTimeoutSeconds = 30;
// Active Directory answers at most 1000 entries a page, and 389 Directory Server applies its
// size limit to each page.
constexpr int32_t kMaxPageSize = 1000;

int32_t PageSize() {
  return std::clamp(gTuning.pageSize, 1, kMaxPageSize);
}

// What a class search asks for: nothing (the DN only); and what the walk asks for.
const char* const kNoAttributes[] = {LDAP_NO_ATTRS, nullptr};
const char* const kWalkAttributes[] = {"objectClass", "structuralObjectClass", nullptr};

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
  std::string text = Ldap().ldap_err2string(code);
  char* diagnostic = nullptr;
  if (ld != nullptr && Ldap().ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == 0 &&
      diagnostic != nullptr) {
    if (diagnostic[0] != '\0') text += " (" + QuotedForMessage(diagnostic) + ")";
    Ldap().ldap_memfree(diagnostic);
  }
  return text;
}

// libldap tells why a TLS handshake failed only in its debug log. While a connection is made, the
// log's lines about TLS are taken in, and the cause of a failure is read from them.
std::string* gTlsLog = nullptr;

void TakeTlsLogLine(const char* text) {
  if (gTlsLog != nullptr && std::strncmp(text, "TLS:", 4) == 0 && gTlsLog->size() < 4096)
    gTlsLog->append(text);
}

class CaptureTlsLog {
 public:
  explicit CaptureTlsLog(std::string* log) {
    // Without the printer that was set, there is nothing to put back: no capture then.
    if (Ldap().ber_get_option(nullptr, LBER_OPT_LOG_PRINT_FN, &savedPrint_) != LBER_OPT_SUCCESS ||
        savedPrint_ == nullptr ||
        Ldap().ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &savedLevel_) != LDAP_OPT_SUCCESS)
      return;
    capturing_ = true;
    gTlsLog = log;
    Ldap().ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<void*>(TakeTlsLogLine));
    // Errors (libldap's "none" level still shows them), and the trace that says why a
    // certificate was not trusted. The levels are libldap's own, not in its public header.
    constexpr int kLogErrorsOnly = 0x8000;
    constexpr int kLogTrace = 0x0001;
    int level = kLogErrorsOnly | kLogTrace;
    Ldap().ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
  }
  ~CaptureTlsLog() {
    if (!capturing_) return;
    Ldap().ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &savedLevel_);
    Ldap().ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<void*>(savedPrint_));
    gTlsLog = nullptr;
  }
  CaptureTlsLog(const CaptureTlsLog&) = delete;
  CaptureTlsLog& operator=(const CaptureTlsLog&) = delete;

 private:
  BER_LOG_PRINT_FN savedPrint_ = nullptr;
  int savedLevel_ = 0;
  bool capturing_ = false;
};

// The text between the first "open" after from and the next "close"; empty when missing.
std::string_view Between(std::string_view text, std::string_view open, std::string_view close,
                         size_t from = 0) {
  size_t start = text.find(open, from);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = text.find(close, start);
  return end == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

std::string CertificateStatusText(unsigned long status) {
  // GnuTLS's verification status bits.
  if ((status & 0x400) != 0) return "the server's certificate has expired";
  if ((status & 0x200) != 0) return "the server's certificate is not valid yet";
  if ((status & 0x20) != 0) return "the server's certificate is revoked";
  if ((status & 0x40) != 0)
    return "the server's certificate is not trusted: no CA certificate of libldap's "
           "configuration (TLS_CACERT in ldap.conf) signed it";
  if ((status & 0x80) != 0)
    return "the server's certificate is signed by a certificate not of a CA";
  char hex[24];
  snprintf(hex, sizeof(hex), "0x%lx", status);
  return std::string("the server's certificate is not trusted (verification status ") + hex + ")";
}

}  // namespace

std::string TlsFailureCause(std::string_view log, std::string_view uriHost) {
  std::string_view host = Between(log, "TLS: hostname (", ")");
  if (!host.empty()) {
    std::string_view named = Between(log, "common name in certificate (", ").");
    // For localhost libldap checks the name it finds for the address it reached.
    std::string cause = "the server's certificate does not name " + QuotedForMessage(host);
    cause +=
        uriHost.empty() || DirNamesEqual(host, uriHost)
            ? ", the host of the URI"
            : ", the name libldap took for " + QuotedForMessage(uriHost) + ", the host of the URI";
    if (!named.empty()) cause += " (it names " + QuotedForMessage(named) + ")";
    return cause;
  }
  std::string_view status = Between(log, "TLS: peer cert untrusted or revoked (", ")");
  if (!status.empty())
    return CertificateStatusText(std::strtoul(std::string(status).c_str(), nullptr, 16));
  size_t caFile = log.find("TLS: could not use CA certificate file");
  if (caFile != std::string_view::npos) {
    std::string_view line = log.substr(caFile + 5);
    return QuotedForMessage(line.substr(0, line.find('\n')));
  }
  return {};
}

namespace {

// Reads the socket in large blocks: without this layer libldap reads every message with two
// system calls and polls before each. Off unless tuned on: measured, it saves system calls but
// not time.
void AddReadAhead(LDAP* ld) {
  if (!gTuning.readAhead) return;
  Sockbuf* sb = nullptr;
  if (Ldap().ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == 0 && sb != nullptr)
    Ldap().ber_sockbuf_add_io(sb, Ldap().ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER,
                              nullptr);
}

// Connects, sets the options, runs StartTLS and binds. On failure *message says what failed,
// on which server and why; the password never appears in it.
DirStatus Connect(const ConnectionParams& params, LDAP** out, std::string* message) {
  HoldSigpipe held;
  *out = nullptr;
  LDAP* ld = nullptr;
  int rc = Ldap().ldap_initialize(&ld, params.uri.c_str());
  if (rc != LDAP_SUCCESS || ld == nullptr) {
    *message = params.uri + ": not a usable LDAP URI: " + Ldap().ldap_err2string(rc);
    return kDirNoRequester;
  }
  int version = LDAP_VERSION3;
  Ldap().ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  Ldap().ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  struct timeval tv;
  if (TimeoutOf(params, &tv) != nullptr) {
    Ldap().ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    Ldap().ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  }
  std::string tlsLog;
  auto fail = [&](const std::string& what, int code) {
    std::string host;
    LDAPURLDesc* url = nullptr;
    if (Ldap().ldap_url_parse(params.uri.c_str(), &url) == LDAP_URL_SUCCESS) {
      if (url->lud_host != nullptr) host = url->lud_host;
      Ldap().ldap_free_urldesc(url);
    }
    const std::string cause = TlsFailureCause(tlsLog, host);
    *message = params.uri + ": " + what + ": " + (cause.empty() ? ErrorText(ld, code) : cause);
    if (code == LDAP_STRONG_AUTH_REQUIRED && !params.startTls &&
        params.uri.compare(0, 8, "ldaps://") != 0)
      *message += "; the server wants TLS: use an ldaps:// URI or START TLS = yes";
    Ldap().ldap_unbind_ext(ld, nullptr, nullptr);
    return code == LDAP_TIMEOUT ? kDirErrTimeout : kDirNoRequester;
  };
  const char* failedStep = nullptr;
  {
    CaptureTlsLog capture(&tlsLog);
    rc = Ldap().ldap_connect(ld);
    if (rc != LDAP_SUCCESS) {
      failedStep = "cannot connect";
    } else if (params.startTls) {
      rc = Ldap().ldap_start_tls_s(ld, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) failedStep = "StartTLS failed";
    }
  }
  if (failedStep != nullptr) return fail(failedStep, rc);
  AddReadAhead(ld);
  if (!params.saslMech.empty()) {
    if (!DirNamesEqual(params.saslMech, "EXTERNAL")) {
      *message = params.uri + ": SASL mechanism " + QuotedForMessage(params.saslMech) +
                 " is not supported (only EXTERNAL)";
      Ldap().ldap_unbind_ext(ld, nullptr, nullptr);
      return kDirNoRequester;
    }
    // An empty response: the server takes the identity from the transport.
    struct berval none = {0, const_cast<char*>("")};
    rc = Ldap().ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", &none, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return fail("SASL EXTERNAL bind refused", rc);
  } else if (!params.bindDn.empty()) {
    struct berval cred;
    cred.bv_val = const_cast<char*>(params.password.data());
    cred.bv_len = params.password.size();
    rc = Ldap().ldap_sasl_bind_s(ld, params.bindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                                 nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return fail("bind as " + params.bindDn + " refused", rc);
  }
  *out = ld;
  return kDirSuccess;
}

// The values of one attribute of an entry.
std::vector<std::string> ValuesOf(LDAP* ld, LDAPMessage* entry, const char* attribute) {
  std::vector<std::string> values;
  struct berval** bvs = Ldap().ldap_get_values_len(ld, entry, attribute);
  if (bvs == nullptr) return values;
  for (int i = 0; bvs[i] != nullptr; ++i) values.emplace_back(bvs[i]->bv_val, bvs[i]->bv_len);
  Ldap().ldap_value_free_len(bvs);
  return values;
}

// Reads one entry with a base search; *entry is null when the search found nothing.
int ReadOneEntry(LDAP* ld, const ConnectionParams& params, const std::string& dn,
                 const char* filter, const char** attributes, LDAPMessage** result) {
  struct timeval tv;
  return Ldap().ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, filter,
                                  const_cast<char**>(attributes), 0, nullptr, nullptr,
                                  TimeoutOf(params, &tv), 0, result);
}

class LdapEngine;

// One paged search on one of the engine's connections.
class LdapCursor : public SearchCursor {
 public:
  LdapCursor(LdapEngine* engine, size_t link, std::string dn, int scope, std::string filter,
             const char* const* attributes = kNoAttributes);
  ~LdapCursor() override;

  // Sends the request for the first page; Ready then reads it.
  DirStatus Launch();
  DirStatus Ready() {
    return failure_ != kDirSuccess ? failure_ : page_ != nullptr ? kDirSuccess : AwaitPage();
  }

  DirStatus Peek(const DirName** name) override;
  void Advance() override;

  // The current entry as the server sent it (null at the end), and its connection.
  DirStatus PeekEntry(LDAPMessage** entry);
  LDAP* Handle() const;

 private:
  DirStatus Request(int32_t pageSize);
  DirStatus AwaitPage();
  DirStatus Fail(DirStatus status);

  LdapEngine* engine_;
  size_t link_;              // the engine's connection this search runs on
  uint64_t generation_ = 0;  // the engine's connections when the search began
  std::string dn_;
  int scope_;
  std::string filter_;
  const char* const* attributes_;
  int msgid_ = -1;  // the page requested and not yet read
  std::string cookie_;
  bool lastPageRead_ = false;
  LDAPMessage* page_ = nullptr;
  LDAPMessage* current_ = nullptr;  // the current entry of page_
  DirName name_;
  bool nameReady_ = false;
  DirStatus failure_ = kDirSuccess;
};

struct CensusWalk;
class TallyCursor;

// The engine walks a scope once and serves every class search below that base and scope from
// the walk's tally (see the top of this file); after a server limit it searches class by class.
class LdapEngine : public DirectoryEngine {
 public:
  ~LdapEngine() override {
    walk_.reset();
    Drop();
    WipeString(&params_.password);
    if (manageDsaIt_ != nullptr) Ldap().ldap_control_free(manageDsaIt_);
  }

  DirStatus Open(const RequesterSettings& settings, std::string* message);

  const std::vector<std::string>& SchemaClasses() const override { return schema_.names; }

  bool DefaultNameContext(DirName* name) const override {
    if (!hasDefaultContext_) return false;
    *name = defaultContext_;
    return true;
  }

  void SetNamesWanted(bool wanted) override {
    namesWanted_ = wanted;
    if (wanted && walk_ != nullptr && !WalkKeepsNames()) walk_.reset();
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
                   std::unique_ptr<SearchCursor>* cursor) override;

  DirStatus NameOf(uint32_t handle, const DirName** name) override;

  LDAP* handle(size_t link) const { return link < links_.size() ? links_[link].ld : nullptr; }
  uint64_t generation() const { return generation_; }
  LDAPControl* manageDsaIt() const { return manageDsaIt_; }
  const ConnectionParams& params() const { return params_; }

  void TakeLink(size_t link) { links_[link].busy = true; }
  void ReleaseLink(size_t link) {
    if (link < links_.size()) links_[link].busy = false;
  }

  void NoteSuccess() { reconnectPending_ = false; }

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
    int rc = Ldap().ldap_search_ext_s(links_[0].ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                      const_cast<char**>(attributes), 0, controls, nullptr,
                                      TimeoutOf(params_, &tv), 0, &result);
    if (result != nullptr) Ldap().ldap_msgfree(result);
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
    int rc = Ldap().ldap_search_ext_s(links_[0].ld, dn->c_str(), LDAP_SCOPE_ONELEVEL,
                                      filter.c_str(), const_cast<char**>(attributes), 0, controls,
                                      nullptr, TimeoutOf(params_, &tv), 0, &result);
    bool found = false;
    if (rc == LDAP_SUCCESS) {
      for (LDAPMessage* e = Ldap().ldap_first_entry(links_[0].ld, result); e != nullptr && !found;
           e = Ldap().ldap_next_entry(links_[0].ld, e)) {
        char* text = Ldap().ldap_get_dn(links_[0].ld, e);
        DirName child;
        if (text != nullptr && LdapDnToDirName(text, &child) && child.size() >= rdn.size()) {
          found = true;
          for (size_t i = 0; i < rdn.size() && found; ++i) found = SameRdn(rdn[i], child[i]);
          if (found) *dn = text;
        }
        if (text != nullptr) Ldap().ldap_memfree(text);
      }
    }
    if (result != nullptr) Ldap().ldap_msgfree(result);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) return NoteFailure(LdapResultToStatus(rc));
    return found ? kDirSuccess : kDirErrNoSuchEntry;
  }

  // The search of one class by itself: the entries whose structural class is the class at
  // index. No entry's structural class is abstract or auxiliary: for those, and for a class
  // the schema does not know, only the base is looked at, so that a missing base still fails.
  DirStatus SearchOneClass(const std::string& dn, int ldapScope, int32_t index,
                           std::unique_ptr<SearchCursor>* cursor) {
    std::string filter;
    if (index < 0 ||
        schema_.classes[static_cast<size_t>(index)].kind != LdapClassKind::kStructural) {
      ldapScope = LDAP_SCOPE_BASE;
      filter = "(!(objectClass=*))";
    } else {
      filter = ExactBaseClassFilter(schema_, schema_.names[static_cast<size_t>(index)]);
    }
    size_t link = 0;
    DirStatus status = FreeLink(&link);
    if (status != kDirSuccess) return status;
    auto search = std::make_unique<LdapCursor>(this, link, dn, ldapScope, filter);
    status = search->Launch();
    if (status == kDirSuccess) status = search->Ready();
    if (status != kDirSuccess) return status;
    *cursor = std::move(search);
    return kDirSuccess;
  }

  DirStatus Walk(const std::string& dn, int ldapScope);
  int32_t ClassOfEntry(LDAP* ld, LDAPMessage* entry);
  bool WalkKeepsNames() const;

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
    for (Link& link : links_) Ldap().ldap_unbind_ext(link.ld, nullptr, nullptr);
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
  bool namesWanted_ = true;
  std::shared_ptr<const CensusWalk> walk_;  // the last walk that succeeded
  uint32_t walkSerial_ = 0;
  std::string searchedOneByOneDn_;  // a base and scope that no walk could count
  int searchedOneByOneScope_ = -1;
  std::unordered_map<std::string, int32_t> classOfValues_;  // ClassOfEntry's answers
  std::string valuesKey_;
  DirName handleName_;  // NameOf's answer, and the parent it parsed last
  DirName handleParent_;
  uint32_t handleParentKey_ = kNoWalkEntry;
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
  std::string loadFailure;
  if (LoadLdapCalls(&loadFailure) == nullptr) {
    *message = params_.uri + ": " + loadFailure;
    return kDirNoRequester;
  }
  struct berval none = {0, nullptr};
  if (Ldap().ldap_control_create(LDAP_CONTROL_MANAGEDSAIT, 0, &none, 1, &manageDsaIt_) !=
      LDAP_SUCCESS) {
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
  // Active Directory lets an anonymous client read the root DSE and nothing else.
  const bool anonymous = params_.bindDn.empty() && params_.saslMech.empty();
  auto bindHint = [&](int rc) -> std::string {
    const bool refused = rc == LDAP_SUCCESS || rc == LDAP_OPERATIONS_ERROR ||
                         rc == LDAP_INSUFFICIENT_ACCESS || rc == LDAP_STRONG_AUTH_REQUIRED ||
                         rc == LDAP_INAPPROPRIATE_AUTH || rc == LDAP_UNWILLING_TO_PERFORM ||
                         rc == LDAP_NO_SUCH_OBJECT;
    return anonymous && refused
               ? "; the server needs a bind: give a BIND DN and a BIND PASSWORD FILE in NET.CFG"
               : "";
  };
  const char* rootAttributes[] = {"namingContexts", "subschemaSubentry", nullptr};
  LDAPMessage* result = nullptr;
  int rc = ReadOneEntry(links_[0].ld, params_, "", "(objectClass=*)", rootAttributes, &result);
  LDAPMessage* entry = result != nullptr ? Ldap().ldap_first_entry(links_[0].ld, result) : nullptr;
  if (rc != LDAP_SUCCESS || entry == nullptr) {
    *message = params_.uri + ": cannot read the root DSE: " +
               (rc == LDAP_SUCCESS ? std::string("the server sent no such entry")
                                   : ErrorText(links_[0].ld, rc)) +
               bindHint(rc);
    if (result != nullptr) Ldap().ldap_msgfree(result);
    return kDirNoRequester;
  }
  std::vector<std::string> contexts = ValuesOf(links_[0].ld, entry, "namingContexts");
  std::vector<std::string> subschema = ValuesOf(links_[0].ld, entry, "subschemaSubentry");
  Ldap().ldap_msgfree(result);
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
  entry = result != nullptr ? Ldap().ldap_first_entry(links_[0].ld, result) : nullptr;
  if (rc != LDAP_SUCCESS || entry == nullptr) {
    *message = params_.uri + ": cannot read the schema " + QuotedForMessage(schemaDn) + ": " +
               (rc == LDAP_SUCCESS ? std::string("the server sent no such entry")
                                   : ErrorText(links_[0].ld, rc)) +
               bindHint(rc);
    if (result != nullptr) Ldap().ldap_msgfree(result);
    return kDirNoRequester;
  }
  std::vector<std::string> definitions = ValuesOf(links_[0].ld, entry, "objectClasses");
  Ldap().ldap_msgfree(result);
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
                       std::string filter, const char* const* attributes)
    : engine_(engine),
      link_(link),
      generation_(engine->generation()),
      dn_(std::move(dn)),
      scope_(scope),
      filter_(std::move(filter)),
      attributes_(attributes) {
  engine_->TakeLink(link_);
}

LdapCursor::~LdapCursor() {
  HoldSigpipe held;
  LDAP* ld = Handle();
  if (ld != nullptr) {
    // An unfinished search: drop the page on its way, or tell the server to free the paged
    // search's state by asking for a page of no entries.
    if (msgid_ >= 0) {
      Ldap().ldap_abandon_ext(ld, msgid_, nullptr, nullptr);
      msgid_ = -1;
    } else if (!cookie_.empty() && Request(0) == kDirSuccess) {
      Ldap().ldap_abandon_ext(ld, msgid_, nullptr, nullptr);
    }
    engine_->ReleaseLink(link_);
  }
  if (page_ != nullptr) Ldap().ldap_msgfree(page_);
}

// The connection, while it is the one the search began on.
LDAP* LdapCursor::Handle() const {
  return engine_->generation() == generation_ ? engine_->handle(link_) : nullptr;
}

DirStatus LdapCursor::Fail(DirStatus status) {
  if (page_ != nullptr) Ldap().ldap_msgfree(page_);
  page_ = nullptr;
  current_ = nullptr;
  msgid_ = -1;
  failure_ = engine_->NoteFailure(status);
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
  int rc =
      Ldap().ldap_create_page_control(ld, pageSize, cookie_.empty() ? nullptr : &cookie, 1, &paged);
  if (rc != LDAP_SUCCESS) return LdapResultToStatus(rc);
  LDAPControl* controls[] = {engine_->manageDsaIt(), paged, nullptr};
  rc = Ldap().ldap_search_ext(ld, dn_.c_str(), scope_, filter_.c_str(),
                              const_cast<char**>(attributes_), 0, controls, nullptr, nullptr, 0,
                              &msgid_);
  Ldap().ldap_control_free(paged);
  if (rc != LDAP_SUCCESS) {
    msgid_ = -1;
    return LdapResultToStatus(rc);
  }
  return kDirSuccess;
}

DirStatus LdapCursor::Launch() {
  DirStatus status = Request(PageSize());
  return status == kDirSuccess ? status : Fail(status);
}

// Reads the whole page requested last, then requests the next one at once.
DirStatus LdapCursor::AwaitPage() {
  if (failure_ != kDirSuccess) return failure_;
  HoldSigpipe held;
  LDAP* ld = Handle();
  if (ld == nullptr) return failure_ = kDirErrTransportFailure;
  if (page_ != nullptr) Ldap().ldap_msgfree(page_);
  page_ = nullptr;
  current_ = nullptr;
  struct timeval tv;
  int type =
      Ldap().ldap_result(ld, msgid_, LDAP_MSG_ALL, TimeoutOf(engine_->params(), &tv), &page_);
  if (type == 0) return Fail(kDirErrTimeout);
  if (type < 0 || page_ == nullptr) {
    int code = LDAP_SERVER_DOWN;
    Ldap().ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    return Fail(LdapResultToStatus(code == LDAP_SUCCESS ? LDAP_SERVER_DOWN : code));
  }
  msgid_ = -1;
  LDAPMessage* done = nullptr;
  for (LDAPMessage* m = Ldap().ldap_first_message(ld, page_); m != nullptr;
       m = Ldap().ldap_next_message(ld, m)) {
    if (Ldap().ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) done = m;
  }
  if (done == nullptr) return Fail(kDirErrTransportFailure);
  int code = LDAP_OTHER;
  LDAPControl** controls = nullptr;
  if (Ldap().ldap_parse_result(ld, done, &code, nullptr, nullptr, nullptr, &controls, 0) !=
      LDAP_SUCCESS)
    return Fail(kDirErrTransportFailure);
  cookie_.clear();
  if (controls != nullptr) {
    LDAPControl* response = Ldap().ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
    ber_int_t estimate = 0;
    struct berval cookie = {0, nullptr};
    if (response != nullptr &&
        Ldap().ldap_parse_pageresponse_control(ld, response, &estimate, &cookie) == LDAP_SUCCESS) {
      if (cookie.bv_val != nullptr) cookie_.assign(cookie.bv_val, cookie.bv_len);
      Ldap().ber_memfree(cookie.bv_val);
    }
    Ldap().ldap_controls_free(controls);
  }
  // A page that ends in an error (a size or time limit, a missing base) is not handed out:
  // the search fails instead of counting part of it.
  if (code != LDAP_SUCCESS) return Fail(LdapResultToStatus(code));
  engine_->NoteSuccess();
  lastPageRead_ = cookie_.empty();
  if (!lastPageRead_) {
    DirStatus status = Request(PageSize());
    if (status != kDirSuccess) return Fail(status);
  }
  // Continuation references (to other partitions of Active Directory) are not entries: the
  // entry calls pass over them.
  current_ = Ldap().ldap_first_entry(ld, page_);
  nameReady_ = false;
  return kDirSuccess;
}

DirStatus LdapCursor::PeekEntry(LDAPMessage** entry) {
  *entry = nullptr;
  if (failure_ != kDirSuccess) return failure_;
  if (Handle() == nullptr) return failure_ = kDirErrTransportFailure;
  while (current_ == nullptr) {
    if (lastPageRead_) return kDirSuccess;
    DirStatus status = AwaitPage();
    if (status != kDirSuccess) return status;
  }
  *entry = current_;
  return kDirSuccess;
}

DirStatus LdapCursor::Peek(const DirName** name) {
  *name = nullptr;
  LDAPMessage* entry = nullptr;
  DirStatus status = PeekEntry(&entry);
  if (status != kDirSuccess || entry == nullptr) return status;
  if (!nameReady_) {
    char* dn = Ldap().ldap_get_dn(Handle(), entry);
    bool parsed = dn != nullptr && LdapDnToDirName(dn, &name_);
    if (dn != nullptr) Ldap().ldap_memfree(dn);
    if (!parsed) return Fail(kDirErrBadName);
    nameReady_ = true;
  }
  *name = &name_;
  return kDirSuccess;
}

void LdapCursor::Advance() {
  if (current_ == nullptr || failure_ != kDirSuccess) return;
  current_ = Ldap().ldap_next_entry(Handle(), current_);
  nameReady_ = false;
}

// ---- The walk and its tally ------------------------------------------------------------------

// A handle names an entry of one walk: the walk's serial number in the top bits, so that a
// handle of an older walk is refused instead of naming another entry.
constexpr uint32_t kHandleEntryBits = 28;
constexpr uint32_t kHandleEntryMask = (1u << kHandleEntryBits) - 1;
constexpr uint32_t kMaxWalkEntries = kHandleEntryMask;

struct CensusWalk {
  std::string dn;
  int scope = LDAP_SCOPE_SUBTREE;
  uint32_t serial = 0;
  WalkTally tally;
};

bool LdapEngine::WalkKeepsNames() const {
  return walk_ != nullptr && walk_->tally.namesKept;
}

// The structural class of an entry by the schema model: its structuralObjectClass where the
// server keeps one value of it (Samba sends the whole chain there, and 389 lists the
// attribute but fills it nowhere), else the most derived structural class of its objectClass
// values. Entries mostly share a few lists of values: each list's answer is kept.
int32_t LdapEngine::ClassOfEntry(LDAP* ld, LDAPMessage* entry) {
  struct berval** classes = Ldap().ldap_get_values_len(ld, entry, "objectClass");
  struct berval** structural = Ldap().ldap_get_values_len(ld, entry, "structuralObjectClass");
  std::string_view own;
  if (structural != nullptr && structural[0] != nullptr && structural[1] == nullptr)
    own = std::string_view(structural[0]->bv_val, structural[0]->bv_len);
  valuesKey_.assign(own);
  std::vector<std::string_view> values;
  for (int i = 0; classes != nullptr && classes[i] != nullptr; ++i) {
    values.emplace_back(classes[i]->bv_val, classes[i]->bv_len);
    valuesKey_ += '\0';
    valuesKey_.append(values.back());
  }
  int32_t found = -1;
  auto known = classOfValues_.find(valuesKey_);
  if (known != classOfValues_.end()) {
    found = known->second;
  } else {
    std::string_view chosen =
        StructuralClassOf(schema_, values, own, ClassListOrder::kSuperiorsFirst);
    found = chosen.empty() ? -1 : FindSchemaClass(schema_, chosen);
    if (classOfValues_.size() < 4096) classOfValues_.emplace(valuesKey_, found);
  }
  Ldap().ldap_value_free_len(classes);
  Ldap().ldap_value_free_len(structural);
  return found;
}

DirStatus LdapEngine::Walk(const std::string& dn, int ldapScope) {
  walk_.reset();
  handleParentKey_ = kNoWalkEntry;
  size_t link = 0;
  DirStatus status = FreeLink(&link);
  if (status != kDirSuccess) return status;
  auto walk = std::make_shared<CensusWalk>();
  walk->dn = dn;
  walk->scope = ldapScope;
  walk->serial = ++walkSerial_;
  StartWalkTally(schema_.classes.size(), namesWanted_, &walk->tally);
  LdapCursor search(this, link, dn, ldapScope, "(objectClass=*)", kWalkAttributes);
  status = search.Launch();
  while (status == kDirSuccess) {
    LDAPMessage* entry = nullptr;
    status = search.PeekEntry(&entry);
    if (status != kDirSuccess || entry == nullptr) break;
    LDAP* ld = search.Handle();
    const int32_t classIndex = ClassOfEntry(ld, entry);
    if (walk->tally.namesKept) {
      char* text = Ldap().ldap_get_dn(ld, entry);
      status = text == nullptr ? kDirErrBadName : AddWalkEntry(&walk->tally, classIndex, text);
      if (text != nullptr) Ldap().ldap_memfree(text);
    } else {
      status = AddWalkEntry(&walk->tally, classIndex, {});
    }
    if (status == kDirSuccess && walk->tally.entries + walk->tally.unclassified >= kMaxWalkEntries)
      status = kDirErrNoMemory;
    search.Advance();
  }
  if (status != kDirSuccess) return status;
  walk_ = std::move(walk);
  return kDirSuccess;
}

// The entries of one class of a walk. With names kept, the handles are the entries' numbers;
// without, the cursor only counts, and every entry shows as the same empty name.
class TallyCursor : public SearchCursor {
 public:
  TallyCursor(std::shared_ptr<const CensusWalk> walk, int32_t classIndex) : walk_(std::move(walk)) {
    const WalkTally& tally = walk_->tally;
    if (classIndex < 0 || static_cast<size_t>(classIndex) >= tally.counts.size()) return;
    remaining_ = tally.counts[static_cast<size_t>(classIndex)];
    if (tally.namesKept) next_ = tally.firstOfClass[static_cast<size_t>(classIndex)];
  }

  DirStatus Peek(const DirName** name) override {
    *name = nullptr;
    if (remaining_ == 0) return kDirSuccess;
    if (!walk_->tally.namesKept) {
      static const DirName kUnnamed;
      *name = &kUnnamed;
      return kDirSuccess;
    }
    if (!nameReady_) {
      DirStatus status = WalkEntryName(walk_->tally, next_, &name_, &parent_, &parentKey_);
      if (status != kDirSuccess) return status;
      nameReady_ = true;
    }
    *name = &name_;
    return kDirSuccess;
  }

  void Advance() override {
    if (remaining_ == 0) return;
    --remaining_;
    if (walk_->tally.namesKept) next_ = walk_->tally.nextOfClass[next_];
    nameReady_ = false;
  }

  bool HasStableHandles() const override { return true; }

  size_t TakeHandles(uint32_t* handles, size_t maxCount) override {
    const uint32_t serialBits = (walk_->serial & 0xF) << kHandleEntryBits;
    size_t taken = 0;
    while (taken < maxCount && remaining_ > 0) {
      handles[taken++] = serialBits | (walk_->tally.namesKept ? next_ : kHandleEntryMask);
      Advance();
    }
    return taken;
  }

 private:
  std::shared_ptr<const CensusWalk> walk_;
  uint32_t remaining_ = 0;
  uint32_t next_ = kNoWalkEntry;
  DirName name_;
  DirName parent_;
  uint32_t parentKey_ = kNoWalkEntry;
  bool nameReady_ = false;
};

DirStatus LdapEngine::Search(const DirName& base, int32_t scope, std::string_view className,
                             std::unique_ptr<SearchCursor>* cursor) {
  if (scope != kScopeBaseObject && scope != kScopeOneLevel && scope != kScopeSubtree)
    return kDirErrBadParameter;
  DirStatus status = Usable();
  if (status != kDirSuccess) return status;
  std::string dn;
  status = DnOf(base, &dn);
  if (status != kDirSuccess) return status;
  const int ldapScope = scope == kScopeBaseObject ? LDAP_SCOPE_BASE
                        : scope == kScopeOneLevel ? LDAP_SCOPE_ONELEVEL
                                                  : LDAP_SCOPE_SUBTREE;
  const int32_t index = FindLdapClass(schema_, className);
  const bool oneByOne = dn == searchedOneByOneDn_ && ldapScope == searchedOneByOneScope_;
  if (!oneByOne && (walk_ == nullptr || walk_->dn != dn || walk_->scope != ldapScope)) {
    status = Walk(dn, ldapScope);
    // A limit of the server, or names beyond what a walk can keep: the classes one by one.
    if (status == kDirErrLimitExceeded || status == kDirErrNoMemory) {
      searchedOneByOneDn_ = dn;
      searchedOneByOneScope_ = ldapScope;
    } else if (status != kDirSuccess) {
      return status;
    }
  }
  if (walk_ != nullptr && walk_->dn == dn && walk_->scope == ldapScope) {
    *cursor = std::make_unique<TallyCursor>(walk_, index);
    return kDirSuccess;
  }
  return SearchOneClass(dn, ldapScope, index, cursor);
}

DirStatus LdapEngine::NameOf(uint32_t handle, const DirName** name) {
  *name = nullptr;
  if (walk_ == nullptr || (handle >> kHandleEntryBits) != (walk_->serial & 0xF) ||
      !walk_->tally.namesKept)
    return kDirErrBadParameter;
  DirStatus status = WalkEntryName(walk_->tally, handle & kHandleEntryMask, &handleName_,
                                   &handleParent_, &handleParentKey_);
  if (status != kDirSuccess) return status;
  *name = &handleName_;
  return kDirSuccess;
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
  std::string why;
  const int fd = OpenRegularFile(path, &why);
  if (fd < 0) {
    *message = path + ": cannot read the bind password file: " + why;
    return kDirNoRequester;
  }
  FILE* file = fdopen(fd, "rb");
  struct stat info;
  if (file == nullptr || fstat(fd, &info) != 0) {
    if (file != nullptr)
      fclose(file);
    else
      close(fd);
    *message = path + ": cannot read the bind password file: " + strerror(errno);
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

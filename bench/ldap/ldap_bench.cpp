// Counting a live LDAP directory, side by side with one paged ldapsearch of every DN of the same
// tree, on every server the benchmark can start (servers.h): OpenLDAP slapd with objectClass and
// structuralObjectClass indexed, slapd as Debian configures it (objectClass only), a Samba AD DC
// and a 389 Directory Server, all on the loopback of a network of the process's own. For each: the
// whole program (objtally -s -c, and -s -r -c with the report) against `ldapsearch -s sub
// '(objectClass=*)' 1.1` in pages of 1000, best of the repetitions taken in turn, with the ratios
// and the peak memory; then, inside this process, the two exact ways of counting that were weighed
// (one walk of the scope tallied by the schema model, and one search per structural class on
// objectClass that leaves out its subclasses).
//
// ldap_bench [--entries N] [--repetitions R] [--objtally PATH] [--servers a,b,...]
#include <lber.h>
#include <ldap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/ldap/servers.h"
#include "dirclient/engine.h"
#include "dirclient/ldap/ldap_engine.h"
#include "dirclient/ldap/testing/private_network.h"

namespace {

// Measures counting a directory from outside, by running whole commands, and from inside, by
// searching over libldap. For each server named, main starts it, passes its coordinates to
// WholeProgram and then to CompareMethods, and stops it before the next one. WholeProgram writes a
// NET.CFG into the work folder and folds each RunShell result into a Figure; CompareMethods opens
// its own connection, reads the schema and times three uses of PagedSearch. The private network
// has to be entered before the first server starts, since the servers and the client commands
// inherit it from this process.
constexpr long kMemoryBaseKib = 16 * 1024;  // the budget's base
constexpr double kBytesPerEntry = 100;      // the budget above the base, with a report

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The status is the exit code, or -1 when the child did not exit normally, for example when a
// signal ended it.
struct ProcessRun {
  int status = -1;
  double seconds = 0;
  long peakKib = 0;  // the child's peak resident memory
};

// Runs a command through /bin/sh in a folder, output to /dev/null unless the command redirects.
ProcessRun RunShell(const std::string& command, const std::string& folder) {
  ProcessRun run;
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, failures leave through _exit, so the stdio buffers copied from the parent are
    // not flushed a second time. 126 means the folder could not be entered, 127 that the shell
    // could not be started.
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    // A command that reads standard input meets the end of file at once and cannot wait for the
    // terminal. Where its output goes is decided by the command string.
    FILE* nothing = freopen("/dev/null", "r", stdin);
    (void)nothing;
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  // wait4 reports the usage of this one child together with the descendants it waited for, so the
  // peak covers the command as well as the shell around it. On Linux the figure is in KiB.
  wait4(pid, &status, 0, &usage);
  run.seconds = Now() - start;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKib = usage.ru_maxrss;
  return run;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the fastest time but the highest memory peak of the repetitions. The large starting value
// of best is replaced by the first run.
struct Figure {
  double best = 1e9;
  long peakKib = 0;
  int failures = 0;
};

// A failed run still enters best and peakKib; the failure count is what puts FAILED on the printed
// row.
void Take(Figure* figure, const ProcessRun& run) {
  if (run.status != 0) ++figure->failures;
  figure->best = std::min(figure->best, run.seconds);
  figure->peakKib = std::max(figure->peakKib, run.peakKib);
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens the string again. The text it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// ---- The whole program against ldapsearch ---------------------------------------------------

void WholeProgram(const BenchServer& server, const std::string& work, const std::string& objtally,
                  int32_t entries, int repetitions) {
  // Stays empty for a server without a bind DN, which makes the search anonymous. Otherwise the
  // command line carries the password file's path, not the password.
  std::string bind;
  if (!server.bindDn.empty())
    bind = " -D " + Quoted(server.bindDn) + " -y " + Quoted(server.passwordFile);
  const std::string ldapsearch = "ldapsearch -x -LLL -H " + Quoted(server.uri) + bind + " -b " +
                                 Quoted(server.baseDn) +
                                 " -s sub -E pr=1000/noprompt '(objectClass=*)' 1.1 > /dev/null";
  std::string netCfg =
      "DIRECTORY = " + server.uri + "\nNAME CONTEXT = " + server.nameContext + "\nTIMEOUT = 300\n";
  if (!server.bindDn.empty())
    netCfg += "BIND DN = " + server.bindDn + "\nBIND PASSWORD FILE = " + server.passwordFile + "\n";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the first objtally run. Truncating it drops the settings of the server measured
  // before.
  std::ofstream(work + "/NET.CFG", std::ios::trunc) << netCfg;

  Figure oneSearch, counts, report;
  // Running the three commands alternately spreads a drift in the machine's load or in the
  // server's caches over all of them, instead of favouring the one that runs last.
  for (int r = 0; r < repetitions; ++r) {
    Take(&oneSearch, RunShell(ldapsearch, ""));
    Take(&counts, RunShell(Quoted(objtally) + " -s -c > counts.out 2>&1", work));
    Take(&report, RunShell(Quoted(objtally) + " -s -r -c > report.out 2>&1", work));
  }
  printf("  %-44s %7.3f s  peak %7ld KiB%s\n", "one paged ldapsearch of every DN (1.1)",
         oneSearch.best, oneSearch.peakKib, oneSearch.failures ? "  (FAILED)" : "");
  // For 100,000 entries this is 16384 + 9765 = 26149 KiB.
  const long bound =
      kMemoryBaseKib + static_cast<long>(kBytesPerEntry * static_cast<double>(entries) / 1024);
  struct Row {
    const char* label;
    const Figure* figure;
    const char* output;
  };
  for (const Row& row : {Row{"objtally -s -c", &counts, "counts.out"},
                         Row{"objtally -s -r -c", &report, "report.out"}}) {
    // Best time against best time: 0.6 s over 0.5 s gives 1.20. A ratio equal to the server's
    // limit counts as met.
    const double ratio = row.figure->best / oneSearch.best;
    printf("  %-44s %7.3f s  peak %7ld KiB  %.2f x the one search (at most %.1f: %s)%s\n",
           row.label, row.figure->best, row.figure->peakKib, ratio, server.ratioLimit,
           ratio <= server.ratioLimit ? "met" : "MISSED", row.figure->failures ? "  (FAILED)" : "");
    // Each repetition overwrites the output file, so the total shown is that of the last run.
    const std::string out = ReadFile(work + "/" + row.output);
    const size_t total = out.find("Total objects found:");
    printf("    census says: %s\n", total == std::string::npos
                                        ? "(no total line)"
                                        : out.substr(total, out.find('\n', total) - total).c_str());
  }
  // What the names cost: the report run's peak over the counting run's.
  const double namesBytesPerEntry =
      static_cast<double>(std::max(0L, report.peakKib - counts.peakKib)) * 1024 / entries;
  // The names' cost is the difference between the two peaks, held at zero if the report run peaked
  // lower. Peaks of 20000 and 12000 KiB over 100,000 entries give 8000 * 1024 / 100000, printed as
  // 82 bytes per entry.
  printf(
      "  memory: with the report %.0f bytes per entry over the run without (budget %.0f above "
      "16 MB: peak within %ld KiB: %s); without the report within the 16 MB base: %s\n",
      namesBytesPerEntry, kBytesPerEntry, bound, report.peakKib <= bound ? "yes" : "NO",
      counts.peakKib <= kMemoryBaseKib ? "yes" : "NO");
  if (std::filesystem::exists(work + "/OBJTALLY.RPT"))
    printf("  report: %.1f MB\n",
           static_cast<double>(std::filesystem::file_size(work + "/OBJTALLY.RPT")) / 1e6);
}

// ---- The ways of counting, inside this process ----------------------------------------------

LDAP* Connect(const BenchServer& server) {
  // The caller owns the returned handle and must release it with ldap_unbind_ext. ldap_initialize
  // does not contact the server, so without a bind DN an unreachable server shows up only at the
  // first search.
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, server.uri.c_str()) != LDAP_SUCCESS) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // libldap follows referrals by default; with that off, the searches stay on the server being
  // measured.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  if (!server.bindDn.empty()) {
    std::string password = ReadFile(server.passwordFile);
    // A line end closing the password file would otherwise be sent as part of the password.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
      password.pop_back();
    // cred points into the password string, which therefore has to stay alive and unchanged until
    // the bind returns.
    struct berval cred = {password.size(), password.data()};
    if (ldap_sasl_bind_s(ld, server.bindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                         nullptr) != LDAP_SUCCESS) {
      ldap_unbind_ext(ld, nullptr, nullptr);
      return nullptr;
    }
  }
  return ld;
}

// A paged subtree search with the next page asked for before the current one is read, as the
// engine does; calls back for every entry. Returns the entries, -1 on failure.
int64_t PagedSearch(LDAP* ld, const std::string& base, const std::string& filter,
                    const char* const* attributes, const std::function<void(LDAPMessage*)>& each) {
  std::string cookie;
  int64_t entries = 0;
  int msgid = -1;
  // Sends the request for one page and stores its message id in msgid. An empty cookie asks for
  // the first page; any other continues from where the server stopped. The control is marked
  // critical, so a server that cannot page must refuse the search instead of ignoring the control.
  auto request = [&] {
    struct berval value = {cookie.size(), cookie.empty() ? nullptr : cookie.data()};
    LDAPControl* paged = nullptr;
    ldap_create_page_control(ld, 1000, cookie.empty() ? nullptr : &value, 1, &paged);
    LDAPControl* controls[] = {paged, nullptr};
    int rc =
        ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                        const_cast<char**>(attributes), 0, controls, nullptr, nullptr, 0, &msgid);
    ldap_control_free(paged);
    return rc;
  };
  if (request() != LDAP_SUCCESS) return -1;
  for (;;) {
    LDAPMessage* result = nullptr;
    // LDAP_MSG_ALL waits for the complete page, so result holds up to 1000 entries followed by the
    // message that closes the search.
    if (ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &result) <= 0) return -1;
    LDAPMessage* done = nullptr;
    for (LDAPMessage* m = ldap_first_message(ld, result); m != nullptr;
         m = ldap_next_message(ld, m))
      if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) done = m;
    // Starting from LDAP_OTHER makes a page without a closing message count as a failure.
    int code = LDAP_OTHER;
    LDAPControl** returned = nullptr;
    if (done != nullptr)
      ldap_parse_result(ld, done, &code, nullptr, nullptr, nullptr, &returned, 0);
    if (code != LDAP_SUCCESS) {
      fprintf(stderr, "search %s: %s\n", filter.c_str(), ldap_err2string(code));
      ldap_msgfree(result);
      return -1;
    }
    // Clearing the cookie first means that a reply without a usable paging control ends the loop
    // instead of asking for the same page again.
    cookie.clear();
    LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
    struct berval next = {0, nullptr};
    ber_int_t estimate = 0;
    if (response != nullptr &&
        ldap_parse_pageresponse_control(ld, response, &estimate, &next) == LDAP_SUCCESS &&
        next.bv_val != nullptr) {
      // The cookie is opaque bytes, so it is copied by length and not as a C string. The copy is
      // needed because the decoded value is freed on the next line.
      cookie.assign(next.bv_val, next.bv_len);
      ber_memfree(next.bv_val);
    }
    ldap_controls_free(returned);
    // The server can prepare the next page while the callbacks work through this one. Overwriting
    // msgid does no harm, as the current page has been received in full.
    if (!cookie.empty() && request() != LDAP_SUCCESS) return -1;
    for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
      ++entries;
      each(e);
    }
    ldap_msgfree(result);
    // An empty cookie marks the last page. A tree of 2500 entries takes three requests, for 1000,
    // 1000 and 500 entries.
    if (cookie.empty()) return entries;
  }
}

LdapSchema ReadSchema(LDAP* ld) {
  LdapSchema schema;
  const char* rootAttributes[] = {"subschemaSubentry", nullptr};
  LDAPMessage* result = nullptr;
  // The fallback, used when the root entry cannot be read or does not name its schema entry.
  std::string schemaDn = "cn=Subschema";
  if (ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)",
                        const_cast<char**>(rootAttributes), 0, nullptr, nullptr, nullptr, 0,
                        &result) == LDAP_SUCCESS) {
    struct berval** values =
        ldap_get_values_len(ld, ldap_first_entry(ld, result), rootAttributes[0]);
    if (values != nullptr && values[0] != nullptr)
      schemaDn.assign(values[0]->bv_val, values[0]->bv_len);
    ldap_value_free_len(values);
  }
  ldap_msgfree(result);
  const char* attributes[] = {"objectClasses", nullptr};
  result = nullptr;
  // The return code is not examined: without an entry, values stays null, the loop adds nothing
  // and the schema comes back without classes.
  ldap_search_ext_s(ld, schemaDn.c_str(), LDAP_SCOPE_BASE, "(objectClass=subschema)",
                    const_cast<char**>(attributes), 0, nullptr, nullptr, nullptr, 0, &result);
  LDAPMessage* entry = result != nullptr ? ldap_first_entry(ld, result) : nullptr;
  struct berval** values =
      entry != nullptr ? ldap_get_values_len(ld, entry, "objectClasses") : nullptr;
  for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
    LdapClassDef def;
    std::string error;
    // A definition that does not parse is left out without a message, so the class count printed
    // later can be lower than what the server publishes.
    if (ParseLdapClassDef(values[i]->bv_val, &def, &error)) schema.classes.push_back(def);
  }
  ldap_value_free_len(values);
  ldap_msgfree(result);
  // Linking waits until the list of classes is complete.
  LinkLdapSchema(&schema);
  return schema;
}

// Returns the fastest time, while *result keeps the value of the last repetition, so the two can
// come from different runs.
double Timed(const std::function<int64_t()>& work, int64_t* result, int repetitions) {
  double best = 1e9;
  for (int r = 0; r < repetitions; ++r) {
    double start = Now();
    *result = work();
    best = std::min(best, Now() - start);
  }
  return best;
}

void CompareMethods(const BenchServer& server, int repetitions) {
  LDAP* ld = Connect(server);
  if (ld == nullptr) {
    printf("  (cannot connect for the in-process figures)\n");
    return;
  }
  LdapSchema schema = ReadSchema(ld);
  const char* const noAttributes[] = {LDAP_NO_ATTRS, nullptr};
  const char* const classAttributes[] = {"objectClass", "structuralObjectClass", nullptr};
  int64_t every = 0, walked = 0, byClass = 0;
  int32_t searches = 0;
  double everySeconds = Timed(
      [&] {
        return PagedSearch(ld, server.baseDn, "(objectClass=*)", noAttributes, [](LDAPMessage*) {});
      },
      &every, repetitions);
  double walkSeconds = Timed(
      [&] {
        int64_t classified = 0;
        PagedSearch(ld, server.baseDn, "(objectClass=*)", classAttributes, [&](LDAPMessage* e) {
          struct berval** values = ldap_get_values_len(ld, e, "objectClass");
          std::vector<std::string_view> views;
          // The views point into values without copying, so values may be freed only after the
          // class has been looked up.
          for (int i = 0; values != nullptr && values[i] != nullptr; ++i)
            views.emplace_back(values[i]->bv_val, values[i]->bv_len);
          // An entry counts only if the class worked out for it is found in the schema. A total
          // below that of the plain walk therefore shows entries left unclassified.
          if (FindSchemaClass(schema, StructuralClassOf(schema, views, {},
                                                        ClassListOrder::kSuperiorsFirst)) >= 0)
            ++classified;
          ldap_value_free_len(values);
        });
        return classified;
      },
      &walked, repetitions);
  double byClassSeconds = Timed(
      [&] {
        int64_t total = 0;
        // Timed calls this lambda once per repetition. Without the reset, 20 classes and 3
        // repetitions would be reported as 60 searches.
        searches = 0;
        for (const LdapClassDef& def : schema.classes) {
          if (def.kind != LdapClassKind::kStructural) continue;
          ++searches;
          int64_t found = PagedSearch(ld, server.baseDn, ExactBaseClassFilter(schema, def.name),
                                      noAttributes, [](LDAPMessage*) {});
          // One failed search makes the whole total -1, so a partial sum is not printed as a
          // count. The braces give this return the same type as total, which the lambda's deduced
          // return type requires.
          if (found < 0) return int64_t{-1};
          total += found;
        }
        return total;
      },
      &byClass, repetitions);
  printf("  in this process, libldap, pages of 1000 (%zu schema classes):\n", schema.names.size());
  printf("    %-58s %7.3f s  %lld entries\n", "every DN (1.1)", everySeconds,
         static_cast<long long>(every));
  printf("    %-58s %7.3f s  %lld classified  %.2f x every DN\n",
         "one walk with objectClass, tallied by the schema model", walkSeconds,
         static_cast<long long>(walked), walkSeconds / everySeconds);
  std::string label =
      std::to_string(searches) + " searches, one per structural class, on objectClass";
  printf("    %-58s %7.3f s  %lld entries     %.2f x every DN\n", label.c_str(), byClassSeconds,
         static_cast<long long>(byClass), byClassSeconds / everySeconds);
  ldap_unbind_ext(ld, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each finished line appear at once even when the output goes to a pipe or
  // a file. It has to be set before anything is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int32_t entries = 100000;
  int repetitions = 3;
  std::string objtally;
  std::string servers = "openldap,openldap-debian,samba,389";
  // Options are read in pairs of name and value. A last option without a value is ignored, and so
  // is a pair whose name is unknown. Repetitions are raised to at least 1 so that every figure has
  // a run behind it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--entries")
      entries = atoi(argv[i + 1]);
    else if (option == "--repetitions")
      repetitions = std::max(1, atoi(argv[i + 1]));
    else if (option == "--objtally")
      objtally = argv[i + 1];
    else if (option == "--servers")
      servers = argv[i + 1];
  }
  if (objtally.empty()) {
    // The path found here is made absolute because RunShell starts objtally from the work folder.
    // A path given by option is used as it stands.
    std::filesystem::path beside = std::filesystem::path(argv[0]).parent_path() / "objtally";
    if (std::filesystem::exists(beside)) objtally = std::filesystem::absolute(beside).string();
  }
  if (objtally.empty()) {
    fprintf(stderr, "ldap_bench: no objtally beside the benchmark; give --objtally PATH\n");
    return 1;
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "objtally-ldapbench-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string itself, so the name is copied to work only
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string work = pattern;
  printf("%d entries per server, best of %d runs taken in turn, %ld processors\n", entries,
         repetitions, sysconf(_SC_NPROCESSORS_ONLN));
  // Samba and 389 listen on fixed ports: in a network of this process's own, every server,
  // ldapsearch and objtally meet on its loopback.
  std::string why;
  const bool privateNetwork = EnterPrivateNetwork(&why);
  if (!privateNetwork)
    printf("(no network of its own: %s; Samba and 389 are left out)\n", why.c_str());

  size_t from = 0;
  // The end of the list is marked by moving from past the size. For "samba,389", from goes 0, 6,
  // 10, and 10 exceeds the length of 9. Empty names, as in "a,,b", are skipped.
  while (from <= servers.size()) {
    size_t comma = servers.find(',', from);
    const std::string name =
        servers.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    from = comma == std::string::npos ? servers.size() + 1 : comma + 1;
    if (name.empty()) continue;
    if (!privateNetwork && (name == "samba" || name == "389")) continue;
    // Declared inside the loop so that leaving an iteration early also drops whatever a partly
    // successful start had stored in it.
    BenchServer server;
    std::string error;
    double start = Now();
    if (!StartBenchServer(name, entries, work, &server, &error)) {
      printf("\n%s: not measured: %s\n", name.c_str(), error.c_str());
      continue;
    }
    printf("\n%s: %s, loaded and started in %.1f s\n", name.c_str(), server.description.c_str(),
           Now() - start);
    WholeProgram(server, work, objtally, entries, repetitions);
    CompareMethods(server, repetitions);
    // Has to come before the next start, because of the fixed ports, and before the work folder is
    // removed.
    StopBenchServer(&server);
  }
  std::filesystem::remove_all(work);
  return 0;
}

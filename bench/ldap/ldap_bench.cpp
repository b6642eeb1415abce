// Counting a live LDAP directory: a private slapd holding a generated directory (100,000
// entries over 20 structural classes by default), counted by the whole program (objtally -s -c,
// and with the report, -s -r -c), by one paged subtree ldapsearch of every DN, and by 20
// per-class ldapsearch | grep -c pipelines, in the same run. Also compares, inside this process,
// the two exact ways of counting a base class (the filter that excludes subclasses, and the tally
// on structuralObjectClass values) and the engine's page sizes, and prints peak memory.
//
// ldap_bench [entries] [objtally binary] [repetitions] [engine: only the engine's figures]
#include <lber.h>
#include <ldap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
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

#include "dirclient/engine.h"
#include "dirclient/ldap/ldap_engine.h"
#include "dirclient/ldap/testing/slapd_fixture.h"

namespace {

struct ClassShape {
  const char* name;
  const char* naming;  // the naming attribute
  const char* extra;   // further required attribute lines
};

// 18 classes below 100 organizational units below one organization: 20 structural classes,
// three of them subclasses of person (and one of those a subclass of organizationalPerson).
const ClassShape kShapes[] = {
    {"person", "cn", "sn: Person\n"},
    {"organizationalPerson", "cn", "sn: Person\n"},
    {"inetOrgPerson", "cn", "sn: Person\nmail: someone@acme.example\n"},
    {"residentialPerson", "cn", "sn: Person\nl: Town\n"},
    {"device", "cn", ""},
    {"room", "cn", ""},
    {"account", "uid", ""},
    {"document", "documentIdentifier", ""},
    {"organizationalRole", "cn", ""},
    {"groupOfNames", "cn", "member: o=Acme\n"},
    {"groupOfUniqueNames", "cn", "uniqueMember: o=Acme\n"},
    {"applicationProcess", "cn", ""},
    {"locality", "l", ""},
    {"posixGroup", "cn", "gidNumber: 500\n"},
    {"ipProtocol", "cn", "ipProtocolNumber: 6\ndescription: protocol\n"},
    {"oncRpc", "cn", "oncRpcNumber: 100000\ndescription: rpc\n"},
    {"ipNetwork", "cn", "ipNetworkNumber: 10.0.0.0\n"},
    {"nisNetgroup", "cn", ""},
};
constexpr int kUnits = 100;

bool WriteDirectory(const std::string& path, int32_t entries) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  fprintf(out, "dn: o=Acme\nobjectClass: organization\no: Acme\n\n");
  for (int u = 0; u < kUnits; ++u)
    fprintf(out, "dn: ou=Unit %03d,o=Acme\nobjectClass: organizationalUnit\nou: Unit %03d\n\n", u,
            u);
  const int32_t rest = entries - 1 - kUnits;
  const int shapes = static_cast<int>(sizeof(kShapes) / sizeof(kShapes[0]));
  for (int32_t i = 0; i < rest; ++i) {
    const ClassShape& shape = kShapes[i % shapes];
    fprintf(out, "dn: %s=Object %07d,ou=Unit %03d,o=Acme\nobjectClass: %s\n%s: Object %07d\n%s\n",
            shape.naming, i, i % kUnits, shape.name, shape.naming, i, shape.extra);
  }
  return fclose(out) == 0;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    FILE* nothing = freopen("/dev/null", "r", stdin);
    (void)nothing;
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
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

struct Figure {
  double best = 1e9;
  long peakKib = 0;
};

Figure Repeat(int repetitions, const std::function<ProcessRun()>& once) {
  Figure figure;
  for (int r = 0; r < repetitions; ++r) {
    ProcessRun run = once();
    if (run.status != 0) fprintf(stderr, "  (exit status %d)\n", run.status);
    figure.best = std::min(figure.best, run.seconds);
    figure.peakKib = std::max(figure.peakKib, run.peakKib);
  }
  return figure;
}

long SelfPeakKib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double SelfCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- In-process measurements over libldap ----------------------------------------------------

LDAP* ConnectPlain(const std::string& uri) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  if (ldap_connect(ld) != LDAP_SUCCESS) return nullptr;
  Sockbuf* sb = nullptr;
  ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb);
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
  return ld;
}

// A paged subtree search; calls back for every entry. Returns the number of entries.
int64_t PagedSearch(LDAP* ld, const std::string& filter, const char* attribute,
                    const std::function<void(LDAPMessage*)>& each) {
  std::string cookie;
  int64_t entries = 0;
  const char* attributes[] = {attribute != nullptr ? attribute : LDAP_NO_ATTRS, nullptr};
  do {
    struct berval value = {cookie.size(), cookie.empty() ? nullptr : cookie.data()};
    LDAPControl* paged = nullptr;
    ldap_create_page_control(ld, 1000, cookie.empty() ? nullptr : &value, 1, &paged);
    LDAPControl* controls[] = {paged, nullptr};
    LDAPMessage* result = nullptr;
    int rc = ldap_search_ext_s(ld, "o=Acme", LDAP_SCOPE_SUBTREE, filter.c_str(),
                               const_cast<char**>(attributes), 0, controls, nullptr, nullptr, 0,
                               &result);
    ldap_control_free(paged);
    if (rc != LDAP_SUCCESS) {
      fprintf(stderr, "search %s: %s\n", filter.c_str(), ldap_err2string(rc));
      ldap_msgfree(result);
      return -1;
    }
    for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
      ++entries;
      each(e);
    }
    cookie.clear();
    LDAPControl** returned = nullptr;
    int code = 0;
    ldap_parse_result(ld, result, &code, nullptr, nullptr, nullptr, &returned, 0);
    LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
    struct berval next = {0, nullptr};
    ber_int_t estimate = 0;
    if (response != nullptr &&
        ldap_parse_pageresponse_control(ld, response, &estimate, &next) == LDAP_SUCCESS &&
        next.bv_val != nullptr) {
      cookie.assign(next.bv_val, next.bv_len);
      ber_memfree(next.bv_val);
    }
    ldap_controls_free(returned);
    ldap_msgfree(result);
  } while (!cookie.empty());
  return entries;
}

LdapSchema ReadSchema(LDAP* ld) {
  LdapSchema schema;
  const char* attributes[] = {"objectClasses", nullptr};
  LDAPMessage* result = nullptr;
  ldap_search_ext_s(ld, "cn=Subschema", LDAP_SCOPE_BASE, "(objectClass=subschema)",
                    const_cast<char**>(attributes), 0, nullptr, nullptr, nullptr, 0, &result);
  LDAPMessage* entry = ldap_first_entry(ld, result);
  struct berval** values =
      entry != nullptr ? ldap_get_values_len(ld, entry, "objectClasses") : nullptr;
  for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
    LdapClassDef def;
    std::string error;
    if (ParseLdapClassDef(values[i]->bv_val, &def, &error)) schema.classes.push_back(def);
  }
  ldap_value_free_len(values);
  ldap_msgfree(result);
  LinkLdapSchema(&schema);
  return schema;
}

// Exact base-class counts of every schema class: by the filter that excludes subclasses, or by
// asking for structuralObjectClass and keeping the entries whose value is the class.
int64_t CensusByFilter(LDAP* ld, const LdapSchema& schema) {
  int64_t total = 0;
  for (const std::string& name : schema.names)
    total += PagedSearch(ld, ExactBaseClassFilter(schema, name), nullptr, [](LDAPMessage*) {});
  return total;
}

int64_t CensusByTally(LDAP* ld, const LdapSchema& schema) {
  int64_t total = 0;
  for (const std::string& name : schema.names) {
    std::string filter = "(structuralObjectClass=" + name + ")";
    PagedSearch(ld, filter, "structuralObjectClass", [&](LDAPMessage* e) {
      struct berval** values = ldap_get_values_len(ld, e, "structuralObjectClass");
      if (values != nullptr && values[0] != nullptr &&
          DirNamesEqual(std::string_view(values[0]->bv_val, values[0]->bv_len), name))
        ++total;
      ldap_value_free_len(values);
    });
  }
  return total;
}

// Every class through the engine, as the client calls drive it.
int64_t CensusThroughEngine(DirectoryEngine* engine) {
  int64_t total = 0;
  DirName base = {{"o", "Acme", false}};
  for (const std::string& name : engine->SchemaClasses()) {
    std::unique_ptr<SearchCursor> cursor;
    if (engine->Search(base, kScopeSubtree, name, &cursor) != kDirSuccess) return -1;
    const DirName* entry = nullptr;
    while (cursor->Peek(&entry) == kDirSuccess && entry != nullptr) {
      ++total;
      cursor->Advance();
    }
  }
  return total;
}

double Timed(const std::function<int64_t()>& work, int64_t* result, int repetitions) {
  double best = 1e9;
  for (int r = 0; r < repetitions; ++r) {
    double start = Now();
    *result = work();
    best = std::min(best, Now() - start);
  }
  return best;
}

// ---- The sections of the run ---------------------------------------------------------------

// The whole program against what an administrator would type. Returns the one search's figure.
Figure WholeProgram(const std::string& uri, const std::string& work, const std::string& objtally,
                    int repetitions) {
  // ldapsearch pages as the engine does; pages of 1000 are shown too, for scale.
  const int32_t pageSize = GetLdapEngineTuning().pageSize;
  auto ldapsearch = [&](int32_t size) {
    return "ldapsearch -x -LLL -H " + uri + " -b o=Acme -E pr=" + std::to_string(size) +
           "/noprompt";
  };
  Figure oneSearch = Repeat(repetitions, [&] {
    return RunShell(ldapsearch(pageSize) + " '(objectClass=*)' 1.1 > /dev/null", "");
  });
  Figure oneSearch1000 = Repeat(repetitions, [&] {
    return RunShell(ldapsearch(1000) + " '(objectClass=*)' 1.1 > /dev/null", "");
  });
  std::vector<std::string> classes = {"organization", "organizationalUnit"};
  for (const ClassShape& shape : kShapes) classes.push_back(shape.name);
  Figure pipelines = Repeat(repetitions, [&] {
    ProcessRun all;
    all.status = 0;
    for (const std::string& c : classes) {
      ProcessRun one = RunShell(
          ldapsearch(pageSize) + " '(objectClass=" + c + ")' 1.1 | grep -c '^dn:' > /dev/null", "");
      all.seconds += one.seconds;
      all.peakKib = std::max(all.peakKib, one.peakKib);
      if (one.status != 0) all.status = one.status;
    }
    return all;
  });
  std::string label =
      "one paged subtree ldapsearch of every DN (1.1), pages of " + std::to_string(pageSize);
  printf("%-58s %8.3f s  peak %6ld KiB\n", label.c_str(), oneSearch.best, oneSearch.peakKib);
  printf("%-58s %8.3f s  peak %6ld KiB\n", "the same, pages of 1000", oneSearch1000.best,
         oneSearch1000.peakKib);
  printf("%-58s %8.3f s  peak %6ld KiB\n", "20 per-class ldapsearch | grep -c '^dn:' pipelines",
         pipelines.best, pipelines.peakKib);

  if (!objtally.empty()) {
    std::ofstream(work + "/NET.CFG") << "DIRECTORY = " << uri << "\nNAME CONTEXT = O=Acme\n";
    for (const char* flags : {"-s -c", "-s -r -c"}) {
      Figure census = Repeat(repetitions, [&] {
        return RunShell(objtally + " " + flags + " > census.out 2>&1", work);
      });
      std::string run = std::string("objtally ") + flags;
      printf("%-58s %8.3f s  peak %6ld KiB  (%.2f x the one search)\n", run.c_str(), census.best,
             census.peakKib, census.best / oneSearch.best);
      printf("  at most 1.3 x the one search: %s; faster than the 20 pipelines: %s\n",
             census.best <= 1.3 * oneSearch.best ? "yes" : "NO",
             census.best < pipelines.best ? "yes" : "NO");
    }
    std::string out = ReadFile(work + "/census.out");
    size_t total = out.find("Total objects found:");
    printf("  census says: %s\n", total == std::string::npos
                                      ? "(no total line)"
                                      : out.substr(total, out.find('\n', total) - total).c_str());
    printf("  report: %.1f MB\n",
           static_cast<double>(std::filesystem::file_size(work + "/OBJTALLY.RPT")) / 1e6);
  } else {
    printf("(no objtally binary beside the benchmark: the whole-program figures are skipped)\n");
  }

  return oneSearch;
}

// Exact base-class counting: filter against tally, over every schema class.
void CompareMethods(const std::string& uri, int repetitions) {
  printf("\n");
  LDAP* ld = ConnectPlain(uri);
  if (ld == nullptr) return;
  LdapSchema schema = ReadSchema(ld);
  int64_t byFilter = 0, byTally = 0;
  double filterSeconds = Timed([&] { return CensusByFilter(ld, schema); }, &byFilter, repetitions);
  double tallySeconds = Timed([&] { return CensusByTally(ld, schema); }, &byTally, repetitions);
  printf("%zu schema classes; exact counts over all of them (libldap, pages of 1000):\n",
         schema.names.size());
  printf("  %-56s %8.3f s  %lld entries\n", "filter excluding structural subclasses", filterSeconds,
         static_cast<long long>(byFilter));
  printf("  %-56s %8.3f s  %lld entries\n", "tally of structuralObjectClass values", tallySeconds,
         static_cast<long long>(byTally));
  int64_t topOnly = 0;
  double topSeconds = Timed(
      [&] {
        return PagedSearch(ld, ExactBaseClassFilter(schema, "top"), nullptr, [](LDAPMessage*) {});
      },
      &topOnly, repetitions);
  printf("  %-56s %8.3f s  %lld entries\n", "of which the abstract class top alone", topSeconds,
         static_cast<long long>(topOnly));
  ldap_unbind_ext(ld, nullptr, nullptr);
}

// The engine's page size and read-ahead.
void EngineVariants(const std::string& uri, const std::string& work, double oneSearchSeconds,
                    int repetitions) {
  printf("\nthe engine over every schema class (subtree of o=Acme):\n");
  RequesterSettings settings;
  settings.configPath = work + "/NET.CFG";
  settings.configFolder = work;
  settings.directory = uri;
  struct Variant {
    int32_t pageSize;
    bool readAhead;
  };
  for (const Variant v :
       {Variant{1000, true}, Variant{1000, false}, Variant{2000, true}, Variant{2000, false},
        Variant{5000, true}, Variant{5000, false}, Variant{10000, true}}) {
    LdapEngineTuning tuning;
    tuning.pageSize = v.pageSize;
    tuning.readAhead = v.readAhead;
    SetLdapEngineTuning(tuning);
    std::unique_ptr<DirectoryEngine> engine;
    std::string message;
    if (OpenLdapEngine(settings, &engine, &message) != kDirSuccess) {
      fprintf(stderr, "%s\n", message.c_str());
      return;
    }
    int64_t counted = 0;
    double cpuBefore = SelfCpuSeconds();
    double seconds =
        Timed([&] { return CensusThroughEngine(engine.get()); }, &counted, repetitions);
    double cpu = (SelfCpuSeconds() - cpuBefore) / repetitions;
    printf(
        "  pages of %5d, read-ahead %-3s %20s %8.3f s  %lld entries  client CPU %.3f s  (%.2f x "
        "the one search)\n",
        v.pageSize, v.readAhead ? "on" : "off", "", seconds, static_cast<long long>(counted), cpu,
        seconds / oneSearchSeconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t entries = argc > 1 ? atoi(argv[1]) : 100000;
  std::string objtally = argc > 2 ? argv[2] : "";
  const int repetitions = argc > 3 ? atoi(argv[3]) : 3;
  const bool engineOnly = argc > 4 && std::string(argv[4]) == "engine";
  if (objtally.empty()) {
    std::filesystem::path beside = std::filesystem::path(argv[0]).parent_path() / "objtally";
    if (std::filesystem::exists(beside)) objtally = std::filesystem::absolute(beside).string();
  }

  std::string pattern =
      (std::filesystem::temp_directory_path() / "objtally-ldapbench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string work = pattern;
  const std::string ldif = work + "/directory.ldif";
  double start = Now();
  if (!WriteDirectory(ldif, entries)) return 1;
  printf("directory: %d entries over 20 structural classes, LDIF %.1f MB, written in %.2f s\n",
         entries, static_cast<double>(std::filesystem::file_size(ldif)) / 1e6, Now() - start);

  ScopedSlapd slapd;
  SlapdOptions options;
  options.ldifPath = ldif;
  std::string error;
  start = Now();
  if (!slapd.Start(options, &error)) {
    fprintf(stderr, "slapd: %s\n", error.c_str());
    return 1;
  }
  const std::string uri = slapd.server().ldapUri;
  printf(
      "slapd (mdb, indexes on objectClass and structuralObjectClass) loaded and started in "
      "%.2f s\n\n",
      Now() - start);

  Figure oneSearch;
  if (!engineOnly) {
    oneSearch = WholeProgram(uri, work, objtally, repetitions);
    CompareMethods(uri, repetitions);
  }
  EngineVariants(uri, work, oneSearch.best, repetitions);
  printf("  peak memory of this process: %ld KiB\n", SelfPeakKib());
  std::filesystem::remove_all(work);
  return 0;
}

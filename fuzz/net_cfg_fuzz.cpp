// NET.CFG: the input is the file. It is parsed as the requester reads it, and then read by the
// client's start (NWCallsInit) over a small fixed directory, so that its name context is looked
// for there and its locale and code page are used.
#include <memory>
#include <string>

#include "dirclient/dirclient.h"
#include "dirclient/engine.h"
#include "dirclient/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kDirectory[] =
    "dn: o=Acme\nobjectClass: organization\n\n"
    "dn: ou=Sales,o=Acme\nobjectClass: organizationalUnit\n\n"
    "dn: cn=Admin,ou=Sales,o=Acme\nobjectClass: person\n\n";

std::unique_ptr<DirectoryEngine> OpenFixedDirectory(const std::string& path) {
  RequesterSettings settings;
  settings.directory = path;
  std::unique_ptr<DirectoryEngine> engine;
  std::string message;
  FUZZ_CHECK(OpenDirectoryEngine(settings, &engine, &message) == kDirSuccess);
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareScratchProgramFolder();
  static const std::string directoryPath = WriteScratchFile(kDirectoryFile, kDirectory);
  InScratchFolder here;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  RequesterSettings settings;
  std::string message;
  if (ParseRequesterSettings(text, "NET.CFG", &settings, &message)) {
    ResolveSettingsPath(settings, settings.directory);
    ResolveSettingsPath(settings, settings.bindPasswordFile);
  } else {
    FUZZ_CHECK(!message.empty());
  }

  WriteScratchFile("NET.CFG", text);
  DirClientReset();
  DiscardClientMessages();
  DirClientInstallEngineForTesting(OpenFixedDirectory(directoryPath));
  if (NWCallsInit(nullptr, nullptr) == kDirSuccess) {
    DirLocale locale{};
    FUZZ_CHECK(NWLlocaleconv(&locale) == &locale);
    NWInitUnicodeTables(locale.country, locale.codePage);
    DirectoryContext context = NWDSCreateContext();
    FUZZ_CHECK(context >= 0);
    char nameContext[kNameAreaBytes];
    FUZZ_CHECK(NWDSGetContext(context, kContextKeyNameContext, nameContext) == kDirSuccess);
    NWDSFreeContext(context);
  }
  DirClientReset();
  return 0;
}

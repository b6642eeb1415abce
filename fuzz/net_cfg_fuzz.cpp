// NET.CFG: the input is the file. It is parsed as the requester reads it, and then read by the
// client's start (NWCallsInit) over a small fixed directory, so that its name context is looked
// for there and its locale and code page are used.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dirclient/dirclient.h"
#include "dirclient/engine.h"
#include "dirclient/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kDirectory[] =
    "dn: o=Acme\nobjectClass: organization\n\n"
    "dn: ou=Sales,o=Acme\nobjectClass: organizationalUnit\n\n"
    "dn: cn=Admin,ou=Sales,o=Acme\nobjectClass: person\n\n";

// The fixed directory is opened once; each run gets an engine that passes every call on to it.
class SharedDirectory : public DirectoryEngine {
 public:
  explicit SharedDirectory(DirectoryEngine* engine) : engine_(engine) {}
  const std::vector<std::string>& SchemaClasses() const override {
    return engine_->SchemaClasses();
  }
  bool DefaultNameContext(DirName* name) const override {
    return engine_->DefaultNameContext(name);
  }
  DirStatus EntryExists(const DirName& name, bool* exists) override {
    return engine_->EntryExists(name, exists);
  }
  DirStatus Search(const DirName& base, int32_t scope, std::string_view className,
                   std::unique_ptr<SearchCursor>* cursor) override {
    return engine_->Search(base, scope, className, cursor);
  }
  DirStatus NameOf(uint32_t handle, const DirName** name) override {
    return engine_->NameOf(handle, name);
  }

 private:
  DirectoryEngine* engine_;
};

DirectoryEngine* FixedDirectory() {
  static std::unique_ptr<DirectoryEngine> engine = [] {
    RequesterSettings settings;
    settings.directory = WriteScratchFile(kDirectoryFile, kDirectory);
    std::unique_ptr<DirectoryEngine> opened;
    std::string message;
    FUZZ_CHECK(OpenDirectoryEngine(settings, &opened, &message) == kDirSuccess);
    return opened;
  }();
  return engine.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareScratchProgramFolder();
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
  DirClientInstallEngineForTesting(std::make_unique<SharedDirectory>(FixedDirectory()));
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

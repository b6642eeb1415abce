// Picks the engine that the DIRECTORY setting names, and the helpers both engines share.
#include "dirclient/engine.h"

#include <cstring>

#include "dirclient/names.h"

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Folds ASCII letters only; the bytes of a multi-byte UTF-8 character pass unchanged, so accented
// letters still differ by case.
unsigned char FoldNameChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
  if (c == ' ') return '_';
  return c;
}

}  // namespace

bool DirNamesEqual(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so names of different lengths can't be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldNameChar(static_cast<unsigned char>(a[i])) !=
        FoldNameChar(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

DirStatus DirectoryEngine::DottedNameOf(uint32_t handle, bool typeful, std::string_view* text) {
  const DirName* name = nullptr;
  DirStatus status = NameOf(handle, &name);
  if (status != kDirSuccess) return status;
  // The text lives in this member and the caller gets a view of it, so the next call overwrites
  // it.
  dottedName_.clear();
  AppendDottedName(*name, 0, name->size(), typeful, &dottedName_);
  *text = dottedName_;
  return kDirSuccess;
}

std::string ResolveSettingsPath(const RequesterSettings& settings, const std::string& path) {
  // An empty path stays empty instead of turning into the folder itself.
  if (path.empty() || path[0] == '/' || settings.configFolder.empty()) return path;
  std::string full = settings.configFolder;
  // Folder "/etc" and path "a.ldif" give "/etc/a.ldif"; a folder of "/" gets no second slash.
  if (full.back() != '/') full += '/';
  return full + path;
}

DirStatus OpenDirectoryEngine(const RequesterSettings& settings,
                              std::unique_ptr<DirectoryEngine>* engine, std::string* message) {
  const std::string& where = settings.directory;
  if (StartsWithNoCase(where, "ldap://") || StartsWithNoCase(where, "ldaps://") ||
      StartsWithNoCase(where, "ldapi://")) {
#ifdef DIRCLIENT_WITH_LDAP
    return OpenLdapEngine(settings, engine, message);
#else
    *message = settings.configPath + ":" + std::to_string(settings.directoryLine) + ": " + where +
               ": LDAP directories are not supported in this build";
    return kDirNoRequester;
#endif
  }
  // Any value without one of the three prefixes, even an empty one, goes to the LDIF engine.
  return OpenLdifEngine(settings, engine, message);
}

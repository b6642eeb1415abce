// The directory engine over an LDIF file.
#include "dirclient/engine.h"

DirStatus OpenLdifEngine(const RequesterSettings& settings,
                         std::unique_ptr<DirectoryEngine>* engine, std::string* message) {
  (void)engine;
  *message = settings.directory + ": LDIF directories are not read yet";
  return kDirNoRequester;
}

// The directory engine over an LDIF file (content records of RFC 2849), memory-mapped and
// indexed once at open.
#pragma once

#include <memory>
#include <string>

#include "dirclient/engine.h"

// Opens the LDIF file at path (messages name it as given). Exposed for the tests and the
// benchmark; OpenLdifEngine resolves the DIRECTORY setting and calls it.
DirStatus OpenLdifFile(const std::string& path, std::unique_ptr<DirectoryEngine>* engine,
                       std::string* message);

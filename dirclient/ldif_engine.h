// The directory engine over an LDIF file (content records of RFC 2849), read once when it is
// opened: the DN texts are kept and indexed, nothing is read from the file afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dirclient/engine.h"
#include "dirclient/schema_model.h"

// Opens the LDIF file at path (messages name it as given). Exposed for the tests and the
// benchmark; OpenLdifEngine resolves the DIRECTORY setting and calls it.
DirStatus OpenLdifFile(const std::string& path, std::unique_ptr<DirectoryEngine>* engine,
                       std::string* message);
// The same with the classes of the schema files that NET.CFG names, in their order: they
// define what the file's own subschema entry lacks, and give the class order when it has none.
DirStatus OpenLdifFile(const std::string& path, const std::vector<SchemaClass>& schemaFileClasses,
                       std::unique_ptr<DirectoryEngine>* engine, std::string* message);

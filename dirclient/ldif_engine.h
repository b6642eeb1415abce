// The directory engine over an LDIF file (content records of RFC 2849), read into memory and
// indexed once at open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// What the LDIF engine offers besides DirectoryEngine: the dotted names of its entries written
// by the engine itself. It keeps the formatted names of the parents it met last, so that reading
// every entry's name formats only the leaves.
class LdifDottedNames {
 public:
  // The full dotted name (typeful or typeless, as AppendDottedName writes it) of an entry handed
  // out by TakeHandles, in UTF-8; the text is valid until the next call.
  virtual DirStatus DottedNameOf(uint32_t handle, bool typeful, std::string_view* text) = 0;

 protected:
  ~LdifDottedNames() = default;
};

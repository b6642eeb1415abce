// Schema files that NET.CFG names with SCHEMA: the object classes they define, in their order.
// Three forms are read: OpenLDAP's .schema files (objectclass lines), OpenLDAP's LDIF schema
// files (olcObjectClasses values) and LDIF files holding a subschema entry (objectClasses
// values). A file whose first record or line starts with dn: or version: is read as LDIF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dirclient/engine.h"
#include "dirclient/schema_model.h"

// Appends the classes of a schema file's text to *classes. False with *message
// "path:line: reason" when a definition is malformed.
bool ParseSchemaFileText(std::string_view text, const std::string& path,
                         std::vector<SchemaClass>* classes, std::string* message);

// Reads every file of the SCHEMA setting (paths relative to NET.CFG's folder) in order. False
// with *message naming the file, and the line, when one is missing, unreadable or malformed.
bool ReadSchemaFiles(const RequesterSettings& settings, std::vector<SchemaClass>* classes,
                     std::string* message);

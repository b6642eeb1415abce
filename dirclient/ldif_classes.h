// The base classes of an LDIF file's entries. Readers note each entry's objectClass values
// (and its structuralObjectClass) as one list; the distinct lists are few even in large files,
// so that an entry's structural class is worked out once per list, with the whole file's
// schema and the order its lists run in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dirclient/schema_model.h"

// The class given to entries without any objectClass.
inline constexpr std::string_view kUnknownClassName = "Unknown";

// The distinct lists of one part of a file, in order of first appearance. A list's key is its
// values, each followed by '\0', then another '\0' and the structuralObjectClass where there is
// one (values are never empty and hold no NUL).
struct ClassLists {
  std::vector<std::string> keys;
  std::vector<uint64_t> entries;  // how many entries have each list
  std::vector<uint64_t> hashes;   // of each key
  // Open addressing: the high half of the list's hash, and in the low half its number + 1; 0 for
  // a free slot.
  std::vector<uint64_t> slots;
  uint32_t last = 0xFFFFFFFFu;  // the list of the entry before
};

// Appends a value to a key being built (inline: it is done for every value of every entry); the
// structural class goes last.
inline void AppendClassValue(std::string_view value, std::string* key) {
  key->append(value.data(), value.size());
  key->push_back('\0');
}
void AppendStructuralClass(std::string_view value, std::string* key);

// The number of the entry's list (its key), counting the entry.
uint32_t NoteClassList(ClassLists* lists, const std::string& key);

// The schema model of an LDIF file, its sources in this order: the definitions of the file's
// subschema entry (with their lines), the classes of the schema files that NET.CFG names, the
// built-in table of standard classes. *listOrder is the class order of the census: the
// subschema entry's classes, else the schema files' classes (those with a name). The first
// *ownClasses classes of the model come from the file and the schema files. False with
// *errorLine and *error set when a definition of the file is malformed.
bool BuildLdifSchema(const std::vector<std::pair<uint32_t, std::string>>& fileDefinitions,
                     const std::vector<SchemaClass>& schemaFileClasses, SchemaModel* model,
                     std::vector<std::string>* listOrder, uint32_t* ownClasses, uint32_t* errorLine,
                     std::string* error);

// The base class of every list of every part, parts[p] giving names[p][list]: the file's lists
// are read for the order they run in first, then each gets its structural class, or
// kUnknownClassName for a list without values. A class of the file's or the schema files'
// own (the first ownClasses of the model) is named as they name it, so that aliases and other
// spellings count as one class; other classes keep the spelling of the entries. The names lie
// in the model and in the parts' keys.
void ResolveClassLists(const SchemaModel& model, uint32_t ownClasses,
                       const std::vector<const ClassLists*>& parts,
                       std::vector<std::vector<std::string_view>>* names);

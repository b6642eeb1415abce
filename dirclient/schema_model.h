// The object class hierarchy of a directory, shared by both engines: every class with all its
// names, its superclasses and its kind, and the rule that gives an entry its structural class
// (the most derived structural class of its objectClass values).
//
// A model is filled from one source after the other (a subschema entry, schema files, the
// built-in table of standard classes); the first source that defines a class wins. After the
// last source, LinkSchemaModel resolves the superclasses; the lookups below need it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum class SchemaClassKind : uint8_t { kAbstract, kStructural, kAuxiliary };

struct SchemaClass {
  std::string name;                // the first NAME (the OID when the definition has none)
  std::vector<std::string> names;  // every NAME, then the OID when there is one
  SchemaClassKind kind = SchemaClassKind::kStructural;
  std::vector<std::string> superiors;  // SUP, as names or OIDs
};

struct SchemaModel {
  std::vector<SchemaClass> classes;  // in the order they were added
  std::vector<std::string> names;    // classes[i].name

  std::unordered_map<std::string, uint32_t> byFoldedName;  // every name and OID, folded

  // Filled by LinkSchemaModel.
  std::vector<std::vector<uint32_t>> ancestors;  // every class above i, sorted
  // structuralBelow[i]: the structural classes that descend from class i (not i itself).
  std::vector<std::vector<uint32_t>> structuralBelow;
};

// One RFC 4512 ObjectClassDescription, parsed by libldap (OID macros and names in place of
// OIDs are taken, as OpenLDAP's schema files use them). False with *error set when malformed.
bool ParseSchemaClass(std::string_view description, SchemaClass* parsed, std::string* error);

// Adds a class unless one of its names is defined already (the earlier source wins). True when
// it was added. Names are found at once; superclasses only once the model is linked again.
bool AddSchemaClass(SchemaModel* model, SchemaClass schemaClass);

// Resolves superclasses by name or OID and fills the lookups. Superclasses that no class
// defines are left out; a cycle in a broken schema ends the walk.
void LinkSchemaModel(SchemaModel* model);

// The class of that name or OID, compared without regard to case (a space equals an
// underscore, as in every directory name); -1 when the model lacks it.
int32_t FindSchemaClass(const SchemaModel& model, std::string_view name);

// Whether ancestor is a superclass of schemaClass, directly or further up (not itself).
bool IsSchemaSubclass(const SchemaModel& model, uint32_t schemaClass, uint32_t ancestor);

// Which way the lists of an export run: superclasses before their subclasses (top first, as
// most servers write them) or after them (the most derived class first).
enum class ClassListOrder : uint8_t { kUnknown, kSuperiorsFirst, kSuperiorsLast };

// What one entry's objectClass values tell about the order: +1 superclasses first, -1
// superclasses last, 0 nothing (where top stands, and known classes before or after their
// superclasses). An export's order is the sign of the sum over its entries.
int32_t ClassListOrderVote(const SchemaModel& model, const std::vector<std::string_view>& values);
ClassListOrder ClassListOrderOf(int64_t votes);

// The structural class of an entry: its structuralObjectClass where it has one, else the
// known structural class of its values that is below every other known structural class
// listed. Without any known structural class, an unknown value is taken (the last one when
// superclasses come first, else the first), then an auxiliary, then an abstract class other
// than top where the list has one. Returns one of the given texts; empty when the entry has no
// class at all.
std::string_view StructuralClassOf(const SchemaModel& model,
                                   const std::vector<std::string_view>& values,
                                   std::string_view structuralObjectClass, ClassListOrder order);

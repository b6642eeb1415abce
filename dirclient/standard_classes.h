// The built-in table of the standard object classes that directory exports carry: names,
// superclasses and kinds of the classes of the LDAP standards, of the schemas that OpenLDAP
// servers commonly load, and of the core of Active Directory. It is the last source of a
// schema model, so that a file's own definitions always win.
#pragma once

#include "dirclient/schema_model.h"

// Adds every class of the table that the model lacks (names compare as FindSchemaClass
// compares them). The model must be linked afterwards.
void AddStandardClasses(SchemaModel* model);

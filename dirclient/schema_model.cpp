// The object class hierarchy: parsing with libldap, linking, and an entry's structural class.
#include "dirclient/schema_model.h"

#include <ldap.h>
#include <ldap_schema.h>

#include <algorithm>

#include "dirclient/clean_text.h"
#include "dirclient/names.h"

namespace {

// A known class is judged by its first name, so a value that lists top by its OID counts when the
// model has that class. An unknown value, id -1, is judged by its own text.
bool IsTop(const SchemaModel& model, int32_t id, std::string_view value) {
  if (id >= 0) return FoldedClassName(model.classes[static_cast<size_t>(id)].name) == "top";
  return FoldedClassName(value) == "top";
}

}  // namespace

// "( 1.2 NAME ( 'a' 'b' ) )" gives the names a, b and 1.2, and the name a. *parsed is written only
// once libldap has accepted the text, so a syntax error leaves it as it was.
bool ParseSchemaClass(std::string_view description, SchemaClass* parsed, std::string* error) {
  while (!description.empty() && (description.front() == ' ' || description.front() == '\t'))
    description.remove_prefix(1);
  // libldap needs a terminated string, which a view does not promise. The error position points
  // into this copy, so it must live until the message is built.
  std::string text(description);
  int code = 0;
  const char* where = nullptr;
  // The lenient flags accept forms outside the strict grammar, such as the OID macro "AcmeOC:1"
  // that OpenLDAP's own files may use.
  LDAPObjectClass* oc = ldap_str2objectclass(text.c_str(), &code, &where, LDAP_SCHEMA_ALLOW_ALL);
  if (oc == nullptr) {
    // On a truncated description the parser's position lies past the terminating NUL: only an
    // offset within the text is quoted.
    size_t offset = text.size();
    if (where != nullptr && where >= text.c_str() &&
        static_cast<size_t>(where - text.c_str()) < text.size())
      offset = static_cast<size_t>(where - text.c_str());
    *error = std::string(ldap_scherr2str(code)) + " near \"" +
             QuotedForMessage(std::string_view(text).substr(offset, 40)) + "\"";
    return false;
  }
  *parsed = SchemaClass();
  if (oc->oc_names != nullptr) {
    for (int i = 0; oc->oc_names[i] != nullptr; ++i) parsed->names.emplace_back(oc->oc_names[i]);
  }
  // The OID goes last: it becomes the class's name only when there is no other, yet it can still
  // be looked up like any name.
  if (oc->oc_oid != nullptr && oc->oc_oid[0] != '\0') parsed->names.emplace_back(oc->oc_oid);
  parsed->name = parsed->names.empty() ? std::string() : parsed->names.front();
  switch (oc->oc_kind) {
    case LDAP_SCHEMA_ABSTRACT:
      parsed->kind = SchemaClassKind::kAbstract;
      break;
    case LDAP_SCHEMA_AUXILIARY:
      parsed->kind = SchemaClassKind::kAuxiliary;
      break;
    // A definition that names no kind is structural.
    default:
      parsed->kind = SchemaClassKind::kStructural;
      break;
  }
  // Superiors are kept as written, by name or OID, and looked up only in LinkSchemaModel. A class
  // may therefore come before its superior, or in an earlier file.
  if (oc->oc_sup_oids != nullptr) {
    for (int i = 0; oc->oc_sup_oids[i] != nullptr; ++i)
      parsed->superiors.emplace_back(oc->oc_sup_oids[i]);
  }
  // Everything taken from oc has been copied into strings by now.
  ldap_objectclass_free(oc);
  if (parsed->name.empty()) {
    *error = "a class definition without a name";
    return false;
  }
  return true;
}

// Returns false when any name, compared folded, already belongs to a class. All names are checked
// before the first is entered, so a refused class leaves the model unchanged. Call LinkSchemaModel
// after the last addition: the ancestors are not updated here.
bool AddSchemaClass(SchemaModel* model, SchemaClass schemaClass) {
  if (schemaClass.names.empty()) schemaClass.names.push_back(schemaClass.name);
  if (schemaClass.name.empty()) schemaClass.name = schemaClass.names.front();
  std::vector<std::string> folded;
  folded.reserve(schemaClass.names.size());
  for (const std::string& name : schemaClass.names) {
    folded.push_back(FoldedClassName(name));
    if (model->byFoldedName.count(folded.back()) != 0) return false;
  }
  // The id is the class's position in classes. Names, ancestors and lookups all rely on it, so
  // classes must not be removed or reordered without building the rest again.
  const uint32_t id = static_cast<uint32_t>(model->classes.size());
  for (std::string& name : folded) model->byFoldedName.emplace(std::move(name), id);
  model->names.push_back(schemaClass.name);
  model->classes.push_back(std::move(schemaClass));
  return true;
}

// Derives the ancestor tables from the superiors' names. It must run before IsSchemaSubclass,
// ClassListOrderVote or StructuralClassOf, which index those tables by class id, and again after
// classes are added.
void LinkSchemaModel(SchemaModel* model) {
  const size_t count = model->classes.size();
  // Classes that all came in by AddSchemaClass have their names found already, as below.
  if (model->names.size() != count) {
    // Reached when classes were put into the model directly. Here a name given twice is no error:
    // emplace keeps the class that had it first.
    model->byFoldedName.clear();
    model->names.clear();
    for (uint32_t i = 0; i < count; ++i) {
      model->names.push_back(model->classes[i].name);
      for (const std::string& name : model->classes[i].names)
        model->byFoldedName.emplace(FoldedClassName(name), i);
    }
  }
  std::vector<std::vector<uint32_t>> superiors(count);
  for (size_t i = 0; i < count; ++i) {
    for (const std::string& sup : model->classes[i].superiors) {
      // A superior that no class defines is dropped, as is a class naming itself, so a gap in the
      // schema shortens the ancestry instead of failing.
      int32_t s = FindSchemaClass(*model, sup);
      if (s >= 0 && static_cast<size_t>(s) != i) superiors[i].push_back(static_cast<uint32_t>(s));
    }
  }
  // Each class's ancestors by a walk up that marks what it has seen, so that a cycle ends.
  model->ancestors.assign(count, {});
  model->structuralBelow.assign(count, {});
  // seenBy[a] holds the last class whose walk reached a. The starting value, count, is no class's
  // id, so nothing counts as seen, and stamping with c saves clearing the list for each class.
  std::vector<size_t> seenBy(count, count);
  std::vector<uint32_t> stack;
  for (uint32_t c = 0; c < count; ++c) {
    // Marking the class itself keeps it out of its own ancestors when a cycle leads back to it.
    seenBy[c] = c;
    stack.assign(superiors[c].begin(), superiors[c].end());
    while (!stack.empty()) {
      // With acmeTruck below acmeVehicle below top, the walk from acmeTruck records acmeVehicle,
      // then top. An ancestor reached along two paths is recorded once.
      uint32_t a = stack.back();
      stack.pop_back();
      if (seenBy[a] == c) continue;
      seenBy[a] = c;
      model->ancestors[c].push_back(a);
      if (model->classes[c].kind == SchemaClassKind::kStructural)
        model->structuralBelow[a].push_back(c);
      stack.insert(stack.end(), superiors[a].begin(), superiors[a].end());
    }
    // IsSchemaSubclass searches this list by halves, which needs it sorted.
    std::sort(model->ancestors[c].begin(), model->ancestors[c].end());
  }
}

// Finds a class by any of its names or its OID, compared folded; -1 when unknown.
int32_t FindSchemaClass(const SchemaModel& model, std::string_view name) {
  auto found = model.byFoldedName.find(FoldedClassName(name));
  return found == model.byFoldedName.end() ? -1 : static_cast<int32_t>(found->second);
}

// A class is not a subclass of itself. Both ids must be valid, and the model linked.
bool IsSchemaSubclass(const SchemaModel& model, uint32_t schemaClass, uint32_t ancestor) {
  const std::vector<uint32_t>& above = model.ancestors[schemaClass];
  return std::binary_search(above.begin(), above.end(), ancestor);
}

// Tells how one entry lists its classes: 1 for superiors first, -1 for superiors last, 0 when the
// list shows neither. {top, person} gives 1 and {person, top} gives -1, even if the schema knows
// neither class.
int32_t ClassListOrderVote(const SchemaModel& model, const std::vector<std::string_view>& values) {
  if (values.size() < 2) return 0;
  std::vector<int32_t> ids;
  for (std::string_view value : values) ids.push_back(FindSchemaClass(model, value));
  if (IsTop(model, ids.front(), values.front())) return 1;
  if (IsTop(model, ids.back(), values.back())) return -1;
  int32_t vote = 0;
  // Without top at an end, each pair of known classes votes. {acmeVehicle, acmeTruck} gives +1,
  // because the later one is below the earlier; unrelated pairs and unknown values add nothing.
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) {
      if (ids[i] < 0 || ids[j] < 0) continue;
      uint32_t a = static_cast<uint32_t>(ids[i]), b = static_cast<uint32_t>(ids[j]);
      if (IsSchemaSubclass(model, b, a)) ++vote;
      if (IsSchemaSubclass(model, a, b)) --vote;
    }
  }
  // Reduced to a single vote, so a long list weighs no more than a short one.
  return vote > 0 ? 1 : vote < 0 ? -1 : 0;
}

// A tie and no votes at all both leave the order unknown.
ClassListOrder ClassListOrderOf(int64_t votes) {
  if (votes > 0) return ClassListOrder::kSuperiorsFirst;
  if (votes < 0) return ClassListOrder::kSuperiorsLast;
  return ClassListOrder::kUnknown;
}

// The result is a view of structuralObjectClass or of one of the values, so those must outlive it.
// A given structuralObjectClass wins without a look at the schema; no values give an empty view.
std::string_view StructuralClassOf(const SchemaModel& model,
                                   const std::vector<std::string_view>& values,
                                   std::string_view structuralObjectClass, ClassListOrder order) {
  if (!structuralObjectClass.empty()) return structuralObjectClass;
  if (values.empty()) return {};
  // Where superiors come first, the most derived class is expected last, so later candidates
  // replace earlier ones. For the other orders, unknown included, the first candidate stays.
  const bool lastWins = order == ClassListOrder::kSuperiorsFirst;
  std::vector<int32_t> ids;
  for (std::string_view value : values) ids.push_back(FindSchemaClass(model, value));
  // Valid only for a known class: callers test ids[i] >= 0 first, since -1 would index far outside
  // classes.
  auto kindOf = [&](size_t i) { return model.classes[static_cast<size_t>(ids[i])].kind; };

  // The known structural classes that no other listed one is below; of several (a list that
  // names unrelated structural classes), the one the export's order puts last in descent.
  int32_t chosen = -1;
  // For {top, acmeVehicle, acmeTruck}, top is abstract and skipped, acmeVehicle is dropped because
  // acmeTruck is below it, and acmeTruck is chosen.
  for (size_t i = 0; i < values.size(); ++i) {
    if (ids[i] < 0 || kindOf(i) != SchemaClassKind::kStructural) continue;
    bool below = false;
    for (size_t j = 0; j < values.size() && !below; ++j)
      below = j != i && ids[j] >= 0 && ids[j] != ids[i] &&
              kindOf(j) == SchemaClassKind::kStructural &&
              IsSchemaSubclass(model, static_cast<uint32_t>(ids[j]), static_cast<uint32_t>(ids[i]));
    if (below) continue;
    if (chosen < 0 || lastWins) chosen = static_cast<int32_t>(i);
  }
  if (chosen >= 0) return values[static_cast<size_t>(chosen)];

  // Unknown values, then auxiliary classes, then abstract ones other than top.
  auto pick = [&](auto wanted) -> int32_t {
    int32_t found = -1;
    for (size_t i = 0; i < values.size(); ++i)
      if (wanted(i) && (found < 0 || lastWins)) found = static_cast<int32_t>(i);
    return found;
  };
  // An unknown value ranks above the auxiliary and abstract classes because it may be the
  // structural class that the schema files do not define.
  chosen = pick([&](size_t i) { return ids[i] < 0 && !IsTop(model, ids[i], values[i]); });
  if (chosen < 0)
    chosen = pick([&](size_t i) { return ids[i] >= 0 && kindOf(i) != SchemaClassKind::kAbstract; });
  if (chosen < 0) chosen = pick([&](size_t i) { return !IsTop(model, ids[i], values[i]); });
  // Nothing chosen means that every value is top, so the first is returned; the list is known not
  // to be empty.
  return values[static_cast<size_t>(chosen < 0 ? 0 : chosen)];
}

// The distinct objectClass lists of an LDIF file and their base classes.
#include "dirclient/ldif_classes.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "dirclient/ldif_dn.h"
#include "dirclient/standard_classes.h"

namespace {

// Splits a key as ClassKey builds it: "person\0top\0" gives person and top with *structural left
// empty, and "person\0\0account" gives person with account as the structural class. The views
// point into the key's own bytes, so they last only as long as those do.
void SplitKey(std::string_view key, std::vector<std::string_view>* values,
              std::string_view* structural) {
  values->clear();
  *structural = {};
  size_t start = 0;
  while (start < key.size()) {
    if (key[start] == '\0') {  // the empty value before the structural class
      *structural = key.substr(start + 1);
      return;
    }
    size_t end = key.find('\0', start);
    if (end == std::string_view::npos) end = key.size();
    values->push_back(key.substr(start, end - start));
    start = end + 1;
  }
}

// A class named by its OID alone has no name to show.
bool HasName(const SchemaClass& schemaClass) {
  return !schemaClass.name.empty() && !(schemaClass.name[0] >= '0' && schemaClass.name[0] <= '9');
}

}  // namespace

// Linear probing from the slot the hash picks, wrapping by the mask. The number returned is the
// index into both keys and entries, which grow together. A list met again only has its count
// raised.
uint32_t NoteClassListProbing(ClassLists* lists, const ClassKey& classKey, uint64_t hash) {
  using Slot = ClassLists::Slot;
  const std::string_view key = classKey.View();
  const size_t length = key.size();
  const size_t head = length < ClassLists::kHeadBytes ? length : ClassLists::kHeadBytes;
  const auto same = [&key, length, head](const Slot& slot) {
    // The lengths are compared first, so head is the right number of stored bytes for both lists.
    return slot.length == length && LdifBytesEqual(slot.head, key.data(), head);
  };
  const auto sameTail = [lists, &key, length, head](uint32_t id) {
    // A key that fits the slot's head is settled already. Of a 63-byte key the head covers 48
    // bytes, and the other 15 are compared in keys.
    return length == head ||
           std::memcmp(lists->keys[id].data() + head, key.data() + head, length - head) == 0;
  };
  // A slot holds the list's hash, length and first bytes: a probe seldom reads a key elsewhere.
  size_t mask = lists->mask;
  size_t at = static_cast<size_t>(hash) & mask;
  // Slots are never emptied and the growth below keeps most of them free, so the loop ends at a
  // free slot, where the new list then goes.
  for (; lists->slots[at].idPlusOne != 0; at = (at + 1) & mask) {
    const Slot& probed = lists->slots[at];
    if (probed.hash == hash && same(probed) && sameTail(probed.idPlusOne - 1)) {
      const uint32_t id = probed.idPlusOne - 1;
      ++lists->entries[id];
      return id;
    }
  }
  const uint32_t id = static_cast<uint32_t>(lists->keys.size());
  lists->keys.emplace_back(key);
  lists->entries.push_back(1);
  Slot& slot = lists->slots[at];
  slot.hash = hash;
  slot.idPlusOne = id + 1;
  slot.length = static_cast<uint32_t>(length);
  std::memcpy(slot.head, key.data(), head);
  // At most a quarter full: most lists lie in their first slot, which NoteClassList reads.
  if (lists->keys.size() * 4 > lists->slots.size()) {
    // With 64 slots, 16 lists fit; the 17th makes 68 > 64 and doubles the table to 128 slots with
    // mask 127. The reference slot points into the old table from here on.
    std::vector<Slot> old(lists->slots.size() * 2, Slot{});
    old.swap(lists->slots);
    mask = lists->slots.size() - 1;
    lists->mask = mask;
    for (const Slot& moved : old) {
      if (moved.idPlusOne == 0) continue;
      // The stored hash places the list again without its key. The lists are distinct, so the
      // first free slot will do, and numbers already given out stay valid.
      size_t to = static_cast<size_t>(moved.hash) & mask;
      while (lists->slots[to].idPlusOne != 0) to = (to + 1) & mask;
      lists->slots[to] = moved;
    }
  }
  return id;
}

void ResolveClassLists(const SchemaModel& model, uint32_t ownClasses,
                       const std::vector<const ClassLists*>& parts,
                       std::vector<std::vector<std::string_view>>* names) {
  std::vector<std::string_view> values;
  std::string_view structural;
  // The parts of a large file share most of their lists: each is worked out once.
  struct Resolved {
    uint64_t entries = 0;
    std::string_view name;
  };
  // Views of the parts' keys, so equal lists of different parts meet in one element.
  std::unordered_map<std::string_view, Resolved> lists;
  for (const ClassLists* part : parts)
    for (size_t i = 0; i < part->keys.size(); ++i) lists[part->keys[i]].entries += part->entries[i];
  // Each list votes with the weight of its entries, so a list of 1000 entries counts a thousand
  // times as much as one held by a single entry. The order must be settled before any class is
  // chosen.
  int64_t votes = 0;
  for (const auto& [key, list] : lists) {
    SplitKey(key, &values, &structural);
    votes += ClassListOrderVote(model, values) * static_cast<int64_t>(list.entries);
  }
  const ClassListOrder order = ClassListOrderOf(votes);
  for (auto& [key, list] : lists) {
    SplitKey(key, &values, &structural);
    std::string_view name = StructuralClassOf(model, values, structural, order);
    int32_t index = name.empty() ? -1 : FindSchemaClass(model, name);
    // BuildLdifSchema adds the standard classes after its own, so an index from ownClasses on is a
    // standard class.
    if (index >= 0 && static_cast<uint32_t>(index) < ownClasses)
      name = model.classes[static_cast<size_t>(index)].name;
    list.name = name.empty() ? kUnknownClassName : name;
  }
  // Names follow the order of each part's keys, so the number NoteClassList gave an entry finds
  // its class here.
  names->assign(parts.size(), {});
  for (size_t p = 0; p < parts.size(); ++p)
    for (const std::string& key : parts[p]->keys) (*names)[p].emplace_back(lists[key].name);
}

bool BuildLdifSchema(const std::vector<std::pair<uint32_t, std::string>>& fileDefinitions,
                     const std::vector<SchemaClass>& schemaFileClasses, SchemaModel* model,
                     std::vector<std::string>* listOrder, uint32_t* ownClasses, uint32_t* errorLine,
                     std::string* error) {
  listOrder->clear();
  for (const auto& [line, text] : fileDefinitions) {
    SchemaClass parsed;
    std::string why;
    if (!ParseSchemaClass(text, &parsed, &why)) {
      *errorLine = line;
      *error = "a class definition of the subschema entry is malformed: " + why;
      // The model keeps the classes added before this one, and *ownClasses is not set.
      return false;
    }
    if (HasName(parsed)) listOrder->push_back(parsed.name);
    AddSchemaClass(model, std::move(parsed));
  }
  const bool fileHasSchema = !fileDefinitions.empty();
  for (const SchemaClass& schemaClass : schemaFileClasses) {
    if (!fileHasSchema && HasName(schemaClass)) listOrder->push_back(schemaClass.name);
    AddSchemaClass(model, schemaClass);
  }
  *ownClasses = static_cast<uint32_t>(model->classes.size());
  // Must follow the count above, or the standard classes would pass for the file's own.
  AddStandardClasses(model);
  LinkSchemaModel(model);
  return true;
}

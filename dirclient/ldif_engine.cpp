// The directory engine over an LDIF file.
//
// The file is mapped into memory and read once. Every entry becomes a node that points at its
// DN text in the mapping (or in a side arena when the DN was folded or base64-encoded); a node
// knows its parent, its base class and the line of its record. A missing parent becomes an
// implied node that is part of the tree but never found by a search. After reading, the nodes
// are numbered in tree order (preorder), so that a subtree is one contiguous range of numbers,
// and each class keeps the sorted numbers of its entries: a subtree search is two binary
// searches and a copy. Names are parsed only when a caller reads them.
#include "dirclient/ldif_engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "dirclient/names.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kImpliedClass = 0xFFFFFFFFu;  // a node no record names
constexpr uint32_t kNoClass = 0xFFFFFFFEu;       // a record without objectClass
constexpr uint32_t kRootNode = 0;

struct Node {
  const char* dn;  // the full DN text of this node (for implied nodes, a child's suffix)
  uint32_t dnLength;
  uint32_t rdnLength;  // the leaf RDN: dn[0, rdnLength)
  uint32_t parent;
  uint32_t classId;  // kImpliedClass, kNoClass or an index into classNames_
  uint32_t line;     // line of the record, 0 for implied nodes
  uint32_t hash;     // of (parent, folded leaf values)
};

unsigned char FoldByte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c == ' ') return '_';
  return c;
}

uint32_t HashBytesFolded(uint32_t hash, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    hash ^= FoldByte(static_cast<unsigned char>(text[i]));
    hash *= 16777619u;
  }
  return hash;
}

uint32_t MixParent(uint32_t valuesHash, uint32_t parent) {
  uint32_t h = valuesHash ^ (parent * 0x9E3779B1u);
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// The hash of the values of one RDN, as parsed components (types are left out so that a typeless
// name finds the entry).
uint32_t HashRdnValues(const DirName& components, size_t begin, size_t end) {
  uint32_t hash = 2166136261u;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) hash = HashBytesFolded(hash, "+", 1);
    hash = HashBytesFolded(hash, components[i].value.data(), components[i].value.size());
  }
  return hash;
}

bool NeedsFullParse(const char* rdn, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = rdn[i];
    if (c == '\\' || c == '"' || c == '+') return true;
  }
  return false;
}

int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool DecodeBase64(std::string_view text, std::string* out) {
  out->clear();
  uint32_t bits = 0;
  int bitCount = 0;
  size_t padding = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int digit = Base64Digit(c);
    if (digit < 0 || padding > 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out->push_back(static_cast<char>((bits >> bitCount) & 0xFF));
    }
  }
  return padding <= 2;
}

bool NameIs(const char* name, size_t length, const char* wanted) {
  size_t wantedLength = std::strlen(wanted);
  if (length != wantedLength) return false;
  for (size_t i = 0; i < length; ++i)
    if (FoldByte(static_cast<unsigned char>(name[i])) != static_cast<unsigned char>(wanted[i]))
      return false;
  return true;
}

// The first NAME of an objectClasses definition: ( 2.5.6.6 NAME 'person' ... ) or
// NAME ( 'a' 'b' ).
bool FirstSchemaName(std::string_view definition, std::string* name) {
  for (size_t i = 0; i + 4 <= definition.size(); ++i) {
    if (!NameIs(definition.data() + i, 4, "name")) continue;
    bool wordStart = i == 0 || definition[i - 1] == ' ' || definition[i - 1] == '(';
    bool wordEnd = i + 4 == definition.size() || definition[i + 4] == ' ' ||
                   definition[i + 4] == '(' || definition[i + 4] == '\'';
    if (!wordStart || !wordEnd) continue;
    size_t p = i + 4;
    while (p < definition.size() && (definition[p] == ' ' || definition[p] == '(')) ++p;
    if (p >= definition.size() || definition[p] != '\'') return false;
    size_t close = definition.find('\'', p + 1);
    if (close == std::string_view::npos || close == p + 1) return false;
    name->assign(definition.substr(p + 1, close - p - 1));
    return true;
  }
  return false;
}

class LdifCursor;

class LdifEngine : public DirectoryEngine {
 public:
  ~LdifEngine() override {
    if (mapping_ != nullptr) munmap(mapping_, mappingSize_);
  }

  DirStatus Open(const std::string& path, std::string* message);

  const std::vector<std::string>& SchemaClasses() const override { return schemaClasses_; }
  DirStatus EntryExists(const DirName& name, bool* exists) override {
    *exists = FindNode(name) != kNone;
    return kDirSuccess;
  }
  DirStatus Search(const DirName& base, int32_t scope, std::string_view className,
                   std::unique_ptr<SearchCursor>* cursor) override;
  DirStatus NameOf(uint32_t handle, const DirName** name) override;

 private:
  friend class LdifCursor;

  // Reading.
  bool Fail(uint32_t line, const std::string& reason);
  bool ReadFile();
  bool ReadRecord(const char** position, uint32_t* line);
  bool AddEntry(std::string_view dn, uint32_t line, std::string_view baseClass, bool hasClass);
  uint32_t ResolveParent(std::string_view text, uint32_t line, bool* failed);
  uint32_t FindOrAddChild(uint32_t parent, const char* rdnText, uint32_t dnLength,
                          uint32_t rdnLength, bool implied, uint32_t line, bool* failed);
  bool LeafValuesHash(const char* rdn, uint32_t length, uint32_t* hash);
  bool LeavesEqual(const Node& a, const char* rdn, uint32_t length);
  uint32_t ClassIdOf(std::string_view name);
  void InsertSlot(uint32_t node);
  void GrowTable();
  void BuildTreeOrder();
  void BuildLevelIndex();
  uint32_t FindNode(const DirName& name) const;
  uint32_t FindChild(uint32_t parent, const DirName& name, size_t begin, size_t end) const;
  void ParseLeaf(uint32_t node, DirName* components) const;

  std::string path_;
  std::string* message_ = nullptr;
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  const char* data_ = nullptr;
  size_t size_ = 0;

  std::vector<Node> nodes_;
  std::vector<uint32_t> slots_;  // open addressing over nodes_, kNone for empty
  uint32_t slotMask_ = 0;
  uint32_t lastNode_ = kRootNode;
  std::deque<std::string> arena_;  // DN texts that are not in the mapping as they are

  // Classes of entries in order of first appearance, and a table over them by folded name.
  std::vector<std::string> classNames_;
  std::vector<uint32_t> classSlots_;
  uint32_t lastClassId_ = kNone;
  std::vector<std::string> schemaNames_;  // from the subschema entry, in order
  std::vector<std::string> schemaClasses_;

  // Tree order.
  std::vector<uint32_t> childStart_;  // children of node n: children_[childStart_[n] ..]
  std::vector<uint32_t> children_;
  std::vector<uint32_t> preorder_;    // node -> tree order number
  std::vector<uint32_t> nodeAt_;      // tree order number -> node
  std::vector<uint32_t> subtreeEnd_;  // tree order number -> one past its last descendant
  std::vector<uint32_t> classStart_;  // class c: classEntries_[classStart_[c] .. classStart_[c+1])
  std::vector<uint32_t> classEntries_;  // tree order numbers, ascending
  bool levelIndexBuilt_ = false;
  std::vector<uint32_t> levelEntries_;  // per class, sorted by (parent's number, own number)

  // Scratch of the reader.
  std::string scratch_;
  std::string baseClassScratch_;
  std::vector<std::string> schemaValues_;
  DirName nameScratch_;
  DirName leafA_, leafB_;
};

class LdifCursor : public SearchCursor {
 public:
  LdifCursor(LdifEngine* engine, const uint32_t* begin, const uint32_t* end)
      : engine_(engine), next_(begin), end_(end) {}
  DirStatus Peek(const DirName** name) override {
    if (next_ == end_) {
      *name = nullptr;
      return kDirSuccess;
    }
    return engine_->NameOf(*next_, name);
  }
  void Advance() override {
    if (next_ != end_) ++next_;
  }
  bool HasStableHandles() const override { return true; }
  size_t TakeHandles(uint32_t* handles, size_t maxCount) override {
    size_t count = std::min(maxCount, static_cast<size_t>(end_ - next_));
    if (count > 0) std::memcpy(handles, next_, count * sizeof(uint32_t));
    next_ += count;
    return count;
  }

 private:
  LdifEngine* engine_;
  const uint32_t* next_;
  const uint32_t* end_;
};

bool LdifEngine::Fail(uint32_t line, const std::string& reason) {
  *message_ = path_ + ":" + std::to_string(line) + ": " + reason;
  return false;
}

DirStatus LdifEngine::Open(const std::string& path, std::string* message) {
  path_ = path;
  message_ = message;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *message = path + ": " + std::strerror(errno);
    return kDirNoRequester;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *message = path + ": not a regular file";
    ::close(fd);
    return kDirNoRequester;
  }
  if (static_cast<uint64_t>(info.st_size) >= (1ull << 32) * 16) {
    *message = path + ": too large";
    ::close(fd);
    return kDirNoRequester;
  }
  size_ = static_cast<size_t>(info.st_size);
  if (size_ > 0) {
    mapping_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapping_ == MAP_FAILED) {
      mapping_ = nullptr;
      *message = path + ": cannot be mapped: " + std::strerror(errno);
      ::close(fd);
      return kDirNoRequester;
    }
    mappingSize_ = size_;
    madvise(mapping_, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(mapping_);
  }
  ::close(fd);
  if (!ReadFile()) return kDirNoRequester;
  BuildTreeOrder();
  return kDirSuccess;
}

bool LdifEngine::ReadFile() {
  // A record takes well over 40 bytes in any real export; reserving that much keeps the node
  // array from being copied while it grows (untouched capacity costs no memory).
  size_t estimate = size_ / 40 + 16;
  nodes_.reserve(estimate);
  slots_.assign(1024, kNone);  // grows with the entries: its size is touched memory
  slotMask_ = 1023;
  classSlots_.assign(64, kNone);

  Node root{};
  root.dn = "";
  root.parent = kNone;
  root.classId = kImpliedClass;
  nodes_.push_back(root);

  const char* position = data_;
  const char* end = data_ + size_;
  uint32_t line = 1;
  bool first = true;
  while (position < end) {
    // Blank lines and comments between records.
    char c = *position;
    if (c == '\n' || (c == '\r' && position + 1 < end && position[1] == '\n')) {
      position += c == '\n' ? 1 : 2;
      ++line;
      continue;
    }
    if (c == '#') {
      do {
        const char* newline = static_cast<const char*>(std::memchr(position, '\n', end - position));
        position = newline == nullptr ? end : newline + 1;
        ++line;
      } while (position < end && *position == ' ');
      continue;
    }
    if (first && size_t(end - position) >= 8 && NameIs(position, 8, "version:")) {
      const char* newline = static_cast<const char*>(std::memchr(position, '\n', end - position));
      std::string_view value(position + 8, (newline == nullptr ? end : newline) - position - 8);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
        value.remove_suffix(1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (value != "1") return Fail(line, "only LDIF version 1 is read");
      position = newline == nullptr ? end : newline + 1;
      ++line;
      first = false;
      continue;
    }
    first = false;
    if (!ReadRecord(&position, &line)) return false;
  }
  return true;
}

// Reads one record from *position (its first line) up to the blank line after it.
bool LdifEngine::ReadRecord(const char** position, uint32_t* line) {
  const char* end = data_ + size_;
  const char* p = *position;
  uint32_t recordLine = *line;

  std::string_view dn;
  std::string_view firstClass, structuralClass;
  bool hasFirstClass = false, hasStructural = false, subschemaClass = false;
  std::string firstClassCopy, structuralCopy;  // only for folded or base64 class values
  schemaValues_.clear();
  bool firstLine = true;

  while (p < end) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* lineEnd = newline == nullptr ? end : newline;
    const char* next = newline == nullptr ? end : newline + 1;
    const char* contentEnd = lineEnd;
    if (contentEnd > p && contentEnd[-1] == '\r') --contentEnd;
    if (contentEnd == p) break;  // the blank line that ends the record
    char c = *p;
    if (c == ' ') {  // a continuation of a line we do not keep
      if (firstLine) return Fail(*line, "a record starts with a continuation line");
      p = next;
      ++*line;
      continue;
    }
    if (c == '#') {
      p = next;
      ++*line;
      continue;
    }
    const char* colon = static_cast<const char*>(std::memchr(p, ':', contentEnd - p));
    if (colon == nullptr) {
      if (c == '-' && contentEnd - p == 1)
        return Fail(*line, "a change record: only content records are read");
      return Fail(*line, "a line without ':'");
    }
    size_t nameLength = colon - p;
    const char* options = static_cast<const char*>(std::memchr(p, ';', nameLength));
    if (options != nullptr) nameLength = options - p;
    const char* valueStart = colon + 1;
    bool base64 = false;
    if (valueStart < contentEnd && *valueStart == '<')
      return Fail(
          *line, std::string(p, nameLength) +
                     ": a URL value (:<) is not read: no file is opened because the data names it");
    if (valueStart < contentEnd && *valueStart == ':') {
      base64 = true;
      ++valueStart;
    }

    bool isDn = firstLine;
    if (firstLine && !NameIs(p, nameLength, "dn"))
      return Fail(*line, "a record must start with dn:");
    firstLine = false;
    bool isClass = !isDn && nameLength == 11 && NameIs(p, nameLength, "objectclass");
    bool isStructural = !isDn && nameLength == 21 && NameIs(p, nameLength, "structuralobjectclass");
    bool isSchema = !isDn && nameLength == 13 && NameIs(p, nameLength, "objectclasses");
    if (!isDn && (NameIs(p, nameLength, "changetype") || NameIs(p, nameLength, "control")))
      return Fail(*line, "a change record: only content records are read");
    bool wanted = isDn || isClass || (isStructural && !hasStructural) || isSchema;
    if (!wanted) {
      p = next;
      ++*line;
      continue;
    }

    // The value, with continuation lines joined and base64 decoded.
    uint32_t valueLine = *line;
    while (valueStart < contentEnd && *valueStart == ' ') ++valueStart;
    std::string_view value(valueStart, contentEnd - valueStart);
    bool copied = false;
    p = next;
    ++*line;
    if (p < end && *p == ' ') {
      scratch_.assign(value);
      while (p < end && *p == ' ') {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* le = nl == nullptr ? end : nl;
        const char* ce = (le > p && le[-1] == '\r') ? le - 1 : le;
        scratch_.append(p + 1, ce - p - 1);
        p = nl == nullptr ? end : nl + 1;
        ++*line;
      }
      value = scratch_;
      copied = true;
    }
    if (base64) {
      std::string decoded;
      if (!DecodeBase64(value, &decoded)) return Fail(valueLine, "a bad base64 value");
      scratch_ = std::move(decoded);
      value = scratch_;
      copied = true;
    }
    if (!base64)
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);

    if (isDn) {
      if (copied) {
        arena_.emplace_back(value);
        dn = arena_.back();
      } else {
        dn = value;
      }
    } else if (isClass) {
      if (NameIs(value.data(), value.size(), "subschema") ||
          NameIs(value.data(), value.size(), "subentry"))
        subschemaClass = true;
      if (!hasFirstClass) {
        hasFirstClass = true;
        if (copied) {
          firstClassCopy.assign(value);
          firstClass = firstClassCopy;
        } else {
          firstClass = value;
        }
      }
    } else if (isStructural) {
      hasStructural = true;
      if (copied) {
        structuralCopy.assign(value);
        structuralClass = structuralCopy;
      } else {
        structuralClass = value;
      }
    } else if (isSchema) {
      schemaValues_.emplace_back(value);
    }
  }
  // Past the blank line, if there is one.
  if (p < end) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
    p = newline == nullptr ? end : newline + 1;
    ++*line;
  }
  *position = p;

  if (dn.empty()) return true;  // the root's own record describes no object

  // The subschema entry is the schema, not an object of the tree.
  size_t rdnLength = LdapRdnLength(dn);
  bool schemaName = rdnLength == dn.size() && (NameIs(dn.data(), dn.size(), "cn=schema") ||
                                               NameIs(dn.data(), dn.size(), "cn=subschema"));
  if (schemaName || subschemaClass) {
    std::string name;
    for (const std::string& definition : schemaValues_)
      if (FirstSchemaName(definition, &name)) schemaNames_.push_back(name);
    return true;
  }
  std::string_view baseClass = hasStructural ? structuralClass : firstClass;
  return AddEntry(dn, recordLine, baseClass, hasStructural || hasFirstClass);
}

// The hash of the values of a leaf RDN written in a DN; false when it is malformed.
bool LdifEngine::LeafValuesHash(const char* rdn, uint32_t length, uint32_t* hash) {
  if (!NeedsFullParse(rdn, length)) {
    const char* equals = static_cast<const char*>(std::memchr(rdn, '=', length));
    if (equals == nullptr || equals == rdn) return false;
    const char* value = equals + 1;
    const char* valueEnd = rdn + length;
    while (value < valueEnd && *value == ' ') ++value;
    while (valueEnd > value && valueEnd[-1] == ' ') --valueEnd;
    *hash = HashBytesFolded(2166136261u, value, valueEnd - value);
    return true;
  }
  std::string error;
  nameScratch_.clear();
  if (!ParseLdapRdn(std::string_view(rdn, length), &nameScratch_, &error)) return false;
  *hash = HashRdnValues(nameScratch_, 0, nameScratch_.size());
  return true;
}

void LdifEngine::ParseLeaf(uint32_t node, DirName* components) const {
  const Node& n = nodes_[node];
  std::string error;
  components->clear();
  ParseLdapRdn(std::string_view(n.dn, n.rdnLength), components, &error);
}

bool LdifEngine::LeavesEqual(const Node& a, const char* rdn, uint32_t length) {
  if (a.rdnLength == length && std::memcmp(a.dn, rdn, length) == 0) return true;
  std::string error;
  leafA_.clear();
  leafB_.clear();
  if (!ParseLdapRdn(std::string_view(a.dn, a.rdnLength), &leafA_, &error) ||
      !ParseLdapRdn(std::string_view(rdn, length), &leafB_, &error) ||
      leafA_.size() != leafB_.size())
    return false;
  for (size_t i = 0; i < leafA_.size(); ++i)
    if (!DirRdnsEqual(leafA_[i], leafB_[i])) return false;
  return true;
}

void LdifEngine::InsertSlot(uint32_t node) {
  uint32_t slot = nodes_[node].hash & slotMask_;
  while (slots_[slot] != kNone) slot = (slot + 1) & slotMask_;
  slots_[slot] = node;
}

void LdifEngine::GrowTable() {
  slots_.assign(slots_.size() * 2, kNone);
  slotMask_ = static_cast<uint32_t>(slots_.size() - 1);
  for (uint32_t node = 1; node < nodes_.size(); ++node) InsertSlot(node);
}

uint32_t LdifEngine::FindOrAddChild(uint32_t parent, const char* rdnText, uint32_t dnLength,
                                    uint32_t rdnLength, bool implied, uint32_t line, bool* failed) {
  uint32_t valuesHash;
  if (!LeafValuesHash(rdnText, rdnLength, &valuesHash)) {
    Fail(line, "a malformed DN: " + std::string(rdnText, dnLength));
    *failed = true;
    return kNone;
  }
  uint32_t hash = MixParent(valuesHash, parent);
  uint32_t slot = hash & slotMask_;
  for (; slots_[slot] != kNone; slot = (slot + 1) & slotMask_) {
    Node& existing = nodes_[slots_[slot]];
    if (existing.hash != hash || existing.parent != parent ||
        !LeavesEqual(existing, rdnText, rdnLength))
      continue;
    if (implied) return slots_[slot];
    if (existing.classId != kImpliedClass) {
      Fail(line, "a duplicate entry " + std::string(rdnText, dnLength) + " (first on line " +
                     std::to_string(existing.line) + ")");
      *failed = true;
      return kNone;
    }
    // A parent implied by earlier entries appears itself.
    existing.dn = rdnText;
    existing.dnLength = dnLength;
    existing.rdnLength = rdnLength;
    existing.line = line;
    return slots_[slot];
  }
  if (nodes_.size() >= 0xFFFFFFF0u) {
    Fail(line, "too many entries");
    *failed = true;
    return kNone;
  }
  Node node;
  node.dn = rdnText;
  node.dnLength = dnLength;
  node.rdnLength = rdnLength;
  node.parent = parent;
  node.classId = kImpliedClass;
  node.line = implied ? 0 : line;
  node.hash = hash;
  uint32_t index = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(node);
  slots_[slot] = index;
  if (nodes_.size() * 2 > slots_.size()) GrowTable();
  return index;
}

uint32_t LdifEngine::ResolveParent(std::string_view text, uint32_t line, bool* failed) {
  if (text.empty()) return kRootNode;
  // Exports list entries in tree order: the parent is the last entry or one of its ancestors.
  uint32_t n = lastNode_;
  while (n != kRootNode && nodes_[n].dnLength > text.size()) n = nodes_[n].parent;
  if (n != kRootNode && nodes_[n].dnLength == text.size() &&
      std::memcmp(nodes_[n].dn, text.data(), text.size()) == 0)
    return n;
  // Else walk down from the root, adding the ancestors that no record has named yet.
  std::vector<size_t> starts;
  for (size_t start = 0; start < text.size();) {
    starts.push_back(start);
    size_t length = LdapRdnLength(text.substr(start));
    start += length + 1;
    while (start < text.size() && text[start] == ' ') ++start;
  }
  uint32_t node = kRootNode;
  for (size_t i = starts.size(); i-- > 0;) {
    std::string_view suffix = text.substr(starts[i]);
    uint32_t rdnLength = static_cast<uint32_t>(LdapRdnLength(suffix));
    node = FindOrAddChild(node, suffix.data(), static_cast<uint32_t>(suffix.size()), rdnLength,
                          true, line, failed);
    if (*failed) return kNone;
  }
  return node;
}

uint32_t LdifEngine::ClassIdOf(std::string_view name) {
  if (lastClassId_ != kNone && classNames_[lastClassId_] == name) return lastClassId_;
  uint32_t hash = HashBytesFolded(2166136261u, name.data(), name.size());
  uint32_t mask = static_cast<uint32_t>(classSlots_.size() - 1);
  uint32_t slot = hash & mask;
  for (; classSlots_[slot] != kNone; slot = (slot + 1) & mask) {
    if (DirNamesEqual(classNames_[classSlots_[slot]], name)) {
      lastClassId_ = classSlots_[slot];
      return lastClassId_;
    }
  }
  uint32_t id = static_cast<uint32_t>(classNames_.size());
  classNames_.emplace_back(name);
  classSlots_[slot] = id;
  if (classNames_.size() * 2 > classSlots_.size()) {
    classSlots_.assign(classSlots_.size() * 2, kNone);
    mask = static_cast<uint32_t>(classSlots_.size() - 1);
    for (uint32_t c = 0; c < classNames_.size(); ++c) {
      const std::string& text = classNames_[c];
      uint32_t s = HashBytesFolded(2166136261u, text.data(), text.size()) & mask;
      while (classSlots_[s] != kNone) s = (s + 1) & mask;
      classSlots_[s] = c;
    }
  }
  lastClassId_ = id;
  return id;
}

bool LdifEngine::AddEntry(std::string_view dn, uint32_t line, std::string_view baseClass,
                          bool hasClass) {
  if (dn.size() >= 0xFFFFFFFFu) return Fail(line, "a DN too long");
  uint32_t rdnLength = static_cast<uint32_t>(LdapRdnLength(dn));
  std::string_view parentText;
  if (rdnLength < dn.size()) {
    parentText = dn.substr(rdnLength + 1);
    while (!parentText.empty() && parentText.front() == ' ') parentText.remove_prefix(1);
    if (parentText.empty()) return Fail(line, "a malformed DN: " + std::string(dn));
  }
  uint32_t leafLength = rdnLength;
  while (leafLength > 0 && dn[leafLength - 1] == ' ' &&
         (leafLength < 2 || dn[leafLength - 2] != '\\'))
    --leafLength;
  bool failed = false;
  uint32_t parent = ResolveParent(parentText, line, &failed);
  if (failed) return false;
  uint32_t node = FindOrAddChild(parent, dn.data(), static_cast<uint32_t>(dn.size()), leafLength,
                                 false, line, &failed);
  if (failed) return false;
  nodes_[node].classId = hasClass ? ClassIdOf(baseClass) : kNoClass;
  lastNode_ = node;
  return true;
}

void LdifEngine::BuildTreeOrder() {
  uint32_t count = static_cast<uint32_t>(nodes_.size());
  childStart_.assign(count + 1, 0);
  for (uint32_t n = 1; n < count; ++n) ++childStart_[nodes_[n].parent + 1];
  for (uint32_t n = 0; n < count; ++n) childStart_[n + 1] += childStart_[n];
  children_.resize(count > 0 ? count - 1 : 0);
  {
    std::vector<uint32_t> fill(childStart_.begin(), childStart_.end() - 1);
    for (uint32_t n = 1; n < count; ++n) children_[fill[nodes_[n].parent]++] = n;
  }

  // Preorder without recursion: a stack of (node, next child position).
  preorder_.assign(count, 0);
  nodeAt_.assign(count, 0);
  subtreeEnd_.assign(count, 0);
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  uint32_t number = 0;
  stack.emplace_back(kRootNode, childStart_[kRootNode]);
  preorder_[kRootNode] = number;
  nodeAt_[number++] = kRootNode;
  while (!stack.empty()) {
    auto& [node, nextChild] = stack.back();
    if (nextChild == childStart_[node + 1]) {
      subtreeEnd_[preorder_[node]] = number;
      stack.pop_back();
      continue;
    }
    uint32_t child = children_[nextChild++];
    preorder_[child] = number;
    nodeAt_[number++] = child;
    stack.emplace_back(child, childStart_[child]);
  }

  // Per class, the tree order numbers of its entries, ascending.
  uint32_t classCount = static_cast<uint32_t>(classNames_.size());
  classStart_.assign(classCount + 1, 0);
  for (uint32_t n = 1; n < count; ++n)
    if (nodes_[n].classId < classCount) ++classStart_[nodes_[n].classId + 1];
  for (uint32_t c = 0; c < classCount; ++c) classStart_[c + 1] += classStart_[c];
  classEntries_.resize(classStart_[classCount]);
  std::vector<uint32_t> fill(classStart_.begin(), classStart_.end() - 1);
  for (uint32_t position = 0; position < count; ++position) {
    uint32_t classId = nodes_[nodeAt_[position]].classId;
    if (classId < classCount) classEntries_[fill[classId]++] = position;
  }

  // The schema's order, then the classes that entries use and the schema lacks.
  std::vector<std::string> order;
  std::vector<std::string> folded;
  auto fold = [](const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
    return out;
  };
  std::vector<std::string> seen;
  for (const std::string& name : schemaNames_) {
    std::string key = fold(name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    order.push_back(name);
  }
  std::sort(seen.begin(), seen.end());
  for (const std::string& name : classNames_)
    if (!std::binary_search(seen.begin(), seen.end(), fold(name))) order.push_back(name);
  schemaClasses_ = std::move(order);

  // The reader's tables are no longer needed; the node table stays for name lookups.
  std::vector<std::string>().swap(schemaValues_);
  std::string().swap(scratch_);
}

void LdifEngine::BuildLevelIndex() {
  uint32_t classCount = static_cast<uint32_t>(classNames_.size());
  levelEntries_.resize(classEntries_.size());
  std::vector<uint32_t> fill(classStart_.begin(), classStart_.end() - 1);
  // Parents in tree order, each one's children in tree order: sorted by (parent, own number).
  for (uint32_t number = 0; number < nodeAt_.size(); ++number) {
    uint32_t parent = nodeAt_[number];
    for (uint32_t i = childStart_[parent]; i < childStart_[parent + 1]; ++i) {
      uint32_t child = children_[i];
      uint32_t classId = nodes_[child].classId;
      if (classId < classCount) levelEntries_[fill[classId]++] = preorder_[child];
    }
  }
  levelIndexBuilt_ = true;
}

uint32_t LdifEngine::FindChild(uint32_t parent, const DirName& name, size_t begin,
                               size_t end) const {
  uint32_t hash = MixParent(HashRdnValues(name, begin, end), parent);
  DirName leaf;
  for (uint32_t slot = hash & slotMask_; slots_[slot] != kNone; slot = (slot + 1) & slotMask_) {
    const Node& candidate = nodes_[slots_[slot]];
    if (candidate.hash != hash || candidate.parent != parent) continue;
    ParseLeaf(slots_[slot], &leaf);
    if (leaf.size() != end - begin) continue;
    bool equal = true;
    for (size_t i = 0; i < leaf.size() && equal; ++i)
      equal = DirRdnsEqual(leaf[i], name[begin + i]);
    if (equal) return slots_[slot];
  }
  return kNone;
}

// Names are leaf first; the walk goes from the root down, one RDN (maybe multi-valued) a step.
uint32_t LdifEngine::FindNode(const DirName& name) const {
  uint32_t node = kRootNode;
  size_t end = name.size();
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && name[begin - 1].joinedToNext) --begin;
    node = FindChild(node, name, begin, end);
    if (node == kNone) return kNone;
    end = begin;
  }
  return node;
}

DirStatus LdifEngine::Search(const DirName& base, int32_t scope, std::string_view className,
                             std::unique_ptr<SearchCursor>* cursor) {
  uint32_t node = FindNode(base);
  if (node == kNone) return kDirErrNoSuchEntry;
  uint32_t classId = kNone;
  {
    uint32_t hash = HashBytesFolded(2166136261u, className.data(), className.size());
    uint32_t mask = static_cast<uint32_t>(classSlots_.size() - 1);
    for (uint32_t slot = hash & mask; classSlots_[slot] != kNone; slot = (slot + 1) & mask)
      if (DirNamesEqual(classNames_[classSlots_[slot]], className)) classId = classSlots_[slot];
  }
  const uint32_t* begin = nullptr;
  const uint32_t* end = nullptr;
  if (classId != kNone) {
    uint32_t number = preorder_[node];
    const uint32_t* first = classEntries_.data() + classStart_[classId];
    const uint32_t* last = classEntries_.data() + classStart_[classId + 1];
    if (scope == kScopeBaseObject) {
      begin = std::lower_bound(first, last, number);
      end = (begin != last && *begin == number) ? begin + 1 : begin;
    } else if (scope == kScopeSubtree) {
      begin = std::lower_bound(first, last, number);
      end = std::lower_bound(begin, last, subtreeEnd_[number]);
    } else {
      if (!levelIndexBuilt_) BuildLevelIndex();
      first = levelEntries_.data() + classStart_[classId];
      last = levelEntries_.data() + classStart_[classId + 1];
      auto parentNumber = [this](uint32_t entry) {
        return preorder_[nodes_[nodeAt_[entry]].parent];
      };
      begin = std::partition_point(first, last,
                                   [&](uint32_t entry) { return parentNumber(entry) < number; });
      end = std::partition_point(begin, last,
                                 [&](uint32_t entry) { return parentNumber(entry) == number; });
    }
  }
  *cursor = std::make_unique<LdifCursor>(this, begin, end);
  return kDirSuccess;
}

DirStatus LdifEngine::NameOf(uint32_t handle, const DirName** name) {
  if (handle >= nodeAt_.size()) return kDirErrBadParameter;
  nameScratch_.clear();
  std::string error;
  for (uint32_t node = nodeAt_[handle]; node != kRootNode; node = nodes_[node].parent) {
    const Node& n = nodes_[node];
    if (!ParseLdapRdn(std::string_view(n.dn, n.rdnLength), &nameScratch_, &error))
      return kDirErrBadName;
  }
  *name = &nameScratch_;
  return kDirSuccess;
}

}  // namespace

DirStatus OpenLdifFile(const std::string& path, std::unique_ptr<DirectoryEngine>* engine,
                       std::string* message) {
  auto ldif = std::make_unique<LdifEngine>();
  DirStatus status = ldif->Open(path, message);
  if (status != kDirSuccess) return status;
  *engine = std::move(ldif);
  return kDirSuccess;
}

DirStatus OpenLdifEngine(const RequesterSettings& settings,
                         std::unique_ptr<DirectoryEngine>* engine, std::string* message) {
  return OpenLdifFile(ResolveSettingsPath(settings, settings.directory), engine, message);
}

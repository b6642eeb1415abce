// The directory engine over an LDIF file, in three stages: its records are read in parallel
// slices, keeping only their DN texts (ldif_records), the tree of the entries and its
// indexes are built from them (ldif_tree), and names are worked out only when they are read
// (ldif_names). This file opens the file, runs the stages and answers the engine's calls.
#include "dirclient/ldif_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dirclient/ldif_names.h"
#include "dirclient/ldif_records.h"
#include "dirclient/ldif_tree.h"
#include "dirclient/regular_file.h"
#include "dirclient/schema_files.h"

namespace {

// Walks a range of node numbers that it neither owns nor copies, and reads names through the
// engine's own name reader. A cursor must therefore not outlive the engine whose Search made it.
// The node numbers double as the handles given to the client.
class LdifCursor : public SearchCursor {
 public:
  LdifCursor(LdifNameReader* names, const uint32_t* begin, const uint32_t* end)
      : names_(names), next_(begin), end_(end) {}
  // The end of the range is not an error: it gives success with a null name. Peeking does not move
  // the cursor, so a caller that never calls Advance gets the same entry again.
  DirStatus Peek(const DirName** name) override {
    if (next_ == end_) {
      *name = nullptr;
      return kDirSuccess;
    }
    return names_->ParsedName(*next_, name);
  }
  void Advance() override {
    if (next_ != end_) ++next_;
  }
  bool HasStableHandles() const override { return true; }
  size_t TakeHandles(uint32_t* handles, size_t maxCount) override {
    // With 10 nodes left and a maxCount of 7, successive calls give 7, 3 and then 0, which tells
    // the caller the range is used up.
    size_t count = std::min(maxCount, static_cast<size_t>(end_ - next_));
    // An empty range may be a pair of null pointers, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(handles, next_, count * sizeof(uint32_t));
    // Must come before next_ moves, as the range handed out starts at its old value.
    names_->NoteHandedOut(next_, next_ + count);
    next_ += count;
    return count;
  }
  HandlesLeft HandlesLeftToTake() const override {
    return next_ == end_ ? HandlesLeft::kNone : HandlesLeft::kSome;
  }

 private:
  LdifNameReader* names_;
  const uint32_t* next_;
  const uint32_t* end_;
};

class LdifEngine : public DirectoryEngine {
 public:
  // The reader gets the address of a tree that is still empty; Open later fills that same object
  // in place.
  LdifEngine() : names_(&tree_) {}

  DirStatus Open(const std::string& path, const std::vector<SchemaClass>& schemaFileClasses,
                 std::string* message);

  const std::vector<std::string>& SchemaClasses() const override { return tree_.schemaClasses; }
  bool FileIdentity(uint64_t* device, uint64_t* inode) const override {
    *device = fileDevice_;
    *inode = fileInode_;
    return true;
  }
  // The answer is in *exists alone, with success returned either way. Entries that are only
  // implied by the DN of a descendant count as existing too.
  DirStatus EntryExists(const DirName& name, bool* exists) override {
    *exists = FindLdifNode(tree_, name) != kLdifNone;
    return kDirSuccess;
  }
  DirStatus Search(const DirName& base, int32_t scope, std::string_view className,
                   std::unique_ptr<SearchCursor>* cursor) override {
    uint32_t node = FindLdifNode(tree_, base);
    if (node == kLdifNone) return kDirErrNoSuchEntry;
    // A class the directory does not know is no error: the search succeeds and its cursor is
    // empty. The implied-entry case below gets the same result by setting classId to kLdifNone.
    // The root is exempt from it, so that one level below the root still finds entries such as
    // O=Acme.
    uint32_t classId = tree_.classes.Find(className);
    // An implied entry is no object and has no immediate subordinates; below it, the subtree
    // holds what the file names there.
    if (scope == kScopeOneLevel && tree_.nodeClasses[node] == kLdifImpliedClass &&
        node != kLdifRootNode)
      classId = kLdifNone;
    const uint32_t* begin = nullptr;
    const uint32_t* end = nullptr;
    LdifSearchRange(&tree_, node, scope, classId, &begin, &end);
    // Tells the reader which nodes are about to be read, before the cursor hands out the first of
    // them.
    names_.NoteSearch(node, scope, classId, begin, end);
    *cursor = std::make_unique<LdifCursor>(&names_, begin, end);
    return kDirSuccess;
  }
  DirStatus NameOf(uint32_t handle, const DirName** name) override {
    return names_.NameOf(handle, name);
  }
  DirStatus DottedNameOf(uint32_t handle, bool typeful, std::string_view* text) override {
    return names_.DottedNameOf(handle, typeful, text);
  }
  DirStatus DottedNameStartOf(uint32_t handle, bool typeful, size_t wanted,
                              std::string_view* text) override {
    return names_.DottedNameStartOf(handle, typeful, wanted, text);
  }
  void SetNameTextForm(const NameTextForm& form) override { names_.SetNameTextForm(form); }
  void TakeDottedNameRun(const uint32_t* handles, size_t handleCount, bool typeful,
                         DottedNameRun* run) override {
    names_.TakeDottedNameRun(handles, handleCount, typeful, run);
  }

 private:
  uint64_t fileDevice_ = 0, fileInode_ = 0;
  LdifTree tree_;
  LdifNameReader names_;  // after tree_: its threads end before the DN texts go
};

// Fills tree_ in place, so after a failure the engine is not fit for use and OpenLdifFile drops
// it. Faults of the file itself are told as "path: reason", faults in its content as "path:line:
// reason".
DirStatus LdifEngine::Open(const std::string& path,
                           const std::vector<SchemaClass>& schemaFileClasses,
                           std::string* message) {
  std::string why;
  int fd = OpenRegularFile(path, &why);
  if (fd < 0) {
    *message = path + ": " + why;
    return kDirNoRequester;
  }
  struct stat info;
  // Asks the descriptor, not the path, so size and identity belong to the very file that is read,
  // even if the path is renamed meanwhile. The message is built before close, which may change
  // errno.
  if (fstat(fd, &info) != 0) {
    *message = path + ": " + std::strerror(errno);
    ::close(fd);
    return kDirNoRequester;
  }
  // The limit is 64 GiB, and a file of exactly that size is already refused.
  if (static_cast<uint64_t>(info.st_size) >= (1ull << 36)) {
    *message = path + ": too large";
    ::close(fd);
    return kDirNoRequester;
  }
  fileDevice_ = static_cast<uint64_t>(info.st_dev);
  fileInode_ = static_cast<uint64_t>(info.st_ino);
  // Lives only until Open returns, so the tree must own, or share ownership of, whatever it keeps
  // from the records.
  LdifRecords records;
  uint32_t errorLine = 0;
  std::string errorReason;
  int readError = 0;
  const bool read = ReadLdifRecords(fd, static_cast<uint64_t>(info.st_size), schemaFileClasses,
                                    &records, &errorLine, &errorReason, &readError);
  ::close(fd);
  // Checked first because a failed system read has no line to name.
  if (readError != 0) {
    *message = path + ": " + std::strerror(readError);
    return kDirNoRequester;
  }
  // The tree is built only when reading succeeded. Both stages report through the same line and
  // reason, so a repeated name found while building reads like a syntax fault, as in "path:7: a
  // duplicate entry".
  if (!read || !BuildLdifTree(&records, &tree_, &errorLine, &errorReason)) {
    *message = path + ":" + std::to_string(errorLine) + ": " + errorReason;
    return kDirNoRequester;
  }
  return kDirSuccess;
}

}  // namespace

// The engine is handed over only once it is fully open; on failure *engine keeps what it held.
DirStatus OpenLdifFile(const std::string& path, const std::vector<SchemaClass>& schemaFileClasses,
                       std::unique_ptr<DirectoryEngine>* engine, std::string* message) {
  auto ldif = std::make_unique<LdifEngine>();
  DirStatus status = ldif->Open(path, schemaFileClasses, message);
  if (status != kDirSuccess) return status;
  *engine = std::move(ldif);
  return kDirSuccess;
}

DirStatus OpenLdifFile(const std::string& path, std::unique_ptr<DirectoryEngine>* engine,
                       std::string* message) {
  return OpenLdifFile(path, {}, engine, message);
}

// The schema files are read first, so a fault in one of them is reported without the LDIF file
// being opened.
DirStatus OpenLdifEngine(const RequesterSettings& settings,
                         std::unique_ptr<DirectoryEngine>* engine, std::string* message) {
  std::vector<SchemaClass> schemaFileClasses;
  if (!ReadSchemaFiles(settings, &schemaFileClasses, message)) return kDirNoRequester;
  return OpenLdifFile(ResolveSettingsPath(settings, settings.directory), schemaFileClasses, engine,
                      message);
}

// The names of the LDIF engine's entries as the client reads them: parsed (leaf first, for
// relative names) or as full dotted names written by the engine itself. Names are parsed only
// when they are read. The names of the parents met last are kept, parsed and dotted, so that
// reading every entry's name works out only the leaves. When a subtree search's names are read
// in the order it handed them out, worker threads write them ahead, a few windows of names ahead
// of the one being read, in the order the census will read them (its classes in schema order,
// below the same base), so that reading a name is mostly taking a text already written; with a
// form given by the client, only as the client hands them on (in its code page), so that it only
// copies them. The writers share the parents' names: each is worked out once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dirclient/engine.h"
#include "dirclient/ldif_tree.h"

// The dotted names of the tree's parents, cut at one limit, shared by the writers of the threads
// that write names ahead: a parent's name is worked out by the first writer that needs it, kept
// in that writer's memory, and read by every writer from then on. A name worked out by two
// writers at once is kept as the one published first.
class LdifSharedParentNames {
 public:
  struct Name {
    uint32_t length;
    bool cut;  // longer than the limit: the text is only its start
    const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
  };
  explicit LdifSharedParentNames(const LdifTree* tree);
  // Where the name of the parent ranked rank (LdifParentRanks) in the spelling is published.
  const std::atomic<const Name*>* SlotOf(uint32_t rank, bool typeful) const {
    return &names_[size_t{rank} * 2 + (typeful ? 1 : 0)];
  }
  const Name* Find(uint32_t rank, bool typeful) const {
    return SlotOf(rank, typeful)->load(std::memory_order_acquire);
  }
  // Publishes name unless another was first: returns the one kept.
  const Name* Publish(uint32_t rank, bool typeful, const Name* name);
  // Counts length bytes of a long name against the budget of them; false when it is spent.
  bool TakeLongBytes(size_t length);

 private:
  std::unique_ptr<std::atomic<const Name*>[]> names_;
  std::atomic<size_t> longBytes_{0};
};

// Writes full dotted names from an entry's leaf RDN and its parent, as AppendDottedName writes
// the parsed name, keeping the dotted names of the parents met (its own, or with shared, those
// of every writer that shares them). With a limit, a name longer than it is cut there: names
// are written leaf first, so its start needs only the parents nearest to the leaf (and the
// parents' names are kept only up to the limit).
class LdifDottedWriter {
 public:
  enum Result { kWritten, kCut, kBadName };
  LdifDottedWriter(const LdifTree* tree, size_t limit, LdifSharedParentNames* shared = nullptr)
      : tree_(tree),
        limit_(limit),
        longTextBudget_(limit == SIZE_MAX ? SIZE_MAX : 4u << 20),
        shared_(shared) {}

  // Lets go of the parents' names kept.
  void Release() { *this = LdifDottedWriter(tree_, limit_, shared_); }
  // Appends the name at (*bytes)[*used], growing bytes as needed, and moves *used past it;
  // kCut when only its first limit bytes were written.
  Result Append(const char* rdn, uint32_t rdnLength, uint32_t parent, bool typeful,
                std::vector<char>* bytes, size_t* used);
  // Starts loading where the name of parent is kept, for a name appended a little later.
  void Prefetch(uint32_t parent, bool typeful) const;
  // And the name itself, once that place is loaded.
  void PrefetchText(uint32_t parent, bool typeful) const;

 private:
  // A parent's name as kept.
  struct KeptText {
    const char* text = nullptr;
    size_t length = 0;
    bool cut = false;
  };
  // The dotted names of the parents met, by parent and spelling, in open addressing with a few
  // probes: twice as many slots as the tree has parents, up to 2^16; past that, names give way
  // to others in turn. With a limit, the texts longer than kShortText are kept only up to a
  // budget of bytes. Not used with shared names.
  static constexpr size_t kShortText = 256;
  struct FormattedParent {
    uint32_t parent = kLdifNone;
    bool typeful = false;
    bool cut = false;  // longer than the limit: the text is only its start
    std::string text;
    KeptText Kept() const { return {text.data(), text.size(), cut}; }
  };
  static constexpr unsigned kMaxParentTextBits = 16;
  static constexpr uint32_t kParentTextProbes = 4;
  // The first slot probed for the parent's name in the spelling (parentTexts_ is laid out).
  uint32_t FirstParentSlot(uint32_t parent, bool typeful) const {
    const uint32_t key = parent * 2 + (typeful ? 1 : 0);
    return (key * 0x9E3779B1u) >> (32 - parentTextBits_);
  }
  FormattedParent* KeptParentText(uint32_t parent, bool typeful, bool claim);
  bool FoundParentText(uint32_t parent, bool typeful, KeptText* kept);
  KeptText KeepParentText(uint32_t parent, bool typeful, bool cut);
  const LdifSharedParentNames::Name* KeepSharedText(uint32_t rank, bool typeful, bool cut);
  Result ParentDottedName(uint32_t parent, bool typeful, KeptText* kept);

  const LdifTree* tree_;
  size_t limit_;
  size_t longTextBudget_, longTextBytes_ = 0;
  LdifSharedParentNames* shared_;
  FormattedParent unkept_;           // a parent's name past the budget
  uint32_t lastParent_ = kLdifNone;  // the parent found last, and its name
  bool lastTypeful_ = false;
  KeptText lastKept_;
  unsigned parentTextBits_ = 0;
  uint32_t parentTextTurn_ = 0;
  std::vector<FormattedParent> parentTexts_;
  // The memory of the shared names this writer worked out: blocks of kSharedBlockBytes (or one
  // name's), filled from the last.
  static constexpr size_t kSharedBlockBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> sharedBlocks_;
  char* sharedNext_ = nullptr;
  size_t sharedLeft_ = 0;
  DirName rdnScratch_;
  std::string parentBuild_, leafScratch_, error_;
};

class LdifNameReader {
 public:
  explicit LdifNameReader(const LdifTree* tree)
      : tree_(tree), dotted_(tree, SIZE_MAX), dottedStart_(tree, kNameLimit) {}
  ~LdifNameReader();
  LdifNameReader(const LdifNameReader&) = delete;
  LdifNameReader& operator=(const LdifNameReader&) = delete;

  // A search of the class classId below base found classEntries [begin, end) (or, for
  // another scope, another index's): the census is likely to read the next class's after it.
  void NoteSearch(uint32_t base, int32_t scope, uint32_t classId, const uint32_t* begin,
                  const uint32_t* end);
  // A search handed out the tree order numbers [begin, end): their names are likely to be asked
  // for in that order.
  void NoteHandedOut(const uint32_t* begin, const uint32_t* end) {
    handedNext_ = begin;
    handedEnd_ = end;
  }
  // The parsed name of the entry numbered handle; valid until the next call.
  DirStatus ParsedName(uint32_t handle, const DirName** name);
  // The same, for a handle that a search handed out (the entries after it are fetched ahead).
  DirStatus NameOf(uint32_t handle, const DirName** name);
  // The full dotted name, as AppendDottedName writes the parsed name; valid until the next call.
  DirStatus DottedNameOf(uint32_t handle, bool typeful, std::string_view* text);
  // The same, or its first bytes when it is longer than wanted bytes (at least wanted of them).
  DirStatus DottedNameStartOf(uint32_t handle, bool typeful, size_t wanted, std::string_view* text);
  // The names written ahead that follow the one read last in its part, for as many of handles
  // as are those entries, taken as read (DirectoryEngine::TakeDottedNameRun).
  void TakeDottedNameRun(const uint32_t* handles, size_t handleCount, bool typeful,
                         DirectoryEngine::DottedNameRun* run);
  // The form the names written ahead are also written in (DirectoryEngine::SetNameTextForm).
  void SetNameTextForm(const DirectoryEngine::NameTextForm& form);
  // Waits for the names being written ahead: before the tree or the file goes away.
  void StopWork();

 private:
  void FetchAhead(uint32_t handle);
  DirStatus ReadDottedName(uint32_t handle, bool typeful, bool whole, std::string_view* text);
  DirStatus WriteDottedName(LdifDottedWriter* writer, uint32_t node, bool typeful,
                            std::string_view* text);

  // The order in which the census reads names: for each schema class in turn, its entries in
  // the subtree of one base, as ranges of classEntries at consecutive positions.
  struct PlannedRange {
    uint32_t classId;
    uint32_t begin, end;  // classEntries [begin, end)
    uint64_t position;    // of begin
  };
  void PlanReading(uint32_t base);

  // Names written ahead: the positions [begin, end) of the plan, in parts of partPositions
  // positions, each written by one worker. A part's ends hold where each name ends in its
  // bytes, with kLeftToReader for a name it could not write and kCutShort for one longer than
  // kNameLimit, cut there: those are written when they are read, as every name outside the
  // plan (a cut one only when it is wanted whole).
  static constexpr uint32_t kLeftToReader = 1u << 31;
  static constexpr uint32_t kCutShort = 1u << 30;
  static constexpr size_t kNameLimit = 1088;
  // With a form, each name is written only in it: formed [formedEnds[k - 1], formedEnds[k]),
  // with the ends' marks alone (bytes is left empty); a name wanted as a text is written when it
  // is read.
  struct WrittenPart {
    std::vector<char> bytes;
    std::vector<uint32_t> ends;
    std::vector<char> formed;
    std::vector<uint32_t> formedEnds;
  };
  struct NameWindow {
    uint64_t begin = 0, end = 0;
    bool typeful = false;
    bool ready = false;                  // written, or being written by the workers
    DirectoryEngine::NameTextForm form;  // form_ when the window was started
    uint64_t partPositions = 1;
    std::vector<WrittenPart> parts;
    size_t partsLeft = 0;  // parts not written yet (under workLock_)
  };
  bool TakeWritten(size_t record, bool typeful, bool whole, std::string_view* text);
  bool MoveWindowsTo(uint64_t position, bool typeful);
  void StartWindow(NameWindow* window, uint64_t position, bool typeful, bool wait);
  void FinishWindow(NameWindow* window);
  void WritePart(NameWindow* window, size_t part, LdifDottedWriter* writer);
  void StartWorkers();
  void RunWorker(size_t worker);
  void PartWritten(NameWindow* window);

  const LdifTree* tree_;
  const uint32_t* handedNext_ = nullptr;
  const uint32_t* handedEnd_ = nullptr;

  DirName nameScratch_;
  uint32_t cachedParent_ = kLdifNone;  // whose name parentName_ holds
  DirName parentName_, leafName_;
  uint32_t scratchParent_ = kLdifNone;  // whose name follows the leaf in nameScratch_
  size_t scratchLeafCount_ = 0;

  LdifDottedWriter dotted_;  // names written when read, whole
  LdifDottedWriter
      dottedStart_;  // and their starts (with the workers' parent names, once they start)
  std::vector<char> dottedScratch_;

  uint32_t planBase_ = kLdifNone;
  std::vector<PlannedRange> plan_;
  uint64_t planPositions_ = 0;
  size_t planSearch_ = SIZE_MAX;  // the range of the search being read
  // The window being read and those written ahead after it, in turn.
  static constexpr size_t kWindows = 4;
  NameWindow windows_[kWindows];
  size_t currentWindow_ = 0;
  uint64_t readNext_ = UINT64_MAX;  // the position after the name taken last, in readPart_
  size_t readPart_ = 0, readIndex_ = 0;
  // The run of names that follow the one taken last in its part: classEntries [runNext_,
  // runEnd_), their ends from runEnds_ in runBytes_ (null when they are only in the form), the
  // next one's starting at runStart_.
  const uint32_t* runNext_ = nullptr;
  const uint32_t* runEnd_ = nullptr;
  const uint32_t* runEnds_ = nullptr;
  const char* runBytes_ = nullptr;
  uint32_t runStart_ = 0;
  bool runTypeful_ = false;
  // The same names in the form set last, when the part has them: formed from runFormedStart_,
  // their ends from runFormedEnds_.
  const char* runFormed_ = nullptr;
  const uint32_t* runFormedEnds_ = nullptr;
  uint32_t runFormedStart_ = 0;
  DirectoryEngine::NameTextForm form_;
  // Worker i's writer, and last the reading thread's: parts of several windows are written at
  // once. They share the parents' names.
  std::unique_ptr<LdifSharedParentNames> sharedParents_;
  std::vector<LdifDottedWriter> writers_;

  // The threads that write the parts, started with the first window and kept to the end. A
  // thread that waits for a window writes its parts that no worker has taken yet.
  struct PartJob {
    NameWindow* window;
    size_t part;
  };
  std::mutex workLock_;
  std::condition_variable workQueued_, partDone_;
  std::deque<PartJob> workQueue_;
  bool workersStopping_ = false;
  std::vector<std::thread> workers_;
};

// The size of the windows of names written ahead and the least positions a part writes, for
// tests that need several windows and parts of a small directory; 0 for the usual ones.
void SetLdifNameWindowsForTesting(size_t windowPositions, size_t partPositions);

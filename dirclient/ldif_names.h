// The names of the LDIF engine's entries as the client reads them: parsed (leaf first, for
// relative names) or as full dotted names written by the engine itself. Names are parsed only
// when they are read. The names of the parents met last are kept, parsed and dotted, so that
// reading every entry's name works out only the leaves; when a class's names are read in the
// order its search handed them out, its leaves are copied out of the file once, in that order,
// so that reading them reads memory in order instead of one page of the file per name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dirclient/engine.h"
#include "dirclient/ldif_tree.h"

class LdifNameReader {
 public:
  explicit LdifNameReader(const LdifTree* tree) : tree_(tree) {}
  ~LdifNameReader();
  LdifNameReader(const LdifNameReader&) = delete;
  LdifNameReader& operator=(const LdifNameReader&) = delete;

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

 private:
  // The dotted names of the parents met, by parent and spelling, in open addressing with a few
  // probes: twice as many slots as the tree has parents, up to 2^16; past that, names give way
  // to others in turn.
  struct FormattedParent {
    uint32_t parent = kLdifNone;
    bool typeful = false;
    std::string text;
  };
  static constexpr unsigned kMaxParentTextBits = 16;
  static constexpr uint32_t kParentTextProbes = 4;
  FormattedParent* KeptParentText(uint32_t parent, bool typeful, bool claim);
  DirStatus ParentDottedName(uint32_t parent, bool typeful, const std::string** text);
  DirStatus WriteDottedName(const char* rdn, uint32_t rdnLength, uint32_t parent, bool typeful,
                            std::string_view* text);
  void FetchAhead(uint32_t handle);

  // The leaves of every class's entries in the order of classEntries. A record is the parent
  // (4 bytes), the RDN's length (1 byte, kLongLeaf for a leaf left in the file) and the RDN.
  // Built only when it takes at most kLeafArenaBytesPerEntry a record.
  static constexpr uint8_t kLongLeaf = 255;
  static constexpr size_t kLeafArenaBytesPerEntry = 28;
  static constexpr uint32_t kLeafIndexStep = 64;  // every 64th record's offset is kept
  void BuildLeafArena();

  const LdifTree* tree_;
  const uint32_t* handedNext_ = nullptr;
  const uint32_t* handedEnd_ = nullptr;

  DirName nameScratch_;
  uint32_t cachedParent_ = kLdifNone;  // whose name parentName_ holds
  DirName parentName_, leafName_;
  uint32_t scratchParent_ = kLdifNone;  // whose name follows the leaf in nameScratch_
  size_t scratchLeafCount_ = 0;

  unsigned parentTextBits_ = 0;
  uint32_t parentTextTurn_ = 0;
  std::vector<FormattedParent> parentTexts_;

  bool leafArenaTried_ = false;
  char* leafArena_ = nullptr;
  size_t leafArenaSize_ = 0;
  std::vector<uint64_t> leafArenaIndex_;
  size_t arenaRecord_ = 0;  // the record at arenaOffset_
  uint64_t arenaOffset_ = 0;
  DirName parentScratch_;
  std::string parentBuild_, dottedScratch_;
};

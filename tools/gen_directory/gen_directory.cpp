// gen_directory: writes a large synthetic directory as LDIF, the same file for the same options.
//
//   gen_directory [--entries N] [--classes N] [--shape units|wide|deep]
//                 [--order tree|interleaved|reversed|shuffled] [--depth N] [--spaces PERCENT]
//                 [--non-ascii PERCENT] [--seed N] [--output FILE]
//
// The tree is one organization and its units; the other entries (leaves) are spread over the
// units, each of one of --classes classes listed by a subschema entry that comes first.
//   --shape units   units nested --depth levels deep (default 3), about 200 leaves per unit;
//   --shape wide    every leaf a child of the organization;
//   --shape deep    one chain of units --depth deep (default 10,000), the leaves shared out over
//                   its top 16 levels (a deeper leaf would only make the file longer).
// --order says how the entries follow each other:
//   tree         each entry right after its parent, or after its parent's earlier children;
//   interleaved  as entries are created over the years: each after its parent, but children of
//                different units mixed at random;
//   reversed     the tree order backwards: every child before its parent;
//   shuffled     any order.
// The entry itself (name, class) depends only on the seed and its place in the tree, so every
// order of one shape holds the same entries.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Shape { kUnits, kWide, kDeep };
enum class Order { kTree, kInterleaved, kReversed, kShuffled };

// Larger runs would take hours to write and tens of gigabytes of disk.
constexpr uint64_t kMaxEntries = 100000000;
constexpr uint32_t kMaxUnitsDepth = 64;
constexpr uint32_t kMaxChainDepth = 20000;  // a chain this deep already writes about 1 GB
constexpr uint32_t kDeepLeafLevels = 16;
constexpr uint32_t kNone = 0xFFFFFFFFu;  // no parent, no unit number

struct Options {
  uint64_t entries = 100000;
  uint32_t classes = 50;
  Shape shape = Shape::kUnits;
  Order order = Order::kTree;
  uint32_t depth = 0;  // 0: the shape's default
  uint32_t spacesPercent = 30;
  uint32_t nonAsciiPercent = 5;
  uint64_t seed = 1;
  std::string output;
};

// splitmix64: small, fast and the same everywhere.
uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
struct Random {
  uint64_t state;
  uint64_t Next() { return Mix64(state += 0x9E3779B97F4A7C15ull); }
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }
};

const char* const kFirstNames[] = {"Anna",  "Bernd", "Carla", "David", "Eva",   "Frank",
                                   "Greta", "Hans",  "Ines",  "Jonas", "Karin", "Lukas",
                                   "Maria", "Nils",  "Olga",  "Paul",  "Rita",  "Stefan"};
const char* const kLastNames[] = {"Berg",  "Schmidt", "Meyer", "Wagner",  "Becker",  "Koch",
                                  "Klein", "Wolf",    "Braun", "Richter", "Neumann", "Hahn"};
const char* const kNonAsciiNames[] = {"Jürgen", "Søren",  "Zoë",      "Françoise",
                                      "Ærø",    "Öztürk", "Ångström", "Dupré"};

// Digits only: no sign, no blanks, nothing after them, and no more than 64 bits hold.
bool ParseNumber(const char* text, uint64_t* value) {
  if (*text == '\0') return false;
  uint64_t parsed = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (parsed > (UINT64_MAX - digit) / 10) return false;
    parsed = parsed * 10 + digit;
  }
  *value = parsed;
  return true;
}

bool ParseShape(const std::string& value, Shape* shape) {
  if (value == "units")
    *shape = Shape::kUnits;
  else if (value == "wide")
    *shape = Shape::kWide;
  else if (value == "deep")
    *shape = Shape::kDeep;
  else
    return false;
  return true;
}

bool ParseOrder(const std::string& value, Order* order) {
  if (value == "tree")
    *order = Order::kTree;
  else if (value == "interleaved")
    *order = Order::kInterleaved;
  else if (value == "reversed")
    *order = Order::kReversed;
  else if (value == "shuffled")
    *order = Order::kShuffled;
  else
    return false;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    uint64_t number = 0;
    if (option == "--output") {
      options->output = value;
      continue;
    }
    if (option == "--shape") {
      if (!ParseShape(value, &options->shape)) return false;
      continue;
    }
    if (option == "--order") {
      if (!ParseOrder(value, &options->order)) return false;
      continue;
    }
    if (!ParseNumber(value, &number)) return false;
    if (option == "--entries" && number >= 1) {
      options->entries = number;
    } else if (option == "--classes" && number >= 1 && number <= 100000) {
      options->classes = static_cast<uint32_t>(number);
    } else if (option == "--depth" && number >= 1 && number <= kMaxChainDepth) {
      options->depth = static_cast<uint32_t>(number);
    } else if (option == "--spaces" && number <= 100) {
      options->spacesPercent = static_cast<uint32_t>(number);
    } else if (option == "--non-ascii" && number <= 100) {
      options->nonAsciiPercent = static_cast<uint32_t>(number);
    } else if (option == "--seed") {
      options->seed = number;
    } else {
      return false;
    }
  }
  return true;
}

// The limits that keep a run finite: false with a message for sizes that are not.
bool WithinBounds(Options* options) {
  if (options->entries > kMaxEntries) {
    std::fprintf(stderr, "gen_directory: at most %llu entries\n",
                 static_cast<unsigned long long>(kMaxEntries));
    return false;
  }
  uint32_t maxDepth = options->shape == Shape::kDeep ? kMaxChainDepth : kMaxUnitsDepth;
  if (options->depth > maxDepth) {
    std::fprintf(stderr, "gen_directory: --depth is at most %u for this shape\n", maxDepth);
    return false;
  }
  if (options->depth == 0) options->depth = options->shape == Shape::kDeep ? 10000 : 3;
  return true;
}

// The tree, in tree order: entry 0 is the organization, and every entry's parent comes before
// it. A unit has a number into the units' names; a leaf has kNone there.
struct Tree {
  std::vector<uint32_t> parent;
  std::vector<uint32_t> unit;
  std::vector<std::string> unitRdns;

  uint32_t Add(uint32_t parentEntry, uint32_t unitNumber) {
    parent.push_back(parentEntry);
    unit.push_back(unitNumber);
    return static_cast<uint32_t>(parent.size() - 1);
  }
  uint32_t AddUnit(uint32_t parentEntry, std::string rdn) {
    unitRdns.push_back(std::move(rdn));
    return Add(parentEntry, static_cast<uint32_t>(unitRdns.size() - 1));
  }
  uint32_t AddLeaves(uint32_t parentEntry, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) Add(parentEntry, kNone);
    return static_cast<uint32_t>(count);
  }
};

uint64_t Power(uint64_t base, uint32_t exponent) {
  uint64_t result = 1;
  for (uint32_t i = 0; i < exponent && result < (1ull << 40); ++i) result *= base;
  return result;
}

// Units nested depth levels deep: fanout units below the organization and below every unit but
// the deepest; a unit has leavesPerUnit leaves at the deepest level, a quarter of them above.
struct UnitsBuilder {
  Tree* tree;
  uint32_t depth;
  uint64_t fanout = 1;
  uint64_t leavesPerUnit = 1;
  uint64_t remaining = 0;
  uint64_t unitSerial = 0;

  void Build(uint64_t entries) {
    remaining = entries - 1;
    // Units per level so that the leaves spread over about one unit per 200 entries.
    uint64_t units = remaining / 200 + 1;
    while (Power(fanout + 1, depth) <= units) ++fanout;
    uint64_t totalUnits = 0;
    for (uint32_t level = 1; level <= depth; ++level) totalUnits += Power(fanout, level);
    leavesPerUnit = remaining / totalUnits + 1;
    Units(0, 1);
  }
  void Units(uint32_t parent, uint32_t level) {
    for (uint64_t u = 0; u < fanout && remaining > 0; ++u) {
      uint32_t unit = tree->AddUnit(
          parent, "ou=Unit " + std::to_string(level) + "-" + std::to_string(++unitSerial));
      --remaining;
      bool last = level == depth;
      uint64_t leaves = std::min(remaining, last ? leavesPerUnit : leavesPerUnit / 4);
      remaining -= tree->AddLeaves(unit, leaves);
      if (!last) Units(unit, level + 1);
    }
    // The organization takes whatever is left.
    if (level == 1) remaining -= tree->AddLeaves(parent, remaining);
  }
};

void BuildTree(const Options& options, Tree* tree) {
  if (options.entries == 0) return;
  tree->parent.reserve(options.entries);
  tree->unit.reserve(options.entries);
  tree->Add(kNone, kNone);
  uint64_t others = options.entries - 1;
  if (options.shape == Shape::kUnits) {
    UnitsBuilder{tree, options.depth}.Build(options.entries);
  } else if (options.shape == Shape::kWide) {
    tree->AddLeaves(0, others);
  } else {
    uint64_t chain = std::min<uint64_t>(options.depth, others);
    uint64_t leaves = others - chain;
    uint32_t leafLevels = static_cast<uint32_t>(std::min<uint64_t>(kDeepLeafLevels, chain));
    uint32_t parent = 0;
    for (uint64_t level = 1; level <= chain; ++level) {
      parent = tree->AddUnit(parent, "ou=d");
      if (level <= leafLevels)
        tree->AddLeaves(parent, leaves / leafLevels + (level == 1 ? leaves % leafLevels : 0));
    }
  }
}

// The entries' indexes in the order they are written.
std::vector<uint32_t> WritingOrder(const Options& options, const Tree& tree) {
  uint32_t count = static_cast<uint32_t>(tree.parent.size());
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  Random random{options.seed ^ 0x5DEECE66Dull};
  if (options.order == Order::kReversed) {
    std::reverse(order.begin(), order.end());
  } else if (options.order == Order::kShuffled) {
    for (uint32_t i = count; i > 1; --i) std::swap(order[i - 1], order[random.Below(i)]);
  } else if (options.order == Order::kInterleaved) {
    // Every entry created some random time after its parent; written by time of creation.
    std::vector<uint64_t> created(count, 0);
    for (uint32_t i = 1; i < count; ++i)
      created[i] = created[tree.parent[i]] + 1 + random.Below(1u << 24);
    std::sort(order.begin(), order.end(), [&created](uint32_t a, uint32_t b) {
      return created[a] != created[b] ? created[a] < created[b] : a < b;
    });
  }
  return order;
}

class Writer {
 public:
  Writer(const Options& options, const Tree& tree, FILE* out)
      : options_(options), tree_(tree), out_(out) {
    for (uint32_t c = 0; c < options.classes; ++c) {
      char name[64];
      // Every third class name has a space, as in the base classes of this kind of directory.
      std::snprintf(name, sizeof name, c % 3 == 0 ? "Synthetic Class %03u" : "SyntheticClass%03u",
                    c + 1);
      classNames_.push_back(name);
    }
  }

  // False at the first write that fails.
  bool Run(const std::vector<uint32_t>& order) {
    text_ = "version: 1\n\ndn: cn=schema\nobjectClass: top\nobjectClass: subschema\n";
    for (uint32_t c = 0; c < options_.classes; ++c)
      text_ += "objectClasses: ( 1.3.6.1.4.1.32473.2." + std::to_string(c + 1) + " NAME '" +
               classNames_[c] + "' SUP top STRUCTURAL )\n";
    text_ += "\n";
    if (!Flush()) return false;
    for (uint32_t entry : order) {
      Entry(entry);
      if (!Flush()) return false;
    }
    return true;
  }

 private:
  bool Flush() {
    bool ok = std::fwrite(text_.data(), 1, text_.size(), out_) == text_.size();
    text_.clear();
    return ok;
  }

  void Rdn(uint32_t entry) {
    if (entry == 0) {
      text_ += "o=Synthetic";
    } else if (tree_.unit[entry] != kNone) {
      text_ += tree_.unitRdns[tree_.unit[entry]];
    } else {
      text_ += "cn=";
      text_ += leafName_;
    }
  }

  // The DN: the entry's RDN, then its ancestors' up to the organization.
  void Dn(uint32_t entry) {
    text_ += "dn: ";
    Rdn(entry);
    for (uint32_t up = tree_.parent[entry]; up != kNone; up = tree_.parent[up]) {
      text_ += ',';
      Rdn(up);
    }
    text_ += '\n';
  }

  void Entry(uint32_t entry) {
    if (entry == 0) {
      Dn(entry);
      text_ += "objectClass: Organization\nobjectClass: top\n\n";
      return;
    }
    if (tree_.unit[entry] != kNone) {
      Dn(entry);
      text_ += "objectClass: Organizational Unit\nobjectClass: top\n\n";
      return;
    }
    // A leaf: its own randomness, whatever the order of writing.
    Random random{Mix64(options_.seed ^ Mix64(entry))};
    if (random.Below(100) < options_.nonAsciiPercent)
      leafName_ = kNonAsciiNames[random.Below(8)];
    else
      leafName_ = kFirstNames[random.Below(18)];
    leafName_ += random.Below(100) < options_.spacesPercent ? " " : "_";
    leafName_ += kLastNames[random.Below(12)];
    leafName_ += std::to_string(entry);
    const std::string& className = classNames_[random.Below(options_.classes)];
    Dn(entry);
    text_ += "objectClass: " + className + "\nobjectClass: top\ncn: " + leafName_ +
             "\nsn: " + kLastNames[entry % 12] + "\ndescription: synthetic entry " +
             std::to_string(entry) + "\n\n";
  }

  const Options& options_;
  const Tree& tree_;
  FILE* out_;
  std::vector<std::string> classNames_;
  std::string text_;
  std::string leafName_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: gen_directory [--entries N] [--classes N] [--shape units|wide|deep]"
                 " [--order tree|interleaved|reversed|shuffled] [--depth N] [--spaces PERCENT]"
                 " [--non-ascii PERCENT] [--seed N] [--output FILE]\n");
    return 2;
  }
  if (!WithinBounds(&options)) return 2;
  FILE* out = options.output.empty() ? stdout : std::fopen(options.output.c_str(), "w");
  if (out == nullptr) {
    std::perror(options.output.c_str());
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  Tree tree;
  BuildTree(options, &tree);
  bool failed = !Writer(options, tree, out).Run(WritingOrder(options, tree));
  failed = std::fflush(out) != 0 || std::ferror(out) != 0 || failed;
  if (out != stdout) failed = std::fclose(out) != 0 || failed;
  if (failed) {
    std::fprintf(stderr, "gen_directory: cannot write the output\n");
    return 1;
  }
  return 0;
}

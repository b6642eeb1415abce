// gen_directory: writes a large synthetic directory as LDIF, the same file for the same options.
//
//   gen_directory [--entries N] [--classes N] [--depth N] [--spaces PERCENT]
//                 [--non-ascii PERCENT] [--seed N] [--output FILE]
//
// The tree is one organization with organizational units nested --depth levels deep; the other
// entries are spread over the units, each of one of --classes classes listed by a subschema
// entry. Entries come in tree order, as directory exports list them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  uint64_t entries = 100000;
  uint32_t classes = 50;
  uint32_t depth = 3;
  uint32_t spacesPercent = 30;
  uint32_t nonAsciiPercent = 5;
  uint64_t seed = 1;
  std::string output;
};

// splitmix64: small, fast and the same everywhere.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }
};

const char* const kFirstNames[] = {"Anna",  "Bernd", "Carla", "David", "Eva",   "Frank",
                                   "Greta", "Hans",  "Ines",  "Jonas", "Karin", "Lukas",
                                   "Maria", "Nils",  "Olga",  "Paul",  "Rita",  "Stefan"};
const char* const kLastNames[] = {"Berg",  "Schmidt", "Meyer", "Wagner",  "Becker",  "Koch",
                                  "Klein", "Wolf",    "Braun", "Richter", "Neumann", "Hahn"};
const char* const kNonAsciiNames[] = {"Jürgen", "Søren",  "Zoë",      "Françoise",
                                      "Ærø",    "Öztürk", "Ångström", "Dupré"};

bool ParseNumber(const char* text, uint64_t* value) {
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *value = parsed;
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
    if (!ParseNumber(value, &number)) return false;
    if (option == "--entries") {
      options->entries = number;
    } else if (option == "--classes" && number >= 1 && number <= 100000) {
      options->classes = static_cast<uint32_t>(number);
    } else if (option == "--depth" && number >= 1 && number <= 64) {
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

class Generator {
 public:
  Generator(const Options& options, FILE* out)
      : options_(options), out_(out), random_{options.seed} {
    for (uint32_t c = 0; c < options.classes; ++c) {
      char name[64];
      // Every third class name has a space, as in the base classes of this kind of directory.
      std::snprintf(name, sizeof name, c % 3 == 0 ? "Synthetic Class %03u" : "SyntheticClass%03u",
                    c + 1);
      classNames_.push_back(name);
    }
  }

  void Run() {
    std::fprintf(out_, "version: 1\n\ndn: cn=schema\nobjectClass: top\nobjectClass: subschema\n");
    for (uint32_t c = 0; c < options_.classes; ++c)
      std::fprintf(out_, "objectClasses: ( 1.3.6.1.4.1.32473.2.%u NAME '%s' SUP top STRUCTURAL )\n",
                   c + 1, classNames_[c].c_str());
    std::fprintf(out_, "\n");
    uint64_t remaining = options_.entries;
    if (remaining == 0) return;
    std::fprintf(out_, "dn: o=Synthetic\nobjectClass: Organization\nobjectClass: top\n\n");
    --remaining;
    // Units per level so that the leaves spread over about one unit per 200 entries.
    uint64_t units = remaining / 200 + 1;
    fanout_ = 1;
    while (Power(fanout_ + 1, options_.depth) <= units) ++fanout_;
    leavesPerUnit_ = remaining / TotalUnits() + 1;
    remaining_ = remaining;
    Unit("o=Synthetic", 1);
  }

 private:
  static uint64_t Power(uint64_t base, uint32_t exponent) {
    uint64_t result = 1;
    for (uint32_t i = 0; i < exponent && result < (1ull << 40); ++i) result *= base;
    return result;
  }
  uint64_t TotalUnits() const {
    uint64_t total = 0;
    for (uint32_t level = 1; level <= options_.depth; ++level) total += Power(fanout_, level);
    return total;
  }

  void Leaf(const std::string& parent) {
    std::string name;
    if (random_.Below(100) < options_.nonAsciiPercent)
      name = kNonAsciiNames[random_.Below(8)];
    else
      name = kFirstNames[random_.Below(18)];
    name += random_.Below(100) < options_.spacesPercent ? " " : "_";
    name += kLastNames[random_.Below(12)];
    name += std::to_string(++serial_);
    const std::string& className = classNames_[random_.Below(options_.classes)];
    std::fprintf(out_,
                 "dn: cn=%s,%s\nobjectClass: %s\nobjectClass: top\ncn: %s\nsn: %s\n"
                 "description: synthetic entry %llu\n\n",
                 name.c_str(), parent.c_str(), className.c_str(), name.c_str(),
                 kLastNames[serial_ % 12], static_cast<unsigned long long>(serial_));
  }

  void Unit(const std::string& parent, uint32_t level) {
    for (uint64_t u = 0; u < fanout_ && remaining_ > 0; ++u) {
      std::string dn =
          "ou=Unit " + std::to_string(level) + "-" + std::to_string(++unitSerial_) + "," + parent;
      std::fprintf(out_, "dn: %s\nobjectClass: Organizational Unit\nobjectClass: top\n\n",
                   dn.c_str());
      --remaining_;
      bool last = level == options_.depth;
      uint64_t leaves = last ? leavesPerUnit_ : leavesPerUnit_ / 4;
      for (uint64_t i = 0; i < leaves && remaining_ > 0; ++i, --remaining_) Leaf(dn);
      if (!last) Unit(dn, level + 1);
    }
    // The first unit at the top takes whatever is left.
    if (level == 1)
      while (remaining_ > 0) {
        Leaf(parent);
        --remaining_;
      }
  }

  const Options& options_;
  FILE* out_;
  Random random_;
  std::vector<std::string> classNames_;
  uint64_t fanout_ = 1;
  uint64_t leavesPerUnit_ = 1;
  uint64_t remaining_ = 0;
  uint64_t serial_ = 0;
  uint64_t unitSerial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: gen_directory [--entries N] [--classes N] [--depth N] [--spaces PERCENT]"
                 " [--non-ascii PERCENT] [--seed N] [--output FILE]\n");
    return 2;
  }
  FILE* out = options.output.empty() ? stdout : std::fopen(options.output.c_str(), "w");
  if (out == nullptr) {
    std::perror(options.output.c_str());
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  Generator(options, out).Run();
  bool failed = std::ferror(out) != 0;
  if (out != stdout) failed = std::fclose(out) != 0 || failed;
  if (failed) {
    std::fprintf(stderr, "gen_directory: cannot write the output\n");
    return 1;
  }
  return 0;
}

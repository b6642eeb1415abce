// The tree of an LDIF file's entries, numbered by several threads in runs of subtrees, against a
// plain walk in tree order: the same numbers, subtree ends, parents and class lists,
// for trees of one wide parent, of many units mixed and with units no record names, and of
// chains side by side whose every link holds more entries than one run.
#include "dirclient/ldif_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tree of the records, read from a file as the engine reads it.
bool BuildTreeOf(const std::vector<std::string>& records, LdifTree* tree) {
  const std::string path =
      (fs::temp_directory_path() / ("ldif_tree_test_" + std::to_string(getpid()) + ".ldif"))
          .string();
  {
    std::ofstream out(path, std::ios::binary);
    for (const std::string& record : records) out << record;
  }
  int fd = open(path.c_str(), O_RDONLY);
  LdifRecords read;
  uint32_t line = 0;
  std::string reason;
  int readError = 0;
  bool built = fd >= 0 &&
               ReadLdifRecords(fd, fs::file_size(path), {}, &read, &line, &reason, &readError) &&
               BuildLdifTree(&read, tree, &line, &reason);
  if (fd >= 0) close(fd);
  fs::remove(path);
  EXPECT_TRUE(built) << line << ": " << reason;
  return built;
}

// Compares the tree's numbering with a walk in tree order, each node's children in node order.
void ExpectNumberedInTreeOrder(const LdifTree& tree) {
  const uint32_t count = static_cast<uint32_t>(tree.nodes.size());
  std::vector<std::vector<uint32_t>> children(count);
  for (uint32_t n = 1; n < count; ++n) children[tree.nodes[n].parent].push_back(n);
  std::vector<uint32_t> nodeAt, end(count);
  std::vector<std::pair<uint32_t, size_t>> stack{{0, 0}};  // a number, its next child
  nodeAt.push_back(kLdifRootNode);
  while (!stack.empty()) {
    auto& [number, next] = stack.back();
    const std::vector<uint32_t>& own = children[nodeAt[number]];
    if (next == own.size()) {
      end[number] = static_cast<uint32_t>(nodeAt.size());
      stack.pop_back();
      continue;
    }
    nodeAt.push_back(own[next++]);
    stack.emplace_back(static_cast<uint32_t>(nodeAt.size() - 1), 0);
  }
  ASSERT_EQ(tree.nodeAt.size(), size_t{count});
  uint32_t parents = 0;
  for (uint32_t n = 0; n < count; ++n) {
    parents += children[n].empty() ? 0 : 1;
    ASSERT_EQ(tree.parents.Has(n), !children[n].empty()) << "node " << n;
  }
  EXPECT_EQ(tree.parentCount, parents);
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(tree.nodeAt[i], nodeAt[i]) << "number " << i;
    ASSERT_EQ(LdifSubtreeEnd(tree, i), end[i]) << "number " << i;
  }
  const size_t classCount = tree.classes.Names().size();
  ASSERT_EQ(tree.classStart.size(), classCount + 1);
  for (uint32_t c = 0; c < classCount; ++c) {
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < count; ++i)
      if (tree.nodeClasses[nodeAt[i]] == c) expected.push_back(i);
    std::vector<uint32_t> found(tree.classEntries.begin() + tree.classStart[c],
                                tree.classEntries.begin() + tree.classStart[c + 1]);
    EXPECT_EQ(found, expected) << tree.classes.Names()[c];
  }
}

std::string Record(const std::string& dn, const std::string& cls) {
  return "dn: " + dn + "\nobjectClass: " + cls + "\n\n";
}

struct Shape {
  const char* name;
  std::vector<std::string> records;
};

std::vector<Shape> Shapes() {
  std::mt19937 random(5);
  const char* const classes[] = {"User", "Device", "Group"};
  std::vector<Shape> shapes;
  // One parent of everything, its children first.
  Shape wide{"wide", {}};
  for (int i = 0; i < 70000; ++i)
    wide.records.push_back(Record("cn=" + std::to_string(i) + ",o=T", classes[i % 3]));
  wide.records.push_back(Record("o=T", "Organization"));
  shapes.push_back(wide);
  // Children of many units mixed; every tenth unit has no record.
  Shape units{"units", {}};
  std::vector<std::string> children;
  for (int u = 0; u < 3000; ++u) {
    const std::string unit = "ou=u" + std::to_string(u) + ",o=T";
    if (u % 10 != 0) units.records.push_back(Record(unit, "Unit"));
    for (int i = 0; i < 25; ++i)
      children.push_back(Record("cn=" + std::to_string(i) + "," + unit, classes[(u + i) % 3]));
  }
  std::shuffle(children.begin(), children.end(), random);
  units.records.insert(units.records.end(), children.begin(), children.end());
  units.records.insert(units.records.begin(), Record("o=T", "Organization"));
  shapes.push_back(units);
  // Chains of units side by side, each link holding many leaves, shuffled.
  Shape chain{"chains", {}};
  chain.records.push_back(Record("o=T", "Organization"));
  for (int c = 0; c < 3; ++c) {
    std::string link = "o=T";
    for (int depth = 0; depth < 14; ++depth) {
      link = "ou=d" + std::to_string(depth) + "c" + std::to_string(c) + "," + link;
      chain.records.push_back(Record(link, "Unit"));
      for (int i = 0; i < 2000; ++i)
        chain.records.push_back(Record("cn=" + std::to_string(i) + "," + link, classes[i % 3]));
    }
  }
  std::shuffle(chain.records.begin(), chain.records.end(), random);
  shapes.push_back(chain);
  return shapes;
}

TEST(LdifTreeTest, EveryShapeIsNumberedAsAWalkInTreeOrderOnAllProcessorsAndOnOne) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);  // one the process may use
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    for (const cpu_set_t* cpus : {&all, &one}) {
      ASSERT_EQ(sched_setaffinity(0, sizeof *cpus, cpus), 0);
      LdifTree tree;
      if (BuildTreeOf(shape.records, &tree)) ExpectNumberedInTreeOrder(tree);
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace

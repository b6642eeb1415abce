// gen_directory run as a program: every order of a shape holds the same entries, each order keeps
// its promise about parents, the same seed writes the same bytes, and sizes out of bounds or a
// failing output end the run with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testing/shell_test_support.h"

namespace {

// The file's records after the schema, in file order.
std::vector<std::string> Records(const std::string& ldif) {
  std::vector<std::string> records;
  size_t start = 0;
  while (start < ldif.size()) {
    size_t end = ldif.find("\n\n", start);
    if (end == std::string::npos) end = ldif.size();
    std::string record = ldif.substr(start, end - start);
    if (record.rfind("dn: ", 0) == 0 && record.rfind("dn: cn=schema\n", 0) != 0)
      records.push_back(record);
    start = end + 2;
  }
  return records;
}

std::string DnOf(const std::string& record) {
  return record.substr(4, record.find('\n') - 4);
}

std::string ParentOf(const std::string& dn) {
  size_t comma = dn.find(',');
  return comma == std::string::npos ? std::string() : dn.substr(comma + 1);
}

ShellResult Generate(const std::string& arguments) {
  return RunShell(std::string(GEN_DIRECTORY_PATH) + " " + arguments + " 2>&1");
}

TEST(GenDirectoryTest, EveryOrderOfAShapeHoldsTheSameEntriesAndKeepsItsOrder) {
  for (const char* shape : {"units", "wide", "deep"}) {
    SCOPED_TRACE(shape);
    std::string common = std::string("--entries 300 --classes 7 --depth 5 --shape ") + shape;
    ShellResult tree = Generate(common + " --order tree");
    ASSERT_EQ(tree.status, 0) << tree.output;
    std::vector<std::string> treeRecords = Records(tree.output);
    ASSERT_EQ(treeRecords.size(), 300u);
    std::vector<std::string> sortedTree = treeRecords;
    std::sort(sortedTree.begin(), sortedTree.end());
    for (const char* order : {"tree", "interleaved", "reversed", "shuffled"}) {
      SCOPED_TRACE(order);
      ShellResult run = Generate(common + " --order " + order);
      ASSERT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(Generate(common + " --order " + order).output, run.output);
      std::vector<std::string> records = Records(run.output);
      std::vector<std::string> sorted = records;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(sorted, sortedTree);
      // Where each DN is written, to compare with its parent's place.
      std::map<std::string, size_t> position;
      for (size_t i = 0; i < records.size(); ++i) position[DnOf(records[i])] = i;
      size_t parentsBefore = 0, parentsAfter = 0;
      for (size_t i = 0; i < records.size(); ++i) {
        std::string parent = ParentOf(DnOf(records[i]));
        if (parent.empty()) continue;
        ASSERT_TRUE(position.count(parent)) << DnOf(records[i]);
        (position[parent] < i ? parentsBefore : parentsAfter)++;
      }
      std::string name = order;
      if (name == "tree" || name == "interleaved") {
        EXPECT_EQ(parentsAfter, 0u);
      }
      if (name == "reversed") {
        EXPECT_EQ(parentsBefore, 0u);
        EXPECT_TRUE(std::equal(records.begin(), records.end(), treeRecords.rbegin()));
      }
      if (name != "tree") {
        EXPECT_NE(records, treeRecords);
      }
    }
  }
}

TEST(GenDirectoryTest, ShapesAndSeeds) {
  auto depthOf = [](const std::string& dn) { return std::count(dn.begin(), dn.end(), ',') + 1; };
  std::vector<std::string> deep = Records(Generate("--entries 200 --shape deep --depth 40").output);
  ptrdiff_t deepest = 0;
  for (const std::string& record : deep) deepest = std::max(deepest, depthOf(DnOf(record)));
  EXPECT_EQ(deepest, 41);  // the organization and a chain of 40 units
  for (const std::string& record : Records(Generate("--entries 200 --shape wide").output))
    EXPECT_LE(depthOf(DnOf(record)), 2);
  EXPECT_NE(Generate("--entries 50 --seed 1").output, Generate("--entries 50 --seed 2").output);
}

TEST(GenDirectoryTest, RefusesWhatItCannotWrite) {
  const char* refused[] = {
      "--entries 100000001", "--shape units --depth 65", "--shape deep --depth 20001",
      "--order sideways", "--shape round", "--entries",
      // Counts are positive whole numbers, written as digits alone.
      "--entries -5", "--entries 0", "--entries ' 7'", "--entries +3", "--entries 7x",
      "--entries ''", "--entries 18446744073709551621", "--classes 0"};
  for (const char* arguments : refused) {
    SCOPED_TRACE(arguments);
    ShellResult run = Generate(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("gen_directory"), std::string::npos);
  }
  // A full disk ends the run at once, not after writing every entry.
  ShellResult full = Generate("--entries 1000000 --output /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.output.find("cannot write"), std::string::npos);
}

}  // namespace

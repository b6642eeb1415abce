// The code page tables: finding, checking and using them.
#include "dirclient/nls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "dirclient/clean_text.h"
#include "dirclient/dirclient.h"

namespace {

namespace fs = std::filesystem;

const char* const kTableNames[] = {"UNI_437.001", "UNI_COL.001", "UNI_MON.001", "437_UNI.001"};

class NlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nls_test_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "first");
    fs::create_directories(root_ / "second");
  }
  void TearDown() override {
    FreeCodePageTables();
    fs::remove_all(root_);
  }
  void CopyTables(const fs::path& to) {
    for (const char* name : kTableNames)
      fs::copy_file(fs::path(DIRCLIENT_TEST_NLS_DIR) / name, to / name);
  }
  DirStatus Load(int32_t codePage = 437) {
    message_.clear();
    return LoadCodePageTables(1, codePage,
                              {(root_ / "first").string(), (root_ / "second").string()}, &message_);
  }
  fs::path root_;
  std::string message_;
};

TEST_F(NlsTest, LoadsTheFourTablesFromTheFirstFolderThatHasEach) {
  EXPECT_EQ(Load(), kDirErrUnicodeTables);
  EXPECT_NE(message_.find("UNI_437.001: not found"), std::string::npos) << message_;
  CopyTables(root_ / "second");
  EXPECT_EQ(Load(), kDirSuccess) << message_;
  EXPECT_TRUE(CodePageTablesLoaded());
  // A code page without tables fails whole: nothing stays loaded.
  EXPECT_EQ(Load(850), kDirErrUnicodeTables);
  EXPECT_FALSE(CodePageTablesLoaded());
}

TEST_F(NlsTest, DamagedOrWrongFilesAreRefusedEvenWhenAGoodOneFollows) {
  CopyTables(root_ / "second");
  struct Damage {
    const char* file;
    void (*apply)(const fs::path&);
    const char* reason;
  } damages[] = {
      {"437_UNI.001", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 5); },
       "cut short"},
      {"UNI_437.001",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40);
         f.put('\x7f');
       },
       "checksum"},
      {"UNI_COL.001",
       [](const fs::path& p) {
         fs::copy_file(fs::path(DIRCLIENT_TEST_NLS_DIR) / "UNI_MON.001", p,
                       fs::copy_options::overwrite_existing);
       },
       "another kind"},
      {"UNI_MON.001", [](const fs::path& p) { std::ofstream(p) << "hello"; },
       "not a code page table"},
  };
  for (const Damage& damage : damages) {
    fs::remove_all(root_ / "first");
    fs::create_directories(root_ / "first");
    CopyTables(root_ / "first");
    damage.apply(root_ / "first" / damage.file);
    EXPECT_EQ(Load(), kDirErrUnicodeTables) << damage.file;
    EXPECT_NE(message_.find(damage.file), std::string::npos) << message_;
    EXPECT_NE(message_.find(damage.reason), std::string::npos) << message_;
  }
}

TEST_F(NlsTest, ConvertsBetweenUtf8AndTheCodePage) {
  CopyTables(root_ / "first");
  for (const char* name : {"UNI_850.001", "850_UNI.001"})
    fs::copy_file(fs::path(DIRCLIENT_TEST_NLS_DIR) / name, root_ / "first" / name);
  // Søren Jürgen: ø is in 850 (0x9B) and not in 437; ü is 0x81 in both.
  const std::string utf8 = "S\xC3\xB8ren J\xC3\xBCrgen \xE2\x82\xAC";
  struct Case {
    int32_t codePage;
    const char* local;
  } cases[] = {{437, "S?ren J\x81rgen ?"}, {850, "S\x9Bren J\x81rgen ?"}};
  for (const Case& c : cases) {
    ASSERT_EQ(Load(c.codePage), kDirSuccess) << message_;
    char area[64];
    Utf8ToLocal(utf8, area, sizeof area);
    EXPECT_STREQ(area, c.local) << c.codePage;
    std::string back;
    LocalToUtf8("J\x81rgen", &back);
    EXPECT_EQ(back, "J\xC3\xBCrgen");
    // Cut to the area, always terminated.
    char small[4] = {'x', 'x', 'x', 'x'};
    Utf8ToLocal(utf8, small, 3);
    EXPECT_EQ(std::string(small, 3), std::string(c.local, 2) + '\0');
    EXPECT_EQ(small[3], 'x');
    // Long runs of ASCII around the characters converted, cut at every length.
    const std::string ascii = "0123456789abcdefghij";
    const std::string longText = ascii + utf8 + ascii.substr(3) + "\xC3\xBC" + ascii;
    const std::string longLocal = ascii + c.local + ascii.substr(3) + "\x81" + ascii;
    for (size_t areaBytes = 1; areaBytes <= longLocal.size() + 2; ++areaBytes) {
      std::string cut(areaBytes + 1, 'x');
      Utf8ToLocal(longText, cut.data(), areaBytes);
      EXPECT_EQ(cut, longLocal.substr(0, areaBytes - 1) + '\0' +
                         std::string(areaBytes - std::min(areaBytes - 1, longLocal.size()), 'x'))
          << c.codePage << " in " << areaBytes;
    }
  }
}

// The one pass that hands a directory text to the program gives what its three steps give, for
// controls, C1 controls, characters the code page shows on control codes, malformed and overlong
// sequences, characters beyond the code page, next to runs of ASCII, at every cut; and it never
// writes past its area.
TEST_F(NlsTest, ATextHandedToTheProgramIsConvertedInOnePassAsInThreeSteps) {
  CopyTables(root_ / "first");
  ASSERT_EQ(Load(), kDirSuccess) << message_;
  auto threeSteps = [](const std::string& utf8, size_t areaBytes) {
    std::string cleaned;
    ReplaceControlCharacters(utf8, &cleaned);
    std::string area(areaBytes, '\0');
    Utf8ToLocal(cleaned, area.data(), areaBytes);
    area.resize(std::strlen(area.c_str()));
    for (char& c : area)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return area;
  };
  auto check = [&](const std::string& utf8, size_t areaBytes) {
    std::string area(areaBytes + 16, 'x');
    Utf8ToLocalWithoutControls(utf8, area.data(), areaBytes);
    EXPECT_EQ(area.substr(areaBytes), std::string(16, 'x'));
    EXPECT_EQ(std::string(area.c_str()), threeSteps(utf8, areaBytes))
        << testing::PrintToString(utf8) << " in " << areaBytes;
  };
  const std::string ascii = "0123456789abcdefghij";
  const char* const pieces[] = {
      "Smile\xE2\x98\xBA",  // U+263A: the code 1
      "House\xE2\x8C\x82",  // U+2302: the code 0x7F
      "\xC2\x9B"
      "2J",  // a C1 control
      "Row\nUser\t\x1B[31m\x7F",
      "S\xC3\xB8ren J\xC3\xBCrgen caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "over\xC0\xA0long\xE0\x82\x85",  // a blank and a C1 control written long
      "nul\xC0\x80"
      "after",                    // a NUL written long: the text ends there
      "bad\xE2\xC2\x85\xE2\x82",  // cut short, a C1 control inside, at the end
      "stray\x80\xBF\xFF\xFE",
  };
  for (const char* piece : pieces) {
    const std::string text = ascii + piece + ascii;
    for (size_t areaBytes = 1; areaBytes <= text.size() + 2; ++areaBytes) check(text, areaBytes);
  }
  // Mixtures of the bytes that matter, at random cuts.
  const unsigned char bytes[] = {'a',  ' ',  0x01, 0x1B, 0x7F, 0xC2, 0x80, 0x85, 0x9B, 0xA0,
                                 0xC3, 0xA9, 0xE2, 0x98, 0xBA, 0x8C, 0x82, 0xF0, 0x9F, 0xC0};
  std::mt19937 random(13);
  for (int i = 0; i < 4000; ++i) {
    std::string text(random() % 80, 'a');
    for (char& c : text) c = static_cast<char>(bytes[random() % sizeof bytes]);
    check(text, 1 + random() % 90);
  }
}

}  // namespace

namespace {

// Typed text in a character set, to code page 437: what the code page lacks, and bytes that are
// not text in the character set, become '?'.
TEST_F(NlsTest, TypedTextComesIntoTheCodePageFromItsCharacterSet) {
  CopyTables(root_ / "first");
  ASSERT_EQ(Load(), kDirSuccess) << message_;
  const struct {
    const char* typed;
    const char* charset;
    const char* local;
  } cases[] = {
      {"Zo\xc3\xab Class", "UTF-8", "Zo\x89 Class"},
      {"Zo\xeb Class", "ISO-8859-1", "Zo\x89 Class"},
      {"\xc5\xbd\xc3\xa9", "UTF-8", "?\x82"},  // Ž is not in the code page, é is
      {"a\xff"
       "b",
       "UTF-8", "a?b"},
      {"a\xff"
       "b",
       "UTF-16", "??"},                               // odd bytes: not UTF-16 text
      {"caf\xc3\xa9", "no-such-charset", "caf\x82"},  // an unknown set: taken as UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    char area[16];
    DirTypedTextToLocal(c.typed, c.charset, area, sizeof area);
    EXPECT_STREQ(area, c.local);
  }
  char small[4];
  DirTypedTextToLocal("Zo\xc3\xab Class", "UTF-8", small, sizeof small);
  EXPECT_STREQ(small, "Zo\x89");
}

}  // namespace

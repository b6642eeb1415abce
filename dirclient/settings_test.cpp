// NET.CFG: what is read from it and how its mistakes are reported.
#include "dirclient/settings.h"

#include <gtest/gtest.h>

namespace {

TEST(SettingsTest, ReadsEveryKeyInEitherCaseWithQuotesAndComments) {
  const char* text =
      "\xEF\xBB\xBF; the workstation's settings, after a byte order mark\n"
      "# another comment\n"
      "\n"
      "  directory = \"my dir/tree.ldif\"  ; quoted, with a blank\n"
      "Name   Context = OU=Sales.O=Acme\r\n"
      "COUNTRY = 049\n"
      "CODE PAGE = 850 # Western Europe\n"
      "BIND DN = cn=reader,o=Acme\n"
      "BIND PASSWORD FILE = secret.txt\n"
      "SASL MECH = EXTERNAL\n"
      "START TLS = yes\n"
      "TIMEOUT = 30\n"
      "SCHEMA = core.schema,  /abs/my classes.ldif ,x\n";
  RequesterSettings settings;
  std::string message;
  ASSERT_TRUE(ParseRequesterSettings(text, "/etc/objtally/NET.CFG", &settings, &message))
      << message;
  EXPECT_EQ(settings.configFolder, "/etc/objtally");
  EXPECT_EQ(settings.directory, "my dir/tree.ldif");
  // The two comments and the empty line before it count too.
  EXPECT_EQ(settings.directoryLine, 4);
  // This line ends in CR and LF; the CR must not reach the value.
  EXPECT_EQ(settings.nameContext, "OU=Sales.O=Acme");
  // Read as decimal in spite of the leading zero.
  EXPECT_EQ(settings.country, 49);
  EXPECT_EQ(settings.codePage, 850);
  EXPECT_EQ(settings.bindDn, "cn=reader,o=Acme");
  EXPECT_EQ(settings.bindPasswordFile, "secret.txt");
  EXPECT_EQ(settings.saslMech, "EXTERNAL");
  EXPECT_TRUE(settings.startTls);
  EXPECT_EQ(settings.timeoutSeconds, 30);
  // Blanks around the commas go, the one inside "my classes.ldif" stays.
  EXPECT_EQ(settings.schemaFiles,
            (std::vector<std::string>{"core.schema", "/abs/my classes.ldif", "x"}));
  EXPECT_EQ(settings.schemaLine, 13);
  // A relative path is taken from the folder of NET.CFG, not from the current directory; an
  // absolute one is left alone.
  EXPECT_EQ(ResolveSettingsPath(settings, settings.directory), "/etc/objtally/my dir/tree.ldif");
  EXPECT_EQ(ResolveSettingsPath(settings, "/abs.ldif"), "/abs.ldif");
}

TEST(SettingsTest, DefaultsWhenOnlyTheDirectoryIsGiven) {
  RequesterSettings settings;
  std::string message;
  ASSERT_TRUE(ParseRequesterSettings("DIRECTORY=a.ldif", "NET.CFG", &settings, &message));
  EXPECT_EQ(settings.country, 1);
  EXPECT_EQ(settings.codePage, 437);
  // 0 says that the key was absent, as the parser counts lines from 1.
  EXPECT_EQ(settings.nameContextLine, 0);
  EXPECT_FALSE(settings.startTls);
}

TEST(SettingsTest, MistakesNameTheFileTheLineAndTheReason) {
  using namespace std::string_view_literals;
  // message is only the start of the expected text, so a case can leave out the examples that
  // follow. text is a string_view because one case holds a NUL byte: its sv literal keeps the full
  // length, where a plain literal would end at the NUL.
  struct Case {
    std::string_view text;
    const char* message;
  } cases[] = {
      {"NAME CONTEXT = O=Acme\n", "NET.CFG: no DIRECTORY line"},
      {"DIRECTORY = a\nDIRECTROY = b\n", "NET.CFG:2: unknown key DIRECTROY"},
      {"DIRECTORY = a\njust words\n", "NET.CFG:2: expected KEY = value"},
      {"DIRECTORY = \"a\n", "NET.CFG:1: a quoted value without its closing quote"},
      {"DIRECTORY = \"a\" b\n", "NET.CFG:1: text after the closing quote"},
      {"DIRECTORY =\n", "NET.CFG:1: DIRECTORY needs a value"},
      {"DIRECTORY = a\nCOUNTRY = 1\n", "NET.CFG:2: COUNTRY needs three digits"},
      {"DIRECTORY = a\nCODE PAGE = latin\n", "NET.CFG:2: CODE PAGE needs a code page number"},
      {"DIRECTORY = a\nSTART TLS = maybe\n", "NET.CFG:2: START TLS needs yes or no"},
      {"DIRECTORY = a\nTIMEOUT = -1\n", "NET.CFG:2: TIMEOUT needs a number of seconds"},
      {"DIRECTORY = a\n\nDIRECTORY = b\n", "NET.CFG:3: DIRECTORY given twice (first on line 1)"},
      {"DIRECTORY = a\n\0\n"sv, "NET.CFG:2: a NUL byte"},
      {"DIRECTORY = a\nSCHEMA = a.schema,\n", "NET.CFG:2: SCHEMA needs file names separated"},
      {"DIRECTORY = a\nSCHEMA = , a.schema\n", "NET.CFG:2: SCHEMA needs file names separated"},
      {"DIRECTORY = a\nSCHEMA =\n", "NET.CFG:2: SCHEMA needs a value"},
  };
  // settings and message are new for each case, so nothing left by one can satisfy the next.
  for (const Case& c : cases) {
    RequesterSettings settings;
    std::string message;
    EXPECT_FALSE(ParseRequesterSettings(c.text, "NET.CFG", &settings, &message)) << c.text;
    // rfind with position 0 looks only at the very start, so 0 means the message begins with the
    // expected text and anything else fails.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << "got: " << message;
  }
}

}  // namespace

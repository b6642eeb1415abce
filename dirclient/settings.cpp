// NET.CFG: lines of KEY = value; keys in either letter case, values optionally quoted; lines
// whose first character is ';' or '#' are comments, and so is the rest of a line after a blank
// and one of them.
#include "dirclient/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dirclient/clean_text.h"
#include "dirclient/regular_file.h"

namespace {

constexpr size_t kMaxSettingsBytes = 1 << 20;
constexpr size_t kMaxValueBytes = 4096;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Upper-cased, with runs of blanks inside as one space: "name   context" is "NAME CONTEXT".
std::string NormalKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == ' ' || c == '\t') {
      // Blanks in front are dropped, but a run at the end stays as one space, so keys are trimmed
      // before they come here.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  }
  return out;
}

// maxDigits is what keeps the int32_t from overflowing: callers pass at most 6, and 999999 fits,
// while ten digits might not. Only digits are taken, so a sign fails. *value is written on success
// alone.
bool ParseNumber(std::string_view text, size_t maxDigits, int32_t* value) {
  if (text.empty() || text.size() > maxDigits) return false;
  int32_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

bool ParseYesNo(std::string_view text, bool* value) {
  std::string word = NormalKey(text);
  if (word == "YES" || word == "ON" || word == "TRUE" || word == "1") {
    *value = true;
    return true;
  }
  if (word == "NO" || word == "OFF" || word == "FALSE" || word == "0") {
    *value = false;
    return true;
  }
  return false;
}

std::string LineMessage(const std::string& path, int32_t line, const std::string& reason) {
  return path + ":" + std::to_string(line) + ": " + reason;
}

}  // namespace

// Works line by line and stops at the first mistake. Everything goes into a local result that is
// moved to *settings at the very end, so a failed call leaves the caller's settings as they were.
// The line fields also mark which keys were seen: lines count from 1, so 0 means not yet.
bool ParseRequesterSettings(std::string_view text, const std::string& path,
                            RequesterSettings* settings, std::string* message) {
  RequesterSettings result;
  result.configPath = path;
  size_t slash = path.rfind('/');
  // "NET.CFG" gives ".", "/NET.CFG" gives "/" and "/etc/objtally/NET.CFG" gives "/etc/objtally".
  result.configFolder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);

  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte order mark
  std::string schemaList;
  int32_t lineNumber = 0;
  while (!text.empty()) {
    // Counted before any line is skipped, so that blank and comment lines keep the numbers in step
    // with the file.
    ++lineNumber;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Looked for before comments are skipped, so a NUL inside a comment is refused too.
    if (line.find('\0') != std::string_view::npos) {
      *message = LineMessage(path, lineNumber, "a NUL byte: this is not a text file");
      return false;
    }
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      *message = LineMessage(path, lineNumber, "expected KEY = value");
      return false;
    }
    std::string key = NormalKey(Trim(line.substr(0, equals)));
    std::string_view value = Trim(line.substr(equals + 1));
    // Between quotes, blanks, ';' and '#' are kept as they stand. The next quote ends the value;
    // there is no escape for one inside it.
    if (!value.empty() && value[0] == '"') {
      size_t close = value.find('"', 1);
      if (close == std::string_view::npos) {
        *message = LineMessage(path, lineNumber, "a quoted value without its closing quote");
        return false;
      }
      std::string_view rest = Trim(value.substr(close + 1));
      if (!rest.empty() && rest[0] != ';' && rest[0] != '#') {
        *message = LineMessage(path, lineNumber, "text after the closing quote");
        return false;
      }
      value = value.substr(1, close - 1);
    } else {
      // Starts at 1 to look at the character before: a;b stays whole, 850 # Western Europe becomes
      // 850.
      for (size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
          value = Trim(value.substr(0, i));
          break;
        }
      }
      // Trim has removed the blank in front of a mark that comes first, so the loop above misses
      // it; such a value is all comment.
      if (!value.empty() && (value[0] == ';' || value[0] == '#')) value = {};
    }
    if (value.size() > kMaxValueBytes) {
      *message = LineMessage(path, lineNumber, key + ": the value is too long");
      return false;
    }

    struct TextKey {
      const char* name;
      std::string* value;
      int32_t* line;
    };
    const TextKey textKeys[] = {
        {"DIRECTORY", &result.directory, &result.directoryLine},
        {"NAME CONTEXT", &result.nameContext, &result.nameContextLine},
        {"BIND DN", &result.bindDn, &result.bindDnLine},
        {"BIND PASSWORD FILE", &result.bindPasswordFile, &result.bindPasswordFileLine},
        {"SASL MECH", &result.saslMech, &result.saslMechLine},
        {"SCHEMA", &schemaList, &result.schemaLine},
    };
    int32_t* keyLine = nullptr;
    std::string* keyText = nullptr;
    for (const TextKey& candidate : textKeys) {
      if (key == candidate.name) {
        keyLine = candidate.line;
        keyText = candidate.value;
      }
    }
    // Keys whose value is not plain text only get their line field here; keyText stays null and
    // the chain below reads the value. A new key of this sort needs an entry in both places.
    if (key == "COUNTRY") keyLine = &result.countryLine;
    if (key == "CODE PAGE") keyLine = &result.codePageLine;
    if (key == "START TLS") keyLine = &result.startTlsLine;
    if (key == "TIMEOUT") keyLine = &result.timeoutLine;
    if (keyLine == nullptr) {
      *message = LineMessage(path, lineNumber, "unknown key " + QuotedForMessage(key));
      return false;
    }
    if (*keyLine != 0) {
      *message = LineMessage(path, lineNumber,
                             key + " given twice (first on line " + std::to_string(*keyLine) + ")");
      return false;
    }
    *keyLine = lineNumber;
    bool valid = true;
    const char* expected = "";
    if (keyText != nullptr) {
      keyText->assign(value);
      valid = !value.empty() || key == "BIND DN";
      expected = "a value";
    } else if (key == "COUNTRY") {
      // ParseNumber only limits the length from above, so the size test is what refuses 1 or 01;
      // 001 gives 1.
      valid = value.size() == 3 && ParseNumber(value, 3, &result.country);
      expected = "three digits such as 001";
    } else if (key == "CODE PAGE") {
      // Five digits reach 99999, hence the upper bound; the range is looked at only once the
      // number has parsed.
      valid = ParseNumber(value, 5, &result.codePage) && result.codePage > 0 &&
              result.codePage <= 65535;
      expected = "a code page number such as 437";
    } else if (key == "START TLS") {
      valid = ParseYesNo(value, &result.startTls);
      expected = "yes or no";
    } else if (key == "TIMEOUT") {
      valid = ParseNumber(value, 6, &result.timeoutSeconds);
      expected = "a number of seconds";
    }
    // An empty list has failed already and skips this, which keeps its message at "a value".
    if (key == "SCHEMA" && valid) {
      // file [, file ...]
      for (size_t start = 0; start <= schemaList.size();) {
        // Without a further comma the piece runs to the end. For "a.schema," the comma is at 8 and
        // start becomes 9, the length, so the loop runs once more, finds an empty piece and
        // refuses the line.
        size_t comma = std::min(schemaList.find(',', start), schemaList.size());
        std::string_view file = Trim(std::string_view(schemaList).substr(start, comma - start));
        if (file.empty()) valid = false;
        result.schemaFiles.emplace_back(file);
        start = comma + 1;
      }
      expected = "file names separated by commas";
    }
    if (!valid) {
      *message = LineMessage(path, lineNumber, key + " needs " + expected);
      return false;
    }
  }
  if (result.directoryLine == 0) {
    *message = path + ": no DIRECTORY line naming the directory";
    return false;
  }
  *settings = std::move(result);
  return true;
}

// The order is the order of precedence. An empty programFolder, or HOME unset or empty, leaves
// that folder out; an empty one would otherwise turn into a path from the root.
std::vector<std::string> SettingsFolders(const std::string& programFolder) {
  std::vector<std::string> folders = {"."};
  if (!programFolder.empty()) folders.push_back(programFolder);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0')
    folders.push_back(std::string(home) + "/.config/objtally");
  folders.push_back("/etc/objtally");
  return folders;
}

// The first NET.CFG found decides alone: settings from several folders are not merged, and a
// mistake in it ends the search.
bool LoadRequesterSettings(const std::string& programFolder, RequesterSettings* settings,
                           std::string* message) {
  for (const std::string& folder : SettingsFolders(programFolder)) {
    std::string path = folder + "/NET.CFG";
    // Only a NET.CFG that is not there lets the search go on: one that is there and cannot be
    // read is the user's settings all the same, and the run stops on it.
    struct stat link;
    // lstat does not follow a link, so a dangling one counts as there and is reported below
    // instead of being passed over.
    if (lstat(path.c_str(), &link) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      *message = path + ": cannot be read: " + std::strerror(errno);
      return false;
    }
    std::string text, why;
    if (!ReadRegularFile(path, kMaxSettingsBytes, &text, &why)) {
      // Matches the text ReadRegularFile gives as its reason, so the two wordings have to stay the
      // same.
      if (why == "too large")
        *message = path + ": too large for a settings file";
      else if (struct stat target;
               S_ISLNK(link.st_mode) && stat(path.c_str(), &target) != 0 && errno == ENOENT)
        *message = path + ": cannot be read: a link to a file that does not exist";
      else
        *message = path + ": cannot be read: " + why;
      return false;
    }
    return ParseRequesterSettings(text, path, settings, message);
  }
  *message = "NET.CFG: not found in the current directory, beside the program (" +
             (programFolder.empty() ? std::string("unknown") : programFolder) +
             "), in ~/.config/objtally or in /etc/objtally";
  return false;
}

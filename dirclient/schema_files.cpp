// Schema files: the object class definitions of OpenLDAP's two schema forms and of LDIF
// subschema entries.
#include "dirclient/schema_files.h"

#include <cstddef>
#include <string>

#include "dirclient/base64.h"
#include "dirclient/regular_file.h"

namespace {

// 16 MiB: 16 << 20 is 16,777,216 bytes, and a file of exactly that size is still read.
constexpr size_t kMaxSchemaFileBytes = 16 << 20;

// Only the text is folded to lower case, so word must be given in lower case. This is a prefix
// test: what follows the word is left to the caller, which checks a length or the next character.
bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The file's lines without their line ends.
std::vector<std::string_view> LinesOf(std::string_view text) {
  // The lines are views into text, which must outlive them. "a\r\nb" gives "a" and "b", and a
  // final line end adds no empty line after it. Empty lines in between are kept, because the
  // parsers derive line numbers from the index.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Takes the line counted from 1, so callers add one to their index.
std::string Where(const std::string& path, size_t line) {
  return path + ":" + std::to_string(line) + ": ";
}

// Appends only a definition that parsed whole. Classes appended before a malformed one stay in
// *classes, so a caller that gets false must not take the list as complete.
bool AddDefinition(std::string_view description, const std::string& path, size_t line,
                   std::vector<SchemaClass>* classes, std::string* message) {
  SchemaClass parsed;
  std::string error;
  if (!ParseSchemaClass(description, &parsed, &error)) {
    *message = Where(path, line) + "a class definition is malformed: " + error;
    return false;
  }
  classes->push_back(std::move(parsed));
  return true;
}

// OpenLDAP's .schema form: a line that starts with a blank continues the one before; comment
// lines start with '#'. Only objectclass definitions are read.
bool ParseSchemaForm(const std::vector<std::string_view>& lines, const std::string& path,
                     std::vector<SchemaClass>* classes, std::string* message) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line[0] == '#' || IsBlank(line[0])) continue;
    // 11 is the length of "objectclass". Asking for a blank right after it keeps longer words such
    // as "objectclasses" out, and the size test comes first so that line[11] exists.
    if (!StartsWithWord(line, "objectclass") || line.size() == 11 || !IsBlank(line[11])) continue;
    std::string description(line.substr(11));
    // Errors name the line where the definition starts, although the loop below moves i to its
    // last line.
    size_t first = i;
    // Empty lines and comments do not end a definition; only a line starting with some other
    // character does. The loop stops on the last line it took, so the outer ++i lands on the next
    // definition.
    while (i + 1 < lines.size() &&
           (lines[i + 1].empty() || lines[i + 1][0] == '#' || IsBlank(lines[i + 1][0]))) {
      ++i;
      if (!lines[i].empty() && lines[i][0] != '#') description.append(" ").append(lines[i]);
    }
    if (!AddDefinition(description, path, first + 1, classes, message)) return false;
  }
  return true;
}

// LDIF: folded lines joined, comments skipped, olcObjectClasses and objectClasses values read
// (the "{n}" that orders olc values left out).
bool ParseLdifForm(const std::vector<std::string_view>& lines, const std::string& path,
                   std::vector<SchemaClass>* classes, std::string* message) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A line that starts with a space here continues a comment or follows an empty line, since the
    // loop below takes up the continuations of all other lines. It is skipped with them.
    if (line.empty() || line[0] == '#' || line[0] == ' ') continue;
    size_t first = i;
    std::string logical(line);
    // Only the one space that marks the fold is dropped and nothing is put in its place, so
    // "STRUC" and " TURAL" join to "STRUCTURAL".
    while (i + 1 < lines.size() && !lines[i + 1].empty() && lines[i + 1][0] == ' ')
      logical.append(lines[++i].substr(1));
    size_t colon = logical.find(':');
    if (colon == std::string::npos) {
      // A lone "-" separates the changes of an LDIF modify record and carries no value.
      if (logical == "-") continue;
      *message = Where(path, first + 1) + "a line without ':'";
      return false;
    }
    // Attribute options are cut off as well: "objectClasses;x-a: ..." has the name
    // "objectClasses". A colon is known to be present, so the search always finds an end.
    std::string_view name = std::string_view(logical).substr(0, logical.find_first_of(":;"));
    // The lengths turn the prefix test into a whole-name comparison, in upper or lower case.
    // Without them, any attribute that merely starts with one of these names would be parsed as a
    // class definition.
    if (!(name.size() == 16 && StartsWithWord(name, "olcobjectclasses")) &&
        !(name.size() == 13 && StartsWithWord(name, "objectclasses")))
      continue;
    std::string_view value = std::string_view(logical).substr(colon + 1);
    std::string decoded;
    // A second colon marks a base64 value. The view is then pointed at decoded, which is declared
    // outside this block so that it lives until the definition is parsed.
    if (!value.empty() && value[0] == ':') {
      if (!DecodeBase64(value.substr(1), &decoded)) {
        *message = Where(path, first + 1) + "a bad base64 value";
        return false;
      }
      value = decoded;
    }
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    // "{0}( 1.2 NAME 'x' )" becomes "( 1.2 NAME 'x' )". This comes after the decoding, so an
    // encoded value may carry the number too.
    if (!value.empty() && value[0] == '{') {
      size_t close = value.find('}');
      if (close != std::string_view::npos) value.remove_prefix(close + 1);
    }
    if (!AddDefinition(value, path, first + 1, classes, message)) return false;
  }
  return true;
}

}  // namespace

bool ParseSchemaFileText(std::string_view text, const std::string& path,
                         std::vector<SchemaClass>* classes, std::string* message) {
  // A UTF-8 byte order mark would otherwise hide a "dn:" on the first line and send an LDIF file
  // to the wrong parser.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // ParseSchemaClass hands libldap a NUL-terminated string, so a NUL inside a definition would end
  // it early there.
  if (text.find('\0') != std::string_view::npos) {
    *message = path + ": a NUL byte: this is not a schema file";
    return false;
  }
  std::vector<std::string_view> lines = LinesOf(text);
  // The first line that is not empty, a comment or blank-led decides the form for the whole file.
  // A file without such a line is read in the .schema form, gives no classes and succeeds.
  bool ldif = false;
  for (std::string_view line : lines) {
    if (line.empty() || line[0] == '#' || IsBlank(line[0])) continue;
    ldif = StartsWithWord(line, "dn:") || StartsWithWord(line, "version:");
    break;
  }
  return ldif ? ParseLdifForm(lines, path, classes, message)
              : ParseSchemaForm(lines, path, classes, message);
}

bool ReadSchemaFiles(const RequesterSettings& settings, std::vector<SchemaClass>* classes,
                     std::string* message) {
  // Stops at the first file that fails; the classes of the files before it have already been
  // appended.
  for (const std::string& file : settings.schemaFiles) {
    const std::string path = ResolveSettingsPath(settings, file);
    const std::string where =
        settings.configPath + ":" + std::to_string(settings.schemaLine) + ": SCHEMA " + path + ": ";
    // Read without waiting, so that a named pipe cannot stall the start.
    std::string text;
    std::string why;
    if (!ReadRegularFile(path, kMaxSchemaFileBytes, &text, &why)) {
      *message = where + (why == "too large" ? "too large for a schema file" : why);
      return false;
    }
    if (!ParseSchemaFileText(text, path, classes, message)) return false;
  }
  return true;
}

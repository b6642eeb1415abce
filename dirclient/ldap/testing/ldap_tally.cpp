/*
 * Counts a live server's entries by parsing the text of three ldapsearch runs: the root DSE gives
 * the subschema's DN, the subschema gives the class descriptions, and the search from base gives
 * each entry's DN and classes. The descriptions become a Schema map, which must be filled before
 * entries are read, because choosing an entry's class follows the superior links in it. Class
 * names are lower-cased on the way in, so map keys and comparisons need no case handling.
 * DnAsDottedName stands apart and works on a DN's text alone.
 */
#include "dirclient/ldap/testing/ldap_tally.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace {

enum class Kind { kStructural, kAuxiliary, kAbstract };

// Stored as a full copy under each of its names, while name keeps the schema's own spelling for
// reports.
struct SchemaClass {
  std::string name;
  std::vector<std::string> superiors;  // lower case
  Kind kind = Kind::kStructural;       // RFC 4512: structural unless said otherwise
};

using Schema = std::map<std::string, SchemaClass>;  // by every lower-case name of the class

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char holds for bytes above 127, hence
  // the unsigned cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gathers six bits per character and writes a byte whenever eight are waiting. "TWFu" gives 19,
// 22, 5, 46: after two characters 12 bits are held, the top eight are 'M', four stay for the next
// byte, and the result is "Man".
std::string DecodeBase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else
      continue;  // padding and white space
    // bits is never cleared: old bits fall off the top of the unsigned value, and the mask below
    // hides those already written.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// One "name: value" or "name:: base64" line of unwrapped LDIF; false for other lines.
bool SplitLine(const std::string& line, std::string* name, std::string* value) {
  const size_t colon = line.find(':');
  // Comment lines must go first, since ldapsearch's "# filter: ..." holds a colon too and would
  // pass for a value.
  if (colon == std::string::npos || line.empty() || line[0] == '#') return false;
  *name = Lower(line.substr(0, colon));
  // "cn: Ann" and "cn:: QW5u" both end as name "cn" and value "Ann"; the second colon is what
  // marks base64.
  size_t start = colon + 1;
  const bool encoded = start < line.size() && line[start] == ':';
  if (encoded) ++start;
  while (start < line.size() && line[start] == ' ') ++start;
  *value = encoded ? DecodeBase64(line.substr(start)) : line.substr(start);
  return true;
}

// Splits an RFC 4512 object class description into parentheses, quoted strings and words.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(' || c == ')' || c == '$') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (c == '\'') {
      // The token keeps its opening quote and drops the closing one. A parenthesis or keyword
      // inside a quoted text thus stays part of one token, and a name such as 'person' can be told
      // from a bare word.
      const size_t end = text.find('\'', i + 1);
      // Without a closing quote the rest of the text becomes the token, and i lands past the end,
      // which stops the loop.
      const size_t stop = end == std::string::npos ? text.size() : end;
      tokens.push_back("'" + text.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else {
      // The first character is none of the delimiters, so the word is at least one character long
      // and the outer loop moves on.
      size_t end = i;
      while (end < text.size() && text[end] != ' ' && text[end] != '(' && text[end] != ')' &&
             text[end] != '$')
        ++end;
      tokens.push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

// The values after a keyword: one token, or a parenthesised list; *at moves past them.
std::vector<std::string> Values(const std::vector<std::string>& tokens, size_t* at) {
  std::vector<std::string> values;
  if (*at >= tokens.size()) return values;
  // "SUP top" takes this way and yields one value; "SUP ( a $ b )" goes through the loop below and
  // yields a and b.
  if (tokens[*at] != "(") {
    values.push_back(tokens[(*at)++]);
    return values;
  }
  for (++*at; *at < tokens.size() && tokens[*at] != ")"; ++*at)
    if (tokens[*at] != "$") values.push_back(tokens[*at]);
  // Steps over the ")". If the list was never closed, *at ends beyond tokens.size(), so callers
  // compare with < and not with equality.
  ++*at;
  return values;
}

// Reads one description, such as "( 1.2.3 NAME ( 'a' 'b' ) SUP top AUXILIARY MAY cn )", and files
// it under both "a" and "b". False when it does not open with a parenthesis, is too short or has
// no name.
bool AddClassDescription(const std::string& description, Schema* schema) {
  const std::vector<std::string> tokens = Tokens(description);
  if (tokens.size() < 3 || tokens.front() != "(") return false;
  SchemaClass parsed;
  std::vector<std::string> names;
  size_t at = 2;  // past "(" and the numeric OID
  while (at < tokens.size() && tokens[at] != ")") {
    const std::string keyword = tokens[at++];
    if (keyword == "NAME") {
      // substr(1) removes the opening quote that Tokens leaves on.
      for (const std::string& name : Values(tokens, &at)) names.push_back(name.substr(1));
    } else if (keyword == "SUP") {
      for (const std::string& superior : Values(tokens, &at))
        parsed.superiors.push_back(Lower(superior));
    } else if (keyword == "STRUCTURAL") {
      parsed.kind = Kind::kStructural;
    } else if (keyword == "AUXILIARY") {
      parsed.kind = Kind::kAuxiliary;
    } else if (keyword == "ABSTRACT") {
      parsed.kind = Kind::kAbstract;
    } else if (keyword != "OBSOLETE") {
      // The values are still consumed, or an attribute name in a MUST list would be read as the
      // next keyword.
      Values(tokens, &at);  // DESC, MUST, MAY, X-...: not needed here
    }
  }
  // Entries refer to their classes by name here, so a class without one could not be looked up.
  if (names.empty()) return false;
  parsed.name = names.front();
  for (const std::string& name : names) (*schema)[Lower(name)] = parsed;
  return true;
}

// Walks up the superiors from one class with a stack of its own. A class may have several
// superiors, and seen keeps shared ones from being walked twice and a loop in the schema from
// running forever. A superior the schema does not describe ends its branch.
bool IsAncestor(const Schema& schema, const std::string& ancestor, const std::string& of) {
  std::vector<std::string> pending = {of};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string current = pending.back();
    pending.pop_back();
    if (!seen.insert(current).second) continue;
    auto it = schema.find(current);
    if (it == schema.end()) continue;
    for (const std::string& superior : it->second.superiors) {
      if (superior == ancestor) return true;
      pending.push_back(superior);
    }
  }
  return false;
}

// The entry's most derived structural class (lower case), or "" with *why set.
std::string MostDerivedStructural(const Schema& schema, const std::vector<std::string>& classes,
                                  std::string* why) {
  // Classes that are auxiliary, abstract or unknown to the schema drop out here. Repeats do too,
  // since one class listed twice would count as two leaves.
  std::vector<std::string> structural;
  for (const std::string& c : classes) {
    auto it = schema.find(c);
    if (it != schema.end() && it->second.kind == Kind::kStructural &&
        std::find(structural.begin(), structural.end(), c) == structural.end())
      structural.push_back(c);
  }
  // A leaf is a class from which no other listed class derives. For top, person,
  // organizationalPerson and inetOrgPerson, top is abstract and the middle two are ancestors of
  // the last, so inetOrgPerson alone remains.
  std::vector<std::string> leaves;
  for (const std::string& c : structural) {
    bool derived = true;
    for (const std::string& other : structural)
      if (other != c && IsAncestor(schema, c, other)) derived = false;
    if (derived) leaves.push_back(c);
  }
  if (leaves.size() == 1) return leaves.front();
  *why = leaves.empty() ? "no structural class" : "unrelated structural classes";
  for (const std::string& leaf : leaves) *why += " " + leaf;
  return "";
}

// Any exit status but 0 fails the search even if entries were printed, so a search cut short gives
// an error and not a count that is too low.
bool Search(const TestServer& server, const std::vector<std::string>& arguments,
            std::string* output, std::string* error) {
  if (SearchTestServer(server, arguments, output) == 0) return true;
  *error = "ldapsearch failed: " + output->substr(0, 2000);
  return false;
}

}  // namespace

bool TallyServer(const TestServer& server, const std::string& base, bool subtree,
                 ServerTally* tally, std::string* error) {
  *tally = ServerTally();
  std::string rootDse, name, value;
  // subschemaSubentry is an operational attribute, which servers return only when it is asked for
  // by name.
  if (!Search(server, {"-b", "", "-s", "base", "(objectClass=*)", "subschemaSubentry"}, &rootDse,
              error))
    return false;
  std::string subschema;
  std::istringstream rootLines(rootDse);
  for (std::string line; std::getline(rootLines, line);)
    if (SplitLine(line, &name, &value) && name == "subschemasubentry") subschema = value;
  if (subschema.empty()) {
    *error = "the root DSE names no subschema entry";
    return false;
  }

  std::string schemaText;
  if (!Search(server, {"-b", subschema, "-s", "base", "(objectClass=*)", "objectClasses"},
              &schemaText, error))
    return false;
  Schema schema;
  std::istringstream schemaLines(schemaText);
  for (std::string line; std::getline(schemaLines, line);) {
    if (!SplitLine(line, &name, &value) || name != "objectclasses") continue;
    // One unreadable description stops the tally: skipping it would leave that class's entries
    // unclassified or counted under a superior.
    if (!AddClassDescription(value, &schema)) {
      *error = "cannot read the class description " + value;
      return false;
    }
    // Counts descriptions, so a class with two names adds one here though it takes two places in
    // the map.
    ++tally->schemaClasses;
  }

  // Referral objects are entries too (ManageDsaIT, -M); references to other servers or naming
  // contexts are not.
  std::string entriesText;
  // Paging by 500 gets the whole tree from servers that limit the size of one answer, and noprompt
  // keeps ldapsearch from waiting for a key between pages.
  if (!Search(server,
              {"-b", base, "-s", subtree ? "sub" : "one", "-M", "-E", "pr=500/noprompt",
               "(objectClass=*)", "objectClass"},
              &entriesText, error))
    return false;
  std::string dn;
  std::vector<std::string> classes;
  // Files the entry gathered so far and clears it. It runs at blank lines, at a new dn and after
  // the last line; the empty dn left behind makes a repeated call do nothing, so no entry counts
  // twice.
  auto finishEntry = [&] {
    if (dn.empty()) return;
    ++tally->entries;
    std::string why;
    const std::string found = MostDerivedStructural(schema, classes, &why);
    if (found.empty()) {
      tally->unclassified.push_back(dn + ": " + why);
    } else {
      TalliedClass& counted = tally->classes[found];
      // at() finds the class, as MostDerivedStructural returns only names it has looked up in this
      // schema.
      counted.name = schema.at(found).name;
      counted.dns.push_back(dn);
    }
    dn.clear();
    classes.clear();
  };
  std::istringstream entryLines(entriesText);
  for (std::string line; std::getline(entryLines, line);) {
    if (line.empty()) {
      finishEntry();
    } else if (SplitLine(line, &name, &value)) {
      // Other names are ignored, among them the "search:" and "result:" lines ldapsearch prints at
      // the end.
      if (name == "dn") {
        finishEntry();
        dn = value;
      } else if (name == "objectclass") {
        classes.push_back(Lower(value));
      }
    }
  }
  // The output may end without a blank line after the last entry.
  finishEntry();
  return true;
}

size_t TalliedCount(const ServerTally& tally, const std::string& className) {
  auto it = tally.classes.find(Lower(className));
  return it == tally.classes.end() ? 0 : it->second.dns.size();
}

// Alternates between skipping an attribute type up to its '=' and copying the value after it.
// "CN=Smith\, Ann,OU=Sales" becomes "Smith,_Ann.Sales": the escaped comma belongs to the value,
// the plain one becomes the dot.
std::string DnAsDottedName(const std::string& dn) {
  std::string dotted;
  bool inValue = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (!inValue) {
      if (c == '=') inValue = true;
      continue;
    }
    // Only unescaped separators get here, because the escape branch below consumes the character
    // after a backslash. "CN=a+UID=b" gives "a+b".
    if (c == ',' || c == '+') {
      dotted += c == ',' ? '.' : '+';
      inValue = false;
      continue;
    }
    if (c == '\\' && i + 1 < dn.size()) {
      const char next = dn[i + 1];
      // Two hex digits stand for one byte, so "\2C" is a comma, and a UTF-8 letter written as
      // several pairs is put together byte by byte.
      if (std::isxdigit(static_cast<unsigned char>(next)) && i + 2 < dn.size() &&
          std::isxdigit(static_cast<unsigned char>(dn[i + 2]))) {
        c = static_cast<char>(std::stoi(dn.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        c = next;
        ++i;
      }
    }
    // Tested after unescaping, so the output has its own escapes whatever form the DN used:
    // "CN=v1.2" gives "v1\.2", distinct from two RDNs.
    if (c == '.' || c == '=' || c == '+' || c == '\\') dotted += '\\';
    dotted += c == ' ' ? '_' : c;
  }
  return dotted;
}

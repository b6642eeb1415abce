// Parsing and formatting of directory names.
#include "dirclient/names.h"

namespace {

// Gives 0 to 15, or -1 for anything else, so a caller must test the sign before it combines
// digits. ParseLdapValue also uses the -1 to tell an escaped character (\,) from a hex pair (\2C).
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the blank counts: a tab stays part of a value and makes a type fail ValidType.
bool IsSpace(char c) {
  return c == ' ';
}

// Bytes outside a to z, those of UTF-8 sequences included, pass unchanged whatever the locale.
char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool TypesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

bool ValidType(std::string_view type) {
  if (type.empty()) return false;
  for (char c : type) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads one attribute value of a DN from text[*pos]; stops before an unescaped ',', ';' or '+'.
bool ParseLdapValue(std::string_view text, size_t* pos, std::string* value, std::string* error) {
  // Works on a copy, so *pos moves only on success; after a failure *value may hold part of the
  // text.
  size_t i = *pos;
  value->clear();
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i < text.size() && text[i] == '"') {
    ++i;
    // Between quotes ',', ';' and '+' are plain text, and a backslash takes the next character as
    // it is: no hex pairs are decoded here.
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\') {
        // A backslash as the last character leaves i at the end, which is reported below as an
        // unterminated value.
        if (++i >= text.size()) break;
      }
      value->push_back(text[i++]);
    }
    if (i >= text.size()) {
      *error = "unterminated quoted value";
      return false;
    }
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    *pos = i;
    return true;
  }
  size_t keptLength = 0;  // length without unescaped trailing spaces
  while (i < text.size()) {
    char c = text[i];
    if (c == ',' || c == ';' || c == '+') break;
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        *error = "backslash at the end of the name";
        return false;
      }
      // One hex digit after the backslash commits to a pair, so \4 at the end is an error. \2B
      // gives 2 * 16 + 11 = 43, which is '+'.
      int high = HexDigit(text[i + 1]);
      if (high >= 0) {
        int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (low < 0) {
          *error = "bad escape in the name";
          return false;
        }
        value->push_back(static_cast<char>(high * 16 + low));
        i += 3;
      } else {
        value->push_back(text[i + 1]);
        i += 2;
      }
      keptLength = value->size();
      continue;
    }
    value->push_back(c);
    if (!IsSpace(c)) keptLength = value->size();
    ++i;
  }
  // "Sales " has pushed six characters but kept five, so the value becomes "Sales".
  value->resize(keptLength);
  *pos = i;
  return true;
}

}  // namespace

bool DirRdnsEqual(const DirRdn& a, const DirRdn& b) {
  // An empty type on either side matches, so equality does not carry over: cn=a and ou=a both
  // equal an untyped a, but not each other. joinedToNext takes no part.
  if (!a.type.empty() && !b.type.empty() && !TypesEqual(a.type, b.type)) return false;
  return DirNamesEqual(a.value, b.value);
}

size_t LdapRdnLength(std::string_view dn) {
  bool quoted = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == '\\') {
      // Steps over the escaped character, inside quotes too. In "cn=Smith\, John,o=Acme" the comma
      // at 9 is skipped and the one at 15 ends the RDN.
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ';')) {
      return i;
    }
  }
  return dn.size();
}

bool ParseLdapRdn(std::string_view rdn, DirName* name, std::string* error) {
  size_t pos = 0;
  for (;;) {
    while (pos < rdn.size() && IsSpace(rdn[pos])) ++pos;
    // Whatever stands before the first '=' must be the type; in "a+b=c" that is "a+b", which
    // ValidType refuses.
    size_t equals = rdn.find('=', pos);
    if (equals == std::string_view::npos) {
      *error = "a name component without '='";
      return false;
    }
    std::string_view type = rdn.substr(pos, equals - pos);
    while (!type.empty() && IsSpace(type.back())) type.remove_suffix(1);
    if (!ValidType(type)) {
      *error = "a bad attribute type in the name";
      return false;
    }
    DirRdn component;
    component.type.assign(type);
    pos = equals + 1;
    if (!ParseLdapValue(rdn, &pos, &component.value, error)) return false;
    bool more = pos < rdn.size() && rdn[pos] == '+';
    // Catches text that the value parser stopped at, such as the b in cn="a"b.
    if (!more && pos < rdn.size()) {
      *error = "unexpected text after a name component";
      return false;
    }
    component.joinedToNext = more;
    // Components are appended as they are read, so those before a later failure stay in *name.
    name->push_back(std::move(component));
    if (!more) return true;
    ++pos;
  }
}

bool ParseLdapDn(std::string_view dn, DirName* name, std::string* error) {
  name->clear();
  size_t start = 0;
  while (start < dn.size() && IsSpace(dn[start])) ++start;
  dn.remove_prefix(start);
  // Blanks around the name are dropped; an escaped one ends the last value (o=Acme\ ).
  while (!dn.empty() && IsSpace(dn.back())) {
    // An odd number of backslashes means the last one escapes the blank; an even number are
    // escaped backslashes, and the blank goes.
    size_t backslashes = 0;
    for (size_t i = dn.size() - 1; i > 0 && dn[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    dn.remove_suffix(1);
  }
  if (dn.empty()) return true;
  for (;;) {
    size_t length = LdapRdnLength(dn);
    if (!ParseLdapRdn(dn.substr(0, length), name, error)) return false;
    if (length == dn.size()) return true;
    // Drops the separator too. After a trailing comma the rest is empty, and ParseLdapRdn refuses
    // it for want of '='.
    dn.remove_prefix(length + 1);
  }
}

void AppendDottedName(const DirName& name, size_t begin, size_t end, bool typeful,
                      std::string* out) {
  for (size_t i = begin; i < end; ++i) {
    const DirRdn& component = name[i];
    if (typeful && !component.type.empty()) {
      // Object identifiers as types (2.5.4.3=Admin) hold dots: escaped, they read back as one.
      for (char c : component.type) {
        if (c == '.') out->push_back('\\');
        out->push_back(AsciiUpper(c));
      }
      out->push_back('=');
    }
    for (char c : component.value) {
      // These are the characters ParseDottedName acts on; left bare, a dot in "J.R. Smith" would
      // split the name.
      if (c == '.' || c == '=' || c == '+' || c == '\\') out->push_back('\\');
      out->push_back(c);
    }
    // The last component of the range gets no separator, even if it is joined to one beyond end.
    if (i + 1 < end) out->push_back(component.joinedToNext ? '+' : '.');
  }
}

void AppendLdapDn(const DirName& name, std::string* out) {
  static const char kHexDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < name.size(); ++i) {
    if (!name[i].type.empty()) {
      *out += name[i].type;
      *out += '=';
    }
    const std::string& value = name[i].value;
    for (size_t k = 0; k < value.size(); ++k) {
      // Unsigned, so that bytes from 0x80 up are not taken for control characters where char is
      // signed.
      unsigned char c = static_cast<unsigned char>(value[k]);
      bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                     c == ';' || c == '=';
      // Blanks need a backslash just at the ends, where ParseLdapValue would drop them.
      bool edge = (k == 0 && (c == ' ' || c == '#')) || (k + 1 == value.size() && c == ' ');
      if (c < 0x20 || c == 0x7f) {
        *out += '\\';
        *out += kHexDigits[c >> 4];
        *out += kHexDigits[c & 15];
      } else if (special || edge) {
        *out += '\\';
        *out += static_cast<char>(c);
      } else {
        *out += static_cast<char>(c);
      }
    }
    if (i + 1 < name.size()) *out += name[i].joinedToNext ? '+' : ',';
  }
}

bool ParseDottedName(std::string_view text, DottedName* out) {
  *out = DottedName();
  if (text.size() == kRootName.size() && TypesEqual(text, kRootName)) {
    out->root = true;
    return true;
  }
  if (!text.empty() && text[0] == '.') {
    out->leadingDot = true;
    text.remove_prefix(1);
  }
  // Trailing dots that are not escaped.
  while (!text.empty() && text.back() == '.') {
    // As in ParseLdapDn, an odd count marks the dot as escaped: "a\." keeps its dot.
    size_t backslashes = 0;
    for (size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    text.remove_suffix(1);
    ++out->upLevels;
  }
  if (text.empty()) return out->upLevels > 0 && !out->leadingDot;  // "..": two levels up

  DirRdn component;
  std::string raw;  // the current value or type=value, escapes resolved
  // Position in raw, not in text, of the first unescaped '='. For 2\.5\.4\.3=Admin it is 7, as the
  // backslashes are gone.
  size_t equals = std::string::npos;
  auto finish = [&](bool joined) {
    if (raw.empty()) return false;
    // Without a valid type before the '=', the whole text is the value: "a b=c" becomes an untyped
    // component.
    if (equals != std::string::npos && ValidType(std::string_view(raw).substr(0, equals))) {
      component.type = raw.substr(0, equals);
      component.value = raw.substr(equals + 1);
    } else {
      component.type.clear();
      component.value = raw;
    }
    if (component.value.empty()) return false;
    component.joinedToNext = joined;
    out->name.push_back(component);
    raw.clear();
    equals = std::string::npos;
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      // Goes past the tests below, so an escaped '=' never marks a type and an escaped dot never
      // ends a component.
      raw.push_back(text[++i]);
    } else if (c == '.' || c == '+') {
      if (!finish(c == '+')) return false;
    } else {
      if (c == '=' && equals == std::string::npos) equals = raw.size();
      raw.push_back(c);
    }
  }
  // The last component has no separator after it; a text ending in a bare '+' fails here because
  // raw is empty.
  return finish(false);
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t character, least;
    if ((c & 0xE0) == 0xC0) {
      // least is the smallest character that needs this many bytes; the check after the loop uses
      // it to refuse overlong forms.
      length = 2, character = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, character = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, character = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      character = (character << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below its least of 0x80; ED A0 80 gives the surrogate 0xD800; F4 90 80
    // 80 gives 0x110000, past the end.
    if (character < least || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

std::string FoldedClassName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    // "Organizational Unit" and "organizational_unit" both fold to the latter. Bytes outside ASCII
    // stay, so accented letters still differ by case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '_';
  }
  return folded;
}

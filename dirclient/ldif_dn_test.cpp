// Keys of DN texts: every spelling of one name has the key (and its leaf the hash of its values),
// different names have different keys, and the cached reading of an entry gives the keys that
// reading its whole name gives.
#include "dirclient/ldif_dn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

uint64_t KeyOf(const std::string& dn) {
  LdifNameScratch scratch;
  EXPECT_TRUE(LdifSuffixKeys(dn, &scratch)) << dn;
  return scratch.suffixes.empty() ? LdifRootKey() : scratch.suffixes.front().key;
}

// The hash of the leaf's values, as the tree orders children by it.
uint32_t LeafValuesHashOf(const std::string& dn) {
  uint32_t hash = 0;
  DirName scratch;
  EXPECT_TRUE(
      LdifLeafValuesHash(dn.data(), LdifTrimmedLeafLength(dn, LdifRdnLength(dn)), &hash, &scratch))
      << dn;
  return hash;
}

TEST(LdifDnKeys, EverySpellingOfANameSharesItsKey) {
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {
      {"cn=Anna Berg,ou=Sales,o=Acme", "CN=anna_berg,OU=SALES,O=acme"},
      {"cn=Anna Berg,ou=Sales,o=Acme", " cn = Anna Berg , ou=Sales;o=Acme"},
      {"cn=Anna Berg,ou=Sales,o=Acme", "cn=\"Anna Berg\",ou=Sales,o=Acme"},
      {"cn=Anna Berg,ou=Sales,o=Acme", "cn=Anna\\20Berg,ou=Sales,o=Acme"},
      // Values longer than eight bytes, past the letters and with bytes of UTF-8.
      {"cn=@AZ[`az{ Jürgen_ÆØÅ_long,o=x", "CN=@az[`AZ{_jürgen ÆØÅ LONG,o=X"},
      {"cn=a\\,b+sn=c,o=x", "CN=A\\2Cb+SN=C,O=X"},
      {"cn=a=b,o=x", "cn=a\\=b,o=x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyOf(c.a), KeyOf(c.b)) << c.a << " / " << c.b;
    EXPECT_EQ(LeafValuesHashOf(c.a), LeafValuesHashOf(c.b)) << c.a << " / " << c.b;
  }
  // Plain names are hashed eight bytes at a time, escaped ones byte by byte: every length of
  // type and value, after every length of the name before them.
  for (size_t parent = 0; parent < 9; ++parent) {
    std::string above = "ou=" + std::string(parent, 'P');
    for (size_t type = 1; type < 11; ++type) {
      for (size_t value = 1; value < 19; ++value) {
        std::string t(type, 'T'), v = "x" + std::string(value - 1, 'V');
        std::string plain = t + "=" + v + "," + above;
        std::string escaped = t + "=\\78" + v.substr(1) + "," + above;
        ASSERT_EQ(KeyOf(plain), KeyOf(escaped)) << plain;
        ASSERT_EQ(LeafValuesHashOf(plain), LeafValuesHashOf(escaped)) << plain;
      }
    }
  }
}

TEST(LdifDnKeys, DifferentNamesHaveDifferentKeys) {
  std::vector<std::string> names = {
      "cn=v,o=x",          "ou=v,o=x",      "cn=v,o=y",      "cn=v,ou=x",
      "cn=a\\,b,o=x",      "cn=a,b=c,o=x",  "cn=a+sn=b,o=x", "sn=b+cn=a,o=x",
      "cn=a\\+sn\\=b,o=x", "cn=ab,o=x",     "cn=a,cn=b,o=x", "cn=b,cn=a,o=x",
      "cn=Jürgen,o=x",     "cn=Jurgen,o=x", "o=x",           "",
  };
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j)
      EXPECT_NE(KeyOf(names[i]), KeyOf(names[j])) << names[i] << " / " << names[j];
}

// A leaf read from a DN is hashed whole, a name looked up by its parsed values in parts: both
// hashes agree for every length of value and of each part, letters folded and blanks as '_'.
TEST(LdifDnKeys, ValuesHashAlikeReadWholeOrInParts) {
  const std::string text = "Anna Maria_BERG-lindqvist 0123456789";
  for (size_t length = 0; length <= text.size(); ++length) {
    const std::string value = text.substr(0, length);
    std::string folded = value;
    for (char& c : folded) c = static_cast<char>(LdifFoldByte(static_cast<unsigned char>(c)));
    EXPECT_EQ(LdifHashFolded(value.data(), value.size()),
              LdifHashFolded(folded.data(), folded.size()))
        << value;
    EXPECT_EQ(LdifRdnValuesHash(DirName{{"cn", value, false}}, 0, 1),
              LdifHashFolded(value.data(), value.size()))
        << value;
    for (size_t cut = 0; cut <= length; ++cut) {
      const DirName twoValues = {{"cn", value.substr(0, cut), true},
                                 {"sn", value.substr(cut), false}};
      const std::string joined = value.substr(0, cut) + "+" + value.substr(cut);
      ASSERT_EQ(LdifRdnValuesHash(twoValues, 0, 2), LdifHashFolded(joined.data(), joined.size()))
          << joined;
    }
  }
}

TEST(LdifDnKeys, AnEntryReadWithTheCacheHasTheKeysOfItsWholeName) {
  // Parents met before (kept), met under another spelling, and not met at all.
  const char* dns[] = {"o=Acme",
                       "ou=Sales,o=Acme",
                       "cn=Anna,ou=Sales,o=Acme",
                       "cn=Bob,ou=Sales,o=Acme",
                       "cn=Eve,OU=sales, O=ACME",
                       "cn=\"Quoted, Name\"+sn=x,ou=R\\2CD,o=Acme",
                       "cn=Deep,ou=a,ou=b,ou=c,ou=d,ou=e,o=Acme"};
  LdifKeyCache cache;
  LdifNameScratch scratch;
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* dn : dns) {
      LdifNameFacts facts;
      ASSERT_TRUE(LdifReadName(dn, &facts, &scratch, &cache)) << dn;
      LdifNameScratch whole;
      ASSERT_TRUE(LdifSuffixKeys(dn, &whole));
      EXPECT_EQ(facts.key, whole.suffixes[0].key) << dn;
      EXPECT_EQ(facts.parentKey, whole.suffixes.size() > 1 ? whole.suffixes[1].key : LdifRootKey())
          << dn;
      EXPECT_EQ(facts.rdnLength, LdifTrimmedLeafLength(dn, LdifRdnLength(dn))) << dn;
    }
  }
  for (const char* bad : {"junk,o=Acme", "cn=a,", "cn=a,junk", "cn=\"open,o=Acme"}) {
    LdifNameFacts facts;
    EXPECT_FALSE(LdifReadName(bad, &facts, &scratch, &cache)) << bad;
  }
}

// Long names go on from the state of an ancestor kept in the cache: a chain read in an order that
// finds parents, ancestors a few levels up or nothing kept, with RDNs spelled as keys spell them
// and others (an escape, blanks after a ',') among them.
TEST(LdifDnKeys, LongNamesReadFromTheirAncestorsHaveTheKeysOfTheirWholeNames) {
  std::vector<std::string> chain = {"o=Acme"};
  for (int level = 1; level < 120; ++level) {
    std::string rdn = "ou=Level " + std::to_string(level);
    if (level % 23 == 0) rdn = "ou=Level\\20" + std::to_string(level);
    chain.push_back(rdn + (level % 31 == 0 ? ", " : ",") + chain.back());
  }
  std::vector<std::string> leaves;  // the cache keeps where the texts lie: they stay
  for (const std::string& parent : chain) leaves.push_back("cn=Leaf," + parent);
  std::vector<size_t> order;
  for (size_t i = 0; i < chain.size(); ++i) order.push_back((i * 37) % chain.size());
  LdifKeyCache cache;
  LdifNameScratch scratch;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i : order) {
      for (const std::string* name : {&chain[i], &leaves[i]}) {
        LdifNameFacts facts;
        ASSERT_TRUE(LdifReadName(*name, &facts, &scratch, &cache)) << *name;
        LdifNameScratch whole;
        ASSERT_TRUE(LdifSuffixKeys(*name, &whole));
        ASSERT_EQ(facts.key, whole.suffixes[0].key) << *name;
        ASSERT_EQ(facts.parentKey,
                  whole.suffixes.size() > 1 ? whole.suffixes[1].key : LdifRootKey())
            << *name;
      }
    }
  }
}

// DN texts spelled as keys spell them are read 64 bytes at a time, all others RDN by RDN: a byte
// of every kind at every place of a name that spans three blocks or of short ones, or a byte left
// out, reads as the RDN-by-RDN reading of its whole name does, found malformed by both or keyed
// alike.
TEST(LdifDnKeys, EveryByteAtEveryPlaceReadsAsTheWholeNameDoes) {
  const std::string longName =
      "cn=Anna Maria Berg-Lindqvist,ou=Sales Department Europe,ou=Region.North_1,"
      "l=Some Place Far Away,ou=Another Unit With A Long Name,o=Acme Corporation,c=DE";
  const char disturbances[] = {' ', ',', '=', '+', '\\', '"', ';', 'Q', '\xC3', '#', '\0'};
  LdifNameScratch scratch;
  // The names of fewer than 32 bytes have a leaf read as two overlapping 16-byte steps, or byte
  // by byte; with room after them, as 32 bytes.
  for (const std::string& base : {longName, std::string("cn=Anna Berg3,o=Synthetic"),
                                  std::string("cn=Ab,o=Xyz"), std::string("o=Acme")}) {
    for (size_t at = 0; at < base.size(); ++at) {
      for (char c : disturbances) {
        for (int change = 0; change < 3; ++change) {  // in place of the byte, before it, or none
          std::string dn = base;
          if (change == 0) dn[at] = c;
          if (change == 1) dn.insert(dn.begin() + static_cast<std::ptrdiff_t>(at), c);
          if (change == 2 && c != disturbances[0]) continue;  // one byte left out is enough
          if (change == 2) dn.erase(at, 1);
          if (dn.empty()) continue;
          // Split where it lies with room after it (bytes that would end or spoil its leaf),
          // as where it lies alone.
          LdifLeafSplit alone;
          const bool splits = LdifSplitLeaf(dn, &alone);
          for (const char* room : {"ab,cd", "=\\ ;+"}) {
            const std::string roomy = dn + room + std::string(32, 'x');
            LdifLeafSplit withRoom;
            bool canonical = false;
            ASSERT_EQ(LdifSplitLeafWithRoom(std::string_view(roomy.data(), dn.size()), &withRoom,
                                            &canonical),
                      splits)
                << dn;
            if (!splits) continue;
            // The reader takes a canonical leaf of a DN of 16 bytes or more to be short.
            ASSERT_TRUE(!canonical || dn.size() < 16 || LdifShortLeaf(dn, withRoom.leaf)) << dn;
            ASSERT_EQ(withRoom.parentStart, alone.parentStart) << dn;
            ASSERT_EQ(withRoom.leaf.length, alone.leaf.length) << dn;
            ASSERT_EQ(withRoom.leaf.plain, alone.leaf.plain) << dn;
            if (!alone.leaf.plain) continue;
            ASSERT_EQ(withRoom.leaf.typeLength, alone.leaf.typeLength) << dn;
            ASSERT_EQ(withRoom.leaf.valueStart, alone.leaf.valueStart) << dn;
            ASSERT_EQ(withRoom.leaf.valueLength, alone.leaf.valueLength) << dn;
          }
          LdifNameScratch whole;
          const bool readable = LdifSuffixKeys(dn, &whole) && dn.front() != ' ';
          LdifKeyCache cache;  // each parent met once unknown, then kept
          for (int pass = 0; pass < 2; ++pass) {
            LdifNameFacts facts;
            const bool read = LdifReadName(dn, &facts, &scratch, &cache);
            if (dn.front() == ' ') continue;
            ASSERT_EQ(read, readable) << dn;
            if (!read) continue;
            ASSERT_EQ(facts.key, whole.suffixes[0].key) << dn;
            ASSERT_EQ(facts.parentKey,
                      whole.suffixes.size() > 1 ? whole.suffixes[1].key : LdifRootKey())
                << dn;
            ASSERT_EQ(facts.rdnLength, LdifTrimmedLeafLength(dn, LdifRdnLength(dn))) << dn;
          }
        }
      }
    }
  }
}

// The key cache remembers the parent it found last and the texts prefetched: whatever parents
// give way to others in a small cache, a text is found with its own key or not at all, never with
// the key of the parent that took its place, also when it is found by its prefetched tag.
TEST(LdifDnKeys, ACacheFindsATextWithItsOwnKeyOrNotAtAll) {
  LdifKeyCache cache(1);          // the fewest sets
  std::deque<std::string> texts;  // where the cache's texts lie
  for (int i = 0; i < 300; ++i)
    texts.push_back((i % 3 == 0 ? "ou=A Unit With A Name Longer Than A Slot's Head " : "ou=U") +
                    std::to_string(i) + ",o=Acme");
  const auto keyOf = [](size_t i) { return uint64_t{i} * 0x9E3779B97F4A7C15ull + 1; };
  uint64_t seed = 12345;
  const auto next = [&seed](size_t below) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((seed >> 33) % below);
  };
  for (int step = 0; step < 20000; ++step) {
    const size_t i = next(texts.size());
    const std::string_view text = texts[i];
    if (step % 5 == 0) {
      cache.Keep(text, LdifKeyCache::Kept{LdifKeyState{}, keyOf(i)});
      continue;
    }
    // Half the texts prefetched are then found by the tag that Prefetch gave.
    const uint64_t tag = step % 2 == 0 ? cache.Prefetch(text) : 0;
    const char* keptText = nullptr;
    const LdifKeyCache::Kept* kept =
        step % 4 == 0 ? cache.FindPrefetched(text, tag, &keptText) : cache.Find(text, &keptText);
    if (kept == nullptr) continue;
    ASSERT_EQ(kept->key, keyOf(i)) << text;
    ASSERT_EQ(std::string_view(keptText, text.size()), text);
  }
}

// The key cache compares texts in steps of 16 and 8 bytes: a difference at any place of a text
// of any length up to a few steps is found, and only the texts' bytes are read (ASan).
TEST(LdifDnKeys, BytesCompareEqualOnlyWhenEveryByteIs) {
  for (size_t length = 0; length <= 70; ++length) {
    const std::string text(length, 'a');
    const std::unique_ptr<char[]> a(new char[length]), b(new char[length]);
    std::memcpy(a.get(), text.data(), length);
    std::memcpy(b.get(), text.data(), length);
    EXPECT_TRUE(LdifBytesEqual(a.get(), b.get(), length)) << length;
    for (size_t at = 0; at < length; ++at) {
      b[at] = 'b';
      EXPECT_FALSE(LdifBytesEqual(a.get(), b.get(), length)) << length << " " << at;
      b[at] = 'a';
    }
  }
}

}  // namespace

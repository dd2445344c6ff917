/*
 * Checks the conversion between a 32-byte seed and its 24-word phrase in both directions, along
 * with the word list it rests on. The list is pinned by hash and by lookup, since a phrase has a
 * meaning only against that exact order. Valid phrases come from a vector file, from fixed seeds
 * or from the encoder itself. The rejection tests spoil such phrases in different ways and expect
 * the decoder to return false and leave the output alone.
 */
#include "wallet/seed_phrase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "tests/unit/crypto/vector_file.h"
#include "wallet/wordlist.h"

namespace {

using Seed32 = std::array<uint8_t, 32>;

// The hex must decode to at most 32 bytes, because the copy runs for the length of the input;
// shorter input leaves zeros at the end.
Seed32 seed_from_hex(const std::string& hex) {
  std::vector<uint8_t> v = unhex(hex);
  Seed32 s{};
  std::copy(v.begin(), v.end(), s.begin());
  return s;
}

// Extraction with >> skips runs of white space, so no empty words come out.
std::vector<std::string> split(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string join(const std::vector<std::string>& words, const std::string& sep = " ") {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

TEST(WordList, IsThePublishedEnglishList) {
  // The published file is the words joined by "\n" with a final "\n"; its SHA-256 pins every word and the order.
  std::string file;
  for (std::string_view w : WORDLIST) (file += w) += '\n';
  EXPECT_EQ(tohex(sha256(reinterpret_cast<const uint8_t*>(file.data()), file.size())),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(WORDLIST.front(), "abandon");
  EXPECT_EQ(WORDLIST.back(), "zoo");
}

TEST(WordList, EveryWordFindsItsOwnIndex) {
  for (size_t i = 0; i < WORDLIST.size(); ++i) ASSERT_EQ(word_index(WORDLIST[i]), std::optional<uint16_t>(i)) << WORDLIST[i];
  // A prefix, a capital letter and a longer word must all miss. "zoos" also sorts after the last
  // word, so a search that runs to the end of the list has to report a miss too.
  EXPECT_EQ(word_index("aban"), std::nullopt);
  EXPECT_EQ(word_index("Abandon"), std::nullopt);
  EXPECT_EQ(word_index(""), std::nullopt);
  EXPECT_EQ(word_index("zoos"), std::nullopt);
}

class PhraseVectors : public ::testing::TestWithParam<VectorRecord> {};

TEST_P(PhraseVectors, EncodesAndDecodes) {
  const Seed32 seed = seed_from_hex(GetParam().at("seed"));
  const std::string& phrase = GetParam().at("phrase");
  EXPECT_EQ(seed_to_phrase(seed), phrase);
  Seed32 back{};
  ASSERT_TRUE(phrase_to_seed(phrase, &back));
  EXPECT_EQ(back, seed);
}

INSTANTIATE_TEST_SUITE_P(File, PhraseVectors, ::testing::ValuesIn(load_vectors("seed_phrase.txt")));

// Each word carries 11 bits, so 24 words hold 264: 256 seed bits and 8 checksum bits. The first 23
// words take 253 seed bits, here all index 0 or all index 2047; the last mixes the remaining 3
// with the checksum, which is why it breaks the run.
TEST(SeedPhrase, AllZeroAndAllOnesSeeds) {
  std::vector<std::string> zeros(23, "abandon"), ones(23, "zoo");
  zeros.push_back("art");
  ones.push_back("vote");
  Seed32 zero{}, ff;
  ff.fill(0xFF);
  EXPECT_EQ(seed_to_phrase(zero), join(zeros));
  EXPECT_EQ(seed_to_phrase(ff), join(ones));
}

TEST(SeedPhrase, DecodingIgnoresCaseAndWhiteSpaceRuns) {
  const std::string phrase = "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
                             "worth useful legal winner thank year wave sausage worth title";
  Seed32 expected{};
  ASSERT_TRUE(phrase_to_seed(phrase, &expected));
  std::vector<std::string> words = split(phrase);
  std::string upper = phrase;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The separator of the second variant holds all six characters that the C locale counts as white
  // space.
  const std::vector<std::string> variants = {
      upper,
      "  \t" + join(words, " \t\n\r\v\f ") + "\n",
      join(words, "\n"),
  };
  for (const std::string& v : variants) {
    Seed32 got{};
    ASSERT_TRUE(phrase_to_seed(v, &got)) << v;
    EXPECT_EQ(got, expected) << v;
  }
}

TEST(SeedPhrase, RejectsWrongCountUnknownWordsAndBadChecksum) {
  const std::vector<std::string> words = split(seed_to_phrase(seed_from_hex(
      "b45c8056bf602512e682ba8cb064097aa90a74fcdc4bd82e78c93ca5e2712881")));
  ASSERT_EQ(words.size(), 24u);

  std::vector<std::string> w23(words.begin(), words.end() - 1);
  std::vector<std::string> w25 = words;
  // All 25 words are in the list and the first 24 form a valid phrase, so the count alone must
  // refuse it.
  w25.push_back(words[0]);
  std::vector<std::string> prefix = words;
  prefix[3] = prefix[3].substr(0, 4);  // "learn" -> "lear"
  std::vector<std::string> unknown = words;
  unknown[10] = "zebras";
  std::vector<std::string> swapped = words;
  std::swap(swapped[0], swapped[23]);  // "reform" <-> "canyon": these two fail the 8-bit checksum
  std::vector<std::string> last_changed = words;
  last_changed[23] = WORDLIST[(*word_index(words[23]) + 1) % WORDLIST.size()];  // only the checksum bits change

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},          {"23 words", join(w23)},     {"25 words", join(w25)},
      {"prefix", join(prefix)}, {"unknown word", join(unknown)}, {"swapped words", join(swapped)},
      {"checksum bits", join(last_changed)},
  };
  for (const auto& c : cases) {
    Seed32 untouched;
    // A refused phrase must leave the caller's seed as it was; the planted pattern would show a
    // write to the first byte.
    untouched.fill(0xA5);
    EXPECT_FALSE(phrase_to_seed(c.text, &untouched)) << c.what;
    EXPECT_EQ(untouched[0], 0xA5) << c.what;
  }
}

TEST(SeedPhrase, OverlongWordsAndExtraWordsFail) {
  // The decoder keeps at most eight letters per word and 24 words; whatever goes past must still fail the phrase,
  // never be cut down to something that decodes. This phrase starts with an eight-letter word ("security").
  const std::vector<std::string> words = split(seed_to_phrase(seed_from_hex(
      "c2cfdce9f603101d2a3744515e6b7885929facb9c6d3e0edfa0714212e3b4855")));
  // The tail case below needs a full eight-letter word here: dropping the added ninth letter would
  // give back the valid phrase.
  ASSERT_EQ(words[0].size(), 8u);
  Seed32 good{};
  ASSERT_TRUE(phrase_to_seed(join(words), &good));
  const auto with_word = [&](size_t at, const std::string& w) {
    std::vector<std::string> v = words;
    v[at] = w;
    return join(v);
  };
  // 24 + 1000 = 1024 words that begin with a complete valid phrase, so stopping after word 24
  // without noticing the rest would wrongly succeed.
  std::vector<std::string> many = words;
  for (int i = 0; i < 1000; ++i) many.push_back(words[static_cast<size_t>(i) % 24]);

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"nine letters, the first eight a word", with_word(5, "abstracts")},
      {"an eight-letter word with a tail", with_word(0, words[0] + "x")},
      {"ten thousand letters", with_word(23, std::string(10000, 'a'))},
      {"a long word as a 25th", join(words) + " " + std::string(300, 'b')},
      {"1024 words", join(many)},
  };
  for (const auto& c : cases) {
    Seed32 untouched;
    untouched.fill(0xA5);
    EXPECT_FALSE(phrase_to_seed(c.text, &untouched)) << c.what;
    EXPECT_EQ(untouched[0], 0xA5) << c.what;
  }
}

// The first 23 words are the same for both seeds, so the difference can show only in the last one.
TEST(SeedPhrase, DifferentSeedsGiveDifferentPhrases) {
  Seed32 a{}, b{};
  b[31] = 1;  // the lowest bit sits in word 23 together with the checksum
  EXPECT_NE(seed_to_phrase(a), seed_to_phrase(b));
  Seed32 round{};
  ASSERT_TRUE(phrase_to_seed(seed_to_phrase(b), &round));
  EXPECT_EQ(round, b);
}

}  // namespace

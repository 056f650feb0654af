// The k-mer prefilter against a plain count: every query's scores from the
// inverted index equal those of two word tables compared directly, the
// matches come best first, and a sequence's copy scores 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "prefilter/kmer_index.h"

using namespace zelvo;

namespace {

KmerSettings six_classes(int k) {
  KmerSettings settings;
  settings.k = k;
  settings.classes = 6;
  // 20 residue codes onto 6 classes, and one code (20) without a class.
  for (int code = 0; code < 20; ++code) settings.map.push_back(code % 6);
  settings.map.push_back(-1);
  return settings;
}

// The words of a sequence counted in a map, each run of classed residues
// on its own.
std::map<std::vector<int>, int> plain_words(const std::vector<int>& codes, const KmerSettings& s) {
  std::map<std::vector<int>, int> words;
  for (std::size_t i = 0; i + s.k <= codes.size(); ++i) {
    std::vector<int> word;
    for (int j = 0; j < s.k; ++j) {
      const int c = s.map[codes[i + j]];
      if (c < 0) break;
      word.push_back(c);
    }
    if (static_cast<int>(word.size()) == s.k) ++words[word];
  }
  return words;
}

double plain_score(const std::vector<int>& a, const std::vector<int>& b, const KmerSettings& s) {
  auto wa = plain_words(a, s);
  auto wb = plain_words(b, s);
  int shared = 0, ta = 0, tb = 0;
  for (auto& [w, c] : wa) {
    ta += c;
    auto it = wb.find(w);
    if (it != wb.end()) shared += std::min(c, it->second);
  }
  for (auto& [w, c] : wb) tb += c;
  const int shorter = std::min(ta, tb);
  return shorter > 0 ? static_cast<double>(shared) / shorter : 0.0;
}

}  // namespace

TEST(KmerIndex, ScoresMatchAPlainCountBestFirst) {
  std::mt19937 rng(2424);
  std::uniform_int_distribution<int> residue(0, 20);
  std::uniform_int_distribution<int> length(0, 40);
  for (int k : {1, 3, 5}) {
    const KmerSettings settings = six_classes(k);
    std::vector<std::vector<int>> sequences(25);
    for (auto& s : sequences) {
      s.resize(static_cast<std::size_t>(length(rng)));
      for (int& c : s) c = residue(rng);
    }
    sequences[7] = sequences[3];  // a copy
    KmerIndex index(sequences, settings);
    std::vector<std::size_t> queries(sequences.size());
    for (std::size_t q = 0; q < queries.size(); ++q) queries[q] = q;
    const std::size_t keep = sequences.size();
    std::vector<std::int32_t> found;
    std::vector<double> scores;
    best_matches_of(index, queries, keep, 3, found, scores);
    for (std::size_t q = 0; q < queries.size(); ++q) {
      std::vector<double> seen(sequences.size(), 0.0);
      for (std::size_t m = 0; m < keep; ++m) {
        const std::int32_t s = found[q * keep + m];
        if (s < 0) break;
        EXPECT_NE(static_cast<std::size_t>(s), q);
        seen[static_cast<std::size_t>(s)] = scores[q * keep + m];
        if (m > 0) EXPECT_LE(scores[q * keep + m], scores[q * keep + m - 1]);
      }
      for (std::size_t s = 0; s < sequences.size(); ++s) {
        if (s == q) continue;
        EXPECT_NEAR(seen[s], plain_score(sequences[q], sequences[s], settings), 1e-12)
            << "k " << k << " query " << q << " other " << s;
      }
    }
    if (index.words_of(3) > 0) {
      // The copy scores 1, the most any sequence can (ties go by number).
      EXPECT_DOUBLE_EQ(scores[3 * keep], 1.0);
      EXPECT_DOUBLE_EQ(plain_score(sequences[3], sequences[7], settings), 1.0);
    }
  }
}

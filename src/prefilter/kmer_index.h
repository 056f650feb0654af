// An alignment-free, cheap likeness of protein sequences, to choose which
// pairs of a large set deserve a likelihood fit: the shared k-mers of their
// sequences written in a reduced alphabet.
//
// Residues are first mapped to classes of residues that replace one another
// often (the six classes of Dayhoff: AGPST, C, DENQ, FWY, HKR, ILMV, or any
// mapping the caller gives), so that a word survives substitutions within a
// class. A sequence of length L has L - k + 1 words of k classes, each a
// number in base `classes`; its profile counts them. Two sequences share
//   S(a, b) = sum over words w of min(count_a(w), count_b(w)),
// and the score is S(a, b) / min(W_a, W_b), W the number of words: the
// fraction of the shorter sequence's words found in the other, 1 for a
// sequence and its copy, near the chance level for unrelated sequences.
//
// An inverted index (for each word, the sequences holding it, with their
// counts) makes the scores of one query against all sequences cost the sum
// of its words' postings rather than n profiles; the queries run on worker
// threads, each with its own accumulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvo {

struct KmerSettings {
  int k = 5;              // word length
  int classes = 6;        // letters of the reduced alphabet
  std::vector<int> map;   // residue code -> class in 0 .. classes-1, or -1 (no word spans it)
};

struct KmerProfile {
  std::vector<std::uint32_t> words;   // sorted distinct words
  std::vector<std::uint16_t> counts;  // their counts
  int total = 0;                      // number of words, with multiplicity
};

KmerProfile kmer_profile(const std::vector<int>& codes, const KmerSettings& settings);

class KmerIndex {
 public:
  KmerIndex(const std::vector<std::vector<int>>& sequences, const KmerSettings& settings);
  std::size_t size() const { return profiles_.size(); }
  int words_of(std::size_t s) const { return profiles_[s].total; }

  // The `keep` best-scoring other sequences of `query`, best first (ties by
  // number), each with its score; fewer when fewer share a word. `shared`
  // is scratch space of size() zeros, left as zeros.
  void best_matches(std::size_t query, std::size_t keep, std::vector<std::int32_t>& shared,
                    std::vector<std::int32_t>& found, std::vector<double>& scores) const;

 private:
  struct Posting {
    std::uint32_t sequence;
    std::uint16_t count;
  };
  std::vector<KmerProfile> profiles_;
  std::vector<std::size_t> start_;  // postings of word w: [start_[w], start_[w + 1])
  std::vector<Posting> postings_;
};

// The best matches of each query on `threads` threads: row q of `found`
// and `scores` (each queries.size() x keep, row-major) holds query q's
// matches, padded with -1 and NaN.
void best_matches_of(const KmerIndex& index, const std::vector<std::size_t>& queries,
                     std::size_t keep, int threads, std::vector<std::int32_t>& found,
                     std::vector<double>& scores);

}  // namespace zelvo

// Shared words of a reduced alphabet between sequences (see kmer_index.h).
#include "prefilter/kmer_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace zelvo {

// Finds, for a query sequence, the others that share most of its words. Each sequence becomes a
// sorted list of distinct words with counts; the constructor inverts these lists into one array of
// postings grouped by word, and best_matches walks the postings of the query's words to add up
// overlaps. After construction the index is only read, so best_matches_of can share it between
// threads while each worker brings its own scratch array.
KmerProfile kmer_profile(const std::vector<int>& codes, const KmerSettings& settings) {
  KmerProfile profile;
  std::vector<std::uint32_t> words;
  // The number of possible words, classes^k. The 32-bit casts below rely on it being small, which
  // the KmerIndex constructor checks before it calls this function.
  std::uint64_t span = 1;
  for (int i = 0; i < settings.k; ++i) span *= static_cast<std::uint64_t>(settings.classes);
  // A rolling word over the last k classes; a residue without a class
  // (an ambiguity code) breaks the run.
  std::uint64_t word = 0;
  int run = 0;
  for (int code : codes) {
    const int c = (code >= 0 && code < static_cast<int>(settings.map.size())) ? settings.map[code] : -1;
    if (c < 0) {
      run = 0;
      word = 0;
      continue;
    }
    // The remainder drops the class that leaves the window. With 6 classes and k = 2, the classes
    // 1, 2, 3 give 1, then 8, then (8 * 6 + 3) % 36 = 15, which is 2 * 6 + 3.
    word = (word * static_cast<std::uint64_t>(settings.classes) + static_cast<std::uint64_t>(c)) % span;
    if (++run >= settings.k) words.push_back(static_cast<std::uint32_t>(word));
  }
  std::sort(words.begin(), words.end());
  for (std::size_t i = 0; i < words.size();) {
    std::size_t j = i;
    while (j < words.size() && words[j] == words[i]) ++j;
    profile.words.push_back(words[i]);
    // Capped so that a very frequent word cannot wrap round in 16 bits; total still counts every
    // occurrence.
    profile.counts.push_back(static_cast<std::uint16_t>(std::min<std::size_t>(j - i, 65535)));
    i = j;
  }
  profile.total = static_cast<int>(words.size());
  return profile;
}

KmerIndex::KmerIndex(const std::vector<std::vector<int>>& sequences, const KmerSettings& settings) {
  if (settings.k < 1 || settings.classes < 2) throw std::invalid_argument("bad k-mer settings");
  double span = std::pow(static_cast<double>(settings.classes), settings.k);
  if (span > 1e8) throw std::invalid_argument("`kmer`: classes^k must be at most 1e8 words");
  profiles_.reserve(sequences.size());
  for (const auto& s : sequences) profiles_.push_back(kmer_profile(s, settings));
  const std::size_t words = static_cast<std::size_t>(span);
  // Counts sit one place to the right so that the running sum yields start offsets: counts 2, 0, 3
  // for three words give start_ = 0, 2, 2, 5, and the middle word has an empty range.
  std::vector<std::size_t> count(words + 1, 0);
  for (const auto& p : profiles_) {
    for (std::uint32_t w : p.words) ++count[w + 1];
  }
  start_.assign(words + 1, 0);
  for (std::size_t w = 0; w < words; ++w) start_[w + 1] = start_[w] + count[w + 1];
  postings_.resize(start_[words]);
  // A write position per word, kept apart from start_, which must stay unchanged for lookups.
  std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
  for (std::size_t s = 0; s < profiles_.size(); ++s) {
    const KmerProfile& p = profiles_[s];
    for (std::size_t i = 0; i < p.words.size(); ++i) {
      postings_[next[p.words[i]]++] = Posting{static_cast<std::uint32_t>(s), p.counts[i]};
    }
  }
}

void KmerIndex::best_matches(std::size_t query, std::size_t keep,
                             std::vector<std::int32_t>& shared,
                             std::vector<std::int32_t>& found,
                             std::vector<double>& scores) const {
  found.clear();
  scores.clear();
  std::vector<std::uint32_t> touched;
  const KmerProfile& q = profiles_[query];
  for (std::size_t i = 0; i < q.words.size(); ++i) {
    const std::uint32_t w = q.words[i];
    for (std::size_t p = start_[w]; p < start_[w + 1]; ++p) {
      const Posting& post = postings_[p];
      if (post.sequence == query) continue;
      // Zero means not met yet. Stored counts are at least 1, so a sequence enters touched just
      // once, provided the scratch arrives zeroed.
      if (shared[post.sequence] == 0) touched.push_back(post.sequence);
      shared[post.sequence] += std::min(q.counts[i], post.count);
    }
  }
  std::vector<std::pair<double, std::uint32_t>> ranked;
  ranked.reserve(touched.size());
  for (std::uint32_t s : touched) {
    const int shorter = std::min(q.total, profiles_[s].total);
    ranked.emplace_back(shorter > 0 ? static_cast<double>(shared[s]) / shorter : 0.0, s);
    // Clearing just the touched entries restores the zeros without a pass over all sequences.
    shared[s] = 0;
  }
  const std::size_t take = std::min(keep, ranked.size());
  auto better = [](const std::pair<double, std::uint32_t>& a,
                   const std::pair<double, std::uint32_t>& b) {
    // The tie on sequence number makes the order total, so the result does not depend on the order
    // in which postings were met.
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take),
                    ranked.end(), better);
  for (std::size_t i = 0; i < take; ++i) {
    found.push_back(static_cast<std::int32_t>(ranked[i].second));
    scores.push_back(ranked[i].first);
  }
}

void best_matches_of(const KmerIndex& index, const std::vector<std::size_t>& queries,
                     std::size_t keep, int threads, std::vector<std::int32_t>& found,
                     std::vector<double>& scores) {
  // Sized before any worker starts: each query then writes its own row without locking, and
  // unfilled places keep the padding.
  found.assign(queries.size() * keep, -1);
  scores.assign(queries.size() * keep, std::numeric_limits<double>::quiet_NaN());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Each worker takes queries until none is left; a failure (memory) in
  // one stops them all and is reported once all are joined.
  auto work = [&]() noexcept {
    try {
      std::vector<std::int32_t> shared(index.size(), 0);
      std::vector<std::int32_t> row;
      std::vector<double> row_scores;
      for (std::size_t q = next.fetch_add(1); q < queries.size() && !failed.load();
           q = next.fetch_add(1)) {
        index.best_matches(queries[q], keep, shared, row, row_scores);
        std::copy(row.begin(), row.end(), found.begin() + static_cast<std::ptrdiff_t>(q * keep));
        std::copy(row_scores.begin(), row_scores.end(),
                  scores.begin() + static_cast<std::ptrdiff_t>(q * keep));
      }
    } catch (...) {
      failed.store(true);
    }
  };
  // At least 1 even without queries; the calling thread is one of the workers, so the loop below
  // starts one fewer.
  const int n_threads = std::max(1, std::min<int>(threads, static_cast<int>(queries.size())));
  std::vector<std::thread> workers;
  try {
    for (int t = 1; t < n_threads; ++t) workers.emplace_back(work);
  } catch (...) {
    failed.store(true);  // a thread that cannot start: stop the others
  }
  work();
  // Joining must come before the throw, since destroying a joinable std::thread terminates the
  // process.
  for (auto& t : workers) t.join();
  if (failed.load()) throw std::runtime_error("the k-mer prefilter ran out of memory");
}

}  // namespace zelvo

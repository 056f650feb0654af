# Nearest neighbours of every sequence of a large set, fitting only the
# pairs a cheap prefilter names as candidates.
#
# The prefilter (src/prefilter) scores every pair by the words of k
# residue classes the two sequences share, as a fraction of the shorter
# one's words; for each sequence the `candidates` best-scoring others are
# fitted, and its k nearest are taken among all its fitted pairs (those it
# chose and those that chose it). Fitting n * candidates pairs instead of
# n (n - 1) / 2 is what makes the search cheap; what it can miss is a true
# neighbour that shares fewer words than `candidates` others do (see the
# documentation of neighbour_search()).

# Dayhoff's six classes of residues that replace one another often.
dayhoff_classes <- c(
  A = 0L, G = 0L, P = 0L, S = 0L, T = 0L, C = 1L, D = 2L, E = 2L, N = 2L, Q = 2L,
  F = 3L, W = 3L, Y = 3L, H = 4L, K = 4L, R = 4L, I = 5L, L = 5L, M = 5L, V = 5L
)

#' Settings of a nearest-neighbour search
#'
#' What `neighbours` of [tkf_distances()] takes beyond a plain number: the
#' number of neighbours wanted, how many candidates per sequence the
#' prefilter hands to the fits, and the score below which a pair is taken
#' as beyond saturation without a fit.
#'
#' The prefilter scores a pair without aligning it: both sequences are
#' written in Dayhoff's six classes of residues that replace one another
#' often (AGPST, C, DENQ, FWY, HKR, ILMV; for a substitution model of other
#' letters, each letter is its own class), cut into overlapping words of
#' `kmer` classes, and the score is the number of words they share
#' (counted with multiplicity) divided by the number of words of the
#' shorter one: 1 for a copy, about `sum(p^2)^kmer` times the longer one's
#' length for unrelated sequences (p the class frequencies; about 0.05
#' for two unrelated sequences of 250 residues with `kmer = 5`).
#'
#' What it can miss: a true neighbour that shares fewer words than
#' `candidates` other sequences do. That happens to distant neighbours
#' (beyond about 1.5 substitutions per site, words of five classes rarely
#' survive), between sequences whose likeness lies in scattered
#' substitutions rather than runs of conserved classes, when low-complexity
#' or repeated segments give unrelated sequences many shared words, and
#' when a short sequence lies within a long one (the score is relative to
#' the shorter: such pairs score high, and their fits may saturate under
#' TKF91). Its recall of the true ten nearest on a simulated family is
#' measured in bench/families.R.
#'
#' @param k The number of nearest neighbours of each sequence.
#' @param candidates The number of best-scoring other sequences of each
#'   sequence whose pairs are fitted; by default `3 * k`, at least `k + 10`.
#'   More candidates, more fits, fewer misses.
#' @param threshold `NULL`, or a prefilter score: candidate pairs scoring
#'   below it are not fitted and are reported as `"beyond saturation
#'   (prefilter)"`, with no distance.
#' @param kmer The word length of the prefilter, 1 to 10.
#' @return A list of class `zelvo_neighbour_search`.
#' @seealso [tkf_distances()], whose `neighbours` takes it.
#' @examples
#' neighbour_search(10, candidates = 40)
#' @export
neighbour_search <- function(k = 10, candidates = NULL, threshold = NULL, kmer = 5) {
  whole <- function(x, name, lower, upper = Inf) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) || x < lower || x > upper) {
      stop(sprintf("`%s` must be a whole number from %s%s.", name, lower,
        if (is.finite(upper)) sprintf(" to %s", upper) else " up"), call. = FALSE)
    }
    as.integer(x)
  }
  k <- whole(k, "k", 1)
  candidates <- if (is.null(candidates)) max(3L * k, k + 10L) else whole(candidates, "candidates", k)
  if (!is.null(threshold) && (!is.numeric(threshold) || length(threshold) != 1L ||
    is.na(threshold) || threshold < 0 || threshold > 1)) {
    stop("`threshold` must be NULL or a prefilter score from 0 to 1.", call. = FALSE)
  }
  structure(list(k = k, candidates = candidates, threshold = threshold, kmer = whole(kmer, "kmer", 1, 10)),
    class = "zelvo_neighbour_search"
  )
}

check_neighbours <- function(neighbours, output) {
  if (is.null(neighbours)) {
    return(NULL)
  }
  if (!is.null(output)) {
    stop("Give `neighbours` or `output`, not both: a neighbour table is kept in memory.",
      call. = FALSE
    )
  }
  if (inherits(neighbours, "zelvo_neighbour_search")) {
    return(neighbours)
  }
  if (!is.numeric(neighbours)) {
    stop("`neighbours` must be NULL, a number of neighbours or neighbour_search(...).",
      call. = FALSE
    )
  }
  neighbour_search(neighbours)
}

# The residue classes of the prefilter for the alphabet of the codes, with
# the ambiguity codes after the residues in no class.
prefilter_classes <- function(alphabet) {
  classes <- if (all(alphabet %in% names(dayhoff_classes))) {
    unname(dayhoff_classes[alphabet])
  } else {
    seq_along(alphabet) - 1L
  }
  list(map = c(classes, rep(NA_integer_, 4L)), count = max(classes) + 1L)
}

# For each sequence, its `keep` best-scoring others: a list of `match`
# (keep x n, 1-based, NA padding) and `score`. The queries go in groups so
# that an interrupt is taken between them.
kmer_prefilter <- function(codes, alphabet, kmer, keep, threads) {
  classes <- prefilter_classes(alphabet)
  n <- length(codes)
  groups <- split(seq_len(n) - 1L, ceiling(seq_len(n) / 5000))
  parts <- lapply(groups, function(queries) {
    .Call(
      zelvo_kmer_matches, unname(codes), as.integer(classes$map), kmer, classes$count,
      as.integer(queries), as.integer(keep), as.integer(threads)
    )
  })
  list(
    match = do.call(cbind, lapply(parts, `[[`, "match")),
    score = do.call(cbind, lapply(parts, `[[`, "score"))
  )
}

# The neighbour table of a run (see tkf_distances(), "Nearest neighbours").
nearest_neighbours <- function(job, codes, search, threads, BPPARAM, progress, subst, units) {
  labels <- names(codes)
  n <- length(codes)
  keep <- min(search$candidates, n - 1L)
  prefilter <- kmer_prefilter(codes, subst$alphabet, search$kmer, keep,
    if (is.null(BPPARAM)) threads else zelvo_threads()
  )
  query <- rep(seq_len(n), each = keep)
  other <- as.vector(prefilter$match)
  score <- as.vector(prefilter$score)
  found <- !is.na(other)
  candidates <- data.frame(
    first = pmin(query, other)[found], second = pmax(query, other)[found], score = score[found]
  )
  candidates <- candidates[!duplicated(candidates[c("first", "second")]), , drop = FALSE]
  skipped <- if (is.null(search$threshold)) {
    rep(FALSE, nrow(candidates))
  } else {
    candidates$score < search$threshold
  }
  fitted <- candidates[!skipped, , drop = FALSE]
  fitted <- fitted[order(fitted$first, fitted$second), , drop = FALSE]
  pairs <- list(first = as.integer(fitted$first - 1L), second = as.integer(fitted$second - 1L))
  fits <- if (length(pairs$first) > 0L) {
    outcome <- fit_pairs(job, pairs, threads, BPPARAM, progress)
    pair_fits_table(outcome, pairs, labels, job, units)
  }
  if (!is.null(fits)) {
    warn_about_fits(fits, job$model)
    fits <- as_fits_table(fits, units)
  }

  # Both directions of every pair, then for each sequence its nearest: the
  # fitted pairs by distance (saturated ones, whose distance is a lower
  # bound, and failed ones after the others), then those the prefilter put
  # beyond saturation, by score.
  beyond <- candidates[skipped, , drop = FALSE]
  one_way <- data.frame(
    sequence = c(fitted$first, beyond$first),
    neighbour = c(fitted$second, beyond$second),
    distance = c(if (!is.null(fits)) fits$distance, rep(NA_real_, nrow(beyond))),
    se = c(if (!is.null(fits)) fits$se, rep(NA_real_, nrow(beyond))),
    status = c(
      if (!is.null(fits)) {
        ifelse(!is.na(fits$error), "failed", ifelse(fits$saturated, "saturated", "fitted"))
      },
      rep("beyond saturation (prefilter)", nrow(beyond))
    ),
    score = c(fitted$score, beyond$score),
    stringsAsFactors = FALSE
  )
  other_way <- one_way
  other_way$sequence <- one_way$neighbour
  other_way$neighbour <- one_way$sequence
  both <- rbind(one_way, other_way)
  class_rank <- match(both$status, c("fitted", "saturated", "failed", "beyond saturation (prefilter)"))
  both <- both[order(both$sequence, class_rank, both$distance, -both$score, both$neighbour), ]
  rank <- stats::ave(seq_len(nrow(both)), both$sequence, FUN = seq_along)
  table <- both[rank <= search$k, , drop = FALSE]
  table <- data.frame(
    sequence = labels[table$sequence], neighbour = labels[table$neighbour],
    rank = as.integer(rank[rank <= search$k]), distance = table$distance, se = table$se,
    status = table$status, score = table$score, stringsAsFactors = FALSE
  )
  rownames(table) <- NULL
  structure(table,
    fits = fits, search = search, units = units, model = job$model,
    pairs_fitted = length(pairs$first), pairs_skipped = nrow(beyond)
  )
}

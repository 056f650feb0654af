# Reference probabilities of a sequence pair under the three pair models,
# computed from the evolutionary process itself rather than from an alignment
# recursion, for sequences of a few residues.
#
# The ancestor (seq1) is at equilibrium: a run of units (residues in TKF91,
# fragments in TKF92) whose number is geometric with ratio lambda/mu. Each
# unit is a mortal link, and one immortal link stands at the left end. Over
# the distance t every link evolves independently under the TKF91
# birth-death process (births at rate lambda immediately to the right of a
# living unit, deaths of mortal units at rate mu), and what a link leaves is
# one of:
#
#   survives, followed by c >= 0 new units   exp(-mu t) (1 - lambda beta) (lambda beta)^c
#   dies, leaving nothing                    mu beta
#   dies, leaving c >= 1 new units           (1 - exp(-mu t) - mu beta) (1 - lambda beta) (lambda beta)^(c - 1)
#   immortal link: c >= 0 new units          (1 - lambda beta) (lambda beta)^c
#
# with beta = (1 - e^((lambda - mu) t)) / (mu - lambda e^((lambda - mu) t)).
# New residues are drawn from the equilibrium frequencies pi; a surviving
# residue is replaced along the substitution matrix S (already at distance t).
# The descendant (seq2) is the concatenation, from left to right, of what the
# links leave. So the probability of the pair is the sum, over every way of
# cutting seq2 into consecutive blocks, one per link (empty blocks allowed),
# of the product of the probabilities that each link leaves its block.
#
# TKF92 (fragment model). The units are fragments: a fragment of k residues
# has probability (1 - r) r^(k - 1), for ancestral and new fragments alike.
# A surviving fragment keeps its length and every residue of it is
# substituted; a fragment that dies takes all its residues with it. So:
#   - ancestor: (1 - lambda/mu) * prod over its F fragments of
#     (lambda/mu) (1 - r) r^(k - 1) pi(residues), summed over all 2^(len1 - 1)
#     ways of cutting seq1 into fragments;
#   - block of a surviving fragment of length k: its first k residues are the
#     substituted copy, the rest are new fragments;
#   - the new residues of a block, of a dying or of the immortal link, are
#     cut into c fragments in choose(n - 1, c - 1) ways, each cutting weighing
#     (1 - r)^c r^(n - c), and c enters the link's fate above.
# The birth rate is tied to the expected-length parameter L by
#   lambda = mu (sqrt((1 - r)^2 L^2 + 4 r) + (1 - r) L - 2 r) / (2 (1 - r) (L + 1)),
# which is mu L / (L + 1), the TKF91 rate, at r = 0. With r = 0 every fragment
# is a single residue and the model is TKF91.
#
# TKF92HG. A surviving fragment belongs to class 1 with probability Ps (its
# residues substitute along S1) or to class 2 (S2), the whole fragment
# keeping one class. Fragments that die or are new are not split by class.
#
# Every oracle returns -log(probability), to compare with the negative
# log-likelihoods of the package. Sequences are 0-based integer codes.

# Probabilities of the fates of one link over distance t (table above).
tkf_link_fates <- function(lambda, mu, t) {
  decay <- exp((lambda - mu) * t)
  beta <- (1 - decay) / (mu - lambda * decay)
  list(
    ratio = lambda / mu,
    grow = lambda * beta,
    stop = 1 - lambda * beta,
    survive = exp(-mu * t),
    die_childless = mu * beta,
    die_with_children = 1 - exp(-mu * t) - mu * beta
  )
}

tkf91_birth_rate <- function(L, mu) mu * L / (L + 1)

tkf92_birth_rate <- function(L, mu, r) {
  mu * (sqrt((1 - r)^2 * L^2 + 4 * r) + (1 - r) * L - 2 * r) / (2 * (1 - r) * (L + 1))
}

# Closed forms of the fragment model for the smallest pairs. E0 starts and
# ends every path; a fragment opens as a match (cM), a deletion (cD), an
# insertion (cI) or a replacement (cN).
fragment_closed_forms <- function(L, mu, r, t, pi) {
  fates <- tkf_link_fates(tkf92_birth_rate(L, mu, r), mu, t)
  E0 <- log((1 - fates$ratio) * fates$stop)
  cM <- (1 - r) * fates$survive * fates$stop * fates$ratio
  cD <- (1 - r) * fates$die_childless * fates$ratio
  cI <- (1 - r) * fates$grow
  cN <- (1 - r)^2 * fates$die_with_children * fates$stop * fates$ratio
  list(
    E0 = E0, cM = cM, cD = cD, cI = cI, cN = cN,
    # A run of residues alone in one sequence: the first opens a fragment
    # (`open` is cD or cI), each later one continues it (r) or opens
    # another ((1 - r) lambda beta).
    lone_run = function(x, open) {
      -(E0 + log(open * pi[x[1] + 1]) + sum(log(pi[x[-1] + 1] * (r + (1 - r) * fates$grow))))
    },
    # A single pair a, b: the copy of a (probability `copy` of b), a
    # replacement of a, or b inserted and then a deleted (deleting first and
    # inserting afterwards is impossible).
    single = function(a, b, copy) {
      -(E0 + log(pi[a + 1]) + log(cM * copy + cN * pi[b + 1] + cD * cI * pi[b + 1]))
    }
  )
}

# P(a sequence is longer than K) at equilibrium under the fragment model: a
# geometric number of fragments (ratio lambda/mu) of geometric length.
fragment_length_tail <- function(L, mu, r, K) {
  ratio <- tkf92_birth_rate(L, mu, r) / mu
  at_most_K <- (1 - ratio) * sum(vapply(0:K, function(n) {
    sum(ratio^(0:n) * new_fragment_weights(n, r))
  }, numeric(1)))
  1 - at_most_K
}

# Sum over all ways of cutting seq2 (length n) into consecutive blocks, block
# k going to link k. blocks[[k]] is a (n + 1) x (n + 1) matrix whose element
# [j + 1, e + 1] (j <= e) is the probability that link k leaves exactly
# seq2[(j + 1) .. e]; the product of the matrices sums the products of the
# block probabilities over all cuttings.
sum_over_splits <- function(blocks, n) {
  reached <- c(1, numeric(n)) # reached[j + 1]: the links so far left seq2[1 .. j]
  for (block in blocks) reached <- as.vector(reached %*% block)
  reached[n + 1]
}

# The block matrix of one link: leaves(from, to) is the probability that the
# link leaves seq2[from .. to] (to = from - 1 for nothing).
block_matrix <- function(leaves, n) {
  block <- matrix(0, n + 1, n + 1)
  for (j in 0:n) for (e in j:n) block[j + 1, e + 1] <- leaves(j + 1, e)
  block
}

# Probability of residues x[from .. to] drawn independently from pi; 1 when empty.
run_probability <- function(x, from, to, pi) {
  if (to < from) 1 else prod(pi[x[from:to] + 1])
}

# With `homologous = c(i, j)` only the histories in which b_j is the
# surviving, substituted copy of a_i count: divided by the whole sum, that is
# the posterior probability that the two residues are homologous.
oracle_tkf91 <- function(seq1, seq2, L, mu, t, S, pi, homologous = NULL) {
  fates <- tkf_link_fates(tkf91_birth_rate(L, mu), mu, t)
  n <- length(seq2)
  new_residues <- function(from, to) run_probability(seq2, from, to, pi)

  immortal <- function(from, to) {
    fates$stop * fates$grow^(to - from + 1) * new_residues(from, to)
  }
  # An ancestral residue a: its first descendant is either a itself,
  # substituted, or a new residue; all further descendants are new.
  ancestral <- function(a, position) {
    constrained <- !is.null(homologous) && homologous[1] == position
    function(from, to) {
      count <- to - from + 1
      if (count == 0) {
        return(if (constrained) 0 else fates$die_childless)
      }
      survived <- fates$survive * S[a + 1, seq2[from] + 1]
      replaced <- fates$die_with_children * pi[seq2[from] + 1]
      first <- if (!constrained) {
        survived + replaced
      } else if (from == homologous[2]) {
        survived
      } else {
        0
      }
      first * fates$stop * fates$grow^(count - 1) * new_residues(from + 1, to)
    }
  }

  ancestor <- (1 - fates$ratio) * prod(fates$ratio * pi[seq1 + 1])
  links <- c(list(immortal), Map(ancestral, seq1, seq_along(seq1)))
  blocks <- lapply(links, block_matrix, n = n)
  -log(ancestor * sum_over_splits(blocks, n))
}

# All ways of cutting 1..len into consecutive non-empty fragments, as a list
# of integer vectors of fragment lengths (one empty cutting for len = 0).
fragment_cuttings <- function(len) {
  if (len == 0) {
    return(list(integer(0)))
  }
  lapply(seq_len(2^(len - 1)) - 1, function(mask) {
    cut_after <- as.logical(bitwAnd(mask, 2^(seq_len(len - 1) - 1)))
    as.vector(table(cumsum(c(TRUE, cut_after))))
  })
}

# Weight of all cuttings of n new residues into exactly c fragments, for
# c = 0 .. n: choose(n - 1, c - 1) (1 - r)^c r^(n - c).
new_fragment_weights <- function(n, r) {
  if (n == 0) {
    return(1)
  }
  counts <- 0:n
  ifelse(counts == 0, 0, choose(n - 1, counts - 1) * (1 - r)^counts * r^(n - counts))
}

# The fragment model with surviving-fragment classes: `classes` is a list of
# list(weight, S), the weights summing to 1.
# `homologous = c(i, j)` as in oracle_tkf91(): only the histories in which
# the fragment holding a_i survives with b_j as the copy of a_i count.
oracle_fragment_model <- function(seq1, seq2, L, mu, r, t, classes, pi, homologous = NULL) {
  fates <- tkf_link_fates(tkf92_birth_rate(L, mu, r), mu, t)
  n <- length(seq2)
  new_residues <- function(from, to) run_probability(seq2, from, to, pi)
  # c >= 0 new fragments making up seq2[from .. to], each with (lambda beta).
  inserted <- function(from, to) {
    count <- to - from + 1
    weights <- new_fragment_weights(count, r)
    sum(weights * fates$grow^(seq_along(weights) - 1)) * new_residues(from, to)
  }

  immortal <- function(from, to) fates$stop * inserted(from, to)

  ancestral <- function(fragment, start = 1) {
    k <- length(fragment)
    offset <- if (is.null(homologous)) NA else homologous[1] - start
    constrained <- !is.na(offset) && offset >= 0 && offset < k
    function(from, to) {
      count <- to - from + 1
      if (count == 0) {
        return(if (constrained) 0 else fates$die_childless)
      }
      # Dies: c >= 1 new fragments, the first one not paying (lambda beta).
      weights <- new_fragment_weights(count, r)
      replaced <- fates$die_with_children * fates$stop *
        sum(weights[-1] * fates$grow^(seq_len(count) - 1)) * new_residues(from, to)
      survived <- 0
      # Under the constraint the fragment must survive, with b_j the copy of a_i.
      if (constrained) replaced <- 0
      copies_as_required <- !constrained || from + offset == homologous[2]
      if (count >= k && copies_as_required) {
        copy <- seq2[from:(from + k - 1)]
        substitution <- sum(vapply(classes, function(class) {
          class$weight * prod(class$S[cbind(fragment + 1, copy + 1)])
        }, numeric(1)))
        survived <- fates$survive * fates$stop * substitution * inserted(from + k, to)
      }
      survived + replaced
    }
  }

  # The block matrix of every stretch seq1[start .. end] as one fragment,
  # computed once and shared by all cuttings.
  m <- length(seq1)
  fragment_blocks <- matrix(list(), m, m)
  for (start in seq_len(m)) {
    for (end in start:m) {
      fragment_blocks[[start, end]] <- block_matrix(ancestral(seq1[start:end], start), n)
    }
  }
  immortal_block <- block_matrix(immortal, n)

  total <- 0
  for (lengths in fragment_cuttings(m)) {
    ends <- cumsum(lengths)
    starts <- ends - lengths + 1
    ancestor <- (1 - fates$ratio) * prod(fates$ratio * (1 - r) * r^(lengths - 1)) *
      prod(pi[seq1 + 1])
    blocks <- c(list(immortal_block), Map(function(s, e) fragment_blocks[[s, e]], starts, ends))
    total <- total + ancestor * sum_over_splits(blocks, n)
  }
  -log(total)
}

oracle_tkf92 <- function(seq1, seq2, L, mu, r, t, S, pi, homologous = NULL) {
  oracle_fragment_model(seq1, seq2, L, mu, r, t, list(list(weight = 1, S = S)), pi, homologous)
}

oracle_tkf92hg <- function(seq1, seq2, L, mu, r, Ps, t, S1, S2, pi, homologous = NULL) {
  classes <- list(list(weight = Ps, S = S1), list(weight = 1 - Ps, S = S2))
  oracle_fragment_model(seq1, seq2, L, mu, r, t, classes, pi, homologous)
}

# All sequences over codes 0 .. alphabet_size - 1 of length 0 .. max_len.
all_sequences <- function(alphabet_size, max_len) {
  by_length <- lapply(0:max_len, function(len) {
    if (len == 0) {
      return(list(integer(0)))
    }
    grid <- as.matrix(expand.grid(rep(list(seq_len(alphabet_size) - 1L), len)))
    lapply(seq_len(nrow(grid)), function(row) unname(grid[row, ]))
  })
  unlist(by_length, recursive = FALSE)
}

# Sum of exp(-nll_fun(seq1, seq2)) over all pairs of sequences of length at
# most max_len. For a proper pair model it is below 1 by at most
# P(len1 > max_len) + P(len2 > max_len).
pair_probability_sum <- function(nll_fun, alphabet_size, max_len) {
  sequences <- all_sequences(alphabet_size, max_len)
  total <- 0
  for (seq1 in sequences) {
    for (seq2 in sequences) total <- total + exp(-nll_fun(seq1, seq2))
  }
  total
}

# A two-letter substitution model for tiny tests, reversible with respect to
# its frequencies (pi_0 P_01 = pi_1 P_10), so that every power of it is too.
two_letter_frequencies <- c(2 / 3, 1 / 3)
two_letter_unit <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
matrix_power <- function(P, k) Reduce(`%*%`, rep(list(P), k), diag(nrow(P)))

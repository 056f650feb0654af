# The reference probabilities of helper-oracles.R checked on their own:
# against a direct simulation of the birth-death process, against closed
# forms for tiny pairs, against each other where the models coincide, for
# time reversibility and for normalisation over all pairs.

# The two-letter model of helper-oracles.R at 3 and at 9 units.
S_near <- matrix_power(two_letter_unit, 3)
S_far <- matrix_power(two_letter_unit, 9)

random_pairs <- function(count, max_len, seed) {
  set.seed(seed)
  lapply(seq_len(count), function(i) {
    list(
      seq1 = sample(0:1, sample(0:max_len, 1), replace = TRUE),
      seq2 = sample(0:1, sample(0:max_len, 1), replace = TRUE)
    )
  })
}

test_that("the link fates are those of the birth-death process", {
  # Gillespie simulation of one link over time t: a unit that is alive or
  # not (always alive for the immortal link) and its n descendants; every
  # living unit gives birth at rate lambda, every mortal one dies at rate mu.
  simulate_link <- function(lambda, mu, t, immortal) {
    alive <- TRUE
    n <- 0
    time <- 0
    repeat {
      living <- alive + n
      if (living == 0) break
      dying <- if (immortal) n else living
      total <- lambda * living + mu * dying
      time <- time + stats::rexp(1, total)
      if (time > t) break
      if (stats::runif(1) < lambda * living / total) {
        n <- n + 1
      } else if (!immortal && alive && stats::runif(1) < 1 / living) {
        alive <- FALSE
      } else {
        n <- n - 1
      }
    }
    c(alive = alive, n = n)
  }
  lambda <- 0.03
  mu <- 0.05
  t <- 12
  fates <- tkf_link_fates(lambda, mu, t)
  replicates <- 20000
  set.seed(20240601)
  mortal <- t(replicate(replicates, simulate_link(lambda, mu, t, immortal = FALSE)))
  immortal <- t(replicate(replicates, simulate_link(lambda, mu, t, immortal = TRUE)))

  cases <- list(
    list(observed = mortal[, "alive"] == 1 & mortal[, "n"] == 0, p = fates$survive * fates$stop),
    list(observed = mortal[, "alive"] == 1 & mortal[, "n"] == 1, p = fates$survive * fates$stop * fates$grow),
    list(observed = mortal[, "alive"] == 0 & mortal[, "n"] == 0, p = fates$die_childless),
    list(observed = mortal[, "alive"] == 0 & mortal[, "n"] == 1, p = fates$die_with_children * fates$stop),
    list(observed = mortal[, "alive"] == 0 & mortal[, "n"] == 2, p = fates$die_with_children * fates$stop * fates$grow),
    list(observed = immortal[, "n"] == 0, p = fates$stop),
    list(observed = immortal[, "n"] == 2, p = fates$stop * fates$grow^2)
  )
  for (case in cases) {
    standard_error <- sqrt(case$p * (1 - case$p) / replicates)
    expect_lt(abs(mean(case$observed) - case$p), 4.5 * standard_error)
  }
})

test_that("the oracles give the closed forms of empty and single-residue pairs", {
  L <- 2.5
  mu <- 0.06
  t <- 8
  r <- 0.35
  Ps <- 0.3
  pi <- two_letter_frequencies
  S <- S_near
  S2 <- S_far

  f91 <- tkf_link_fates(tkf91_birth_rate(L, mu), mu, t)
  E91 <- log((1 - f91$ratio) * f91$stop)
  cf <- fragment_closed_forms(L, mu, r, t, pi)

  cases <- list(
    list(
      oracle = oracle_tkf91(integer(0), integer(0), L, mu, t, S, pi),
      expected = -E91
    ),
    list(
      oracle = oracle_tkf91(integer(0), c(1L, 0L, 0L), L, mu, t, S, pi),
      expected = -(E91 + 3 * log(f91$grow) + sum(log(pi[c(2, 1, 1)])))
    ),
    list(
      oracle = oracle_tkf91(c(0L, 1L), integer(0), L, mu, t, S, pi),
      expected = -(E91 + 2 * log(f91$ratio * f91$die_childless) + sum(log(pi)))
    ),
    list(
      oracle = oracle_tkf91(1L, 0L, L, mu, t, S, pi),
      expected = -(E91 + log(f91$ratio * pi[2]) + log(f91$die_childless * f91$grow * pi[1] +
        f91$stop * (f91$survive * S[2, 1] + f91$die_with_children * pi[1])))
    ),
    list(
      oracle = oracle_tkf92(integer(0), integer(0), L, mu, r, t, S, pi),
      expected = -cf$E0
    ),
    list(
      oracle = oracle_tkf92(integer(0), c(0L, 1L, 1L), L, mu, r, t, S, pi),
      expected = cf$lone_run(c(0L, 1L, 1L), cf$cI)
    ),
    list(
      oracle = oracle_tkf92(c(1L, 1L, 0L, 1L), integer(0), L, mu, r, t, S, pi),
      expected = cf$lone_run(c(1L, 1L, 0L, 1L), cf$cD)
    ),
    list(
      oracle = oracle_tkf92(0L, 1L, L, mu, r, t, S, pi),
      expected = cf$single(0, 1, S[1, 2])
    ),
    list(
      oracle = oracle_tkf92hg(1L, 1L, L, mu, r, Ps, t, S, S2, pi),
      expected = cf$single(1, 1, Ps * S[2, 2] + (1 - Ps) * S2[2, 2])
    )
  )
  for (case in cases) expect_equal(case$oracle, case$expected, tolerance = 1e-12)
})

test_that("the fragment model is TKF91 when fragments are single residues", {
  L <- 1.5
  mu <- 0.08
  t <- 6
  for (pair in random_pairs(12, 4, seed = 11)) {
    tkf91 <- oracle_tkf91(pair$seq1, pair$seq2, L, mu, t, S_near, two_letter_frequencies)
    expect_equal(oracle_tkf92(pair$seq1, pair$seq2, L, mu, 0, t, S_near, two_letter_frequencies),
      tkf91,
      tolerance = 1e-12
    )
    # and it is continuous in r there
    expect_lt(abs(oracle_tkf92(pair$seq1, pair$seq2, L, mu, 1e-7, t, S_near, two_letter_frequencies) -
      tkf91), 1e-5)
  }
})

test_that("TKF92HG is TKF92 when one class takes all or both classes substitute alike", {
  L <- 1.5
  mu <- 0.08
  r <- 0.45
  t <- 6
  pi <- two_letter_frequencies
  for (pair in random_pairs(10, 4, seed = 12)) {
    s1 <- pair$seq1
    s2 <- pair$seq2
    expect_equal(oracle_tkf92hg(s1, s2, L, mu, r, 1, t, S_near, S_far, pi),
      oracle_tkf92(s1, s2, L, mu, r, t, S_near, pi),
      tolerance = 1e-12
    )
    expect_equal(oracle_tkf92hg(s1, s2, L, mu, r, 0, t, S_near, S_far, pi),
      oracle_tkf92(s1, s2, L, mu, r, t, S_far, pi),
      tolerance = 1e-12
    )
    expect_equal(oracle_tkf92hg(s1, s2, L, mu, r, 0.3, t, S_near, S_near, pi),
      oracle_tkf92(s1, s2, L, mu, r, t, S_near, pi),
      tolerance = 1e-12
    )
  }
})

test_that("the oracles are time reversible with a reversible substitution model", {
  # The enumeration treats seq1 as ancestor and seq2 as descendant, so
  # reversibility is a check on the fate and fragment bookkeeping.
  L <- 2
  mu <- 0.05
  r <- 0.4
  t <- 7
  pi <- two_letter_frequencies
  for (pair in random_pairs(12, 4, seed = 13)) {
    s1 <- pair$seq1
    s2 <- pair$seq2
    expect_equal(oracle_tkf91(s1, s2, L, mu, t, S_near, pi),
      oracle_tkf91(s2, s1, L, mu, t, S_near, pi),
      tolerance = 1e-12
    )
    expect_equal(oracle_tkf92(s1, s2, L, mu, r, t, S_near, pi),
      oracle_tkf92(s2, s1, L, mu, r, t, S_near, pi),
      tolerance = 1e-12
    )
    expect_equal(oracle_tkf92hg(s1, s2, L, mu, r, 0.3, t, S_near, S_far, pi),
      oracle_tkf92hg(s2, s1, L, mu, r, 0.3, t, S_near, S_far, pi),
      tolerance = 1e-12
    )
  }
})

test_that("the probabilities of all pairs sum to 1", {
  # Both sequences have the equilibrium length distribution, so the pairs
  # with both lengths at most K miss between P(len > K) and 2 P(len > K).
  L <- 0.4
  mu <- 0.1
  r <- 0.2
  t <- 5
  pi <- two_letter_frequencies
  S2 <- matrix(c(0.3, 0.7, 0.6, 0.4), 2, byrow = TRUE) # any row-stochastic matrix
  fragment_length_tail <- function(K, ratio) {
    at_most_K <- (1 - ratio) * (1 + sum(vapply(seq_len(K), function(n) {
      sum(ratio^(0:n) * new_fragment_weights(n, r))
    }, numeric(1))))
    1 - at_most_K
  }
  ratio92 <- tkf92_birth_rate(L, mu, r) / mu
  cases <- list(
    list(
      nll = function(a, b) oracle_tkf91(a, b, L, mu, t, S_near, pi),
      K = 4, tail = (L / (L + 1))^5
    ),
    list(
      nll = function(a, b) oracle_tkf92(a, b, L, mu, r, t, S_near, pi),
      K = 3, tail = fragment_length_tail(3, ratio92)
    ),
    list(
      nll = function(a, b) oracle_tkf92hg(a, b, L, mu, r, 0.4, t, S_near, S2, pi),
      K = 3, tail = fragment_length_tail(3, ratio92)
    )
  )
  for (case in cases) {
    total <- pair_probability_sum(case$nll, alphabet_size = 2, max_len = case$K)
    expect_gte(total, 1 - 2 * case$tail)
    expect_lte(total, 1 - case$tail)
  }
})

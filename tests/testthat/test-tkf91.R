# TKF91 evaluation from R: the forward recursion against the enumeration of
# the birth-death process (helper-oracles.R), normalisation over all pairs,
# the closed forms of empty sequences, time reversibility, the result
# vector, and pairs of probability zero.

two_letter_model <- function() list(matrix = two_letter_unit, frequencies = two_letter_frequencies)

# A 3-letter chain that is not reversible and not symmetric, so that reading
# the matrix transposed, or swapping the sequences, changes the likelihood.
skewed_model <- function() {
  list(
    matrix = matrix(c(
      0.90, 0.07, 0.03,
      0.02, 0.80, 0.18,
      0.25, 0.05, 0.70
    ), 3, byrow = TRUE),
    frequencies = c(0.5, 0.3, 0.2)
  )
}

random_code_pairs <- function(count, alphabet_size, max_len, seed) {
  set.seed(seed)
  lapply(seq_len(count), function(i) {
    list(
      seq1 = sample(alphabet_size, sample(0:max_len, 1), replace = TRUE) - 1L,
      seq2 = sample(alphabet_size, sample(0:max_len, 1), replace = TRUE) - 1L
    )
  })
}

test_that("the recursion sums the probability of the evolutionary process over all alignments", {
  # Whole distances, so the oracle can take the ordinary matrix power.
  settings <- list(
    list(model = two_letter_model(), L = 2, mu = 0.05, t = 3),
    list(model = two_letter_model(), L = 0.5, mu = 0.3, t = 9),
    list(model = two_letter_model(), L = 80, mu = 0.001, t = 1),
    list(model = skewed_model(), L = 4, mu = 0.02, t = 2),
    list(model = skewed_model(), L = 1, mu = 0.2, t = 7)
  )
  for (s in settings) {
    size <- length(s$model$frequencies)
    S <- matrix_power(s$model$matrix, s$t)
    for (pair in random_code_pairs(12, size, 5, seed = 91)) {
      expect_equal(
        tkf91_nll(pair$seq1, pair$seq2, s$t, s$mu, s$L, model = s$model),
        oracle_tkf91(pair$seq1, pair$seq2, s$L, s$mu, s$t, S, s$model$frequencies),
        tolerance = 1e-10,
        label = sprintf(
          "seq1 %s, seq2 %s, L %g, mu %g, t %g", paste(pair$seq1, collapse = ""),
          paste(pair$seq2, collapse = ""), s$L, s$mu, s$t
        )
      )
    }
  }
})

test_that("the matrix is read as given: row from seq1, column from seq2, not transposed", {
  model <- skewed_model()
  transposed <- list(matrix = t(model$matrix), frequencies = model$frequencies)
  S <- matrix_power(model$matrix, 2)
  pairs <- list(list(0L, 1L), list(c(2L, 0L), c(1L, 0L)), list(c(0L, 1L, 2L), c(2L, 2L)))
  for (pair in pairs) {
    as_given <- tkf91_nll(pair[[1]], pair[[2]], 2, 0.02, 4, model = model)
    expect_equal(as_given, oracle_tkf91(pair[[1]], pair[[2]], 4, 0.02, 2, S, model$frequencies),
      tolerance = 1e-10
    )
    expect_gt(abs(as_given - tkf91_nll(pair[[1]], pair[[2]], 2, 0.02, 4, model = transposed)), 1e-3)
  }
})

test_that("the probabilities of all pairs over two letters sum to 1", {
  # Lengths up to K: the missing mass is the chance that either sequence is
  # longer, between r^(K+1) and 2 r^(K+1) for the length ratio r = L/(L+1).
  max_len <- 6
  for (s in list(list(mu = 0.05, t = 3), list(mu = 0.5, t = 0.7))) {
    L <- 0.5
    total <- pair_probability_sum(
      function(a, b) tkf91_nll(a, b, s$t, s$mu, L, model = two_letter_model()),
      alphabet_size = 2, max_len = max_len
    )
    tail <- (L / (L + 1))^(max_len + 1)
    expect_lte(total, 1 - tail + 1e-12)
    expect_gte(total, 1 - 2 * tail - 1e-12)
  }
})

test_that("empty sequences give the closed forms of the boundary", {
  seq <- realdata_codes("families", "lysozyme", "lysozyme_stewart.fasta")$Human
  pi <- Zelvo::dayhoff$frequencies
  for (p in list(list(t = 0.0494497, mu = 0.001, L = 130), list(t = 250, mu = 0.01, L = 5))) {
    fates <- tkf_link_fates(p$mu * p$L / (p$L + 1), p$mu, p$t)
    E0 <- log((1 - fates$ratio) * fates$stop)
    cases <- list(
      list(seq1 = integer(0), seq2 = integer(0), want = -E0),
      list(
        seq1 = integer(0), seq2 = seq,
        want = -(E0 + length(seq) * log(fates$grow) + sum(log(pi[seq + 1])))
      ),
      list(
        seq1 = seq, seq2 = integer(0),
        want = -(E0 + length(seq) * log(fates$ratio * fates$die_childless) + sum(log(pi[seq + 1])))
      )
    )
    for (case in cases) {
      expect_equal(tkf91_nll(case$seq1, case$seq2, p$t, p$mu, p$L), case$want,
        tolerance = 1e-10,
        label = sprintf("lengths %d, %d at t %g", length(case$seq1), length(case$seq2), p$t)
      )
    }
  }
})

test_that("swapping the sequences changes nothing under a reversible matrix", {
  globins <- realdata_codes("families", "globins", "globins_fd87.fasta")
  pairs <- list(c("hahu", "hbhu"), c("myhu", "hbvs"), c("hghu", "gpfb"))
  for (pair in pairs) {
    a <- globins[[pair[1]]]
    b <- globins[[pair[2]]]
    for (t in c(1, 120, 1500)) {
      expect_equal(tkf91_nll(a, b, t, 0.002, 150), tkf91_nll(b, a, t, 0.002, 150),
        tolerance = 1e-10, label = paste(pair, collapse = "/")
      )
    }
  }
  # The non-reversible chain is a control: there the order matters.
  model <- skewed_model()
  expect_gt(abs(tkf91_nll(c(0, 0, 1), c(2, 1), 3, 0.05, 2, model = model) -
    tkf91_nll(c(2, 1), c(0, 0, 1), 3, 0.05, 2, model = model)), 1e-3)
})

test_that("the result names the given distance and mu, from element 0 of each", {
  seq <- codes("MKVLAAGIVALLLAAGC")
  result <- call_native("TKF91LikelihoodFunctionWrapper", seq, rev(seq), c(37.5, 99), c(0.004, 1),
    c(20, 1)
  )
  expect_identical(names(result), c("PAM", "Mu", "negLogLikelihood"))
  expect_identical(unname(result[1:2]), c(37.5, 0.004))
  expect_identical(result[["negLogLikelihood"]], tkf91_nll(seq, rev(seq), 37.5, 0.004, 20))
  expect_true(is.double(result))
})

test_that("pairs of probability zero give +Inf, never NaN", {
  # A zero frequency makes an ancestor holding that residue impossible;
  # in the descendant only a substitution can produce it, which the
  # identity matrix forbids from any other residue.
  absent <- c(1, 0)
  cases <- list(
    list(seq1 = c(0, 1), seq2 = 0, unit = two_letter_unit, possible = FALSE),
    list(seq1 = 1, seq2 = integer(0), unit = two_letter_unit, possible = FALSE),
    list(seq1 = integer(0), seq2 = 1, unit = two_letter_unit, possible = FALSE),
    list(seq1 = c(0, 0), seq2 = c(1, 0), unit = diag(2), possible = FALSE),
    list(seq1 = 0, seq2 = 1, unit = diag(2), possible = FALSE),
    list(seq1 = 0, seq2 = 1, unit = two_letter_unit, possible = TRUE),
    list(seq1 = c(0, 0), seq2 = c(0, 0), unit = diag(2), possible = TRUE)
  )
  for (case in cases) {
    nll <- tkf91_nll(case$seq1, case$seq2, 5, 0.02, 3,
      model = list(matrix = case$unit, frequencies = absent)
    )
    label <- sprintf("seq1 %s, seq2 %s", paste(case$seq1, collapse = ""), paste(case$seq2, collapse = ""))
    if (case$possible) {
      expect_true(is.finite(nll), label = label)
    } else {
      expect_identical(nll, Inf, label = label)
    }
  }
})

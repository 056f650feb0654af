# TKF92 through its R-facing routines: the likelihood against the
# enumeration of the fragment process (helper-oracles.R) and against closed
# forms, normalisation over all pairs, the TKF91 limit, and the two
# estimators (their console output, their results, and the recovery of the
# parameters of simulated pairs).

tkf92_call <- function(routine, ...) .Call(routine, ..., PACKAGE = "Zelvo")

tkf92_nll <- function(seq1, seq2, distance, mu, r, L, model) {
  tkf92_call(
    "TKF92LikelihoodFunctionWrapper", as.integer(seq1), as.integer(seq2),
    distance, mu, r, L, model$matrix, model$frequencies
  )[["negLogLikelihood"]]
}

two_letter_model <- list(matrix = two_letter_unit, frequencies = two_letter_frequencies)

small_pairs <- function(count, max_len, seed) {
  set.seed(seed)
  fixed <- list(
    list(integer(0), integer(0)), list(integer(0), c(1L, 0L, 0L)),
    list(c(0L, 1L, 1L), integer(0)), list(1L, 0L), list(c(0L, 0L), 1L)
  )
  random <- lapply(seq_len(count), function(i) {
    list(
      sample(0:1, sample(0:max_len, 1), replace = TRUE),
      sample(0:1, sample(0:max_len, 1), replace = TRUE)
    )
  })
  c(fixed, random)
}

# The globins of the Feng-Doolittle example, as residue codes.
globins <- function() as_sequence_set(realdata_path("families", "globins", "globins_fd87.fasta"))

test_that("TKF92 is the probability of the fragment process summed over alignments", {
  # Integer distances, so that the powered one-unit matrix is a plain power.
  parameter_sets <- list(
    list(L = 2.5, mu = 0.06, r = 0.35, t = 3),
    list(L = 0.8, mu = 0.2, r = 0.8, t = 9),
    list(L = 10, mu = 0.01, r = 0.05, t = 1)
  )
  for (p in parameter_sets) {
    S <- matrix_power(two_letter_unit, p$t)
    for (pair in small_pairs(12, 4, seed = 921)) {
      expect_equal(
        tkf92_nll(pair[[1]], pair[[2]], p$t, p$mu, p$r, p$L, two_letter_model),
        oracle_tkf92(pair[[1]], pair[[2]], p$L, p$mu, p$r, p$t, S, two_letter_frequencies),
        tolerance = 1e-12
      )
    }
  }
})

test_that("the smallest pairs have their closed forms", {
  L <- 2.5
  mu <- 0.06
  r <- 0.35
  t <- 4
  pi <- two_letter_frequencies
  S <- matrix_power(two_letter_unit, t)
  cf <- fragment_closed_forms(L, mu, r, t, pi)
  single <- function(a, b) cf$single(a, b, S[a + 1, b + 1])
  cases <- list(
    list(integer(0), integer(0), -cf$E0),
    list(integer(0), c(1L, 0L, 0L, 1L), cf$lone_run(c(1L, 0L, 0L, 1L), cf$cI)),
    list(c(0L, 0L, 1L), integer(0), cf$lone_run(c(0L, 0L, 1L), cf$cD)),
    list(0L, 0L, single(0, 0)), list(0L, 1L, single(0, 1)),
    list(1L, 0L, single(1, 0)), list(1L, 1L, single(1, 1))
  )
  for (case in cases) {
    expect_equal(tkf92_nll(case[[1]], case[[2]], t, mu, r, L, two_letter_model), case[[3]],
      tolerance = 1e-12
    )
  }
})

test_that("the probabilities of all pairs sum to 1", {
  # Short sequences and many replaced fragments: the pairs beyond length K
  # miss little, while paths through the replacement states carry enough
  # mass that losing some of them shows.
  L <- 0.2
  mu <- 0.2
  r <- 0.2
  t <- 15
  K <- 6
  tail <- fragment_length_tail(L, mu, r, K)
  total <- pair_probability_sum(function(a, b) tkf92_nll(a, b, t, mu, r, L, two_letter_model),
    alphabet_size = 2, max_len = K
  )
  # Both lengths at most K misses between P(len1 > K) and twice that.
  expect_gte(total, 1 - 2 * tail)
  expect_lte(total, 1 - tail)
})

test_that("TKF92 tends to TKF91 as fragments shrink to single residues", {
  sequences <- globins()
  pairs <- list(c("hahu", "hbhu"), c("hahu", "myhu"), c("hbhu", "hbvs"))
  for (pair in pairs) {
    a <- sequences[[pair[1]]]
    b <- sequences[[pair[2]]]
    tkf91 <- tkf92_call(
      "TKF91LikelihoodFunctionWrapper", a, b, 120, 0.003, 150,
      dayhoff$matrix, dayhoff$frequencies
    )[["negLogLikelihood"]]
    gap <- vapply(c(1e-5, 1e-8), function(r) {
      abs(tkf92_nll(a, b, 120, 0.003, r, 150, dayhoff) - tkf91)
    }, numeric(1))
    expect_lt(gap[2], 1e-6)
    # the difference vanishes in proportion to r
    expect_equal(gap[1] / gap[2], 1000, tolerance = 0.05)
  }
})

test_that("the evaluation routine returns its parameters and the likelihood, in order", {
  a <- c(3L, 0L, 19L, 7L)
  b <- c(3L, 19L, 7L, 7L, 2L)
  result <- tkf92_call(
    "TKF92LikelihoodFunctionWrapper", a, b, c(80, 1), c(0.004, 9), c(0.45, 9), c(90, 1),
    dayhoff$matrix, dayhoff$frequencies
  )
  expect_named(result, c("PAM", "Mu", "r", "negLogLikelihood"))
  expect_identical(unname(result[1:3]), c(80, 0.004, 0.45))
  expect_equal(result[["negLogLikelihood"]], tkf92_nll(a, b, 80, 0.004, 0.45, 90, dayhoff))
  expect_true(is.finite(result[["negLogLikelihood"]]))
})

# One pair of about 300 residues simulated under TKF92, shared by the
# estimator tests.
truth <- list(distance = 100, mu = 0.002, r = 0.6, L = 300)
simulated <- local({
  set.seed(20240923)
  pair <- simulate_pair("TKF92",
    distance = truth$distance, mu = truth$mu, r = truth$r,
    expected_length = truth$L, ancestor_length = 300
  )
  list(seq1 = as_residue_codes(pair$seq1), seq2 = as_residue_codes(pair$seq2))
})

# Numbered console rows: the row numbers and the other lines.
console_rows <- function(lines, row_pattern) {
  is_row <- grepl(row_pattern, lines)
  list(
    is_row = is_row,
    numbers = as.integer(sub(row_pattern, "\\1", lines[is_row]))
  )
}

brent_header <- sprintf("%5s [%9s, %9s] %9s %10s %9s", "iter", "lower", "upper", "min", "err", "err(est)")
brent_row <- "^ *([0-9]+) \\[[0-9.]+, [0-9.]+\\] [0-9.]+ [0-9.]+$"
simplex_number <- "[-+0-9.e]+"

test_that("the distance estimator finds the distance of a simulated pair and reports its search", {
  lines <- capture.output(result <- tkf92_call(
    "TKF92LikelihoodFunction1DMain", simulated$seq1, simulated$seq2,
    truth$mu, truth$r, truth$L, dayhoff$matrix, dayhoff$frequencies
  ))
  expect_named(result, c("PAM", "Mu", "r", "negLogLikelihood"))
  expect_identical(unname(result[c("Mu", "r")]), c(truth$mu, truth$r))
  expect_lt(abs(result[["PAM"]] / truth$distance - 1), 0.3)
  expect_equal(result[["negLogLikelihood"]],
    tkf92_nll(simulated$seq1, simulated$seq2, result[["PAM"]], truth$mu, truth$r, truth$L, dayhoff),
    tolerance = 1e-14
  )

  expect_identical(lines[1:2], c("using brent method", brent_header))
  rows <- console_rows(lines, brent_row)
  k <- length(rows$numbers)
  expect_identical(rows$numbers, seq_len(k))
  # "Converged:" comes right before the last row, and nothing after it
  expect_length(lines, 2 + k + 1)
  expect_identical(lines[length(lines) - 1], "Converged:")
  expect_true(rows$is_row[length(lines)])
  expect_match(lines[length(lines)], sprintf(" %.7f [0-9.]+$", result[["PAM"]]))
})

test_that("the joint estimator recovers distance, mu and r of a simulated pair", {
  lines <- capture.output(result <- tkf92_call(
    "TKF92LikelihoodFunction3DMainNM", simulated$seq1, simulated$seq2, truth$L,
    dayhoff$matrix, dayhoff$frequencies
  ))
  expect_named(result, c("PAM", "Mu", "r", "negLogLikelihood"))
  estimate <- as.list(result)
  # One pair of 300 residues pins the distance to about 15% and mu to
  # within a factor of about 2 (spread over simulated pairs).
  expect_lt(abs(estimate$PAM / truth$distance - 1), 0.3)
  expect_lt(abs(log(estimate$Mu / truth$mu)), log(2.5))
  expect_lt(abs(estimate$r - truth$r), 0.15)
  at_estimate <- tkf92_nll(
    simulated$seq1, simulated$seq2, estimate$PAM, estimate$Mu, estimate$r, truth$L, dayhoff
  )
  expect_equal(estimate$negLogLikelihood, at_estimate, tolerance = 1e-14)
  expect_lte(
    estimate$negLogLikelihood,
    tkf92_nll(simulated$seq1, simulated$seq2, truth$distance, truth$mu, truth$r, truth$L, dayhoff)
  )
  # With mu and r held at the joint estimate, the distance alone goes to the
  # same place.
  invisible(capture.output(alone <- tkf92_call(
    "TKF92LikelihoodFunction1DMain", simulated$seq1, simulated$seq2, estimate$Mu, estimate$r,
    truth$L, dayhoff$matrix, dayhoff$frequencies
  )))
  expect_equal(alone[["PAM"]], estimate$PAM, tolerance = 1e-3)
  expect_lte(alone[["negLogLikelihood"]], estimate$negLogLikelihood + 1e-6)

  expect_identical(lines[1], "using nmsimplex2 method")
  row <- sprintf("^ *([0-9]+)( +%s){3} f\\(\\) = +[0-9.]+ size = [0-9.]+$", simplex_number)
  rows <- console_rows(lines, row)
  k <- length(rows$numbers)
  expect_identical(rows$numbers, seq_len(k))
  expect_length(lines, 1 + k + 1)
  expect_identical(
    lines[length(lines) - 1],
    "converged to minimu at distance  mu  r  neg-log-likelihood  size"
  )
  expect_identical(
    sub(" size = .*", "", lines[length(lines)]),
    sprintf("%5d %10.3e %10.3e %10.3e f() = %7.3f", k, estimate$PAM, estimate$Mu, estimate$r,
      estimate$negLogLikelihood)
  )
})

test_that("bad arguments and a likelihood that is NaN everywhere are R errors, not crashes", {
  a <- c(1L, 2L, 3L)
  b <- c(1L, 5L)
  m <- dayhoff$matrix
  f <- dayhoff$frequencies
  cases <- list(
    list(quote(tkf92_call("TKF92LikelihoodFunctionWrapper", a, c(1L, 20L), 100, 0.01, 0.5, 100, m, f)), "'seq2'"),
    list(quote(tkf92_call("TKF92LikelihoodFunctionWrapper", a, b, 100, 0.01, "0.5", 100, m, f)), "'r'"),
    list(quote(tkf92_call("TKF92LikelihoodFunction1DMain", a, b, 0.01, numeric(0), 100, m, f)), "'r'"),
    list(quote(tkf92_call("TKF92LikelihoodFunction3DMainNM", a, b, 100, m, f[-1])), "'substModelBF'"),
    # r = 1 is outside the model: no distance has a likelihood
    list(quote(tkf92_call("TKF92LikelihoodFunction1DMain", a, b, 0.01, 1, 100, m, f)), "NaN")
  )
  for (case in cases) expect_error(capture.output(eval(case[[1]])), case[[2]])
  expect_true(is.nan(tkf92_nll(a, b, 100, 0.01, 1, 100, dayhoff)))
})

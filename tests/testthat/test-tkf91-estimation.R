# TKF91 estimation from R: the three drivers' console output, the recovery
# of simulated parameters, the Brent bracket at the ends of the distance
# range, the gradient estimator's runs, and interrupts.

brent_lower <- 0.0494497
brent_upper <- 2000

# What each driver prints: its method line, the header (Brent only), the row
# format, the converged message and the iteration cap.
driver_console <- list(
  brent = list(
    method = "using brent method",
    header = sprintf("%5s [%9s, %9s] %9s %10s %9s", "iter", "lower", "upper", "min", "err", "err(est)"),
    row = "^ *([0-9]+) \\[([0-9.]+), ([0-9.]+)\\] ([0-9.]+) ([0-9.]+)$",
    format = function(v) sprintf("%5d [%.7f, %.7f] %.7f %.7f", as.integer(v[1]), v[2], v[3], v[4], v[5]),
    converged = "Converged:", cap = 100
  ),
  simplex = list(
    method = "using nmsimplex2 method",
    row = "^ *([0-9]+) +(\\S+) +(\\S+) f\\(\\) = +(\\S+) size = (\\S+)$",
    format = function(v) {
      sprintf("%5d %10.3e %10.3e f() = %7.3f size = %.5f", as.integer(v[1]), v[2], v[3], v[4], v[5])
    },
    converged = "converged to minimu at ", cap = 1000
  ),
  gradient = list(
    method = "using vector_bfgs2 method",
    row = "^ *([0-9]+) (\\S+) (\\S+) +(\\S+)$",
    format = function(v) sprintf("%5d %.5f %.5f %10.5f", as.integer(v[1]), v[2], v[3], v[4]),
    converged = "converged to minimu at distance  mu  neg-log-likelihood", cap = 200
  )
)

# Checks the structure every run of a driver has and returns its rows (a
# numeric matrix, one column per printed value) and how it ended:
# "converged" (the message just before the last row), "status" (a status
# line after the rows), "cap" (as many rows as the cap allows) or "none"
# (no row at all, the Brent estimate at an end of the range).
read_console <- function(lines, driver) {
  d <- driver_console[[driver]]
  expect_identical(lines[1], d$method)
  body <- lines[-1]
  if (!is.null(d$header)) {
    expect_identical(body[1], d$header)
    body <- body[-1]
  }
  ending <- "none"
  status <- NA_integer_
  if (length(body) > 0 && grepl("^The status code: -?[0-9]+$", body[length(body)])) {
    ending <- "status"
    status <- as.integer(sub("^The status code: ", "", body[length(body)]))
    body <- body[-length(body)]
  }
  converged_at <- which(body == d$converged)
  if (length(converged_at) > 0) {
    expect_identical(converged_at, length(body) - 1L)
    expect_identical(ending, "none")
    ending <- "converged"
    body <- body[-converged_at]
  }
  parts <- regmatches(body, regexec(d$row, body))
  expect_true(all(lengths(parts) > 0), label = "every other line is a row")
  rows <- do.call(rbind, lapply(parts, function(p) as.numeric(p[-1])))
  if (is.null(rows)) rows <- matrix(numeric(0), 0, 0)
  if (nrow(rows) > 0) {
    expect_identical(rows[, 1], as.numeric(seq_len(nrow(rows))))
    expect_identical(apply(rows, 1, d$format), body)
  }
  expect_lte(nrow(rows), d$cap)
  if (ending == "none" && nrow(rows) > 0) {
    expect_identical(nrow(rows), as.integer(d$cap))
    ending <- "cap"
  }
  list(rows = rows, ending = ending, status = status)
}

last_row <- function(console) console$rows[nrow(console$rows), ]

human_baboon <- function() {
  lysozymes <- realdata_codes("families", "lysozyme", "lysozyme_stewart.fasta")
  list(seq1 = lysozymes$Human, seq2 = lysozymes$Baboon)
}

# The distance at which the likelihood is highest, found by R's own
# minimiser on the evaluation routine.
optimise_distance <- function(seq1, seq2, mu, L) {
  stats::optimize(function(t) tkf91_nll(seq1, seq2, t, mu, L), c(brent_lower, brent_upper),
    tol = 1e-8
  )
}

test_that("the Brent and simplex drivers print numbered rows and end converged on a real pair", {
  pair <- human_baboon()
  brent <- run_estimator("TKF91LikelihoodFunction1DMain", pair$seq1, pair$seq2, 0.001, 130)
  console <- read_console(brent$lines, "brent")
  expect_identical(console$ending, "converged")
  row <- last_row(console)
  expect_true(row[2] <= row[4] && row[4] <= row[3])
  # The width printed beside the rounded ends, so within two roundings.
  expect_lte(abs(row[5] - (row[3] - row[2])), 1.5e-7)
  expect_equal(row[4], brent$value[["PAM"]], tolerance = 1e-7)
  expect_identical(brent$warnings, character())

  simplex <- run_estimator("TKF91LikelihoodFunction2DMainNM", pair$seq1, pair$seq2, 130)
  console <- read_console(simplex$lines, "simplex")
  expect_identical(console$ending, "converged")
  row <- last_row(console)
  expect_lte(row[5], 1e-5)
  expect_equal(row[2:4], unname(simplex$value), tolerance = 1e-3)
})

test_that("the simplex driver stops at its cap when the likelihood has no maximum", {
  # Two unrelated single residues: the likelihood keeps growing with the
  # distance, so the simplex never shrinks below its tolerance.
  run <- run_estimator("TKF91LikelihoodFunction2DMainNM", codes("A"), codes("W"), 3)
  console <- read_console(run$lines, "simplex")
  expect_identical(console$ending, "cap")
  expect_equal(last_row(console)[2:4], unname(run$value), tolerance = 1e-3)
})

test_that("the gradient driver converges on simulated pairs and returns NULL", {
  skip_in_memory_check()
  # Mu far below any fixed difference width (0.001, 0.003): the exact
  # gradient takes the minimiser to a point where it is below the test's
  # tolerance, and the last row holds that point and its value.
  truths <- list(c(distance = 100, mu = 0.001), c(distance = 60, mu = 0.003), c(distance = 80, mu = 0.01))
  set.seed(5401)
  for (truth in truths) {
    pair <- simulate_pair("TKF91", distance = truth[["distance"]], mu = truth[["mu"]],
      expected_length = 100, ancestor_length = 100
    )
    run <- run_estimator("TKF91LikelihoodFunction2DMain", codes(pair$seq1), codes(pair$seq2), 100)
    expect_null(run$value)
    console <- read_console(run$lines, "gradient")
    expect_identical(console$ending, "converged")
    end <- last_row(console)
    at_end <- tkf_negloglik(pair$seq1, pair$seq2, "TKF91", end[2], mu = end[3],
      expected_length = 100, gradient = TRUE
    )
    expect_equal(as.numeric(at_end), end[4], tolerance = 1e-6)
    # The printed point is rounded to 5 decimals; its gradient is small.
    expect_lt(abs(attr(at_end, "gradient")[["distance"]]), 0.01)
  }
  # R carries on.
  expect_true(is.finite(tkf91_nll(codes("MKV"), codes("MKI"), 10, 0.01, 10)))
})

test_that("the gradient driver prints rows up to its cap", {
  skip_in_memory_check()
  # A pair of equal length, where the likelihood is highest at mu -> 0:
  # along the descent ray the slope steepens up to the edge of the domain,
  # GSL's line search exhausts its trials without a step and reports
  # success, so the point never moves and the rows run to the cap.
  run <- run_estimator("TKF91LikelihoodFunction2DMain", codes("MKVLAA"), codes("MKVLGA"), 50)
  expect_null(run$value)
  console <- read_console(run$lines, "gradient")
  expect_identical(console$ending, "cap")
})

test_that("estimates recover the parameters of simulated pairs", {
  skip_in_memory_check()
  # About 300 residues: the distance is known to some 5 % (Brent, mu
  # given) or 8 % (simplex), mu to some 25 %.
  truths <- list(c(distance = 100, mu = 0.001), c(distance = 40, mu = 0.003))
  set.seed(20240614)
  for (truth in truths) {
    pair <- simulate_pair("TKF91", distance = truth[["distance"]], mu = truth[["mu"]],
      expected_length = 300, ancestor_length = 300
    )
    a <- codes(pair$seq1)
    b <- codes(pair$seq2)
    label <- sprintf("distance %g, mu %g", truth[["distance"]], truth[["mu"]])
    brent <- run_estimator("TKF91LikelihoodFunction1DMain", a, b, truth[["mu"]], 300)$value
    expect_lt(abs(brent[["PAM"]] / truth[["distance"]] - 1), 0.2, label = label)
    expect_identical(brent[["Mu"]], truth[["mu"]])
    best <- optimise_distance(a, b, truth[["mu"]], 300)
    expect_equal(brent[["PAM"]], best$minimum, tolerance = 1e-4, label = label)
    expect_equal(brent[["negLogLikelihood"]], tkf91_nll(a, b, brent[["PAM"]], truth[["mu"]], 300))

    simplex <- run_estimator("TKF91LikelihoodFunction2DMainNM", a, b, 300)$value
    expect_lt(abs(simplex[["PAM"]] / truth[["distance"]] - 1), 0.3, label = label)
    expect_lt(abs(log(simplex[["Mu"]] / truth[["mu"]])), log(2), label = label)
    expect_equal(simplex[["negLogLikelihood"]],
      tkf91_nll(a, b, simplex[["PAM"]], simplex[["Mu"]], 300),
      tolerance = 1e-12
    )
    expect_lte(simplex[["negLogLikelihood"]], brent[["negLogLikelihood"]] + 1e-6)
  }
})

test_that("identical sequences put the distance at the lower end, with a warning", {
  neuroglobins <- realdata_codes("awkward", "identical_pair_neuroglobin.fasta")
  expect_identical(neuroglobins[[1]], neuroglobins[[2]])
  run <- run_estimator("TKF91LikelihoodFunction1DMain", neuroglobins[[1]], neuroglobins[[2]], 0.001, 151)
  expect_identical(run$value[["PAM"]], brent_lower)
  expect_equal(run$value[["negLogLikelihood"]],
    tkf91_nll(neuroglobins[[1]], neuroglobins[[2]], brent_lower, 0.001, 151),
    tolerance = 1e-12
  )
  expect_length(run$warnings, 1)
  expect_match(run$warnings, "lower end of the distance range")
  expect_identical(read_console(run$lines, "brent")$ending, "none")
})

test_that("a pair that only saturation explains puts the distance at the upper end", {
  run <- run_estimator("TKF91LikelihoodFunction1DMain", codes(strrep("W", 30)), codes(strrep("C", 30)), 0.001, 30)
  expect_identical(run$value[["PAM"]], brent_upper)
  expect_match(run$warnings, "upper end of the distance range")
})

test_that("unrelated random sequences give a large interior distance", {
  set.seed(97)
  pi <- Zelvo::dayhoff$frequencies
  a <- sample(0:19, 150, replace = TRUE, prob = pi)
  b <- sample(0:19, 150, replace = TRUE, prob = pi)
  run <- run_estimator("TKF91LikelihoodFunction1DMain", a, b, 0.001, 150)
  expect_identical(run$warnings, character())
  expect_identical(read_console(run$lines, "brent")$ending, "converged")
  expect_gt(run$value[["PAM"]], 250)
  expect_lt(run$value[["PAM"]], brent_upper)
  best <- optimise_distance(a, b, 0.001, 150)
  expect_lte(run$value[["negLogLikelihood"]], best$objective + 1e-7)
})

test_that("a close pair whose start does not enclose a minimum still finds the interior one", {
  # Human and baboon lysozyme differ at a handful of sites: the likelihood at
  # the start distance 100 is below the one at the lower end of the range.
  pair <- human_baboon()
  expect_gt(tkf91_nll(pair$seq1, pair$seq2, 100, 0.001, 130),
            tkf91_nll(pair$seq1, pair$seq2, brent_lower, 0.001, 130))
  run <- run_estimator("TKF91LikelihoodFunction1DMain", pair$seq1, pair$seq2, 0.001, 130)
  expect_identical(run$warnings, character())
  best <- optimise_distance(pair$seq1, pair$seq2, 0.001, 130)
  expect_equal(run$value[["PAM"]], best$minimum, tolerance = 1e-5)
  expect_lt(run$value[["PAM"]], 30)
})

test_that("an interrupt during an estimation leaves R usable", {
  # Stopped between iterations: the drivers let R check its time limit
  # there. Four copies of sevenless end to end (10,216 residues) against a
  # mutated copy, some 100 million cells an evaluation, for the simplex and
  # Brent drivers; the gradient driver on a short pair over its 200
  # iterations. Each is stopped at a tenth of its own uninterrupted time.
  sevenless <- rep(realdata_codes("awkward", "long_sevenless_2554.fasta")[[1]], 4)
  set.seed(7)
  mutated <- sevenless
  sites <- sample(length(mutated), 1200)
  mutated[sites] <- sample(0:19, 1200, replace = TRUE)
  mutated <- mutated[-sample(length(mutated), 80)]
  # Each call is stopped at a tenth of the time it took uninterrupted.
  interrupted <- function(routine, ...) {
    limit <- limit_within(function() utils::capture.output(call_native(routine, ...)))
    setTimeLimit(elapsed = limit, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    utils::capture.output(value <- call_native(routine, ...))
    value
  }
  calls <- list(
    list("TKF91LikelihoodFunction1DMain", sevenless, mutated, 0.001, 2500),
    list("TKF91LikelihoodFunction2DMainNM", sevenless, mutated, 2500),
    list("TKF91LikelihoodFunction2DMain", codes("MKVLAA"), codes("MKVLGA"), 50)
  )
  for (call in calls) {
    expect_error(do.call(interrupted, call), "time limit", label = call[[1]])
    expect_true(is.finite(tkf91_nll(codes("MKV"), codes("MKI"), 10, 0.01, 10)))
  }
})

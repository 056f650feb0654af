# TKF92HG through its R-facing routines: the enumeration of the two-class
# fragment process (helper-oracles.R), its reduction to TKF92, the closed
# form of the smallest pair, normalisation, the two estimators on pairs
# simulated with two fragment classes, and the registration of all routines.

hg_call <- function(routine, ...) .Call(routine, ..., PACKAGE = "Zelvo")

tkf92hg_nll <- function(seq1, seq2, distance, mu, r, Ps, Kf, L, model) {
  hg_call(
    "TKF92HGLikelihoodFunctionWrapper", as.integer(seq1), as.integer(seq2),
    distance, mu, r, Ps, Kf, L, model$matrix, model$frequencies
  )[["negLogLikelihood"]]
}

tkf92_single_class_nll <- function(seq1, seq2, distance, mu, r, L, model) {
  hg_call(
    "TKF92LikelihoodFunctionWrapper", as.integer(seq1), as.integer(seq2),
    distance, mu, r, L, model$matrix, model$frequencies
  )[["negLogLikelihood"]]
}

two_letter <- list(matrix = two_letter_unit, frequencies = two_letter_frequencies)

# The one-unit matrix at a real distance, through its eigen decomposition
# (real for a reversible matrix such as Dayhoff's).
pam_power <- function(unit, d) {
  e <- eigen(unit)
  P <- Re(e$vectors %*% (Re(e$values)^d * solve(e$vectors)))
  P[P < 0] <- 0
  P / rowSums(P)
}

# A pair evolved under TKF92 with two classes of surviving fragments: the
# ancestor has `ancestor_length` residues cut into fragments as the model
# cuts them (a boundary after each residue with probability
# q(1 - r) / (q(1 - r) + r), q = lambda/mu); each fragment survives
# (e^(-mu t)), and then substitutes along S(t) with probability Ps or along
# S(Kf t) otherwise, all its residues alike, followed by a geometric number
# of new fragments (ratio lambda beta); or dies without descendants
# (mu beta); or dies leaving one or more new fragments. The immortal start
# leaves a geometric number of new fragments.
simulate_two_class_pair <- function(ancestor_length, t, mu, r, Ps, Kf, L, subst) {
  pi <- subst$frequencies
  kinds <- length(pi)
  lambda <- mu * (sqrt((1 - r)^2 * L^2 + 4 * r) + (1 - r) * L - 2 * r) / (2 * (1 - r) * (L + 1))
  decay <- exp((lambda - mu) * t)
  beta <- (1 - decay) / (mu - lambda * decay)
  survive <- exp(-mu * t)
  childless <- mu * beta
  grow <- lambda * beta
  classes <- list(pam_power(subst$matrix, t), pam_power(subst$matrix, Kf * t))
  residues <- function(k) sample.int(kinds, k, replace = TRUE, prob = pi) - 1L
  new_fragments <- function(count) residues(sum(1 + stats::rgeom(count, 1 - r)))
  ratio <- lambda / mu
  boundary <- ratio * (1 - r) / (ratio * (1 - r) + r)
  ancestor <- residues(ancestor_length)
  fragments <- split(ancestor, cumsum(c(TRUE, stats::runif(ancestor_length - 1) < boundary)))
  descendant <- new_fragments(stats::rgeom(1, 1 - grow))
  for (fragment in fragments) {
    fate <- stats::runif(1)
    if (fate < survive) {
      P <- classes[[if (stats::runif(1) < Ps) 1 else 2]]
      copy <- vapply(fragment, function(a) sample.int(kinds, 1, prob = P[a + 1, ]) - 1L, integer(1))
      descendant <- c(descendant, copy, new_fragments(stats::rgeom(1, 1 - grow)))
    } else if (fate >= survive + childless) {
      descendant <- c(descendant, new_fragments(1 + stats::rgeom(1, 1 - grow)))
    }
  }
  list(seq1 = unname(ancestor), seq2 = unname(descendant))
}

test_that("TKF92HG is the probability of the two-class fragment process", {
  # Integer distances for both classes, so that the powers are plain ones.
  parameter_sets <- list(
    list(L = 2.5, mu = 0.06, r = 0.35, Ps = 0.3, Kf = 3, t = 3),
    list(L = 0.8, mu = 0.2, r = 0.7, Ps = 0.85, Kf = 0.5, t = 8),
    list(L = 4, mu = 0.03, r = 0.5, Ps = 0, Kf = 4, t = 2),
    list(L = 4, mu = 0.03, r = 0.5, Ps = 1, Kf = 4, t = 2)
  )
  set.seed(1892)
  pairs <- c(
    list(list(integer(0), integer(0)), list(integer(0), c(0L, 1L)), list(c(1L, 1L), integer(0))),
    lapply(1:10, function(i) {
      list(sample(0:1, sample(1:4, 1), TRUE), sample(0:1, sample(1:4, 1), TRUE))
    })
  )
  for (p in parameter_sets) {
    S1 <- matrix_power(two_letter_unit, p$t)
    S2 <- matrix_power(two_letter_unit, p$Kf * p$t)
    for (pair in pairs) {
      expect_equal(
        tkf92hg_nll(pair[[1]], pair[[2]], p$t, p$mu, p$r, p$Ps, p$Kf, p$L, two_letter),
        oracle_tkf92hg(pair[[1]], pair[[2]], p$L, p$mu, p$r, p$Ps, p$t, S1, S2, two_letter_frequencies),
        tolerance = 1e-12
      )
    }
  }
})

test_that("two single residues have their closed form", {
  L <- 2.5
  mu <- 0.06
  r <- 0.35
  t <- 3
  Kf <- 3
  pi <- two_letter_frequencies
  S1 <- matrix_power(two_letter_unit, t)
  S2 <- matrix_power(two_letter_unit, Kf * t)
  cf <- fragment_closed_forms(L, mu, r, t, pi)
  cases <- expand.grid(a = 0:1, b = 0:1, Ps = c(0, 0.3, 1))
  for (k in seq_len(nrow(cases))) {
    a <- cases$a[k]
    b <- cases$b[k]
    Ps <- cases$Ps[k]
    copy <- Ps * S1[a + 1, b + 1] + (1 - Ps) * S2[a + 1, b + 1]
    expected <- cf$single(a, b, copy)
    expect_equal(tkf92hg_nll(a, b, t, mu, r, Ps, Kf, L, two_letter), expected, tolerance = 1e-12)
  }
})

test_that("TKF92HG is TKF92 when one class takes all or both classes substitute alike", {
  sequences <- as_sequence_set(realdata_path("families", "globins", "globins_fd87.fasta"))
  pairs <- list(c("hahu", "hbhu"), c("myhu", "hbvs"), c("hghu", "gpfb"))
  for (pair in pairs) {
    a <- sequences[[pair[1]]]
    b <- sequences[[pair[2]]]
    tkf92 <- tkf92_single_class_nll(a, b, 110, 0.004, 0.55, 150, dayhoff)
    # Ps = 1: the second class never opens, whatever its matrix.
    expect_identical(tkf92hg_nll(a, b, 110, 0.004, 0.55, 1, 2.5, 150, dayhoff), tkf92)
    # Kf = 1: both classes substitute along the same matrix.
    for (Ps in c(0.2, 0.7)) {
      expect_equal(tkf92hg_nll(a, b, 110, 0.004, 0.55, Ps, 1, 150, dayhoff), tkf92,
        tolerance = 1e-13
      )
    }
    # and a faster second class does change the likelihood
    expect_gt(abs(tkf92hg_nll(a, b, 110, 0.004, 0.55, 0.5, 3, 150, dayhoff) - tkf92), 1)
  }
})

test_that("the probabilities of all pairs sum to 1", {
  L <- 0.2
  mu <- 0.2
  r <- 0.2
  t <- 15
  K <- 6
  tail <- fragment_length_tail(L, mu, r, K)
  total <- pair_probability_sum(
    function(a, b) tkf92hg_nll(a, b, t, mu, r, 0.4, 0.2, L, two_letter),
    alphabet_size = 2, max_len = K
  )
  expect_gte(total, 1 - 2 * tail)
  expect_lte(total, 1 - tail)
})

test_that("the evaluation routine returns its parameters and the likelihood, in order", {
  result <- hg_call(
    "TKF92HGLikelihoodFunctionWrapper", c(3L, 0L, 19L, 7L), c(3L, 19L, 7L, 7L, 2L),
    c(80, 1), c(0.004, 9), c(0.45, 9), c(0.7, 9), c(2.5, 9), c(90, 1),
    dayhoff$matrix, dayhoff$frequencies
  )
  expect_named(result, c("PAM", "Mu", "r", "Ps", "Kf", "negLogLikelihood"))
  expect_identical(unname(result[1:5]), c(80, 0.004, 0.45, 0.7, 2.5))
  expect_true(is.finite(result[["negLogLikelihood"]]))
})

# A pair of about 300 residues with two fragment classes, the second
# substituting three times as fast.
truth <- list(distance = 80, mu = 0.002, r = 0.6, Ps = 0.6, Kf = 3, L = 300)
simulated <- local({
  set.seed(5318)
  simulate_two_class_pair(300, truth$distance, truth$mu, truth$r, truth$Ps, truth$Kf, truth$L, dayhoff)
})

test_that("the distance estimator finds the distance of a two-class pair and reports its search", {
  lines <- capture.output(result <- hg_call(
    "TKF92HGLikelihoodFunction1DMain", simulated$seq1, simulated$seq2,
    truth$mu, truth$r, truth$Ps, truth$Kf, truth$L, dayhoff$matrix, dayhoff$frequencies
  ))
  expect_named(result, c("PAM", "Mu", "r", "Ps", "Kf", "negLogLikelihood"))
  expect_identical(unname(result[2:5]), c(truth$mu, truth$r, truth$Ps, truth$Kf))
  # Over simulated pairs the estimate spreads by about 11%.
  expect_lt(abs(result[["PAM"]] / truth$distance - 1), 0.3)
  expect_equal(result[["negLogLikelihood"]],
    tkf92hg_nll(simulated$seq1, simulated$seq2, result[["PAM"]], truth$mu, truth$r, truth$Ps,
      truth$Kf, truth$L, dayhoff),
    tolerance = 1e-14
  )
  # A single class must stretch its distance to cover the fast fragments.
  invisible(capture.output(single <- hg_call(
    "TKF92LikelihoodFunction1DMain", simulated$seq1, simulated$seq2, truth$mu, truth$r,
    truth$L, dayhoff$matrix, dayhoff$frequencies
  )))
  expect_gt(single[["PAM"]], result[["PAM"]])

  header <- sprintf("%5s [%9s, %9s] %9s %10s %9s", "iter", "lower", "upper", "min", "err", "err(est)")
  expect_identical(lines[1:2], c("using brent method", header))
  row <- "^ *([0-9]+) \\[[0-9.]+, [0-9.]+\\] [0-9.]+ [0-9.]+$"
  numbers <- as.integer(sub(row, "\\1", grep(row, lines, value = TRUE)))
  k <- length(numbers)
  expect_identical(numbers, seq_len(k))
  expect_length(lines, 2 + k + 1)
  expect_identical(lines[length(lines) - 1], "Converged:")
  expect_match(lines[length(lines)], sprintf("^ *%d \\[.* %.7f [0-9.]+$", k, result[["PAM"]]))
})

test_that("the joint estimator stays in the domain, reports its search and agrees with the others", {
  # A short pair: the five parameters are not all identifiable from it, but
  # the driver's behaviour is the same.
  set.seed(1)
  short <- simulate_two_class_pair(40, truth$distance, truth$mu, truth$r, truth$Ps, truth$Kf, truth$L, dayhoff)
  lines <- capture.output(result <- hg_call(
    "TKF92HGLikelihoodFunction5DMainNM", short$seq1, short$seq2, truth$L,
    dayhoff$matrix, dayhoff$frequencies
  ))
  expect_named(result, c("PAM", "Mu", "r", "Ps", "Kf", "negLogLikelihood"))
  estimate <- as.list(result)
  expect_true(all(unlist(estimate[1:5]) > 0))
  expect_lt(estimate$r, 1)
  expect_lte(estimate$Ps, 1)
  with(estimate, {
    expect_equal(negLogLikelihood,
      tkf92hg_nll(short$seq1, short$seq2, PAM, Mu, r, Ps, Kf, truth$L, dayhoff),
      tolerance = 1e-14
    )
    expect_lte(negLogLikelihood, tkf92hg_nll(
      short$seq1, short$seq2, truth$distance, truth$mu, truth$r, truth$Ps, truth$Kf, truth$L, dayhoff
    ))
    # The distance alone, with the rest held at the joint estimate, does at
    # least as well. (From a short pair the simplex drives r to the edge of
    # its domain, where it may stop a little short of the minimum along the
    # distance, so the two distances need not agree closely.)
    invisible(capture.output(alone <- hg_call(
      "TKF92HGLikelihoodFunction1DMain", short$seq1, short$seq2, Mu, r, Ps, Kf, truth$L,
      dayhoff$matrix, dayhoff$frequencies
    )))
    expect_lte(alone[["negLogLikelihood"]], negLogLikelihood + 1e-9)
    expect_equal(alone[["PAM"]], PAM, tolerance = 0.1)
  })

  expect_identical(lines[1], "using nmsimplex2 method")
  row <- "^ *([0-9]+)( +[-+0-9.e]+){5} f\\(\\) = +[0-9.]+ size = [0-9.]+$"
  numbers <- as.integer(sub(row, "\\1", grep(row, lines, value = TRUE)))
  k <- length(numbers)
  expect_identical(numbers, seq_len(k))
  expect_length(lines, 1 + k + 1)
  expect_identical(
    lines[length(lines) - 1],
    "converged to minimu at distance  mu  r  ps, kf neg-log-likelihood  size"
  )
  expect_identical(
    sub(" size = .*", "", lines[length(lines)]),
    with(estimate, sprintf(
      "%5d %10.3e %10.3e %10.3e %10.3e %10.3e f() = %7.3f", k, PAM, Mu, r, Ps, Kf, negLogLikelihood
    ))
  )
})

test_that("all nine routines are registered and all native entry points exported", {
  registered <- getDLLRegisteredRoutines("Zelvo")$.Call
  counts <- vapply(registered, function(routine) routine$numParameters, integer(1))
  model_routines <- c(
    TKF91LikelihoodFunctionWrapper = 7L, TKF91LikelihoodFunction1DMain = 6L,
    TKF91LikelihoodFunction2DMainNM = 5L, TKF92LikelihoodFunctionWrapper = 8L,
    TKF92LikelihoodFunction1DMain = 7L, TKF92LikelihoodFunction3DMainNM = 5L,
    TKF92HGLikelihoodFunctionWrapper = 10L, TKF92HGLikelihoodFunction1DMain = 9L,
    TKF92HGLikelihoodFunction5DMainNM = 5L
  )
  # in this order, each with its argument count
  expect_identical(counts[names(counts) %in% names(model_routines)], model_routines)

  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  library_path <- getLoadedDLLs()[["Zelvo"]][["path"]]
  symbols <- system2(nm, c("-D", "--defined-only", shQuote(library_path)), stdout = TRUE)
  defined <- sub("^.* ", "", symbols)
  exported <- c(
    "R_init_Zelvo", names(model_routines),
    "TKF91LikelihoodFunction", "TKF92LikelihoodFunction", "TKF92HGLikelihoodFunction",
    "TKF91LikelihoodFunction1D", "TKF91LikelihoodFunction2D",
    "TKF92LikelihoodFunction1D", "TKF92LikelihoodFunction3D",
    "TKF92HGLikelihoodFunction1D", "TKF92HGLikelihoodFunction5D",
    "TKF91LikelihoodFunction2DMain", "TKF91LikelihoodFunction2D_df", "TKF91LikelihoodFunction2D_fdf",
    "PAMn", "log1x", "exp1x",
    "printGSLMatrix", "printGSLMatrixComplex", "asDiagonalComplex", "create_identity_matrix",
    "matrix_add", "matrix_sub", "matrix_add_constant", "matrix_complex_add",
    "matrix_complex_sub", "matrix_complex_add_constant", "gsl_matrix_inverse",
    "gsl_matrix_complex_inverse", "gsl_matrix_complex_conjug"
  )
  expect_length(exported, 38)
  expect_identical(setdiff(exported, defined), character(0))
})

test_that("R reaches only the registered routines, each with its argument count checked", {
  registered <- getDLLRegisteredRoutines("Zelvo")$.Call
  expect_true(all(c("TKF91LikelihoodFunction2DMain", "zelvo_bench_estimator") %in% names(registered)))
  # The exported C functions that are no routines are not found by name.
  for (symbol in c("PAMn", "TKF91LikelihoodFunction2D", "printGSLMatrix")) {
    expect_false(is.loaded(symbol, PACKAGE = "Zelvo"), label = symbol)
  }
  expect_error(.Call("TKF91LikelihoodFunction2DMain", 1L, 2L, 100, PACKAGE = "Zelvo"),
               "Incorrect number of arguments \\(3\\), expecting 5")
})

test_that("bad arguments and a likelihood that is NaN everywhere are R errors, not crashes", {
  a <- c(1L, 2L, 3L)
  b <- c(1L, 5L)
  m <- dayhoff$matrix
  f <- dayhoff$frequencies
  cases <- list(
    list(quote(hg_call("TKF92HGLikelihoodFunctionWrapper", a, b, 100, 0.01, 0.5, 0.5, numeric(0), 100, m, f)), "'Kf'"),
    list(quote(hg_call("TKF92HGLikelihoodFunctionWrapper", -1L, b, 100, 0.01, 0.5, 0.5, 2, 100, m, f)), "'seq1'"),
    list(quote(hg_call("TKF92HGLikelihoodFunction1DMain", a, b, 0.01, 0.5, 1L, 2, 100, m, f)), "'Ps'"),
    list(quote(hg_call("TKF92HGLikelihoodFunction5DMainNM", a, b, 100, m[, -1], f)), "'substModel'"),
    # a class share above 1 is outside the model
    list(quote(hg_call("TKF92HGLikelihoodFunction1DMain", a, b, 0.01, 0.5, 1.5, 2, 100, m, f)), "NaN")
  )
  for (case in cases) expect_error(capture.output(eval(case[[1]])), case[[2]])
})

# Rate variation among sites by a discrete gamma: the category means, the
# likelihood's mixture against a direct computation on a small model, the
# limits without rate variation, the gradient in every parameter, fits that
# recover the shape, simulation with a rate per ancestral residue, and the
# argument checks.

# A three-letter reversible model, powered independently of the package:
# exp(t Q) through the symmetric form Pi^(1/2) Q Pi^(-1/2).
three_letter <- local({
  frequencies <- c(0.5, 0.3, 0.2)
  exchange <- matrix(c(0, 1, 2, 1, 0, 3, 2, 3, 0), 3)
  rates <- 0.02 * exchange * rep(frequencies, each = 3)
  diag(rates) <- -rowSums(rates)
  root <- sqrt(frequencies)
  eigen_form <- eigen(rates * root / rep(root, each = 3), symmetric = TRUE)
  transition <- function(t) {
    powered <- eigen_form$vectors %*% (exp(t * eigen_form$values) * t(eigen_form$vectors))
    powered / root * rep(root, each = 3)
  }
  list(
    subst = list(matrix = transition(1), frequencies = frequencies, alphabet = c("X", "Y", "Z")),
    transition = transition
  )
})

# The category means by quadrature: cut points where the integrated density
# reaches k / K, then K times the integral of x f(x) over each slice.
means_by_integration <- function(shape, K) {
  cdf <- function(x) stats::integrate(stats::dgamma, 0, x, shape = shape, rate = shape,
                                      rel.tol = 1e-12)$value
  cuts <- vapply(seq_len(K - 1L), function(k) {
    stats::uniroot(function(x) cdf(x) - k / K, c(1e-12, 50), tol = 1e-14)$root
  }, numeric(1))
  ends <- c(0, cuts, Inf)
  vapply(seq_len(K), function(k) {
    K * stats::integrate(function(x) x * stats::dgamma(x, shape, rate = shape), ends[k],
                         ends[k + 1], rel.tol = 1e-12)$value
  }, numeric(1))
}

# The mixed substitution matrix (1/K) sum_k P(r_k t).
mixed_matrix <- function(t, rates) Reduce(`+`, lapply(rates, function(r) three_letter$transition(r * t))) / length(rates)

test_that("the category means are the means of equal-probability slices of the gamma", {
  cases <- expand.grid(shape = c(0.3, 0.5, 1, 2, 8), K = c(2L, 4L, 6L))
  for (i in seq_len(nrow(cases))) {
    shape <- cases$shape[i]
    K <- cases$K[i]
    rates <- gamma_category_rates(shape, K)
    expect_equal(rates, means_by_integration(shape, K), tolerance = 1e-7,
                 info = sprintf("shape %g, K %d", shape, K))
    expect_equal(mean(rates), 1, tolerance = 1e-14)
  }
  expect_identical(gamma_category_rates(Inf, 4), rep(1, 4))
  expect_identical(gamma_category_rates(0.5, 1), 1)
  # Increasing up to the largest shapes computed; from 1e12 up, no rate
  # variation exactly (the quantiles of such narrow gammas are rounding).
  for (shape in c(1e6, 1e11)) {
    rates <- gamma_category_rates(shape)
    expect_true(all(diff(rates) > 0) && all(abs(rates - 1) < 5 / sqrt(shape)), label = format(shape))
  }
  for (shape in c(1e12, 1e30, 1e300)) expect_identical(gamma_category_rates(shape), rep(1, 4))
  set.seed(3)
  pair <- simulate_pair("TKF91", distance = 50, mu = 0.01, expected_length = 30, gamma_shape = 1e300)
  expect_true(all(pair$site_rates[!is.na(pair$site_rates)] == 1))
})

test_that("the likelihood with rate variation is the model on the mixed matrix", {
  # The enumeration oracles of helper-oracles.R sum over every history of a
  # tiny pair, given the substitution matrix at the distance; here that
  # matrix is the mixture over independently computed category means.
  L <- 2.5
  mu <- 0.04
  t <- 30
  pi <- three_letter$subst$frequencies
  pairs <- list(list(c(0L, 1L), c(0L, 2L, 1L)), list(2L, 2L), list(c(1L, 1L, 0L), 1L))
  for (shape in c(0.3, 2)) {
    S <- mixed_matrix(t, means_by_integration(shape, 4L))
    for (p in pairs) {
      expect_equal(
        tkf_negloglik(p[[1]], p[[2]], "TKF91", t, mu, expected_length = L,
                      subst = three_letter$subst, gamma_shape = shape),
        oracle_tkf91(p[[1]], p[[2]], L, mu, t, S, pi), tolerance = 1e-9
      )
      expect_equal(
        tkf_negloglik(p[[1]], p[[2]], "TKF92", t, mu, r = 0.4, expected_length = L,
                      subst = three_letter$subst, gamma_shape = shape),
        oracle_tkf92(p[[1]], p[[2]], L, mu, 0.4, t, S, pi), tolerance = 1e-9
      )
      # TKF92HG: each class along its own mixture, at its own distance.
      S2 <- mixed_matrix(3 * t, means_by_integration(shape, 4L))
      expect_equal(
        tkf_negloglik(p[[1]], p[[2]], "TKF92HG", t, mu, r = 0.4, Ps = 0.7, Kf = 3,
                      expected_length = L, subst = three_letter$subst, gamma_shape = shape),
        oracle_tkf92hg(p[[1]], p[[2]], L, mu, 0.4, 0.7, t, S, S2, pi), tolerance = 1e-9
      )
    }
  }
})

test_that("one category or a very large shape is the model without rate variation", {
  lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo"))
  cases <- list(
    list(model = "TKF91", extra = list()),
    list(model = "TKF92", extra = list(r = 0.5)),
    list(model = "TKF92HG", extra = list(r = 0.5, Ps = 0.7, Kf = 3))
  )
  for (case in cases) {
    nll <- function(...) {
      do.call(tkf_negloglik, c(list(lysozymes$Human, lysozymes$Rat, case$model, c(20, 60), 0.002),
                               case$extra, list(...)))
    }
    plain <- nll()
    expect_equal(nll(gamma_shape = 0.4, gamma_categories = 1L), plain, tolerance = 1e-12)
    expect_equal(nll(gamma_shape = Inf), plain, tolerance = 1e-12)
    expect_equal(nll(gamma_shape = 1e12), plain, tolerance = 1e-10)
    # Strong variation is a different model.
    expect_gt(min(abs(nll(gamma_shape = 0.4) - plain)), 0.1)
    with_slopes <- nll(gamma_shape = 1e12, gradient = TRUE)
    plain_slopes <- nll(gradient = TRUE)
    expect_equal(unname(attr(with_slopes, "gradient")[, model_parameters[[case$model]]]),
                 unname(attr(plain_slopes, "gradient")), tolerance = 1e-8, info = case$model)
  }
})

test_that("the gradient matches differences of the likelihood in every parameter, the shape included", {
  globins <- as_sequence_set(system.file("extdata", "globins_alpha_beta_paml.fasta", package = "Zelvo"))
  a <- globins$HBA_human
  b <- globins$HBB_human
  cases <- list(
    list(model = "TKF91", point = c(distance = 80, mu = 0.003, gamma_shape = 0.6), K = 4L),
    list(model = "TKF92", point = c(distance = 80, mu = 0.003, r = 0.4, gamma_shape = 1.7), K = 4L),
    list(model = "TKF92HG", point = c(distance = 60, mu = 0.003, r = 0.4, Ps = 0.6, Kf = 2.5,
                                      gamma_shape = 0.3), K = 6L)
  )
  for (case in cases) {
    nll <- function(x, gradient = FALSE) {
      args <- c(list(a, b, case$model), as.list(x[names(x) != "gamma_shape"]),
                list(gamma_shape = x[["gamma_shape"]], gamma_categories = case$K,
                     gradient = gradient))
      do.call(tkf_negloglik, args)
    }
    exact <- attr(nll(case$point, gradient = TRUE), "gradient")
    expect_named(exact, names(case$point))
    for (name in names(case$point)) {
      h <- 1e-5 * case$point[[name]]
      up <- down <- case$point
      up[[name]] <- up[[name]] + h
      down[[name]] <- down[[name]] - h
      numerical <- (nll(up) - nll(down)) / (2 * h)
      expect_equal(exact[[name]], numerical, tolerance = 1e-5, info = paste(case$model, name))
    }
  }
})

test_that("a per-pair fit recovers a strong rate variation and fits better than without", {
  skip_in_memory_check()
  set.seed(2024)
  pair <- simulate_pair("TKF91", distance = 150, mu = 0.002, expected_length = 600,
                        ancestor_length = 600, gamma_shape = 0.5)
  without <- tkf_fit(pair$seq1, pair$seq2, "TKF91", expected_length = 600)
  with <- tkf_fit(pair$seq1, pair$seq2, "TKF91", expected_length = 600, gamma_shape = "estimate")
  expect_true(with$convergence$converged)
  shape <- coef(with)[["gamma_shape"]]
  expect_gt(shape, 0.5 / 2.5)
  expect_lt(shape, 0.5 * 2.5)
  expect_gt(logLik(with) - logLik(without), 2)
  # Without rate variation the many unchanged slow sites read as a shorter
  # mean distance.
  expect_gt(coef(with)[["distance"]], coef(without)[["distance"]])
  expect_identical(with$rates$estimated, TRUE)
  expect_true(is.finite(sqrt(diag(vcov(with)))[["gamma_shape"]]))
  # The fit aligns: every match emits through the mixture of the categories,
  # so the passes give the fit's own likelihood, and the posteriors (summed
  # over the categories) leave every residue homologous to one partner or
  # to none.
  aln <- tkf_align(with)
  expect_equal(aln$negloglik, with$negloglik, tolerance = 1e-9)
  expect_lt(max(abs(rowSums(aln$posterior) + aln$gap_posterior$deleted - 1)), 1e-10)
  expect_lt(max(abs(colSums(aln$posterior) + aln$gap_posterior$inserted - 1)), 1e-10)
  expect_length(tkf_sample_alignments(aln, 3), 3)
  # The printout names the shape.
  expect_output(print(with), "gamma_shape")
  expect_output(print(with), "discrete gamma, 4 categories")
  # The distance matrix runs the same engine: the same pair, the same fit.
  d <- tkf_distances(c(a = pair$seq1, b = pair$seq2), estimate = "all", expected_length = 600,
                     gamma_shape = "estimate", units = "PAM", progress = FALSE, threads = 1L)
  fits <- attr(d, "fits")
  expect_equal(fits$gamma_shape, shape, tolerance = 1e-8)
  expect_equal(as.vector(d), coef(with)[["distance"]], tolerance = 1e-8)
  expect_true(is.finite(fits$se_gamma_shape))
})

test_that("a held shape is held, and the distance is fitted under it", {
  lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo"))
  fit <- tkf_fit(lysozymes$Human, lysozymes$Rat, "TKF92", mu = 0.002, r = 0.4, gamma_shape = 0.7)
  expect_identical(fit$estimate, "distance")
  expect_identical(names(coef(fit)), "distance")
  expect_equal(fit$parameters[["gamma_shape"]], 0.7)
  expect_true("gamma_shape" %in% fit$fixed)
  # The estimate is the minimum of the likelihood along the distance.
  nll <- function(d) tkf_negloglik(lysozymes$Human, lysozymes$Rat, "TKF92", d, 0.002, r = 0.4,
                                   gamma_shape = 0.7)
  d <- coef(fit)[["distance"]]
  expect_equal(fit$negloglik, nll(d), tolerance = 1e-10)
  expect_lt(nll(d), min(nll(d * 0.98), nll(d * 1.02)))
  held <- tkf_distances(lysozymes[c("Human", "Rat")], mu = 0.002, units = "PAM",
                        gamma_shape = 0.7, model = "TKF92", r = 0.4, progress = FALSE)
  expect_equal(as.vector(held), d, tolerance = 1e-8)
  expect_equal(attr(held, "rates")$gamma_shape, 0.7)
})

test_that("simulated matched residues substitute at the rate their ancestor drew", {
  set.seed(301)
  t <- 40
  pair <- simulate_pair("TKF92", distance = t, mu = 0.001, r = 0.5, expected_length = 100,
                        subst = three_letter$subst, ancestor_length = 6000, gamma_shape = 0.4)
  rates <- gamma_category_rates(0.4)
  columns <- pair$alignment
  ancestral <- columns["seq1", ] != "-"
  # A rate for every ancestral residue and none for inserted ones.
  expect_identical(!is.na(pair$site_rates), ancestral)
  expect_true(all(pair$site_rates[ancestral] %in% rates))
  matched <- ancestral & columns["seq2", ] != "-"
  for (k in seq_along(rates)) {
    in_k <- matched & pair$site_rates %in% rates[k]
    counts <- table(
      factor(columns["seq1", in_k], levels = three_letter$subst$alphabet),
      factor(columns["seq2", in_k], levels = three_letter$subst$alphabet)
    )
    expected <- three_letter$transition(rates[k] * t)
    observed <- counts / rowSums(counts)
    standard_error <- sqrt(expected * (1 - expected) / as.vector(rowSums(counts)))
    expect_true(all(abs(observed - expected) <= 4.5 * standard_error + 1e-12), info = k)
  }
})

test_that("small simulated pairs follow the likelihood with rate variation", {
  # Chi-square over all pairs of at most two residues each (the rest
  # pooled), against exp(-tkf_negloglik), which the mixture test above ties
  # to the enumeration oracles.
  L <- 0.6
  mu <- 0.01
  t <- 50
  subst <- three_letter$subst
  words <- c("", "X", "Y", "Z", "XX", "XY", "YX", "YY", "XZ", "ZX", "ZZ", "YZ", "ZY")
  replicates <- 6000
  set.seed(302)
  drawn <- replicate(replicates, {
    p <- simulate_pair("TKF91", distance = t, mu = mu, expected_length = L, subst = subst,
                       gamma_shape = 0.3)
    paste(p$seq1, p$seq2, sep = "|")
  })
  cells <- expand.grid(seq1 = words, seq2 = words, stringsAsFactors = FALSE)
  codes <- function(w) match(strsplit(w, "")[[1]], subst$alphabet) - 1L
  expected <- mapply(function(w1, w2) {
    exp(-tkf_negloglik(codes(w1), codes(w2), "TKF91", t, mu, expected_length = L, subst = subst,
                       gamma_shape = 0.3))
  }, cells$seq1, cells$seq2)
  observed <- vapply(paste(cells$seq1, cells$seq2, sep = "|"), function(cell) sum(drawn == cell),
                     numeric(1))
  kept <- expected * replicates >= 5
  expected_counts <- replicates * c(expected[kept], 1 - sum(expected[kept]))
  observed_counts <- c(observed[kept], replicates - sum(observed[kept]))
  statistic <- sum((observed_counts - expected_counts)^2 / expected_counts)
  expect_lt(statistic, stats::qchisq(0.999, df = length(expected_counts) - 1))
  expect_gt(sum(kept), 10)
  # Without the shape the same draws fit worse: the test can tell them apart.
  plain <- mapply(function(w1, w2) {
    exp(-tkf_negloglik(codes(w1), codes(w2), "TKF91", t, mu, expected_length = L, subst = subst))
  }, cells$seq1, cells$seq2)
  expect_gt(max(abs(plain - expected)), 0.005)
})

test_that("the rate arguments are checked, with messages that name them", {
  s1 <- "MKVLAAGIVALL"
  s2 <- "MKVLSAGIVAL"
  bad_shapes <- list(0, -1, 1e-4, NA_real_, NaN, -Inf, "fast", c(0.5, 1), list(0.5), TRUE)
  bad_counts <- list(0, -1, 1.5, 65, NA, Inf, "4", c(2, 4), NULL)
  calls <- list(
    tkf_negloglik = function(...) tkf_negloglik(s1, s2, "TKF91", 30, 0.01, ...),
    tkf_fit = function(...) tkf_fit(s1, s2, "TKF91", mu = 0.01, ...),
    tkf_distances = function(...) tkf_distances(c(a = s1, b = s2), mu = 0.01, progress = FALSE, ...),
    simulate_pair = function(...) simulate_pair("TKF91", distance = 10, mu = 0.01, expected_length = 10, ...)
  )
  for (name in names(calls)) {
    for (value in bad_shapes) {
      expect_error(calls[[name]](gamma_shape = value), "`gamma_shape` must be", info = name)
    }
    for (value in bad_counts) {
      expect_error(calls[[name]](gamma_shape = 0.5, gamma_categories = value),
                   "`gamma_categories` must be", info = name)
    }
  }
  # "estimate" is for the fits, and needs more than one category.
  expect_error(calls$tkf_negloglik(gamma_shape = "estimate"), "`gamma_shape` must be")
  expect_error(calls$simulate_pair(gamma_shape = "estimate"), "`gamma_shape` must be")
  expect_error(calls$tkf_fit(gamma_shape = "estimate", gamma_categories = 1),
               "`gamma_categories` above 1")
  expect_error(gamma_category_rates(0), "`shape` must be")
  expect_error(gamma_category_rates(1, 0), "`categories` must be")
})

test_that("ambiguity codes and rate variation go together", {
  # X stands for any residue, so it is at least as probable as each of them,
  # with rates varying among sites too; and the shape's slope is exact.
  with_x <- tkf_negloglik("MKVXA", "MKVA", "TKF91", 10, 0.01, keep_ambiguous = TRUE,
    gamma_shape = 0.5, gradient = TRUE
  )
  for (letter in c("L", "W", "G")) {
    plain <- tkf_negloglik(paste0("MKV", letter, "A"), "MKVA", "TKF91", 10, 0.01, gamma_shape = 0.5)
    expect_lt(as.numeric(with_x), plain)
  }
  f <- function(alpha) {
    tkf_negloglik("MKVXA", "MKVA", "TKF91", 10, 0.01, keep_ambiguous = TRUE, gamma_shape = alpha)
  }
  expect_equal(attr(with_x, "gradient")[["gamma_shape"]], (f(0.5 + 1e-5) - f(0.5 - 1e-5)) / 2e-5,
    tolerance = 1e-5
  )
})

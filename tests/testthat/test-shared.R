# Indel parameters shared by a set: the estimate is the maximum of the summed
# pair likelihoods with each pair's distance free, found here independently
# by general-purpose minimisers over profiles of tkf_negloglik; its standard
# errors are the leave-one-sequence-out jackknife, recomputed here from the
# pairs' exact scores and the differences of their profiles, and near the
# jackknife of the refitted sets; sampled pairs
# are reproducible under set.seed; tkf_distances uses the estimate for every
# pair, on threads, with a checkpoint and with a BiocParallel back end.

# Four sequences with insertions and deletions, so that mu and r have
# interior optima: two simulated TKF92 pairs.
shared_family <- local({
  set.seed(20261223)
  a <- simulate_pair("TKF92", distance = 40, mu = 0.01, r = 0.5, expected_length = 45,
                     ancestor_length = 45)
  b <- simulate_pair("TKF92", distance = 70, mu = 0.01, r = 0.5, expected_length = 45,
                     ancestor_length = 45)
  c(one = a$seq1, two = a$seq2, three = b$seq1, four = b$seq2)
})
family_length <- mean(nchar(shared_family))

# min over the distance of one pair's negative log-likelihood, by
# optimize() in the log distance over the engine's range.
pair_profile <- function(s1, s2, model, theta) {
  f <- function(log_d) {
    do.call(tkf_negloglik, c(list(s1, s2, model, distance = exp(log_d),
                                  expected_length = family_length), as.list(theta)))
  }
  best <- stats::optimize(f, log(c(0.0494497, 2000)), tol = 1e-10)
  list(value = best$objective, distance = exp(best$minimum))
}

composite_profile <- function(model, theta) {
  pairs <- utils::combn(length(shared_family), 2)
  sum(apply(pairs, 2, function(p) {
    pair_profile(shared_family[[p[1]]], shared_family[[p[2]]], model, theta)$value
  }))
}

test_that("the shared estimate is the direct maximum of the summed pair likelihoods", {
  cases <- list(
    list(model = "TKF91", start = c(mu = 0.05)),
    list(model = "TKF92", start = c(mu = 0.05, r = 0.3))
  )
  for (case in cases) {
    shared <- tkf_shared_model(shared_family, case$model, expected_length = family_length,
                               threads = 2)
    expect_true(shared$converged, info = case$model)
    expect_identical(nrow(shared$pairs), 6L)
    to_theta <- function(z) {
      theta <- c(mu = exp(z[[1]]))
      if (length(z) > 1) theta[["r"]] <- stats::plogis(z[[2]])
      theta
    }
    z0 <- log(case$start)
    if (length(z0) > 1) z0[2] <- stats::qlogis(case$start[["r"]])
    direct <- if (length(z0) == 1) {
      best <- stats::optimize(function(z) composite_profile(case$model, to_theta(z)),
                              log(c(1e-6, 1)), tol = 1e-9)
      list(theta = to_theta(best$minimum), value = best$objective)
    } else {
      best <- stats::optim(z0, function(z) composite_profile(case$model, to_theta(z)),
                           control = list(reltol = 1e-12, maxit = 500))
      list(theta = to_theta(best$par), value = best$value)
    }
    expect_equal(shared$estimate[names(direct$theta)], direct$theta, tolerance = 2e-3,
                 info = case$model)
    # The native search is at least as good as the direct one, and they agree.
    expect_lte(shared$negloglik, direct$value + 1e-6)
    expect_equal(shared$negloglik, direct$value, tolerance = 1e-7, info = case$model)
    expect_equal(shared$negloglik,
                 composite_profile(case$model, shared$estimate), tolerance = 1e-8)
  }
})

test_that("the standard error is the leave-one-sequence-out jackknife of the estimate", {
  shared <- tkf_shared_model(shared_family, "TKF91", expected_length = family_length,
                             threads = 2)
  mu <- shared$estimate[["mu"]]
  n <- length(shared_family)
  pairs <- utils::combn(n, 2)
  # Each pair's profile (its distance at its best for mu), its exact score
  # in mu there and its second difference in mu.
  h <- 1e-2 * mu
  per_pair <- apply(pairs, 2, function(p) {
    s1 <- shared_family[[p[1]]]
    s2 <- shared_family[[p[2]]]
    at <- function(m) pair_profile(s1, s2, "TKF91", c(mu = m))
    d <- at(mu)$distance
    score <- attr(tkf_negloglik(s1, s2, "TKF91", distance = d, mu = mu,
                                expected_length = family_length, gradient = TRUE), "gradient")[["mu"]]
    c(score = score, curvature = (at(mu + h)$value - 2 * at(mu)$value + at(mu - h)$value) / h^2)
  })
  expect_equal(shared$hessian[["mu", "mu"]], sum(per_pair["curvature", ]), tolerance = 1e-3)
  # Without sequence i: one Newton step from the estimate over the pairs
  # left, whose gradient there is minus the scores of i's pairs.
  holds <- function(i) pairs[1, ] == i | pairs[2, ] == i
  steps <- vapply(seq_len(n), function(i) {
    sum(per_pair["score", holds(i)]) / sum(per_pair["curvature", !holds(i)])
  }, numeric(1))
  jackknife <- (n - 1) / n * sum((steps - mean(steps))^2)
  expect_equal(shared$se[["mu"]], sqrt(jackknife), tolerance = 1e-3)
  # Near the estimates of the refitted sets themselves (the step is the
  # first-order part of their difference from the estimate).
  refitted <- vapply(seq_len(n), function(i) {
    keep <- shared_family[-i]
    tkf_shared_model(keep, "TKF91", expected_length = family_length, threads = 2)$estimate[["mu"]]
  }, numeric(1))
  expect_equal(steps, refitted - mu, tolerance = 0.1)
  expect_equal(shared$se[["mu"]], sqrt((n - 1) / n * sum((refitted - mean(refitted))^2)),
               tolerance = 0.1)
  ci <- confint(shared)
  expect_equal(unname(log(ci["mu", ])), log(mu) + c(-1, 1) * qt(0.975, n - 1) * shared$se[["mu"]] / mu)
})

test_that("sampled pairs are reproducible under set.seed and cover the set when it is small", {
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  lysozymes <- lapply(lysozymes, function(x) x[1:60])
  run <- function(seed, pairs) {
    set.seed(seed)
    tkf_shared_model(lysozymes, "TKF91", shared_pairs = pairs, threads = 2)
  }
  first <- run(11, 5)
  expect_identical(run(11, 5), first)
  expect_true(first$sampled)
  expect_identical(nrow(first$pairs), 5L)
  expect_identical(first$total_pairs, 15)
  expect_false(identical(run(12, 5)$pairs[, 1:2], first$pairs[, 1:2]))
  # No more pairs than the set has: all of them, and no random numbers drawn.
  set.seed(3)
  before <- .Random.seed
  everything <- tkf_shared_model(lysozymes, "TKF91", shared_pairs = 15, threads = 2)
  expect_identical(.Random.seed, before)
  expect_false(everything$sampled)
  expect_identical(nrow(everything$pairs), 15L)
})

test_that("tkf_distances estimates indel parameters left NULL and uses them for every pair", {
  expect_message(
    d <- tkf_distances(shared_family, "TKF92", units = "PAM", threads = 2, progress = FALSE),
    "Shared TKF92 indel parameters from 6 of 6 pairs: mu = .* \\(se .*\\), r = "
  )
  shared <- tkf_shared_model(shared_family, "TKF92", threads = 2)
  expect_identical(attr(d, "shared"), shared$estimate)
  expect_identical(names(attr(d, "shared_se")), c("mu", "r"))
  expect_equal(attr(d, "shared_se"), shared$se)
  # The distance pass is the plain one at the shared values.
  held <- tkf_distances(shared_family, "TKF92", mu = shared$estimate[["mu"]],
                        r = shared$estimate[["r"]], units = "PAM", threads = 2, progress = FALSE)
  expect_equal(as.vector(d), as.vector(held), tolerance = 1e-10)
  expect_equal(as.vector(d), shared$pairs$distance, tolerance = 1e-8)
  # A given parameter is held, only the others are shared.
  expect_message(
    partly <- tkf_distances(shared_family, "TKF92", r = 0.5, threads = 2, progress = FALSE),
    "r = 0.5 \\(held\\)"
  )
  expect_identical(names(attr(partly, "shared")), "mu")
  # Fully given: nothing is shared, as before.
  expect_null(attr(held, "shared"))
  expect_error(tkf_shared_model(shared_family, "TKF91", mu = 0.01),
               "leave at least one NULL")
  for (bad in list(0, -1, 2.5, NA, "10", c(5, 6))) {
    expect_error(tkf_distances(shared_family, shared_pairs = bad, progress = FALSE),
                 "`shared_pairs` must be a whole number")
  }
})

test_that("a checkpointed rerun takes the shared estimate from its file", {
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  lysozymes <- lapply(lysozymes, function(x) x[1:50])
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  set.seed(1)
  first <- suppressMessages(tkf_distances(lysozymes, shared_pairs = 4, threads = 2,
                                          progress = FALSE, checkpoint = file))
  # Another seed would draw another sample; the rerun uses the saved one.
  set.seed(2)
  again <- suppressMessages(tkf_distances(lysozymes, shared_pairs = 4, threads = 2,
                                          progress = FALSE, checkpoint = file))
  expect_identical(again, first)
  # Other sampling settings are another run.
  expect_error(suppressMessages(tkf_distances(lysozymes, shared_pairs = 5, threads = 2,
                                              progress = FALSE, checkpoint = file)),
               "belongs to a run with other arguments")
})

test_that("with a BiocParallel back end the shared step runs here and the pairs there", {
  skip_if_not_installed("BiocParallel")
  threaded <- suppressMessages(tkf_distances(shared_family, "TKF91", threads = 2,
                                             progress = FALSE))
  on_backend <- suppressMessages(tkf_distances(shared_family, "TKF91", progress = FALSE,
                                               BPPARAM = BiocParallel::SerialParam()))
  expect_identical(attr(on_backend, "shared"), attr(threaded, "shared"))
  expect_equal(as.vector(on_backend), as.vector(threaded), tolerance = 0)
})

# A set with strong rate variation among sites, so that the shared gamma
# shape has an interior optimum: two simulated TKF91 pairs of fairly
# divergent sequences.
rates_family <- local({
  set.seed(20261224)
  pairs <- lapply(c(90, 150), function(d) {
    simulate_pair("TKF91", distance = d, mu = 0.005, expected_length = 120,
                  ancestor_length = 120, gamma_shape = 0.4)
  })
  c(one = pairs[[1]]$seq1, two = pairs[[1]]$seq2, three = pairs[[2]]$seq1,
    four = pairs[[2]]$seq2)
})
rates_length <- mean(nchar(rates_family))

# The summed pair profiles with the shape: each pair's distance by
# optimize(), as above, under four rate categories.
rates_composite <- function(mu, shape) {
  pairs <- utils::combn(length(rates_family), 2)
  sum(apply(pairs, 2, function(p) {
    f <- function(log_d) {
      tkf_negloglik(rates_family[[p[1]]], rates_family[[p[2]]], "TKF91", distance = exp(log_d),
                    mu = mu, expected_length = rates_length, gamma_shape = shape)
    }
    stats::optimize(f, log(c(0.0494497, 2000)), tol = 1e-10)$objective
  }))
}

test_that("a gamma shape shared by the set is the direct maximum of the summed profiles", {
  shared <- tkf_shared_model(rates_family, "TKF91", expected_length = rates_length,
                             gamma_shape = "estimate", threads = 2)
  expect_true(shared$converged)
  expect_identical(names(shared$estimate), c("mu", "gamma_shape"))
  expect_identical(shared$shared, c("mu", "gamma_shape"))
  expect_true(all(is.finite(shared$se)))
  direct <- stats::optim(log(c(0.02, 1.5)), function(z) rates_composite(exp(z[1]), exp(z[2])),
                         control = list(reltol = 1e-12, maxit = 400))
  expect_equal(unname(shared$estimate), exp(direct$par), tolerance = 5e-3)
  expect_lte(shared$negloglik, direct$value + 1e-6)
  expect_equal(shared$negloglik, direct$value, tolerance = 1e-7)
  expect_equal(shared$negloglik,
               rates_composite(shared$estimate[["mu"]], shared$estimate[["gamma_shape"]]),
               tolerance = 1e-8)
  # The shape alone, the indel parameter given, is a set parameter too.
  alone <- tkf_shared_model(rates_family, "TKF91", mu = shared$estimate[["mu"]],
                            expected_length = rates_length, gamma_shape = "estimate",
                            threads = 2)
  expect_identical(alone$shared, "gamma_shape")
  expect_equal(alone$estimate[["gamma_shape"]], shared$estimate[["gamma_shape"]],
               tolerance = 1e-4)
})

test_that("tkf_distances shares the estimated shape, holds a given one, and fits every pair under it", {
  expect_message(
    d <- tkf_distances(rates_family, "TKF91", units = "PAM", gamma_shape = "estimate",
                       threads = 2, progress = FALSE),
    "Shared TKF91 parameters from 6 of 6 pairs: mu = .* \\(se .*\\), gamma_shape = .* \\(se "
  )
  shared <- attr(d, "shared_model")
  expect_identical(names(attr(d, "shared")), c("mu", "gamma_shape"))
  expect_identical(names(attr(d, "shared_se")), c("mu", "gamma_shape"))
  shape <- attr(d, "shared")[["gamma_shape"]]
  fits <- attr(d, "fits")
  expect_identical(fits$gamma_shape, rep(shape, 6))
  expect_null(fits$se_gamma_shape)
  expect_true(attr(d, "rates")$shared)
  expect_false(attr(d, "rates")$estimated)
  expect_equal(attr(d, "rates")$gamma_shape, shape)
  expect_equal(as.vector(d), shared$pairs$distance, tolerance = 1e-8)
  # The same distances as with the set's values given.
  held <- tkf_distances(rates_family, "TKF91", mu = attr(d, "shared")[["mu"]], units = "PAM",
                        gamma_shape = shape, threads = 2, progress = FALSE)
  expect_equal(as.vector(d), as.vector(held), tolerance = 1e-10)

  # A held shape is held in the shared estimate: mu is the best under it.
  expect_message(
    at_one <- tkf_distances(rates_family, "TKF91", units = "PAM", gamma_shape = 1,
                            threads = 2, progress = FALSE),
    "gamma_shape = 1 \\(held\\)"
  )
  expect_identical(names(attr(at_one, "shared")), "mu")
  expect_identical(attr(at_one, "fits")$gamma_shape, rep(1, 6))
  mu_one <- attr(at_one, "shared")[["mu"]]
  best_mu <- stats::optimize(function(z) rates_composite(exp(z), 1), log(c(1e-5, 1)),
                             tol = 1e-9)$minimum
  expect_equal(mu_one, exp(best_mu), tolerance = 5e-3)
  expect_gt(abs(mu_one - attr(d, "shared")[["mu"]]), 0)

  # Without shared parameters the shape stays each pair's own.
  own <- tkf_distances(rates_family, "TKF91", mu = 0.005, gamma_shape = "estimate",
                       threads = 2, progress = FALSE)
  expect_null(attr(own, "shared"))
  expect_true(attr(own, "rates")$estimated)
  expect_false(is.null(attr(own, "fits")$se_gamma_shape))
  expect_gt(length(unique(attr(own, "fits")$gamma_shape)), 1)
})

test_that("the rates are part of a checkpoint's shared fingerprint", {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  first <- suppressMessages(tkf_distances(rates_family, "TKF91", gamma_shape = "estimate",
                                          threads = 2, progress = FALSE, checkpoint = file))
  again <- suppressMessages(tkf_distances(rates_family, "TKF91", gamma_shape = "estimate",
                                          threads = 2, progress = FALSE, checkpoint = file))
  expect_identical(again, first)
  for (other in list(list(gamma_shape = 0.7), list(gamma_shape = "estimate",
                                                    gamma_categories = 6L), list())) {
    expect_error(suppressMessages(do.call(tkf_distances, c(list(rates_family, "TKF91",
      threads = 2, progress = FALSE, checkpoint = file), other))),
      "belongs to a run with other arguments")
  }
})

test_that("the set entry points refuse indel parameters the model does not have", {
  s <- c(a = "MKVLAAGIVWLLAAG", b = "MKVLGAGLVWLLAG", c = "MKILAAGIVWLAAG")
  cases <- list(
    list(quote(tkf_distances(s, "TKF91", r = 0.5, progress = FALSE)), "`r` must be NULL: it does not apply to the TKF91 model"),
    list(quote(tkf_distances(s, "TKF92", mu = 0.01, r = 0.5, Ps = 0.3, progress = FALSE)), "`Ps` must be NULL: it does not apply to the TKF92 model"),
    list(quote(tkf_shared_model(s, "TKF91", Kf = 2)), "`Kf` must be NULL: it does not apply to the TKF91 model"),
    list(quote(tkf_shared_model(s, "TKF92", Ps = 0.5)), "`Ps` must be NULL: it does not apply to the TKF92 model")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("the shared step's distances are those the distance pass fits at the estimate", {
  # Trypsins and plasminogens far apart, whose likelihoods have further
  # optima on the nearly flat stretch of large distances: each pass of the
  # search must find the optimum a fit from the usual start finds.
  # Six records of the serine protease benchmark set, kept with the fixtures.
  chosen <- as_sequence_set(testthat::test_path(
    "fixtures", "realdata", "bench", "serine_proteases_far_apart.fasta"
  ))
  shared <- suppressWarnings(tkf_shared_model(chosen, threads = 2, shared_pairs = Inf))
  d <- suppressMessages(suppressWarnings(
    tkf_distances(chosen, mu = shared$estimate[["mu"]], units = "PAM", threads = 2,
                  progress = FALSE)
  ))
  fits <- attr(d, "fits")
  expect_identical(paste(shared$pairs$seq1, shared$pairs$seq2), paste(fits$seq1, fits$seq2))
  expect_equal(shared$pairs$distance, fits$distance, tolerance = 1e-6)
  expect_equal(shared$pairs$negloglik, fits$negloglik, tolerance = 1e-10)
})

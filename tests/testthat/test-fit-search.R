# Where a joint fit ends: at the maximum over the whole domain, or with a
# warning. Pairs that a family-wide analysis always contains (unrelated
# sequences, very unequal lengths, a short piece against a long sequence)
# are held against a coarse grid of the domain evaluated by tkf_negloglik,
# independently of the engine's own probes; TKF92HG fits of real pairs
# against an independent multi-start search, which knows nothing of the
# engine's starts.

# A protein of n residues drawn from the Dayhoff frequencies.
random_protein <- function(n) {
  paste(sample(dayhoff$alphabet, n, replace = TRUE, prob = dayhoff$frequencies), collapse = "")
}

# The smallest tkf_negloglik over a product grid of the domain (levels
# chosen apart from the engine's, its ends included).
grid_minimum <- function(a, b, model) {
  grid <- expand.grid(
    distance = c(0.0494497, 0.2, 2, 12, 60, 250, 900, 2000),
    mu = c(1e-10, 1e-6, 1e-4, 1e-3, 5e-3, 0.03, 0.3, 3, 10),
    r = if (model == "TKF92") c(1e-8, 0.2, 0.6, 0.8, 0.95, 0.99, 0.9999) else NA
  )
  values <- vapply(seq_len(nrow(grid)), function(i) {
    x <- as.list(grid[i, , drop = FALSE])
    if (model == "TKF91") x$r <- NULL
    do.call(tkf_negloglik, c(list(a, b, model), x))
  }, numeric(1))
  min(values)
}

# The warnings of a fit, with the fit.
fit_with_warnings <- function(...) {
  warnings <- character(0)
  fit <- withCallingHandlers(tkf_fit(...), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(fit = fit, warnings = warnings)
}

test_that("no converged joint fit is beaten by a point of a coarse grid of the domain", {
  skip_in_memory_check()
  set.seed(19)
  cat("seed 19\n")
  long <- random_protein(300)
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  # `unrelated`: the pair must say it looks unrelated; else it must not
  # under TKF92 (under TKF91 every extra residue of the longer sequence is
  # an indel of its own, and a short piece may well look unrelated).
  cases <- list(
    list(name = "unrelated 1", a = random_protein(180), b = random_protein(220), unrelated = TRUE),
    list(name = "unrelated 2", a = random_protein(240), b = random_protein(160), unrelated = TRUE),
    list(name = "unrelated 3", a = random_protein(150), b = random_protein(150), unrelated = TRUE),
    list(name = "unequal", a = random_protein(40), b = random_protein(320), unrelated = TRUE),
    # A 5-residue prefix of a 300-residue sequence once ended at r = 1e-8,
    # "converged", 12 log-units below r near 0.99.
    list(name = "prefix 5 of 300", a = substr(long, 1, 5), b = long, unrelated = FALSE),
    list(name = "piece 12 of 300", a = substr(long, 101, 112), b = long, unrelated = FALSE),
    list(name = "lysozyme and 40 residues of another", a = lysozymes$Human,
         b = lysozymes$Baboon[31:70], unrelated = FALSE)
  )
  for (case in cases) {
    for (model in c("TKF91", "TKF92")) {
      label <- paste(case$name, model)
      run <- fit_with_warnings(case$a, case$b, model)
      fit <- run$fit
      if (fit$convergence$converged) {
        expect_lte(fit$negloglik, grid_minimum(case$a, case$b, model) + 1e-3, label = label)
      } else {
        expect_match(run$warnings, "did not converge", all = FALSE, label = label)
      }
      # Unrelated pairs say so, in words; a piece of the other sequence
      # does not look unrelated.
      if (case$unrelated) {
        expect_match(run$warnings, "look unrelated", all = FALSE, label = label)
        expect_true(fit$looks_unrelated || identical(fit$bound, "upper"), label = label)
      } else if (model == "TKF92") {
        expect_false(fit$looks_unrelated, label = label)
      }
    }
  }
  # The short piece of the long sequence is one long inserted fragment on
  # either side: r near its upper end, far better than the TKF91 point.
  prefix <- suppressWarnings(tkf_fit(substr(long, 1, 5), long, "TKF92"))
  # (mu ends on its upper bound here; the search of the others beside it
  # once crawled to the iteration limit.)
  expect_true(prefix$convergence$converged)
  expect_gt(prefix$parameters[["r"]], 0.95)
  flat <- tkf_negloglik(substr(long, 1, 5), long, "TKF92",
    distance = prefix$parameters[["distance"]], mu = prefix$parameters[["mu"]], r = 1e-8
  )
  expect_gt(flat - prefix$negloglik, 5)
  expect_true(prefix$convergence$optimum_from %in% c("local search", "domain edge", "coarse grid"))
})

test_that("related real pairs do not look unrelated, and their record says what won", {
  skip_in_memory_check()
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  run <- fit_with_warnings(lysozymes$Human, lysozymes$Horse, "TKF92")
  expect_length(run$warnings, 0)
  expect_false(run$fit$looks_unrelated)
  expect_gt(run$fit$unrelated_negloglik - run$fit$negloglik, 50)
  expect_gt(run$fit$convergence$probes, 100)
  expect_identical(run$fit$convergence$optimum_from, "local search")
  expect_output(print(run$fit), "convergence: converged")
})

# An independent multi-start search of TKF92HG: Nelder-Mead then BFGS
# (numerical gradients) over tkf_negloglik on the log/logit scale with
# Kf = 1 + exp(z), from starts in the interior, on the ridge of an
# identical class 1 and with a saturated class 2. (A heavier version, eight
# starts, is in bench/search_safeguards.R.)
hg_multistart <- function(a, b, L) {
  to_x <- function(z) {
    c(distance = exp(z[1]), mu = exp(z[2]), r = plogis(z[3]), Ps = plogis(z[4]), Kf = 1 + exp(z[5]))
  }
  f <- function(z) {
    x <- to_x(z)
    inside <- all(is.finite(x)) && x[[1]] >= 0.0494497 && x[[1]] <= 2000 && x[[2]] >= 1e-10 &&
      x[[2]] <= 10 && x[[3]] > 0 && x[[3]] < 1 && x[[5]] <= 1e6
    if (!inside) return(1e10)
    v <- do.call(tkf_negloglik, c(list(a, b, "TKF92HG", expected_length = L), as.list(x)))
    if (is.finite(v)) v else 1e10
  }
  starts <- list(
    c(log(100), log(0.01), 0, 0, log(1)), c(log(0.06), log(0.01), 0, 0, log(1000)),
    c(log(1), log(0.01), 0, -1, log(100)), c(log(20), log(0.003), 1, 1, log(5)),
    c(log(10), log(0.001), -4, 2, log(1000))
  )
  best <- Inf
  for (z0 in starts) {
    nm <- stats::optim(z0, f, control = list(maxit = 600, reltol = 1e-8))
    bf <- stats::optim(nm$par, f, method = "BFGS", control = list(maxit = 100, reltol = 1e-10))
    best <- min(best, nm$value, bf$value)
  }
  best
}

test_that("TKF92HG fits of real pairs reach the best optimum of an independent multi-start search", {
  skip_in_memory_check()
  families <- list(
    globins = realdata_path("families", "globins", "globins_fd87.fasta"),
    lysozyme = realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"),
    sod = realdata_path("families", "sod", "sod_fd87.aln.fasta"),
    gst = realdata_path("families", "gst", "gst_bb30014.fasta")
  )
  # Four of these pairs once ended 0.19-1.76 log-units below the optimum, on
  # the ridge of an identical class 1 or with class 2 saturated (this
  # search finds three of those optima).
  # sodh/sodl has its best optimum inside (Kf near 14) beside a class-2
  # limit that starts chosen by value alone lead to.
  extra_pairs <- list(sod = list(c(1, 3)))
  for (family in names(families)) {
    s <- suppressMessages(as_sequence_set(families[[family]]))
    for (pq in c(list(c(1, 2), c(1, length(s)), c(2, length(s) - 1)), extra_pairs[[family]])) {
      a <- s[[pq[1]]]
      b <- s[[pq[2]]]
      L <- mean(c(length(a), length(b)))
      fit <- suppressWarnings(tkf_fit(a, b, "TKF92HG", "all", expected_length = L))
      label <- paste(family, paste(names(s)[pq], collapse = "/"))
      expect_lte(fit$negloglik, hg_multistart(a, b, L) + 1e-3, label = label)
      # The class distances and, in a limit, no mean distance.
      d <- fit$class_distances
      expect_equal(d[["class2"]], d[["class1"]] * fit$parameters[["Kf"]])
      if (d[["class2"]] > 2000 && !fit$fragment_limit) {
        expect_true(is.na(fit$mean_distance), label = label)
        expect_match(fit$class_limit, "class 2 above the upper end", label = label)
      } else {
        expect_false(is.na(fit$mean_distance), label = label)
      }
    }
  }
})

test_that("a short TKF92HG pair whose starts all slide into the TKF92 limit reaches the split optimum", {
  skip_in_memory_check()
  # Sixty residues from classes split 0.7 / 0.3 with Kf 4: every start's
  # trial ends within 0.05 of the others near the TKF92 limit (Ps = 1),
  # 0.45 log-units below the optimum at Ps near 0.68, Kf near 4.7.
  set.seed(522)
  p <- simulate_pair("TKF92HG",
    distance = 40, mu = 0.003, r = 0.5, Ps = 0.7, Kf = 4,
    expected_length = 60, ancestor_length = 60
  )
  fit <- suppressWarnings(tkf_fit(p$seq1, p$seq2, "TKF92HG", "all", expected_length = 60))
  expect_lte(fit$negloglik, hg_multistart(p$seq1, p$seq2, 60) + 1e-3)
  expect_false(fit$fragment_limit)
  expect_gt(fit$parameters[["Ps"]], 0.3)
  expect_lt(fit$parameters[["Ps"]], 0.95)
})

test_that("a TKF92HG fit in a limit of the distance range says which, and gives no mean distance", {
  skip_in_memory_check()
  s <- suppressMessages(as_sequence_set(realdata_path("families", "sod", "sod_fd87.aln.fasta")))
  # This pair fits best with class 2's fragments saturated (Kf d far above
  # the upper end of the distance range).
  run <- fit_with_warnings(s[[1]], s[[2]], "TKF92HG", "all",
    expected_length = mean(c(length(s[[1]]), length(s[[2]])))
  )
  fit <- run$fit
  expect_gt(fit$class_distances[["class2"]], 2000)
  expect_true(is.na(fit$mean_distance))
  expect_match(fit$mean_distance_note, "class 2's distance")
  expect_match(run$warnings, "limit of the distance range.*mean_distance is NA", all = FALSE)
  expect_output(print(fit), "mean distance: NA, not meaningful")
  expect_output(print(summary(fit)), "class distances: .* in the limit: class 2 above the upper end")
})

test_that("a TKF92 fit that ends in the TKF91 limit looks for longer fragments", {
  skip_in_memory_check()
  # Simulated at 150 PAM with mu 0.003 and r 0.4: the fit stopped at r on
  # its lower end (239.8 PAM, mu 6.1e-4), 0.34 log-units below the mode of
  # fragments of about two residues (206.5 PAM, mu 9.8e-4, r 0.44) that an
  # independent search over the domain finds.
  set.seed(20241)
  p <- simulate_pair("TKF92", distance = 150, mu = 0.003, r = 0.4, expected_length = 200)
  fit <- suppressWarnings(tkf_fit(p$seq1, p$seq2, "TKF92", "all", expected_length = 200))
  nll <- function(z) {
    tkf_negloglik(p$seq1, p$seq2, "TKF92", exp(z[1]), mu = exp(z[2]), r = plogis(z[3]),
                  expected_length = 200)
  }
  independent <- min(vapply(list(c(log(150), log(0.003), 0), c(log(400), log(3e-4), -3)), function(s) {
    optim(optim(s, nll)$par, nll, method = "BFGS")$value
  }, numeric(1)))
  expect_lte(fit$negloglik, independent + 1e-3)
  expect_gt(fit$parameters[["r"]], 0.2)
})

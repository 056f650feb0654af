# The fit engine behind tkf_fit and tkf_distances: joint fits that reach the
# optimum an independent multi-start search finds, nested models in their
# order, TKF92HG in its canonical labelling, estimates inside the domain,
# and likelihood-ratio tests of nested fits.

fixture_pairs <- function() {
  globins <- as_sequence_set(realdata_path("families", "globins", "globins_fd87.fasta"))
  # Two records of the serine protease benchmark set, kept with the fixtures.
  proteases <- as_sequence_set(testthat::test_path(
    "fixtures", "realdata", "bench", "serine_protease_pair.fasta"
  ))
  list(
    globins = list(globins[[1]], globins[[5]]),
    proteases = list(proteases[[1]], proteases[[2]])
  )
}

# An independent search: Nelder-Mead then BFGS with numerical gradients
# (stats::optim) over tkf_negloglik on the log/logit scale, from several
# starts, keeping the best value.
multistart_optimum <- function(s1, s2, model, L) {
  names <- c("distance", "mu", "r", "Ps", "Kf")[seq_len(c(TKF91 = 2, TKF92 = 3, TKF92HG = 5)[[model]])]
  to_x <- function(z) {
    x <- exp(z)
    if ("r" %in% names) x[3] <- plogis(z[3])
    if ("Ps" %in% names) x[4] <- plogis(z[4])
    stats::setNames(x, names)
  }
  f <- function(z) {
    x <- to_x(z)
    if (x[["distance"]] < 0.0494497 || x[["distance"]] > 2000) return(1e10)
    args <- c(list(s1, s2, model, expected_length = L), as.list(x))
    v <- do.call(tkf_negloglik, args)
    if (is.finite(v)) v else 1e10
  }
  starts <- list(
    c(log(100), log(0.01), qlogis(0.5), qlogis(0.5), log(2)),
    c(log(30), log(0.001), qlogis(0.2), qlogis(0.8), log(4)),
    c(log(200), log(0.05), qlogis(0.7), qlogis(0.3), log(1.5))
  )
  best <- Inf
  for (z0 in starts) {
    z0 <- z0[seq_along(names)]
    nm <- stats::optim(z0, f, control = list(maxit = 3000, reltol = 1e-12))
    bf <- stats::optim(nm$par, f, method = "BFGS", control = list(maxit = 500, reltol = 1e-14))
    best <- min(best, nm$value, bf$value)
  }
  best
}

test_that("joint fits reach the optimum of an independent multi-start search", {
  skip_if(nzchar(Sys.getenv("ZELVO_MEMORY_CHECK")), "long estimation test")
  pairs <- fixture_pairs()
  for (name in names(pairs)) {
    p <- pairs[[name]]
    L <- mean(c(length(p[[1]]), length(p[[2]])))
    for (model in c("TKF91", "TKF92")) {
      fit <- suppressWarnings(tkf_fit(p[[1]], p[[2]], model, "all", expected_length = L))
      label <- paste(name, model)
      expect_true(fit$convergence$converged, label = label)
      expect_lte(fit$negloglik, multistart_optimum(p[[1]], p[[2]], model, L) + 1e-3, label = label)
    }
  }
  # The protease pair that once ended at a distance of 0.94 PAM with mu 12.5,
  # 43.7 log-units below its optimum near 47 PAM.
  p <- pairs$proteases
  fit <- tkf_fit(p[[1]], p[[2]], "TKF91", "all")
  expect_gt(coef(fit)[["distance"]], 20)
  expect_lt(coef(fit)[["mu"]], 1)
})

test_that("a richer model never fits a pair worse than the one nested in it", {
  skip_if(nzchar(Sys.getenv("ZELVO_MEMORY_CHECK")), "long estimation test")
  globins <- as_sequence_set(realdata_path("families", "globins", "globins_fd87.fasta"))
  pairs <- list(c(1, 5), c(2, 9), c(3, 7))
  for (pq in pairs) {
    a <- globins[[pq[1]]]
    b <- globins[[pq[2]]]
    nll <- vapply(c("TKF91", "TKF92", "TKF92HG"), function(m) {
      suppressWarnings(tkf_fit(a, b, m, "all"))$negloglik
    }, numeric(1))
    label <- paste(names(globins)[pq], collapse = " - ")
    expect_lte(nll[["TKF92"]], nll[["TKF91"]] + 1e-6, label = label)
    expect_lte(nll[["TKF92HG"]], nll[["TKF92"]] + 1e-6, label = label)
  }
})

test_that("TKF92HG fits are reported with the faster class second", {
  skip_if(nzchar(Sys.getenv("ZELVO_MEMORY_CHECK")), "long estimation test")
  globins <- as_sequence_set(realdata_path("families", "globins", "globins_fd87.fasta"))
  a <- globins[[1]]
  b <- globins[[5]]
  # The exact symmetry of the model that makes the labelling a choice.
  x <- c(distance = 80, mu = 0.004, r = 0.6, Ps = 0.3, Kf = 0.4)
  swapped <- c(distance = 80 * 0.4, mu = 0.004 / 0.4, r = 0.6, Ps = 0.7, Kf = 1 / 0.4)
  nll <- function(p) do.call(tkf_negloglik, c(list(a, b, "TKF92HG"), as.list(p)))
  expect_equal(nll(swapped), nll(x), tolerance = 1e-10)

  fit <- suppressWarnings(tkf_fit(a, b, "TKF92HG", "all"))
  p <- fit$parameters
  expect_gte(p[["Kf"]], 1)
  expect_equal(fit$mean_distance, p[["distance"]] * (p[["Ps"]] + (1 - p[["Ps"]]) * p[["Kf"]]))
  expect_output(print(fit), "^TKF92HG pair fit .*\nmean distance: ")
  if (isTRUE(fit$fragment_limit)) {
    expect_output(print(fit), "TKF92\\s+limit")
    expect_true(all(is.na(sqrt(diag(vcov(fit)))[c("Ps", "Kf")])))
  }
  # Held Ps = 1: one class only, so the fit is the TKF92 limit.
  limit <- suppressWarnings(tkf_fit(a, b, "TKF92HG", Ps = 1, Kf = 2))
  expect_true(limit$fragment_limit)
})

test_that("estimates stay inside the domain and their bounds are flagged", {
  skip_if(nzchar(Sys.getenv("ZELVO_MEMORY_CHECK")), "long estimation test")
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  lower <- c(distance = 0.0494497, mu = 1e-10, r = 1e-8, Ps = 0, Kf = 1)
  upper <- c(distance = 2000, mu = 10, r = 0.9999, Ps = 1, Kf = 1e6)
  cases <- list(
    list(lysozymes$Human, lysozymes$Human, "TKF92"),
    list(lysozymes$Human, lysozymes$Rat, "TKF91"),
    list(lysozymes$Human[1:40], rev(lysozymes$Horse[1:90]), "TKF92")
  )
  for (case in cases) {
    fit <- suppressWarnings(tkf_fit(case[[1]], case[[2]], case[[3]], "all"))
    p <- fit$parameters
    n <- names(p)
    expect_true(all(p >= lower[n] & p <= upper[n]), label = case[[3]])
    on_edge <- p == lower[n] | p == upper[n]
    expect_identical(!is.na(fit$bounds[n]), on_edge[n], label = case[[3]])
    expect_identical(fit$at_bound, on_edge[["distance"]])
  }
})

test_that("anova compares nested fits of one pair by their likelihood ratio", {
  skip_if(nzchar(Sys.getenv("ZELVO_MEMORY_CHECK")), "long estimation test")
  globins <- as_sequence_set(realdata_path("families", "globins", "globins_fd87.fasta"))
  a <- globins[[1]]
  b <- globins[[5]]
  f91 <- tkf_fit(a, b, "TKF91")
  f92 <- tkf_fit(a, b, "TKF92")
  held <- tkf_fit(a, b, "TKF91", mu = 0.001)
  table <- anova(f91, f92)
  expect_s3_class(table, "anova")
  expect_equal(table$LR[2], 2 * (f91$negloglik - f92$negloglik))
  expect_equal(table$`LR Df`[2], 1)
  # r = 0 is on the edge of TKF92's domain: half a chi-squared(1) tail.
  expect_equal(table$`Pr(>Chisq)`[2], pchisq(table$LR[2], 1, lower.tail = FALSE) / 2)
  expect_match(attr(table, "heading"), "boundary-aware")
  plain <- anova(held, f91)
  expect_equal(plain$`Pr(>Chisq)`[2], pchisq(plain$LR[2], 1, lower.tail = FALSE))
  expect_false(grepl("boundary-aware", attr(plain, "heading")))
  # Any order gives the same table, sorted by degrees of freedom.
  expect_identical(anova(f92, f91), table)
  expect_identical(rownames(anova(f92, held, f91)), rownames(anova(held, f91, f92)))
  expect_error(anova(f91, f91), "two of them estimate as many")
  expect_error(anova(f91, tkf_fit(a, globins[[2]], "TKF92")), "same pair")
  expect_error(anova(f91), "at least two fits")
})

test_that("a joint fit is the same fit on one thread as on several", {
  skip_in_memory_check()
  pairs <- fixture_pairs()
  set.seed(31)
  gamma_pair <- simulate_pair("TKF92", distance = 60, mu = 0.004, r = 0.5, gamma_shape = 1,
                              expected_length = 80, ancestor_length = 80)
  cases <- list(
    list(pairs$globins, "TKF91", list()),
    list(pairs$globins, "TKF92", list()),
    list(pairs$proteases, "TKF92HG", list()),
    list(list(gamma_pair$seq1, gamma_pair$seq2), "TKF92", list(gamma_shape = "estimate")),
    # A short piece against a long sequence: its r lies near the upper end.
    list(list(pairs$globins[[1]][1:9], pairs$globins[[1]]), "TKF92", list())
  )
  # Everything but the count of evaluations (two searches side by side can
  # both evaluate a point that one after the other would meet once) and
  # the threads asked for.
  comparable <- function(fit) {
    fit$call <- fit$threads <- NULL
    fit$convergence$evaluations <- NULL
    fit
  }
  for (case in cases) {
    fit_on <- function(threads) {
      args <- c(list(case[[1]][[1]], case[[1]][[2]], case[[2]], "all", threads = threads),
                case[[3]])
      suppressWarnings(do.call(tkf_fit, args))
    }
    one <- fit_on(1)
    expect_identical(comparable(fit_on(4)), comparable(one), info = case[[2]])
  }
})

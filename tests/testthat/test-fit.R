# tkf_fit() and its methods: estimates recovering simulated parameters,
# model choice by AIC, the likelihood-ratio and one-sided intervals checked
# against the likelihood itself, the console handling, and argument errors.

# A TKF91 pair at 60 PAM and a TKF92 pair with long indel fragments
# (r = 0.8, mean fragment length 5), long enough for the estimates to be
# within 30% of the truth (about 2.5 standard errors).
set.seed(20240611)
L91 <- 400
L92 <- 300
pair91 <- simulate_pair("TKF91", distance = 60, mu = 0.002, expected_length = L91, ancestor_length = L91)
pair92 <- simulate_pair("TKF92",
  distance = 60, mu = 0.004, r = 0.8, expected_length = L92,
  ancestor_length = L92
)

test_that("distance estimates recover the simulated distance, inside their intervals", {
  cases <- list(
    list(fit = tkf_fit(pair91$seq1, pair91$seq2, "TKF91", mu = 0.002, expected_length = L91)),
    list(fit = tkf_fit(pair92$seq1, pair92$seq2, "TKF92", mu = 0.004, r = 0.8, expected_length = L92)),
    list(fit = tkf_fit(pair91$seq1, pair91$seq2, "TKF91", "all", expected_length = L91)),
    list(fit = tkf_fit(pair92$seq1, pair92$seq2, "TKF92", "all", expected_length = L92))
  )
  for (case in cases) {
    fit <- case$fit
    label <- paste(fit$model, fit$estimate)
    expect_true(fit$convergence$converged, label = label)
    expect_false(fit$at_bound, label = label)
    expect_lt(abs(coef(fit)[["distance"]] / 60 - 1), 0.3, label = label)
    interval <- confint(fit, "distance", level = 0.99)
    expect_true(interval[1] < 60 && 60 < interval[2], label = label)
  }
  # The indel parameters are less well determined by one pair (mu trades
  # off against the distance): within a factor of 2.5, and r within 0.1.
  all92 <- cases[[4]]$fit
  expect_equal(names(coef(all92)), c("distance", "mu", "r"))
  expect_lt(abs(log(coef(all92)[["mu"]] / 0.004)), log(2.5))
  expect_lt(abs(coef(all92)[["r"]] - 0.8), 0.1)
  all91 <- cases[[3]]$fit
  expect_lt(abs(log(coef(all91)[["mu"]] / 0.002)), log(2.5))
})

test_that("without indels the distance is PAML's distance of the gapless alignment", {
  # With mu near 0 every alignment with a gap is negligible, so for two
  # sequences of equal length the pair likelihood is that of the gapless
  # alignment, times the length distribution (1 - q) q^n of the ancestor,
  # q = L / (L + 1). PAML's codeml (Dayhoff, from the same rate file) gives
  # the maximum-likelihood distance and log-likelihood of that alignment.
  reference <- utils::read.delim(realdata_path("distances", "lysozyme_stewart.dayhoff_ml.tsv"))
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  gapless <- reference[reference$sites_compared == 130, ]
  expect_gte(nrow(gapless), 6)
  for (k in seq_len(nrow(gapless))) {
    s1 <- lysozymes[[gapless$seq1[k]]]
    s2 <- lysozymes[[gapless$seq2[k]]]
    expect_equal(length(s1), 130L)
    fit <- tkf_fit(s1, s2, "TKF91", mu = 1e-8, expected_length = 130)
    label <- paste(gapless$seq1[k], gapless$seq2[k])
    expect_equal(coef(fit)[["distance"]] / 100, gapless$dayhoff_ml_distance[k],
      tolerance = 2e-4, label = label
    )
    q <- 130 / 131
    expect_equal(-fit$negloglik, gapless$lnL[k] + log(1 - q) + 130 * log(q),
      tolerance = 1e-6, label = label
    )
  }
})

test_that("TKF92 with Ps = 1 is TKF92: the same estimate whatever Kf", {
  fixed <- list(pair92$seq1, pair92$seq2, mu = 0.004, r = 0.8, expected_length = L92)
  tkf92 <- do.call(tkf_fit, c(fixed, model = "TKF92"))
  for (Kf in c(0.5, 3)) {
    hg <- do.call(tkf_fit, c(fixed, model = "TKF92HG", Ps = 1, Kf = Kf))
    expect_equal(coef(hg), coef(tkf92), tolerance = 1e-6)
    expect_equal(hg$negloglik, tkf92$negloglik, tolerance = 1e-9)
  }
})

test_that("logLik, AIC and BIC count the estimated parameters and the residues", {
  fits <- list(
    distance = tkf_fit(pair92$seq1, pair92$seq2, "TKF92", mu = 0.004, r = 0.8, expected_length = L92),
    tkf91 = tkf_fit(pair92$seq1, pair92$seq2, "TKF91", "all", expected_length = L92),
    tkf92 = tkf_fit(pair92$seq1, pair92$seq2, "TKF92", "all", expected_length = L92)
  )
  residues <- nchar(pair92$seq1) + nchar(pair92$seq2)
  expected_df <- c(distance = 1, tkf91 = 2, tkf92 = 3)
  for (name in names(fits)) {
    fit <- fits[[name]]
    ll <- logLik(fit)
    expect_equal(attr(ll, "df"), expected_df[[name]])
    expect_equal(attr(ll, "nobs"), residues)
    expect_equal(nobs(fit), residues)
    # The log-likelihood is the model's at the estimates.
    p <- as.list(fit$parameters)
    at_estimate <- do.call(tkf_negloglik, c(
      list(pair92$seq1, pair92$seq2, fit$model), p,
      list(expected_length = L92)
    ))
    expect_equal(-as.numeric(ll), at_estimate, tolerance = 1e-10)
    expect_equal(AIC(fit), 2 * expected_df[[name]] + 2 * at_estimate, tolerance = 1e-10)
    expect_equal(BIC(fit), log(residues) * expected_df[[name]] + 2 * at_estimate, tolerance = 1e-10)
  }
  # Long indel fragments: the fragment model wins, by far.
  expect_lt(AIC(fits$tkf92) + 10, AIC(fits$tkf91))
})

test_that("the likelihood-ratio interval has the chi-square drop at its limits", {
  fit <- tkf_fit(pair91$seq1, pair91$seq2, "TKF91", mu = 0.002, expected_length = L91)
  nll <- function(d) tkf_negloglik(pair91$seq1, pair91$seq2, "TKF91", d, mu = 0.002, expected_length = L91)
  expect_equal(summary(fit)$interval_method, c(distance = "likelihood ratio"))
  for (level in c(0.9, 0.99)) {
    interval <- confint(fit, level = level)
    expect_equal(2 * (nll(interval[1, ]) - nll(coef(fit))), rep(qchisq(level, 1), 2), tolerance = 1e-4)
  }
  # The Hessian's standard error agrees with the width of the interval.
  se <- sqrt(vcov(fit)[1, 1])
  width <- diff(confint(fit)[1, ])
  expect_equal(unname(width) / (2 * qnorm(0.975)), se, tolerance = 0.1)
  # The profile drawn has its minimum at the estimate.
  grDevices::pdf(NULL)
  profile <- plot(fit, n = 41)
  grDevices::dev.off()
  expect_equal(profile$distance[which.min(profile$negloglik)], coef(fit)[["distance"]])
  expect_equal(min(profile$negloglik), fit$negloglik, tolerance = 1e-9)
})

test_that("identical sequences give the lower bound, a warning and a one-sided interval", {
  neuroglobins <- as_sequence_set(realdata_path("awkward", "identical_pair_neuroglobin.fasta"))
  expect_identical(neuroglobins[[1]], neuroglobins[[2]])
  expect_warning(
    fit <- tkf_fit(neuroglobins[[1]], neuroglobins[[2]], "TKF92", mu = 0.001, r = 0.5),
    "lower end of the distance range"
  )
  expect_true(fit$at_bound)
  expect_identical(fit$bound, "lower")
  expect_equal(coef(fit)[["distance"]], 0.0494497)
  expect_message(interval <- confint(fit, level = 0.95), "One-sided interval .*: distance")
  expect_equal(summary(fit)$interval_method, c(distance = "one-sided likelihood ratio"))
  expect_equal(interval[1, 1], 0.0494497)
  nll <- function(d) {
    tkf_negloglik(neuroglobins[[1]], neuroglobins[[2]], "TKF92", d, mu = 0.001, r = 0.5)
  }
  expect_equal(2 * (nll(interval[1, 2]) - nll(0.0494497)), qnorm(0.95)^2, tolerance = 1e-4)
  expect_true(is.na(vcov(fit)[1, 1]))
  expect_output(print(fit), "at the lower end of the distance range")
  expect_output(print(summary(fit)), "its interval is one-sided")

  # A joint fit stays in the range too: it ends on its lower end, and says so.
  expect_warning(
    joint <- tkf_fit(neuroglobins[[1]], neuroglobins[[2]], "TKF91", "all"),
    "at the lower end of the distance range"
  )
  expect_true(joint$at_bound)
  expect_identical(joint$bounds[["distance"]], "lower")
  expect_equal(coef(joint)[["distance"]], 0.0494497)
  expect_true(joint$convergence$converged)
  interval <- suppressMessages(confint(joint, "distance"))
  expect_equal(fit_intervals(joint, "distance")$kind,
               c(distance = "one-sided profile likelihood (at its lower bound)"))
  expect_equal(interval[1, 1], 0.0494497)
  expect_gt(interval[1, 2], 0.0494497)
})

test_that("a joint fit on a pair without indels finds the minimum at the mu = 0 edge", {
  # The first 60 residues of human and rat lysozyme have no indels: mu and r
  # run to the lower ends of their domains, where the distance must still be
  # the best one for them.
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  human <- lysozymes$Human[1:60]
  rat <- lysozymes$Rat[1:60]
  fit <- tkf_fit(human, rat, "TKF92", "all")
  p <- fit$parameters
  expect_true(fit$convergence$converged)
  expect_identical(fit$bounds[["mu"]], "lower")
  expect_lt(fit$negloglik, 267)
  # No distance does better at the mu and r it found, and the value is the
  # model's there.
  at_its_mu_r <- tkf_fit(human, rat, "TKF92", mu = p[["mu"]], r = p[["r"]])
  expect_lte(fit$negloglik, at_its_mu_r$negloglik + 1e-8)
  expect_equal(fit$negloglik, tkf_negloglik(human, rat, "TKF92", p[["distance"]],
    mu = p[["mu"]], r = p[["r"]]
  ), tolerance = 1e-12)
  # Nor is it worse than a fit of the distance alone at other indel values.
  expect_lt(fit$negloglik, tkf_fit(human, rat, "TKF92", mu = 0.002, r = 0.5)$negloglik)
  # An estimate on its bound has no standard error; the others have one.
  se <- sqrt(diag(vcov(fit)))
  expect_true(is.na(se[["mu"]]))
  expect_true(is.finite(se[["distance"]]))
})

test_that("fits say how they went, on request, and read nothing from the console", {
  quiet <- function(...) tkf_fit(pair91$seq1, pair91$seq2, "TKF91", expected_length = L91, ...)
  expect_silent(brent <- quiet(mu = 0.002))
  expect_silent(joint <- quiet(estimate = "all"))
  expect_output(quiet(mu = 0.002, trace = TRUE), "TKF91 fit \\(newton\\): [0-9]+ iterations")
  expect_output(quiet(trace = TRUE), "TKF91 fit \\(bfgs\\): [0-9]+ iterations, [0-9]+ likelihood evaluations")
  expect_identical(brent$convergence$method, "newton")
  expect_identical(joint$convergence$method, "bfgs")
  # A pair on which Newton's method gives up: the label says Brent's ran.
  fallback <- suppressWarnings(tkf_fit("KY", "VNDKMENC", "TKF91", mu = 0.812))
  expect_identical(fallback$convergence$method, "brent")
  expect_match(fallback$convergence$message, "Brent's method")
  for (fit in list(brent, joint)) {
    expect_true(fit$convergence$converged)
    expect_identical(fit$convergence$code, 0L)
    expect_gt(fit$convergence$iterations, 0L)
    expect_gte(fit$convergence$evaluations, fit$convergence$iterations)
  }
  # The gradient at a converged joint estimate is small.
  expect_lt(max(abs(joint$gradient * joint$parameters)), 1e-3)
  # The default estimates what is not given.
  expect_identical(joint$coefficients, quiet()$coefficients)
  some <- tkf_fit(pair92$seq1, pair92$seq2, "TKF92", mu = 0.004, expected_length = L92)
  expect_identical(names(coef(some)), c("distance", "r"))
  expect_identical(some$estimate, "some")
  expect_identical(some$fixed, "mu")
})

test_that("a fit that cannot converge warns and says why", {
  expect_warning(
    fit <- tkf_fit(pair92$seq1, pair92$seq2, "TKF92", expected_length = L92, control = list(maxit = 1)),
    "did not converge: the iteration limit \\(1\\)"
  )
  expect_false(fit$convergence$converged)
  expect_identical(fit$convergence$code, 2L)
  expect_output(print(fit), "NOT CONVERGED")
  # Its intervals' profiles, fitted without the limit, find better points:
  # one warning for each parameter whose profile does.
  warned <- character(0)
  s <- withCallingHandlers(summary(fit), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_match(warned, "short of the maximum", all = FALSE)
  expect_output(print(s), "NOT CONVERGED")
})

test_that("bad arguments to tkf_fit and its methods are errors that name the argument", {
  s1 <- pair91$seq1
  s2 <- pair91$seq2
  cases <- list(
    list(quote(tkf_fit(s1, s2, "TKF91", "distance")), "`mu` is needed by the TKF91 model: it is held fixed"),
    list(quote(tkf_fit(s1, s2, "TKF92", "distance", mu = 0.001)), "`r` is needed by the TKF92 model"),
    list(quote(tkf_fit(s1, s2, "TKF91", "all", mu = 0.001)), "`mu` must be NULL: it is estimated when estimate = \"all\""),
    list(quote(tkf_fit(s1, s2, "TKF91", mu = 0.001, r = 0.5)), "`r` must be NULL: it does not apply to the TKF91 model"),
    list(quote(tkf_fit(s1, s2, "TKF91", "both", mu = 0.001)), "`estimate` must be NULL, \"distance\" or \"all\""),
    list(quote(tkf_fit(s1, s2, control = list(maxit = 0))), "`control\\$maxit` must be a whole number"),
    list(quote(tkf_fit(s1, s2, control = list(steps = 3))), "`control` has unknown setting 'steps'"),
    list(quote(tkf_fit(s1, s2, control = list(tolerance = -1))), "`control\\$tolerance` must be a number in \\(0, 1\\)"),
    list(quote(tkf_fit(s1, s2, "tkf", mu = 0.001)), "`model` must be one of"),
    list(quote(tkf_fit(s1, s2, "TKF91", mu = -1)), "`mu` must be a single positive number"),
    list(quote(tkf_fit(s1, s2, "TKF92", mu = 0.001, r = 1.2)), "`r` must be a single number in \\(0, 1\\)"),
    list(quote(tkf_fit(s1, s2, "TKF92HG", mu = 0.001, r = 0.5, Ps = 2, Kf = 1)), "`Ps` must be a single number in \\[0, 1\\]"),
    list(quote(tkf_fit(s1, s2, "TKF91", mu = 0.001, expected_length = -3)), "`expected_length` must be a single positive number"),
    list(quote(tkf_fit(s1, s2, "TKF91", mu = 0.001, trace = "yes")), "`trace` must be TRUE or FALSE"),
    list(quote(tkf_fit(s1, s2, "TKF91", mu = 0.001, subst = jtt$matrix)), "`subst` must be a substitution model"),
    list(quote(tkf_fit(s1, "MK*V", "TKF91", mu = 0.001)), "'seq2' holds a stop \\('\\*'\\) inside it, at position 3"),
    list(quote(tkf_fit(s1, s2, "TKF91", Mu = 0.001)), "Unknown argument: `Mu`")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))

  fit <- tkf_fit(s1, s2, "TKF91", mu = 0.002, expected_length = L91)
  expect_error(confint(fit, level = 1.5), "`level` must be a single number in \\(0, 1\\)")
  expect_error(confint(fit, "mu"), "`parm` must name estimated parameters \\(distance\\)")
  expect_error(plot(fit, xlim = c(10, 5)), "`xlim` must be two increasing positive distances")
})

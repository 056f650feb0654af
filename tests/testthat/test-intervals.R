# Confidence intervals of joint fits: the profile limits checked against
# fits of the engine with the parameter held (an independent route through
# the full search), the Wald intervals' scales, one-sided intervals at a
# bound, the printed form, and profile().

globins <- as_sequence_set(system.file("extdata", "globins_alpha_beta_paml.fasta", package = "Zelvo"))
alpha <- globins$HBA_human
beta <- globins$HBB_human
fit92 <- tkf_fit(alpha, beta, "TKF92")

# The deviance of holding the indel parameter `name` at `value`, by a full
# fit of the rest.
held_deviance <- function(fit, name, value) {
  args <- list(alpha, beta, fit$model)
  args[[name]] <- value
  2 * (do.call(tkf_fit, args)$negloglik - fit$negloglik)
}

test_that("profile limits hold the estimate and sit where the held fit's deviance is the cutoff", {
  ci <- confint(fit92)
  expect_identical(dimnames(ci), list(c("distance", "mu", "r"), c("2.5 %", "97.5 %")))
  expect_true(all(ci[, 1] < coef(fit92) & coef(fit92) < ci[, 2]))
  for (name in c("mu", "r")) {
    for (limit in ci[name, ]) {
      expect_equal(held_deviance(fit92, name, limit), qchisq(0.95, 1), tolerance = 2e-3,
                   label = sprintf("%s at %g", name, limit))
    }
  }
  # The distance's profile point is a fit of the rest: no better point of
  # the rest at that distance than the engine's.
  d <- ci["distance", 2]
  setup <- profile_setup(fit92, "distance")
  point <- profile_point(fit92, setup, d, profile_setup_start(fit92))
  expect_equal(2 * (point$negloglik - fit92$negloglik), qchisq(0.95, 1), tolerance = 2e-3)
  expect_equal(point$negloglik, tkf_negloglik(alpha, beta, "TKF92", d,
    mu = point$point[["mu"]], r = point$point[["r"]]
  ), tolerance = 1e-10)
  grid <- expand.grid(mu = point$point[["mu"]] * c(0.8, 1.25), r = point$point[["r"]] + c(-0.05, 0.05))
  others <- mapply(function(mu, r) tkf_negloglik(alpha, beta, "TKF92", d, mu = mu, r = r), grid$mu, grid$r)
  expect_true(all(others > point$negloglik))
})

test_that("a profile leaves the bounds the estimate sits on where the held fit does", {
  # A simulated pair (150 PAM, mu 0.003, r 0.4) whose fit sits at 641 PAM
  # with mu and r on their lower ends. Held at shorter distances, the best
  # rest has a real mu, which a local search started on the bound never
  # reached: the interval began at 361 PAM, while the deviance at 150 PAM
  # is 2.4. Checked by an independent search over (mu, r) with optim.
  seq1 <- "KADEFSGKLVVDLMSEGGDNQLRRFTLSDRGSQSDHAFIDGLKFKNSKINLQTKANETLSHNGF"
  seq2 <- "DSHPELDQQLCKPKQSLNSGATIAHSLSANRGESPGHCATTGLFKSCSKDKPSFHAVTTQTLAL"
  # At 150 PAM such a pair is barely distinguishable from an unrelated one.
  expect_warning(
    fit <- tkf_fit(seq1, seq2, "TKF92", "all", expected_length = 200, progress = FALSE),
    "look unrelated"
  )
  expect_equal(unname(fit$bounds[c("mu", "r")]), c("lower", "lower"))
  held <- function(d) {
    nll <- function(z) tkf_negloglik(seq1, seq2, "TKF92", d, mu = exp(z[1]), r = plogis(z[2]),
                                     expected_length = 200)
    starts <- list(c(log(0.003), 0), c(log(3e-4), -3), c(log(0.01), 2))
    2 * (min(vapply(starts, function(s) optim(s, nll)$value, numeric(1))) - fit$negloglik)
  }
  expect_message(limits <- confint(fit, "distance"), "With mu and r on the edge, the intervals of distance tend to be too narrow")
  expect_lt(held(150), qchisq(0.95, 1))
  expect_lt(limits[1], 150)
  expect_equal(held(limits[1]), qchisq(0.95, 1), tolerance = 0.01)
})

test_that("Wald intervals are symmetric in log or logit scale, so never below 0", {
  ci <- confint(fit92, method = "wald")
  se <- sqrt(diag(vcov(fit92)))
  z <- qnorm(0.975)
  est <- coef(fit92)
  # On the natural scale mu's lower limit would be negative here.
  expect_lt(est[["mu"]] - z * se[["mu"]], 0)
  expect_gt(ci["mu", 1], 0)
  expect_equal(unname(log(ci["mu", ])), log(est[["mu"]]) + c(-1, 1) * z * se[["mu"]] / est[["mu"]])
  expect_equal(unname(log(ci["distance", ])), log(est[["distance"]]) + c(-1, 1) * z * se[["distance"]] / est[["distance"]])
  expect_equal(unname(qlogis(ci["r", ])), qlogis(est[["r"]]) + c(-1, 1) * z * se[["r"]] / (est[["r"]] * (1 - est[["r"]])))
  expect_equal(summary(fit92, method = "wald")$interval_method[["r"]], "Wald (logit scale)")
  expect_error(confint(fit92, method = "bootstrap"), "`method` must be \"profile\" or \"wald\"")
})

test_that("an estimate on its bound gets a one-sided interval from the bound", {
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  human <- lysozymes$Human[1:60]
  rat <- lysozymes$Rat[1:60]
  fit <- tkf_fit(human, rat, "TKF91")
  expect_identical(fit$bounds[["mu"]], "lower")
  for (method in c("profile", "wald")) {
    expect_message(ci <- confint(fit, "mu", method = method), "One-sided interval .*: mu")
    expect_equal(ci[1, 1], 1e-10)
    # From the bound to where the held fit's deviance is qnorm(0.95)^2.
    fit_at_upper <- tkf_fit(human, rat, "TKF91", mu = ci[1, 2])
    expect_equal(2 * (fit_at_upper$negloglik - fit$negloglik), qnorm(0.95)^2, tolerance = 2e-3)
  }
  expect_match(summary(fit)$interval_method[["mu"]], "one-sided profile likelihood \\(at its lower bound\\)")
})

test_that("confint prints as stats::confint does", {
  ci <- confint(fit92, level = 0.9)
  expect_identical(names(attributes(ci)), c("dim", "dimnames"))
  printed <- capture.output(print(ci))
  expect_identical(printed, capture.output(print(matrix(unclass(ci), 3, dimnames = dimnames(ci)))))
  expect_match(printed[1], "^ +5 % +95 %$")
  expect_length(printed, 4L)
  expect_false(any(grepl("attr", printed)))
})

test_that("profile() gives the signed root deviance along each parameter", {
  pr <- profile(fit92, "mu", points = 3)
  expect_s3_class(pr, "profile")
  frame <- pr$mu
  expect_identical(names(frame), c("tau", "negloglik", "par.vals"))
  expect_identical(colnames(frame$par.vals), c("distance", "mu", "r"))
  expect_equal(nrow(frame), 7L)
  expect_true(all(diff(frame$par.vals[, "mu"]) > 0))
  expect_true(all(diff(frame$tau) > 0))
  expect_equal(frame$tau[4], 0)
  expect_equal(frame$negloglik, fit92$negloglik + frame$tau^2 / 2)
  # It spans the 99% profile interval.
  expect_equal(range(frame$par.vals[, "mu"]), unname(confint(fit92, "mu", level = 0.99)[1, ]))
})

test_that("TKF92HG gets an interval of its mean distance", {
  set.seed(8)
  pair <- simulate_pair("TKF92HG", distance = 40, mu = 0.004, r = 0.5, Ps = 0.7, Kf = 4,
                        expected_length = 80)
  fit <- suppressWarnings(tkf_fit(pair$seq1, pair$seq2, "TKF92HG", expected_length = 80))
  ci <- suppressMessages(confint(fit, "mean_distance"))
  expect_identical(rownames(ci), "mean_distance")
  expect_true(ci[1, 1] < fit$mean_distance && fit$mean_distance < ci[1, 2])
  # At the limit, the best fit holding the mean is the cutoff above the optimum.
  setup <- profile_setup(fit, "mean_distance")
  at_limit <- profile_point(fit, setup, ci[1, 1], profile_setup_start(fit))
  expect_equal(2 * (at_limit$negloglik - fit$negloglik), qchisq(0.95, 1), tolerance = 2e-3)
  p <- at_limit$point
  expect_equal(p[["distance"]] * (p[["Ps"]] + (1 - p[["Ps"]]) * p[["Kf"]]), ci[1, 1])
})

test_that("plot() of a joint fit draws the profile, never above the slice", {
  grDevices::pdf(NULL)
  drawn <- plot(fit92, n = 9)
  grDevices::dev.off()
  p <- fit92$parameters
  slice <- vapply(drawn$distance, function(d) {
    tkf_negloglik(alpha, beta, "TKF92", d, mu = p[["mu"]], r = p[["r"]])
  }, numeric(1))
  expect_true(all(drawn$negloglik <= slice + 1e-8))
  expect_equal(min(drawn$negloglik), fit92$negloglik)
})

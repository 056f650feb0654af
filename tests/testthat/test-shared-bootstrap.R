# The parametric bootstrap of the shared estimate over families: seeded it
# is reproducible, its interval holds the estimate, bad arguments are
# refused, each replicate's one Newton step is near the refit of its family,
# and its spread is that of estimates from families drawn independently at
# the same setting (full fits, not the bootstrap's machinery).

# A star of six sequences (30 PAM on each branch) below a root of 60
# residues, TKF91 with enough indels that mu is well inside its domain.
bootstrap_tree <- function() {
  ape::read.tree(text = "(((a:0.3,b:0.3):0,(c:0.3,d:0.3):0):0,(e:0.3,f:0.3):0);")
}
draw_bootstrap_family <- function(tree) {
  simulate_family(tree, "TKF91", mu = 0.005, expected_length = 60, root_length = 60)$sequences
}

test_that("a bootstrap interval is reproducible, holds the estimate, refuses bad arguments", {
  skip_if_not_installed("ape")
  set.seed(20261226)
  fit <- tkf_shared_model(draw_bootstrap_family(bootstrap_tree()), "TKF91",
                          expected_length = 60, threads = 2)
  set.seed(3)
  first <- confint(fit, method = "bootstrap", replicates = 12, threads = 2)
  set.seed(3)
  again <- confint(fit, method = "bootstrap", replicates = 12, threads = 1)
  expect_identical(first, again)
  expect_lt(first["mu", 1], fit$estimate[["mu"]])
  expect_gt(first["mu", 2], fit$estimate[["mu"]])
  expect_identical(attr(first, "bootstrap")$replicates, 12L)
  # The jackknife stays the default.
  expect_equal(confint(fit), confint(fit, method = "jackknife"))
  for (bad in list(9, 2.5, NA, "many", c(20, 30), Inf)) {
    expect_error(confint(fit, method = "bootstrap", replicates = bad), "`replicates` must be")
  }
  for (bad in list("bootstrapped", NA_character_, 1)) {
    expect_error(confint(fit, method = bad), "`method` must be")
  }
})

test_that("a bootstrap step is its family's refit, its spread that of independent families", {
  skip_if_not_installed("ape")
  tree <- bootstrap_tree()
  set.seed(20261226)
  fit <- tkf_shared_model(draw_bootstrap_family(tree), "TKF91", expected_length = 60, threads = 2)
  z <- asNamespace("Zelvo")
  # One simulated family: the step from the estimate against a full refit.
  labels <- fit$family$labels
  first <- match(fit$pairs$seq1, labels) - 1L
  second <- match(fit$pairs$seq2, labels) - 1L
  family_tree <- z$shared_distance_tree(fit$pairs, labels)
  steps <- vapply(1:4, function(k) {
    codes <- z$shared_bootstrap_family(fit, family_tree, labels, first, second, dayhoff, 60L)
    letters <- vapply(codes, function(x) paste(dayhoff$alphabet[x + 1L], collapse = ""), "")
    refit <- tkf_shared_model(letters, "TKF91", expected_length = 60, threads = 2)
    request <- z$fit_request("TKF91", list())
    values <- request$values
    values[2] <- fit$estimate[["mu"]]
    score <- .Call(z$zelvo_shared_score, unname(codes), first, second, "TKF91", request$free,
                   values, 60, unname(dayhoff$matrix), unname(dayhoff$frequencies),
                   fit$family$control, NULL, 2L, 1L, TRUE, NULL)
    c(step = z$scaled_newton_step(score$gradient, score$hessian, fit$estimate)[["mu"]],
      refit = log(refit$estimate[["mu"]] / fit$estimate[["mu"]]))
  }, numeric(2))
  expect_equal(steps["step", ], steps["refit", ], tolerance = 0.15)
  # The spread of log mu over 40 families drawn like the fitted one and
  # fitted in full, against the bootstrap's (at the estimate, not at the
  # truth, and each of 40 draws: loosely).
  independent <- replicate(40, log(tkf_shared_model(draw_bootstrap_family(tree), "TKF91",
                                                     expected_length = 60, threads = 2
  )$estimate[["mu"]]))
  set.seed(4)
  boot <- attr(confint(fit, method = "bootstrap", replicates = 40, threads = 2), "bootstrap")
  expect_gt(boot$scale_sd[["mu"]] / stats::sd(independent), 0.65)
  expect_lt(boot$scale_sd[["mu"]] / stats::sd(independent), 1.6)
})

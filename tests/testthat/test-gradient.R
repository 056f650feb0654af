# tkf_negloglik(gradient = TRUE): the exact partial derivatives against
# extrapolated differences of the values themselves, for each model at
# ordinary points and near the bounds of the parameters; the shape of the
# attribute; and the values it comes with. The native tests check the same
# derivatives against differences of the plain reference recursions.

gradient_pair <- function() {
  lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo"))
  list(lysozymes$Human, lysozymes$Rat)
}

# d/dx of f at x by central differences extrapolated twice (Richardson), or
# one-sided ones on a bound of the domain [lower, upper].
numerical_slope <- function(f, x, lower = 0, upper = Inf) {
  room <- min(x - lower, upper - x)
  if (room > 0) {
    h <- min(1e-3 * max(abs(x), 1e-3), 0.05 * room)
    central <- function(s) (f(x + s) - f(x - s)) / (2 * s)
    d <- vapply(c(h, h / 2, h / 4), central, numeric(1))
    r <- (4 * d[-1] - d[-3]) / 3
    return((16 * r[2] - r[1]) / 15)
  }
  s <- if (x == lower) 1e-4 else -1e-4
  forward <- function(step) (f(x + step) - f(x)) / step
  d <- vapply(c(s, s / 2, s / 4), forward, numeric(1))
  r <- 2 * d[-1] - d[-3]
  (4 * r[2] - r[1]) / 3
}

gradient_cases <- list(
  list(what = "ordinary", distance = 30, mu = 0.01, r = 0.5, Ps = 0.7, Kf = 3),
  list(what = "small r", distance = 30, mu = 0.01, r = 1e-4, Ps = 0.7, Kf = 3),
  list(what = "r near 1", distance = 30, mu = 0.01, r = 0.999, Ps = 0.7, Kf = 3),
  list(what = "tiny mu", distance = 30, mu = 1e-6, r = 0.5, Ps = 0.7, Kf = 3),
  list(what = "Ps at 0", distance = 30, mu = 0.01, r = 0.5, Ps = 0, Kf = 3),
  list(what = "Ps at 1", distance = 30, mu = 0.01, r = 0.5, Ps = 1, Kf = 3),
  list(what = "Kf near 1", distance = 30, mu = 0.01, r = 0.5, Ps = 0.7, Kf = 1.001),
  list(what = "small distance", distance = 0.01, mu = 0.01, r = 0.5, Ps = 0.7, Kf = 3),
  list(what = "large distance", distance = 1500, mu = 0.01, r = 0.5, Ps = 0.7, Kf = 1.2)
)
# Each model's parameters, in their order.
model_parameters_for_test <- function(model) {
  switch(model,
    TKF91 = c("distance", "mu"),
    TKF92 = c("distance", "mu", "r"),
    TKF92HG = c("distance", "mu", "r", "Ps", "Kf")
  )
}

upper_bounds <- c(distance = Inf, mu = Inf, r = 1, Ps = 1, Kf = Inf)

test_that("the gradient is the slope of the likelihood in every parameter of each model", {
  pair <- gradient_pair()
  for (model in c("TKF91", "TKF92", "TKF92HG")) {
    names_here <- model_parameters_for_test(model)
    for (case in gradient_cases) {
      point <- unlist(case[names_here])
      nll_at <- function(p) {
        args <- as.list(p)
        do.call(tkf_negloglik, c(list(pair[[1]], pair[[2]], model), args))
      }
      value <- do.call(tkf_negloglik, c(list(pair[[1]], pair[[2]], model), as.list(point),
        list(gradient = TRUE)
      ))
      g <- attr(value, "gradient")
      expect_identical(names(g), names_here)
      expect_equal(as.numeric(value), nll_at(point), tolerance = 1e-12)
      for (name in names_here) {
        slope <- numerical_slope(function(v) {
          p <- point
          p[[name]] <- v
          nll_at(p)
        }, point[[name]], upper = upper_bounds[[name]])
        expect_equal(g[[name]], slope,
          tolerance = 1e-6,
          label = sprintf("%s, %s: d/d%s", model, case$what, name)
        )
      }
    }
  }
})

test_that("several distances give one gradient row per distance, as single calls do", {
  pair <- gradient_pair()
  d <- c(5, 30, 300)
  several <- tkf_negloglik(pair[[1]], pair[[2]], "TKF92HG", d,
    mu = 0.01, r = 0.5, Ps = 0.7, Kf = 3,
    gradient = TRUE
  )
  g <- attr(several, "gradient")
  expect_true(is.matrix(g))
  expect_identical(dim(g), c(3L, 5L))
  expect_identical(colnames(g), c("distance", "mu", "r", "Ps", "Kf"))
  for (k in seq_along(d)) {
    one <- tkf_negloglik(pair[[1]], pair[[2]], "TKF92HG", d[k],
      mu = 0.01, r = 0.5, Ps = 0.7, Kf = 3, gradient = TRUE
    )
    expect_identical(as.numeric(several[k]), as.numeric(one))
    expect_identical(g[k, ], attr(one, "gradient"))
  }
  # Without the gradient: the plain values, those of the registered routines.
  plain <- tkf_negloglik(pair[[1]], pair[[2]], "TKF92HG", d, mu = 0.01, r = 0.5, Ps = 0.7, Kf = 3)
  expect_null(attributes(plain))
  expect_equal(plain, as.numeric(several), tolerance = 1e-10)
  codes1 <- as_residue_codes(pair[[1]])
  codes2 <- as_residue_codes(pair[[2]])
  L <- mean(c(length(codes1), length(codes2)))
  for (k in seq_along(d)) {
    routine <- call_native("TKF92HGLikelihoodFunctionWrapper", codes1, codes2, d[k], 0.01, 0.5,
      0.7, 3, L
    )
    expect_identical(plain[k], routine[["negLogLikelihood"]])
  }
  expect_error(
    tkf_negloglik(pair[[1]], pair[[2]], "TKF91", 10, mu = 0.01, gradient = NA),
    "`gradient` must be TRUE or FALSE"
  )
})

test_that("every tiny distance has a finite likelihood that moves continuously to its limit", {
  pair <- gradient_pair()
  related <- list(pair[[1]][1:40], pair[[2]][1:40])
  same <- list(related[[1]], related[[1]])
  tiny <- 10^-(3:12)
  for (model in c("TKF91", "TKF92", "TKF92HG")) {
    parameters <- list(mu = 0.01, r = 0.5, Ps = 0.7, Kf = 3)[model_parameters_for_test(model)[-1]]
    values <- function(p) {
      do.call(tkf_negloglik, c(list(p[[1]], p[[2]], model, tiny), parameters))
    }
    differing <- values(related)
    identical_pair <- values(same)
    expect_true(all(is.finite(differing)), label = paste(model, "related pair"))
    expect_true(all(is.finite(identical_pair)), label = paste(model, "identical pair"))
    # A pair that differs needs changes, which become ever less likely.
    expect_true(all(diff(differing) > 0), label = paste(model, "related pair grows"))
    # An identical pair's likelihood settles: ever smaller steps to the limit.
    steps <- -diff(identical_pair)
    expect_true(all(steps > 0) && all(diff(steps) < 0), label = paste(model, "identical pair"))
    expect_lt(steps[length(steps)], 1e-7)
    # And the slope in the distance stays finite too.
    with_gradient <- do.call(tkf_negloglik, c(
      list(related[[1]], related[[2]], model, tiny), parameters, list(gradient = TRUE)
    ))
    expect_true(all(is.finite(attr(with_gradient, "gradient"))), label = paste(model, "gradient"))
  }
})

# The soak: 100,000 evaluation calls and 1,000 estimation calls of the
# native routines in one R session, with the resident memory (VmRSS) at the
# end compared with that after the first round. Every path that allocates
# native objects is taken over and over: results, R errors raised after
# the matrix power failed or an argument was refused, estimators that end
# normally, with a warning, with an error, or unwound by a time limit
# between iterations, and pairwise fits on threads. A native object lost
# on any of them shows as memory that grows with the number of calls.
#
# Fails if the memory at the end exceeds that after the first round by more
# than ZELVO_SOAK_MAX_GROWTH_MB (default 4).
# Usage, from the package root with Zelvo installed:
#   Rscript tests/robustness/soak.R

invisible(loadNamespace("Zelvo"))
set.seed(20240611)
max_growth_mb <- as.numeric(Sys.getenv("ZELVO_SOAK_MAX_GROWTH_MB", "4"))
rounds <- 100
evaluations_per_round <- 1000
estimations_per_round <- 10

unit <- unname(Zelvo::dayhoff$matrix)
pi <- unname(Zelvo::dayhoff$frequencies)
n <- length(pi)
cyclic <- diag(n)[c(2:n, 1), ]  # its powers at fractional distances are not real
all_nan <- matrix(NaN, n, n)
random_sequence <- function(length) sample.int(n, length, replace = TRUE, prob = pi) - 1L
pairs <- lapply(1:8, function(k) list(random_sequence(sample(5:15, 1)), random_sequence(sample(5:15, 1))))

native <- function(name, ...) .Call(name, ..., PACKAGE = "Zelvo")
quietly <- function(expr) tryCatch(expr, error = function(e) NULL, warning = function(w) NULL)

# One evaluation call; every tenth is refused or fails, in turn in the
# argument checks, in the matrix power and in the eigen decomposition.
evaluate <- function(k) {
  p <- pairs[[k %% length(pairs) + 1]]
  a <- p[[1]]
  b <- p[[2]]
  t <- 5 + k %% 200
  failure <- k %% 10 == 0
  matrix <- if (!failure) unit else switch(k %/% 10 %% 4 + 1, unit, cyclic, all_nan, unit[-1, ])
  if (failure && k %/% 10 %% 4 == 0) a <- c(a, n)  # a residue code out of range
  if (failure && identical(matrix, cyclic)) t <- t + 0.5  # a fractional power
  quietly(switch(k %% 3 + 1,
    native("TKF91LikelihoodFunctionWrapper", a, b, t, 0.05, 300, matrix, pi),
    native("TKF92LikelihoodFunctionWrapper", a, b, t, 0.05, 0.4, 300, matrix, pi),
    native("TKF92HGLikelihoodFunctionWrapper", a, b, t, 0.05, 0.4, 0.7, 1.6, 300, matrix, pi)
  ))
}

# Two unlike sequences that keep every estimator iterating for a while,
# long enough for a time limit to stop it between iterations.
long1 <- rep_len(c(0L, 5L, 9L, 12L, 19L, 3L, 7L), 600)
long2 <- rep_len(c(1L, 5L, 8L, 12L, 17L, 3L), 550)

estimators <- list(
  function(a, b, m) native("TKF91LikelihoodFunction1DMain", a, b, 0.05, 300, m, pi),
  function(a, b, m) native("TKF91LikelihoodFunction2DMainNM", a, b, 300, m, pi),
  function(a, b, m) native("TKF91LikelihoodFunction2DMain", a, b, 300, m, pi),
  function(a, b, m) native("TKF92LikelihoodFunction1DMain", a, b, 0.05, 0.4, 300, m, pi),
  function(a, b, m) native("TKF92LikelihoodFunction3DMainNM", a, b, 300, m, pi),
  function(a, b, m) native("TKF92HGLikelihoodFunction1DMain", a, b, 0.05, 0.4, 0.7, 1.6, 300, m, pi),
  function(a, b, m) native("TKF92HGLikelihoodFunction5DMainNM", a, b, 300, m, pi),
  function(a, b, m) {
    native("zelvo_pairwise_fits", list(a, b, rev(a)), c(0L, 0L, 1L), c(1L, 2L, 2L), "TKF92",
           c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE), c(100, 0.01, 0.5, 0.5, 2, 1), 300, m, pi,
           c(200, 3, 1e-5), NULL, 2L, 1L, NULL)
  },
  function(a, b, m) {
    native("zelvo_fit", a, b, "TKF92HG", c(rep(TRUE, 5), FALSE), c(100, 0.01, 0.5, 0.5, 2, 1),
           300, m, pi, c(200, 3, 1e-5), 1L, NULL, NULL, 2L)
  }
)

# One estimation call, on the estimators in turn. The k-th call of a round
# through them ends normally (short pair), with the range-end warning (a pair of
# identical sequences), with an error (a matrix whose powers are not real),
# or through a time limit reached between iterations of a long pair.
estimate <- function(k) {
  fit <- estimators[[k %% length(estimators) + 1]]
  p <- pairs[[k %% length(pairs) + 1]]
  ending <- k %/% length(estimators) %% 4
  quietly(switch(ending + 1,
    fit(p[[1]], p[[2]], unit),
    fit(p[[1]], p[[1]], unit),
    fit(p[[1]], p[[2]], cyclic),
    with_time_limit(0.02, fit(long1, long2, unit))
  ))
}

with_time_limit <- function(seconds, expr) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit())
  expr
}

resident_mb <- function() {
  invisible(gc())
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:[[:space:]]*([0-9]+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE))) / 1024
}

started <- Sys.time()
calls <- 0
console <- file(nullfile(), open = "w")
sink(console)  # the estimators' console rows
for (round in seq_len(rounds)) {
  for (k in seq_len(evaluations_per_round)) evaluate(calls + k)
  for (k in seq_len(estimations_per_round)) estimate((round - 1) * estimations_per_round + k)
  calls <- calls + evaluations_per_round + estimations_per_round
  if (round == 1) after_first <- resident_mb()
  if (round %% 10 == 0) {
    sink()
    cat(sprintf("round %3d: %6d calls, VmRSS %.1f MB, %.0f s\n", round, calls, resident_mb(),
                as.numeric(difftime(Sys.time(), started, units = "secs"))))
    sink(console)
  }
}
sink()
close(console)

at_end <- resident_mb()
growth <- at_end - after_first
cat(sprintf(paste0("soak: %d evaluation and %d estimation calls in %.0f s; VmRSS after the first ",
                   "%d calls %.1f MB, at the end %.1f MB (%+.1f MB; at most %+.1f allowed)\n"),
            rounds * evaluations_per_round, rounds * estimations_per_round,
            as.numeric(difftime(Sys.time(), started, units = "secs")),
            evaluations_per_round + estimations_per_round, after_first, at_end, growth, max_growth_mb))
quit(status = if (growth > max_growth_mb) 1 else 0, save = "no")

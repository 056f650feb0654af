# Benchmark of the joint fits (tkf_fit with every parameter estimated):
#  1. on three real pairs of about 300 residues, the time of one fit against
#     the package's own registered simplex routine for the same model (which
#     runs on one thread), the fit on one thread and on zelvo_threads() (its
#     default), and the likelihood evaluations per fit;
#  2. on every pair of a few real families in the test fixtures, whether
#     each model's fit reaches the best optimum that an independent
#     multi-start search (stats::optim Nelder-Mead then BFGS over
#     tkf_negloglik, from three starts) finds, within 1e-3.
#
# Usage: Rscript bench/joint_fits.R   (make bench runs it after installing)
suppressPackageStartupMessages(library(Zelvo))
options(width = 250)

source(file.path("bench", "realdata.R"))
fasta <- bench_data("bench", "serine_proteases_clean.fasta")
cat(sprintf("joint-fit benchmark, %s, %s\n\n", format(Sys.time(), "%Y-%m-%d %H:%M"), R.version.string))

models <- c("TKF91", "TKF92", "TKF92HG")
simplex <- c(
  TKF91 = "TKF91LikelihoodFunction2DMainNM", TKF92 = "TKF92LikelihoodFunction3DMainNM",
  TKF92HG = "TKF92HGLikelihoodFunction5DMainNM"
)

elapsed <- function(f, repeats = 3) {
  times <- numeric(repeats)
  for (k in seq_len(repeats)) {
    start <- proc.time()[["elapsed"]]
    value <- f()
    times[k] <- proc.time()[["elapsed"]] - start
  }
  list(value = value, seconds = min(times))
}

# 1. Time against the simplex routine on three ~300-residue pairs.
seqs <- as_sequence_set(fasta)
lens <- lengths(seqs)
near300 <- names(seqs)[order(abs(lens - 300))][1:6]
pairs <- list(near300[1:2], near300[3:4], near300[5:6])
rows <- list()
for (p in pairs) {
  a <- seqs[[p[1]]]
  b <- seqs[[p[2]]]
  prepared <- Zelvo:::prepare_pair(a, b, dayhoff, FALSE)
  L <- mean(c(length(a), length(b)))
  for (m in models) {
    engine <- elapsed(function() suppressWarnings(tkf_fit(a, b, m, "all", expected_length = L)))
    one_thread <- elapsed(function() {
      suppressWarnings(tkf_fit(a, b, m, "all", expected_length = L, threads = 1))
    })
    routine <- elapsed(function() {
      utils::capture.output(v <- .Call(simplex[[m]], prepared$seq1, prepared$seq2, L,
        prepared$matrix, prepared$frequencies,
        PACKAGE = "Zelvo"
      ))
      v
    })
    rows[[length(rows) + 1L]] <- data.frame(
      pair = sprintf("%s (%d) / %s (%d)", p[1], length(a), p[2], length(b)), model = m,
      threads = engine$value$threads,
      engine_s = engine$seconds, engine_1_thread_s = one_thread$seconds,
      simplex_s = routine$seconds, ratio = engine$seconds / routine$seconds,
      ratio_1_thread = one_thread$seconds / routine$seconds,
      evaluations = engine$value$convergence$evaluations,
      nll_engine = engine$value$negloglik,
      same_on_1_thread = identical(coef(one_thread$value), coef(engine$value)),
      nll_simplex = routine$value[["negLogLikelihood"]],
      converged = engine$value$convergence$converged
    )
  }
}
timing <- do.call(rbind, rows)
cat("1. Joint fits against the registered simplex routine (best of 3 runs each)\n")
print(format(timing, digits = 4), row.names = FALSE)
for (m in models) {
  r <- timing[timing$model == m, ]
  cat(sprintf(
    "%-8s median time ratio %.2f (%d threads), %.2f on one thread, evaluations per fit %s, engine never worse: %s\n", m,
    stats::median(r$ratio), r$threads[1], stats::median(r$ratio_1_thread), paste(r$evaluations, collapse = "/"),
    all(r$nll_engine <= r$nll_simplex + 1e-6)
  ))
}

# 2. Optimum against an independent multi-start search.
multistart <- function(a, b, model, L) {
  names <- c("distance", "mu", "r", "Ps", "Kf")[seq_len(c(TKF91 = 2, TKF92 = 3, TKF92HG = 5)[[model]])]
  to_x <- function(z) {
    x <- exp(z)
    if (length(z) >= 3) x[3] <- stats::plogis(z[3])
    if (length(z) >= 4) x[4] <- stats::plogis(z[4])
    stats::setNames(x, names)
  }
  f <- function(z) {
    x <- to_x(z)
    if (x[["distance"]] < 0.0494497 || x[["distance"]] > 2000) return(1e10)
    v <- do.call(tkf_negloglik, c(list(a, b, model, expected_length = L), as.list(x)))
    if (is.finite(v)) v else 1e10
  }
  starts <- list(
    c(log(100), log(0.01), 0, 0, log(2)), c(log(30), log(0.001), -1.4, 1.4, log(4)),
    c(log(200), log(0.05), 0.85, -0.85, log(1.5))
  )
  best <- Inf
  for (z0 in starts) {
    z0 <- z0[seq_along(names)]
    nm <- stats::optim(z0, f, control = list(maxit = 4000, reltol = 1e-12))
    bf <- stats::optim(nm$par, f, method = "BFGS", control = list(maxit = 500, reltol = 1e-14))
    best <- min(best, nm$value, bf$value)
  }
  best
}
fixtures <- file.path("tests", "testthat", "fixtures", "realdata", "families")
families <- c(
  file.path(fixtures, "lysozyme", "lysozyme_stewart.fasta"),
  file.path(fixtures, "globins", "globins_fd87.fasta"),
  file.path(fixtures, "sod", "sod_fd87.aln.fasta")
)
checks <- list()
for (path in families) {
  s <- suppressMessages(as_sequence_set(path))
  s <- s[seq_len(min(4L, length(s)))]
  combos <- utils::combn(length(s), 2)
  for (k in seq_len(ncol(combos))) {
    a <- s[[combos[1, k]]]
    b <- s[[combos[2, k]]]
    L <- mean(c(length(a), length(b)))
    for (m in models) {
      fit <- suppressWarnings(tkf_fit(a, b, m, "all", expected_length = L))
      best <- multistart(a, b, m, L)
      checks[[length(checks) + 1L]] <- data.frame(
        family = basename(path), pair = paste(names(s)[combos[, k]], collapse = "/"), model = m,
        engine = fit$negloglik, multistart = best, excess = fit$negloglik - best,
        converged = fit$convergence$converged,
        message = if (fit$convergence$converged) "" else fit$convergence$message
      )
    }
  }
}
checks <- do.call(rbind, checks)
cat("\n2. Joint fits against an independent multi-start search (excess = engine - best found)\n")
print(format(checks, digits = 7), row.names = FALSE)
cat(sprintf(
  "\n%d of %d fits within 1e-3 of the best optimum found; worst excess %.3g; %d not converged\n",
  sum(checks$excess <= 1e-3), nrow(checks), max(checks$excess), sum(!checks$converged)
))
nested <- stats::reshape(checks[, c("family", "pair", "model", "engine")],
  idvar = c("family", "pair"), timevar = "model", direction = "wide"
)
ordered <- nested$engine.TKF91 >= nested$engine.TKF92 - 1e-6 &
  nested$engine.TKF92 >= nested$engine.TKF92HG - 1e-6
cat(sprintf(
  "nested order TKF91 >= TKF92 >= TKF92HG in negative log-likelihood on %d of %d pairs\n",
  sum(ordered), nrow(nested)
))
if (any(!ordered)) print(format(nested[!ordered, ], digits = 12), row.names = FALSE)

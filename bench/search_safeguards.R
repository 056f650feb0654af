# Benchmark of where joint fits end (the safeguards of the fit engine: the
# probes of the domain's edges and of a coarse grid, the continuation from
# better probes and from other modes, the TKF92HG ridge starts):
#  1. fit time of the three models on twelve real pairs, and, when
#     ZELVO_BASELINE_LIB names a library holding an earlier build of Zelvo,
#     the same fits with that build in a child R process, side by side;
#  2. TKF92HG fits of the twelve pairs against an independent multi-start
#     search (stats::optim Nelder-Mead then BFGS over tkf_negloglik, eight
#     starts: interior, ridge of an identical class 1, saturated class 2 and
#     seeded random ones): excess over the best optimum found, and which
#     fits are in a limit of the distance range;
#  3. seeded random unrelated proteins (Dayhoff frequencies, 150-350
#     residues), very unequal and short-against-long pairs under TKF91 and
#     TKF92: how many fits are beaten by a coarse grid of the domain
#     evaluated by tkf_negloglik, how many say they look unrelated, and the
#     gap to the saturated edge; with one pair of random 5000-residue
#     proteins under TKF92.
# The tables are printed, and written with the statement of the machine to
# bench/results/search_safeguards.md (for bench/assemble-readme.R).
#
# Usage: [ZELVO_BASELINE_LIB=/path/to/old/library] Rscript bench/search_safeguards.R
suppressPackageStartupMessages(library(Zelvo))
source(file.path("bench", "report.R"))
options(width = 200)

fixtures <- file.path("tests", "testthat", "fixtures", "realdata", "families")
families <- c(
  globins = file.path(fixtures, "globins", "globins_fd87.fasta"),
  lysozyme = file.path(fixtures, "lysozyme", "lysozyme_stewart.fasta"),
  sod = file.path(fixtures, "sod", "sod_fd87.aln.fasta"),
  gst = file.path(fixtures, "gst", "gst_bb30014.fasta")
)
baseline <- Sys.getenv("ZELVO_BASELINE_LIB")
machine <- sprintf(
  "%s, %s cores, %s", sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
  parallel::detectCores(), R.version.string
)
stamp <- format(Sys.time(), "%Y-%m-%d %H:%M")
cat(sprintf("search safeguards benchmark, %s, %s\n\n", stamp, machine))
md <- c(
  "The machine is shared with other jobs, so times vary by some 30 % (before and after are timed in the same run, one build after the other, each fit the best of three, in CPU seconds).", ""
)
md_table <- markdown_table

pairs <- list()
for (family in names(families)) {
  s <- suppressMessages(as_sequence_set(families[[family]]))
  for (pq in list(c(1, 2), c(1, length(s)), c(2, length(s) - 1))) {
    pairs[[length(pairs) + 1L]] <- list(
      label = sprintf("%s %s", family, paste(names(s)[pq], collapse = "/")),
      a = s[[pq[1]]], b = s[[pq[2]]]
    )
  }
}
models <- c("TKF91", "TKF92", "TKF92HG")

# 1. Fit time (CPU seconds), best of three, this build and (in a child
# process) the baseline.
timing_code <- '
suppressPackageStartupMessages(library(Zelvo))
args <- readRDS(commandArgs(TRUE)[1])
out <- lapply(args$jobs, function(j) {
  times <- numeric(3)
  # CPU time of the (single-threaded) fit: less at the mercy of the other
  # jobs on a shared machine than the elapsed time.
  for (k in 1:3) {
    t <- system.time(f <- suppressWarnings(tkf_fit(j$a, j$b, j$model, "all")))
    times[k] <- t[["user.self"]] + t[["sys.self"]]
  }
  c(seconds = min(times), negloglik = f$negloglik, evaluations = f$convergence$evaluations)
})
saveRDS(out, commandArgs(TRUE)[2])
'
jobs <- unlist(lapply(pairs, function(p) lapply(models, function(m) list(label = p$label, a = p$a, b = p$b, model = m))), recursive = FALSE)
run_timing <- function(lib) {
  script <- tempfile(fileext = ".R")
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  writeLines(timing_code, script)
  saveRDS(list(jobs = jobs), input)
  env <- if (nzchar(lib)) paste0("R_LIBS=", lib) else character(0)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, input, output), env = env)
  if (status != 0) stop("timing run failed with library ", lib)
  do.call(rbind, readRDS(output))
}
after <- run_timing(paste(.libPaths(), collapse = ":"))
timing <- data.frame(
  pair = vapply(jobs, `[[`, "", "label"), model = vapply(jobs, `[[`, "", "model"),
  after_s = after[, "seconds"], after_evaluations = after[, "evaluations"],
  after_nll = after[, "negloglik"]
)
if (nzchar(baseline)) {
  before <- run_timing(baseline)
  timing$before_s <- before[, "seconds"]
  timing$before_evaluations <- before[, "evaluations"]
  timing$ratio <- timing$after_s / timing$before_s
  timing$gain <- before[, "negloglik"] - timing$after_nll
}
cat("1. Fit time (tkf_fit(..., estimate = \"all\"), CPU seconds, best of 3)\n")
print(format(timing, digits = 4), row.names = FALSE)
summary_rows <- do.call(rbind, lapply(models, function(m) {
  r <- timing[timing$model == m, ]
  data.frame(
    model = m, total_after_s = sum(r$after_s), median_evaluations_after = stats::median(r$after_evaluations),
    total_before_s = if (nzchar(baseline)) sum(r$before_s) else NA,
    median_evaluations_before = if (nzchar(baseline)) stats::median(r$before_evaluations) else NA,
    time_ratio_total = if (nzchar(baseline)) sum(r$after_s) / sum(r$before_s) else NA,
    fits_improved_over_1e3 = if (nzchar(baseline)) sum(r$gain > 1e-3) else NA,
    largest_gain = if (nzchar(baseline)) max(r$gain) else NA
  )
}))
print(format(summary_rows, digits = 4), row.names = FALSE)
md <- c(md, "## 1. Fit time on twelve real pairs", "",
  sprintf("Three pairs from each of four fixture families (globins, lysozymes, SODs, GSTs; 129-253 residues), `tkf_fit(..., estimate = \"all\")`, CPU seconds, best of three runs; %s.",
    if (nzchar(baseline)) "before = the build in ZELVO_BASELINE_LIB, in a child process of the same run; gain = its negative log-likelihood minus this build's" else "no baseline library was given"), "",
  md_table(summary_rows), "")

# 2. TKF92HG against an independent multi-start search.
hg_multistart <- function(a, b, L, starts = 8) {
  to_x <- function(z) c(distance = exp(z[1]), mu = exp(z[2]), r = stats::plogis(z[3]), Ps = stats::plogis(z[4]), Kf = 1 + exp(z[5]))
  f <- function(z) {
    x <- to_x(z)
    inside <- all(is.finite(x)) && x[[1]] >= 0.0494497 && x[[1]] <= 2000 && x[[2]] >= 1e-10 &&
      x[[2]] <= 10 && x[[3]] > 0 && x[[3]] < 1 && x[[5]] <= 1e6
    if (!inside) return(1e10)
    v <- do.call(tkf_negloglik, c(list(a, b, "TKF92HG", expected_length = L), as.list(x)))
    if (is.finite(v)) v else 1e10
  }
  set.seed(3)
  z0 <- list(
    c(log(100), log(0.01), 0, 0, log(1)), c(log(0.06), log(0.01), 0, 0, log(1000)),
    c(log(1), log(0.01), 0, -1, log(100)), c(log(20), log(0.003), 1, 1, log(5)),
    c(log(10), log(0.001), -4, 2, log(1000))
  )
  while (length(z0) < starts) {
    z0[[length(z0) + 1L]] <- c(stats::runif(1, log(0.05), log(500)), stats::runif(1, log(1e-4), log(0.1)), stats::rnorm(3, 0, 1.5))
  }
  best <- Inf
  for (z in z0) {
    nm <- stats::optim(z, f, control = list(maxit = 3000, reltol = 1e-12))
    bf <- stats::optim(nm$par, f, method = "BFGS", control = list(maxit = 500, reltol = 1e-14))
    best <- min(best, nm$value, bf$value)
  }
  best
}
hg <- do.call(rbind, lapply(pairs, function(p) {
  L <- mean(c(length(p$a), length(p$b)))
  fit <- suppressWarnings(tkf_fit(p$a, p$b, "TKF92HG", "all", expected_length = L))
  best <- hg_multistart(p$a, p$b, L)
  data.frame(
    pair = p$label, engine = fit$negloglik, multistart = best, excess = fit$negloglik - best,
    class1 = fit$class_distances[["class1"]], class2 = fit$class_distances[["class2"]],
    mean_distance = fit$mean_distance, limit = ifelse(is.na(fit$class_limit), "", fit$class_limit),
    optimum_from = fit$convergence$optimum_from, converged = fit$convergence$converged
  )
}))
cat("\n2. TKF92HG fits against an independent multi-start search (excess = engine - best found)\n")
print(format(hg, digits = 7), row.names = FALSE)
hg_line <- sprintf(
  "%d of %d fits within 1e-3 of the best optimum found (worst excess %.3g); %d in a limit of the distance range, %d of them with mean_distance NA; %d found from a probe of the domain.",
  sum(hg$excess <= 1e-3), nrow(hg), max(hg$excess), sum(nzchar(hg$limit)), sum(is.na(hg$mean_distance)),
  sum(hg$optimum_from != "local search")
)
cat(hg_line, "\n")
md <- c(md, "## 2. TKF92HG against an independent multi-start search", "", hg_line, "",
  md_table(hg[, c("pair", "excess", "class1", "class2", "mean_distance", "limit", "optimum_from")]), "")

# 3. Unrelated, unequal and short-against-long pairs against a coarse grid.
random_protein <- function(n) paste(sample(dayhoff$alphabet, n, replace = TRUE, prob = dayhoff$frequencies), collapse = "")
grid_minimum <- function(a, b, model) {
  grid <- expand.grid(
    distance = c(0.0494497, 0.2, 2, 12, 60, 250, 900, 2000),
    mu = c(1e-10, 1e-6, 1e-4, 1e-3, 5e-3, 0.03, 0.3, 3, 10),
    r = if (model == "TKF92") c(1e-8, 0.2, 0.6, 0.8, 0.95, 0.99, 0.9999) else NA
  )
  min(vapply(seq_len(nrow(grid)), function(i) {
    x <- as.list(grid[i, , drop = FALSE])
    if (model == "TKF91") x$r <- NULL
    do.call(tkf_negloglik, c(list(a, b, model), x))
  }, numeric(1)))
}
set.seed(1919)
cases <- list()
for (i in 1:30) cases[[length(cases) + 1L]] <- list(kind = "unrelated", a = random_protein(sample(150:350, 1)), b = random_protein(sample(150:350, 1)))
for (i in 1:5) cases[[length(cases) + 1L]] <- list(kind = "very unequal", a = random_protein(sample(20:60, 1)), b = random_protein(sample(250:400, 1)))
for (n in c(5, 12, 30)) {
  long <- random_protein(300)
  start <- sample(1:(300 - n), 1)
  cases[[length(cases) + 1L]] <- list(kind = "short piece of long", a = substr(long, start, start + n - 1), b = long)
}
grid_rows <- do.call(rbind, lapply(cases, function(case) {
  do.call(rbind, lapply(c("TKF91", "TKF92"), function(m) {
    seconds <- system.time(fit <- suppressWarnings(tkf_fit(case$a, case$b, m)))[["elapsed"]]
    data.frame(
      kind = case$kind, model = m, lengths = sprintf("%d/%d", nchar(case$a), nchar(case$b)),
      distance = fit$parameters[["distance"]], converged = fit$convergence$converged,
      beaten_by = grid_minimum(case$a, case$b, m) - fit$negloglik,
      gap_to_saturated = fit$unrelated_negloglik - fit$negloglik,
      says_unrelated = fit$looks_unrelated || identical(fit$bound, "upper"),
      optimum_from = fit$convergence$optimum_from, seconds = seconds
    )
  }))
}))
grid_rows$beaten_by <- -grid_rows$beaten_by
cat("\n3. Unrelated, unequal and short-against-long pairs (beaten_by = fit - best grid point)\n")
print(format(grid_rows, digits = 4), row.names = FALSE)
grid_summary <- do.call(rbind, lapply(split(grid_rows, list(grid_rows$kind, grid_rows$model), drop = TRUE), function(r) {
  data.frame(
    kind = r$kind[1], model = r$model[1], fits = nrow(r), converged = sum(r$converged),
    converged_beaten_by_grid = sum(r$converged & r$beaten_by > 1e-3),
    says_unrelated = sum(r$says_unrelated), largest_gap_to_saturated = max(r$gap_to_saturated),
    from_probe = sum(r$optimum_from != "local search"), median_seconds = stats::median(r$seconds)
  )
}))
print(format(grid_summary, digits = 4), row.names = FALSE)

set.seed(5000)
a <- random_protein(5000)
b <- random_protein(5000)
seconds <- system.time(big <- suppressWarnings(tkf_fit(a, b, "TKF92")))[["elapsed"]]
big_line <- sprintf(
  "Two random 5000-residue proteins under TKF92: distance %.4g PAM, mu %.3g, r %.3g, %s, %s; %.3g log-units from the saturated edge, looks unrelated: %s; %.1f s.",
  big$parameters[["distance"]], big$parameters[["mu"]], big$parameters[["r"]], big$convergence$message,
  if (isTRUE(big$at_bound)) paste("distance at the", big$bound, "end") else "distance inside its range",
  big$unrelated_negloglik - big$negloglik, big$looks_unrelated || identical(big$bound, "upper"), seconds
)
cat(big_line, "\n")
md <- c(md, "## 3. Unrelated, unequal and short-against-long pairs against a coarse grid", "",
  "Seeded random proteins with Dayhoff frequencies: 30 unrelated pairs of 150-350 residues, 5 very unequal pairs (20-60 against 250-400 residues) and pieces of 5, 12 and 30 residues of a 300-residue protein against it; `tkf_fit()` with the distance and every indel parameter estimated, against the smallest `tkf_negloglik` over an 8 x 9 (x 7 for r) grid of the domain with levels apart from the engine's. \"says unrelated\": the fit warns that the sequences look unrelated (within 5 log-units of the saturated edge) or has the distance at the upper end.", "",
  md_table(grid_summary), "", big_line, "")
write_bench_result("search_safeguards", md)

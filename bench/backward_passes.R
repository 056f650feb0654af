# Benchmark of the backward passes in block-scaled odds, one run, figures
# side by side, written to bench/results/backward_passes.md by the run
# itself (bench/report.R), from where bench/assemble-readme.R puts them in
# bench/README.md:
#  1. the cost of a gradient in values of the same model and size (the
#     adjoint from the expected counts, and the forward-mode numbers it
#     replaced), from the native evaluator benchmark: the fastest of 15
#     interleaved repetitions of each (the host's speed can change within
#     seconds, and the fastest repetition is the one least slowed by it),
#     and for the fragment models the same near their single-residue limit;
#  2. tkf_align at 1000 x 1000 residues in cells per second (the whole call:
#     the passes, the decoding and the R result), and one pair of 6000
#     residues;
#  3. tkf_sample_alignments: draws per second, natively (the scaled
#     traceback beside the log-space one) and as the R call;
#  4. the pieces of an alignment at 1000 x 1000, natively (the passes, the
#     gap posteriors, the maximum expected accuracy decoding beside its
#     row-by-row reference, the most probable path on scaled rows beside the
#     log-space one), and tkf_align(method = "viterbi") as the R call.
#
# Usage: Rscript bench/backward_passes.R <path of zelvo_bench_evaluator>
#   (make bench-run builds it in build/bench and runs this script)
suppressPackageStartupMessages(library(Zelvo))
source(file.path("bench", "report.R"))
args <- commandArgs(trailingOnly = TRUE)
evaluator <- if (length(args) >= 1) args[[1]] else file.path("build", "bench", "zelvo_bench_evaluator")
if (!file.exists(evaluator)) stop("the evaluator benchmark is not built: ", evaluator)
lines <- character(0)

# 1. Gradient cost in values.
models <- c("TKF91", "TKF92", "TKF92HG")
sizes <- c("300x300", "1000x1000")
filter <- sprintf("evaluator/(%s)/(value|gradient|forward_mode)/(%s)(/short_fragments)?$",
  paste(models, collapse = "|"), paste(sizes, collapse = "|"))
json <- tempfile(fileext = ".json")
status <- system2(evaluator, c(
  sprintf("--benchmark_filter='%s'", filter), "--benchmark_repetitions=15",
  "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.1",
  sprintf("--benchmark_out=%s", json),
  "--benchmark_out_format=json"
), stdout = FALSE)
if (status != 0) stop("the evaluator benchmark failed")
text <- paste(readLines(json), collapse = "\n")
# The fastest repetition from the JSON report (no JSON package needed: one
# entry per repetition, name and real_time on their own lines; the
# aggregates' names carry a suffix and are left out).
entries <- regmatches(text, gregexpr('"name": "[^"]*",[^}]*"real_time": [0-9.e+-]+', text))[[1]]
fastest_ms <- function(name) {
  hit <- grep(sprintf('"name": "%s",', name), entries, fixed = TRUE, value = TRUE)
  if (length(hit) == 0) return(NA_real_)
  min(as.numeric(sub('.*"real_time": ([0-9.e+-]+)$', "\\1", hit)))
}
# The median aggregate of a benchmark, for the later sections, which
# report aggregates only.
median_ms <- function(name) {
  hit <- grep(sprintf('"name": "%s_median"', name), entries, fixed = TRUE, value = TRUE)
  if (length(hit) != 1) return(NA_real_)
  as.numeric(sub('.*"real_time": ([0-9.e+-]+)$', "\\1", hit))
}
rows <- c("| model | size | value (ms) | gradient (ms) | gradient / value | forward-mode gradient / value |",
  "|---|---|---|---|---|---|")
for (m in models) {
  for (s in sizes) {
    v <- fastest_ms(sprintf("evaluator/%s/value/%s", m, s))
    g <- fastest_ms(sprintf("evaluator/%s/gradient/%s", m, s))
    f <- fastest_ms(sprintf("evaluator/%s/forward_mode/%s", m, s))
    rows <- c(rows, sprintf("| %s | %s | %.3f | %.3f | %.1f | %.1f |", m, s, v, g, g / v, f / v))
  }
}
lines <- c(lines, "Gradient cost in values (`PairEvaluator::negloglik_gradient`, the adjoint, and the forward-mode numbers it replaced; the fastest of 15 interleaved repetitions each):", "", rows, "")

# The fragment models near their single-residue limit (distance 120, mu
# 0.001, r 1e-4: a TKF91 optimum as a start), against the point above.
rows <- c("| model | size | value (ms) | gradient (ms) | gradient / value | value / value at the point above |",
  "|---|---|---|---|---|---|")
for (m in setdiff(models, "TKF91")) {
  for (s in sizes) {
    v <- fastest_ms(sprintf("evaluator/%s/value/%s/short_fragments", m, s))
    g <- fastest_ms(sprintf("evaluator/%s/gradient/%s/short_fragments", m, s))
    v0 <- fastest_ms(sprintf("evaluator/%s/value/%s", m, s))
    rows <- c(rows, sprintf("| %s | %s | %.3f | %.3f | %.1f | %.2f |", m, s, v, g, g / v, v / v0))
  }
}
lines <- c(lines, "The same near the fragment models' single-residue limit (distance 120, mu 0.001, r 1e-4), the start a fit takes from the nested model's optimum:", "", rows, "")

# 2. tkf_align.
set.seed(20261225)
# The best of `repeats` timings of `calls` calls each, per call: the
# clock's millisecond steps are too coarse for one call of some 20 ms.
time_of <- function(f, repeats = 3, calls = 1) {
  best <- Inf
  for (k in seq_len(repeats)) {
    best <- min(best, system.time(for (c in seq_len(calls)) f())[["elapsed"]] / calls)
  }
  best
}
parameters <- list(
  TKF91 = list(distance = 80, mu = 0.01), TKF92 = list(distance = 80, mu = 0.01, r = 0.5),
  TKF92HG = list(distance = 80, mu = 0.01, r = 0.5, Ps = 0.6, Kf = 2)
)
pair_of <- function(n) {
  simulate_pair("TKF92", distance = 80, mu = 0.01, r = 0.5, expected_length = n,
    ancestor_length = n)
}
rows <- c("| model | pair | time (s) | M cells/s |", "|---|---|---|---|")
for (n in c(1000, 6000)) {
  pair <- pair_of(n)
  for (m in models) {
    call <- function() do.call(tkf_align, c(list(pair$seq1, pair$seq2, m), parameters[[m]]))
    aln <- call()
    t <- if (n > 1000) time_of(call, 1) else time_of(call, 3, 10)
    cells <- as.double(length(aln$pair$seq1)) * length(aln$pair$seq2)
    rows <- c(rows, sprintf("| %s | %d x %d | %.3f | %.1f |", m, length(aln$pair$seq1),
      length(aln$pair$seq2), t, cells / t / 1e6))
  }
}
lines <- c(lines, "`tkf_align` (maximum expected accuracy, the whole call; best of 3 runs of 10 calls at 1000, one run at 6000):", "",
  rows, "")

# 3. tkf_sample_alignments: the native traceback (the forward rows, their
# recomputation and 1000 paths) over the cell-scaled rows against the
# log-space one it replaced, from the sampling benchmark beside the
# evaluator's, then the whole R call (the random numbers, the passes and
# the alignment matrices).
sampler <- file.path(dirname(evaluator), "zelvo_bench_sampling")
if (!file.exists(sampler)) stop("the sampling benchmark is not built: ", sampler)
json <- tempfile(fileext = ".json")
status <- system2(sampler, c(
  "--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true",
  "--benchmark_min_time=0.2", "--benchmark_report_aggregates_only=true",
  sprintf("--benchmark_out=%s", json), "--benchmark_out_format=json"
), stdout = FALSE)
if (status != 0) stop("the sampling benchmark failed")
text <- paste(readLines(json), collapse = "\n")
entries <- regmatches(text, gregexpr('"name": "[^"]*_median",[^}]*"real_time": [0-9.e+-]+', text))[[1]]
rows <- c("| model | size | log-space traceback (draws/s) | scaled traceback (draws/s) | ratio |",
  "|---|---|---|---|---|")
for (m in models) {
  for (s in sizes) {
    log_ms <- median_ms(sprintf("sampler/%s/log_space/%s", m, s))
    scaled_ms <- median_ms(sprintf("sampler/%s/scaled/%s", m, s))
    rows <- c(rows, sprintf("| %s | %s | %.0f | %.0f | %.1f |", m, s, 1000 / (log_ms / 1000),
      1000 / (scaled_ms / 1000), log_ms / scaled_ms))
  }
}
lines <- c(lines, "Alignments drawn from the posterior, native (1000 draws a run with the passes they need; the median of 3):", "", rows, "")
rows <- c("| model | pair | 1000 draws (s) | draws/s |", "|---|---|---|---|")
for (n in c(300, 1000)) {
  pair <- pair_of(n)
  for (m in models) {
    aln <- do.call(tkf_align, c(list(pair$seq1, pair$seq2, m), parameters[[m]]))
    t <- time_of(function() tkf_sample_alignments(aln, 1000, progress = FALSE), 3)
    rows <- c(rows, sprintf("| %s | %d x %d | %.3f | %.0f |", m, length(aln$pair$seq1),
      length(aln$pair$seq2), t, 1000 / t))
  }
}
lines <- c(lines, "`tkf_sample_alignments` (the whole call, 1000 draws; best of 3):", "", rows, "")

# 4. The pieces of an alignment, natively, and the most probable path.
pieces <- file.path(dirname(evaluator), "zelvo_bench_align")
if (!file.exists(pieces)) stop("the alignment benchmark is not built: ", pieces)
json <- tempfile(fileext = ".json")
status <- system2(pieces, c(
  "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
  "--benchmark_min_time=0.2", "--benchmark_report_aggregates_only=true",
  sprintf("--benchmark_out=%s", json), "--benchmark_out_format=json"
), stdout = FALSE)
if (status != 0) stop("the alignment benchmark failed")
text <- paste(readLines(json), collapse = "\n")
entries <- regmatches(text, gregexpr('"name": "[^"]*_median",[^}]*"real_time": [0-9.e+-]+', text))[[1]]
rows <- c(paste("| model | passes (ms) | passes and gap posteriors (ms) | maximum expected accuracy (ms) |",
  "its row-by-row reference (ms) | most probable path, scaled (ms) | in log space (ms) | ratio |"),
  "|---|---|---|---|---|---|---|---|")
for (m in models) {
  at <- function(piece) median_ms(sprintf("align/%s/%s/1000x1000", m, piece))
  rows <- c(rows, sprintf("| %s | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %.1f |", m, at("passes"),
    at("posteriors"), at("mea"), at("mea_reference"), at("viterbi_scaled"),
    at("viterbi_log_space"), at("viterbi_log_space") / at("viterbi_scaled")))
}
lines <- c(lines, "The pieces of an alignment at 1000 x 1000, native (the median of 5):", "", rows, "")
rows <- c("| model | pair | time (s) | M cells/s |", "|---|---|---|---|")
set.seed(20261225)  # the pair of section 2
pair <- pair_of(1000)
for (m in models) {
  call <- function() {
    do.call(tkf_align, c(list(pair$seq1, pair$seq2, m), parameters[[m]], method = "viterbi"))
  }
  aln <- call()
  t <- time_of(call, 3, 5)
  cells <- as.double(length(aln$pair$seq1)) * length(aln$pair$seq2)
  rows <- c(rows, sprintf("| %s | %d x %d | %.3f | %.1f |", m, length(aln$pair$seq1),
    length(aln$pair$seq2), t, cells / t / 1e6))
}
lines <- c(lines, "`tkf_align(method = \"viterbi\")` (the whole call: the posteriors and the most probable path; best of 3 runs of 5 calls):", "", rows, "")
write_bench_result("backward_passes", lines)

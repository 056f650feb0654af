# Large families: a simulated family run to an HDF5 file (time per pair,
# peak resident memory, file size) and the nearest-neighbour search (time
# against the full matrix, recall of the true ten nearest), TKF91 with mu
# shared by the set (estimated from its default sample of pairs).
#
# The target family has 5,000 sequences of about 250 residues (12.5 million
# pairs). Unless ZELVO_FAMILY_N says otherwise the run here is scaled down
# (a shared machine, and the distance fits at today's speed), and the
# figures for 5,000 and 100,000 sequences are extrapolated from it: time
# linear in the pairs, memory from two sizes, the file from its bytes per
# pair. Every run goes in a process of its own so that its peak resident
# memory (VmHWM) is its own. Writes bench/results/families.md (for
# bench/assemble-readme.R).
#
# Usage: Rscript bench/families.R            (ZELVO_FAMILY_N=600 by default)
#        ZELVO_BENCH_THREADS=15 Rscript bench/families.R
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(Zelvo))

peak_memory_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

# --- one run, in a process of its own -----------------------------------------
if (length(args) >= 1 && args[[1]] == "--stage") {
  stage <- args[[2]]
  fasta <- args[[3]]
  out <- args[[4]]
  threads <- as.integer(args[[5]])
  suppressPackageStartupMessages({
    library(rhdf5)
    library(HDF5Array)
  })
  # One block size for every family, smaller than the smallest, so that
  # the peak shows the session's memory with the set's size, not the block's.
  options(zelvo.output_block_pairs = as.integer(Sys.getenv("ZELVO_BLOCK_PAIRS", "50000")))
  idle <- peak_memory_mb()
  started <- Sys.time()
  mu <- as.numeric(args[[6]])
  result <- suppressWarnings(suppressMessages(switch(stage,
    shared = {
      set.seed(14) # the sample of pairs
      tkf_shared_model(fasta, "TKF91", threads = threads)
    },
    file = tkf_distances(fasta, mu = mu, threads = threads, progress = FALSE, output = out),
    neighbours = tkf_distances(fasta, mu = mu, threads = threads, progress = FALSE,
      neighbours = neighbour_search(10, candidates = as.integer(args[[7]]))
    )
  )))
  seconds <- as.double(difftime(Sys.time(), started, units = "secs"))
  if (stage == "neighbours") saveRDS(result, out)
  pairs <- switch(stage,
    shared = 1000,
    file = nrow(result) * (nrow(result) - 1) / 2,
    neighbours = attr(result, "pairs_fitted")
  )
  estimate <- if (stage == "shared") result$estimate[["mu"]] else mu
  cat(sprintf("seconds=%.3f\npairs=%.0f\npeak_mb=%.1f\nidle_mb=%.1f\nmu=%.8g\n", seconds, pairs,
    peak_memory_mb(), idle, estimate))
  quit(save = "no")
}

# --- the benchmark -------------------------------------------------------------
n <- as.integer(Sys.getenv("ZELVO_FAMILY_N", "600"))
threads <- as.integer(Sys.getenv("ZELVO_BENCH_THREADS", zelvo_threads()))
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
work <- tempfile("families-")
dir.create(work)

# A coalescent tree scaled to a height of one substitution per site: the
# deepest pairs are two apart, near the saturation of the distance.
family_fasta <- function(size, seed) {
  set.seed(seed)
  tree <- ape::rcoal(size)
  tree$edge.length <- tree$edge.length / max(ape::node.depth.edgelength(tree))
  started <- Sys.time()
  family <- simulate_family(tree, "TKF91", mu = 0.001, expected_length = 250, root_length = 250)
  seconds <- as.double(difftime(Sys.time(), started, units = "secs"))
  path <- file.path(work, sprintf("family-%d.fasta", size))
  Biostrings::writeXStringSet(family$sequences, path)
  list(path = path, seconds = seconds, mean_length = mean(Biostrings::width(family$sequences)))
}

run_stage <- function(stage, fasta, out, mu = 0, extra = character(0)) {
  lines <- system2(file.path(R.home("bin"), "Rscript"),
    c(script, "--stage", stage, fasta, out, threads, format(mu, digits = 10), extra),
    stdout = TRUE
  )
  values <- strsplit(grep("=", lines, value = TRUE), "=")
  stats::setNames(as.numeric(vapply(values, `[`, "", 2)), vapply(values, `[`, "", 1))
}

# mu shared by the set: estimated once (on the large family), and every
# run then fits the pairs' distances at it, so that the time per pair is
# that of the distance fits alone.
sizes <- c(small = max(100L, n %/% 2L), large = n)
families <- lapply(sizes, function(size) family_fasta(size, 2440 + size))
shared <- run_stage("shared", families$large$path, "none")
runs <- lapply(names(sizes), function(which) {
  fasta <- families[[which]]
  size <- sizes[[which]]
  h5 <- file.path(work, sprintf("family-%d.h5", size))
  full <- run_stage("file", fasta$path, h5, shared[["mu"]])
  list(size = size, fasta = fasta, h5 = h5, full = full, bytes = file.size(h5))
})
names(runs) <- names(sizes)
large <- runs$large

# The prefilter alone (in this process), on 20,000 sequences of 250
# residues drawn from the frequencies: its cost is that of the words'
# postings, which composition, not relatedness, sets.
prefilter_n <- 20000L
prefilter_seconds <- {
  set.seed(2444)
  codes <- replicate(prefilter_n, sample.int(20L, 250L, replace = TRUE,
    prob = Zelvo::dayhoff$frequencies) - 1L, simplify = FALSE)
  started <- Sys.time()
  invisible(Zelvo:::kmer_prefilter(codes, Zelvo::dayhoff$alphabet, 5L, 30L, threads))
  as.double(difftime(Sys.time(), started, units = "secs"))
}

# Recall of the true ten nearest of the full matrix (read from the file).
truth_matrix <- as.matrix(HDF5Array::HDF5Array(large$h5, "distance"))
diag(truth_matrix) <- Inf
true_nearest <- lapply(rownames(truth_matrix), function(s) {
  colnames(truth_matrix)[order(truth_matrix[s, ])[1:10]]
})
search_runs <- lapply(c(30L, 60L), function(candidates) {
  out <- file.path(work, sprintf("neighbours-%d.rds", candidates))
  timing <- run_stage("neighbours", large$fasta$path, out, shared[["mu"]], as.character(candidates))
  table <- readRDS(out)
  found <- split(table$neighbour, factor(table$sequence, levels = rownames(truth_matrix)))
  recall <- mean(mapply(function(a, b) length(intersect(a, b)) / 10, true_nearest, found))
  list(candidates = candidates, timing = timing, recall = recall)
})

# --- the table -------------------------------------------------------------------
pairs_of <- function(size) size * (size - 1) / 2
per_pair_ms <- 1000 * large$full[["seconds"]] / large$full[["pairs"]]
bytes_per_pair <- large$bytes / pairs_of(large$size)
# Growth of the peak with the number of sequences, 0 where the two sizes
# differ by less than the noise.
peak_growth <- max(0, (runs$large$full[["peak_mb"]] - runs$small$full[["peak_mb"]]) /
  (runs$large$size - runs$small$size))
hours <- function(pairs, ms = per_pair_ms) pairs * ms / 1000 / 3600
fmt <- function(x, digits = 3) format(signif(x, digits), big.mark = ",", scientific = FALSE)

lines <- c(
  sprintf("%d threads; the machine is shared with other jobs.", threads),
  "",
  sprintf(paste(
    "Simulated TKF91 families (`simulate_family()`, coalescent tree of height one",
    "substitution per site, mu = 0.001, root of 250 residues; mean length %s), fitted",
    "under TKF91 with mu shared by the set: estimated once from a sample of 1000 pairs",
    "(`tkf_shared_model()`, %s s, mu = %s), every distance then fitted at it and written",
    "to HDF5 with `output =`. Time is the whole `tkf_distances()` call, wall clock; peak memory",
    "is the process's VmHWM (R with Zelvo, rhdf5 and HDF5Array loaded: %s MB before the",
    "run), in blocks of %s pairs. Today's fit speed: the kernels are being made faster,",
    "so the hours below are an upper bound."
  ), fmt(large$fasta$mean_length), fmt(shared[["seconds"]]), fmt(shared[["mu"]], 4),
  fmt(large$full[["idle_mb"]]), fmt(as.numeric(Sys.getenv("ZELVO_BLOCK_PAIRS", "50000")))),
  "",
  "| sequences | pairs | run (s) | ms per pair (wall) | peak RSS (MB) | file (MB) | simulation (s) |",
  "|---|---|---|---|---|---|---|",
  vapply(runs, function(r) {
    sprintf("| %d | %s | %s | %s | %s | %s | %s |", r$size, fmt(pairs_of(r$size)),
      fmt(r$full[["seconds"]]), fmt(1000 * r$full[["seconds"]] / r$full[["pairs"]]),
      fmt(r$full[["peak_mb"]]), fmt(r$bytes / 2^20), fmt(r$fasta$seconds))
  }, ""),
  "",
  sprintf(paste(
    "Extrapolated (measured %s ms per pair at %d sequences, %s bytes of file per pair,",
    "peak memory growing by %s MB per 1000 sequences between the two sizes):"
  ), fmt(per_pair_ms), large$size, fmt(bytes_per_pair), fmt(1000 * peak_growth)),
  "",
  "| sequences | pairs | hours on this machine, these threads | peak RSS (MB) | file (GB) |",
  "|---|---|---|---|---|",
  vapply(c(5000, 100000), function(size) {
    sprintf("| %s | %s | %s | %s | %s |", fmt(size), fmt(pairs_of(size)),
      fmt(hours(pairs_of(size))),
      fmt(runs$large$full[["peak_mb"]] + peak_growth * (size - large$size)),
      fmt(bytes_per_pair * pairs_of(size) / 2^30))
  }, ""),
  "",
  sprintf(paste(
    "Nearest neighbours (k = 10) on the %d-sequence family, against the full matrix",
    "(%s s): recall of the true ten nearest of the full matrix."
  ), large$size, fmt(large$full[["seconds"]])),
  "",
  sprintf(paste(
    "The prefilter alone (words of 5 Dayhoff classes, 30 candidates per sequence) took %s s",
    "for %s random sequences of 250 residues; it grows with n^2 (%s s for 5,000, %s hours",
    "for 100,000, extrapolated)."
  ), fmt(prefilter_seconds), fmt(prefilter_n), fmt(prefilter_seconds * (5000 / prefilter_n)^2),
  fmt(prefilter_seconds * (1e5 / prefilter_n)^2 / 3600)),
  "",
  "| candidates | pairs fitted | of all pairs | time (s) | time / full | peak RSS (MB) | recall |",
  "|---|---|---|---|---|---|---|",
  vapply(search_runs, function(s) {
    sprintf("| %d | %s | %s %% | %s | %s | %s | %.3f |", s$candidates,
      fmt(s$timing[["pairs"]]), fmt(100 * s$timing[["pairs"]] / pairs_of(large$size)),
      fmt(s$timing[["seconds"]]), fmt(s$timing[["seconds"]] / large$full[["seconds"]]),
      fmt(s$timing[["peak_mb"]]), s$recall)
  }, ""),
  "",
  sprintf(paste(
    "The search fits about n times `candidates` pairs, linear in n: for 5,000",
    "sequences about %s pairs with 30 candidates (%s hours here), against %s for the",
    "full matrix."
  ), fmt(search_runs[[1]]$timing[["pairs"]] / large$size * 5000),
  fmt(hours(search_runs[[1]]$timing[["pairs"]] / large$size * 5000,
    1000 * search_runs[[1]]$timing[["seconds"]] / search_runs[[1]]$timing[["pairs"]])),
  fmt(hours(pairs_of(5000))))
)
source(file.path("bench", "report.R"))
write_bench_result("families", lines)

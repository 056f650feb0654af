# Benchmark of tkf_distances(): the TKF91 distance matrix (distance alone,
# mu fixed) of the first 100 serine proteases of the clean benchmark set
# (4950 pairs of 226-305 residues), on 1, 2, 4, 8 and all available threads,
# with the progress bar, and on two BiocParallel SnowParam workers. Reports
# the speed-up over one thread, the parallel efficiency (speed-up /
# threads; the target is at least 0.9 on all cores), pairs and residue
# pairs (DP cells of one evaluation) per second, the CPU time of the run
# (all threads) and how busy the threads were (CPU time / (threads x
# seconds)), and whether every route gives the same numbers to the last bit.
# Each thread count runs three times; the table keeps the run of median
# time (the machine may be shared).
#
# Beside each thread count stands the machine's own ceiling: the same
# number of independent processes, each fitting the same share of pairs on
# one thread, started at one instant, each running at some fraction of its
# speed alone (clock, shared caches, the hypervisor). Nothing is shared
# between them, so threads can do no better: `of_ceiling` is the
# efficiency over that fraction, what the threads lose on their own
# (serial parts, waiting, contention). The processes wait for a signal
# once all have been forked: forking R takes a while, and processes started
# one after another overlap only in part, which would overstate the
# ceiling.
#
# Then the same for a larger workload, 100 sequences twice as long (each
# two proteases of the set joined; four times the cells per pair), on one
# and on all threads: the fixed costs of a call weigh less there. Then the
# whole tkf_distances run of the 172 serine proteases with mu estimated
# for the set (the shared step and all 14,706 distances) on all cores.
#
# Usage: Rscript bench/distances.R   (make bench runs it after installing)
suppressPackageStartupMessages(library(Zelvo))
source(file.path("bench", "report.R"))

source(file.path("bench", "realdata.R"))
fasta <- bench_data("bench", "serine_proteases_clean.fasta")
seqs <- as_sequence_set(fasta)[1:100]
mu <- 0.002
cores <- zelvo_threads()

pairs <- choose(length(seqs), 2)
lens <- lengths(seqs)
cells <- sum(outer(lens, lens)[upper.tri(diag(length(lens)))])
cat(sprintf(
  "data: %d sequences (%d-%d residues), %d pairs, TKF91, distance alone, mu = %g\n\n",
  length(seqs), min(lens), max(lens), pairs, mu
))

# CPU time of this process so far, its threads included.
cpu_seconds <- function() sum(proc.time()[c("user.self", "sys.self")])

timed <- function(sequences = seqs, ...) {
  gc()
  start <- proc.time()[["elapsed"]]
  cpu <- cpu_seconds()
  # One pair of this set (DDN1_BOVIN, TRY3_HUMAN) has its distance at the
  # upper end of the range, which every run would warn about.
  d <- suppressWarnings(tkf_distances(sequences, mu = mu, ...))
  list(d = d, seconds = proc.time()[["elapsed"]] - start, cpu = cpu_seconds() - cpu)
}

# `repeats` runs; the one of median time, with `all_identical` saying
# whether every run gave the same matrix.
median_run <- function(repeats, ...) {
  tries <- lapply(seq_len(repeats), function(k) timed(...))
  seconds <- vapply(tries, `[[`, 1, "seconds")
  chosen <- tries[[order(seconds)[(repeats + 1L) %/% 2L]]]
  chosen$all_identical <- all(vapply(tries, function(t) identical(t$d, tries[[1]]$d), TRUE))
  chosen
}

repeats <- 3L
invisible(tkf_distances(seqs[1:4], mu = mu, threads = 1, progress = FALSE)) # warm-up
thread_counts <- sort(unique(c(1L, 2L, 4L, 8L, cores)))
thread_counts <- thread_counts[thread_counts <= cores]
runs <- lapply(thread_counts, function(n) median_run(repeats, threads = n, progress = FALSE))
names(runs) <- thread_counts
one <- runs[["1"]]
chunked <- timed(threads = cores, progress = TRUE)
snow <- timed(BPPARAM = BiocParallel::SnowParam(2), progress = FALSE)

# The machine's scaling: n processes, each fitting the same share of the
# set (every fourth sequence: 25 sequences, 300 pairs) on one thread. They
# are forked first and wait for a signal file, so that all start at one
# instant; each times its own fit. Forked processes share nothing that the
# fits write.
share <- seqs[seq(1L, length(seqs), by = 4L)]
fit_share <- function() {
  start <- proc.time()[["elapsed"]]
  began <- as.numeric(Sys.time())
  suppressWarnings(tkf_distances(share, mu = mu, threads = 1, progress = FALSE))
  c(seconds = proc.time()[["elapsed"]] - start, began = began, ended = as.numeric(Sys.time()))
}
processes_at_once <- function(n) {
  go <- tempfile("go-")
  on.exit(unlink(go))
  children <- lapply(seq_len(n), function(k) parallel::mcparallel({
    while (!file.exists(go)) Sys.sleep(0.001)
    fit_share()
  }))
  file.create(go)
  do.call(rbind, parallel::mccollect(children))
}
alone <- do.call(rbind, lapply(seq_len(5L), function(k) processes_at_once(1L)))[, "seconds"]
together <- lapply(thread_counts[thread_counts > 1L], processes_at_once)
names(together) <- thread_counts[thread_counts > 1L]
# Each process's speed at n at once over its speed alone (the median of
# the runs alone); 1 for one process, by definition.
ceiling_at <- c(`1` = 1, vapply(together, function(t) mean(stats::median(alone) / t[, "seconds"]), 1))
# How much of the window of the run on every core all processes were
# running at once (the first to finish ends it).
widest <- if (cores > 1L) together[[as.character(cores)]] else processes_at_once(1L)
overlap <- max(0, min(widest[, "ended"]) - max(widest[, "began"])) /
  (max(widest[, "ended"]) - min(widest[, "began"]))

fits <- attr(one$d, "fits")
iterations <- fits$iterations
cat(sprintf("pairs at an end of the distance range: %d; failed: %d\n\n",
            sum(fits$at_bound), sum(!is.na(fits$error))))
# `own_cpu`: the run's threads are in this process (not so for SnowParam's
# workers, whose CPU time this process does not see).
row <- function(label, threads, run, base = one, own_cpu = TRUE, n_pairs = pairs,
                n_cells = cells, evaluations = mean(iterations + 6)) {
  speed_up <- base$seconds / run$seconds
  ceiling <- unname(ceiling_at[as.character(threads)])
  data.frame(
    route = label, threads = threads, seconds = round(run$seconds, 2),
    speed_up = round(speed_up, 2), efficiency = round(speed_up / threads, 2),
    ceiling = round(ceiling, 2), of_ceiling = round(speed_up / threads / ceiling, 2),
    pairs_per_s = round(n_pairs / run$seconds, 1),
    Mcells_per_s = round(n_cells * evaluations / run$seconds / 1e6, 1),
    cpu_s = if (own_cpu) round(run$cpu, 2) else NA_real_,
    busy = if (own_cpu) round(run$cpu / (threads * run$seconds), 2) else NA_real_,
    identical_to_1_thread = identical(run$d, base$d) && !isFALSE(run$all_identical)
  )
}
table <- do.call(rbind, c(
  Map(function(n, run) row("native threads", as.integer(n), run), names(runs), runs),
  list(row("threads, progress bar", cores, chunked), row("SnowParam(2)", 2L, snow, own_cpu = FALSE))
))
efficiency <- one$seconds / runs[[as.character(cores)]]$seconds / cores
ceiling <- ceiling_at[[as.character(cores)]]

# The larger workload: protease k of the first 100 joined with the k-th of
# the last 100 of the set, on one thread and on all.
all_seqs <- as_sequence_set(fasta)
last100 <- seq.int(length(all_seqs) - 99L, length(all_seqs))
long <- stats::setNames(Map(c, all_seqs[1:100], all_seqs[last100]), names(all_seqs)[1:100])
long_lens <- lengths(long)
long_pairs <- choose(length(long), 2)
long_cells <- sum(outer(long_lens, long_lens)[upper.tri(diag(length(long_lens)))])
long_one <- timed(long, threads = 1, progress = FALSE)
long_all <- median_run(repeats, long, threads = cores, progress = FALSE)
long_row <- function(threads, run) {
  row("native threads", threads, run, long_one, n_pairs = long_pairs, n_cells = long_cells,
      evaluations = mean(attr(long_one$d, "fits")$iterations + 6))
}
long_table <- rbind(long_row(1L, long_one), long_row(cores, long_all))
long_efficiency <- long_one$seconds / long_all$seconds / cores

# The 172 proteases, mu estimated for the set, every core.
fasta172 <- bench_data("bench", "serine_proteases_172.fasta")
set.seed(14)
start <- proc.time()[["elapsed"]]
d172 <- suppressWarnings(tkf_distances(fasta172, threads = cores, progress = FALSE,
                                       keep_ambiguous = TRUE))
seconds172 <- proc.time()[["elapsed"]] - start
shared172 <- attr(d172, "shared")

write_bench_result("distances", c(
  sprintf(paste0("%d sequences (%d-%d residues) of the serine protease set, %d pairs, TKF91, ",
                 "distance alone, mu = %g; %d cores R may use. Pairs at an end of the distance ",
                 "range: %d; failed: %d. Each thread count ran %d times; the table shows the ",
                 "run of median time."),
          length(seqs), min(lens), max(lens), pairs, mu, cores, sum(fits$at_bound),
          sum(!is.na(fits$error)), repeats),
  "",
  markdown_table(table),
  "",
  sprintf(paste0("Mcells/s counts about %.0f likelihood evaluations per pair (iterations + 6). ",
                 "`ceiling`: n independent processes started at one instant, each fitting ",
                 "the same %d pairs on one thread, ran at this fraction of their speed alone ",
                 "(%.2f s, the median of 5 runs alone; all %d ran at once for %.0f%% of the ",
                 "window of the widest run): the machine's own scaling, which threads cannot beat. ",
                 "`of_ceiling`: efficiency / ceiling, what the threads lose themselves."),
          mean(iterations + 6), choose(length(share), 2), stats::median(alone), cores,
          100 * overlap),
  "",
  sprintf(paste0("At %d threads: speed-up %.2f, efficiency %.2f (target >= 0.9: %s), against ",
                 "the machine's ceiling of %.2f at %d processes: %.2f of it. ",
                 "SnowParam(2) identical to the threaded run: %s."),
          cores, one$seconds / runs[[as.character(cores)]]$seconds,
          efficiency, if (efficiency >= 0.9) "met" else "NOT met", ceiling, cores,
          efficiency / ceiling, identical(snow$d, runs[[as.character(cores)]]$d)),
  "",
  sprintf(paste0("A larger workload: %d sequences of %d-%d residues (each two proteases of the ",
                 "set joined), %d pairs:"),
          length(long), min(long_lens), max(long_lens), long_pairs),
  "",
  markdown_table(long_table),
  "",
  sprintf(paste0("At %d threads: efficiency %.2f, %.2f of the machine's ceiling."),
          cores, long_efficiency, long_efficiency / ceiling),
  "",
  sprintf(paste0("The 172 serine proteases (%d pairs; ambiguity codes kept), TKF91 with mu ",
                 "estimated for the set (mu = %.4g) and every distance at it, %d threads: ",
                 "the whole tkf_distances run in %.1f s (target <= 5 s: %s)."),
          choose(attr(d172, "Size"), 2), shared172[["mu"]], cores, seconds172,
          if (seconds172 <= 5) "met" else "NOT met")
))

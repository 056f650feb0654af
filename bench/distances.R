# Benchmark of tkf_distances(): the TKF91 distance matrix (distance alone,
# mu fixed) of the first 100 serine proteases of the clean benchmark set
# (4950 pairs of 226-305 residues), on 1, 2, 4, 8 and all available threads,
# with the progress bar, and on two BiocParallel SnowParam workers. Reports
# the speed-up over one thread, the parallel efficiency (speed-up /
# threads; the target is at least 0.9 on all cores), pairs and residue
# pairs (DP cells of one evaluation) per second, the CPU time of the run
# (all threads) and how busy the threads were (CPU time / (threads x
# seconds)), and whether every route gives the same numbers to the last bit.
#
# A run whose threads are busy all the time but whose CPU time grows with
# their number is slowed by the machine, not by waiting: to tell the two
# apart the script also times the same kind of work in separate processes,
# one share of the pairs each, first one after another and then all at once
# (the machine's own scaling, with nothing shared between the workers).
#
# Then the whole tkf_distances run of the 172 serine proteases with mu
# estimated for the set (the shared step and all 14,706 distances) on all
# cores.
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

timed <- function(...) {
  gc()
  start <- proc.time()[["elapsed"]]
  cpu <- cpu_seconds()
  # One pair of this set (DDN1_BOVIN, TRY3_HUMAN) has its distance at the
  # upper end of the range, which every run would warn about.
  d <- suppressWarnings(tkf_distances(seqs, mu = mu, ...))
  list(d = d, seconds = proc.time()[["elapsed"]] - start, cpu = cpu_seconds() - cpu)
}

invisible(tkf_distances(seqs[1:4], mu = mu, threads = 1, progress = FALSE)) # warm-up
thread_counts <- sort(unique(c(1L, 2L, 4L, 8L, cores)))
thread_counts <- thread_counts[thread_counts <= cores]
runs <- lapply(thread_counts, function(n) timed(threads = n, progress = FALSE))
names(runs) <- thread_counts
one <- runs[["1"]]
chunked <- timed(threads = cores, progress = TRUE)
snow <- timed(BPPARAM = BiocParallel::SnowParam(2), progress = FALSE)

# The machine's scaling: `cores` shares of the set (26 sequences each, 325
# pairs), each fitted on one thread in a process of its own, first alone
# and then all at once; each process times its own fits. Forked processes
# share nothing that the fits write.
share_of <- function(k) seqs[(((k - 1L) * 7L + 0:25) %% length(seqs)) + 1L]
fit_share <- function(k) {
  start <- proc.time()[["elapsed"]]
  suppressWarnings(tkf_distances(share_of(k), mu = mu, threads = 1, progress = FALSE))
  proc.time()[["elapsed"]] - start
}
alone <- vapply(seq_len(cores), function(k) {
  child <- parallel::mcparallel(fit_share(k))
  parallel::mccollect(child)[[1]]
}, 1)
children <- lapply(seq_len(cores), function(k) parallel::mcparallel(fit_share(k)))
together <- unlist(parallel::mccollect(children), use.names = FALSE)
machine_scaling <- mean(alone / together)

fits <- attr(one$d, "fits")
iterations <- fits$iterations
cat(sprintf("pairs at an end of the distance range: %d; failed: %d\n\n",
            sum(fits$at_bound), sum(!is.na(fits$error))))
# `own_cpu`: the run's threads are in this process (not so for SnowParam's
# workers, whose CPU time this process does not see).
row <- function(label, threads, run, own_cpu = TRUE) {
  speed_up <- one$seconds / run$seconds
  data.frame(
    route = label, threads = threads, seconds = round(run$seconds, 2),
    speed_up = round(speed_up, 2), efficiency = round(speed_up / threads, 2),
    pairs_per_s = round(pairs / run$seconds, 1),
    Mcells_per_s = round(cells * mean(iterations + 6) / run$seconds / 1e6, 1),
    cpu_s = if (own_cpu) round(run$cpu, 2) else NA_real_,
    busy = if (own_cpu) round(run$cpu / (threads * run$seconds), 2) else NA_real_,
    identical_to_1_thread = identical(run$d, one$d)
  )
}
table <- do.call(rbind, c(
  Map(function(n, run) row("native threads", as.integer(n), run), names(runs), runs),
  list(row("threads, progress bar", cores, chunked), row("SnowParam(2)", 2L, snow, own_cpu = FALSE))
))
efficiency <- one$seconds / runs[[as.character(cores)]]$seconds / cores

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
                 "range: %d; failed: %d."),
          length(seqs), min(lens), max(lens), pairs, mu, cores, sum(fits$at_bound),
          sum(!is.na(fits$error))),
  "",
  markdown_table(table),
  "",
  sprintf(paste0("Mcells/s counts about %.0f likelihood evaluations per pair (iterations + 6). ",
                 "At %d threads: speed-up %.2f, efficiency %.2f (target >= 0.9: %s). ",
                 "SnowParam(2) identical to the threaded run: %s."),
          mean(iterations + 6), cores, one$seconds / runs[[as.character(cores)]]$seconds,
          efficiency, if (efficiency >= 0.9) "met" else "NOT met",
          identical(snow$d, runs[[as.character(cores)]]$d)),
  "",
  sprintf(paste0("The machine itself: %d shares of the set (325 pairs each) fitted in %d ",
                 "processes on one thread each took %.2f-%.2f s alone (one at a time) and ",
                 "%.2f-%.2f s all at once: each process ran at %.2f of its speed alone. ",
                 "Threads can do no better than that; the busy column says how much of the ",
                 "rest they lose waiting."),
          cores, cores, min(alone), max(alone), min(together), max(together),
          machine_scaling),
  "",
  sprintf(paste0("The 172 serine proteases (%d pairs; ambiguity codes kept), TKF91 with mu ",
                 "estimated for the set (mu = %.4g) and every distance at it, %d threads: ",
                 "the whole tkf_distances run in %.1f s (target <= 5 s: %s)."),
          choose(attr(d172, "Size"), 2), shared172[["mu"]], cores, seconds172,
          if (seconds172 <= 5) "met" else "NOT met")
))

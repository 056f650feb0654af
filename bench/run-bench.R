# Zelvo's benchmarks, one run, one table (make bench):
#  * the native kernel benchmark (bench/native): reference recursion against
#    fast kernel per model and pair size, in cells per second;
#  * every estimator on a related pair of about 300 residues (two protein
#    kinase domains), as the library runs it against the plain loop that
#    powers the matrix with PAMn and runs the reference recursion at every
#    evaluation: time and number of objective evaluations;
#  * the peak memory of one TKF92HG evaluation of two 20,000-residue
#    sequences, above what the R process held before the call;
#  * the time per pair of a TKF91 distance fit (mu fixed) beside one global
#    alignment with Biostrings::pairwiseAlignment (BLOSUM62, gap opening 10,
#    extension 0.5) on the same 190 pairs of 20 protein kinase domains, one
#    thread: what a summed-over-alignments distance costs next to "align,
#    then count".
# Usage: Rscript bench/run-bench.R <native benchmark binary>
suppressPackageStartupMessages(library(Zelvo))
source(file.path("bench", "report.R"))
options(width = 200)  # one table, not wrapped

args <- commandArgs(trailingOnly = TRUE)
native_binary <- if (length(args) >= 1) args[[1]] else "build/bench/zelvo_bench"
model <- Zelvo::dayhoff

codes <- function(letters) {
  x <- match(strsplit(letters, "")[[1]], model$alphabet) - 1L
  as.integer(x[!is.na(x)])
}

read_pair <- function(path, ids) {
  lines <- readLines(path)
  starts <- grep("^>", lines)
  ends <- c(starts[-1] - 1, length(lines))
  names <- sub("^>(\\S+).*", "\\1", lines[starts])
  lapply(ids, function(id) {
    k <- match(id, names)
    codes(paste(lines[(starts[k] + 1):ends[k]], collapse = ""))
  })
}

source(file.path("bench", "realdata.R"))
realdata <- bench_data

# --- native kernels ---------------------------------------------------------
# Five repetitions of each, interleaved at random with those of the others
# so that a busy spell of the machine does not fall on one kernel alone, and
# the fastest kept: other jobs on a shared machine only ever slow a run down.
csv <- system2(native_binary, c("--benchmark_format=csv", "--benchmark_min_time=0.3",
                                "--benchmark_repetitions=5",
                                "--benchmark_enable_random_interleaving=true"),
               stdout = TRUE, stderr = FALSE)
kernels <- read.csv(text = csv[grep("^name,", csv):length(csv)])
kernels$name <- gsub("\"", "", kernels$name)
kernels <- kernels[!grepl("_(mean|median|stddev|cv)$", kernels$name), ]
kernels <- aggregate(cells_per_second ~ name, data = kernels, FUN = max)
parts <- do.call(rbind, strsplit(kernels$name, "/"))
kernels$model <- parts[, 1]
kernels$kernel <- parts[, 2]
kernels$size <- parts[, 3]
kernel_rows <- do.call(rbind, lapply(split(kernels, paste(kernels$model, kernels$size)), function(k) {
  ref <- k$cells_per_second[k$kernel == "reference"]
  fast <- k$cells_per_second[k$kernel == "fast"]
  data.frame(what = paste(k$model[1], "evaluation"), size = k$size[1],
             reference = sprintf("%.2f Mcells/s", ref / 1e6),
             fast = sprintf("%.1f Mcells/s", fast / 1e6), ratio = fast / ref)
}))
size_order <- c("100x100", "300x300", "1000x1000", "100x1000")
kernel_rows <- kernel_rows[order(kernel_rows$what, match(kernel_rows$size, size_order)), ]

# --- estimators on a related pair of about 300 residues ---------------------
pair <- read_pair(realdata("families", "pkinase", "pkinase_pfam_seed.fasta"),
                  c("BUR1_YEAST/60-366", "MK04_HUMAN/20-312"))
L <- mean(lengths(pair))
fixed <- c(expectedLength = L, mu = 0.05, r = 0.5, Ps = 0.5, Kf = 1.2)
estimators <- c("TKF91LikelihoodFunction1DMain", "TKF91LikelihoodFunction2DMainNM",
                "TKF91LikelihoodFunction2DMain", "TKF92LikelihoodFunction1DMain",
                "TKF92LikelihoodFunction3DMainNM", "TKF92HGLikelihoodFunction1DMain",
                "TKF92HGLikelihoodFunction5DMainNM")
run_estimator <- function(name, plain_loop) {
  .Call("zelvo_bench_estimator", name, plain_loop, pair[[1]], pair[[2]], unname(fixed),
        model$matrix, unname(model$frequencies), PACKAGE = "Zelvo")
}
estimator_rows <- do.call(rbind, lapply(estimators, function(name) {
  fast <- run_estimator(name, FALSE)
  plain <- run_estimator(name, TRUE)
  data.frame(what = name, size = sprintf("%dx%d", length(pair[[1]]), length(pair[[2]])),
             reference = sprintf("%.2f s, %d evals", plain[["seconds"]], plain[["evaluations"]]),
             fast = sprintf("%.3f s, %d evals", fast[["seconds"]], fast[["evaluations"]]),
             ratio = plain[["seconds"]] / fast[["seconds"]])
}))

# --- peak memory of a TKF92HG evaluation of two 20,000-residue sequences -----
memory_script <- '
suppressPackageStartupMessages(library(Zelvo))
options(width = 200)  # one table, not wrapped
status <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", line)) / 1024
}
set.seed(1)
m <- Zelvo::dayhoff
s1 <- sample(0:19, 20000, replace = TRUE, prob = m$frequencies)
s2 <- sample(0:19, 20000, replace = TRUE, prob = m$frequencies)
invisible(gc())
before <- status("VmRSS")
writeLines("5", "/proc/self/clear_refs")  # the peak starts again from here
t <- system.time(v <- .Call("TKF92HGLikelihoodFunctionWrapper", s1, s2, 100, 0.05, 0.5,
                             0.5, 1.2, 20000, m$matrix, unname(m$frequencies),
                             PACKAGE = "Zelvo"))
cat(status("VmHWM") - before, before, t[["elapsed"]], v[["negLogLikelihood"]], "\\n")
'
script <- tempfile(fileext = ".R")
writeLines(memory_script, script)
memory <- scan(text = system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE),
               quiet = TRUE)

# --- distance fits beside global alignments, per pair -----------------------
kinases <- as_sequence_set(realdata("families", "pkinase", "pkinase_pfam_seed.fasta"))[1:20]
pairs <- utils::combn(length(kinases), 2)
fit_mu <- 0.002
per_pair <- function(f) {
  invisible(gc())
  start <- proc.time()[["elapsed"]]
  for (k in seq_len(ncol(pairs))) f(pairs[1, k], pairs[2, k])
  (proc.time()[["elapsed"]] - start) / ncol(pairs)
}
kinase_strings <- vapply(kinases, function(s) paste(model$alphabet[as.integer(s) + 1], collapse = ""),
                         character(1))
aa <- lapply(kinase_strings, Biostrings::AAString)
# One call of each first, so that no routine is timed loading or compiling.
invisible(tkf_fit(kinases[[1]], kinases[[2]], "TKF91", mu = fit_mu))
invisible(Biostrings::pairwiseAlignment(aa[[1]], aa[[2]], type = "global",
                                        substitutionMatrix = "BLOSUM62", gapOpening = 10,
                                        gapExtension = 0.5))
alignment_seconds <- per_pair(function(i, j) {
  Biostrings::pairwiseAlignment(aa[[i]], aa[[j]], type = "global", substitutionMatrix = "BLOSUM62",
                                gapOpening = 10, gapExtension = 0.5)
})
held <- list(TKF91 = list(mu = fit_mu), TKF92 = list(mu = fit_mu, r = 0.5),
             TKF92HG = list(mu = fit_mu, r = 0.5, Ps = 0.7, Kf = 2))
kinase_lengths <- lengths(kinases)
alignment_rows <- data.frame(
  what = "pairwiseAlignment (global, BLOSUM62)",
  size = sprintf("%d pairs, %d-%d aa", ncol(pairs), min(kinase_lengths), max(kinase_lengths)),
  reference = sprintf("%.2f ms/pair", 1e3 * alignment_seconds),
  fast = sprintf("%.2f ms/pair", 1e3 * alignment_seconds), ratio = 1
)
for (m in names(held)) {
  fit_seconds <- per_pair(function(i, j) {
    suppressWarnings(do.call(tkf_fit, c(list(kinases[[i]], kinases[[j]], m, estimate = "distance"),
                                        held[[m]])))
  })
  matrix_start <- proc.time()[["elapsed"]]
  kinase_matrix <- suppressWarnings(do.call(tkf_distances, c(list(kinases, model = m, threads = 1,
                                                                   progress = FALSE), held[[m]])))
  matrix_seconds <- (proc.time()[["elapsed"]] - matrix_start) / ncol(pairs)
  alignment_rows <- rbind(alignment_rows, data.frame(
    what = c(sprintf("tkf_fit %s, distance, indel parameters held", m),
             sprintf("tkf_distances %s, 1 thread", m)),
    size = alignment_rows$size[1],
    reference = sprintf("%.2f ms/pair", 1e3 * alignment_seconds),
    fast = sprintf("%.2f ms/pair", 1e3 * c(fit_seconds, matrix_seconds)),
    ratio = alignment_seconds / c(fit_seconds, matrix_seconds)
  ))
}

# --- the table --------------------------------------------------------------
table <- rbind(kernel_rows, estimator_rows, alignment_rows)
table$ratio <- sprintf("%.2f", table$ratio)
rownames(table) <- NULL
write_bench_result("kernels", c(
  paste0("ratio = reference / fast (time), or fast / reference (cells per second); in the ",
         "alignment rows the reference is pairwiseAlignment on the same pairs, so a ratio ",
         "above 1 is a fit faster than an alignment (the fit per pair in time of an ",
         "alignment is 1 / ratio)."),
  "",
  markdown_table(table),
  "",
  sprintf(paste0("TKF92HG evaluation, 20000x20000: peak RSS %.1f MB above R's own ",
                 "(%.1f MB before the call), %.1f s, -log L = %.6g."),
          memory[1], memory[2], memory[3], memory[4])
))

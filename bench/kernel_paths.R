# The block-scaled kernels on each instruction-set path this processor
# runs (plain, AVX2+FMA, AVX-512), side by side in one run: the value of
# each model and its first two distance derivatives, at 300x300 and
# 1000x1000. Each kernel runs alone in its process (bench/native/
# bench_paths.cpp); the time per call is the fastest of five batches in the
# thread's CPU time. Where perf can count (not in a virtual machine without
# hardware counters) the cycles of the process per cell (user space, setup
# included, under 1 %); and where valgrind is installed, the instructions per
# cell of the kernel calls alone (callgrind; it does not decode AVX-512, so
# not for that path). Neither changes with the load of other jobs as the
# time does.
#
# Usage: Rscript bench/kernel_paths.R <zelvo_bench_paths binary> [seconds per kernel]
source(file.path("bench", "report.R"))
args <- commandArgs(trailingOnly = TRUE)
binary <- if (length(args) >= 1) args[[1]] else file.path("build", "bench", "zelvo_bench_paths")
seconds <- if (length(args) >= 2) as.numeric(args[[2]]) else 0.5

perf <- Sys.which("perf")
counted <- nzchar(perf) && {
  probe <- suppressWarnings(system2(perf, c("stat", "-x,", "-e", "cycles:u", "true"),
                                    stdout = FALSE, stderr = TRUE))
  is.null(attr(probe, "status")) && !any(grepl("not supported|denied", probe))
}

valgrind <- Sys.which("valgrind")

# Instructions per cell of `calls` calls, counted by callgrind in
# count_calls() alone.
instructions_per_cell <- function(name, cells) {
  if (!nzchar(valgrind) || grepl("/avx512$", name)) return(NA_real_)
  calls <- if (cells > 2e5) 1 else 3
  out <- tempfile()
  log <- suppressWarnings(system2(valgrind, c("--tool=callgrind", paste0("--callgrind-out-file=", out),
                                              "--toggle-collect=*count_calls*", binary, "count",
                                              name, calls), stdout = FALSE, stderr = TRUE))
  line <- grep("Collected :", log, value = TRUE)
  if (length(line) == 0) return(NA_real_)
  as.numeric(sub(".*Collected :\\s*", "", line[[1]])) / (calls * cells)
}

timing_runs <- 3L
run_kernel <- function(name) {
  counts <- tempfile()
  out <- if (counted) {
    system2(perf, c("stat", "-x,", "-e", "cycles:u", "-o", counts, "--", binary,
                    "run", name, seconds), stdout = TRUE)
  } else {
    system2(binary, c("run", name, seconds), stdout = TRUE)
  }
  fields <- strsplit(out[[length(out)]], " ")[[1]]
  cells <- as.numeric(fields[2])
  calls <- as.numeric(fields[3])
  per_call <- as.numeric(fields[4])
  # The best of a few runs: on a shared machine a single run can lose a
  # good part of its time slice to other work.
  for (again in seq_len(timing_runs - 1L)) {
    more <- system2(binary, c("run", name, seconds), stdout = TRUE)
    per_call <- min(per_call, as.numeric(strsplit(more[[length(more)]], " ")[[1]][4]))
  }
  cycles <- NA_real_
  if (counted && file.exists(counts)) {
    line <- grep("cycles:u", readLines(counts), value = TRUE, fixed = TRUE)
    if (length(line) > 0) {
      cycles <- suppressWarnings(as.numeric(strsplit(line[[1]], ",")[[1]][1])) / (calls * cells)
    }
  }
  parts <- strsplit(name, "/")[[1]]
  data.frame(model = parts[1], what = parts[2], size = parts[3], path = parts[4],
             Mcells_per_s = cells / per_call / 1e6, cycles_per_cell = cycles,
             instructions_per_cell = instructions_per_cell(name, cells))
}

names <- system2(binary, "list", stdout = TRUE)
rows <- do.call(rbind, lapply(names, run_kernel))
plain <- rows$Mcells_per_s[match(paste(rows$model, rows$what, rows$size, "plain"),
                                 paste(rows$model, rows$what, rows$size, rows$path))]
rows$vs_plain <- rows$Mcells_per_s / plain
value <- rows$Mcells_per_s[match(paste(rows$model, "value", rows$size, rows$path),
                                 paste(rows$model, rows$what, rows$size, rows$path))]
rows$value_over_this <- value / rows$Mcells_per_s
table <- rows
table$Mcells_per_s <- sprintf("%.0f", table$Mcells_per_s)
table$cycles_per_cell <- sprintf("%.2f", table$cycles_per_cell)
table$instructions_per_cell <- sprintf("%.2f", table$instructions_per_cell)
table$vs_plain <- sprintf("%.2f", table$vs_plain)
table$value_over_this <- sprintf("%.2f", table$value_over_this)
names(table) <- c("model", "what", "size", "path", "Mcells/s", "cycles/cell", "instructions/cell",
                  "speed vs plain", "time / value's")
write_bench_result("kernel_paths", c(
  markdown_table(table), "",
  paste0(sprintf("Mcells/s is the best of %d runs. ", timing_runs),
         "\"distance\" is the value with its first two derivatives in the distance; ",
         "\"time / value's\" is its time over the value's on the same path and size. ",
         if (counted) "Cycles from perf stat (user space). " else
           "No hardware cycle counter on this machine (perf cannot count). ",
         if (nzchar(valgrind)) "Instructions from callgrind (none for AVX-512, which it does not decode)." else
           "valgrind is not installed: no instruction counts.")
))

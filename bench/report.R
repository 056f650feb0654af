# What every benchmark script uses to publish its figures: a statement of
# the machine and the software it ran on (read from the machine at run
# time), a Markdown table, and one results file per benchmark,
# bench/results/<name>.md, that bench/assemble-readme.R puts into
# bench/README.md between the markers
#   <!-- results: <name> -->  ...  <!-- end results: <name> -->
# so that no figure in the README is ever copied by hand.
#
# A script sources this file (from the package root, where make runs it),
# computes its figures and calls write_bench_result(); a script that only
# prints is wrapped by bench/record.R, which keeps what it printed.

bench_results_dir <- function() Sys.getenv("ZELVO_BENCH_RESULTS", file.path("bench", "results"))

# The first line a command prints, or NA when it cannot run.
first_output_line <- function(command, args = character()) {
  out <- tryCatch(suppressWarnings(system2(command, args, stdout = TRUE, stderr = TRUE)),
                  error = function(e) character())
  if (length(out) == 0) NA_character_ else trimws(out[[1]])
}

cpu_field <- function(field) {
  lines <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
  line <- grep(paste0("^", field, "\\s*:"), lines, value = TRUE)
  if (length(line) == 0) NA_character_ else sub("^[^:]*:\\s*", "", line[[1]])
}

# The vector extensions the kernels choose between, as the processor
# reports them, and the path they take (the rule of best_kernel_path()).
vector_flags <- function() {
  flags <- strsplit(cpu_field("flags"), " ")[[1]]
  wanted <- c("sse2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512vl", "avx512bw")
  present <- intersect(wanted, flags)
  path <- if (all(c("avx512f", "avx512dq", "avx512vl", "fma") %in% flags)) {
    "AVX-512"
  } else if (all(c("avx2", "fma") %in% flags)) {
    "AVX2+FMA"
  } else {
    "plain"
  }
  list(present = present, path = path)
}

# One paragraph: when, on what, with which software, and how busy the
# machine was at the start (other jobs slow a run down; ratios measured
# side by side in one run hold better than absolute figures).
bench_machine <- function() {
  cxx <- first_output_line(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"))
  compiler <- if (is.na(cxx)) NA_character_ else first_output_line(strsplit(cxx, " ")[[1]][1], "--version")
  cxxflags <- first_output_line(file.path(R.home("bin"), "R"), c("CMD", "config", "CXXFLAGS"))
  gsl <- first_output_line("gsl-config", "--version")
  load <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) NA)
  flags <- vector_flags()
  os <- utils::sessionInfo()$running
  zelvo <- tryCatch(format(utils::packageVersion("Zelvo")), error = function(e) NA_character_)
  sprintf(paste0(
    "Run %s on %s (%d logical cores; vector extensions: %s; kernel path: %s), %s, ",
    "%s, %s (%s), GSL %s, Zelvo %s; load average %s at the start."
  ),
  format(Sys.time(), "%Y-%m-%d %H:%M %Z"), cpu_field("model name"), parallel::detectCores(),
  paste(flags$present, collapse = " "), flags$path, os, R.version.string, compiler, cxxflags, gsl,
  zelvo, load)
}

# A data frame as the lines of a Markdown table.
markdown_table <- function(df) {
  cells <- lapply(df, function(column) {
    if (is.numeric(column)) format(column, digits = 3, drop0trailing = TRUE, trim = TRUE) else as.character(column)
  })
  rows <- do.call(paste, c(cells, sep = " | "))
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep(" --- |", ncol(df)), collapse = "")),
    paste0("| ", rows, " |"))
}

# Writes bench/results/<name>.md: the machine statement, then `lines` (text
# and tables, as character vectors), and echoes it to the console.
write_bench_result <- function(name, lines) {
  dir.create(bench_results_dir(), showWarnings = FALSE, recursive = TRUE)
  text <- c(bench_machine(), "", unlist(lines))
  writeLines(text, file.path(bench_results_dir(), paste0(name, ".md")))
  writeLines(text)
  invisible(text)
}

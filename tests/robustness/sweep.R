# The bad-input sweep: calls every R-facing native routine (and the R
# functions' own arguments that reach none directly) with systematically
# malformed arguments (cases.R), each call in its own child R
# process under a timeout, many children at a time, and classifies how each
# call ended:
#   result   the routine returned a value of its documented shape,
#   warning  it returned such a value and raised R warnings,
#   error    it raised an R error with a message,
#   crash    the child died (a signal, an abort, no outcome), returned a
#            value of the wrong shape, or raised an error without a message,
#   hang     the child was still running at its time limit.
# Prints the counts (and the details of every crash and hang) and exits
# non-zero if there was any crash or hang.
#
# Environment: ZELVO_SWEEP_JOBS (children at a time; default: all cores),
# ZELVO_SWEEP_FILTER (a regex over "routine: label"), ZELVO_SWEEP_TIMEOUT
# (seconds per case, default 120), ZELVO_SWEEP_HUGE_TIMEOUT (for the cases
# with a million-residue sequence, default 600), ZELVO_SWEEP_TOO_LONG
# ("auto": run the 8 GB cases when that much memory is free; "yes"; "no"),
# ZELVO_SWEEP_LOG (a file for a table of every case's outcome).
# Usage, from the package root with Zelvo installed:
#   Rscript tests/robustness/sweep.R

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[[1]])))
})
source(file.path(script_dir, "cases.R"))

env_number <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) as.numeric(value) else default
}
jobs <- env_number("ZELVO_SWEEP_JOBS", parallel::detectCores())
case_timeout <- env_number("ZELVO_SWEEP_TIMEOUT", 120)
huge_timeout <- env_number("ZELVO_SWEEP_HUGE_TIMEOUT", 600)
filter <- Sys.getenv("ZELVO_SWEEP_FILTER", "")
too_long_mode <- Sys.getenv("ZELVO_SWEEP_TOO_LONG", "auto")

model <- Zelvo::dayhoff
cases <- all_sweep_cases(model, huge_timeout)

available_gb <- function() {
  info <- readLines("/proc/meminfo")
  kb <- as.numeric(sub("^MemAvailable:[[:space:]]*([0-9]+) kB$", "\\1", grep("^MemAvailable:", info, value = TRUE)))
  if (length(kb) == 1) kb / 2^20 else 0
}
# The 2^31-residue vector alone is 8 GB; leave room for the other children.
run_too_long <- switch(too_long_mode, yes = TRUE, no = FALSE, available_gb() >= 14)
serial_cases <- if (run_too_long) too_long_cases(baseline_args(model)) else list()

case_id <- function(case) sprintf("%s: %s", case$routine, case$label)
if (nzchar(filter)) {
  keep <- function(cs) Filter(function(case) grepl(filter, case_id(case)), cs)
  cases <- keep(cases)
  serial_cases <- keep(serial_cases)
}

work <- tempfile("zelvo-sweep-")
dir.create(work)
child_script <- file.path(script_dir, "child.R")
rscript <- file.path(R.home("bin"), "Rscript")

is_deferred <- function(a) inherits(a, "sweep_deferred")
has_deferred <- function(case) {
  any(vapply(case$args, function(a) is_deferred(a) || (is.list(a) && any(vapply(a, is_deferred, TRUE))),
             TRUE))
}

# Runs case i in a child; returns its exit status and wall time. timeout
# sends TERM at the limit and KILL ten seconds later; either way it exits
# with 124 or 137, which is how a hang is told from a crash.
run_case <- function(i, case) {
  stem <- file.path(work, sprintf("case%05d", i))
  saveRDS(case, paste0(stem, ".case.rds"))
  limit <- if (!is.null(case$timeout)) case$timeout else if (has_deferred(case)) huge_timeout else case_timeout
  command <- sprintf("timeout -k 10 %d %s --vanilla --default-packages=NULL %s %s %s > %s 2> %s",
                     as.integer(limit), shQuote(rscript), shQuote(child_script),
                     shQuote(paste0(stem, ".case.rds")), shQuote(paste0(stem, ".out.rds")),
                     shQuote(paste0(stem, ".stdout")), shQuote(paste0(stem, ".stderr")))
  started <- Sys.time()
  status <- system(command)
  list(status = status, seconds = as.numeric(difftime(Sys.time(), started, units = "secs")),
       limit = limit, stem = stem)
}

# A named double vector with the routine's names, NULL for the routine that
# returns nothing, (pairwise fits) a named list of equal-length columns, or
# (the evaluation routine) its values with a gradient matrix or NULL, or

# (alignments) a list with the routine's names or none.
well_shaped <- function(value, case) {
  if (!is.null(case$list_of)) {
    if (length(case$list_of) == 0L) return(is.list(value) && is.null(names(value)))
    return(is.list(value) && identical(names(value), case$list_of))
  }
  if (isTRUE(case$r_function)) {
    kind <- if (is.null(case$result_is)) "dist" else case$result_is
    return(switch(kind,
      numeric = is.double(value),
      list = is.list(value),
      inherits(value, kind)
    ))
  }
  if (is.null(case$names)) return(is.null(value))
  if (isTRUE(case$evaluation_list)) {
    return(is.list(value) && identical(names(value), case$names) && is.double(value$values) &&
             (is.null(value$gradient) || is.matrix(value$gradient)))
  }
  if (isTRUE(case$named_list)) return(is.list(value) && identical(names(value), case$names))
  if (case$columns) {
    return(is.list(value) && identical(names(value), case$names) &&
             length(unique(lengths(value))) == 1)
  }
  is.double(value) && identical(names(value), case$names) && is.null(attr(value, "dim"))
}

classify <- function(case, run) {
  if (run$status %in% c(124L, 137L)) {
    return(list(class = "hang", detail = sprintf("still running after %d s", run$limit)))
  }
  out_file <- paste0(run$stem, ".out.rds")
  if (run$status != 0L || !file.exists(out_file)) {
    return(list(class = "crash", detail = sprintf("child exit status %d", run$status)))
  }
  outcome <- readRDS(out_file)
  if (outcome$class == "error") {
    if (length(outcome$messages) != 1 || !nzchar(outcome$messages)) {
      return(list(class = "crash", detail = "an R error without a message"))
    }
    return(list(class = "error", detail = outcome$messages))
  }
  if (!well_shaped(outcome$value, case)) {
    return(list(class = "crash", detail = paste("a value of the wrong shape:",
                                                 paste(deparse(outcome$value), collapse = " "))))
  }
  list(class = outcome$class, detail = paste(outcome$messages, collapse = " | "))
}

tail_of <- function(path, n = 25) {
  if (!file.exists(path)) return(character())
  lines <- readLines(path, warn = FALSE)
  utils::tail(lines, n)
}

started <- Sys.time()
cat(sprintf("sweep: %d cases in up to %d children at a time", length(cases), jobs),
    if (length(serial_cases) > 0) sprintf("; and %d cases of 8 GB, one at a time", length(serial_cases))
    else "; the 8 GB cases are skipped (not enough free memory or ZELVO_SWEEP_TOO_LONG=no)",
    "\n", sep = "")
# The 8 GB cases need memory, not processors: one at a time, beside the rest.
serial_job <- if (length(serial_cases) > 0) {
  parallel::mcparallel(lapply(seq_along(serial_cases),
                              function(i) run_case(length(cases) + i, serial_cases[[i]])))
}
runs <- parallel::mclapply(seq_along(cases), function(i) run_case(i, cases[[i]]),
                           mc.cores = jobs, mc.preschedule = FALSE)
serial_runs <- if (is.null(serial_job)) list() else {
  collected <- parallel::mccollect(serial_job)[[1]]
  if (inherits(collected, "try-error")) rep(list(collected), length(serial_cases)) else collected
}
cases <- c(cases, serial_cases)
runs <- c(runs, serial_runs)

outcomes <- Map(function(case, run) {
  if (inherits(run, "try-error")) return(list(class = "crash", detail = paste("runner:", run)))
  classify(case, run)
}, cases, runs)
classes <- vapply(outcomes, `[[`, "", "class")
seconds <- vapply(runs, function(run) if (is.list(run)) run$seconds else NA_real_, 0)

all_classes <- c("result", "warning", "error", "crash", "hang")
counts <- table(factor(classes, levels = all_classes))
routine_of <- vapply(cases, `[[`, "", "routine")
cat("\noutcomes by routine:\n")
print(table(routine = routine_of, outcome = factor(classes, levels = all_classes)))

slowest <- order(seconds, decreasing = TRUE)[seq_len(min(5, length(seconds)))]
cat("\nslowest cases:\n")
for (i in slowest) cat(sprintf("  %7.1f s  %s\n", seconds[i], case_id(cases[[i]])))

failures <- which(classes %in% c("crash", "hang"))
for (i in failures) {
  cat(sprintf("\n%s: %s (%s)\n", toupper(classes[i]), case_id(cases[[i]]), outcomes[[i]]$detail))
  if (is.list(runs[[i]])) {
    stderr_tail <- tail_of(paste0(runs[[i]]$stem, ".stderr"))
    if (length(stderr_tail) > 0) cat(paste0("  | ", stderr_tail), sep = "\n")
  }
}

log_file <- Sys.getenv("ZELVO_SWEEP_LOG", "")
if (nzchar(log_file)) {
  one_line <- function(x) gsub("[\t\n]+", " ", x)
  utils::write.table(
    data.frame(routine = routine_of, case = vapply(cases, `[[`, "", "label"), outcome = classes,
               seconds = round(seconds, 2),
               detail = one_line(vapply(outcomes, function(o) paste(o$detail, collapse = " "), ""))),
    log_file, sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("\nevery case's outcome: %s\n", log_file))
}

cat(sprintf("\nsweep: %d cases in %.0f s: %s\n", length(cases),
            as.numeric(difftime(Sys.time(), started, units = "secs")),
            paste(sprintf("%d %s", counts, names(counts)), collapse = ", ")))
unlink(work, recursive = TRUE)
quit(status = if (length(failures) > 0) 1 else 0, save = "no")

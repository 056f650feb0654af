# The live processes of this R session's process group other than this one:
# the socket workers a back end starts run in the background, as children of
# no one, but stay in the group of the session that started them. Other
# sessions on the machine (another test run, say) are in groups of their
# own and never counted. NA where /proc is missing.
session_processes <- function() {
  if (!dir.exists("/proc/self")) return(NA_integer_)
  group_of <- function(pid) {
    line <- tryCatch(readLines(file.path("/proc", pid, "stat"), n = 1L, warn = FALSE),
                     error = function(e) "", warning = function(w) "")
    if (length(line) == 0L || !nzchar(line)) return(c(state = NA, group = NA))
    fields <- strsplit(sub("^.*\\) ", "", line), " ", fixed = TRUE)[[1]]
    c(state = fields[1], group = fields[3])
  }
  me <- group_of(Sys.getpid())
  pids <- suppressWarnings(as.integer(list.files("/proc", pattern = "^[0-9]+$")))
  pids <- pids[!is.na(pids) & pids != Sys.getpid()]
  live <- vapply(pids, function(pid) {
    info <- group_of(pid)
    identical(info[["group"]], me[["group"]]) && !identical(info[["state"]], "Z")
  }, TRUE)
  sort(pids[live])
}

# Stops that never race the machine. A test that stops a run stops work that
# cannot finish first, however fast or loaded the machine: either the workers
# wait until they are stopped (socket workers, whose function is replaced for
# the test), or the limit is a tenth of what the same work took uninterrupted
# just before on this machine, so that only a tenfold change of speed within
# the test could let the work finish first.

# A time limit for work like `work()`: a tenth of its elapsed time now.
limit_within <- function(work) {
  took <- system.time(work())[["elapsed"]]
  max(took / 10, 0.01)
}

# Runs `code`, calling `stop_soon()` (which sets a time limit or arranges
# an interrupt) only once the distance run has reached its back end: a stop
# set before the call would also count the time the call takes to prepare
# its pairs, which a busy machine can stretch past the stop, and that stop
# would then come before the run it is meant to cut short.
when_on_backend <- function(stop_soon, code) {
  zelvo <- asNamespace("Zelvo")
  suppressMessages(trace("run_on_backend", tracer = as.call(list(stop_soon)), where = zelvo,
                         print = FALSE))
  on.exit(suppressMessages(untrace("run_on_backend", where = zelvo)))
  code
}

# Runs `code` with BiocParallel workers that fit the pairs of `rows` at once
# and wait `seconds` before any chunk that holds another pair, longer than
# any stop the tests set: a run on them cannot end before it is stopped. The
# wait has an end because the manager sees a time limit only when a result
# reaches it (R does not check the limit while it waits on the sockets); an
# interrupt reaches it at once. The worker function is sent to the workers,
# so it is self-contained and its environment is the base namespace.
with_waiting_workers <- function(code, rows = integer(), seconds = 6) {
  zelvo <- asNamespace("Zelvo")
  original <- get("biocparallel_worker", envir = zelvo)
  waiting <- original
  body(waiting) <- bquote({
    if (!all(chunk$rows %in% .(rows))) Sys.sleep(.(seconds))
    .(body(original))
  })
  environment(waiting) <- baseenv()
  utils::assignInNamespace("biocparallel_worker", waiting, "Zelvo")
  on.exit(utils::assignInNamespace("biocparallel_worker", original, "Zelvo"))
  code
}

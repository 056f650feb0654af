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

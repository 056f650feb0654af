# Starting, running and stopping BiocParallel back ends for the distance
# fits, so that a run either returns every chunk or stops with one message
# and leaves no worker behind.
#
# Three things go wrong with socket workers (SnowParam) if BiocParallel is
# left to itself:
# - A time limit (setTimeLimit) that expires while the manager waits for a
#   result is caught inside BiocParallel's receive loop, which then fails on
#   its own bookkeeping with "wrong args for environment subassignment"; the
#   cause is lost.
# - Stopping the cluster closes the sockets but cannot stop a worker in the
#   middle of its chunk. The worker finishes the chunk (minutes, for a large
#   one), fails to send it ("ignoring SIGPIPE signal" on the console) and only
#   then exits. A worker is started in the background, so it is no child of
#   this R process: nothing waits for it.
# - The port of a SnowParam is drawn when the object is made. Two sessions
#   that make one within the same fraction of a second draw the same port;
#   the second cannot listen on it, and the worker it has already launched
#   keeps trying to reach the port for minutes.
# The helpers here start a socket back end on a free port (another one if
# the chosen port is taken), stop every worker on this machine that the run
# started when the run ends early, and turn whatever stopped it into one
# error of class "zelvo_stopped".

# The ports BiocParallel draws socket ports from.
socket_port_range <- c(11000L, 11999L)

is_local_socket_param <- function(BPPARAM) {
  inherits(BPPARAM, "SnowParam") && identical(BPPARAM$.clusterargs$type, "SOCK") &&
    is.numeric(BiocParallel::bpworkers(BPPARAM))
}

port_is_free <- function(port) {
  # The probe's socket is closed however the check ends, and a time limit
  # reached during it is the user's stop, not a taken port.
  socket <- NULL
  on.exit(if (!is.null(socket)) close(socket))
  tryCatch(
    {
      socket <- suspendInterrupts(serverSocket(port))
      TRUE
    },
    error = function(e) if (is_time_limit(e)) stop(e) else FALSE,
    warning = function(w) FALSE
  )
}

# Another port to try, drawn without touching the session's random number
# stream: from the process id, the clock and the attempt, so that two
# sessions retrying at the same moment draw different ports.
another_port <- function(attempt) {
  span <- diff(socket_port_range) + 1L
  clock <- as.numeric(Sys.time()) * 1000
  offset <- (Sys.getpid() * 7919 + floor(clock %% 1e6) + attempt * 389) %% span
  socket_port_range[1] + as.integer(offset)
}

# The processes on this machine that serve as BiocParallel socket workers
# for the manager listening on `port`: their command line names the worker
# script and "PORT=<port>". Only processes of this session's process group
# are taken, so that another session's workers on the same port number (on
# another run, after ours) are never touched. Empty where /proc is missing.
local_socket_workers <- function(port) {
  if (is.null(port) || is.na(port) || !dir.exists("/proc/self")) {
    return(integer(0))
  }
  group <- process_group(Sys.getpid())
  pids <- suppressWarnings(as.integer(list.files("/proc", pattern = "^[0-9]+$")))
  pids <- pids[!is.na(pids) & pids != Sys.getpid()]
  port_word <- paste0("PORT=", port)
  is_worker <- vapply(pids, function(pid) {
    words <- process_command_line(pid)
    length(words) > 0L && any(grepl("RSOCKnode|workRSOCK|workCommand", words)) &&
      port_word %in% words && identical(process_group(pid), group)
  }, TRUE)
  pids[is_worker]
}

process_command_line <- function(pid) {
  path <- file.path("/proc", pid, "cmdline")
  raw <- tryCatch(readBin(path, "raw", 65536L), error = function(e) raw(0), warning = function(w) raw(0))
  if (length(raw) == 0L) {
    return(character(0))
  }
  raw[raw == as.raw(0)] <- as.raw(32)
  strsplit(rawToChar(raw), " ", fixed = TRUE)[[1]]
}

# Field 5 of /proc/<pid>/stat, after the parenthesised command name.
process_group <- function(pid) {
  line <- tryCatch(readLines(file.path("/proc", pid, "stat"), n = 1L, warn = FALSE),
    error = function(e) "", warning = function(w) ""
  )
  if (length(line) == 0L || !nzchar(line)) {
    return(NA_character_)
  }
  strsplit(sub("^.*\\) ", "", line), " ", fixed = TRUE)[[1]][3]
}

# Ends the given worker processes, after `grace` seconds in which they may
# leave by themselves: TERM, then KILL for any still there half a second
# later. A worker deep in a native fit does not read its socket, so asking
# it to stop is not enough.
end_processes <- function(pids, grace = 0) {
  still_there <- function(pids) {
    pids <- pids[dir.exists(file.path("/proc", pids))]
    pids[vapply(pids, function(p) !identical(process_state(p), "Z"), TRUE)]
  }
  wait_for <- function(pids, seconds) {
    for (wait in seq_len(ceiling(seconds / 0.05))) {
      pids <- still_there(pids)
      if (length(pids) == 0L) break
      Sys.sleep(0.05)
    }
    still_there(pids)
  }
  alive <- wait_for(pids, grace)
  if (length(alive) == 0L) {
    return(invisible())
  }
  tools::pskill(alive, tools::SIGTERM)
  alive <- wait_for(alive, 0.5)
  if (length(alive) > 0L) {
    tools::pskill(alive, tools::SIGKILL)
    # A killed process is gone once the kernel has run it again, which on a
    # busy machine takes a moment: wait for that, so that none outlives
    # the call.
    wait_for(alive, 5)
  }
  invisible()
}

process_state <- function(pid) {
  line <- tryCatch(readLines(file.path("/proc", pid, "stat"), n = 1L, warn = FALSE),
    error = function(e) "", warning = function(w) ""
  )
  if (length(line) == 0L || !nzchar(line)) {
    return(NA_character_)
  }
  strsplit(sub("^.*\\) ", "", line), " ", fixed = TRUE)[[1]][1]
}

# Starts a back end that is not running. A local socket back end gets a
# free port first, and another one if the port is taken between the check
# and the start (the worker already launched for it is ended). Other back
# ends start as they are.
start_backend <- function(BPPARAM, attempts = 5L) {
  if (!is_local_socket_param(BPPARAM)) {
    with_session_libraries(BiocParallel::bpstart(BPPARAM))
    return(invisible(BPPARAM))
  }
  for (attempt in seq_len(attempts)) {
    if (attempt > 1L || !port_is_free(BPPARAM$port)) {
      BPPARAM$port <- first_free_port(attempt)
    }
    port <- BPPARAM$port
    complaints <- character(0)
    started <- tryCatch(
      withCallingHandlers(
        {
          with_session_libraries(BiocParallel::bpstart(BPPARAM))
          TRUE
        },
        warning = function(w) {
          complaints <<- c(complaints, conditionMessage(w))
          invokeRestart("muffleWarning")
        }
      ),
      error = function(e) {
        end_processes(local_socket_workers(port))
        port_taken <- any(grepl(sprintf("port %d", port), complaints, fixed = TRUE))
        if (!port_taken || attempt == attempts) stop(e)
        FALSE
      }
    )
    if (started) {
      for (complaint in complaints) warning(complaint, call. = FALSE)
      break
    }
  }
  invisible(BPPARAM)
}

first_free_port <- function(attempt) {
  for (k in seq_len(20L)) {
    port <- another_port(attempt * 20L + k)
    if (port_is_free(port)) {
      return(port)
    }
  }
  port
}

# Stops a back end whose run ended early and makes sure its local workers
# are gone.
stop_backend <- function(BPPARAM) {
  workers <- local_socket_workers(if (is_local_socket_param(BPPARAM)) BPPARAM$port)
  # Batch jobs still queued or running would go on fitting for nobody.
  if (inherits(BPPARAM, "BatchtoolsParam") && requireNamespace("batchtools", quietly = TRUE)) {
    try(suppressMessages(batchtools::killJobs(reg = BPPARAM$registry)), silent = TRUE)
  }
  try(suppressWarnings(BiocParallel::bpstop(BPPARAM)), silent = TRUE)
  end_processes(workers)
}

# Stops a back end this call started, at the end of a run that finished:
# the workers are idle then and leave on their own when told to, but not at
# once; the call waits for them (and ends any that linger), so that none
# outlives it.
finish_backend <- function(BPPARAM) {
  if (!BiocParallel::bpisup(BPPARAM)) {
    return(invisible())
  }
  workers <- local_socket_workers(if (is_local_socket_param(BPPARAM)) BPPARAM$port)
  BiocParallel::bpstop(BPPARAM)
  end_processes(workers, grace = 1)
}

# Runs `code` (which starts BPPARAM if need be and calls bplapply on it) and turns anything that stops
# it early into one error of class "zelvo_stopped", after the back end and its
# local workers have been stopped: an interrupt, a time limit, a lost worker.
# Errors that the workers raised themselves (a fit's own error, a worker
# running another Zelvo) pass through unchanged, after the same clean-up.
# `started_here` says whether this call started the back end; one started by
# the user is stopped too when the run is cut short, since its workers may
# still be busy with chunks whose results nobody will read.
# `kept` is a function that returns a sentence on what was kept (the
# checkpoint), or "".
run_on_backend <- function(BPPARAM, code, started_here, kept = function() "") {
  finished <- FALSE
  on.exit(if (!finished) stop_backend(BPPARAM))
  result <- tryCatch(code,
    interrupt = function(condition) {
      stop_backend(BPPARAM)
      finished <<- TRUE
      stop(stopped_condition("were interrupted", BPPARAM, started_here, kept()))
    },
    error = function(condition) {
      stop_backend(BPPARAM)
      finished <<- TRUE
      # The interrupt handler's own error comes here too, already in words.
      if (is_worker_error(condition) || inherits(condition, "zelvo_stopped")) stop(condition)
      stop(stopped_condition(stop_reason(condition), BPPARAM, started_here, kept()))
    }
  )
  finished <- TRUE
  result
}

# An error the workers sent back (a remote error inside BiocParallel's list
# of errors) rather than a failure of the manager's own loop.
is_worker_error <- function(condition) {
  inherits(condition, c("bplist_error", "remote_error"))
}

stop_reason <- function(condition) {
  message <- conditionMessage(condition)
  if (grepl("time limit", message)) {
    return(sprintf("stopped: %s", sub("\\s+$", "", message)))
  }
  if (inherits(condition, "worker_comm_error") ||
    grepl("environment subassignment", message, fixed = TRUE)) {
    return(paste(
      "stopped when the wait for their results was cut short (by a time limit set with",
      "setTimeLimit(), or by a worker that died)"
    ))
  }
  sprintf("stopped: %s", sub("\\s+$", "", message))
}

stopped_condition <- function(reason, BPPARAM, started_here, kept) {
  message <- sprintf(
    "The distance fits on the %s workers %s. Every worker this run started on this machine has been stopped%s.%s",
    class(BPPARAM)[1], reason,
    if (started_here) "" else ", and so has the back end (start it again with BiocParallel::bpstart())",
    if (nzchar(kept)) paste0(" ", kept) else ""
  )
  structure(class = c("zelvo_stopped", "error", "condition"),
    list(message = message, call = NULL)
  )
}

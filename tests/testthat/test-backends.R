# BiocParallel back ends: a batch scheduler's workers (batchtools, here with
# forked jobs on this machine) give the threaded matrix; a run on socket
# workers cut short by a time limit or an interrupt ends with one message
# and leaves no worker process behind; a socket port already in use is
# replaced by another.

gst_set <- function(n) {
  as_sequence_set(realdata_path("families", "gst", "gst_bb30014.fasta"))[seq_len(n)]
}

small_set <- function() {
  s <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  lapply(s[1:4], function(x) x[1:50])
}

test_that("batchtools jobs give the threaded matrix", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  threaded <- tkf_distances(small_set(), mu = 0.002, threads = 2, progress = FALSE)
  registry <- tempfile("zelvo-registry-")
  param <- BiocParallel::BatchtoolsParam(
    workers = 2, cluster = "multicore",
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = registry)
  )
  batch <- suppressMessages(tkf_distances(small_set(), mu = 0.002, BPPARAM = param,
                                          progress = FALSE))
  expect_identical(batch, threaded)
  # The registry was made and removed by the run.
  expect_false(dir.exists(registry))
})

test_that("a time limit or an interrupt on socket workers gives one message and no stray worker", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  # The workers wait before their chunks for longer than the stop takes to
  # come, so the stop always comes first.
  set <- gst_set(44)
  before <- session_processes()
  killer <- NULL
  stop_by <- list(
    "time limit" = function() setTimeLimit(elapsed = 2.5, transient = TRUE),
    # SIGINT to this process alone, as Ctrl-C would send it (without reaching
    # the workers, which a terminal would interrupt too), from a shell that is
    # ended afterwards, so that no signal can arrive later.
    "interrupt" = function() {
      killer <<- as.integer(system(sprintf("(sleep 2.5; kill -INT %d) > /dev/null 2>&1 & echo $!",
                                           Sys.getpid()), intern = TRUE))
    }
  )
  for (how in names(stop_by)) {
    shown <- character(0)
    stopped <- withCallingHandlers(
      tryCatch(
        when_on_backend(stop_by[[how]],
          with_waiting_workers(
            tkf_distances(set, mu = 0.002, progress = FALSE, BPPARAM = BiocParallel::SnowParam(2))
          )
        ),
        error = function(e) e
      ),
      message = function(m) shown <<- c(shown, conditionMessage(m)),
      warning = function(w) shown <<- c(shown, conditionMessage(w))
    )
    setTimeLimit()
    if (!is.null(killer)) tools::pskill(killer)
    expect_s3_class(stopped, "zelvo_stopped")
    expect_match(conditionMessage(stopped), if (how == "time limit") "time limit" else "interrupted",
                 label = how)
    expect_match(conditionMessage(stopped), "has been stopped", label = how)
    expect_identical(shown, character(0), label = how)
    # Right away, not after the workers' chunks would have finished.
    if (!anyNA(before)) expect_identical(session_processes(), before, label = how)
  }
  # R is as usable as before.
  expect_identical(tkf_distances(small_set(), mu = 0.002, progress = FALSE, threads = 1),
                   tkf_distances(small_set(), mu = 0.002, progress = FALSE, threads = 2))
})

test_that("a back end started by the user is stopped too when its run is cut short", {
  skip_if_not_installed("BiocParallel")
  param <- BiocParallel::SnowParam(2)
  # Started as the user would, but on a port that is free now: the port
  # SnowParam drew may be in use on this machine.
  Zelvo:::start_backend(param)
  on.exit(if (BiocParallel::bpisup(param)) BiocParallel::bpstop(param))
  before <- session_processes()
  stopped <- tryCatch({
    when_on_backend(function() setTimeLimit(elapsed = 1.5, transient = TRUE),
      with_waiting_workers(tkf_distances(gst_set(44), mu = 0.002, progress = FALSE, BPPARAM = param))
    )
  }, error = function(e) e)
  setTimeLimit()
  expect_s3_class(stopped, "zelvo_stopped")
  expect_match(conditionMessage(stopped), "bpstart")
  expect_false(BiocParallel::bpisup(param))
  # Its two workers are gone with it.
  if (!anyNA(before)) expect_length(setdiff(before, session_processes()), 2L)
})

test_that("socket workers load Zelvo from the private library the session loaded it from", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  # A copy of the installed package in a library of its own, and a child R
  # whose library paths hold every other package but no Zelvo.
  private <- tempfile("zelvo-library-")
  dir.create(private)
  on.exit(unlink(private, recursive = TRUE))
  file.copy(system.file(package = "Zelvo"), private, recursive = TRUE)
  others <- Filter(function(p) !dir.exists(file.path(p, "Zelvo")), .libPaths())
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("library(Zelvo, lib.loc = '%s')", private),
    "s <- lapply(as_sequence_set(system.file('extdata', 'lysozyme_stewart.fasta', package = 'Zelvo'))[1:3], function(x) x[1:40])",
    "d <- tkf_distances(s, mu = 0.002, progress = FALSE, BPPARAM = BiocParallel::SnowParam(2))",
    "stopifnot(identical(d, tkf_distances(s, mu = 0.002, progress = FALSE, threads = 1)))",
    "cat('same matrix\n')"
  ), script)
  output <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE, stderr = TRUE,
                    env = c("R_LIBS=", sprintf("R_LIBS_USER=%s", file.path(private, "none")),
                            sprintf("R_LIBS_SITE=%s", paste(others, collapse = .Platform$path.sep))))
  expect_true("same matrix" %in% output, label = paste(output, collapse = "\n"))
})

test_that("socket workers whose port is in use start on another port", {
  skip_if_not_installed("BiocParallel")
  threaded <- tkf_distances(small_set(), mu = 0.002, threads = 2, progress = FALSE)
  param <- BiocParallel::SnowParam(2)
  taken <- param$port
  # Another session's manager listening on the port this one drew (or, if
  # the port is already in use on this machine, whatever holds it).
  other_session <- tryCatch(serverSocket(taken), error = function(e) NULL)
  if (!is.null(other_session)) on.exit(close(other_session))
  before <- session_processes()
  expect_identical(tkf_distances(small_set(), mu = 0.002, BPPARAM = param, progress = FALSE),
                   threaded)
  expect_false(identical(param$port, taken))
  if (!anyNA(before)) expect_identical(session_processes(), before)
})

test_that("errors raised on the workers reach the user unchanged, the workers stopped", {
  skip_if_not_installed("BiocParallel")
  param <- BiocParallel::SnowParam(2)
  before <- session_processes()
  failed <- tryCatch(
    Zelvo:::run_on_backend(param, started_here = TRUE, {
      Zelvo:::start_backend(param)
      BiocParallel::bplapply(1:2, function(i) stop("a worker's own failure"), BPPARAM = param)
    }),
    error = function(e) e
  )
  expect_false(inherits(failed, "zelvo_stopped"))
  expect_match(conditionMessage(failed), "a worker's own failure")
  expect_false(BiocParallel::bpisup(param))
  if (!anyNA(before)) expect_identical(session_processes(), before)
})

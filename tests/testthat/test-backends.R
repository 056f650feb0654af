# BiocParallel back ends: a batch scheduler's workers (batchtools, here with
# forked jobs on this machine) give the threaded matrix; a run on socket
# workers cut short by a time limit or an interrupt ends with one message
# and leaves no worker process behind; a socket port already in use is
# replaced by another.

gst_set <- function(n) {
  as_sequence_set(realdata_path("families", "gst", "gst_bb30014.fasta"))[seq_len(n)]
}

# The 44 GSTs twice over (3828 pairs) under TKF92HG with eight rate
# categories: some eight seconds of work for two workers, however fast the
# kernels.
slow_run <- function(BPPARAM) {
  set <- gst_set(44)
  set <- c(set, stats::setNames(set, paste0(names(set), "_copy")))
  tkf_distances(set, "TKF92HG", mu = 0.002, r = 0.5, Ps = 0.5, Kf = 2, gamma_shape = 0.5,
                gamma_categories = 8, progress = FALSE, BPPARAM = BPPARAM)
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
        {
          stop_by[[how]]()
          slow_run(BiocParallel::SnowParam(2))
        },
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
  BiocParallel::bpstart(param)
  on.exit(if (BiocParallel::bpisup(param)) BiocParallel::bpstop(param))
  before <- session_processes()
  stopped <- tryCatch({
    setTimeLimit(elapsed = 1.5, transient = TRUE)
    slow_run(param)
  }, error = function(e) e)
  setTimeLimit()
  expect_s3_class(stopped, "zelvo_stopped")
  expect_match(conditionMessage(stopped), "bpstart")
  expect_false(BiocParallel::bpisup(param))
  # Its two workers are gone with it.
  if (!anyNA(before)) expect_length(setdiff(before, session_processes()), 2L)
})

test_that("socket workers whose port is in use start on another port", {
  skip_if_not_installed("BiocParallel")
  threaded <- tkf_distances(small_set(), mu = 0.002, threads = 2, progress = FALSE)
  param <- BiocParallel::SnowParam(2)
  taken <- param$port
  # Another session's manager listening on the port this one drew.
  other_session <- serverSocket(taken)
  on.exit(close(other_session))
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

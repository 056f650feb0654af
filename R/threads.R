# The number of threads a run may use, and the check of a given count.

#' The number of threads R may use
#'
#' The default of `threads` in [tkf_distances()] and [tkf_shared_model()]:
#' the cores this process may run on, as [parallelly::availableCores()]
#' counts them (the CPU affinity mask that `taskset` or a container sets,
#' cgroup CPU sets and quotas, the option `mc.cores`, and the allocations
#' of SLURM, SGE, LSF and PBS), bounded further by the environment
#' variables `MC_CORES` and `OMP_THREAD_LIMIT`, and 2 under `R CMD check`
#' when `_R_CHECK_LIMIT_CORES_` is set.
#'
#' @return A whole number, at least 1.
#' @examples
#' zelvo_threads()
#' @export
zelvo_threads <- function() {
  cores <- suppressWarnings(tryCatch(
    as.integer(parallelly::availableCores()),
    error = function(e) parallel::detectCores(logical = TRUE)
  ))
  if (length(cores) != 1L || is.na(cores) || cores < 1) cores <- 1L
  environment_limits <- Sys.getenv(c(
    "MC_CORES", "OMP_THREAD_LIMIT", "SLURM_CPUS_PER_TASK", "NSLOTS", "LSB_DJOB_NUMPROC",
    "PBS_NUM_PPN"
  ))
  limits <- suppressWarnings(as.integer(c(getOption("mc.cores"), environment_limits)))
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
    !identical(toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_")), "FALSE")) {
    limits <- c(limits, 2L)
  }
  limits <- limits[!is.na(limits) & limits >= 1]
  as.integer(min(c(cores, limits)))
}

check_threads <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
    threads != round(threads) || threads > 4096) {
    stop("`threads` must be a whole number from 1 to 4096.", call. = FALSE)
  }
  as.integer(threads)
}


# Progress of one long call (a fit, an alignment): a spinner with the count
# of steps done and the time taken, which cli shows only once the call has
# run for a couple of seconds (its option cli.progress_show_after) and
# clears when the call returns. The native routine calls the function this
# gives with the count so far.

call_progress <- function(enabled, label, unit, envir = parent.frame()) {
  if (!enabled) {
    return(NULL)
  }
  # Most calls end long before cli would show anything, and a bar costs
  # more to make than a short fit takes: it is made by the first report
  # after a quarter of a second (or after cli's own delay, if shorter), so
  # that a quick call never makes one.
  delay <- min(bar_delay, getOption("cli.progress_show_after", 2))
  started <- proc.time()[["elapsed"]]
  bar <- NULL
  function(done) {
    if (is.null(bar)) {
      if (proc.time()[["elapsed"]] - started < delay) {
        return(invisible())
      }
      bar <<- cli::cli_progress_bar(
        total = NA, clear = TRUE, .envir = envir,
        format = paste0("{cli::pb_spin} ", label, ": {cli::pb_current} ", unit, " | {cli::pb_elapsed}")
      )
    }
    cli::cli_progress_update(id = bar, set = done, .envir = envir)
    invisible()
  }
}

bar_delay <- 0.25

# Progress of one long call (a fit, an alignment): a spinner with the count
# of steps done and the time taken, which cli shows only once the call has
# run for a couple of seconds (its option cli.progress_show_after) and
# clears when the call returns. The native routine calls the function this
# gives with the count so far.

call_progress <- function(enabled, label, unit, envir = parent.frame()) {
  if (!enabled) {
    return(NULL)
  }
  bar <- cli::cli_progress_bar(
    total = NA, clear = TRUE, .envir = envir,
    format = paste0("{cli::pb_spin} ", label, ": {cli::pb_current} ", unit, " | {cli::pb_elapsed}")
  )
  function(done) {
    cli::cli_progress_update(id = bar, set = done, .envir = envir)
    invisible()
  }
}

# Where the benchmarks find the real protein data (the folder realdata of
# shared/, beside the repository, or ZELVO_REALDATA), and a plain stop that
# names the file a benchmark needs when it is not there. Sourced by the
# benchmarks, which run from the repository's root.
realdata_root <- function() {
  given <- Sys.getenv("ZELVO_REALDATA")
  if (nzchar(given)) given else file.path("..", "shared", "realdata")
}

# The path of a file (or, with `suffixes`, of files sharing a stem) of the
# real data; an error naming what is missing and how to give it.
bench_data <- function(..., suffixes = "") {
  relative <- file.path(...)
  path <- file.path(realdata_root(), relative)
  missing <- paste0(path, suffixes)[!file.exists(paste0(path, suffixes))]
  if (length(missing) > 0L) {
    stop(sprintf(
      paste(
        "This benchmark needs the real protein data file%s %s (the realdata folder of",
        "shared/, whose README gives the sources), but %s not there. Set ZELVO_REALDATA",
        "to the realdata folder, or run from the repository's root with shared/ beside it."
      ),
      if (length(missing) > 1L) "s" else "",
      paste0("'", missing, "'", collapse = ", "),
      if (length(missing) > 1L) "they are" else "it is"
    ), call. = FALSE)
  }
  path
}

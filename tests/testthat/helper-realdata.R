# Where the real protein data sets live: ZELVO_REALDATA when it names an
# existing folder (the full collection), else the subset copied into
# fixtures/realdata, which holds every file the tests read.
realdata_root <- function() {
  candidates <- c(Sys.getenv("ZELVO_REALDATA"),
                  testthat::test_path("fixtures", "realdata"))
  root <- Filter(function(p) nzchar(p) && dir.exists(p), candidates)
  if (length(root) == 0) NA_character_ else normalizePath(root[[1]])
}

# A path inside the real data sets; skips the calling test when they are not
# available.
realdata_path <- function(...) {
  root <- realdata_root()
  if (is.na(root)) testthat::skip("real protein data not available")
  file.path(root, ...)
}

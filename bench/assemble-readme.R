# Puts every benchmark's results file into bench/README.md: the text
# between
#   <!-- results: <name> -->
# and
#   <!-- end results: <name> -->
# is replaced by bench/results/<name>.md (or a note that the benchmark has
# not run on this checkout). A section is added by writing the two markers
# where it belongs; the rest of the README is left as it stands.
#
# Usage: Rscript bench/assemble-readme.R [README] [results directory]
args <- commandArgs(trailingOnly = TRUE)
readme <- if (length(args) >= 1) args[[1]] else file.path("bench", "README.md")
results <- if (length(args) >= 2) args[[2]] else
  Sys.getenv("ZELVO_BENCH_RESULTS", file.path("bench", "results"))

assemble <- function(lines, results) {
  begin <- grep("^<!-- results: [A-Za-z0-9_.-]+ -->$", lines)
  out <- character()
  at <- 1L
  for (b in begin) {
    name <- sub("^<!-- results: ([A-Za-z0-9_.-]+) -->$", "\\1", lines[[b]])
    end_marker <- paste0("<!-- end results: ", name, " -->")
    e <- which(lines == end_marker & seq_along(lines) > b)
    if (length(e) == 0) stop("bench README: no '", end_marker, "' after line ", b)
    file <- file.path(results, paste0(name, ".md"))
    body <- if (file.exists(file)) readLines(file) else
      paste0("(`", name, "` has not run on this checkout: `make bench` writes it.)")
    out <- c(out, lines[at:b], "", body, "", end_marker)
    at <- e[[1]] + 1L
  }
  if (at <= length(lines)) out <- c(out, lines[at:length(lines)])
  out
}

writeLines(assemble(readLines(readme), results), readme)

# Runs a benchmark that only prints (an R script or a program) and keeps
# what it printed, with the statement of the machine, as
# bench/results/<name>.md for bench/assemble-readme.R.
#
# Usage: Rscript bench/record.R <name> <command> [arguments...]
#   e.g. Rscript bench/record.R shared Rscript bench/shared.R
source(file.path("bench", "report.R"))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: Rscript bench/record.R <name> <command> [arguments...]")
name <- args[[1]]
command <- args[[2]]
if (identical(command, "Rscript")) command <- file.path(R.home("bin"), "Rscript")
output <- system2(command, args[-(1:2)], stdout = TRUE)
status <- attr(output, "status")
write_bench_result(name, c("```", output, "```"))
if (!is.null(status) && status != 0) quit(status = status)

# Reading a sample of alignments drawn from the posterior: the most frequent
# alignment, and for each of its columns the share of the draws that hold
# that column. The share is a Monte Carlo estimate of the column's posterior
# probability: for a pair column (i, j) that residue i is aligned with
# residue j, for a gap column that the residue in it has no partner, which
# are the quantities the confidence line of an alignment shows exactly.

# The identity of each column of a two-row alignment: "i:j" for a pair,
# "i:-" and "-:j" for a residue without a partner.
sampled_column_keys <- function(alignment) {
  first <- alignment[1, ] != "-"
  second <- alignment[2, ] != "-"
  i <- cumsum(first)
  j <- cumsum(second)
  ifelse(first & second, paste0(i, ":", j), ifelse(first, paste0(i, ":-"), paste0("-:", j)))
}

# The most frequent alignment of a sample, how often it was drawn, and the
# share of draws holding each of its columns.
sample_summary <- function(x) {
  if (length(x) == 0L) {
    return(NULL)
  }
  keys <- lapply(x, sampled_column_keys)
  whole <- vapply(keys, paste, character(1), collapse = " ")
  counts <- sort(table(whole), decreasing = TRUE)
  top <- match(names(counts)[1], whole)
  columns <- table(unlist(lapply(keys, unique)))
  list(
    alignment = x[[top]],
    count = as.integer(counts[[1]]),
    distinct = length(counts),
    support = as.numeric(columns[keys[[top]]]) / length(x),
    gap = x[[top]][1, ] == "-" | x[[top]][2, ] == "-"
  )
}

#' Print or plot alignments drawn from the posterior
#'
#' `print()` shows how many distinct alignments were drawn and the most
#' frequent one, wrapped like [print.tkf_alignment()], with a support line:
#' for each column, the share of the draws that hold it (in deciles, 9
#' meaning 0.9 or more). `plot()` draws that share along the most frequent
#' alignment, pair columns and gap columns apart; with many draws it
#' approaches the column's posterior probability, which [tkf_align()] gives
#' exactly.
#'
#' @param x Alignments from [tkf_sample_alignments()].
#' @param width Columns per block.
#' @param main Title.
#' @param ... Passed on to [graphics::plot()] (`plot()`); not used (`print()`).
#' @return `x`, invisibly.
#' @examples
#' aln <- tkf_align("MKVLAAGIVALLA", "MKVSAGIVALA", "TKF91", distance = 40, mu = 0.02)
#' draws <- tkf_sample_alignments(aln, 200)
#' draws
#' plot(draws)
#' @name tkf_alignment_samples-methods
NULL

#' @rdname tkf_alignment_samples-methods
#' @export
print.tkf_alignment_samples <- function(x, width = 60, ...) {
  width <- check_number(width, "width", function(w) w >= 1, "a single positive number")
  summary <- sample_summary(x)
  cat(sprintf(
    "%d alignments drawn from the %s posterior, %d distinct\n", length(x),
    attr(x, "model"), if (is.null(summary)) 0L else summary$distinct
  ))
  if (is.null(summary)) {
    return(invisible(x))
  }
  cat(sprintf("most frequent (%d of %d):\n", summary$count, length(x)))
  alignment <- summary$alignment
  n <- ncol(alignment)
  if (n == 0L) {
    cat("(empty alignment)\n")
    return(invisible(x))
  }
  names <- attr(x, "names_of_sequences")
  if (is.null(names)) names <- rownames(alignment)
  labels <- format(c(names, "support"))
  digits <- as.character(pmin(9L, floor(summary$support * 10 + 1e-9)))
  for (start in seq(1L, n, by = width)) {
    cols <- start:min(n, start + width - 1L)
    cat("\n")
    cat(labels[1], " ", paste(alignment[1, cols], collapse = ""), "\n", sep = "")
    cat(labels[2], " ", paste(alignment[2, cols], collapse = ""), "\n", sep = "")
    cat(labels[3], " ", paste(digits[cols], collapse = ""), "\n", sep = "")
  }
  cat("\nsupport: share of the draws that hold each column, in deciles (9: 0.9 or more)\n")
  invisible(x)
}

#' @rdname tkf_alignment_samples-methods
#' @export
plot.tkf_alignment_samples <- function(x, main = NULL, ...) {
  summary <- sample_summary(x)
  if (is.null(summary) || ncol(summary$alignment) == 0L) {
    stop("There are no alignment columns to plot.", call. = FALSE)
  }
  if (is.null(main)) {
    main <- sprintf(
      "Share of %d %s draws holding each column of the most frequent alignment",
      length(x), attr(x, "model")
    )
  }
  column <- seq_along(summary$support)
  colours <- ifelse(summary$gap, "darkorange", "black")
  graphics::plot(column, summary$support,
    type = "l", col = "grey60", ylim = c(0, 1), xlab = "column of the most frequent alignment",
    ylab = "share of the draws holding the column", main = main, ...
  )
  graphics::points(column, summary$support, pch = 19, cex = 0.6, col = colours)
  graphics::legend("bottomright",
    legend = c("aligned pair", "residue without a partner"),
    col = c("black", "darkorange"), pch = 19, bg = "white", cex = 0.85
  )
  invisible(x)
}

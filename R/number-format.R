# Tables of numbers for the console, one number format per column: every
# number of a column is written with `digits` significant digits in fixed
# notation, or, when the column holds a value too small or too large for
# that to stay short, every number of it in scientific notation. A column
# then reads down at a glance, where R's print() lets one small value push
# a whole column into padded fixed decimals or exponents.

format_number_column <- function(x, digits) {
  finite <- x[is.finite(x) & x != 0]
  scientific <- length(finite) > 0L && (min(abs(finite)) < 1e-4 || max(abs(finite)) >= 1e6)
  text <- if (scientific) {
    formatC(x, digits = digits - 1L, format = "e")
  } else {
    # Rounded to the significant digits first, so that "fg" never switches
    # notation; "#" keeps the trailing zeros that show the digits.
    formatC(signif(x, digits), digits = digits, format = "fg", flag = "#")
  }
  # A number whose digits end at the point needs no point.
  text <- sub("\\.$", "", trimws(text))
  text[is.na(x)] <- "NA"
  text[is.infinite(x)] <- ifelse(x[is.infinite(x)] > 0, "Inf", "-Inf")
  text
}

# The character matrix of a numeric matrix, column by column.
format_number_table <- function(table, digits = 4L) {
  text <- vapply(seq_len(ncol(table)), function(j) format_number_column(table[, j], digits),
    character(nrow(table)))
  text <- matrix(text, nrow = nrow(table), dimnames = dimnames(table))
  text
}

print_number_table <- function(table, digits = 4L) {
  print(format_number_table(table, digits), quote = FALSE, right = TRUE)
  invisible(table)
}

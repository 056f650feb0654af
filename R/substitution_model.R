# Substitution models: the one-PAM-unit probability matrix and the residue
# frequencies that the pair models combine with their indel process.
#
# A model is a plain list of class "zelvo_substitution_model". Its `matrix`
# is P(1), the probability that residue i has become residue j after one PAM
# unit, i.e. 0.01 expected substitutions per site at equilibrium. The native
# code raises it to a real distance t (in PAM units) through its eigen
# decomposition, so P(1) must be a proper stochastic matrix and, for P(t) to
# stay real, should come from a reversible rate matrix, as the bundled ones
# and those read by read_paml_model() do.
#
# PAML's amino-acid files give a reversible model as exchangeabilities S
# (symmetric, lower triangle only) and equilibrium frequencies pi. The rate
# matrix is Q_ij = S_ij pi_j off the diagonal with rows summing to 0. Because
# pi_i Q_ij = pi_j Q_ji, the similarity transform Pi^(1/2) Q Pi^(-1/2) is
# symmetric, so exp(Q) is computed from a symmetric eigen decomposition, which
# is real and well conditioned, without any matrix-exponential package.

#' The amino-acid alphabet
#'
#' The 20 standard amino acids in the order used throughout the package
#' (PAML's order): A R N D C Q E G H I L K M F P S T W Y V. A residue's code is
#' its 0-based position here, so A is 0 and V is 19. Rows and columns of the
#' bundled substitution matrices follow this order.
#'
#' @format A character vector of 20 upper-case one-letter codes.
#' @examples
#' zelvo_alphabet
#' match("W", zelvo_alphabet) - 1L  # the code of tryptophan
#' @export
zelvo_alphabet <- c(
  "A", "R", "N", "D", "C", "Q", "E", "G", "H", "I",
  "L", "K", "M", "F", "P", "S", "T", "W", "Y", "V"
)

# Tolerance for row sums of the matrix and the sum of the frequencies: loose
# enough for matrices typed from printed tables, tight enough to catch a
# transposed (column-stochastic) or unnormalised matrix.
stochastic_tolerance <- 1e-6

#' Create a substitution model
#'
#' Validates a one-PAM-unit substitution probability matrix and its
#' equilibrium frequencies and bundles them into a model object that the
#' likelihood and distance functions accept.
#'
#' A 20 x 20 matrix is taken to be over [zelvo_alphabet], in that order; if it
#' has row or column names they must be exactly that alphabet. For another
#' size the alphabet is taken from the row names, else the names of
#' `frequencies`, else the codes `"0"`, `"1"`, ....
#'
#' @param matrix A square numeric matrix: entry (i, j) is the probability that
#'   residue i is replaced by residue j in one PAM unit. Entries must be
#'   finite and non-negative and each row must sum to 1 (within 1e-6).
#' @param frequencies A numeric vector of equilibrium residue frequencies, one
#'   per row of `matrix`, all positive, summing to 1 (within 1e-6).
#' @param name An optional label (a single string) shown when printing.
#' @return A list of class `"zelvo_substitution_model"` with elements
#'   `matrix` (double matrix with dimnames), `frequencies` (named double),
#'   `alphabet` (character) and `name` (string or `NULL`).
#' @seealso [read_paml_model()] to build one from a PAML rate file, and the
#'   bundled models [dayhoff], [jtt], [wag], [lg].
#' @examples
#' # A two-state model that changes state with probability 0.01 per unit.
#' two_state <- substitution_model(
#'   matrix(c(0.99, 0.01, 0.01, 0.99), 2, dimnames = list(c("a", "b"), NULL)),
#'   frequencies = c(0.5, 0.5),
#'   name = "toy"
#' )
#' two_state
#'
#' # The bundled Dayhoff model passes its own validation.
#' substitution_model(dayhoff$matrix, dayhoff$frequencies, name = "Dayhoff")
#' @export
substitution_model <- function(matrix, frequencies, name = NULL) {
  matrix <- check_probability_matrix(matrix)
  n <- nrow(matrix)
  frequencies <- check_frequencies(frequencies, n)
  if (!is.null(name) && !(is.character(name) && length(name) == 1L && !is.na(name))) {
    stop("`name` must be NULL or a single string.", call. = FALSE)
  }

  alphabet <- model_alphabet(matrix, frequencies)
  dimnames(matrix) <- list(alphabet, alphabet)
  names(frequencies) <- alphabet

  structure(
    list(matrix = matrix, frequencies = frequencies, alphabet = alphabet, name = name),
    class = "zelvo_substitution_model"
  )
}

check_probability_matrix <- function(matrix) {
  if (!is.matrix(matrix) || !is.numeric(matrix)) {
    stop("`matrix` must be a numeric matrix.", call. = FALSE)
  }
  if (nrow(matrix) != ncol(matrix)) {
    stop(sprintf("`matrix` must be square, but it is %d x %d.", nrow(matrix), ncol(matrix)),
      call. = FALSE
    )
  }
  if (nrow(matrix) < 1L) {
    stop("`matrix` must have at least one row and column.", call. = FALSE)
  }
  storage.mode(matrix) <- "double"

  bad <- which(!is.finite(matrix), arr.ind = TRUE)
  if (nrow(bad) > 0L) {
    stop(sprintf(
      "`matrix` must be finite, but entry [%d, %d] is %s.",
      bad[1, 1], bad[1, 2], format(matrix[bad[1, , drop = FALSE]])
    ), call. = FALSE)
  }
  bad <- which(matrix < 0, arr.ind = TRUE)
  if (nrow(bad) > 0L) {
    stop(sprintf(
      "`matrix` must be non-negative (it holds probabilities), but entry [%d, %d] is %s.",
      bad[1, 1], bad[1, 2], format(matrix[bad[1, , drop = FALSE]])
    ), call. = FALSE)
  }
  row_sums <- rowSums(matrix)
  off <- which(abs(row_sums - 1) > stochastic_tolerance)
  if (length(off) > 0L) {
    stop(sprintf(
      "Each row of `matrix` must sum to 1 (within %g), but row %d sums to %.10g.",
      stochastic_tolerance, off[1], row_sums[off[1]]
    ), call. = FALSE)
  }
  matrix
}

check_frequencies <- function(frequencies, n) {
  if (!is.numeric(frequencies)) {
    stop("`frequencies` must be a numeric vector.", call. = FALSE)
  }
  frequency_names <- names(frequencies)
  frequencies <- as.double(frequencies)
  names(frequencies) <- frequency_names
  if (length(frequencies) != n) {
    stop(sprintf(
      "`frequencies` must have one entry per row of `matrix` (%d), but it has %d.",
      n, length(frequencies)
    ), call. = FALSE)
  }
  bad <- which(!is.finite(frequencies) | frequencies <= 0)
  if (length(bad) > 0L) {
    stop(sprintf(
      "`frequencies` must be positive and finite, but entry %d is %s.",
      bad[1], format(frequencies[[bad[1]]])
    ), call. = FALSE)
  }
  total <- sum(frequencies)
  if (abs(total - 1) > stochastic_tolerance) {
    stop(sprintf(
      "`frequencies` must sum to 1 (within %g), but they sum to %.10g.",
      stochastic_tolerance, total
    ), call. = FALSE)
  }
  frequencies
}

# The residue labels of a model. Sequences are coded by position in
# zelvo_alphabet, so a 20 x 20 matrix labelled in some other order (say
# alphabetically by letter) would silently pair the wrong residues: refuse it.
model_alphabet <- function(matrix, frequencies) {
  n <- nrow(matrix)
  labels <- list(
    "row names of `matrix`" = rownames(matrix),
    "column names of `matrix`" = colnames(matrix),
    "names of `frequencies`" = names(frequencies)
  )
  labels <- labels[!vapply(labels, is.null, logical(1))]

  expected <- if (n == length(zelvo_alphabet)) {
    zelvo_alphabet
  } else if (length(labels) > 0L) {
    labels[[1]]
  } else {
    as.character(seq_len(n) - 1L)
  }
  for (what in names(labels)) {
    if (!identical(as.character(labels[[what]]), expected)) {
      stop(sprintf(
        "The %s must be %s, in that order.",
        what, paste(expected, collapse = " ")
      ), call. = FALSE)
    }
  }
  expected
}

# Expected number of substitutions per site in one step of the matrix, at
# equilibrium: sum_i pi_i (1 - P_ii). It is 0.01 for a PAM1 matrix.
expected_substitutions <- function(model) {
  sum(model$frequencies * (1 - diag(model$matrix)))
}

#' @export
print.zelvo_substitution_model <- function(x, ...) {
  n <- length(x$alphabet)
  label <- if (is.null(x$name)) "" else paste0(": ", x$name)
  cat(sprintf("<substitution model%s>\n", label))
  cat(sprintf("%d residues: %s\n", n, paste(x$alphabet, collapse = " ")))
  cat(sprintf(
    "one PAM unit: mean diagonal %.6f, expected substitutions per site %.6f\n",
    mean(diag(x$matrix)), expected_substitutions(x)
  ))
  invisible(x)
}

#' Read a PAML amino-acid rate file
#'
#' Reads a reversible amino-acid model in PAML's `.dat` format (as in PAML's
#' `dat/` directory: `dayhoff.dat`, `jones.dat`, `wag.dat`, `lg.dat`, ...) and
#' converts it into a one-PAM-unit substitution probability matrix.
#'
#' The file starts with the lower triangle of the symmetric exchangeabilities
#' S_ij (190 numbers: one in the second row, up to 19 in the twentieth), then
#' the 20 equilibrium frequencies pi_j, all in the order of [zelvo_alphabet].
#' Whitespace and line breaks between the numbers do not matter; everything
#' after the 210th number is ignored. The frequencies are first rescaled to
#' sum to exactly 1. The rate matrix is Q_ij = S_ij pi_j off the diagonal,
#' with rows summing to 0, scaled so that the expected rate
#' -sum_i pi_i Q_ii is 0.01: one PAM unit is 0.01 expected substitutions per
#' site. The returned matrix is the matrix exponential exp(Q).
#'
#' @param path Path of the `.dat` file.
#' @param name Label stored in the model.
#' @return A `"zelvo_substitution_model"` (see [substitution_model()]).
#' @examples
#' paml_file <- "/usr/lib/paml/data/dat/wag.dat"
#' if (file.exists(paml_file)) {
#'   wag_model <- read_paml_model(paml_file, name = "WAG")
#'   print(wag_model)
#' }
#'
#' # The "Poisson" model (all exchangeabilities equal, uniform frequencies)
#' # written in the same format.
#' triangle <- vapply(1:19, function(i) paste(rep("1", i), collapse = " "), "")
#' path <- tempfile(fileext = ".dat")
#' writeLines(c(triangle, "", paste(rep("0.05", 20), collapse = " "), "", "notes"), path)
#' poisson <- read_paml_model(path, name = "Poisson")
#' poisson
#' # Every residue is kept with probability 1/20 + 19/20 * exp(-(20/19) * 0.01).
#' all.equal(unname(diag(poisson$matrix)), rep(1/20 + 19/20 * exp(-(20/19) * 0.01), 20))
#' @export
read_paml_model <- function(path, name = basename(path)) {
  numbers <- read_paml_numbers(path)
  rates <- paml_rate_matrix(numbers$exchangeabilities, numbers$frequencies)
  probabilities <- reversible_expm(rates, numbers$frequencies)
  substitution_model(probabilities, numbers$frequencies, name = name)
}

# The first 210 numbers of a PAML amino-acid file: the symmetric
# exchangeability matrix (filled from its lower triangle, zero diagonal) and
# the frequencies, rescaled to sum to 1. Reading stops at the first word that
# is not a number (the notes after the data).
read_paml_numbers <- function(path, n = length(zelvo_alphabet)) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop("`path` must be a single file path.", call. = FALSE)
  }
  if (!file.exists(path) || dir.exists(path)) {
    stop(sprintf("PAML model file '%s' does not exist.", path), call. = FALSE)
  }
  lines <- tryCatch(
    suppressWarnings(readLines(path, warn = FALSE)),
    error = function(e) {
      stop(sprintf("Cannot read PAML model file '%s': %s", path, conditionMessage(e)),
        call. = FALSE
      )
    }
  )

  n_exchangeabilities <- n * (n - 1L) / 2L
  needed <- n_exchangeabilities + n
  tokens <- unlist(strsplit(trimws(lines), "[[:space:]]+"), use.names = FALSE)
  tokens <- tokens[nzchar(tokens)]
  values <- suppressWarnings(as.numeric(tokens))
  first_word <- match(TRUE, is.na(values))
  count <- if (is.na(first_word)) length(values) else first_word - 1L
  if (count < needed) {
    stop(sprintf(
      "PAML model file '%s' has %d numbers before its notes; a %d-residue model needs %d (%d exchangeabilities and %d frequencies).",
      path, count, n, needed, n_exchangeabilities, n
    ), call. = FALSE)
  }
  values <- values[seq_len(needed)]
  if (any(!is.finite(values)) || any(values < 0)) {
    stop(sprintf("PAML model file '%s' has negative or non-finite numbers in its data.", path),
      call. = FALSE
    )
  }

  exchangeabilities <- matrix(0, n, n)
  # PAML writes the lower triangle row by row; R fills the upper triangle of
  # a matrix column by column, which is the same sequence of pairs.
  exchangeabilities[upper.tri(exchangeabilities)] <- values[seq_len(n_exchangeabilities)]
  exchangeabilities <- exchangeabilities + t(exchangeabilities)

  frequencies <- values[n_exchangeabilities + seq_len(n)]
  if (any(frequencies <= 0)) {
    stop(sprintf("PAML model file '%s' has a frequency that is not positive.", path),
      call. = FALSE
    )
  }
  list(exchangeabilities = exchangeabilities, frequencies = frequencies / sum(frequencies))
}

# The reversible rate matrix Q_ij = S_ij pi_j (i != j), rows summing to 0,
# scaled to `rate` expected substitutions per unit time at equilibrium.
paml_rate_matrix <- function(exchangeabilities, frequencies, rate = 0.01) {
  rates <- exchangeabilities * rep(frequencies, each = length(frequencies))
  diag(rates) <- 0
  diag(rates) <- -rowSums(rates)
  total <- -sum(frequencies * diag(rates))
  if (!(total > 0)) {
    stop("The exchangeabilities are all zero: the model never substitutes.", call. = FALSE)
  }
  rates * (rate / total)
}

# exp(t Q) for a reversible rate matrix Q with stationary frequencies pi.
# A = Pi^(1/2) Q Pi^(-1/2) is symmetric, A = U diag(lambda) U', so
# exp(t Q) = Pi^(-1/2) U diag(exp(t lambda)) U' Pi^(1/2).
reversible_expm <- function(rates, frequencies, t = 1) {
  root <- sqrt(frequencies)
  symmetric <- rates * root / rep(root, each = length(root))
  symmetric <- (symmetric + t(symmetric)) / 2 # remove rounding asymmetry
  decomposition <- eigen(symmetric, symmetric = TRUE)
  vectors <- decomposition$vectors
  powered <- vectors %*% (exp(t * decomposition$values) * t(vectors))
  probabilities <- powered / root * rep(root, each = length(root))
  # Entries that are zero in exact arithmetic can come out as -1e-19.
  probabilities[probabilities < 0 & probabilities > -1e-12] <- 0
  probabilities
}

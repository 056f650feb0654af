# Substitution models: validation, the PAML reader and the bundled matrices.
# The checks on the matrices are invariants of a reversible Markov chain and
# comparisons with independent computations (Taylor series exponential,
# closed forms, published PAM1 figures, codeml's ML distances).

paml_dir <- "/usr/lib/paml/data/dat"
realdata_dir <- realdata_root()
bundled <- list(Dayhoff = dayhoff, JTT = jtt, WAG = wag, LG = lg)
bundled_files <- c(Dayhoff = "dayhoff.dat", JTT = "jones.dat", WAG = "wag.dat", LG = "lg.dat")

# exp(A) by scaling and squaring of a Taylor series, independent of the
# eigen decomposition used by the package.
taylor_expm <- function(a, terms = 30) {
  squarings <- max(0, ceiling(log2(max(abs(a)) * nrow(a))) + 4)
  a <- a / 2^squarings
  result <- term <- diag(nrow(a))
  for (k in seq_len(terms)) {
    term <- term %*% a / k
    result <- result + term
  }
  for (k in seq_len(squarings)) result <- result %*% result
  result
}

# Real powers and the logarithm of a reversible stochastic matrix, through
# the symmetric matrix Pi^(1/2) P Pi^(-1/2).
reversible_function <- function(p, frequencies, f) {
  root <- sqrt(frequencies)
  symmetric <- p * root / rep(root, each = length(root))
  e <- eigen((symmetric + t(symmetric)) / 2, symmetric = TRUE)
  e$vectors %*% (f(e$values) * t(e$vectors)) / root * rep(root, each = length(root))
}

write_paml_file <- function(lines) {
  path <- tempfile(fileext = ".dat")
  writeLines(lines, path)
  path
}

lower_triangle_lines <- function(s, sep = " ") {
  vapply(2:nrow(s), function(i) paste(format(s[i, seq_len(i - 1)], digits = 15), collapse = sep), "")
}

test_that("bundled models are reversible one-PAM-unit chains", {
  for (label in names(bundled)) {
    model <- bundled[[label]]
    p <- model$matrix
    pi <- model$frequencies
    expect_s3_class(model, "zelvo_substitution_model")
    expect_identical(model$name, label)
    expect_identical(dimnames(p), list(zelvo_alphabet, zelvo_alphabet))
    expect_identical(names(pi), zelvo_alphabet)
    expect_true(all(p >= 0), label = label)
    expect_equal(unname(rowSums(p)), rep(1, 20), tolerance = 1e-12, label = label)
    expect_equal(sum(pi), 1, tolerance = 1e-14)
    expect_lt(max(abs(pi %*% p - pi)), 1e-10)
    flux <- pi * p
    expect_lt(max(abs(flux - t(flux))), 1e-15)
    # The rate matrix log(P) has 0.01 expected substitutions per unit; the
    # observed change in one unit is a little lower because of multiple hits.
    rates <- reversible_function(p, pi, log)
    expect_equal(-sum(pi * diag(rates)), 0.01, tolerance = 1e-10, label = label)
    changed <- sum(pi * (1 - diag(p)))
    expect_gt(changed, 0.0099)
    expect_lt(changed, 0.01)
  }
})

test_that("bundled models are what the reader makes of PAML's files", {
  skip_if_not(dir.exists(paml_dir), "PAML's data files are not installed")
  for (label in names(bundled)) {
    from_file <- read_paml_model(file.path(paml_dir, bundled_files[[label]]), name = label)
    expect_equal(from_file, bundled[[label]], tolerance = 1e-14, label = label)
  }
})

test_that("the Dayhoff diagonal matches the PAM1 matrix of Dayhoff et al. (1978)", {
  # Probabilities (x 10^4) that each residue is unchanged after 1 PAM,
  # as printed in the Atlas (A R N D C Q E G H I L K M F P S T W Y V).
  published <- c(
    9867, 9913, 9822, 9859, 9973, 9876, 9865, 9935, 9912, 9872,
    9947, 9926, 9874, 9946, 9926, 9840, 9871, 9976, 9945, 9901
  ) / 1e4
  expect_lt(max(abs(diag(dayhoff$matrix) - published)), 2.5e-4)
})

test_that("the 250th power of PAM1 is exp(250 Q)", {
  skip_if_not(file.exists(file.path(paml_dir, "dayhoff.dat")))
  numbers <- read_paml_numbers(file.path(paml_dir, "dayhoff.dat"))
  q <- paml_rate_matrix(numbers$exchangeabilities, numbers$frequencies)
  expect_equal(-sum(numbers$frequencies * diag(q)), 0.01, tolerance = 1e-14)
  expect_equal(unname(dayhoff$matrix), taylor_expm(q), tolerance = 1e-12)

  pam250 <- diag(20)
  for (k in 1:250) pam250 <- pam250 %*% dayhoff$matrix
  expect_equal(unname(pam250), taylor_expm(250 * q), tolerance = 1e-10)
  expect_equal(reversible_expm(q, numbers$frequencies, t = 250), taylor_expm(250 * q),
    tolerance = 1e-10
  )
})

test_that("the reader matches closed forms and reads every layout of the file", {
  # Equal exchangeabilities with frequencies pi give P = e^-c I + (1 - e^-c) 1 pi',
  # with c fixed by the 0.01 scaling: c sum_i pi_i (1 - pi_i) = 0.01.
  raw_frequencies <- c(8, 4, 4, 5, 3, 4, 5, 9, 3, 4, 8, 8, 1, 4, 5, 7, 6, 1, 3, 6)
  pi <- raw_frequencies / sum(raw_frequencies)
  c_rate <- 0.01 / (1 - sum(pi^2))
  expected <- exp(-c_rate) * diag(20) + (1 - exp(-c_rate)) * matrix(pi, 20, 20, byrow = TRUE)
  ones <- matrix(1, 20, 20)
  triangle <- lower_triangle_lines(ones)
  freq_line <- paste(raw_frequencies, collapse = " ")

  layouts <- list(
    plain = c(triangle, "", freq_line),
    tabs_trailing_blanks_crlf = paste0(c(gsub(" ", "\t", triangle), "  ", freq_line), " \t\r"),
    frequencies_after_blank_lines = c(triangle, "", "", "", strsplit(freq_line, " ")[[1]]),
    one_line_then_notes = c(paste(c(triangle, freq_line), collapse = " "), "", "A R N D", "12 34"),
    leading_blank_line_and_notes = c("   ", triangle, freq_line, "", "Prepared by hand, 1 2 3.")
  )
  for (layout in names(layouts)) {
    model <- read_paml_model(write_paml_file(layouts[[layout]]))
    expect_equal(unname(model$matrix), expected, tolerance = 1e-13, label = layout)
    expect_equal(unname(model$frequencies), pi, tolerance = 1e-15, label = layout)
  }
  path <- write_paml_file(layouts$plain)
  expect_identical(read_paml_model(path)$name, basename(path))
  expect_identical(read_paml_model(path, name = "F81")$name, "F81")
})

test_that("the reader puts each exchangeability in its place", {
  set.seed(20240611)
  s <- matrix(0, 20, 20)
  s[lower.tri(s)] <- runif(190, 0.1, 5)
  s <- s + t(s)
  pi <- runif(20, 0.5, 2)
  pi <- pi / sum(pi)
  path <- write_paml_file(c(lower_triangle_lines(s), "", paste(format(pi, digits = 15), collapse = " ")))
  model <- read_paml_model(path)
  # Recover S from log(P): Q_ij = k S_ij pi_j for one scale k.
  q <- reversible_function(unname(model$matrix), pi, log)
  recovered <- q / rep(pi, each = 20)
  off <- row(s) != col(s)
  scale <- recovered[2, 1] / s[2, 1]
  expect_equal(recovered[off], scale * s[off], tolerance = 1e-8)
})

test_that("the reader reports unusable files", {
  triangle <- lower_triangle_lines(matrix(1, 20, 20))
  freq_line <- paste(rep(0.05, 20), collapse = " ")
  cases <- list(
    list(path = file.path(tempdir(), "no-such-model.dat"), error = "does not exist"),
    list(path = tempdir(), error = "does not exist"),
    list(path = write_paml_file(character(0)), error = "has 0 numbers"),
    list(path = write_paml_file(triangle), error = "has 190 numbers.*needs 210"),
    list(path = write_paml_file(c(triangle[1:5], "note", triangle[6:19], freq_line)), error = "has 15 numbers"),
    list(path = write_paml_file(c(sub("^1", "-1", triangle), freq_line)), error = "negative or non-finite"),
    list(path = write_paml_file(c(triangle, sub("^0.05", "0", freq_line))), error = "frequency that is not positive")
  )
  for (case in cases) {
    expect_error(read_paml_model(case$path), case$error, label = case$error)
  }
  expect_error(read_paml_model(c("a.dat", "b.dat")), "single file path")
})

test_that("substitution_model() accepts valid models and sets the labels", {
  one <- substitution_model(matrix(1L), 1)
  expect_identical(one$matrix, matrix(1, dimnames = list("0", "0")))
  expect_identical(one$alphabet, "0")

  labelled <- substitution_model(
    matrix(c(0.9, 0.2, 0.1, 0.8), 2, dimnames = list(c("x", "y"), c("x", "y"))),
    c(2, 1) / 3 + c(4e-7, 0)
  )
  expect_identical(labelled$alphabet, c("x", "y"))
  expect_identical(names(labelled$frequencies), c("x", "y"))
  expect_null(labelled$name)

  unnamed <- substitution_model(unname(dayhoff$matrix), unname(dayhoff$frequencies), "D")
  expect_identical(unnamed$matrix, dayhoff$matrix)
  expect_identical(unnamed$alphabet, zelvo_alphabet)

  expect_output(print(dayhoff), "Dayhoff")
  expect_output(print(dayhoff), "A R N D C Q E G H I L K M F P S T W Y V")
  expect_output(print(dayhoff), "expected substitutions per site 0.0099")
})

test_that("substitution_model() rejects invalid models with a reason", {
  p2 <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  f2 <- c(2, 1) / 3
  alphabetical <- sort(zelvo_alphabet)
  cases <- list(
    list(m = matrix("a"), f = 1, error = "`matrix` must be a numeric matrix"),
    list(m = as.data.frame(p2), f = f2, error = "`matrix` must be a numeric matrix"),
    list(m = c(1, 0), f = f2, error = "`matrix` must be a numeric matrix"),
    list(m = matrix(0.5, 2, 3), f = f2, error = "square, but it is 2 x 3"),
    list(m = matrix(numeric(0), 0, 0), f = numeric(0), error = "at least one row"),
    list(m = replace(p2, 3, NA), f = f2, error = "finite, but entry \\[1, 2\\] is NA"),
    list(m = replace(p2, 2, Inf), f = f2, error = "finite, but entry \\[2, 1\\] is Inf"),
    list(m = matrix(c(1.1, 0, -0.1, 1), 2), f = f2, error = "non-negative .* entry \\[1, 2\\]"),
    list(m = replace(p2, 4, 0.7), f = f2, error = "row 2 sums to 0.9"),
    list(m = t(matrix(c(0.9, 0.3, 0.1, 0.7), 2)), f = f2, error = "row 1 sums to 1.2"),
    list(m = p2, f = "0.5", error = "`frequencies` must be a numeric vector"),
    list(m = p2, f = c(0.2, 0.3, 0.5), error = "one entry per row of `matrix` \\(2\\), but it has 3"),
    list(m = p2, f = c(1, 0), error = "`frequencies` must be positive.*entry 2 is 0"),
    list(m = p2, f = c(1.2, -0.2), error = "`frequencies` must be positive.*entry 2"),
    list(m = p2, f = c(0.5, NA), error = "`frequencies` must be positive and finite"),
    list(m = p2, f = c(0.6, 0.5), error = "sum to 1 .* they sum to 1.1"),
    list(m = p2, f = f2, name = 3, error = "`name` must be NULL or a single string"),
    list(m = p2, f = f2, name = c("a", "b"), error = "`name` must be NULL or a single string"),
    list(
      m = `dimnames<-`(dayhoff$matrix, list(alphabetical, alphabetical)), f = unname(dayhoff$frequencies),
      error = "row names of `matrix` must be A R N D"
    ),
    list(
      m = unname(dayhoff$matrix), f = setNames(dayhoff$frequencies, alphabetical),
      error = "names of `frequencies` must be A R N D"
    ),
    list(
      m = `dimnames<-`(p2, list(c("x", "y"), c("y", "x"))), f = f2,
      error = "column names of `matrix` must be x y"
    )
  )
  for (case in cases) {
    expect_error(substitution_model(case$m, case$f, case$name), case$error, label = case$error)
  }
})

test_that("Dayhoff ML distances and likelihoods agree with codeml's", {
  skip_if_not(!is.na(realdata_dir) && dir.exists(realdata_dir), "the shared real data are not available")
  sets <- c(
    lysozyme_primates = "families/lysozyme/lysozyme_primates.fasta",
    lysozyme_stewart = "families/lysozyme/lysozyme_stewart.aln.fasta",
    globins_alpha_paml = "families/globins/globins_alpha_paml.aln.fasta",
    globins_beta_paml = "families/globins/globins_beta_paml.aln.fasta",
    sod_fd87 = "families/sod/sod_fd87.aln.fasta"
  )
  pi <- dayhoff$frequencies
  for (set in names(sets)) {
    rows <- lapply(read_fasta(file.path(realdata_dir, sets[[set]])), function(s) strsplit(s, "")[[1]])
    reference <- utils::read.delim(file.path(realdata_dir, "distances", paste0(set, ".dayhoff_ml.tsv")))
    for (k in seq_len(nrow(reference))) {
      a <- rows[[reference$seq1[k]]]
      b <- rows[[reference$seq2[k]]]
      kept <- a %in% zelvo_alphabet & b %in% zelvo_alphabet # pairwise deletion of gaps
      pairs <- table(factor(a[kept], zelvo_alphabet), factor(b[kept], zelvo_alphabet))
      log_likelihood <- function(pam) {
        p <- reversible_function(dayhoff$matrix, pi, function(x) x^pam)
        sum(pairs * log(pi * p))
      }
      fit <- stats::optimize(log_likelihood, c(0.1, 500), maximum = TRUE, tol = 1e-8)
      label <- paste(set, reference$seq1[k], reference$seq2[k])
      expect_equal(sum(kept), reference$sites_compared[k], label = label)
      expect_equal(fit$maximum / 100, reference$dayhoff_ml_distance[k], tolerance = 1e-3, label = label)
      # The reference is printed to 4 decimals.
      expect_lt(abs(fit$objective - reference$lnL[k]), 1e-3, label = label)
    }
  }
})

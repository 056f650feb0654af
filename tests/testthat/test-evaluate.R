# tkf_negloglik(): the likelihood of a pair through the R interface, checked
# against the process-level reference probabilities of helper-oracles.R (for
# tiny pairs over a two-letter model) and against the registered routines on
# a real pair; its input handling; and its argument errors.

two_letter <- substitution_model(
  matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE, dimnames = list(c("a", "b"), c("a", "b"))),
  frequencies = two_letter_frequencies, name = "two letters"
)

lysozymes <- function() {
  as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo"))
}

test_that("each model's likelihood is that of the evolutionary process", {
  # Distances 3 and 9 are whole, so the powered matrices are plain matrix
  # powers; TKF92HG's second class runs over Kf * 3 = 9 units.
  S3 <- matrix_power(two_letter_unit, 3)
  S9 <- matrix_power(two_letter_unit, 9)
  pi <- two_letter_frequencies
  pairs <- list(
    list("ab", "b"), list("aab", "ba"), list("", "ab"), list("ba", ""), list("abba", "aab")
  )
  codes <- function(x) as_residue_codes(x, two_letter$alphabet)
  for (pair in pairs) {
    s1 <- codes(pair[[1]])
    s2 <- codes(pair[[2]])
    cases <- list(
      list(model = "TKF91", args = list(mu = 0.05), oracle = oracle_tkf91(s1, s2, 2.5, 0.05, 3, S3, pi)),
      list(
        model = "TKF92", args = list(mu = 0.05, r = 0.4),
        oracle = oracle_tkf92(s1, s2, 2.5, 0.05, 0.4, 3, S3, pi)
      ),
      list(
        model = "TKF92HG", args = list(mu = 0.05, r = 0.4, Ps = 0.3, Kf = 3),
        oracle = oracle_tkf92hg(s1, s2, 2.5, 0.05, 0.4, 0.3, 3, S3, S9, pi)
      )
    )
    for (case in cases) {
      value <- do.call(tkf_negloglik, c(
        list(pair[[1]], pair[[2]], case$model, distance = 3),
        case$args,
        list(expected_length = 2.5, subst = two_letter)
      ))
      expect_equal(value, case$oracle,
        tolerance = 1e-9,
        label = sprintf("%s on '%s' / '%s'", case$model, pair[[1]], pair[[2]])
      )
    }
  }
})

test_that("the evaluation passes each parameter to its place in the registered routine", {
  seqs <- lysozymes()
  a <- seqs$Human
  b <- seqs$Rat
  m <- unname(dayhoff$matrix)
  f <- unname(dayhoff$frequencies)
  routine <- function(name, ...) .Call(name, ..., PACKAGE = "Zelvo")[["negLogLikelihood"]]
  cases <- list(
    list(
      ours = tkf_negloglik(a, b, "TKF91", distance = 35, mu = 0.002, expected_length = 120),
      theirs = routine("TKF91LikelihoodFunctionWrapper", a, b, 35, 0.002, 120, m, f)
    ),
    list(
      ours = tkf_negloglik(a, b, "TKF92", distance = 35, mu = 0.002, r = 0.6, expected_length = 120),
      theirs = routine("TKF92LikelihoodFunctionWrapper", a, b, 35, 0.002, 0.6, 120, m, f)
    ),
    list(
      ours = tkf_negloglik(a, b, "TKF92HG",
        distance = 35, mu = 0.002, r = 0.6, Ps = 0.7, Kf = 2.5,
        expected_length = 120
      ),
      theirs = routine("TKF92HGLikelihoodFunctionWrapper", a, b, 35, 0.002, 0.6, 0.7, 2.5, 120, m, f)
    ),
    # The default expected length is the mean of the two lengths.
    list(
      ours = tkf_negloglik(a, b[-1], "TKF91", distance = 35, mu = 0.002),
      theirs = routine("TKF91LikelihoodFunctionWrapper", a, b[-1], 35, 0.002, 129.5, m, f)
    ),
    list(
      ours = tkf_negloglik(a, b, "TKF91", distance = 35, mu = 0.002, subst = wag),
      theirs = routine(
        "TKF91LikelihoodFunctionWrapper", a, b, 35, 0.002, 130,
        unname(wag$matrix), unname(wag$frequencies)
      )
    )
  )
  for (case in cases) expect_identical(case$ours, case$theirs)
})

test_that("sequences are accepted in every form and case, and empty ones too", {
  seqs <- lysozymes()
  human <- paste(zelvo_alphabet[seqs$Human + 1], collapse = "")
  rat <- paste(zelvo_alphabet[seqs$Rat + 1], collapse = "")
  reference <- tkf_negloglik(human, rat, "TKF91", distance = 30, mu = 0.001)
  forms <- list(
    lower_case = list(tolower(human), rat),
    letters = list(strsplit(human, "")[[1]], strsplit(rat, "")[[1]]),
    codes = list(seqs$Human, seqs$Rat),
    list_of_one = list(list(human), list(rat))
  )
  if (requireNamespace("Biostrings", quietly = TRUE)) {
    forms$AAString <- list(Biostrings::AAString(human), Biostrings::AAString(rat))
  }
  if (requireNamespace("ape", quietly = TRUE)) {
    forms$AAbin <- list(ape::as.AAbin(strsplit(human, "")[[1]]), ape::as.AAbin(strsplit(rat, "")[[1]]))
  }
  for (form in names(forms)) {
    value <- tkf_negloglik(forms[[form]][[1]], forms[[form]][[2]], "TKF91", distance = 30, mu = 0.001)
    expect_identical(value, reference, label = form)
  }

  # Empty sequences: finite likelihoods, all models.
  expect_true(is.finite(tkf_negloglik("", "", "TKF91", distance = 10, mu = 0.01)))
  expect_true(is.finite(tkf_negloglik("", "MKV", "TKF92", distance = 10, mu = 0.01, r = 0.5)))
  expect_true(is.finite(tkf_negloglik("MKV", "", "TKF92HG",
    distance = 10, mu = 0.01, r = 0.5,
    Ps = 0.5, Kf = 2
  )))

  # A vector of distances gives one value each.
  d <- c(10, 30, 60)
  expect_identical(
    tkf_negloglik(human, rat, "TKF91", distance = d, mu = 0.001),
    vapply(d, function(t) tkf_negloglik(human, rat, "TKF91", distance = t, mu = 0.001), 0)
  )
})

test_that("letters outside the alphabet are an error naming them, or dropped with a warning", {
  # Ambiguity codes are such letters only with keep_ambiguous = FALSE.
  expect_error(
    tkf_negloglik("MKV", "MKXV", "TKF91", distance = 10, mu = 0.001, keep_ambiguous = FALSE),
    "'seq2' has a letter outside the alphabet at position 3: 'X'"
  )
  expect_warning(
    dropped <- tkf_negloglik("MKV", "MK#V", "TKF91", distance = 10, mu = 0.001, drop_unknown = TRUE),
    "Dropped 1 letter"
  )
  expect_identical(dropped, tkf_negloglik("MKV", "MKV", "TKF91", distance = 10, mu = 0.001))
})

test_that("bad arguments are errors that name the argument", {
  ok <- list(seq1 = "MKVLA", seq2 = "MKVA", model = "TKF92HG", distance = 10, mu = 0.001,
             r = 0.5, Ps = 0.5, Kf = 2)
  with_args <- function(...) utils::modifyList(ok, list(...))
  bad_model <- substitution_model(dayhoff$matrix, dayhoff$frequencies)
  bad_model$matrix[1, 1] <- 0.5
  cases <- list(
    list(with_args(distance = 0), "`distance` must be positive"),
    list(with_args(distance = -5), "`distance` must be positive"),
    list(with_args(distance = c(10, NA)), "`distance` must be positive"),
    list(with_args(distance = "10"), "`distance` must be positive"),
    list(with_args(mu = 0), "`mu` must be a single positive number"),
    list(with_args(mu = c(0.1, 0.2)), "`mu` must be a single positive number"),
    list(with_args(r = 1), "`r` must be a single number in \\(0, 1\\)"),
    list(with_args(r = 0), "`r` must be a single number in \\(0, 1\\)"),
    list(with_args(Ps = 1.5), "`Ps` must be a single number in \\[0, 1\\]"),
    list(with_args(Ps = -0.1), "`Ps` must be a single number in \\[0, 1\\]"),
    list(with_args(Kf = 0), "`Kf` must be a single positive number"),
    list(with_args(Kf = Inf), "`Kf` must be a single positive number"),
    list(with_args(expected_length = 0), "`expected_length` must be a single positive number"),
    list(with_args(expected_length = NA_real_), "`expected_length` must be a single positive number"),
    list(with_args(model = "TKF93"), "`model` must be one of \"TKF91\", \"TKF92\", \"TKF92HG\", not \"TKF93\""),
    list(with_args(model = c("TKF91", "TKF92")), "`model` must be a single model name"),
    list(with_args(r = NULL), "`r` is needed by the TKF92HG model"),
    list(with_args(model = "TKF91"), "`r` must be NULL: it does not apply to the TKF91 model"),
    list(with_args(model = "TKF92"), "`Ps` must be NULL: it does not apply to the TKF92 model"),
    list(with_args(subst = "blosum62"), "`subst` given by name must be one of \"dayhoff\", \"jtt\", \"wag\", \"lg\""),
    list(with_args(subst = list(matrix = diag(3))), "`subst` must be a substitution model"),
    list(with_args(subst = bad_model), "`subst` is not a valid substitution model: Each row of `matrix` must sum to 1"),
    list(with_args(seq1 = "MKVJA", keep_ambiguous = FALSE),
         "'seq1' has a letter outside the alphabet at position 4: 'J'"),
    list(with_args(seq2 = 3.5), "'seq2' holds numbers, which must be whole residue codes"),
    list(with_args(seq2 = c(0, 20), keep_ambiguous = FALSE),
         "'seq2' holds numbers, which must be whole residue codes in 0..19"),
    list(with_args(seq2 = c(0, 24)), "'seq2' holds numbers, which must be whole residue codes in 0..23"),
    list(with_args(drop_unknown = NA), "`drop_unknown` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(do.call(tkf_negloglik, case[[1]]), case[[2]], label = case[[2]])
  }
  expect_error(tkf_negloglik("MKV", "MKV", "TKF91", mu = 0.001), "`distance` is needed")
})

test_that("at a very high deletion rate the pair is two independent draws from the equilibrium", {
  # Once every ancestral fragment has died, the descendant is a fresh
  # sequence at equilibrium: a geometric number of fragments (ratio kappa =
  # lambda / mu), each of geometric length (continuation r), so a sequence of
  # n >= 1 residues has probability (1 - kappa) kappa (1 - r) q^(n - 1)
  # prod(pi) with q = r + kappa (1 - r), and the empty one 1 - kappa. The
  # values must reach that limit and stay on it however large mu gets (the
  # link probabilities once lost every digit from mu t of about 1e14 on; a
  # tiny r at mu 1e300 once overflowed the boundary's continuation to Inf).
  seq1 <- "MKVLAAGIVALLLAAGCSSSKEETPAAQ"
  seq2 <- "MKVLAGIVGLLLAAHCSSKEEPAAQW"
  L <- 200
  log_pi <- sum(log(dayhoff$frequencies[c(strsplit(seq1, "")[[1]], strsplit(seq2, "")[[1]])]))
  limit <- function(r) {
    kappa <- if (is.null(r)) L / (L + 1) else tkf92_birth_rate(L, 1, r)
    keep <- if (is.null(r)) 1 else 1 - r
    q <- if (is.null(r)) kappa else r + kappa * keep
    one <- function(n) log(1 - kappa) + log(kappa * keep) + (n - 1) * log(q)
    -(one(nchar(seq1)) + one(nchar(seq2)) + log_pi)
  }
  for (r in list(NULL, 0.4, 1e-9)) {
    model <- if (is.null(r)) "TKF91" else "TKF92"
    for (mu in c(1e3, 1e14, 1e16, 1e20, 1e50, 1e100, 1e300)) {
      value <- tkf_negloglik(seq1, seq2, model, distance = 150, mu = mu, r = r, expected_length = L)
      expect_equal(value, limit(r), tolerance = 1e-10,
        label = sprintf("%s at mu %g, r %s", model, mu, format(r)))
    }
  }
})

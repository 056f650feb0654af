# Posterior alignments: the forward pass against the package's likelihood,
# posteriors and most probable paths against the enumeration of every path
# and against the process oracle, the sums that every posterior must meet,
# decoding, sampling frequencies, the R interface and its bad input.

two_letter_S <- function(t) matrix_power(two_letter_unit, t)

# The models on the two-letter fixture: the native parameters (the unit
# matrix is powered natively, so distance 3 gives two_letter_S(3)), the
# path model and the process oracle of one residue pair.
tiny_models <- function(L = 2.5, mu = 0.06, r = 0.35, Ps = 0.3, Kf = 3, t = 3) {
  pi <- two_letter_frequencies
  S1 <- two_letter_S(t)
  S2 <- two_letter_S(t * Kf)
  list(
    TKF91 = list(
      parameters = c(t, mu), L = L,
      paths = path_model_at("TKF91", L, mu, t, S1, pi),
      oracle = function(a, b, h = NULL) oracle_tkf91(a, b, L, mu, t, S1, pi, homologous = h)
    ),
    TKF92 = list(
      parameters = c(t, mu, r), L = L,
      paths = path_model_at("TKF92", L, mu, t, S1, pi, r = r),
      oracle = function(a, b, h = NULL) oracle_tkf92(a, b, L, mu, r, t, S1, pi, homologous = h)
    ),
    TKF92HG = list(
      parameters = c(t, mu, r, Ps, Kf), L = L,
      paths = path_model_at("TKF92HG", L, mu, t, S1, pi, r = r, Ps = Ps, S2 = S2),
      oracle = function(a, b, h = NULL) {
        oracle_tkf92hg(a, b, L, mu, r, Ps, t, S1, S2, pi, homologous = h)
      }
    )
  )
}

native_alignment <- function(model, a, b, parameters, L, method = "mea", gap_weight = 1,
                             subst = NULL, max_cells = 5e7) {
  m <- if (is.null(subst)) two_letter_unit else unname(subst$matrix)
  f <- if (is.null(subst)) two_letter_frequencies else unname(subst$frequencies)
  .Call("zelvo_posterior_alignment", model, as.integer(a), as.integer(b), as.double(parameters),
    as.double(L), m, f, method, as.double(gap_weight), as.double(max_cells), NULL, NULL, NULL,
    NULL, NULL, PACKAGE = "Zelvo"
  )
}

# The expected accuracy of an alignment from its posteriors, and the
# summed posterior of its aligned pairs.
accuracy_of <- function(aln) {
  i <- aln$positions[1, ]
  j <- aln$positions[2, ]
  paired <- !is.na(i) & !is.na(j)
  (2 * sum(aln$posterior[cbind(i[paired], j[paired])]) +
    sum(aln$gap_posterior$deleted[i[is.na(j)]]) + sum(aln$gap_posterior$inserted[j[is.na(i)]])) /
    (length(aln$gap_posterior$deleted) + length(aln$gap_posterior$inserted))
}

aligned_mass <- function(aln) {
  i <- aln$positions[1, ]
  j <- aln$positions[2, ]
  paired <- !is.na(i) & !is.na(j)
  sum(aln$posterior[cbind(i[paired], j[paired])])
}

tiny_pairs <- list(
  list(a = c(0L, 1L, 1L), b = c(1L, 0L, 1L)),
  list(a = c(1L, 0L), b = c(0L, 0L, 1L, 1L)),
  list(a = c(0L, 1L, 0L, 1L), b = c(0L, 1L, 1L, 1L)),
  list(a = 1L, b = integer(0)),
  list(a = integer(0), b = c(0L, 1L))
)

test_that("posteriors and the most probable path agree with every path enumerated", {
  for (model in names(tiny_models())) {
    m <- tiny_models()[[model]]
    for (pair in tiny_pairs) {
      label <- sprintf("%s, %d x %d", model, length(pair$a), length(pair$b))
      paths <- enumerate_paths(m$paths, pair$a, pair$b)
      probs <- vapply(paths, `[[`, numeric(1), "prob")
      total <- sum(probs)
      # The enumeration is the model: its paths add up to the process oracle.
      expect_equal(-log(total), m$oracle(pair$a, pair$b), tolerance = 1e-12, info = label)

      expected <- matrix(0, length(pair$a), length(pair$b))
      deleted <- numeric(length(pair$a))
      inserted <- numeric(length(pair$b))
      for (k in seq_along(paths)) {
        codes <- path_codes(m$paths, paths[[k]]$states)
        h <- path_homologous_pairs(codes)
        expected[h] <- expected[h] + probs[k]
        deleted[setdiff(seq_along(pair$a), h[, 1])] <- deleted[setdiff(seq_along(pair$a), h[, 1])] + probs[k]
        inserted[setdiff(seq_along(pair$b), h[, 2])] <- inserted[setdiff(seq_along(pair$b), h[, 2])] + probs[k]
      }
      for (method in c("mea", "viterbi")) {
        res <- native_alignment(model, pair$a, pair$b, m$parameters, m$L, method)
        expect_equal(res$negloglik, -log(total), tolerance = 1e-12, info = label)
        expect_equal(res$posterior, expected / total, tolerance = 1e-12, info = label)
        expect_equal(res$deleted, deleted / total, tolerance = 1e-12, info = label)
        expect_equal(res$inserted, inserted / total, tolerance = 1e-12, info = label)
      }
      viterbi <- native_alignment(model, pair$a, pair$b, m$parameters, m$L, "viterbi")
      best <- which.max(probs)
      expect_equal(viterbi$path, path_codes(m$paths, paths[[best]]$states), info = label)
      expect_equal(viterbi$path_log_probability, log(probs[best]), tolerance = 1e-12, info = label)
    }
  }
})

test_that("the posterior of homology is the process's own, independent of any recursion", {
  # The oracle restricted to the histories in which b_j is the surviving
  # copy of a_i, over the whole sum.
  pair <- tiny_pairs[[3]]
  for (model in names(tiny_models())) {
    m <- tiny_models()[[model]]
    whole <- m$oracle(pair$a, pair$b)
    expected <- outer(seq_along(pair$a), seq_along(pair$b), Vectorize(function(i, j) {
      exp(whole - m$oracle(pair$a, pair$b, c(i, j)))
    }))
    res <- native_alignment(model, pair$a, pair$b, m$parameters, m$L)
    expect_equal(res$posterior, expected, tolerance = 1e-12, info = model)
  }
})

test_that("the forward pass gives the package's likelihood", {
  set.seed(20261223)
  cases <- list(
    list(model = "TKF91", parameters = list(distance = 40, mu = 0.02)),
    list(model = "TKF92", parameters = list(distance = 40, mu = 0.02, r = 0.7)),
    list(model = "TKF92HG", parameters = list(distance = 40, mu = 0.02, r = 0.7, Ps = 0.4, Kf = 3)),
    list(model = "TKF92", parameters = list(distance = 0.5, mu = 0.3, r = 0.1)),
    list(model = "TKF92HG", parameters = list(distance = 300, mu = 0.001, r = 0.95, Ps = 1, Kf = 0.5))
  )
  for (case in cases) {
    for (lengths in list(c(25, 31), c(1, 17), c(40, 1), c(0, 5), c(6, 0), c(0, 0))) {
      a <- sample(0:19, lengths[1], replace = TRUE)
      b <- sample(0:19, lengths[2], replace = TRUE)
      L <- max(1, mean(lengths))
      expected <- do.call(tkf_negloglik, c(list(a, b, case$model), case$parameters,
        list(expected_length = L)))
      res <- native_alignment(case$model, a, b, unlist(case$parameters), L, subst = Zelvo::dayhoff)
      expect_equal(res$negloglik, expected, tolerance = 1e-10,
        info = sprintf("%s %d x %d", case$model, lengths[1], lengths[2]))
    }
  }
})

test_that("every residue is homologous to one partner or to none, summing to 1", {
  globins <- as_sequence_set(system.file("extdata", "globins_alpha_beta_paml.fasta",
    package = "Zelvo"
  ))
  settings <- list(
    list(model = "TKF91", distance = 90, mu = 0.01),
    list(model = "TKF92", distance = 90, mu = 0.01, r = 0.6),
    list(model = "TKF92HG", distance = 90, mu = 0.01, r = 0.6, Ps = 0.5, Kf = 2.5)
  )
  for (s in settings) {
    aln <- do.call(tkf_align, c(list(globins$HBA_human, globins$HBB_human), s))
    rows <- rowSums(aln$posterior) + aln$gap_posterior$deleted
    columns <- colSums(aln$posterior) + aln$gap_posterior$inserted
    expect_lt(max(abs(rows - 1)), 1e-10)
    expect_lt(max(abs(columns - 1)), 1e-10)
    expect_true(all(aln$posterior >= 0 & aln$posterior <= 1 + 1e-12))
  }
})

test_that("the maximum expected accuracy alignment is at least as accurate as the most probable path", {
  set.seed(5)
  for (model in c("TKF91", "TKF92", "TKF92HG")) {
    parameters <- switch(model,
      TKF91 = list(distance = 150, mu = 0.02),
      TKF92 = list(distance = 150, mu = 0.02, r = 0.6),
      TKF92HG = list(distance = 150, mu = 0.02, r = 0.6, Ps = 0.5, Kf = 3)
    )
    pair <- simulate_pair("TKF91", distance = 150, mu = 0.02, expected_length = 60)
    args <- c(list(pair$seq1, pair$seq2, model), parameters)
    mea <- do.call(tkf_align, args)
    viterbi <- do.call(tkf_align, c(args, method = "viterbi"))
    expect_gte(mea$expected_accuracy, viterbi$expected_accuracy - 1e-12)
    # The objective of the decoding, recomputed from the alignment.
    expect_equal(mea$expected_accuracy, accuracy_of(mea), tolerance = 1e-12)
    # With no weight on the gaps, the alignment maximises the aligned pairs.
    pairs_only <- do.call(tkf_align, c(args, gap_weight = 0))
    expect_gte(aligned_mass(pairs_only), aligned_mass(mea) - 1e-12)
    expect_gte(aligned_mass(pairs_only), aligned_mass(viterbi) - 1e-12)
  }
})

test_that("a path's columns give the residues' positions, a replacement as a deletion and an insertion", {
  # Codes: 0 homologous, 1 replacement, 2 deletion, 3 insertion.
  cases <- list(
    list(path = integer(0), i = integer(0), j = integer(0)),
    list(path = 1L, i = c(1L, NA), j = c(NA, 1L)),
    list(path = c(0L, 1L, 2L, 3L, 1L), i = c(1L, 2L, NA, 3L, NA, 4L, NA),
      j = c(1L, NA, 2L, NA, 3L, NA, 4L)),
    list(path = c(3L, 3L, 0L, 2L), i = c(NA, NA, 1L, 2L), j = c(1L, 2L, 3L, NA))
  )
  for (case in cases) {
    positions <- Zelvo:::path_positions(case$path)
    expect_identical(dim(positions), c(2L, length(case$i)))
    expect_identical(positions[1, ], case$i)
    expect_identical(positions[2, ], case$j)
  }
})

test_that("the native columns and residue labels are those the path codes give", {
  # The routine builds the alignment's rows, positions, confidences and the
  # posterior's labels itself; decoded_columns() reads the same path codes
  # in R. Both must agree on every model, method and shape (replacements
  # under TKF91, empty sequences, lower-case and ambiguity letters).
  set.seed(11)
  letters <- c("\u00e9", "b", "C", "X")
  pair_of <- function(a, b) list(seq1 = a, seq2 = b, subst = list(alphabet = letters[1:2]))
  cases <- list(
    list("TKF91", c(3, 0.06), "mea"), list("TKF91", c(3, 0.06), "viterbi"),
    list("TKF92", c(3, 0.06, 0.35), "mea"), list("TKF92", c(3, 0.06, 0.35), "viterbi"),
    list("TKF92HG", c(3, 0.06, 0.35, 0.4, 2), "mea")
  )
  for (case in cases) {
    for (lengths in list(c(0, 3), c(4, 0), c(1, 1), c(9, 12), c(30, 25))) {
      a <- sample(0:1, lengths[1], TRUE)
      b <- sample(0:1, lengths[2], TRUE)
      native <- .Call("zelvo_posterior_alignment", case[[1]], as.integer(a), as.integer(b),
        case[[2]], 10, two_letter_unit, two_letter_frequencies, case[[3]], 1, 5e7, NULL, NULL,
        NULL, letters, c("one", "two"), PACKAGE = "Zelvo")
      pair <- pair_of(as.integer(a), as.integer(b))
      gaps <- list(deleted = native$deleted, inserted = native$inserted)
      plain <- native$posterior
      dimnames(plain) <- NULL
      expected <- Zelvo:::decoded_columns(native$path, pair, plain, gaps, c("one", "two"))
      info <- paste(case[[1]], case[[3]], lengths[1], lengths[2])
      expect_identical(native[c("alignment", "positions", "confidence")], expected, info = info)
      labelled <- plain
      dimnames(labelled) <- list(
        paste0(letters[a + 1L], seq_along(a)), paste0(letters[b + 1L], seq_along(b))
      )
      expect_identical(native$posterior, labelled, info = info)
    }
  }
})

test_that("the decoding holds over the whole range of gap weights", {
  set.seed(3)
  pair <- simulate_pair("TKF91", distance = 150, mu = 0.02, expected_length = 40)
  align <- function(w) tkf_align(pair$seq1, pair$seq2, "TKF91", distance = 150, mu = 0.02,
                                 gap_weight = w)
  # An overwhelming weight on the gaps leaves no residue paired, up to the
  # largest double.
  for (w in c(1e200, .Machine$double.xmax)) {
    aln <- align(w)
    expect_equal(ncol(aln$alignment), length(aln$pair$seq1) + length(aln$pair$seq2),
                 info = format(w))
  }
})

test_that("identical sequences at a small distance align on the diagonal, with posteriors near 1", {
  lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo"))
  for (model in c("TKF91", "TKF92", "TKF92HG")) {
    parameters <- switch(model,
      TKF91 = list(distance = 0.5, mu = 0.001),
      TKF92 = list(distance = 0.5, mu = 0.001, r = 0.5),
      TKF92HG = list(distance = 0.5, mu = 0.001, r = 0.5, Ps = 0.5, Kf = 2)
    )
    aln <- do.call(tkf_align, c(list(lysozymes$Human, lysozymes$Human, model), parameters))
    n <- length(lysozymes$Human)
    expect_equal(unname(aln$positions), rbind(seq_len(n), seq_len(n)))
    expect_gt(min(diag(aln$posterior)), 0.99)
    expect_gt(min(aln$confidence), 0.99)
    expect_gt(aln$expected_accuracy, 0.99)
  }
})

test_that("alignments drawn from the posterior come with the probabilities of their paths", {
  pair <- list(a = c(0L, 1L, 1L), b = c(1L, 1L))
  for (model in c("TKF91", "TKF92")) {
    m <- tiny_models()[[model]]
    paths <- enumerate_paths(m$paths, pair$a, pair$b)
    probs <- vapply(paths, `[[`, numeric(1), "prob")
    rows <- vapply(paths, function(p) {
      path_rows(path_codes(m$paths, p$states), pair$a, pair$b, alphabet = c("0", "1"))
    }, character(1))
    expected <- tapply(probs, rows, sum) / sum(probs)

    subst <- substitution_model(two_letter_unit, two_letter_frequencies, name = "two letters")
    draws <- 4000
    set.seed(99)
    aln <- do.call(tkf_align, c(list(pair$a, pair$b, model), as.list(stats::setNames(
      m$parameters, model_parameters[[model]]
    )), list(expected_length = m$L, subst = subst)))
    sampled <- tkf_sample_alignments(aln, draws)
    observed <- table(vapply(sampled, function(x) {
      paste(apply(x, 1, paste, collapse = ""), collapse = "/")
    }, character(1)))
    expect_true(all(names(observed) %in% names(expected)), info = model)
    for (name in names(expected)) {
      p <- expected[[name]]
      freq <- if (name %in% names(observed)) observed[[name]] / draws else 0
      expect_lt(abs(freq - p), 4.5 * sqrt(p * (1 - p) / draws) + 1e-9)
    }
    # Reproducible under set.seed.
    set.seed(7)
    first <- tkf_sample_alignments(aln, 5)
    set.seed(7)
    expect_identical(tkf_sample_alignments(aln, 5), first)
  }
})

test_that("sampled homologous pairs match the posterior matrix on a longer pair", {
  # Long enough for the traceback to cross several checkpoint blocks.
  set.seed(11)
  pair <- simulate_pair("TKF92", distance = 80, mu = 0.02, r = 0.5, expected_length = 40)
  aln <- tkf_align(pair$seq1, pair$seq2, "TKF92", distance = 80, mu = 0.02, r = 0.5)
  draws <- 1500
  sampled <- tkf_sample_alignments(aln, draws)
  counts <- matrix(0, nrow(aln$posterior), ncol(aln$posterior))
  n1 <- length(aln$pair$seq1)
  n2 <- length(aln$pair$seq2)
  for (x in sampled) {
    i <- cumsum(x[1, ] != "-")
    j <- cumsum(x[2, ] != "-")
    paired <- x[1, ] != "-" & x[2, ] != "-"
    counts[cbind(i[paired], j[paired])] <- counts[cbind(i[paired], j[paired])] + 1
    expect_equal(c(max(i), max(j)), c(n1, n2))
  }
  p <- aln$posterior
  expect_lt(max(abs(counts / draws - p) / sqrt(p * (1 - p) / draws + 1e-4)), 5)
})

test_that("an alignment of a fit uses the fit's pair, model and parameters", {
  globins <- as_sequence_set(system.file("extdata", "globins_alpha_beta_paml.fasta",
    package = "Zelvo"
  ))
  fit <- tkf_fit(globins$HBA_human, globins$HBB_human, "TKF92", mu = 0.01, r = 0.6)
  from_fit <- tkf_align(fit)
  p <- fit$parameters
  direct <- tkf_align(globins$HBA_human, globins$HBB_human, "TKF92",
    distance = p[["distance"]], mu = p[["mu"]], r = p[["r"]],
    expected_length = fit$expected_length
  )
  expect_equal(from_fit$posterior, direct$posterior)
  expect_equal(from_fit$alignment, direct$alignment)
  expect_equal(from_fit$names, c("HBA_human", "HBB_human"))
  viterbi <- tkf_align(fit, method = "viterbi")
  expect_lt(viterbi$log_probability, -viterbi$negloglik)
  expect_equal(from_fit$negloglik, fit$negloglik, tolerance = 1e-8)
  draws <- tkf_sample_alignments(fit, 3)
  expect_length(draws, 3)
  expect_equal(rownames(draws[[1]]), from_fit$names)
})

test_that("print shows blocks of 60 columns with a confidence digit under each", {
  globins <- as_sequence_set(system.file("extdata", "globins_alpha_beta_paml.fasta",
    package = "Zelvo"
  ))
  aln <- tkf_align(globins$HBA_human, globins$HBB_human, "TKF92",
    distance = 90, mu = 0.01, r = 0.6, names = c("alpha", "beta")
  )
  out <- utils::capture.output(print(aln))
  rows <- grep("^(alpha|beta|confidence) ", out, value = TRUE)
  blocks <- ceiling(ncol(aln$alignment) / 60)
  expect_length(rows, 3 * blocks)
  top <- sub("^alpha +", "", rows[seq(1, length(rows), by = 3)])
  digits <- sub("^confidence +", "", rows[seq(3, length(rows), by = 3)])
  expect_equal(nchar(top), pmin(60, ncol(aln$alignment) - 60 * (seq_len(blocks) - 1)))
  expect_equal(paste(top, collapse = ""), as.character(aln)[["alpha"]])
  expect_equal(
    as.integer(strsplit(paste(digits, collapse = ""), "")[[1]]),
    pmin(9L, as.integer(floor(aln$confidence * 10 + 1e-9)))
  )
  # The gapped rows give back the sequences.
  expect_equal(gsub("-", "", as.character(aln)), c(
    alpha = paste(zelvo_alphabet[globins$HBA_human + 1], collapse = ""),
    beta = paste(zelvo_alphabet[globins$HBB_human + 1], collapse = "")
  ))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(aln))
})

test_that("alignments convert to Biostrings and ape objects", {
  aln <- tkf_align(c(first = "MKVLAAGIVA"), c(second = "MKVSAGIVA"), "TKF91",
    distance = 30, mu = 0.02
  )
  expect_equal(aln$names, c("first", "second"))
  skip_if_not_installed("Biostrings")
  set <- as_AAStringSet(aln)
  expect_s4_class(set, "AAStringSet")
  expect_equal(as.character(set), as.character(aln))
  skip_if_not_installed("ape")
  bin <- ape::as.AAbin(aln)
  expect_s3_class(bin, "AAbin")
  expect_equal(dim(bin), dim(aln$alignment))
  expect_equal(rownames(bin), aln$names)
})

test_that("bad arguments are errors that name the argument", {
  a <- "MKVLAAGIVA"
  b <- "MKVSAGIVA"
  fit <- tkf_fit(a, b, "TKF91", mu = 0.02)
  cases <- list(
    list(quote(tkf_align(a)), "seq2"),
    list(quote(tkf_align(a, b, "TKF93", distance = 10, mu = 0.1)), "model"),
    list(quote(tkf_align(a, b, "TKF91", mu = 0.1)), "distance"),
    list(quote(tkf_align(a, b, "TKF91", distance = -1, mu = 0.1)), "distance"),
    list(quote(tkf_align(a, b, "TKF91", distance = c(1, 2), mu = 0.1)), "distance"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10)), "mu"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0)), "mu"),
    list(quote(tkf_align(a, b, "TKF92", distance = 10, mu = 0.1)), "r"),
    list(quote(tkf_align(a, b, "TKF92", distance = 10, mu = 0.1, r = 1)), "r"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1, r = 0.5)), "r"),
    list(quote(tkf_align(a, b, "TKF92HG", distance = 10, mu = 0.1, r = 0.5, Ps = 2, Kf = 1)), "Ps"),
    list(quote(tkf_align(a, b, "TKF92HG", distance = 10, mu = 0.1, r = 0.5, Ps = 0.5, Kf = NA)), "Kf"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1, expected_length = 0)), "expected_length"),
    list(quote(tkf_align(a, "MKXV", "TKF91", distance = 10, mu = 0.1, keep_ambiguous = FALSE)), "seq2"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1, subst = "x")), "subst"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1, method = "best")), "method"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1, gap_weight = -1)), "gap_weight"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1, names = "one")), "names"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1, drop_unknown = NA)), "drop_unknown"),
    list(quote(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1, methd = "mea")), "methd"),
    list(quote(tkf_align(fit, distance = 3)), "distance"),
    list(quote(tkf_align(fit, b)), "seq2"),
    list(quote(tkf_sample_alignments(a, 3)), "fit"),
    list(quote(tkf_sample_alignments(fit)), "n"),
    list(quote(tkf_sample_alignments(fit, 0)), "n"),
    list(quote(tkf_sample_alignments(fit, 2.5)), "n"),
    list(quote(print(tkf_align(a, b, "TKF91", distance = 10, mu = 0.1), width = 0)), "width")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  expect_error(as_AAStringSet(fit), "tkf_alignment")
})

test_that("an oversized request is refused before anything is allocated", {
  # 10^5 x 10^5 residues: the matrix alone would be 80 GB.
  long <- rep(0L, 1e5)
  expect_error(
    tkf_align(long, long, "TKF91", distance = 10, mu = 0.01),
    "zelvo.max_posterior_cells"
  )
  withr_option <- options(zelvo.max_posterior_cells = 20)
  on.exit(options(withr_option))
  expect_error(
    tkf_align("MKVLA", "MKVLA", "TKF91", distance = 10, mu = 0.01),
    "25 cells.*limit of 20"
  )
  options(zelvo.max_posterior_cells = 25)
  expect_s3_class(tkf_align("MKVLA", "MKVLA", "TKF91", distance = 10, mu = 0.01), "tkf_alignment")
  options(zelvo.max_posterior_cells = "many")
  expect_error(tkf_align("MKVLA", "MKVLA", "TKF91", distance = 10, mu = 0.01), "zelvo.max_posterior_cells")
  # The native routine checks its limit too.
  expect_error(
    native_alignment("TKF91", long, long, c(10, 0.01), 10, subst = Zelvo::dayhoff),
    "limit of 5e\\+07|limit of 50000000"
  )
})

test_that("the native routines reject malformed arguments with the argument's name", {
  good <- list("TKF92", c(0L, 1L), c(1L, 1L), c(3, 0.06, 0.35), 2.5, two_letter_unit,
    two_letter_frequencies, "mea", 1, 5e7, NULL, NULL, NULL, c("A", "B"), c("a", "b"))
  cases <- list(
    list(1, "TKF9", "model"), list(4, c(3, 0.06), "parameters"),
    list(4, c(3, 0.06, 1.5), "r must be"), list(4, c(-3, 0.06, 0.5), "distance must be"),
    list(5, -1, "expectedLength"), list(8, "best", "method"), list(9, NaN, "gapWeight"),
    list(10, -1, "maxCells"), list(2, c(0L, 2L), "seq1"), list(3, 1.5, "seq2"),
    list(7, c(0.5, 0.2, 0.3), "substModelBF"), list(11, 1:2, "alphabet"),
    list(12, 1, "progress"), list(13, c(0.5, 2.5), "rates"), list(13, c(0, 4), "rates"),
    list(14, "A", "letters"), list(14, 1:2, "letters"), list(15, "a", "rowNames"),
    list(15, 1:2, "rowNames")
  )
  for (case in cases) {
    args <- good
    args[[case[[1]]]] <- case[[2]]
    expect_error(do.call(.Call, c(list("zelvo_posterior_alignment"), args, PACKAGE = "Zelvo")),
      case[[3]], info = case[[3]])
  }
  u <- matrix(0.5, 5, 2)
  sample_args <- list("TKF92", c(0L, 1L), c(1L, 1L), c(3, 0.06, 0.35), 2.5, two_letter_unit,
    two_letter_frequencies)
  expect_error(do.call(.Call, c(list("zelvo_sample_alignments"), sample_args,
    list(matrix(0.5, 4, 2), NULL, NULL, c("A", "B"), c("x", "y")), PACKAGE = "Zelvo")), "uniforms")
  expect_error(do.call(.Call, c(list("zelvo_sample_alignments"), sample_args,
    list(matrix(1, 5, 2), NULL, NULL, c("A", "B"), c("x", "y")), PACKAGE = "Zelvo")), "uniforms")
  expect_length(do.call(.Call, c(list("zelvo_sample_alignments"), sample_args,
    list(u, NULL, NULL, c("A", "B"), c("x", "y")),
    PACKAGE = "Zelvo")), 2)
})

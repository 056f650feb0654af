# Pairwise distance matrices: the same numbers from one thread, several
# threads, chunks for the progress bar and BiocParallel workers; each entry
# is the single-pair estimate; standard errors match the likelihood's
# curvature; the pair likelihoods are symmetric under reversible models; bad
# input fails before any fit; an interrupted run leaves R usable.

lysozyme_set <- function(n = 5, residues = 60) {
  s <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  lapply(s[seq_len(n)], function(x) x[seq_len(residues)])
}

fixed_mu <- 0.002

fit_lysozymes <- function(...) {
  tkf_distances(lysozyme_set(), mu = fixed_mu, progress = FALSE, ...)
}

# The job tkf_distances hands to the native fits of the lysozyme pairs.
pairs_job <- function(s) {
  subst <- Zelvo::dayhoff
  codes <- as_sequence_set(s)
  request <- Zelvo:::fit_request("TKF91", list(mu = fixed_mu))
  list(
    sequences = unname(codes), model = "TKF91", estimate = "distance",
    free = request$free, values = request$values,
    control = Zelvo:::check_fit_control(list()), expected_length = mean(lengths(codes)),
    matrix = unname(subst$matrix), frequencies = unname(subst$frequencies),
    alphabet = Zelvo:::codes_alphabet(codes, subst), gamma_categories = 1L
  )
}

as_letters <- function(codes) {
  vapply(codes, function(x) paste(zelvo_alphabet[x + 1L], collapse = ""), "")
}

test_that("threads, the progress bar and chunks give identical matrices and fit tables", {
  one <- fit_lysozymes(threads = 1)
  expect_identical(fit_lysozymes(threads = 3), one)
  # With the bar the native run reports its finished pairs as it goes.
  with_bar <- tkf_distances(lysozyme_set(), mu = fixed_mu, threads = 2, progress = TRUE)
  expect_identical(with_bar, one)
  # A caller that keeps each chunk gets the pairs in several runs.
  job <- pairs_job(lysozyme_set())
  pairs <- Zelvo:::pair_indices(5L)
  kept <- integer(0)
  chunked <- Zelvo:::fit_pairs_threaded(job, pairs, threads = 2, progress = FALSE,
    on_chunk = function(rows, outcome) kept <<- c(kept, rows)
  )
  expect_identical(kept, seq_len(10L))
  expect_identical(chunked, Zelvo:::fit_pair_chunk(job, pairs$first, pairs$second, 1L))
})

test_that("the native run reports finished pairs within the run's size", {
  s <- lysozyme_set()
  pairs <- Zelvo:::pair_indices(length(s))
  counts <- numeric(0)
  reported <- Zelvo:::fit_pair_chunk(pairs_job(s), pairs$first, pairs$second, 2L,
                                     progress = function(done) counts <<- c(counts, done))
  expect_identical(reported, Zelvo:::fit_pair_chunk(pairs_job(s), pairs$first, pairs$second, 1L))
  # However many reports the run had time for, they count up to at most all pairs.
  expect_true(all(diff(counts) >= 0) && all(counts >= 0 & counts <= length(pairs$first)))
  expect_error(Zelvo:::fit_pair_chunk(pairs_job(s), pairs$first, pairs$second, 1L, progress = 1),
               "'progress' must be NULL or a function")
})

test_that("the result is a labelled dist in the order of its fit table", {
  s <- lysozyme_set()
  d <- fit_lysozymes(threads = 2, units = "PAM")
  expect_s3_class(d, "dist")
  expect_identical(attr(d, "Size"), 5L)
  expect_identical(attr(d, "Labels"), names(s))
  fits <- attr(d, "fits")
  expect_identical(nrow(fits), 10L)
  expect_identical(
    names(fits),
    c("seq1", "seq2", "distance", "se", "mu", "negloglik", "iterations", "evaluations",
      "converged", "bound", "at_bound", "message", "error", "saturated", "likely_cause")
  )
  # Row k of the table is entry k of the dist; seq1 comes first in the input.
  m <- as.matrix(d)
  expect_identical(m[cbind(fits$seq2, fits$seq1)], fits$distance)
  expect_true(all(match(fits$seq1, names(s)) < match(fits$seq2, names(s))))
  expect_identical(attr(d, "variance"), fits$se^2)
  expect_true(all(fits$converged & !fits$at_bound & is.na(fits$bound) & is.na(fits$error)))

  substitutions <- fit_lysozymes(threads = 2)
  expect_identical(attr(substitutions, "units"), "substitutions")
  expect_equal(as.vector(substitutions), as.vector(d) / 100, tolerance = 1e-14)
  expect_equal(attr(substitutions, "variance"), attr(d, "variance") / 1e4, tolerance = 1e-14)
  expect_s3_class(ape::nj(substitutions), "phylo")
})

test_that("each distance is the single-pair fit, at Brent's optimum, its error the curvature's", {
  s <- lysozyme_set()
  L <- 75
  d <- tkf_distances(s, mu = fixed_mu, expected_length = L, units = "PAM", threads = 2,
                     progress = FALSE)
  fits <- attr(d, "fits")
  row <- which(fits$seq1 == names(s)[2] & fits$seq2 == names(s)[4])
  capture.output(single <- .Call("TKF91LikelihoodFunction1DMain", s[[2]], s[[4]], fixed_mu, L,
                                 dayhoff$matrix, dayhoff$frequencies, PACKAGE = "Zelvo"))
  # The same optimum as the registered Brent routine finds, to its interval
  # tolerance, and no worse; exactly the single fit's.
  expect_equal(fits$distance[row], unname(single["PAM"]), tolerance = 1e-5)
  expect_lte(fits$negloglik[row], unname(single["negLogLikelihood"]) + 1e-9)
  fit <- tkf_fit(s[[2]], s[[4]], "TKF91", mu = fixed_mu, expected_length = L)
  expect_identical(fits$distance[row], coef(fit)[["distance"]])
  expect_identical(fits$negloglik[row], fit$negloglik)

  # 1 / sqrt(f''(d)) by a wider difference of the evaluation routine.
  nll <- function(t) {
    .Call("TKF91LikelihoodFunctionWrapper", s[[2]], s[[4]], t, fixed_mu, L, dayhoff$matrix,
          dayhoff$frequencies, PACKAGE = "Zelvo")[["negLogLikelihood"]]
  }
  t <- fits$distance[row]
  h <- 0.01 * t
  curvature <- (nll(t + h) - 2 * nll(t) + nll(t - h)) / h^2
  expect_equal(fits$se[row], 1 / sqrt(curvature), tolerance = 1e-3)
})

test_that("TKF91 and TKF92 pair likelihoods are symmetric under a reversible model", {
  s <- lysozyme_set(3)
  nll <- function(model, a, b, matrix = dayhoff$matrix) {
    if (model == "TKF91") {
      out <- .Call("TKF91LikelihoodFunctionWrapper", a, b, 20, fixed_mu, 60, matrix,
                   dayhoff$frequencies, PACKAGE = "Zelvo")
    } else {
      out <- .Call("TKF92LikelihoodFunctionWrapper", a, b, 20, fixed_mu, 0.6, 60, matrix,
                   dayhoff$frequencies, PACKAGE = "Zelvo")
    }
    out[["negLogLikelihood"]]
  }
  for (model in c("TKF91", "TKF92")) {
    expect_equal(nll(model, s[[1]], s[[3]][1:50]), nll(model, s[[3]][1:50], s[[1]]),
                 tolerance = 1e-12, label = model)
    # Not so for a matrix that breaks detailed balance (rows still sum to 1).
    skewed <- dayhoff$matrix
    skewed[1, 2] <- skewed[1, 2] + 0.002
    skewed[1, 1] <- skewed[1, 1] - 0.002
    expect_gt(abs(nll(model, s[[1]], s[[3]], skewed) - nll(model, s[[3]], s[[1]], skewed)), 1e-3)
  }

  # So the matrix does not depend on the order of the input, up to the
  # estimator's tolerance.
  for (model in c("TKF91", "TKF92")) {
    r <- if (model == "TKF92") 0.6
    forward <- tkf_distances(s, model = model, mu = fixed_mu, r = r, progress = FALSE)
    backward <- tkf_distances(rev(s), model = model, mu = fixed_mu, r = r, progress = FALSE)
    expect_equal(as.matrix(backward)[names(s), names(s)], as.matrix(forward), tolerance = 1e-4,
                 label = model)
  }
})

test_that("with every parameter estimated the table reports them and their errors", {
  s <- lysozyme_set(3)
  d <- tkf_distances(s, model = "TKF92", estimate = "all", progress = FALSE)
  fits <- attr(d, "fits")
  expect_identical(
    names(fits),
    c("seq1", "seq2", "distance", "se", "mu", "se_mu", "r", "se_r", "negloglik",
      "iterations", "evaluations", "converged", "bound", "at_bound", "message", "error",
      "saturated", "likely_cause")
  )
  expect_true(all(fits$mu > 0 & fits$r > 0 & fits$r < 1))
  expect_false(any(fits$at_bound))
  # A fit with mu free is at least as likely as one at a given mu. These
  # truncated lysozymes have no indels, so mu goes to the edge of its domain,
  # where no standard errors are given.
  free <- attr(tkf_distances(s, estimate = "all", progress = FALSE), "fits")
  fixed <- attr(tkf_distances(s, mu = fixed_mu, progress = FALSE), "fits")
  expect_true(all(free$negloglik <= fixed$negloglik))
  # where it has no standard error, and the distance's is that with mu held.
  expect_true(all(free$mu == 1e-10 & is.na(free$se_mu) & free$se > 0))
})

test_that("the pairs' joint fits are the single fits, never worse than the simplex routine", {
  # The truncated lysozymes put mu on the edge, where the registered
  # simplex stops early.
  s <- lysozyme_set(4)
  L <- mean(lengths(s))
  simplex <- c(TKF91 = "TKF91LikelihoodFunction2DMainNM", TKF92 = "TKF92LikelihoodFunction3DMainNM")
  for (model in names(simplex)) {
    fits <- attr(tkf_distances(s, model, "all", expected_length = L, units = "PAM",
      progress = FALSE
    ), "fits")
    raw <- mapply(function(a, b) {
      run_estimator(simplex[[model]], s[[a]], s[[b]], L)$value[["negLogLikelihood"]]
    }, fits$seq1, fits$seq2)
    # (mu stops at its lower end, 1e-10, where the simplex may go below it.)
    expect_true(all(fits$negloglik <= raw + 1e-5), label = model)
    if (model == "TKF92") expect_gt(max(raw - fits$negloglik), 1)
    single <- mapply(function(a, b) {
      tkf_fit(s[[a]], s[[b]], model, "all", expected_length = L)$negloglik
    }, fits$seq1, fits$seq2)
    expect_identical(unname(single), fits$negloglik, label = model)
  }
})

test_that("identical sequences sit at the lower end of the range, with a warning", {
  pair <- realdata_path("awkward", "identical_pair_neuroglobin.fasta")
  expect_warning(
    d <- tkf_distances(pair, mu = fixed_mu, units = "PAM", progress = FALSE),
    "at the lower end of the estimation range"
  )
  expect_true(attr(d, "fits")$at_bound)
  expect_identical(attr(d, "fits")$bound, "lower")
  expect_equal(as.vector(d), 0.0494497)
})

test_that("saturated pairs are flagged with the cause they show, and the fragment model suggested", {
  # A lysozyme, an unrelated sequence of its length, and the lysozyme with
  # an unrelated 400-residue domain added: under TKF91 the extra domain is
  # 400 separate insertions, which saturates the distance; the fragment
  # model inserts it as a few fragments and finds the shared lysozyme.
  human <- lysozyme_set(3, 130)[[3]]
  set.seed(20261223)
  unrelated <- sample(0:19, 130, replace = TRUE)
  fused <- c(human, sample(0:19, 400, replace = TRUE))
  s <- as_letters(list(human = human, unrelated = unrelated, fused = fused))
  d91 <- NULL
  warnings <- character(0)
  withCallingHandlers(
    d91 <- tkf_distances(s, mu = 0.001, units = "PAM", progress = FALSE),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  fits <- attr(d91, "fits")
  expect_identical(fits$saturated, c(FALSE, TRUE, TRUE))
  expect_identical(fits$bound, c(NA, "upper", "upper"))
  expect_identical(fits$likely_cause, c(NA, "very different lengths (130 and 530 residues)",
                                        "very different lengths (130 and 530 residues)"))
  expect_length(warnings, 1L)
  expect_match(warnings, "2 pairs have the distance at the upper end", fixed = TRUE)
  expect_match(warnings, "human-fused: 130 and 530 residues", fixed = TRUE)
  expect_match(warnings, "multi-domain", fixed = TRUE)
  expect_match(warnings, "model = \"TKF92\"", fixed = TRUE)
  # The suggestion holds: the fragment model measures the shared domain.
  d92 <- suppressWarnings(tkf_distances(s, "TKF92", mu = 0.001, r = 0.5, units = "PAM",
                                        progress = FALSE))
  fits92 <- attr(d92, "fits")
  expect_false(fits92$saturated[fits92$seq1 == "human" & fits92$seq2 == "fused"])
  expect_lt(as.matrix(d92)["human", "fused"], 10)

  # Two glutathione transferases of like lengths (a nematode's and a
  # filarial worm's) that saturate all the same: no visible cause, no
  # suggestion of the fragment model.
  gst <- as_sequence_set(realdata_path("families", "gst", "gst_bb30014.fasta"))
  pair <- gst[c("GTS2_CAEEL", "GT1_ONCVO")]
  expect_warning(d <- tkf_distances(pair, mu = 0.002, progress = FALSE),
                 "1 pair has .* The lengths are alike: the sequences look unrelated")
  expect_identical(attr(d, "fits")$likely_cause, "unrelated or too divergent (lengths alike)")
})

test_that("BiocParallel workers give the same matrix, loading Zelvo from this session's paths", {
  skip_if_not_installed("BiocParallel")
  threaded <- fit_lysozymes(threads = 2)
  # The workers inherit no library settings from the environment; they
  # find Zelvo through the library paths sent with each chunk.
  saved <- Sys.getenv(c("R_LIBS", "R_LIBS_USER", "R_LIBS_SITE"), unset = NA)
  Sys.unsetenv(names(saved))
  on.exit(do.call(Sys.setenv, as.list(saved[!is.na(saved)])), add = TRUE)
  snow <- fit_lysozymes(BPPARAM = BiocParallel::SnowParam(2))
  expect_identical(snow, threaded)
})

test_that("bad input is refused before any fit", {
  s <- as_letters(lysozyme_set(3, 30))
  missing_file <- file.path(tempdir(), "no-such-dir", "absent.fasta")
  not_fasta <- tempfile(fileext = ".fasta")
  writeLines(c("these lines are", "not a FASTA file"), not_fasta)
  with_x <- s
  with_x[2] <- paste0(substr(s[2], 1, 6), "X", substring(s[2], 8))
  with_empty <- c(s, empty = "")
  cases <- list(
    list(args = list(s[1], mu = fixed_mu), error = "at least two sequences"),
    list(args = list(character(0), mu = fixed_mu), error = "at least two sequences"),
    list(args = list(with_x, mu = fixed_mu, keep_ambiguous = FALSE),
         error = sprintf("'%s'.*position 7", names(s)[2])),
    list(args = list(with_empty, mu = fixed_mu), error = "'empty' is empty"),
    list(args = list(missing_file, mu = fixed_mu), error = "does not exist"),
    list(args = list(not_fasta, mu = fixed_mu), error = "Cannot tell the format of file .*reads FASTA, Stockholm, Clustal and MSF files"),
    # Indel parameters left NULL are estimated for the set (test-shared.R);
    # its settings and the values given beside them are checked first.
    list(args = list(s, shared_pairs = 0), error = "`shared_pairs` must be a whole number"),
    list(args = list(s, model = "TKF92", r = 1), error = "`r` must be a single number in \\(0, 1\\)"),
    list(args = list(s, mu = -1), error = "`mu` must be a single positive number"),
    list(args = list(s, estimate = "all", mu = fixed_mu), error = "`mu` must be NULL: it is estimated for each pair"),
    list(args = list(s, model = "TKF92", mu = fixed_mu, shared_pairs = 2.5), error = "`shared_pairs`"),
    list(args = list(s, model = "TKF92", mu = fixed_mu, r = 1), error = "`r` must be a single number in \\(0, 1\\)"),
    list(args = list(s, mu = fixed_mu, expected_length = 0), error = "`expected_length`"),
    list(args = list(s, mu = fixed_mu, threads = 0), error = "`threads`"),
    list(args = list(s, mu = fixed_mu, BPPARAM = 2), error = "`BPPARAM`"),
    list(args = list(s, mu = fixed_mu, subst = dayhoff$matrix), error = "`subst`"),
    list(args = list(s, mu = fixed_mu, progress = NA), error = "`progress`")
  )
  for (case in cases) {
    expect_error(do.call(tkf_distances, case$args), case$error, label = case$error)
  }

  named_twice <- stats::setNames(s, c("a", "a", "b"))
  expect_warning(d <- tkf_distances(named_twice, mu = fixed_mu, progress = FALSE), "Renamed")
  expect_identical(attr(d, "Labels"), c("a", "a.1", "b"))
  partly_named <- stats::setNames(s, c("a", "", "b"))
  expect_warning(d <- tkf_distances(partly_named, mu = fixed_mu, progress = FALSE), "without a name")
  expect_identical(attr(d, "Labels"), c("a", "seq2", "b"))
  expect_warning(
    d <- tkf_distances(with_x, mu = fixed_mu, progress = FALSE, drop_unknown = TRUE,
                       keep_ambiguous = FALSE),
    "Dropped 1 letter"
  )
  expect_identical(attr(d, "Size"), 3L)
})

test_that("an interrupted run stops its threads and leaves R usable", {
  many <- as_sequence_set(realdata_path("families", "gst", "gst_bb30014.fasta"))
  small <- fit_lysozymes(threads = 2)
  threads_now <- function() length(list.files("/proc/self/task"))
  before <- threads_now()
  # Twelve pairs of the set saturate, with a warning each run.
  limit <- limit_within(function() {
    suppressWarnings(tkf_distances(many, mu = fixed_mu, threads = 3, progress = FALSE))
  })
  expect_error(
    {
      setTimeLimit(elapsed = limit, transient = TRUE)
      tkf_distances(many, mu = fixed_mu, threads = 3, progress = FALSE)
    },
    "time limit"
  )
  setTimeLimit()
  # Every worker has been joined, and the next run is as before.
  if (dir.exists("/proc/self/task")) expect_identical(threads_now(), before)
  expect_identical(fit_lysozymes(threads = 2), small)
})

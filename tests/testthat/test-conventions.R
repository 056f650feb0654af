# One convention across the exported functions: a model name is taken in
# any case; every function that takes sequences takes `drop_unknown`,
# `keep_ambiguous` (TRUE by default, with one message for the set) and
# `assume_protein`; the indel parameters stand in the order r, Ps, Kf.

# Looks like DNA (20 of its 21 letters are bases) and holds an X: refused
# by default as nucleotides, taken as protein with `assume_protein`, and
# then its X is a set unless `keep_ambiguous = FALSE`.
dna_like <- "ACGTACGTAAGGCCTTACGTX"
protein <- "MKVLAAGIVALLLAAGCSSAKEEIDFTKLNEWVEK"

# Each function called on such sequences, with the model named in lower
# case and the two letter options passed on.
convention_calls <- list(
  as_residue_codes = function(...) as_residue_codes(dna_like, ...),
  as_sequence_set = function(...) as_sequence_set(c(a = dna_like, b = protein), ...),
  tkf_negloglik = function(...) {
    tkf_negloglik(dna_like, protein, "tkf92", distance = 50, mu = 0.01, r = 0.5,
                  expected_length = 30, ...)
  },
  tkf_fit = function(...) tkf_fit(dna_like, protein, "tkf91", mu = 0.01, expected_length = 30, ...),
  tkf_align = function(...) {
    tkf_align(dna_like, protein, "tkf92hg", distance = 50, mu = 0.01, r = 0.5, Ps = 0.6,
              Kf = 3, expected_length = 30, ...)
  },
  tkf_distances = function(...) {
    tkf_distances(c(a = dna_like, b = protein, c = protein), "tkf91", mu = 0.01,
                  expected_length = 30, threads = 1, progress = FALSE, ...)
  },
  tkf_shared_model = function(...) {
    tkf_shared_model(c(a = dna_like, b = protein, c = substr(protein, 3, 30)), "tkf91",
                     expected_length = 30, threads = 1, ...)
  }
)

test_that("every function taking sequences takes the letter options, with the same defaults", {
  for (name in names(convention_calls)) {
    arguments <- formals(getExportedValue("Zelvo", name))
    expect_identical(as.list(arguments)[c("drop_unknown", "keep_ambiguous", "assume_protein")],
                     list(drop_unknown = FALSE, keep_ambiguous = TRUE, assume_protein = FALSE),
                     label = name)
  }
  # And every one of them is in the table above.
  takes_sequences <- Filter(function(name) {
    f <- getExportedValue("Zelvo", name)
    is.function(f) && "drop_unknown" %in% names(formals(f))
  }, getNamespaceExports("Zelvo"))
  expect_setequal(takes_sequences, names(convention_calls))
})

test_that("lower-case model names, assume_protein and keep_ambiguous work on every function", {
  for (name in names(convention_calls)) {
    call <- convention_calls[[name]]
    expect_error(call(), "looks like (DNA|nucleotides)|nucleotide", label = name)
    expect_error(call(assume_protein = TRUE, keep_ambiguous = FALSE),
                 "letter outside the alphabet .*'X'.*keep_ambiguous = TRUE", label = name)
    # One message for the set, whatever else the function says.
    messages <- character(0)
    result <- withCallingHandlers(
      suppressWarnings(call(assume_protein = TRUE)),
      message = function(m) {
        messages <<- c(messages, conditionMessage(m))
        invokeRestart("muffleMessage")
      }
    )
    expect_identical(sum(grepl("ambiguity code", messages)), 1L, label = name)
    expect_match(grep("ambiguity code", messages, value = TRUE),
                 "^Took 1 ambiguity code \\(1 X\\) in .*keep_ambiguous = FALSE makes them an error",
                 label = name)
    expect_false(is.null(result), label = name)
  }
})

test_that("a model name in any case gives what the upper-case name gives", {
  s1 <- "MKVLAAGIVALLLAAG"
  s2 <- "MKVLSAGIVALLAG"
  set <- c(a = s1, b = s2, c = "MKVLAAGLLAAGCS")
  pairs <- list(
    tkf_negloglik = function(model) tkf_negloglik(s1, s2, model, 40, 0.01, r = 0.5),
    tkf_fit = function(model) stats::coef(tkf_fit(s1, s2, model, mu = 0.01, r = 0.5)),
    tkf_align = function(model) tkf_align(s1, s2, model, 40, 0.01, r = 0.5)$negloglik,
    tkf_distances = function(model) {
      as.vector(tkf_distances(set, model, mu = 0.01, r = 0.5, threads = 1, progress = FALSE))
    },
    tkf_shared_model = function(model) tkf_shared_model(set, model, r = 0.5, threads = 1)$estimate,
    simulate_pair = function(model) {
      set.seed(3)
      simulate_pair(model, 40, 0.01, r = 0.5, expected_length = 20)$alignment
    }
  )
  for (name in names(pairs)) {
    expect_identical(suppressWarnings(pairs[[name]]("Tkf92")),
                     suppressWarnings(pairs[[name]]("TKF92")), label = name)
  }
  expect_error(tkf_distances(set, "tkf93", mu = 0.01), "`model` must be one of")
})

test_that("the indel parameters stand in one order, and simulate_pair's named calls still work", {
  for (name in getNamespaceExports("Zelvo")) {
    f <- getExportedValue("Zelvo", name)
    if (!is.function(f)) next
    arguments <- names(formals(f))
    present <- intersect(c("r", "Ps", "Kf"), arguments)
    if (length(present) < 3L) next
    expect_identical(arguments[arguments %in% present], c("r", "Ps", "Kf"), label = name)
    # ... right after one another.
    expect_identical(diff(match(c("r", "Ps", "Kf"), arguments)), c(1L, 1L), label = name)
  }
  set.seed(4)
  old_order <- simulate_pair("TKF92HG", distance = 40, mu = 0.01, r = 0.5, expected_length = 30,
                             subst = NULL, ancestor_length = 20, Ps = 0.6, Kf = 3)
  set.seed(4)
  new_order <- simulate_pair("TKF92HG", 40, 0.01, 0.5, 0.6, 3, 30, ancestor_length = 20)
  expect_identical(new_order, old_order)
})

test_that("one name for the negative log-likelihood across results", {
  set <- c(a = "MKVLAAGIVALLLAAG", b = "MKVLSAGIVALLAG", c = "MKVLAAGLLAAGCS")
  fit <- tkf_fit(set[["a"]], set[["b"]], "TKF91", mu = 0.01)
  d <- tkf_distances(set, mu = 0.01, threads = 1, progress = FALSE)
  shared <- tkf_shared_model(set, "TKF91", threads = 1)
  aligned <- tkf_align(fit)
  expect_true(is.numeric(fit$negloglik))
  expect_true(is.numeric(aligned$negloglik))
  expect_true(is.numeric(attr(d, "fits")$negloglik))
  expect_true(is.numeric(shared$negloglik))
  expect_true(is.numeric(shared$pairs$negloglik))
  for (result in list(unclass(fit), attr(d, "fits"), unclass(shared), shared$pairs)) {
    expect_false(any(grepl("^neg_?log_?lik|^nll$", setdiff(names(result), "negloglik"),
                           ignore.case = TRUE)))
  }
})

test_that("R's limits are the native code's", {
  constants <- .Call(Zelvo:::zelvo_constants)
  expect_identical(Zelvo:::distance_range,
                   c(lower = constants$parameter_lower[["distance"]],
                     upper = constants$parameter_upper[["distance"]]))
  # The range the fits keep to is the one R reports and checks against.
  far <- suppressWarnings(tkf_fit("MKVLAAGIVALLLAAG", "WWWWCCCHHHYYYPPP", "TKF91", mu = 0.001))
  expect_lte(far$parameters[["distance"]], Zelvo:::distance_range[["upper"]])
  near <- suppressWarnings(tkf_fit("MKVLAAGIV", "MKVLAAGIV", "TKF91", mu = 0.01))
  expect_identical(near$parameters[["distance"]], Zelvo:::distance_range[["lower"]])
  expect_identical(near$bound, "lower")
  most <- constants$control_most
  expect_error(tkf_fit("MKV", "MKA", "TKF92", control = list(maxit = most[["maxit"]] + 1)),
               "`control\\$maxit` must be a whole number from 1 to 1e6")
  expect_error(tkf_fit("MKV", "MKA", "TKF92", control = list(starts = most[["starts"]] + 1)),
               "`control\\$starts` must be a whole number from 1 to 100")
  expect_identical(Zelvo:::fit_control_defaults, as.list(constants$control_defaults))
})

# Malformed arguments for every R-facing routine: each one is an R error
# whose message names the argument, raised before any computation, and the
# session goes on as before. One table of routines (their argument names in
# order) and one table of malformations per kind of argument.

valid_arguments <- function() {
  list(
    seq1 = codes("MKVLAAGIVW"), seq2 = codes("MKVLGAGLV"),
    distance = 50, mu = 0.01, r = 0.5, Ps = 0.6, Kf = 2, expectedLength = 10,
    substModel = Zelvo::dayhoff$matrix, substModelBF = Zelvo::dayhoff$frequencies
  )
}

routines <- list(
  TKF91LikelihoodFunctionWrapper = c("seq1", "seq2", "distance", "mu", "expectedLength"),
  TKF91LikelihoodFunction1DMain = c("seq1", "seq2", "mu", "expectedLength"),
  TKF91LikelihoodFunction2DMainNM = c("seq1", "seq2", "expectedLength"),
  TKF91LikelihoodFunction2DMain = c("seq1", "seq2", "expectedLength"),
  TKF92LikelihoodFunctionWrapper = c("seq1", "seq2", "distance", "mu", "r", "expectedLength"),
  TKF92LikelihoodFunction1DMain = c("seq1", "seq2", "mu", "r", "expectedLength"),
  TKF92LikelihoodFunction3DMainNM = c("seq1", "seq2", "expectedLength"),
  TKF92HGLikelihoodFunctionWrapper = c(
    "seq1", "seq2", "distance", "mu", "r", "Ps", "Kf",
    "expectedLength"
  ),
  TKF92HGLikelihoodFunction1DMain = c("seq1", "seq2", "mu", "r", "Ps", "Kf", "expectedLength"),
  TKF92HGLikelihoodFunction5DMainNM = c("seq1", "seq2", "expectedLength")
)
routines <- lapply(routines, c, "substModel", "substModelBF")

malformed <- local({
  unit <- Zelvo::dayhoff$matrix
  freqs <- Zelvo::dayhoff$frequencies
  sequence <- list(
    "double codes" = c(0, 1, 2), "letters" = "MKV", "logical" = c(TRUE, FALSE),
    "factor" = factor(c("A", "R")), "NULL" = NULL, "NA code" = c(0L, NA, 2L),
    "negative code" = c(0L, -1L), "code past the alphabet" = c(3L, 20L)
  )
  scalar <- list(
    "empty" = numeric(0), "string" = "1", "integer" = 1L, "NULL" = NULL,
    "list" = list(1), "logical" = TRUE
  )
  list(
    seq1 = sequence, seq2 = sequence,
    distance = scalar, mu = scalar, r = scalar, Ps = scalar, Kf = scalar,
    expectedLength = scalar,
    substModel = list(
      "no dim" = as.vector(unit), "not square" = unit[, -1], "empty" = matrix(numeric(0), 0, 0),
      "integer" = matrix(1L, 20, 20), "character" = matrix("a", 20, 20),
      "3-d array" = array(unit, c(20, 20, 1)), "data frame" = as.data.frame(unit),
      "NULL" = NULL
    ),
    substModelBF = list(
      "too short" = freqs[-1], "too long" = c(freqs, 0), "string" = as.character(freqs),
      "integer" = rep(1L, 20), "empty" = numeric(0), "NULL" = NULL
    )
  )
})

call_routine <- function(routine, args) {
  utils::capture.output(value <- do.call(.Call, c(list(routine), unname(args), PACKAGE = "Zelvo")))
  value
}

test_that("every malformed argument is an R error that names it", {
  for (routine in names(routines)) {
    names_in_order <- routines[[routine]]
    for (name in names_in_order) {
      for (what in names(malformed[[name]])) {
        args <- valid_arguments()[names_in_order]
        args[name] <- list(malformed[[name]][[what]])
        expect_error(call_routine(routine, args), sprintf("'%s'", name),
          fixed = TRUE, label = sprintf("%s with %s %s", routine, what, name)
        )
      }
    }
  }
})

test_that("after all those errors every routine still works", {
  for (routine in names(routines)) {
    value <- call_routine(routine, valid_arguments()[routines[[routine]]])
    if (routine == "TKF91LikelihoodFunction2DMain") {
      expect_null(value)
    } else {
      expect_true(is.double(value) && all(is.finite(value)), label = routine)
      expect_identical(names(value)[length(value)], "negLogLikelihood", label = routine)
    }
  }
})

test_that("compact integer sequences (ALTREP) are read like ordinary vectors", {
  args <- valid_arguments()[routines$TKF91LikelihoodFunctionWrapper]
  args$seq1 <- 0:19
  compact <- call_routine("TKF91LikelihoodFunctionWrapper", args)
  args$seq1 <- rev(19:0 + 0L)
  expect_identical(compact, call_routine("TKF91LikelihoodFunctionWrapper", args))
})

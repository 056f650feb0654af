# The cases of the bad-input sweep: every R-facing native routine, called
# with one argument at a time replaced by something malformed or extreme,
# plus a few whole-call oddities (tiny consistent models, empty and very
# long sequences, wrong argument counts, a time limit that unwinds an
# estimator mid-run). A case is a plain record: the routine, the complete
# argument list and a label; the sweep runs each in its own R process.

# The routines in the order and with the arguments of their .Call
# signatures. `names` is the names attribute of a result (NULL: the routine
# returns NULL).
tkf91_names <- c("PAM", "Mu", "negLogLikelihood")
tkf92_names <- c("PAM", "Mu", "r", "negLogLikelihood")
tkf92hg_names <- c("PAM", "Mu", "r", "Ps", "Kf", "negLogLikelihood")
pair_tail <- c("substModel", "substModelBF")

posterior_names <- c("posterior", "deleted", "inserted", "negloglik", "path",
                     "path_log_probability", "alignment", "positions", "confidence")

pairwise_columns <- c("distance", "mu", "r", "Ps", "Kf", "negloglik", "se_distance",
                      "se_mu", "se_r", "se_Ps", "se_Kf", "iterations", "evaluations", "code",
                      "reason", "at_lower", "at_upper", "fragment_limit", "error", "gamma_shape",
                      "se_gamma_shape")
fit_fields <- c("estimate", "negloglik", "gradient", "hessian", "covariance", "at_lower",
                "at_upper", "iterations", "evaluations", "code", "code_name", "reason",
                "fragment_limit", "method", "origin", "probes", "probe_gain",
                "unrelated_negloglik")

shared_fields <- c("estimate", "composite_negloglik", "gradient", "hessian", "covariance",
                   "at_lower", "at_upper", "distances", "pair_negloglik", "iterations", "passes",
                   "code", "code_name", "reason")

sweep_routines <- list(
  list(name = "TKF91LikelihoodFunctionWrapper", estimates = FALSE, names = tkf91_names,
       args = c("seq1", "seq2", "distance", "mu", "expectedLength", pair_tail)),
  list(name = "TKF91LikelihoodFunction1DMain", estimates = TRUE, names = tkf91_names,
       args = c("seq1", "seq2", "mu", "expectedLength", pair_tail)),
  list(name = "TKF91LikelihoodFunction2DMainNM", estimates = TRUE, names = tkf91_names,
       args = c("seq1", "seq2", "expectedLength", pair_tail)),
  list(name = "TKF91LikelihoodFunction2DMain", estimates = TRUE, names = NULL,
       args = c("seq1", "seq2", "expectedLength", pair_tail)),
  list(name = "TKF92LikelihoodFunctionWrapper", estimates = FALSE, names = tkf92_names,
       args = c("seq1", "seq2", "distance", "mu", "r", "expectedLength", pair_tail)),
  list(name = "TKF92LikelihoodFunction1DMain", estimates = TRUE, names = tkf92_names,
       args = c("seq1", "seq2", "mu", "r", "expectedLength", pair_tail)),
  list(name = "TKF92LikelihoodFunction3DMainNM", estimates = TRUE, names = tkf92_names,
       args = c("seq1", "seq2", "expectedLength", pair_tail)),
  list(name = "TKF92HGLikelihoodFunctionWrapper", estimates = FALSE, names = tkf92hg_names,
       args = c("seq1", "seq2", "distance", "mu", "r", "Ps", "Kf", "expectedLength", pair_tail)),
  list(name = "TKF92HGLikelihoodFunction1DMain", estimates = TRUE, names = tkf92hg_names,
       args = c("seq1", "seq2", "mu", "r", "Ps", "Kf", "expectedLength", pair_tail)),
  list(name = "TKF92HGLikelihoodFunction5DMainNM", estimates = TRUE, names = tkf92hg_names,
       args = c("seq1", "seq2", "expectedLength", pair_tail)),
  # tkf_negloglik's routine returns list(values, gradient).
  list(name = "zelvo_negloglik", estimates = FALSE, names = c("values", "gradient"),
       evaluation_list = TRUE,
       args = c("seq1", "seq2", "model", "distances", "parameters", "expectedLength", pair_tail,
                "gradient", "gammaShape", "gammaCategories", "alphabet")),
  # The pairwise fits return a list of columns, one element per pair.
  list(name = "zelvo_pairwise_fits", estimates = TRUE, names = pairwise_columns, columns = TRUE,
       args = c("sequences", "first", "second", "model", "free", "values", "expectedLength",
                pair_tail, "control", "alphabet", "threads", "gammaCategories", "progress")),
  # The indel parameters shared by a set of pairs: the pairwise fits'
  # arguments, a named list back.
  list(name = "zelvo_shared_fit", estimates = TRUE, names = shared_fields, columns = TRUE,
       named_list = TRUE,
       args = c("sequences", "first", "second", "model", "free", "values", "expectedLength",
                pair_tail, "control", "alphabet", "threads", "gammaCategories")),
  # The composite score (and Hessian) of the shared parameters at given
  # values: the shared fit's arguments and two more, a named list back.
  list(name = "zelvo_shared_score", estimates = TRUE, columns = TRUE, named_list = TRUE,
       names = c("composite_negloglik", "gradient", "hessian", "distances"),
       args = c("sequences", "first", "second", "model", "free", "values", "expectedLength",
                pair_tail, "control", "alphabet", "threads", "gammaCategories", "hessian",
                "startDistances")),
  # A single fit through the fit engine returns a named list.
  list(name = "zelvo_fit", estimates = TRUE, names = fit_fields, named_list = TRUE,
       args = c("seq1", "seq2", "model", "free", "values", "expectedLength", pair_tail,
                "control", "gammaCategories", "alphabet", "progress", "threads")),
  # The posterior alignment returns a named list; the sampled alignments an
  # unnamed list of paths. Sampling is marked as estimating: its work is
  # not bounded by a cell limit, so it gets the shorter long sequences and
  # the time-limit case instead of two long sequences.
  list(name = "zelvo_posterior_alignment", estimates = FALSE, list_of = posterior_names,
       base = list(parameters = c(50, 0.05, 0.5)),
       args = c("model", "seq1", "seq2", "parameters", "expectedLength", pair_tail, "method",
                "gapWeight", "maxCells", "alphabet", "progress", "rates", "letters", "rowNames")),
  list(name = "zelvo_sample_alignments", estimates = TRUE, list_of = character(0),
       base = list(parameters = c(50, 0.05, 0.5)),
       args = c("model", "seq1", "seq2", "parameters", "expectedLength", pair_tail, "uniforms",
                "alphabet", "rates", "letters", "rowNames"))
)

# A well-formed call: short sequences over the 20 amino acids, the bundled
# Dayhoff model and ordinary parameters. Every case departs from it in one
# respect, so a failure points at one argument.
baseline_args <- function(model) {
  list(seq1 = c(0L, 3L, 5L, 7L, 19L), seq2 = c(0L, 3L, 6L),
       distance = 50, mu = 0.05, r = 0.5, Ps = 0.6, Kf = 1.5, expectedLength = 300,
       substModel = unname(model$matrix), substModelBF = unname(model$frequencies),
       sequences = list(c(0L, 3L, 5L, 7L, 19L), c(0L, 3L, 6L), c(1L, 2L, 3L, 4L)),
       first = c(0L, 0L), second = c(1L, 2L), model = "TKF92", estimate = "all",
       threads = 2L, distances = c(10, 50), parameters = c(0.05, 0.5), gradient = TRUE,
       alphabet = model$alphabet, method = "mea", gapWeight = 1,
       maxCells = 5e7, uniforms = matrix(0.25, 5 + 3 + 1, 3),
       free = c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE), values = c(100, 0.01, 0.5, 0.5, 2, 0.5),
       control = c(200, 3, 1e-5), gammaShape = 0.5, gammaCategories = 4L, progress = NULL,
       rates = NULL, letters = c(as.character(model$alphabet), "B", "Z", "J", "X"),
       rowNames = c("seq1", "seq2"), hessian = TRUE, startDistances = NULL)
}

# An argument value built in the child rather than stored in the case file:
# very long vectors stay out of the files (and out of the parent's memory).
deferred <- function(expr) structure(list(expr = expr), class = "sweep_deferred")

# A million residues against a short sequence for an evaluation; an
# estimator evaluates its objective hundreds of times, so it gets 4096.
# Two long sequences make a long computation, not a failure: the work grows
# with the product of the lengths (2^20 x 2^20 residues would take about an
# hour and a half), so the pair of long sequences is 2^14 x 2^14, 2^28 cells
# (a second or two for one evaluation). The lengths the validation must
# refuse are the too_long_cases below.
long_length <- 2^20
long_length_estimation <- 2^12
long_pair_length <- 2^14
long_sequence <- function(n, length) deferred(bquote(rep_len(0:(.(n) - 1L), .(length))))

# Replacements that are wrong for any argument: other R types, empty
# vectors, missing values and the IEEE special values.
any_argument_values <- list(
  "NULL" = NULL,
  "character" = c("a", "b"),
  "logical" = c(TRUE, FALSE),
  "logical NA" = NA,
  "list" = list(1, 2L),
  "complex" = complex(real = 1, imaginary = 1),
  "raw" = as.raw(1:3),
  "environment" = globalenv(),
  "closure" = function(x) x,
  "builtin" = sum,
  "symbol" = quote(residue),
  "call" = quote(f(x)),
  "empty double" = numeric(0),
  "empty integer" = integer(0),
  "NA_real_" = NA_real_, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf
)

# Scalars are double vectors whose element 0 is used: the extremes that
# push the model's formulas to their limits (r = 1 and Ps = 1 included).
scalar_values <- function(valid) {
  list(
    "integer" = 5L, "zero" = 0, "negative zero" = -0, "negative" = -1, "denormal" = 5e-324,
    "tiny" = 1e-300, "small" = 1e-8, "one" = 1, "above one" = 1.5, "large" = 1e6, "huge" = 1e300,
    "double max" = .Machine$double.xmax, "valid then NaN" = c(valid, NaN),
    "NaN then valid" = c(NaN, valid), "1x1 matrix" = matrix(valid),
    "named" = c(value = valid), "character number" = as.character(valid)
  )
}

# Sequences are integer vectors of 0-based codes below the alphabet size.
sequence_values <- function(n, long_length) {
  list(
    "code -1" = c(0L, -1L), "code n" = c(0L, as.integer(n)), "code n-1" = as.integer(n - 1),
    "integer max" = .Machine$integer.max, "integer min" = -.Machine$integer.max,
    "NA code" = c(0L, NA_integer_), "double codes" = c(0, 1, 2), "fractional codes" = c(0.5, 1.5),
    "factor" = factor(c("A", "R")), "integer matrix" = matrix(c(0L, 1L, 2L, 3L), 2),
    "compact sequence" = 0:(n - 1), "all codes twice" = rep(0:(n - 1), 2),
    "one residue" = 1L, "long" = long_sequence(n, long_length)
  )
}

# Substitution matrices: shapes, storage types and contents that are not a
# square stochastic double matrix of the alphabet's size, and stochastic
# ones whose powers are not real.
matrix_values <- function(m) {
  n <- nrow(m)
  cycle <- diag(n)[c(2:n, 1), ]  # a cyclic permutation: complex eigenvalues
  one_nan <- m; one_nan[2, 3] <- NaN
  one_na <- m; one_na[1, 1] <- NA
  one_inf <- m; one_inf[3, 2] <- Inf
  one_neg_inf <- m; one_neg_inf[4, 4] <- -Inf
  negative <- m; negative[1, 2] <- -0.5
  defective <- diag(n); defective[1, 2] <- 1  # a Jordan block: no eigenbasis
  list(
    "0x0" = matrix(numeric(0), 0, 0), "1x1" = matrix(1), "n x (n-1)" = m[, -n],
    "(n-1) x n" = m[-n, ], "1 x n^2" = matrix(m, 1), "complex" = m + 0i,
    "integer" = matrix(1L, n, n), "logical" = matrix(TRUE, n, n), "no dim" = as.vector(m),
    "3-d array" = array(m, c(n, n, 1)), "list matrix" = matrix(as.list(m), n),
    "all NaN" = matrix(NaN, n, n), "one NaN" = one_nan, "one NA" = one_na, "one Inf" = one_inf,
    "one -Inf" = one_neg_inf, "rows sum to 2" = 2 * m, "zero" = matrix(0, n, n),
    "identity" = diag(n), "transposed" = t(m), "negative entry" = negative,
    "huge entries" = m * 1e300, "denormal entries" = m * 1e-320, "cyclic permutation" = cycle,
    "defective" = defective, "rank one" = matrix(1 / n, n, n)
  )
}

frequency_values <- function(f) {
  n <- length(f)
  one_nan <- f; one_nan[2] <- NaN
  one_na <- f; one_na[2] <- NA
  one_inf <- f; one_inf[3] <- Inf
  negative <- f; negative[1] <- -f[1]
  zero_first <- f; zero_first[1] <- 0  # code 0 occurs in both sequences
  list(
    "too short" = f[-n], "too long" = c(f, 0.1), "length 1" = f[1], "length n^2" = rep(f, n),
    "one NaN" = one_nan, "one NA" = one_na, "one Inf" = one_inf, "negative entry" = negative,
    "zero for a residue present" = zero_first, "all zero" = rep(0, n), "sum 2" = 2 * f,
    "huge" = f * 1e300, "integer" = rep(1L, n), "column matrix" = matrix(f, n, 1),
    "complex" = f + 0i
  )
}

# The pairwise fits' own arguments: the list of sequences, the 0-based
# pair indices into it, the model and estimate names and the thread count.
sequence_list_values <- function(sequences, n, long_length) {
  list(
    "empty list" = list(), "one sequence" = sequences[1], "an element NULL" = list(NULL, 1L, 2L),
    "a double element" = list(c(0, 1), 1L, 2L), "a bad code" = list(c(0L, as.integer(n)), 1L, 2L),
    "an NA code" = list(NA_integer_, 1L, 2L), "an empty element" = list(integer(0), 1L, 2L),
    "nested list" = list(list(1L), 1L, 2L), "character element" = list("A", 1L, 2L),
    "a long element" = list(long_sequence(n, long_length), 1L, 2L)
  )
}

pair_index_values <- function() {
  list(
    "-1" = c(0L, -1L), "past the end" = c(0L, 3L), "NA" = c(0L, NA_integer_),
    "doubles" = c(0, 1), "one short" = 0L, "one long" = c(0L, 1L, 2L),
    "integer max" = c(0L, .Machine$integer.max), "same as the other" = c(1L, 2L)
  )
}

choice_values <- function() {
  list("unknown" = "TKF92HG", "empty string" = "", "NA_character_" = NA_character_,
       "two strings" = c("TKF91", "TKF92"), "lower case" = "tkf91",
       "a long string" = strrep("TKF91", 1e5), "factor" = factor("TKF91"))
}

count_values <- function() {
  list("zero" = 0L, "negative" = -1L, "NA" = NA_integer_, "fractional" = 1.5, "double" = 2,
       "billion" = 1e9, "4096" = 4096L, "4097" = 4097L, "Inf" = Inf, "NaN" = NaN,
       "two values" = c(2L, 3L))
}

# The parameter vector of the ambiguity evaluation: the wrong count, and
# the extremes of each place.
parameter_vector_values <- function(p) {
  with_value <- function(k, value) replace(p, k, value)
  list(
    "one short" = p[-length(p)], "one long" = c(p, 1), "integer" = as.integer(p),
    "distance zero" = with_value(1, 0), "distance huge" = with_value(1, 1e300),
    "mu negative" = with_value(2, -1), "mu denormal" = with_value(2, 5e-324),
    "r one" = with_value(3, 1), "r zero" = with_value(3, 0), "all NaN" = rep(NaN, length(p)),
    "matrix" = matrix(p, 1)
  )
}

# The residue letters that define the ambiguity sets.
alphabet_values <- function(letters) {
  n <- length(letters)
  list(
    "one short" = letters[-n], "one long" = c(letters, "B"), "NA letter" = replace(letters, 2, NA),
    "two-letter element" = replace(letters, 1, "AR"), "empty element" = replace(letters, 1, ""),
    "no D or N" = replace(letters, c(3, 4), c("1", "2")), "lower case" = tolower(letters),
    "factor" = factor(letters), "codes" = seq_len(n)
  )
}

values_for <- function(arg, base, long_length) {
  n <- length(base$substModelBF)
  own <- switch(arg,
    seq1 = , seq2 = sequence_values(n, long_length),
    substModel = matrix_values(base$substModel),
    substModelBF = frequency_values(base$substModelBF),
    sequences = sequence_list_values(base$sequences, n, long_length),
    first = , second = pair_index_values(),
    model = , estimate = , method = choice_values(),
    threads = , gammaCategories = count_values(),
    gammaShape = c(list("below the smallest shape" = 1e-4, "smallest shape" = 1e-3,
                        "just under the fits' lower end" = 0.049, "very large" = 1e15),
                   scalar_values(base$gammaShape)),
    parameters = parameter_vector_values(base$parameters),
    alphabet = alphabet_values(base$alphabet),
    gradient = , hessian = list("NA" = NA, "two values" = c(TRUE, FALSE), "FALSE" = FALSE,
                                "one" = 1),
    startDistances = list("one short" = 10, "NaN" = c(NaN, NaN), "negative" = c(-1, -1),
                          "huge" = c(1e300, 1e300), "integer" = c(10L, 50L),
                          "valid" = c(10, 50), "at the far end" = c(2000, 2000)),
    rates = list("shape and categories" = c(0.5, 4), "one category" = c(0.5, 1),
                 "below the smallest shape" = c(1e-4, 4), "65 categories" = c(0.5, 65),
                 "NaN shape" = c(NaN, 4), "infinite shape" = c(Inf, 4), "one value" = 0.5,
                 "integer" = c(1L, 4L)),
    letters = list("one short" = base$letters[-1], "NA letter" = replace(base$letters, 2, NA),
                   "numbers" = seq_along(base$letters)),
    rowNames = list("one name" = "a", "three names" = c("a", "b", "c"), "numbers" = 1:2),
    progress = list("a number" = 1, "a function" = function(done) NULL,
                    "a function that fails" = function(done) stop("no progress")),
    free = list("NA" = c(TRUE, NA, FALSE, FALSE, FALSE, FALSE), "one short" = c(TRUE, TRUE),
                "none" = rep(FALSE, 6), "all" = rep(TRUE, 6), "doubles" = c(1, 1, 0, 0, 0, 0),
                "five, without the shape" = c(TRUE, TRUE, TRUE, FALSE, FALSE),
                "the shape alone" = c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE)),
    values = c(parameter_vector_values(base$values),
               list("shape NaN" = replace(base$values, 6, NaN),
                    "shape Inf" = replace(base$values, 6, Inf),
                    "shape zero" = replace(base$values, 6, 0),
                    "shape tiny" = replace(base$values, 6, 1e-300),
                    "five values" = base$values[1:5])),
    control = list("maxit zero" = c(0, 3, 1e-5), "maxit huge" = c(1e9, 3, 1e-5),
                   "starts zero" = c(200, 0, 1e-5), "tolerance zero" = c(200, 3, 0),
                   "NaN" = c(NaN, 3, 1e-5), "one short" = c(200, 3), "integer" = c(200L, 3L, 1L)),
    scalar_values(base[[arg]]))
  c(any_argument_values, own)
}

make_case <- function(routine, args, label, timeout = NULL, time_limit = NULL) {
  list(routine = routine$name, names = routine$names, columns = isTRUE(routine$columns),
       evaluation_list = isTRUE(routine$evaluation_list), named_list = isTRUE(routine$named_list),
       list_of = routine$list_of, r_function = isTRUE(routine$r_function),
       result_is = routine$result_is, args = args,
       label = label, timeout = timeout, time_limit = time_limit)
}

routine_args <- function(routine, values) values[routine$args]

# One argument replaced, every routine, every replacement.
single_argument_cases <- function(routine, base) {
  cases <- list()
  for (arg in routine$args) {
    long <- if (routine$estimates) long_length_estimation else long_length
    replacements <- values_for(arg, base, long)
    for (what in names(replacements)) {
      args <- routine_args(routine, base)
      args[arg] <- list(replacements[[what]])  # keeps a NULL replacement in place
      cases[[length(cases) + 1]] <- make_case(routine, args, sprintf("%s = %s", arg, what))
    }
  }
  cases
}

# The arguments of `routine` for one pair of sequences (for the pairwise
# fits: a list of the two and the one pair 0-1) with other changes on top.
pair_call_args <- function(routine, base, seq1, seq2, ..., fit_draws = TRUE) {
  values <- base
  if (isTRUE(routine$columns)) {
    values[c("sequences", "first", "second")] <- list(list(seq1, seq2), 0L, 1L)
  } else {
    values[c("seq1", "seq2")] <- list(seq1, seq2)
    # Sampled alignments take one row of draws per residue (and one more):
    # fitted to the pair, so that the call gets past its argument checks.
    if ("uniforms" %in% routine$args && fit_draws) {
      length_of <- function(x) if (inherits(x, "sweep_deferred")) length(eval(x$expr, baseenv())) else length(x)
      values$uniforms <- matrix(0.25, length_of(seq1) + length_of(seq2) + 1, 3)
    }
  }
  changes <- list(...)
  values[names(changes)] <- changes
  routine_args(routine, values)
}

# Whole-call oddities that no single replacement produces.
whole_call_cases <- function(routine, base, huge_timeout) {
  pair_case <- function(label, seq1, seq2, ..., timeout = NULL, time_limit = NULL) {
    make_case(routine, pair_call_args(routine, base, seq1, seq2, ...), label, timeout, time_limit)
  }
  n <- length(base$substModelBF)
  long_for_routine <- long_sequence(n, if (routine$estimates) long_length_estimation else long_length)
  # Two unlike sequences long enough that every estimator runs for a second
  # or more, well past the time limit below.
  medium1 <- deferred(quote(rep_len(c(0L, 5L, 9L, 12L, 19L, 3L, 7L), 2000)))
  medium2 <- deferred(quote(rep_len(c(1L, 5L, 8L, 12L, 17L, 3L), 1800)))
  cases <- list(
    pair_case("both sequences empty", integer(0), integer(0)),
    pair_case("1x1 model", c(0L, 0L), 0L, substModel = matrix(1), substModelBF = 1),
    pair_case("2x2 model", c(0L, 1L, 1L), c(1L, 0L),
              substModel = matrix(c(0.9, 0.2, 0.1, 0.8), 2), substModelBF = c(2, 1) / 3),
    pair_case("long seq1, empty seq2", long_for_routine, integer(0), timeout = huge_timeout)
  )
  # R checks the count against the registration, which holds every routine.
  cases <- c(cases, list(
    make_case(routine, c(routine_args(routine, base), list(NULL)), "one argument too many"),
    make_case(routine, routine_args(routine, base)[-1], "one argument too few")
  ))
  if (!routine$estimates) {
    long_pair <- long_sequence(n, long_pair_length)
    cases <- c(cases, list(pair_case("two long sequences", long_pair, long_pair,
                                     timeout = huge_timeout)))
  } else {
    # An elapsed-time limit reached between iterations unwinds the estimator
    # through R's error machinery mid-run. The pair is long enough (58
    # million cells an evaluation) that even a few evaluations on the fastest
    # kernel outlast the limit.
    long1 <- deferred(quote(rep_len(c(0L, 5L, 9L, 12L, 19L, 3L, 7L), 8000)))
    long2 <- deferred(quote(rep_len(c(1L, 5L, 8L, 12L, 17L, 3L), 7200)))
    cases <- c(cases, list(pair_case("time limit reached mid-run", long1, long2,
                                     time_limit = 0.2)))
  }
  if (isTRUE(routine$columns)) {
    all_pairs <- expand.grid(first = 0:2, second = 0:2)
    with_changes <- function(label, ...) {
      values <- base
      changes <- list(...)
      values[names(changes)] <- changes
      make_case(routine, routine_args(routine, values), label)
    }
    cases <- c(cases, list(
      with_changes("no pairs", first = integer(0), second = integer(0)),
      with_changes("every ordered pair on many threads", first = all_pairs$first,
                   second = all_pairs$second, threads = 64L),
      with_changes("TKF91, distance only", model = "TKF91", estimate = "distance"),
      with_changes("TKF91, all parameters", model = "TKF91", estimate = "all"),
      with_changes("TKF92, distance only", model = "TKF92", estimate = "distance"),
      with_changes("TKF92, distance only, r = 1", model = "TKF92", estimate = "distance", r = 1),
      make_case(routine, pair_call_args(routine, base, medium1, medium2, threads = 1L),
                "time limit reached on one thread", time_limit = 0.2)
    ))
  }
  cases
}

# A sequence longer than 2^31 - 1 residues cannot be indexed by the int
# lengths of the native core and must be refused. Building it takes 8 GB,
# so these cases run one at a time and only where that much memory is free.
too_long_cases <- function(base) {
  too_long <- deferred(quote(rep_len(0L, 2^31)))
  lapply(sweep_routines, function(routine) {
    base <- routine_base(routine, base)
    # The draws are not fitted to this pair: that would build the long
    # sequence a second time.
    make_case(routine, pair_call_args(routine, base, base$seq1, too_long, fit_draws = FALSE),
              "seq2 longer than 2^31 - 1")
  })
}

# The shared baseline with a routine's own values where its arguments of a
# common name differ in shape.
routine_base <- function(routine, base) {
  if (is.null(routine$base)) base else utils::modifyList(base, routine$base)
}

# The R functions whose own arguments reach no native routine directly: the
# distance matrix's checkpoint file. Called through the package (the child
# loads it), with a small set of sequences; a result is a `dist` object.
distance_function <- list(name = "tkf_distances", r_function = TRUE, names = NULL,
                          args = c("seqs", "mu", "threads", "progress", "checkpoint",
                                   "shared_pairs"))

distance_baseline <- function() {
  list(seqs = c(a = "MKVLAAGIVALLLAAGC", b = "MKVLSAGIVALLAGC", c = "MRVLAAGLVAHLLAGC"),
       mu = 0.002, threads = 2L, progress = FALSE,
       checkpoint = deferred(quote(tempfile(fileext = ".rds"))), shared_pairs = 1000)
}

# Paths that name no usable checkpoint, built in the child.
checkpoint_values <- function() {
  in_temp <- function(expr) deferred(expr)
  list(
    "empty string" = "", "two paths" = c("a.rds", "b.rds"), "NA path" = NA_character_,
    "missing directory" = file.path(tempdir(), "no-such-dir", "x.rds"),
    "a directory" = in_temp(quote(tempdir())),
    "a text file" = in_temp(quote(local({ f <- tempfile(); writeLines("not a checkpoint", f); f }))),
    "other R data" = in_temp(quote(local({ f <- tempfile(); saveRDS(list(a = 1), f); f }))),
    "a truncated checkpoint" = in_temp(quote(local({
      f <- tempfile(); saveRDS(list(format = "Zelvo distance checkpoint", version = 1L), f); f
    }))),
    "an unwritable directory" = "/proc/zelvo-checkpoint.rds",
    "a very long name" = file.path(tempdir(), strrep("x", 5000))
  )
}

distance_function_cases <- function() {
  base <- distance_baseline()
  cases <- list(make_case(distance_function, base, "baseline"))
  replacements <- c(any_argument_values, checkpoint_values())
  for (what in names(replacements)) {
    args <- base
    args["checkpoint"] <- list(replacements[[what]])
    cases[[length(cases) + 1L]] <- make_case(distance_function, args,
                                             sprintf("checkpoint = %s", what))
  }
  # mu left to be estimated for the set, from a sample of shared_pairs.
  shared <- base
  shared["mu"] <- list(NULL)
  shared_pairs_values <- c(any_argument_values, count_values(), list(
    "one pair" = 1, "Inf" = Inf, "more than the set has" = 1e6, "-Inf" = -Inf))
  for (what in names(shared_pairs_values)) {
    args <- shared
    args["shared_pairs"] <- list(shared_pairs_values[[what]])
    cases[[length(cases) + 1L]] <- make_case(distance_function, args,
                                             sprintf("mu = NULL, shared_pairs = %s", what))
  }
  # A time limit that stops a checkpointed run mid-way (the pairs kept so
  # far are saved as the run unwinds).
  longer <- base
  longer$seqs <- deferred(quote(vapply(1:12, function(i) {
    paste(rep_len(c("M", "K", "V", "L", "A", "G", "I", "W")[(i + 0:7) %% 8 + 1], 400), collapse = "")
  }, "")))
  longer_shared <- longer
  longer_shared["mu"] <- list(NULL)
  c(cases, list(make_case(distance_function, longer, "time limit mid-run with a checkpoint",
                          time_limit = 1),
                make_case(distance_function, longer_shared,
                          "time limit in the shared estimate", time_limit = 0.5)))
}

# The rate arguments of the R functions that take them (the likelihood, a
# fit, a distance matrix, a simulation), each with one of the two replaced.
# `result_is` names what a result must be.
rate_functions <- list(
  list(name = "tkf_negloglik", r_function = TRUE, result_is = "numeric",
       base = list(seq1 = "MKVLAAGIVALL", seq2 = "MKVLSAGIVAL", model = "TKF91", distance = 30,
                   mu = 0.01, gamma_shape = 0.5, gamma_categories = 4L)),
  list(name = "tkf_fit", r_function = TRUE, result_is = "tkf_fit",
       base = list(seq1 = "MKVLAAGIVALL", seq2 = "MKVLSAGIVAL", model = "TKF91", mu = 0.01,
                   gamma_shape = "estimate", gamma_categories = 4L)),
  list(name = "tkf_distances", r_function = TRUE, result_is = "dist",
       base = list(seqs = c(a = "MKVLAAGIVALL", b = "MKVLSAGIVAL", c = "MRVLAAGLVAHL"),
                   mu = 0.01, threads = 2L, progress = FALSE, gamma_shape = 0.5,
                   gamma_categories = 4L)),
  list(name = "simulate_pair", r_function = TRUE, result_is = "list",
       base = list(model = "TKF91", distance = 50, mu = 0.01, expected_length = 20,
                   gamma_shape = 0.5, gamma_categories = 4L))
)

rate_values <- function() {
  list(
    "zero" = 0, "negative" = -1, "below the smallest shape" = 1e-4, "smallest shape" = 1e-3,
    "large" = 1e8, "huge" = 1e300, "integer" = 2L, "the word" = "estimate", "a word" = "gamma",
    "two values" = c(0.5, 1), "one" = 1, "65 categories" = 65, "fractional" = 2.5,
    "1e9" = 1e9
  )
}

rate_function_cases <- function() {
  cases <- list()
  for (f in rate_functions) {
    cases[[length(cases) + 1L]] <- make_case(f, f$base, "baseline")
    for (arg in c("gamma_shape", "gamma_categories")) {
      replacements <- c(any_argument_values, rate_values())
      for (what in names(replacements)) {
        args <- f$base
        args[arg] <- list(replacements[[what]])
        cases[[length(cases) + 1L]] <- make_case(f, args, sprintf("%s = %s", arg, what))
      }
    }
  }
  cases
}

all_sweep_cases <- function(model, huge_timeout) {
  base <- baseline_args(model)
  c(unlist(lapply(sweep_routines, function(routine) {
    base <- routine_base(routine, base)
    c(list(make_case(routine, routine_args(routine, base), "baseline")),
      single_argument_cases(routine, base), whole_call_cases(routine, base, huge_timeout))
  }), recursive = FALSE), distance_function_cases(), rate_function_cases())
}

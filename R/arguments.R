# Argument checking shared by tkf_negloglik() and tkf_fit(). Everything the
# native routines receive is checked here first, so that a wrong argument is
# an R error naming that argument instead of a failure deep in the recursion:
# the models' parameters have open or closed domains (a distance of 0 or an
# r of 1 makes the birth-death process degenerate), and the sequences must
# be coded in the substitution model's own alphabet.

# The pair models and the parameters each one has, in the order in which the
# native routines take them (the distance first).
model_parameters <- list(
  TKF91 = c("distance", "mu"),
  TKF92 = c("distance", "mu", "r"),
  TKF92HG = c("distance", "mu", "r", "Ps", "Kf")
)

# The distance range of the native estimators, in PAM units, is
# `distance_range` (R/constants.R, read from the native code). An estimate at
# one of its ends is not an interior maximum.

# One PAM unit is 0.01 expected substitutions per site: the bundled matrices
# and read_paml_model() are scaled that way.
substitutions_per_site_per_pam <- 0.01

check_model_name <- function(model) {
  known <- names(model_parameters)
  if (!is.character(model) || length(model) < 1L || anyNA(model)) {
    stop(sprintf(
      "`model` must be one of %s.",
      paste0('"', known, '"', collapse = ", ")
    ), call. = FALSE)
  }
  # The default is the whole vector of choices: take its first element.
  if (identical(model, known)) {
    return(known[1])
  }
  if (length(model) != 1L) {
    stop("`model` must be a single model name.", call. = FALSE)
  }
  found <- known[toupper(model) == known]
  if (length(found) == 0L && tolower(model) %in% tolower(substitution_model_names)) {
    stop(substitution_model_hint(model), call. = FALSE)
  }
  if (length(found) == 0L) {
    stop(sprintf(
      "`model` must be one of %s, not \"%s\".",
      paste0('"', known, '"', collapse = ", "), model
    ), call. = FALSE)
  }
  found
}

# Names of substitution models (as ape, phangorn and PAML call them), which
# users coming from those packages give as `model`; here `model` is the
# pair model and the substitution model is `subst`.
substitution_model_names <- c(
  "Dayhoff", "JTT", "LG", "WAG", "PAM", "BLOSUM62", "cpREV", "mtREV", "mtREV24", "mtmam",
  "mtArt", "mtZoa", "VT", "rtREV", "HIVb", "HIVw", "FLU", "Dayhoff_DCMut", "JTT_DCMut",
  "DCMut", "PMB", "Poisson", "JC69", "K80", "HKY", "GTR"
)

substitution_model_hint <- function(model) {
  shipped <- c(dayhoff = "dayhoff", pam = "dayhoff", jtt = "jtt", lg = "lg", wag = "wag")
  key <- tolower(model)
  suggestion <- if (key %in% names(shipped)) {
    sprintf("give it as `subst = %s`", shipped[[key]])
  } else if (key %in% c("jc69", "k80", "hky", "gtr")) {
    "Zelvo compares protein sequences, and nucleotide models are not among its substitution models"
  } else {
    "Zelvo ships dayhoff, jtt, lg and wag as `subst`; others can be read with read_paml_model() or built with substitution_model()"
  }
  sprintf(
    "\"%s\" is a substitution model, but `model` is the pair model of insertions and deletions (\"TKF91\", \"TKF92\" or \"TKF92HG\"); the substitution model is `subst`: %s.",
    model, suggestion
  )
}

# A single finite number inside a domain, given as a predicate and the words
# that describe it in the message.
check_number <- function(x, name, inside, domain) {
  ok <- is.numeric(x) && !is.object(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    inside(x)
  if (!ok) {
    stop(sprintf("`%s` must be %s, not %s.", name, domain, describe_value(x)), call. = FALSE)
  }
  as.double(x)
}

describe_value <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (!is.atomic(x)) {
    return(sprintf("an object of class %s", class(x)[1]))
  }
  if (length(x) != 1L) {
    return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  }
  if (is.character(x)) sprintf("\"%s\"", x) else format(x)
}

# The domain of each parameter, as check_number() wants it.
parameter_domains <- list(
  distance = list(inside = function(x) x > 0, domain = "a single positive number (PAM units)"),
  mu = list(inside = function(x) x > 0, domain = "a single positive number (deletion rate per PAM unit)"),
  r = list(inside = function(x) x > 0 && x < 1, domain = "a single number in (0, 1)"),
  Ps = list(inside = function(x) x >= 0 && x <= 1, domain = "a single number in [0, 1]"),
  Kf = list(inside = function(x) x > 0, domain = "a single positive number"),
  expected_length = list(inside = function(x) x > 0, domain = "a single positive number")
)

check_parameter <- function(x, name) {
  domain <- parameter_domains[[name]]
  check_number(x, name, domain$inside, domain$domain)
}

# The values of the model's parameters among `given` (a named list holding
# NULL for what the caller left out). `needed` are the names that must be
# there; the model's other parameters must be absent, and so must
# parameters of other models, which would otherwise be ignored silently.
check_parameter_set <- function(given, model, needed, why_needed, why_absent) {
  values <- list()
  for (name in names(given)) {
    value <- given[[name]]
    if (name %in% needed) {
      if (is.null(value)) {
        stop(sprintf("`%s` is needed %s.", name, why_needed), call. = FALSE)
      }
      values[[name]] <- check_parameter(value, name)
    } else if (!is.null(value)) {
      reason <- if (name %in% model_parameters[[model]]) {
        why_absent
      } else {
        sprintf("it does not apply to the %s model", model)
      }
      stop(sprintf("`%s` must be NULL: %s.", name, reason), call. = FALSE)
    }
  }
  values
}

check_true_false <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE, not %s.", name, describe_value(x)), call. = FALSE)
  }
  x
}

# A substitution model as substitution_model() builds it. A model object is
# checked again (a list is easily edited by hand); a plain list with a matrix
# and frequencies is accepted the same way.
check_subst <- function(subst) {
  if (is.character(subst)) {
    return(bundled_subst(subst))
  }
  if (!is.list(subst) || is.null(subst$matrix) || is.null(subst$frequencies)) {
    stop(sprintf(
      "`subst` must be a substitution model (see substitution_model()), such as dayhoff or wag, or the name of a bundled one (%s), not %s.",
      paste0('"', bundled_subst_names, '"', collapse = ", "), describe_value(subst)
    ), call. = FALSE)
  }
  # A bundled model as shipped is valid: checking it again would only cost
  # time on every call of a loop of fits.
  for (bundled in bundled_subst_names) {
    if (identical(subst, getExportedValue("Zelvo", bundled))) {
      return(subst)
    }
  }
  name <- subst$name
  if (!(is.character(name) && length(name) == 1L && !is.na(name))) name <- NULL
  tryCatch(
    substitution_model(subst$matrix, subst$frequencies, name = name),
    error = function(e) {
      stop(sprintf("`subst` is not a valid substitution model: %s", conditionMessage(e)),
        call. = FALSE
      )
    }
  )
}

# The bundled models by name, in any case: subst = "wag" is Zelvo::wag.
bundled_subst_names <- c("dayhoff", "jtt", "wag", "lg")

bundled_subst <- function(name) {
  if (length(name) != 1L || is.na(name) || !(tolower(name) %in% bundled_subst_names)) {
    stop(sprintf(
      "`subst` given by name must be one of %s (the bundled models), not %s.",
      paste0('"', bundled_subst_names, '"', collapse = ", "), describe_value(name)
    ), call. = FALSE)
  }
  getExportedValue("Zelvo", tolower(name))
}

# The two sequences as residue codes of the model's alphabet, with the
# matrix and frequencies in the plain double form the routines read.
# Ambiguity codes (keep_ambiguous) are codes past the alphabet's end.
prepare_pair <- function(seq1, seq2, subst, drop_unknown, keep_ambiguous = TRUE,
                         assume_protein = FALSE) {
  subst <- check_subst(subst)
  options <- letter_options(
    check_true_false(drop_unknown, "drop_unknown"),
    check_true_false(keep_ambiguous, "keep_ambiguous"),
    check_true_false(assume_protein, "assume_protein"),
    remove_gaps = FALSE
  )
  if (missing(seq1) || missing(seq2)) {
    stop("Both sequences, `seq1` and `seq2`, are needed.", call. = FALSE)
  }
  # Both sequences are read before the one note on their stops and rare
  # residues, and the one on their ambiguity codes.
  converted <- list(
    sequence_codes(seq1, subst$alphabet, options, "seq1"),
    sequence_codes(seq2, subst$alphabet, options, "seq2")
  )
  gaps <- c(converted[[1]]$gaps, converted[[2]]$gaps)
  if (any(gaps > 0L)) note_removed_gaps(gaps)
  note_stops_and_rare_residues(converted, c("seq1", "seq2"))
  note_ambiguity(converted)
  list(
    seq1 = converted[[1]]$codes,
    seq2 = converted[[2]]$codes,
    subst = subst,
    matrix = unname(subst$matrix),
    frequencies = unname(subst$frequencies)
  )
}

# TRUE when a prepared pair holds ambiguity codes (past the alphabet's end).
pair_has_ambiguity <- function(pair) {
  n <- length(pair$subst$alphabet)
  any(pair$seq1 >= n) || any(pair$seq2 >= n)
}

# The letter of every code of a prepared pair: the alphabet's, then the
# ambiguity codes B, Z, J and X after it.
pair_letters <- function(pair) {
  c(as.character(pair$subst$alphabet), "B", "Z", "J", "X")
}

# The same for a set of coded sequences.
codes_alphabet <- function(codes, subst) {
  n <- length(subst$alphabet)
  if (any(vapply(codes, function(x) any(x >= n), logical(1)))) as.character(subst$alphabet)
}

# The residue letters that give the ambiguity sets to the native routines
# when a prepared pair holds ambiguity codes, else NULL.
pair_alphabet <- function(pair) {
  if (pair_has_ambiguity(pair)) as.character(pair$subst$alphabet) else NULL
}

# Estimation needs residues on both sides: an empty sequence says nothing
# about the distance (its likelihood only falls or rises towards an end of
# the range). tkf_fit() and tkf_distances() share this rule; the likelihood
# itself (tkf_negloglik()) is defined for empty sequences.
refuse_empty_for_estimation <- function(lengths, labels, what) {
  empty <- which(lengths == 0L)
  if (length(empty) > 0L) {
    stop(sprintf(
      "Sequence%s %s %s empty; %s needs at least one residue in every sequence (tkf_negloglik() takes empty sequences).",
      if (length(empty) > 1L) "s" else "", paste0("'", labels[empty], "'", collapse = ", "),
      if (length(empty) > 1L) "are" else "is", what
    ), call. = FALSE)
  }
}

# The model's expected sequence length at equilibrium. Both sequences are
# draws from the equilibrium length distribution, so their mean length is
# the natural estimate of it; two empty sequences give no information and
# get L = 1 (their likelihood hardly depends on it).
default_expected_length <- function(pair) {
  max(mean(c(length(pair$seq1), length(pair$seq2))), 1)
}

resolve_expected_length <- function(expected_length, pair) {
  if (is.null(expected_length)) {
    return(default_expected_length(pair))
  }
  check_parameter(expected_length, "expected_length")
}

check_no_extra_arguments <- function(...) {
  extra <- list(...)
  if (length(extra) > 0L) {
    labels <- names(extra)
    if (is.null(labels)) labels <- rep("", length(extra))
    labels[!nzchar(labels)] <- "(unnamed)"
    stop(sprintf(
      "Unknown argument%s: %s.", if (length(extra) > 1L) "s" else "",
      paste0("`", labels, "`", collapse = ", ")
    ), call. = FALSE)
  }
}

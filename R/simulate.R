# Simulation of a related pair of sequences under the TKF91, TKF92 and
# TKF92HG models.
#
# The ancestor is drawn at equilibrium: a run of F fragments with
# P(F) = (1 - lambda/mu) (lambda/mu)^F, each of length k with probability
# (1 - r) r^(k - 1), residues drawn from the equilibrium frequencies. TKF91 is
# the case r = 0, where every fragment is one residue. Each fragment is a link
# of the TKF91 birth-death process, and one immortal link stands at the left
# end. Over the distance t the links evolve independently, and what a link
# leaves is drawn from the exact transition probabilities of the process,
# with beta = (1 - e^((lambda - mu) t)) / (mu - lambda e^((lambda - mu) t)):
#
#   the fragment survives (probability e^(-mu t)): each of its residues is
#     replaced along the substitution matrix at distance t, and c >= 0 new
#     fragments follow it, P(c) = (1 - lambda beta) (lambda beta)^c;
#   it dies leaving nothing (mu beta);
#   it dies leaving c >= 1 new fragments (the rest),
#     P(c) = (1 - lambda beta) (lambda beta)^(c - 1);
#   the immortal link leaves c >= 0 new fragments, (1 - lambda beta) (lambda beta)^c.
#
# With rate variation among sites (a discrete gamma) every ancestral
# residue draws one of the K equally likely category rates r_k, and its
# descendant substitutes along the matrix at r_k t; the indel process does
# not depend on the rates. A residue's rate stays with it (a surviving
# fragment keeps its residues' rates), which is what the likelihood's
# mixture (1/K) sum_k P(r_k t) per matched pair sums over.
#
# New fragments have the same geometric length and residues from the
# frequencies. Under TKF92HG a surviving fragment belongs, as a whole, to
# class 1 with probability Ps, whose residues are replaced along the matrix
# at distance t, or else to class 2, replaced at Kf t: the two classes of
# fragments substitute at different speeds, while insertions and deletions
# run at the one distance t. The descendant is what the links leave, left to right, so it is
# again at equilibrium. The alignment records the true history: a surviving
# residue is aligned with its descendant, every other residue with a gap.

#' Simulate a related pair of protein sequences
#'
#' Draws an ancestral sequence at equilibrium and lets it evolve over
#' `distance` PAM units under the TKF91 model (single-residue insertions and
#' deletions), the TKF92 model (insertions and deletions of whole
#' fragments) or the TKF92HG model (TKF92 whose surviving fragments fall in
#' two classes: a share `Ps` substitutes along the PAM matrix raised to the
#' distance t, the rest along it raised to `Kf` t, each fragment as a
#' whole), with substitutions along the PAM matrix raised to the distance.
#' The random numbers come from R's generator, so `set.seed()` makes a
#' simulation reproducible.
#'
#' The birth rate lambda follows from `mu` and `expected_length`: it is
#' `mu * L / (L + 1)` for TKF91, so that the ancestor length is geometric with
#' mean `L`, and
#' `mu * (sqrt((1 - r)^2 L^2 + 4 r) + (1 - r) L - 2 r) / (2 (1 - r) (L + 1))`
#' for TKF92 and TKF92HG. Under TKF92 the ancestor has a geometric number of fragments
#' (ratio lambda / mu), each of geometric length with continuation
#' probability `r`, so its mean length is
#' `(lambda / mu) / ((1 - lambda / mu) (1 - r))`, which is close to but not
#' exactly `expected_length`. The descendant has the same length distribution
#' as the ancestor.
#'
#' With `ancestor_length` given, the ancestor has exactly that many residues;
#' under TKF92 it is then cut into fragments as the model would cut an
#' ancestor of that length, a fragment boundary falling after each residue
#' independently with probability `q (1 - r) / (q (1 - r) + r)`,
#' `q = lambda / mu`.
#'
#' @param model `"TKF91"`, `"TKF92"` or `"TKF92HG"`, in any case.
#' @param distance Evolutionary distance in PAM units, at least 0.
#' @param mu Deletion rate per PAM unit, positive.
#' @param r Fragment continuation probability of TKF92 and TKF92HG,
#'   0 <= r < 1; must be `NULL` for TKF91.
#' @param Ps,Kf TKF92HG only (else `NULL`): the share of surviving
#'   fragments in class 1, 0 <= Ps <= 1, and the distance factor of class 2,
#'   positive.
#' @param expected_length The expected-length parameter L of the model,
#'   positive.
#' @param subst Substitution model: a list with `matrix` (square,
#'   row-stochastic, one PAM unit), `frequencies` (equilibrium frequencies)
#'   and optionally `alphabet` (one letter per residue kind), or the name of
#'   a bundled model in any case (`"wag"`). Defaults to the bundled
#'   [dayhoff] model.
#' @param ancestor_length `NULL` to draw the ancestor length from the model,
#'   or a whole number of residues.
#' @param gamma_shape `NULL` (or `Inf`) for one substitution rate at every
#'   site, or the shape of a discrete gamma distribution of rates among
#'   sites (mean 1): every ancestral residue draws one of
#'   `gamma_categories` equally likely rates ([gamma_category_rates()]),
#'   kept by its descendant, which substitutes along the matrix at that
#'   rate times the distance.
#' @param gamma_categories The number of rate categories (4).
#' @return A list with
#'   \describe{
#'     \item{seq1}{the ancestral sequence, a string;}
#'     \item{seq2}{the descendant sequence, a string;}
#'     \item{alignment}{the true alignment, a character matrix with rows
#'       `"seq1"` and `"seq2"`, one column per alignment column and `"-"` for
#'       a gap;}
#'     \item{classes}{TKF92HG only: the class (1 or 2) of each alignment
#'       column of a surviving fragment, `NA` for the other columns;}
#'     \item{model, distance, mu, r, Ps, Kf, expected_length}{the
#'       parameters used (`NULL` where the model has none);}
#'     \item{site_rates}{with `gamma_shape`, the substitution rate of the
#'       ancestral residue of each alignment column (`NA` for an inserted
#'       residue); `NULL` without rate variation;}
#'     \item{gamma_shape, gamma_categories}{the rate variation used (`NULL`
#'       and 1 without).}
#'   }
#' @examples
#' set.seed(1)
#' pair <- simulate_pair("TKF91", distance = 100, mu = 0.001, expected_length = 50)
#' pair$seq1
#' pair$seq2
#' pair$alignment[, 1:10]
#'
#' fragments <- simulate_pair("TKF92",
#'   distance = 150, mu = 0.002, r = 0.8,
#'   expected_length = 100, ancestor_length = 60
#' )
#' cat(apply(fragments$alignment, 1, paste, collapse = ""), sep = "\n")
#'
#' # A quarter of the surviving fragments substitutes ten times faster.
#' two_speeds <- simulate_pair("TKF92HG",
#'   distance = 40, mu = 0.002, r = 0.7,
#'   expected_length = 100, Ps = 0.75, Kf = 10
#' )
#' table(two_speeds$classes)
#' @export
simulate_pair <- function(model = c("TKF91", "TKF92", "TKF92HG"), distance, mu, r = NULL,
                          Ps = NULL, Kf = NULL, expected_length, subst = NULL,
                          ancestor_length = NULL, gamma_shape = NULL, gamma_categories = 4L) {
  model <- check_model_name(model)
  needed <- c(
    distance = "the evolutionary distance in PAM units",
    mu = "the deletion rate per PAM unit",
    expected_length = "the expected sequence length L at equilibrium, the mean length of the ancestor, e.g. 150"
  )
  absent <- c(distance = missing(distance), mu = missing(mu), expected_length = missing(expected_length))
  if (any(absent)) {
    name <- names(needed)[absent][1]
    stop(sprintf("`%s` is needed: %s.", name, needed[[name]]), call. = FALSE)
  }
  check_simulation_number(distance, "distance", lower = 0, strict = FALSE)
  check_simulation_number(mu, "mu", lower = 0, strict = TRUE)
  check_simulation_number(expected_length, "expected_length", lower = 0, strict = TRUE)
  if (model == "TKF91") {
    if (!is.null(r)) {
      stop("`r` applies to TKF92 only; leave it NULL for TKF91.", call. = FALSE)
    }
    continuation <- 0
  } else {
    if (is.null(r)) {
      stop(sprintf("%s needs the fragment continuation probability `r`.", model), call. = FALSE)
    }
    check_simulation_number(r, "r", lower = 0, strict = FALSE)
    if (r >= 1) {
      stop("`r` must be below 1.", call. = FALSE)
    }
    continuation <- r
  }
  if (model == "TKF92HG") {
    if (is.null(Ps) || is.null(Kf)) {
      stop("TKF92HG needs the class-1 share `Ps` and the class-2 distance factor `Kf`.",
        call. = FALSE
      )
    }
    check_simulation_number(Ps, "Ps", lower = 0, strict = FALSE)
    if (Ps > 1) stop("`Ps` must be at most 1.", call. = FALSE)
    check_simulation_number(Kf, "Kf", lower = 0, strict = TRUE)
  } else if (!is.null(Ps) || !is.null(Kf)) {
    stop("`Ps` and `Kf` apply to TKF92HG only; leave them NULL.", call. = FALSE)
  }
  if (!is.null(ancestor_length)) {
    check_simulation_number(ancestor_length, "ancestor_length", lower = 0, strict = FALSE)
    if (ancestor_length != round(ancestor_length)) {
      stop("`ancestor_length` must be a whole number.", call. = FALSE)
    }
  }
  setting <- simulation_setting(subst, gamma_shape, gamma_categories)
  subst <- setting$subst
  alphabet <- setting$alphabet
  rates <- setting$rates
  category_rates <- setting$category_rates

  process <- simulation_process(model, distance, mu, continuation, expected_length, subst,
    category_rates, Ps, Kf
  )

  fragment_lengths <- ancestor_fragment_lengths(ancestor_length, process$links$ratio, continuation)
  ancestor <- lapply(fragment_lengths, draw_residues, frequencies = process$frequencies)
  immortal <- draw_new_fragments(stats::rgeom(1, process$links$stop), process)
  columns <- do.call(cbind, c(list(immortal), lapply(ancestor, evolve_fragment, process = process)))

  alignment <- rbind(
    seq1 = residue_letters(columns["seq1", ], alphabet),
    seq2 = residue_letters(columns["seq2", ], alphabet)
  )
  ungapped <- function(row) paste(alignment[row, alignment[row, ] != "-"], collapse = "")
  pair <- list(
    seq1 = ungapped("seq1"),
    seq2 = ungapped("seq2"),
    alignment = alignment,
    model = model,
    distance = distance,
    mu = mu,
    r = r,
    expected_length = expected_length,
    site_rates = if (has_rate_variation(rates)) category_rates[columns["category", ]],
    gamma_shape = if (has_rate_variation(rates)) rates$shape,
    gamma_categories = rates$categories
  )
  if (model == "TKF92HG") {
    classes <- columns["class", ]
    classes[classes == 0L] <- NA_integer_
    pair$classes <- classes
    pair$Ps <- Ps
    pair$Kf <- Kf
  }
  pair
}

# What the evolution of one ancestor over `distance` needs: the links'
# fates, the fragment continuation, the frequencies, the rate categories and
# the cumulative substitution probabilities of each class.
simulation_process <- function(model, distance, mu, continuation, expected_length, subst,
                               category_rates, Ps = NULL, Kf = NULL) {
  lambda <- fragment_birth_rate(expected_length, mu, continuation)
  # Row-wise cumulative substitution probabilities at a distance, one matrix
  # per rate category.
  cumulative_at <- function(t) {
    lapply(category_rates, function(rate) {
      substitution_at_distance(subst$matrix, rate * t) %*%
        upper.tri(diag(nrow(subst$matrix)), diag = TRUE)
    })
  }
  list(
    links = link_fate_probabilities(lambda, mu, distance),
    continuation = continuation,
    frequencies = subst$frequencies,
    rates = category_rates,
    cumulative = cumulative_at(distance),
    # TKF92HG: class 1 with probability `class_share`, class 2 along
    # `cumulative_fast`; otherwise every surviving fragment is of class 1.
    class_share = if (model == "TKF92HG") Ps else 1,
    cumulative_fast = if (model == "TKF92HG") cumulative_at(Kf * distance)
  )
}

# A family of `n` sequences on a star tree, for the benchmarks of the
# shared estimate: one ancestor and n descendants, each evolved from it
# independently over distance / 2, so that every pair of the family is a
# pair of the model at `distance` (the processes are reversible) and pairs
# that share a sequence are dependent. The ancestor is drawn at equilibrium
# (its length geometric-like, from a few residues to several times L), or
# has `root_length` residues, cut into fragments as the ancestor of
# simulate_pair() is. TKF91 and TKF92, without rate variation; the
# sequences as strings.
simulate_star_family <- function(model, n, distance, mu, r = NULL, expected_length,
                                 subst = NULL, root_length = NULL) {
  subst <- if (is.null(subst)) simulation_default_subst() else subst
  alphabet <- check_simulation_subst(subst)
  continuation <- if (model == "TKF91") 0 else r
  process <- simulation_process(model, distance / 2, mu, continuation, expected_length, subst, 1)
  fragment_lengths <- ancestor_fragment_lengths(root_length, process$links$ratio, continuation)
  ancestor <- lapply(fragment_lengths, draw_residues, frequencies = process$frequencies)
  leaves <- vapply(seq_len(n), function(i) {
    immortal <- draw_new_fragments(stats::rgeom(1, process$links$stop), process)
    columns <- do.call(cbind, c(list(immortal), lapply(ancestor, evolve_fragment, process = process)))
    letters <- residue_letters(columns["seq2", ], alphabet)
    paste(letters[letters != "-"], collapse = "")
  }, character(1))
  stats::setNames(leaves, sprintf("s%02d", seq_len(n)))
}

# What one ancestral fragment (residue codes) leaves, as alignment columns.
evolve_fragment <- function(fragment, process) {
  links <- process$links
  fate <- stats::runif(1)
  # Every ancestral residue has its rate, whether or not it survives. (One
  # category draws nothing, so seeded runs without rates stay as they were.)
  category <- if (length(process$rates) == 1L) {
    rep(1L, length(fragment))
  } else {
    sample.int(length(process$rates), length(fragment), replace = TRUE)
  }
  if (fate < links$survive) {
    followers <- stats::rgeom(1, links$stop)
    class <- if (process$class_share >= 1 || stats::runif(1) < process$class_share) 1L else 2L
    cumulative <- if (class == 1L) process$cumulative else process$cumulative_fast
    cbind(
      alignment_columns(fragment, substitute_residues(fragment, category, cumulative), class,
        category
      ),
      draw_new_fragments(followers, process)
    )
  } else if (fate < links$survive + links$die_childless) {
    alignment_columns(fragment, gaps(length(fragment)), category = category)
  } else {
    replacements <- 1L + stats::rgeom(1, links$stop)
    cbind(
      alignment_columns(fragment, gaps(length(fragment)), category = category),
      draw_new_fragments(replacements, process)
    )
  }
}

# `count` new fragments of geometric length, as columns (-, b).
draw_new_fragments <- function(count, process) {
  lengths <- 1L + stats::rgeom(count, 1 - process$continuation)
  residues <- draw_residues(sum(lengths), process$frequencies)
  alignment_columns(gaps(length(residues)), residues)
}

draw_residues <- function(count, frequencies) {
  sample.int(length(frequencies), count, replace = TRUE, prob = frequencies) - 1L
}

# Each residue a of rate category k becomes b with probability
# S_{r_k t}(a, b): b is the number of cumulative row entries that a uniform
# draw exceeds (capped for rounding).
substitute_residues <- function(residues, category, cumulative) {
  u <- stats::runif(length(residues))
  rows <- t(vapply(seq_along(residues), function(i) {
    cumulative[[category[i]]][residues[i] + 1L, ]
  }, numeric(ncol(cumulative[[1]]))))
  below <- rowSums(u > rows)
  as.integer(pmin(below, ncol(cumulative[[1]]) - 1L))
}

gaps <- function(count) rep(NA_integer_, count)

residue_letters <- function(codes, alphabet) {
  letters <- rep("-", length(codes))
  letters[!is.na(codes)] <- alphabet[codes[!is.na(codes)] + 1L]
  letters
}

# Alignment columns as an integer matrix: two rows of residue codes (NA for
# a gap), the class of a surviving fragment's columns (0 for the others) and
# the rate category of the ancestral residue (NA for an inserted one).
alignment_columns <- function(seq1, seq2, class = 0L,
                              category = rep(NA_integer_, length(seq1))) {
  rbind(
    seq1 = as.integer(seq1), seq2 = as.integer(seq2),
    class = rep_len(as.integer(class), length(seq1)), category = as.integer(category)
  )
}

# The birth rate that the expected-length parameter L implies; with r = 0 it
# is the TKF91 rate mu L / (L + 1).
fragment_birth_rate <- function(expected_length, mu, r) {
  L <- expected_length
  mu * (sqrt((1 - r)^2 * L^2 + 4 * r) + (1 - r) * L - 2 * r) / (2 * (1 - r) * (L + 1))
}

# Exact probabilities of what one link of the birth-death process leaves
# after time t (see the top of this file).
link_fate_probabilities <- function(lambda, mu, t) {
  decay <- exp((lambda - mu) * t)
  beta <- -expm1((lambda - mu) * t) / (mu - lambda * decay)
  list(
    ratio = lambda / mu,
    stop = 1 - lambda * beta,
    survive = exp(-mu * t),
    die_childless = mu * beta
  )
}

# Lengths of the ancestral fragments. Given the total length m, the model's
# cuttings of m residues into F fragments weigh (q (1 - r) / r)^F, which is
# what independent boundaries with probability q (1 - r) / (q (1 - r) + r)
# give.
ancestor_fragment_lengths <- function(ancestor_length, ratio, r) {
  if (is.null(ancestor_length)) {
    return(1L + stats::rgeom(stats::rgeom(1, 1 - ratio), 1 - r))
  }
  if (ancestor_length == 0) {
    return(integer(0))
  }
  boundary <- ratio * (1 - r) / (ratio * (1 - r) + r)
  cut_after <- stats::runif(ancestor_length - 1) < boundary
  as.vector(table(cumsum(c(TRUE, cut_after))))
}

# The one-unit matrix raised to the distance: by repeated squaring when the
# distance is whole, else through its eigen decomposition, which must be real
# with positive eigenvalues (as for a reversible PAM matrix).
substitution_at_distance <- function(unit, distance) {
  if (distance == round(distance) && distance <= .Machine$integer.max) {
    power <- diag(nrow(unit))
    square <- unit
    remaining <- distance
    while (remaining > 0) {
      if (remaining %% 2 == 1) power <- power %*% square
      square <- square %*% square
      remaining <- remaining %/% 2
    }
    return(power)
  }
  decomposition <- eigen(unit)
  values <- decomposition$values
  if (is.complex(values) && any(abs(Im(values)) > 1e-10) || any(Re(values) <= 0)) {
    stop("The substitution matrix cannot be raised to a fractional distance: ",
      "its eigenvalues are not all real and positive.",
      call. = FALSE
    )
  }
  vectors <- decomposition$vectors
  powered <- Re(vectors %*% (Re(values)^distance * solve(vectors)))
  # Rounding leaves entries that are zero in exact arithmetic at about -1e-17.
  powered[powered < 0] <- 0
  powered / rowSums(powered)
}

simulation_default_subst <- function() {
  tryCatch(getExportedValue("Zelvo", "dayhoff"), error = function(e) {
    holder <- new.env()
    utils::data("dayhoff", package = "Zelvo", envir = holder)
    holder$dayhoff
  })
}

# The substitution model of a simulation (the default, a bundled one by
# name, or the user's), checked, with its alphabet, and the rate categories
# with their mean rates.
simulation_setting <- function(subst, gamma_shape, gamma_categories) {
  subst <- if (is.null(subst)) {
    simulation_default_subst()
  } else if (is.character(subst)) {
    bundled_subst(subst)
  } else {
    subst
  }
  alphabet <- check_simulation_subst(subst)
  rates <- check_gamma_arguments(gamma_shape, gamma_categories)
  list(
    subst = subst, alphabet = alphabet, rates = rates,
    category_rates = category_means(rates$shape, rates$categories)
  )
}

# Checks the substitution model and returns its alphabet.
check_simulation_subst <- function(subst) {
  matrix <- subst$matrix
  frequencies <- subst$frequencies
  if (!is.matrix(matrix) || !is.numeric(matrix) || nrow(matrix) != ncol(matrix)) {
    stop("`subst$matrix` must be a square numeric matrix.", call. = FALSE)
  }
  n <- nrow(matrix)
  if (!is.numeric(frequencies) || length(frequencies) != n) {
    stop(sprintf("`subst$frequencies` must hold %d numbers, one per row of the matrix.", n),
      call. = FALSE
    )
  }
  if (any(!is.finite(matrix)) || any(matrix < 0) || any(abs(rowSums(matrix) - 1) > 1e-6)) {
    stop("`subst$matrix` must be non-negative with rows summing to 1.", call. = FALSE)
  }
  if (any(!is.finite(frequencies)) || any(frequencies < 0) || abs(sum(frequencies) - 1) > 1e-6) {
    stop("`subst$frequencies` must be non-negative and sum to 1.", call. = FALSE)
  }
  alphabet <- subst$alphabet
  if (is.null(alphabet)) alphabet <- rownames(matrix)
  if (is.null(alphabet)) {
    if (n == length(zelvo_alphabet)) {
      alphabet <- zelvo_alphabet
    } else if (n <= length(LETTERS)) {
      alphabet <- LETTERS[seq_len(n)]
    } else {
      stop("`subst$alphabet` is needed for a model of more than 26 residues.", call. = FALSE)
    }
  }
  if (length(alphabet) != n || any(nchar(alphabet) != 1L)) {
    stop(sprintf("`subst$alphabet` must hold %d single letters.", n), call. = FALSE)
  }
  alphabet
}

check_simulation_number <- function(x, name, lower, strict) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) && (if (strict) x > lower else x >= lower)
  if (!ok) {
    stop(sprintf("`%s` must be a single number %s %s.", name, if (strict) "above" else "at least", lower),
      call. = FALSE
    )
  }
}

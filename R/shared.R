# Indel parameters shared by a family of sequences. A distance matrix wants
# one indel model for the whole set; nobody knows its rates beforehand, so
# they are estimated from the set: the values that maximise the summed pair
# log-likelihood with each pair's distance free (a composite likelihood,
# since the pairs share sequences). The search runs natively on threads
# (zelvo_shared_fit): each pass fits every pair's distance by Newton's
# method and sums the pairs' exact partial gradients in the shared
# parameters, which by the envelope theorem is the gradient of the profile.

#' Indel parameters shared by a set of sequences
#'
#' Estimates the indel parameters of a pair model once for a whole set of
#' protein sequences: `mu` (and `r`, `Ps`, `Kf` where the model has them,
#' and with `gamma_shape = "estimate"` the shape of the rates among sites)
#' that maximise the sum over pairs of the pair log-likelihood, each pair
#' with its own distance, maximised over it. This is what [tkf_distances()]
#' does when the indel parameters are left `NULL`; call it directly when
#' only the shared model is wanted.
#'
#' @section The composite likelihood:
#' The pairs of a set share sequences, so their summed log-likelihood is a
#' composite likelihood, not the likelihood of the set. Its maximum is a
#' consistent estimate of the shared parameters, but its curvature
#' overstates the information. The standard errors are therefore those of
#' a leave-one-sequence-out jackknife: for each sequence, the estimate
#' without the pairs that hold it is taken one Newton step from the full
#' estimate (the pairs' exact scores at their own best distances, and the
#' Hessian of the pairs left, from central differences of those scores), and
#' the covariance is (n - 1) / n times the sum of squares of the n steps
#' about their mean, n the sequences in the pairs. `hessian` is that of the
#' summed negative log-likelihood profiled over the distances.
#'
#' The jackknife treats the sequences as the units of replication: it
#' measures what each sequence's own history adds to the pairs that hold
#' it, and it assumes the sequences are alike in that (exchangeable). That
#' part it estimates without bias and with about n - 1 degrees of freedom;
#' what is particular to a pair beyond its two sequences it counts
#' more than once, so the errors lean to the safe side. (The sandwich with
#' the scores summed per sequence, evaluated at the estimate where the
#' scores sum to 0, is biased low by the factor (n - 2)(n - 3) / (n (n - 1))
#' in its variance, about 0.54 for 8 sequences: hence the jackknife.) What
#' the whole set shares cannot be measured from one set: its common
#' ancestors, such as the root's sequence and its fragments under TKF92,
#' are one draw, and that part of the variance is left out. It is small for
#' `mu`; for `r` it grows with the number of sequences: in simulated
#' star-shaped families of 20 sequences below a common root of 150
#' residues the jackknife matches the spread of the estimates below one
#' root, and the roots add some 40% to the variance of logit `r` (7% for
#' log `mu`; `bench/shared_ancestry.R`, `bench/coverage.R`).
#' With a handful of sequences the errors are themselves uncertain (with 8
#' sequences by some 25%). A parameter on the edge of its domain (such as
#' `mu` driven to its lower end by gap-free sequences) has no standard
#' error (`NA`). [confint()] gives Wald intervals from these errors in the
#' log scale (`mu`, `Kf` - 1, the gamma shape) or the logit scale (`r`,
#' `Ps`), with the quantile of the t distribution on n - 1 degrees of
#' freedom in place of the normal one, as for a jackknife over n units.
#' `confint(method = "bootstrap")` adds the common ancestry's part (see
#' "Bootstrap intervals").
#'
#' @section Bootstrap intervals:
#' `confint(shared, method = "bootstrap")` measures the variance the
#' jackknife leaves out, that of the common ancestry, by simulating whole
#' families anew (a parametric bootstrap): `replicates` families are drawn
#' by [simulate_family()] at the estimated shared parameters (held ones at
#' their values), along a neighbour-joining tree of the fitted pair distances
#' ([ape::nj()], or [ape::njs()] with sampled pairs; ape must be installed),
#' each below a new root of the family's mean sequence length (rounded), its
#' fragments and residues drawn anew from the model; the root sits at the
#' inner node of the tree nearest to every leaf. On each family the
#' estimate is taken one Newton step from the fitted one, with the
#' simulated family's composite gradient and Hessian there (each pair's
#' distance profiled out, the same pairs as the fit), in the scales of the
#' intervals (log `mu`, logit `r`, ...). That step is to first order the
#' family's own estimate, at the cost of 1 + 2m passes over the pairs (m
#' the estimated parameters) rather than a whole fit. The interval is the
#' estimate plus or minus the t quantile on `replicates` - 1 degrees of
#' freedom times the standard deviation of the steps, in that scale, mapped
#' back; the attribute `"bootstrap"` of the result gives the replicates
#' used, those whose step could not be taken (the composite not curved),
#' and the steps' standard deviations and means (a mean far from 0 against
#' the deviation is a bias of the estimate).
#'
#' It assumes the model: the family is taken to have evolved along a tree
#' with additive distances under the fitted pair model, with the same
#' parameters on every branch; the root is conditioned on the family's
#' length (the precision of the estimates follows the length, which the
#' family tells), not drawn at equilibrium, where short and long roots would
#' give every family the same, much wider interval. The random numbers
#' come from R's generator: `set.seed()` beforehand makes the interval
#' reproducible. A replicate costs about what the fit's own standard errors
#' cost (for 20 sequences of 150 residues, some 0.8 s on one thread), so the
#' default 200 replicates take minutes; `threads` runs each replicate's
#' passes in parallel, and an interrupt stops it between passes.
#'
#' @section Sampled pairs:
#' A set of n sequences has n(n-1)/2 pairs. When there are more than
#' `shared_pairs` of them, the estimate uses a simple random sample of
#' `shared_pairs` pairs without replacement, drawn with R's random number
#' generator ([sample.int()]), so `set.seed()` beforehand makes it
#' reproducible. The sampled pairs are listed in the result.
#'
#' @inheritParams tkf_distances
#' @param mu,r,Ps,Kf `NULL` to estimate the parameter for the set, or a value
#'   to hold it at (where the model has it).
#' @param shared_pairs The largest number of pairs the estimate uses (see
#'   "Sampled pairs"); `Inf` for all.
#' @param gamma_shape Rate variation among sites (see [tkf_negloglik()]):
#'   `NULL` (none), a shape held for every pair, or `"estimate"` to estimate
#'   one shape for the whole set with the indel parameters (or alone, when
#'   they are all given).
#' @param gamma_categories The number of rate categories (4), from 1 to 64.
#' @return An object of class `zelvo_shared_model`, a list with
#'   `estimate` (the named shared parameters, held ones included, and
#'   `gamma_shape` last with rate variation), `se`
#'   (their jackknife standard errors; `NA` for held ones and those on a
#'   bound), `covariance` (the jackknife covariance), `hessian` (of the
#'   summed negative log-likelihood), `negloglik` (the summed one
#'   at the estimate), `model`, `expected_length`, `shared` (the names of the
#'   estimated parameters), `pairs` (a data frame of the pairs used, with
#'   their distances in PAM and negative log-likelihoods), `total_pairs`,
#'   `sampled`, `rates` (with rate variation, the number of `categories`
#'   and whether the shape was `estimated`), `iterations`, `passes` (passes
#'   over the pairs), `converged`,
#'   `bound` (the parameters on a bound), `message` and `family` (what the
#'   bootstrap needs: the sequences' labels and lengths, the substitution
#'   model and the search's control).
#' @seealso [tkf_distances()], which uses it.
#' @examples
#' fasta <- system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo")
#' if (nzchar(fasta)) {
#'   shared <- tkf_shared_model(fasta, "TKF91", threads = 2)
#'   shared
#'   shared$se
#' }
#' @export
tkf_shared_model <- function(seqs, model = c("TKF91", "TKF92", "TKF92HG"), mu = NULL, r = NULL,
                             Ps = NULL, Kf = NULL, expected_length = NULL,
                             subst = Zelvo::dayhoff, shared_pairs = 1000,
                             threads = zelvo_threads(), control = list(),
                             drop_unknown = FALSE, keep_ambiguous = TRUE, assume_protein = FALSE,
                             gamma_shape = NULL, gamma_categories = 4L) {
  model <- check_model_name(model)
  check_true_false(drop_unknown, "drop_unknown")
  subst <- check_subst(subst)
  threads <- check_threads(threads)
  shared_pairs <- check_shared_pairs(shared_pairs)
  codes <- as_sequence_set(seqs,
    alphabet = subst$alphabet, drop_unknown = drop_unknown,
    keep_ambiguous = keep_ambiguous, assume_protein = assume_protein
  )
  check_sequence_count(codes)
  rates <- check_gamma_arguments(gamma_shape, gamma_categories, estimable = TRUE)
  given <- list(mu = mu, r = r, Ps = Ps, Kf = Kf)
  parameters <- pair_parameters(model, "distance", given, expected_length, codes)
  if (length(parameters$shared) == 0L && !rates$estimate) {
    stop(paste(
      "Every indel parameter of the model is given: leave at least one NULL to estimate it",
      "(or estimate the gamma shape, `gamma_shape = \"estimate\"`)."
    ), call. = FALSE)
  }
  control <- check_fit_control(control)
  in_user_call(estimate_shared_model(
    codes, model, parameters$fixed, parameters$expected_length, subst,
    control, threads, shared_pairs, rates
  ), sys.call())
}

check_shared_pairs <- function(shared_pairs) {
  if (!is.numeric(shared_pairs) || length(shared_pairs) != 1L || is.na(shared_pairs) ||
    shared_pairs < 1 || (is.finite(shared_pairs) && shared_pairs != round(shared_pairs))) {
    stop("`shared_pairs` must be a whole number of pairs, at least 1, or Inf.", call. = FALSE)
  }
  shared_pairs
}

# The pairs the shared estimate sums over: all, or a random sample of
# `shared_pairs` of them (in the order of the dist object).
shared_pair_sample <- function(n_sequences, shared_pairs) {
  pairs <- pair_indices(n_sequences)
  total <- length(pairs$first)
  if (total <= shared_pairs) {
    return(pairs)
  }
  keep <- sort(sample.int(total, shared_pairs))
  list(first = pairs$first[keep], second = pairs$second[keep])
}

# The shared estimate for coded sequences, `fixed` holding the given indel
# parameters (the others are estimated).
# `rates` (checked by check_gamma_arguments, or NULL for none): with rate
# categories the gamma shape is a parameter of the set too, estimated with
# the indel ones when `rates$estimate`, else held at `rates$shape`.
estimate_shared_model <- function(codes, model, fixed, expected_length, subst, control, threads,
                                  shared_pairs, rates = NULL) {
  pairs <- shared_pair_sample(length(codes), shared_pairs)
  request <- fit_request(model, fixed, rates)
  categories <- if (has_rate_variation(rates)) rates$categories else 1L
  outcome <- .Call(
    zelvo_shared_fit, unname(codes), pairs$first, pairs$second, model, request$free,
    request$values, expected_length, unname(subst$matrix), unname(subst$frequencies), control,
    codes_alphabet(codes, subst), as.integer(threads), as.integer(categories)
  )
  entries <- names(outcome$estimate)
  held <- names(fixed)
  if (has_rate_variation(rates) && !rates$estimate) held <- c(held, "gamma_shape")
  shared <- setdiff(entries, held)
  se <- stats::setNames(rep(NA_real_, length(entries)), entries)
  variance <- diag(outcome$covariance)
  se[shared] <- ifelse(is.finite(variance[shared]) & variance[shared] >= 0,
    sqrt(pmax(variance[shared], 0)), NA_real_
  )
  bound <- c(entries[outcome$at_lower], entries[outcome$at_upper])
  labels <- names(codes)
  structure(list(
    # Rows of a parameter on a bound or held have no value: NA, not NaN.
    estimate = outcome$estimate, se = se, covariance = nan_to_na(outcome$covariance),
    hessian = nan_to_na(outcome$hessian), negloglik = outcome$composite_negloglik,
    gradient = outcome$gradient, model = model, expected_length = expected_length,
    shared = shared, subst = if (is.null(subst$name)) "custom" else subst$name,
    # What a bootstrap of the estimate simulates and fits with.
    family = list(
      labels = labels, lengths = lengths(codes), substitution = subst, control = control
    ),
    pairs = data.frame(
      seq1 = labels[pairs$first + 1L], seq2 = labels[pairs$second + 1L],
      distance = outcome$distances, negloglik = outcome$pair_negloglik,
      stringsAsFactors = FALSE
    ),
    total_pairs = length(codes) * (length(codes) - 1L) / 2,
    sampled = length(pairs$first) < length(codes) * (length(codes) - 1L) / 2,
    rates = if (has_rate_variation(rates)) {
      list(categories = categories, estimated = rates$estimate)
    },
    iterations = outcome$iterations, passes = outcome$passes,
    converged = outcome$code %in% c(0L, 1L), bound = bound, message = outcome$reason
  ), class = "zelvo_shared_model")
}

# One line: the estimates with their standard errors.
shared_summary_line <- function(x) {
  shown <- vapply(names(x$estimate), function(name) {
    value <- format(signif(x$estimate[[name]], 4))
    if (!name %in% x$shared) {
      sprintf("%s = %s (held)", name, value)
    } else if (name %in% x$bound) {
      sprintf("%s = %s (on its bound)", name, value)
    } else {
      sprintf("%s = %s (se %s)", name, value, format(signif(x$se[[name]], 2)))
    }
  }, character(1))
  sprintf(
    "Shared %s %s from %s of %s pairs: %s", x$model,
    if ("gamma_shape" %in% names(x$estimate)) "parameters" else "indel parameters",
    format(nrow(x$pairs), big.mark = ","), format(x$total_pairs, big.mark = ","),
    paste(shown, collapse = ", ")
  )
}

#' @export
print.zelvo_shared_model <- function(x, ...) {
  cat(shared_summary_line(x), "\n", sep = "")
  cat(sprintf(
    "Composite negative log-likelihood %.4f (%s); standard errors: leave-one-sequence-out jackknife.
",
    x$negloglik, x$message
  ))
  # What every sequence inherits from the family's common ancestors (the
  # root's residues and, under the fragment models, its fragments) is one
  # draw for the whole set: the jackknife cannot see it, and with many
  # sequences it is a large part of the uncertainty of r.
  if ("r" %in% setdiff(x$shared, x$bound)) {
    cat(paste0(
      "The jackknife leaves out what the sequences share through their common ancestry, ",
      "for r much of the uncertainty in a large family; confint(method = \"bootstrap\") ",
      "includes it.\n"
    ))
  }
  if (x$sampled) cat("The pairs are a random sample (see shared_pairs).\n")
  invisible(x)
}

#' @rdname tkf_shared_model
#' @param object A `zelvo_shared_model` object.
#' @param parm Names of the estimated parameters (default: all).
#' @param level The confidence level.
#' @param method `"jackknife"` (the default: Wald intervals from the
#'   jackknife errors) or `"bootstrap"` (the parametric bootstrap over
#'   families; see "Bootstrap intervals").
#' @param replicates The number of families the bootstrap simulates (200), a
#'   whole number from 10 to 1e5.
#' @param threads For the bootstrap, the worker threads of each replicate's
#'   passes over the pairs.
#' @param ... Not used.
#' @export
confint.zelvo_shared_model <- function(object, parm, level = 0.95,
                                       method = c("jackknife", "bootstrap"), replicates = 200,
                                       threads = zelvo_threads(), ...) {
  root <- "observed"
  level <- check_number(level, "level", function(x) x > 0 && x < 1, "a single number in (0, 1)")
  if (!is.character(method) || length(method) < 1L || anyNA(method)) {
    stop('`method` must be "jackknife" or "bootstrap".', call. = FALSE)
  }
  method <- tryCatch(match.arg(method), error = function(e) {
    stop(sprintf('`method` must be "jackknife" or "bootstrap", not %s.', describe_value(method)),
      call. = FALSE
    )
  })
  parm <- if (missing(parm)) object$shared else check_parm(parm, object$shared)
  if (method == "bootstrap") {
    replicates <- check_number(replicates, "replicates", function(x) {
      x == round(x) && x >= 10 && x <= 1e5
    }, "a whole number from 10 to 1e5")
    threads <- check_threads(threads)
    # Parameters on a bound have no interval here either.
    inside <- setdiff(parm, object$bound)
    limits <- matrix(NA_real_, length(parm), 2L,
      dimnames = list(parm, format_percent(c((1 - level) / 2, (1 + level) / 2)))
    )
    if (length(inside) > 0L) {
      found <- shared_bootstrap_limits(object, inside, level, replicates, threads, root)
      limits[inside, ] <- found
      attr(limits, "bootstrap") <- attr(found, "bootstrap")
    }
    return(limits)
  }
  limits <- matrix(NA_real_, length(parm), 2L,
    dimnames = list(parm, format_percent(c((1 - level) / 2, (1 + level) / 2)))
  )
  # A jackknife over n sequences estimates the variance with about n - 1
  # degrees of freedom: the t quantile on n - 1 of them, n the sequences in
  # the pairs.
  n <- length(unique(c(object$pairs$seq1, object$pairs$seq2)))
  z <- stats::qt((1 + level) / 2, df = max(n - 1, 1))
  for (name in parm) {
    estimate <- object$estimate[[name]]
    scale <- interval_scale(name)
    se_t <- object$se[[name]] * abs(scale$slope(estimate))
    if (is.finite(se_t)) limits[name, ] <- scale$from(scale$to(estimate) + c(-1, 1) * z * se_t)
  }
  limits
}

# Methods for fitted pair models. Standard errors come from the observed
# information that the fit engine returns with the fit: the Hessian of the
# negative log-likelihood at the estimate, by differences of its exact
# gradient, and its inverse. The distance interval of a distance-only fit
# comes from the likelihood itself (the likelihood-ratio interval, which
# needs no quadratic approximation and respects the end of the range);
# everything else uses the Hessian.

#' Methods for fitted pair models
#'
#' Printing, summaries and the standard accessors for the result of
#' [tkf_fit()].
#'
#' * `logLik()` gives the log-likelihood at the estimate with `df`, the
#'   number of estimated parameters (the expected length is not counted),
#'   and `nobs`, the number of residues in the two sequences together, so
#'   that [AIC()] and [BIC()] work. Compare models by AIC only when they
#'   were fitted to the same pair with the same substitution model and
#'   expected length.
#' * `vcov()` is the inverse of the observed information, the Hessian of the
#'   negative log-likelihood at the estimate over the estimated parameters
#'   (from the fit engine: differences of the exact gradient). A parameter
#'   on the edge of its domain is not at a stationary point, so its row and
#'   column are `NA` and the other parameters' variances are those with it
#'   held at its estimate; so are `Ps` and `Kf` of a TKF92HG fit in its TKF92
#'   limit, where they are not identifiable. If the rest of the Hessian is
#'   not positive definite (a flat likelihood) everything is `NA`, with a
#'   warning.
#' * `summary()` adds the standard errors, the 95% confidence intervals of
#'   [confint.tkf_fit()] (by `method`, the profile likelihood by default)
#'   with the kind of each, AIC and BIC to what `print()` shows; for
#'   TKF92HG a row for `mean_distance` (its standard error by the delta
#'   method).
#'
#' @param object,x A `"tkf_fit"` object.
#' @param digits Significant digits to print.
#' @param method How `summary()` finds the intervals: `"profile"` or
#'   `"wald"` (see [confint.tkf_fit()]).
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `coef()` the named estimates
#'   (distance in PAM units); `logLik()` a `"logLik"` object; `nobs()` the
#'   number of residues of the two sequences; `vcov()` a matrix;
#'   `summary()` an object of class `"summary.tkf_fit"`, which prints.
#' @seealso [tkf_fit()], [anova.tkf_fit()], [confint.tkf_fit()],
#'   [plot.tkf_fit()]
#' @examples
#' lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta",
#'   package = "Zelvo"
#' ))
#' fit91 <- tkf_fit(lysozymes$Human, lysozymes$Cow, "TKF91", mu = 0.001)
#' fit92 <- tkf_fit(lysozymes$Human, lysozymes$Cow, "TKF92", mu = 0.001, r = 0.5)
#' summary(fit91)
#' logLik(fit92)
#' AIC(fit91, fit92)
#' sqrt(diag(vcov(fit92)))
#' @name tkf_fit-methods
NULL

#' @rdname tkf_fit-methods
#' @export
print.tkf_fit <- function(x, digits = 4, ...) {
  what <- switch(x$estimate,
    distance = "distance estimated",
    all = "all parameters estimated",
    some = paste(paste(names(x$coefficients), collapse = ", "), "estimated")
  )
  cat(sprintf(
    "%s pair fit (%s), sequences of %d and %d residues\n", x$model, what,
    x$lengths[[1]], x$lengths[[2]]
  ))
  if (!is.null(x$mean_distance)) cat(mean_distance_line(x, digits), "\n", sep = "")
  d <- x$parameters[["distance"]]
  cat(sprintf(
    "%s: %s PAM = %s substitutions per site%s\n",
    if (is.null(x$mean_distance)) "distance" else "class 1 distance",
    format(signif(d, digits)), format(signif(d * substitutions_per_site_per_pam, digits)),
    bound_note(x)
  ))
  show_parameters <- function(names, label) {
    if (length(names) == 0L) {
      return(invisible())
    }
    values <- x$parameters[names]
    notes <- vapply(names, function(n) parameter_note(x, n), character(1))
    cat(sprintf(
      "%s: %s\n", label,
      paste(sprintf("%s = %s%s", names, format(signif(values, digits)), notes), collapse = ", ")
    ))
  }
  show_parameters(setdiff(names(x$coefficients), "distance"), "estimated")
  show_parameters(x$fixed, "fixed")
  if (!is.null(x$rates)) cat(rates_line(x$rates, digits), "\n", sep = "")
  if (isTRUE(x$fragment_limit)) cat(fragment_limit_note(), "\n", sep = "")
  cat(sprintf("expected length: %s\n", format(signif(x$expected_length, digits))))
  cat(sprintf(
    "log-likelihood: %s (df = %d)\n",
    format(round(-x$negloglik, 3), nsmall = 3), length(x$coefficients)
  ))
  cat(sprintf(
    "convergence: %s%s\n", if (x$convergence$converged) "" else "NOT CONVERGED: ",
    x$convergence$message
  ))
  cat(search_notes(x$convergence, isTRUE(x$looks_unrelated), x$model))
  invisible(x)
}

# What the convergence line leaves out: where the optimum was found when a
# probe of the domain beat the local search, and a fit no better than two
# unrelated sequences.
search_notes <- function(convergence, looks_unrelated, model) {
  notes <- character(0)
  from <- convergence$optimum_from
  if (!is.null(from) && !identical(from, "local search")) {
    notes <- c(notes, sprintf(
      "optimum found from a %s point (%s log-likelihood units above the local search's end)\n",
      from, format(signif(convergence$probe_gain, 3))
    ))
  }
  if (looks_unrelated) {
    notes <- c(notes, sprintf(
      "the sequences look unrelated under the %s model: the fit is hardly more likely than two unrelated sequences\n",
      model
    ))
  }
  paste(notes, collapse = "")
}

rates_line <- function(rates, digits) {
  sprintf(
    "rates among sites: discrete gamma, %d categories, gamma_shape = %s (%s)",
    as.integer(rates$categories), format(signif(rates$gamma_shape, digits)),
    if (isTRUE(rates$estimated)) "estimated" else "fixed"
  )
}

# The TKF92HG mean distance, or why there is none, and each class's
# distance when a class is in a limit of the distance range.
mean_distance_line <- function(x, digits) {
  line <- if (is.na(x$mean_distance) && !is.null(x$mean_distance_note)) {
    sprintf("mean distance: NA, not meaningful: %s", x$mean_distance_note)
  } else {
    sprintf(
      "mean distance: %s PAM = %s substitutions per site (averaged over the two classes)",
      format(signif(x$mean_distance, digits)),
      format(signif(x$mean_distance * substitutions_per_site_per_pam, digits))
    )
  }
  if (!is.null(x$class_limit) && !is.na(x$class_limit)) {
    line <- paste0(line, sprintf(
      "\nclass distances: %s PAM (class 1), %s PAM (class 2); in the limit: %s",
      format(signif(x$class_distances[["class1"]], digits)),
      format(signif(x$class_distances[["class2"]], digits)), x$class_limit
    ))
  }
  line
}

fragment_limit_note <- function() {
  paste(
    "The two classes have collapsed into one (Ps at 0 or 1, or Kf at 1): this is the TKF92",
    "limit, and Ps and Kf are not identifiable."
  )
}

parameter_note <- function(fit, name) {
  bound <- fit$bounds[name]
  if (is.null(bound) || is.na(bound)) "" else sprintf(" (at its %s bound)", bound)
}

bound_note <- function(fit) {
  if (!fit$at_bound) {
    return("")
  }
  sprintf(" (at the %s end of the distance range)", fit$bound)
}

#' @rdname tkf_fit-methods
#' @export
coef.tkf_fit <- function(object, ...) {
  object$coefficients
}

#' @rdname tkf_fit-methods
#' @export
logLik.tkf_fit <- function(object, ...) {
  structure(-object$negloglik,
    df = length(object$coefficients), nobs = sum(object$lengths),
    class = "logLik"
  )
}

#' @rdname tkf_fit-methods
#' @export
nobs.tkf_fit <- function(object, ...) {
  sum(object$lengths)
}

#' @rdname tkf_fit-methods
#' @export
vcov.tkf_fit <- function(object, ...) {
  estimated <- names(object$coefficients)
  covariance <- object$covariance[estimated, estimated, drop = FALSE]
  usable <- is.finite(diag(object$hessian)[estimated])
  if (any(usable) && all(is.na(covariance))) {
    warning(
      "The observed information is not positive definite at the estimate: ",
      "the likelihood is flat or not at a maximum; no standard errors.",
      call. = FALSE
    )
  }
  covariance
}

# The negative log-likelihood at `parameters` (the model's, named) for the
# fitted pair.
fit_negloglik <- function(fit, parameters) {
  if (!is.null(fit$rates)) {
    # Rate variation: the native evaluator, at the parameters' shape.
    rates <- list(shape = parameters[["gamma_shape"]], categories = fit$rates$categories)
    rest <- unlist(parameters[model_parameters[[fit$model]][-1]])
    return(rates_negloglik(
      fit$pair, fit$model, parameters[["distance"]], rest, fit$expected_length, rates
    )$values)
  }
  pair_negloglik(fit$pair, fit$model, parameters, fit$expected_length)
}

#' Likelihood-ratio tests of nested fits
#'
#' Compares fits of one pair under nested models, such as TKF91 against
#' TKF92 (TKF91 is TKF92 with `r` -> 0) or TKF92 against TKF92HG (TKF92 is
#' TKF92HG with `Ps` = 1), or a fit with a parameter held against one that
#' estimates it. Each row after the first tests the fit on it against the
#' one before: the likelihood-ratio statistic 2 (l1 - l0), its degrees of
#' freedom (the difference in estimated parameters) and the chi-squared
#' p-value.
#'
#' Under a null on the edge of the larger model's domain (`r` = 0,
#' `Ps` = 1) the statistic is not chi-squared: half the time the larger
#' model's optimum is on that edge and the statistic is chi-squared with one
#' degree of freedom fewer (0 for TKF91 against TKF92). The p-values there
#' are from that 50:50 mixture (Self and Liang 1987), and the table says so.
#' For TKF92 against TKF92HG the mixture is an approximation: `Kf` is not
#' identifiable when `Ps` = 1, which the mixture does not account for.
#'
#' @param object A `"tkf_fit"` object.
#' @param ... Further `"tkf_fit"` objects of the same pair, in any order:
#'   they are sorted by the number of parameters they estimate, each of
#'   which must differ.
#' @return A data frame of class `"anova"` with one row per fit.
#' @examples
#' globins <- as_sequence_set(system.file("extdata", "globins_alpha_beta_paml.fasta",
#'   package = "Zelvo"
#' ))
#' f91 <- tkf_fit(globins$HBA_human, globins$HBB_human, "TKF91")
#' f92 <- tkf_fit(globins$HBA_human, globins$HBB_human, "TKF92")
#' anova(f91, f92)
#' @export
anova.tkf_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) stop("`anova()` needs at least two fits to compare.", call. = FALSE)
  if (!all(vapply(fits, inherits, logical(1), "tkf_fit"))) {
    stop("Every argument of `anova()` must be a fit from tkf_fit().", call. = FALSE)
  }
  same_pair <- vapply(fits[-1], function(f) {
    identical(f$pair$seq1, object$pair$seq1) && identical(f$pair$seq2, object$pair$seq2) &&
      identical(f$pair$matrix, object$pair$matrix) &&
      isTRUE(all.equal(f$expected_length, object$expected_length))
  }, logical(1))
  if (!all(same_pair)) {
    stop("The fits must be of the same pair, substitution model and expected length.",
      call. = FALSE
    )
  }
  df <- vapply(fits, function(f) length(f$coefficients), integer(1))
  # In any order, as stats' anova methods take them: from the smallest
  # model to the largest.
  order <- order(df)
  fits <- fits[order]
  df <- df[order]
  if (any(diff(df) <= 0)) {
    stop("The fits must be nested, each estimating a different number of parameters: two of them estimate as many.",
      call. = FALSE
    )
  }
  loglik <- vapply(fits, function(f) -f$negloglik, numeric(1))
  statistic <- c(NA, 2 * diff(loglik))
  ddf <- c(NA, diff(df))
  boundary <- vapply(seq_along(fits)[-1], function(k) {
    boundary_null(fits[[k - 1L]], fits[[k]])
  }, logical(1))
  p <- c(NA, mapply(lr_p_value, statistic[-1], ddf[-1], boundary))
  labels <- vapply(fits, function(f) {
    sprintf("%s (%s)", f$model, paste(names(f$coefficients), collapse = ", "))
  }, character(1))
  table <- data.frame(
    Df = df, logLik = loglik, LR = statistic, `LR Df` = ddf, `Pr(>Chisq)` = p,
    check.names = FALSE, row.names = labels
  )
  heading <- "Likelihood-ratio tests of nested pair fits\n"
  if (any(boundary)) {
    heading <- paste0(
      heading,
      "The null is on the edge of the larger model's domain (r = 0 or Ps = 1): p-values from\n",
      "the boundary-aware reference, a 50:50 mixture of chi-squared with LR Df - 1 and LR Df.\n"
    )
  }
  structure(table, heading = heading, class = c("anova", "data.frame"))
}

# The p-value of a likelihood-ratio statistic on `df` degrees of freedom.
# With the null on the edge of the larger model's domain in one parameter
# (r = 0, Ps = 1) the statistic is asymptotically a 50:50 mixture of
# chi-squared on df - 1 and on df (Self and Liang 1987): half the time the
# unconstrained optimum lies outside the domain and the boundary parameter
# adds nothing.
lr_p_value <- function(statistic, df, boundary) {
  statistic <- max(statistic, 0)
  if (!boundary) {
    return(stats::pchisq(statistic, df, lower.tail = FALSE))
  }
  if (statistic <= 0) {
    return(1)
  }
  below <- if (df > 1) stats::pchisq(statistic, df - 1, lower.tail = FALSE) else 0
  0.5 * below + 0.5 * stats::pchisq(statistic, df, lower.tail = FALSE)
}

# Whether the smaller fit sits on the edge of the larger model's domain.
boundary_null <- function(small, large) {
  (small$model == "TKF91" && large$model != "TKF91") ||
    (small$model == "TKF92" && large$model == "TKF92HG")
}

#' @rdname tkf_fit-methods
#' @export
summary.tkf_fit <- function(object, method = c("profile", "wald"), ...) {
  estimates <- object$coefficients
  covariance <- suppressWarnings(vcov(object))
  se <- sqrt(diag(covariance))
  intervals <- fit_intervals(object, NULL, 0.95, method)
  if (object$model == "TKF92HG") {
    estimates <- c(estimates, mean_distance = object$mean_distance)
    se <- c(se, mean_distance = if (is.finite(object$mean_distance)) {
      mean_distance_se(object, covariance)
    } else {
      NA_real_
    })
  }
  table <- cbind(
    Estimate = estimates,
    `Std. Error` = se,
    intervals$limits
  )
  distance_table <- rbind(
    `PAM units` = table["distance", c(1, 3, 4)],
    `substitutions per site` = table["distance", c(1, 3, 4)] * substitutions_per_site_per_pam
  )
  ll <- logLik(object)
  structure(list(
    model = object$model,
    estimate = object$estimate,
    coefficients = table,
    distance = distance_table,
    interval_method = intervals$kind,
    edge_caution = edge_caution(object),
    fixed = object$parameters[object$fixed],
    expected_length = object$expected_length,
    lengths = object$lengths,
    logLik = as.numeric(ll),
    df = attr(ll, "df"),
    nobs = attr(ll, "nobs"),
    AIC = stats::AIC(ll),
    BIC = stats::BIC(ll),
    at_bound = object$at_bound,
    bound = object$bound,
    convergence = object$convergence,
    mean_distance = object$mean_distance,
    mean_distance_note = object$mean_distance_note,
    class_distances = object$class_distances,
    class_limit = object$class_limit,
    looks_unrelated = isTRUE(object$looks_unrelated),
    fragment_limit = isTRUE(object$fragment_limit),
    standard_errors_usable = all(is.finite(diag(covariance)))
  ), class = "summary.tkf_fit")
}

#' @rdname tkf_fit-methods
#' @export
print.summary.tkf_fit <- function(x, digits = 4, ...) {
  cat(sprintf(
    "%s pair fit, sequences of %d and %d residues, expected length %s\n\n",
    x$model, x$lengths[[1]], x$lengths[[2]], format(signif(x$expected_length, digits))
  ))
  if (!is.null(x$mean_distance)) cat(mean_distance_line(x, digits), "\n\n", sep = "")
  cat("Estimates:\n")
  print_number_table(x$coefficients, digits)
  if (x$fragment_limit) cat(fragment_limit_note(), "\n", sep = "")
  cat("\nDistance:\n")
  print_number_table(x$distance, digits)
  cat(sprintf(
    "\n95%% intervals: %s.\n",
    paste(sprintf("%s %s", names(x$interval_method), x$interval_method), collapse = "; ")
  ))
  if (!is.null(x$edge_caution)) cat(x$edge_caution, "\n", sep = "")
  if (x$at_bound) {
    cat(sprintf(
      "The distance is at the %s end of the distance range [%g, %g]: a bound, not an interior maximum; its interval is one-sided.\n",
      x$bound, distance_range[["lower"]], distance_range[["upper"]]
    ))
  }
  if (length(x$fixed) > 0L) {
    cat(sprintf(
      "Held fixed: %s\n",
      paste(sprintf("%s = %s", names(x$fixed), format(signif(x$fixed, digits))), collapse = ", ")
    ))
  }
  cat(sprintf(
    "\nlog-likelihood %s, df %d, nobs %d (residues), AIC %s, BIC %s\n",
    format(round(x$logLik, 3), nsmall = 3), x$df, x$nobs,
    format(round(x$AIC, 3), nsmall = 3), format(round(x$BIC, 3), nsmall = 3)
  ))
  cat(sprintf(
    "convergence: %s%s\n", if (x$convergence$converged) "" else "NOT CONVERGED: ",
    x$convergence$message
  ))
  cat(search_notes(x$convergence, x$looks_unrelated, x$model))
  invisible(x)
}

# Methods for fitted pair models. Standard errors come from the observed
# information: a numerical Hessian of the negative log-likelihood at the
# estimate, by central differences. The distance interval of a
# distance-only fit comes from the likelihood itself (the likelihood-ratio
# interval, which needs no quadratic approximation and respects the end of
# the range); everything else uses the Hessian.

#' Methods for fitted pair models
#'
#' Printing, summaries and the standard accessors for the result of
#' [tkf_fit()].
#'
#' * `logLik()` gives the log-likelihood at the estimate with `df`, the
#'   number of estimated parameters (1 for a distance-only fit; 2, 3 or 5
#'   for `estimate = "all"` under TKF91, TKF92, TKF92HG; the expected length
#'   is not counted), and `nobs`, the number of residues in the two
#'   sequences together, so that [AIC()] and [BIC()] work. Compare models by
#'   AIC only when they were fitted to the same pair with the same
#'   substitution model and expected length.
#' * `vcov()` is the inverse of the observed information, the numerical
#'   Hessian (central differences, steps of 1e-3 times each estimate) of the
#'   negative log-likelihood at the estimate over the estimated parameters.
#'   A parameter on the edge of its domain is not at a stationary point, so
#'   its row and column are `NA` and the other parameters' variances are
#'   those with it held at its estimate: a distance at an end of the
#'   distance range, `mu` below 1e-9, `Kf` below 1e-6, `r` or `Ps` within
#'   1e-6 of 0 or 1. If the rest of the Hessian is not positive definite
#'   (a flat likelihood) everything is `NA`, with a warning.
#' * `summary()` adds the standard errors, the confidence intervals of
#'   [confint.tkf_fit()], AIC and BIC to what `print()` shows.
#'
#' @param object,x A `"tkf_fit"` object.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `coef()` the named estimates
#'   (distance in PAM units); `logLik()` a `"logLik"` object; `nobs()` the
#'   number of residues of the two sequences; `vcov()` a matrix;
#'   `summary()` an object of class `"summary.tkf_fit"`, which prints.
#' @seealso [tkf_fit()], [confint.tkf_fit()], [plot.tkf_fit()]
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
  cat(sprintf(
    "%s pair fit (%s), sequences of %d and %d residues\n", x$model,
    if (x$estimate == "distance") "distance estimated" else "all parameters estimated",
    x$lengths[[1]], x$lengths[[2]]
  ))
  d <- x$parameters[["distance"]]
  cat(sprintf(
    "distance: %s PAM = %s substitutions per site%s\n",
    format(signif(d, digits)), format(signif(d * substitutions_per_site_per_pam, digits)),
    bound_note(x)
  ))
  others <- x$parameters[names(x$parameters) != "distance"]
  if (length(others) > 0L) {
    cat(sprintf(
      "%s: %s\n",
      if (x$estimate == "distance") "fixed" else "estimated",
      paste(sprintf("%s = %s", names(others), format(signif(others, digits))), collapse = ", ")
    ))
  }
  cat(sprintf("expected length: %s\n", format(signif(x$expected_length, digits))))
  cat(sprintf(
    "log-likelihood: %s (df = %d)\n",
    format(round(-x$negloglik, 3), nsmall = 3), length(x$coefficients)
  ))
  cat(sprintf("convergence: %s\n", x$convergence$message))
  invisible(x)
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
  information <- negloglik_hessian(object)
  covariance <- matrix(NA_real_, length(estimated), length(estimated),
    dimnames = list(estimated, estimated)
  )
  # A parameter on the edge of its domain (a distance at an end of the
  # range, mu near 0, r near 0 or 1, ...) is not at a stationary point, and
  # its curvature says nothing about its spread: it is left out, and the
  # others' variances are those with it held at its estimate.
  usable <- !vapply(estimated, function(name) {
    at_domain_edge(name, object$coefficients[[name]], object)
  }, logical(1))
  if (!any(usable)) {
    return(covariance)
  }
  block <- information[usable, usable, drop = FALSE]
  factor <- if (all(is.finite(block))) tryCatch(chol(block), error = function(e) NULL)
  if (is.null(factor)) {
    warning(
      "The observed information is not positive definite at the estimate: ",
      "the likelihood is flat or not at a maximum; no standard errors.",
      call. = FALSE
    )
    return(covariance)
  }
  covariance[usable, usable] <- chol2inv(factor)
  covariance
}

# Whether an estimate lies on the edge of its parameter's domain, within a
# relative 1e-6 (the simplex creeps towards an edge it cannot cross, as mu
# does towards 0 for a pair that needs no indels).
at_domain_edge <- function(name, value, fit) {
  edge <- 1e-6
  switch(name,
    distance = fit$at_bound,
    mu = value < edge * 1e-3,
    Kf = value < edge,
    r = , Ps = value < edge || value > 1 - edge
  )
}

# The negative log-likelihood at `parameters` (the model's, named) for the
# fitted pair.
fit_negloglik <- function(fit, parameters) {
  pair_negloglik(fit$pair, fit$model, parameters, fit$expected_length)
}

# Hessian of the negative log-likelihood over the estimated parameters by
# central differences. Each step is 1e-3 times the estimate, balancing the
# truncation error (of order step^2) against rounding in the likelihood
# (of order 1e-13 relative), and at most half the way to the edge of the
# parameter's domain, so that every point evaluated is inside it.
negloglik_hessian <- function(fit) {
  x <- fit$parameters
  estimated <- names(fit$coefficients)
  k <- length(estimated)
  steps <- vapply(estimated, function(name) hessian_step(name, x[[name]]), numeric(1))
  at <- function(shift) {
    y <- x
    y[estimated] <- y[estimated] + shift * steps
    fit_negloglik(fit, y)
  }
  centre <- at(rep(0, k))
  unit <- diag(k)
  hessian <- matrix(NA_real_, k, k, dimnames = list(estimated, estimated))
  for (i in seq_len(k)) {
    hessian[i, i] <- (at(unit[i, ]) - 2 * centre + at(-unit[i, ])) / steps[i]^2
    for (j in seq_len(i - 1L)) {
      hessian[i, j] <- hessian[j, i] <- (at(unit[i, ] + unit[j, ]) - at(unit[i, ] - unit[j, ]) -
        at(unit[j, ] - unit[i, ]) + at(-unit[i, ] - unit[j, ])) / (4 * steps[i] * steps[j])
    }
  }
  hessian
}

hessian_step <- function(name, value) {
  room <- if (name %in% c("r", "Ps")) min(value, 1 - value) else value
  min(1e-3 * abs(value), room / 2)
}

#' @rdname tkf_fit-methods
#' @export
summary.tkf_fit <- function(object, ...) {
  estimates <- object$coefficients
  covariance <- suppressWarnings(vcov(object))
  intervals <- confint(object)
  table <- cbind(
    Estimate = estimates,
    `Std. Error` = sqrt(diag(covariance)),
    intervals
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
    interval_method = attr(intervals, "method"),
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
  cat("Estimates:\n")
  print(signif(x$coefficients, digits))
  cat("\nDistance:\n")
  print(signif(x$distance, digits))
  cat(sprintf(
    "\nIntervals: %s.\n",
    paste(sprintf("%s %s", names(x$interval_method), x$interval_method), collapse = "; ")
  ))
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
  cat(sprintf("convergence: %s\n", x$convergence$message))
  invisible(x)
}

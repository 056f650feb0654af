# Confidence intervals of a pair fit, and its likelihood profiles.
#
# The profile likelihood of a parameter theta is the likelihood maximised
# over all the other estimated parameters with theta held:
# lp(theta) = max over the rest of l(theta, rest). Under the usual
# conditions the deviance D(theta) = 2 (l(theta_hat) - lp(theta)) is
# chi-square(1) at the true theta, so {theta : D(theta) <= qchisq(level, 1)}
# is an interval at `level` that follows the skew of the likelihood (strong
# for the distance of close and of distant pairs and for mu of short ones)
# and never leaves the parameter's domain. A parameter on an end of its
# domain is not at a stationary point; the deviance there is a 50:50
# mixture of 0 and chi-square(1), so its interval is one-sided, from that
# end to the value where D reaches qnorm(level)^2.
#
# Each point of a profile is the better of two fits of the other parameters
# with theta held: a started fit (zelvo_fit_from, one local search from the
# optimum at the neighbouring theta, the fit's own optimum first) and the
# engine's whole fit with theta held (its starts and its checks of the
# domain's edges and corners). The started fit alone follows the branch it
# starts on: with mu or r on an end of its domain at the estimate it stays
# there, while away from the estimate the optimum of the rest is inside
# (say, a distant pair fitted at mu's lower end whose profile at a shorter
# distance wants a real mu), and the deviance came out 10 times too large.
# Only the refinements of a limit between two such points are started fits
# alone, and the limit found is checked by a whole fit. The limits are found
# on the signed root r(theta) = sign(theta - theta_hat)
# sqrt(D(theta)), which is close to linear in the interval scale below, by
# stepping out from the estimate until r passes the cutoff and then by
# regula falsi (the Illinois variant) inside the bracket.
#
# The fast alternative is the Wald interval in a scale where the parameter
# is unbounded: the logarithm of the distance, mu, the gamma shape and the
# TKF92HG mean distance, log(Kf - 1), and the logit of r and Ps; the
# standard error comes from vcov() by the delta method and the limits are
# mapped back, so they stay inside the domain without clipping.

# The parameters' domains, as the fit engine has them (one source).
fit_domain <- function() {
  constants <- .Call(zelvo_constants)
  domain <- list(lower = constants$parameter_lower, upper = constants$parameter_upper)
  # The class-averaged distance of TKF92HG: from the lowest class-1
  # distance to the highest class-2 one.
  domain$lower[["mean_distance"]] <- domain$lower[["distance"]]
  domain$upper[["mean_distance"]] <- domain$upper[["distance"]] * domain$upper[["Kf"]]
  domain
}

# The interval scale of each parameter: the map to the real line, its
# inverse and its derivative dt/dx.
interval_scale <- function(name) {
  switch(name,
    r = ,
    Ps = list(
      label = "logit", to = stats::qlogis, from = stats::plogis,
      slope = function(x) 1 / (x * (1 - x))
    ),
    Kf = list(
      label = "log(Kf - 1)", to = function(x) log(x - 1), from = function(t) 1 + exp(t),
      slope = function(x) 1 / (x - 1)
    ),
    list(label = "log", to = log, from = exp, slope = function(x) 1 / x)
  )
}

# The values a profile searches between: the domain, kept a little inside
# the open ends of the interval scale (Ps at 0 or 1, Kf at 1).
profile_range <- function(name) {
  domain <- fit_domain()
  ends <- c(domain$lower[[name]], domain$upper[[name]])
  if (name == "Ps") ends <- c(1e-6, 1 - 1e-6)
  if (name == "Kf") ends[1] <- 1 + 1e-6
  ends
}

# What a profile of `name` holds and frees: the fit's estimated parameters
# but `name` (the distance, for the mean distance of TKF92HG).
profile_setup <- function(fit, name) {
  held_name <- if (name == "mean_distance") "distance" else name
  estimated <- names(fit$coefficients)
  names6 <- c(all_parameters, "gamma_shape")
  values <- stats::setNames(c(100, 0.01, 0.5, 0.5, 2, Inf), names6)
  values[names(fit$parameters)] <- fit$parameters
  list(
    name = name,
    free = names6 %in% setdiff(estimated, held_name),
    values = values,
    categories = if (is.null(fit$rates)) 1L else as.integer(fit$rates$categories),
    control = check_fit_control(list(tolerance = 1e-6))
  )
}

# The profile at `value` of the parameter, started from the full parameter
# vector `start`: the negative log-likelihood and the optimum of the rest.
# `thorough` adds the engine's whole fit with the parameter held and keeps
# the better (the TKF92HG mean distance can only be held in a started fit).
# The threads of a fit's own whole fits (those of its profiles): the ones
# it was fitted with; one for a fit made before it kept them.
fit_threads <- function(fit) {
  if (is.null(fit$threads)) 1L else fit$threads
}

profile_point <- function(fit, setup, value, start, thorough = TRUE) {
  values <- setup$values
  held_mean <- NULL
  if (setup$name == "mean_distance") {
    held_mean <- as.double(value)
  } else {
    values[[setup$name]] <- value
  }
  outcome <- .Call("zelvo_fit_from", fit$pair$seq1, fit$pair$seq2, fit$model, setup$free,
    unname(values), fit$expected_length, fit$pair$matrix, fit$pair$frequencies, setup$control,
    setup$categories, pair_alphabet(fit$pair), unname(as.double(start)), held_mean,
    PACKAGE = "Zelvo"
  )
  if (thorough && is.null(held_mean)) {
    whole <- .Call("zelvo_fit", fit$pair$seq1, fit$pair$seq2, fit$model, setup$free,
      unname(values), fit$expected_length, fit$pair$matrix, fit$pair$frequencies, setup$control,
      setup$categories, pair_alphabet(fit$pair), NULL, fit_threads(fit),
      PACKAGE = "Zelvo"
    )
    if (!is.finite(outcome$negloglik) || whole$negloglik < outcome$negloglik) outcome <- whole
  }
  point <- setup$values
  point[names(outcome$estimate)] <- outcome$estimate
  list(negloglik = outcome$negloglik, point = point)
}

# One limit of the profile interval of `name` on `side` (-1 below the
# estimate, +1 above), where the signed root reaches `root` (the square root
# of the deviance cutoff). The search starts at the estimate with `step` in
# the interval scale. Returns the limit (the end of the domain when the
# profile stays below the cutoff up to it) and whether it is that end.
profile_limit <- function(fit, setup, side, root, step, estimate) {
  scale <- interval_scale(setup$name)
  ends <- scale$to(profile_range(setup$name))
  end <- if (side < 0) ends[1] else ends[2]
  at_estimate <- fit$negloglik
  best_seen <- at_estimate
  signed_root <- function(negloglik) sqrt(max(2 * (negloglik - at_estimate), 0))
  evaluate <- function(t, start, thorough = TRUE) {
    p <- profile_point(fit, setup, scale$from(t), start, thorough)
    if (is.finite(p$negloglik) && p$negloglik < best_seen) best_seen <<- p$negloglik
    list(t = t, root = signed_root(p$negloglik), point = p$point)
  }
  on.exit(if (best_seen < at_estimate - 1e-4) {
    warning(sprintf(
      "The profile of %s found a point %.3g log-units more likely than the fit's optimum: the fit is short of the maximum, and its intervals are not reliable.",
      setup$name, at_estimate - best_seen
    ), call. = FALSE)
  })
  t_hat <- scale$to(estimate)
  inner <- list(t = t_hat, root = 0, point = profile_setup_start(fit))
  if (side * (end - t_hat) <= 0) {
    return(list(limit = scale$from(end), reached_end = TRUE))
  }
  # Rounds of stepping out and refining: a limit whose whole fit finds the
  # profile still inside the cutoff (the started refinements followed a
  # worse branch) becomes the inner point of the next round.
  for (round in seq_len(4L)) {
    stepped <- step_out(evaluate, inner, side, root, step, end)
    if (!is.null(stepped$limit)) {
      return(list(limit = scale$from(stepped$limit), reached_end = stepped$reached_end))
    }
    if (is.null(stepped$outer)) {
      return(list(limit = NA_real_, reached_end = FALSE))
    }
    t <- refine_limit(evaluate, stepped$inner, stepped$outer, side, root)
    checked <- evaluate(t, stepped$outer$point)
    if (!is.finite(checked$root) || checked$root >= root - 1e-3) {
      return(list(limit = scale$from(t), reached_end = FALSE))
    }
    inner <- checked
    step <- max(abs(stepped$outer$t - t), 1e-3)
  }
  list(limit = scale$from(t), reached_end = FALSE)
}

# Steps out from `inner` (on the interval scale) until the signed root
# passes `root`: returns the bracket (`inner`, `outer`), or `limit` when the
# domain's end is reached inside the cutoff.
step_out <- function(evaluate, inner, side, root, step, end) {
  for (k in seq_len(40L)) {
    t <- inner$t + side * step
    if (side * (t - end) >= 0) t <- end
    next_point <- evaluate(t, inner$point)
    if (!is.finite(next_point$root)) {
      # Past where the held value can be reached (a mean distance that
      # saturated classes cannot carry): the domain ends before t.
      end <- t
      step <- step / 4
      if (step < 1e-3) {
        return(list(limit = inner$t, reached_end = TRUE))
      }
      next
    }
    if (next_point$root >= root) {
      return(list(inner = inner, outer = next_point))
    }
    if (t == end) {
      return(list(limit = end, reached_end = TRUE))
    }
    # The next step from the slope of the root so far, at most four times
    # the last one.
    slope <- (next_point$root - inner$root) / abs(t - inner$t)
    wanted <- if (slope > 0) (root - next_point$root) / slope * 1.2 else 4 * step
    step <- min(max(wanted, step / 4), 4 * step)
    inner <- next_point
  }
  list(inner = inner, outer = NULL)
}

# Regula falsi (Illinois) on root(t) - root between the bracket's ends, by
# started fits from the nearer end.
refine_limit <- function(evaluate, inner, outer, side, root) {
  f_inner <- inner$root - root
  f_outer <- outer$root - root
  kept <- 0L
  t <- outer$t
  for (k in seq_len(20L)) {
    t <- (inner$t * f_outer - outer$t * f_inner) / (f_outer - f_inner)
    if (!is.finite(t) || side * (t - inner$t) <= 0 || side * (t - outer$t) >= 0) {
      t <- (inner$t + outer$t) / 2
    }
    from <- if (abs(t - inner$t) < abs(t - outer$t)) inner$point else outer$point
    trial <- evaluate(t, from, thorough = FALSE)
    f_trial <- if (is.finite(trial$root)) trial$root - root else abs(f_outer)
    if (abs(f_trial) < 1e-3 || abs(outer$t - inner$t) < 1e-6) break
    if (f_trial < 0) {
      inner <- trial
      f_inner <- f_trial
      if (kept == -1L) f_outer <- f_outer / 2
      kept <- -1L
    } else {
      outer <- trial
      f_outer <- f_trial
      if (kept == 1L) f_inner <- f_inner / 2
      kept <- 1L
    }
  }
  t
}

# The fit's optimum as a start, in the engine's six parameters.
profile_setup_start <- function(fit) {
  names6 <- c(all_parameters, "gamma_shape")
  start <- stats::setNames(c(100, 0.01, 0.5, 0.5, 2, 1), names6)
  start[names(fit$parameters)] <- fit$parameters
  if (!is.finite(start[["gamma_shape"]])) start[["gamma_shape"]] <- 1
  start
}

# The estimate of `name` (a parameter or the TKF92HG mean distance).
interval_estimate <- function(fit, name) {
  if (name == "mean_distance") fit$mean_distance else fit$parameters[[name]]
}

# The delta-method standard error of the mean distance d (Ps + (1 - Ps) Kf)
# from the covariance of the estimated parameters.
mean_distance_se <- function(fit, covariance) {
  p <- fit$parameters
  grad <- c(
    distance = p[["Ps"]] + (1 - p[["Ps"]]) * p[["Kf"]],
    Ps = p[["distance"]] * (1 - p[["Kf"]]),
    Kf = p[["distance"]] * (1 - p[["Ps"]])
  )
  grad <- grad[intersect(names(grad), rownames(covariance))]
  sqrt(drop(t(grad) %*% covariance[names(grad), names(grad), drop = FALSE] %*% grad))
}

# The standard error of `name` in its interval scale; NA without one.
scaled_se <- function(fit, name, covariance) {
  estimate <- interval_estimate(fit, name)
  se <- if (name == "mean_distance") {
    mean_distance_se(fit, covariance)
  } else {
    sqrt(covariance[name, name])
  }
  if (!is.finite(se) || !is.finite(estimate)) {
    return(NA_real_)
  }
  se * abs(interval_scale(name)$slope(estimate))
}

# Where `name` sits on an end of its domain: "lower", "upper" or NA.
interval_bound <- function(fit, name) {
  if (name == "mean_distance") {
    return(NA_character_)
  }
  bound <- fit$bounds[name]
  if (is.null(bound)) NA_character_ else unname(bound)
}

# Whether `name` has an interval at all: not Ps and Kf in the TKF92 limit of
# TKF92HG (they are not identifiable there), not a mean distance that the
# fit does not report as meaningful.
interval_defined <- function(fit, name) {
  if (isTRUE(fit$fragment_limit) && name %in% c("Ps", "Kf")) {
    return(FALSE)
  }
  if (name == "mean_distance" && !mean_distance_meaningful(fit)) {
    return(FALSE)
  }
  is.finite(interval_estimate(fit, name))
}

# Whether the class-averaged distance of a TKF92HG fit is an estimate: not
# when class 2 (distance Kf d) is beyond the upper end of the distance
# range or Kf on its upper end, where its substitutions are saturated and
# any larger Kf fits as well.
mean_distance_meaningful <- function(fit) {
  p <- fit$parameters
  domain <- fit_domain()
  is.finite(fit$mean_distance) && p[["Kf"]] * p[["distance"]] <= domain$upper[["distance"]] &&
    p[["Kf"]] < domain$upper[["Kf"]]
}

# The interval of `name` at `level` by `method`, and how it was found.
parameter_interval <- function(fit, name, level, method, covariance) {
  none <- list(limits = c(NA_real_, NA_real_), kind = "none")
  if (!interval_defined(fit, name)) {
    return(utils::modifyList(none, list(kind = if (name == "mean_distance") {
      "none (class 2 saturated: the mean distance is not an estimate)"
    } else {
      "none (not identifiable)"
    })))
  }
  estimate <- interval_estimate(fit, name)
  bound <- interval_bound(fit, name)
  if (fit$estimate == "distance" && name == "distance" && method == "profile") {
    # The distance alone: its likelihood is its profile.
    return(list(
      limits = distance_likelihood_interval(fit, level),
      kind = if (fit$at_bound) "one-sided likelihood ratio" else "likelihood ratio"
    ))
  }
  one_sided <- !is.na(bound)
  if (method == "wald" && !one_sided) {
    se_t <- scaled_se(fit, name, covariance)
    if (!is.finite(se_t)) {
      return(utils::modifyList(none, list(kind = "Wald (no standard error)")))
    }
    scale <- interval_scale(name)
    z <- stats::qnorm((1 + level) / 2)
    return(list(
      limits = scale$from(scale$to(estimate) + c(-1, 1) * z * se_t),
      kind = sprintf("Wald (%s scale)", scale$label)
    ))
  }
  if (fit$estimate == "distance" && name == "distance") {
    return(list(limits = distance_likelihood_interval(fit, level), kind = "one-sided likelihood ratio"))
  }
  setup <- profile_setup(fit, name)
  root <- if (one_sided) stats::qnorm(level) else sqrt(stats::qchisq(level, 1))
  se_t <- scaled_se(fit, name, covariance)
  step <- if (is.finite(se_t) && se_t > 0) root * se_t else 0.5
  side_limit <- function(side) {
    if (one_sided && ((side < 0 && bound == "lower") || (side > 0 && bound == "upper"))) {
      return(estimate)
    }
    found <- profile_limit(fit, setup, side, root, step, estimate)
    # Above the range of the shape the rates are alike, and a mean distance
    # whose profile stays below the cutoff up to saturation is unbounded.
    unbounded <- found$reached_end && side > 0 && name %in% c("gamma_shape", "mean_distance")
    if (unbounded) {
      Inf
    } else if (found$reached_end) {
      # The end of the domain itself (the search stops just inside the open
      # ends of Ps and Kf).
      domain <- fit_domain()
      if (side < 0) domain$lower[[name]] else domain$upper[[name]]
    } else {
      found$limit
    }
  }
  limits <- c(side_limit(-1), side_limit(1))
  if (one_sided && bound == "upper" && name == "gamma_shape") limits[2] <- Inf
  list(
    limits = limits,
    kind = if (one_sided) sprintf("one-sided profile likelihood (at its %s bound)", bound) else "profile likelihood"
  )
}

#' Confidence intervals for a fitted pair model
#'
#' Confidence intervals for the estimates of [tkf_fit()], from the profile
#' likelihood (the default) or, faster, from the observed information (Wald
#' intervals in a scale where the parameter is unbounded).
#'
#' * `method = "profile"`: the values of each parameter whose profile
#'   deviance 2 (l(hat) - lp(theta)) is at most `qchisq(level, 1)`, where
#'   the profile lp(theta) maximises the likelihood over the other
#'   estimated parameters with theta held (see [profile.tkf_fit()]). It
#'   follows the skew of the likelihood and stays inside the parameter's
#'   domain; a limit at an end of the domain means the likelihood stays
#'   within the cutoff all the way there. For a distance-only fit the
#'   profile is the likelihood along the distance.
#' * `method = "wald"`: the estimate plus or minus `qnorm((1 + level) / 2)`
#'   standard errors ([vcov()][vcov.tkf_fit()], by the delta method) in the
#'   log scale for the distance, `mu`, `gamma_shape` and `mean_distance`,
#'   in log(`Kf` - 1) for `Kf` and in the logit scale for `r` and `Ps`,
#'   mapped back: never below 0 and never clipped.
#'
#' A parameter on an end of its domain (the distance of identical
#' sequences, `r` at its lower end, the gamma shape at 200, where the rates
#' are alike) is not at an interior maximum; its deviance there is a 50:50
#' mixture of 0 and chi-square(1), so it gets a one-sided interval by either
#' method: from that end to the value where the profile deviance reaches
#' `qnorm(level)^2`. A one-sided interval of the gamma shape at its upper
#' end reaches `Inf` (no rate variation), and so does any upper limit of the
#' shape, or of the TKF92HG mean distance, that the profile does not reach
#' within the domain. `Ps` and `Kf` of a TKF92HG fit in
#' its TKF92 limit are not identifiable and get `NA`.
#'
#' For TKF92HG the class-averaged distance `mean_distance` gets a row too:
#' its profile holds d (`Ps` + (1 - `Ps`) `Kf`) and maximises over the rest.
#' Where class 2 is saturated (its distance `Kf` d beyond the end of the
#' distance range, or `Kf` at its upper end) the mean distance is not an
#' estimate and its row is `NA`.
#'
#' The result prints as [stats::confint()]'s; the kind of each interval is
#' shown by [summary()][summary.tkf_fit()], and a one-sided interval is
#' announced in a message.
#'
#' @param object A `"tkf_fit"` object.
#' @param parm Names or positions of the parameters (default: all
#'   estimated, and `mean_distance` for TKF92HG).
#' @param level The confidence level.
#' @param method `"profile"` (the default) or `"wald"`.
#' @param ... Not used.
#' @return A matrix with one row per parameter and the lower and upper
#'   limits in its columns, labelled with their levels (`"2.5 %"` and
#'   `"97.5 %"` at 95%).
#' @seealso [tkf_fit()], [profile.tkf_fit()], [plot.tkf_fit()]
#' @examples
#' lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta",
#'   package = "Zelvo"
#' ))
#' fit <- tkf_fit(lysozymes$Langur, lysozymes$Cow, "TKF91", mu = 0.001)
#' confint(fit)
#' confint(fit, level = 0.99) / 100 # in substitutions per site
#' joint <- tkf_fit(lysozymes$Langur, lysozymes$Cow, "TKF91")
#' confint(joint)
#' confint(joint, method = "wald")
#' @export
confint.tkf_fit <- function(object, parm, level = 0.95, method = c("profile", "wald"), ...) {
  found <- fit_intervals(object, parm, level, method)
  one_sided <- grepl("one-sided", found$kind)
  notes <- c(
    if (any(one_sided)) {
      sprintf(
        "One-sided interval%s (an estimate on the edge of its domain): %s.",
        if (sum(one_sided) > 1L) "s" else "", paste(names(found$kind)[one_sided], collapse = ", ")
      )
    },
    edge_caution(object, names(found$kind))
  )
  if (length(notes) > 0L) message(paste(notes, collapse = " "))
  found$limits
}

# A fit with an estimate on an end of its domain is a pair at the edge of
# what the model tells apart, and there the profile deviance of the other
# parameters is larger than chi-square(1) allows: in simulations of TKF92
# pairs at 150 PAM, the distance intervals of such fits (a fifth of them)
# held the truth in 83% at 95%, against 94% for the rest. NULL when no
# estimate is on an end, or none of the intervals `shown` is free of one.
edge_caution <- function(fit, shown = names(fit$coefficients)) {
  on_edge <- names(fit$bounds)[!is.na(fit$bounds)]
  if (isTRUE(fit$at_bound)) on_edge <- union(on_edge, "distance")
  others <- setdiff(shown, on_edge)
  if (length(on_edge) == 0L || length(others) == 0L) {
    return(NULL)
  }
  sprintf(
    "With %s on the edge, the intervals of %s tend to be too narrow: read them as the least uncertainty there is.",
    paste(on_edge, collapse = " and "), paste(others, collapse = ", ")
  )
}

# The intervals and their kinds, for confint() and summary().
fit_intervals <- function(object, parm, level = 0.95, method = "profile") {
  level <- check_number(level, "level", function(x) x > 0 && x < 1, "a single number in (0, 1)")
  method <- check_interval_method(method)
  choices <- interval_parameters(object)
  parm <- if (missing(parm) || is.null(parm)) choices else check_parm(parm, choices)
  limits <- matrix(NA_real_, length(parm), 2L,
    dimnames = list(parm, format_percent(c((1 - level) / 2, (1 + level) / 2)))
  )
  kind <- stats::setNames(character(length(parm)), parm)
  covariance <- suppressWarnings(vcov(object))
  for (name in parm) {
    found <- parameter_interval(object, name, level, method, covariance)
    limits[name, ] <- found$limits
    kind[[name]] <- found$kind
  }
  list(limits = limits, kind = kind, method = method)
}

# The rows an interval table can have: the estimated parameters, and the
# mean distance of TKF92HG.
interval_parameters <- function(fit) {
  c(names(fit$coefficients), if (fit$model == "TKF92HG") "mean_distance")
}

check_interval_method <- function(method) {
  choices <- c("profile", "wald")
  if (identical(method, choices)) {
    return("profile")
  }
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
    !(tolower(method) %in% choices)) {
    stop(sprintf(
      "`method` must be \"profile\" or \"wald\", not %s.", describe_value(method)
    ), call. = FALSE)
  }
  tolower(method)
}

check_parm <- function(parm, estimated) {
  if (is.numeric(parm)) {
    if (any(is.na(parm)) || any(parm < 1 | parm > length(estimated) | parm != round(parm))) {
      stop(sprintf("`parm` must be positions in 1..%d.", length(estimated)), call. = FALSE)
    }
    return(estimated[parm])
  }
  if (!is.character(parm) || anyNA(parm) || !all(parm %in% estimated)) {
    stop(sprintf(
      "`parm` must name estimated parameters (%s).", paste(estimated, collapse = ", ")
    ), call. = FALSE)
  }
  parm
}

# "2.5 %" and "97.5 %", as stats::confint labels its columns.
format_percent <- function(p) {
  paste(format(100 * p, trim = TRUE, scientific = FALSE, digits = 3), "%")
}

#' Likelihood profiles of a fitted pair model
#'
#' The profile likelihood of each parameter of a [tkf_fit()] fit: for a
#' range of values of the parameter, the likelihood maximised over the
#' other estimated parameters with it held (each point a fit of the engine,
#' started from the optimum at the neighbouring value). The range spans the
#' profile interval at `level` (see [confint.tkf_fit()]), cut to the
#' parameter's domain.
#'
#' @param fitted A `"tkf_fit"` object.
#' @param which Names of the parameters to profile (default: all
#'   estimated, and `mean_distance` for TKF92HG).
#' @param level The confidence level whose interval the profile spans.
#' @param points The number of points on each side of the estimate.
#' @param ... Not used.
#' @return An object of class `c("profile.tkf_fit", "profile")`: a list with
#'   one data frame per parameter, in the layout of the profiles of
#'   `stats` and `MASS`: `tau`, the signed root deviance
#'   sign(theta - theta_hat) sqrt(2 (l(hat) - lp(theta))); `par.vals`, a
#'   matrix of all the parameters' values at each point (the held one and
#'   the others' optimum); and `negloglik`, the profile negative
#'   log-likelihood. Rows are in increasing order of the parameter, the
#'   estimate among them (`tau` 0). Attributes: `original.fit` and `level`.
#'   It has a [plot()] method (`tau` against each parameter).
#' @seealso [confint.tkf_fit()]
#' @examples
#' lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta",
#'   package = "Zelvo"
#' ))
#' fit <- tkf_fit(lysozymes$Human, lysozymes$Cow, "TKF91")
#' pr <- profile(fit, points = 4)
#' pr$mu
#' plot(pr)
#' @export
profile.tkf_fit <- function(fitted, which = NULL, level = 0.99, points = 6, ...) {
  level <- check_number(level, "level", function(x) x > 0 && x < 1, "a single number in (0, 1)")
  points <- check_number(points, "points", function(x) x >= 1 && x == round(x) && x <= 100,
    "a whole number from 1 to 100")
  choices <- interval_parameters(fitted)
  which <- if (is.null(which)) choices else check_parm(which, choices)
  which <- which[vapply(which, function(name) interval_defined(fitted, name), logical(1))]
  covariance <- suppressWarnings(vcov(fitted))
  profiles <- lapply(stats::setNames(which, which), function(name) {
    parameter_profile(fitted, name, level, points, covariance)
  })
  structure(profiles, original.fit = fitted, level = level, class = c("profile.tkf_fit", "profile"))
}

# The profile of one parameter: `points` values on each side of the
# estimate, evenly spaced in its interval scale up to the profile limit at
# `level` (or the estimate's end of the domain).
parameter_profile <- function(fit, name, level, points, covariance) {
  limits <- parameter_interval(fit, name, level, "profile", covariance)$limits
  estimate <- interval_estimate(fit, name)
  scale <- interval_scale(name)
  ends <- profile_range(name)
  limits[!is.finite(limits)] <- ends[!is.finite(limits)]
  limits <- pmin(pmax(limits, ends[1]), ends[2])
  rows <- list(list(value = estimate, negloglik = fit$negloglik, point = profile_setup_start(fit)))
  distance_only <- fit$estimate == "distance"
  setup <- if (!distance_only) profile_setup(fit, name)
  for (side in c(-1, 1)) {
    end <- limits[if (side < 0) 1 else 2]
    if (!is.finite(end) || isTRUE(all.equal(end, estimate))) next
    t <- scale$to(estimate) + (scale$to(end) - scale$to(estimate)) * seq_len(points) / points
    start <- profile_setup_start(fit)
    for (value in scale$from(t)) {
      if (distance_only) {
        parameters <- fit$parameters
        parameters[["distance"]] <- value
        point <- profile_setup_start(fit)
        point[["distance"]] <- value
        rows[[length(rows) + 1L]] <- list(value = value, negloglik = fit_negloglik(fit, parameters), point = point)
      } else {
        p <- profile_point(fit, setup, value, start)
        start <- p$point
        rows[[length(rows) + 1L]] <- list(value = value, negloglik = p$negloglik, point = p$point)
      }
    }
  }
  value <- vapply(rows, `[[`, numeric(1), "value")
  negloglik <- vapply(rows, `[[`, numeric(1), "negloglik")
  shown <- names(fit$parameters)
  par_vals <- do.call(rbind, lapply(rows, function(r) r$point[shown]))
  if (name == "mean_distance") par_vals <- cbind(par_vals, mean_distance = value)
  order <- order(value)
  tau <- sign(value - estimate) * sqrt(pmax(2 * (negloglik - fit$negloglik), 0))
  frame <- data.frame(tau = tau[order], negloglik = negloglik[order])
  frame$par.vals <- par_vals[order, , drop = FALSE]
  rownames(frame) <- NULL
  frame
}

#' @rdname profile.tkf_fit
#' @param x A `"profile.tkf_fit"` object.
#' @export
plot.profile.tkf_fit <- function(x, ...) {
  fit <- attr(x, "original.fit")
  level <- attr(x, "level")
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(x)))
  on.exit(graphics::par(old))
  for (name in names(x)) {
    frame <- x[[name]]
    value <- frame$par.vals[, name]
    plot(value, frame$tau,
      type = "b", pch = 20, xlab = name, ylab = "signed root deviance",
      main = sprintf("%s: profile of %s", fit$model, name), ...
    )
    graphics::abline(h = c(-1, 1) * sqrt(stats::qchisq(level, 1)), lty = 3)
    graphics::abline(v = interval_estimate(fit, name), lty = 2)
  }
  invisible(x)
}

# The likelihood along the distance, the other parameters held: for a
# distance-only fit it is the whole likelihood, and the interval
# {t : 2 (l(t_hat) - l(t)) <= q} with q the chi-square(1) quantile is the
# likelihood-ratio interval; it follows the skew of the likelihood, which is
# strong for close and for distant pairs. At an end of the distance range
# the likelihood-ratio statistic is, under the hypothesis, a 50:50 mixture
# of 0 and chi-square(1), so the one-sided interval from that end uses
# q = z^2 with z the normal quantile at `level`. The profiles of joint fits
# are in fit-intervals.R.

# The negative log-likelihood along the distance, the fit's other
# parameters held at their values.
distance_negloglik <- function(fit) {
  function(distance) {
    parameters <- fit$parameters
    parameters[["distance"]] <- distance
    fit_negloglik(fit, parameters)
  }
}

distance_likelihood_interval <- function(fit, level) {
  f <- distance_negloglik(fit)
  estimate <- fit$parameters[["distance"]]
  lower_end <- distance_range[["lower"]]
  upper_end <- distance_range[["upper"]]
  cutoff <- if (fit$at_bound) stats::qnorm(level)^2 / 2 else stats::qchisq(level, 1) / 2
  at_estimate <- f(estimate)
  excess <- function(distance) f(distance) - at_estimate - cutoff
  inside <- min(max(estimate, lower_end), upper_end)
  tolerance <- 1e-6 * max(inside, 1)
  # The limit between the estimate and a range end: the range end itself
  # when the likelihood stays within the cutoff all the way there.
  crossing <- function(to) {
    at_to <- excess(to)
    at_inside <- excess(inside)
    if (at_to <= 0 || at_inside >= 0) {
      return(if (at_to <= 0) to else inside)
    }
    if (to > inside) {
      stats::uniroot(excess, c(inside, to), f.lower = at_inside, f.upper = at_to, tol = tolerance)$root
    } else {
      stats::uniroot(excess, c(to, inside), f.lower = at_to, f.upper = at_inside, tol = tolerance)$root
    }
  }
  lower <- if (identical(fit$bound, "lower")) min(estimate, lower_end) else crossing(lower_end)
  upper <- if (identical(fit$bound, "upper")) max(estimate, upper_end) else crossing(upper_end)
  c(lower, upper)
}

#' Plot the likelihood profile of the distance
#'
#' Draws the negative log-likelihood of a fitted pair along the distance,
#' with the estimate, the confidence interval of [confint.tkf_fit()]
#' (shaded) and the likelihood-ratio cut-off (dotted), where the curve rises
#' above its value at the estimate by half the chi-squared quantile of
#' `level` (at a bound, by that of a one-sided test). For a fit that
#' estimates other parameters too the curve is the profile: at each distance
#' the others are fitted again (see [profile.tkf_fit()]), so the profile
#' interval meets the curve where the cut-off does; for a distance-only fit
#' it is the likelihood along the distance, the other parameters at their
#' fixed values (which is then the profile too). The title says which. An
#' estimate at a bound of the distance range rather than an interior maximum
#' is marked (a red triangle, and a note in the legend). The bottom axis is
#' in PAM units, the top one in substitutions per site.
#'
#' @param x A `"tkf_fit"` object.
#' @param level Confidence level of the interval drawn.
#' @param n Number of distances at which the likelihood is evaluated.
#' @param xlim The distances to show (PAM units); by default the interval
#'   widened by half its width on either side, within the distance range.
#' @param main,xlab,ylab The title and the axis labels; the title (by
#'   default naming the model) sits above the top axis.
#' @param type How the profile is drawn, as in [plot()]: `"l"` (lines, the
#'   default), `"p"`, `"b"`, `"o"`, ...
#' @param ... Further graphical parameters for [plot()].
#' @return The curve drawn, a data frame with columns `distance` and
#'   `negloglik`, invisibly.
#' @seealso [tkf_fit()], [confint.tkf_fit()]
#' @examples
#' lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta",
#'   package = "Zelvo"
#' ))
#' fit <- tkf_fit(lysozymes$Human, lysozymes$Horse, "TKF91", mu = 0.001)
#' plot(fit)
#' @export
plot.tkf_fit <- function(x, level = 0.95, n = 50, xlim = NULL, main = NULL,
                         xlab = "distance (PAM units)", ylab = "negative log-likelihood",
                         type = "l", ...) {
  n <- check_number(n, "n", function(v) v >= 3 && v == round(v), "a whole number of at least 3")
  interval <- fit_intervals(x, "distance", level = level)
  limits <- interval$limits["distance", ]
  estimate <- x$parameters[["distance"]]
  if (is.null(xlim)) {
    # Around the interval, or around the estimate when there is none.
    span <- if (all(is.finite(limits))) {
      limits + c(-1, 1) * (limits[2] - limits[1]) / 2
    } else {
      estimate * c(1 / 3, 3)
    }
    xlim <- c(max(distance_range[["lower"]], span[1]), min(distance_range[["upper"]], span[2]))
  } else if (!is.numeric(xlim) || length(xlim) != 2L || any(!is.finite(xlim)) ||
    any(xlim <= 0) || xlim[1] >= xlim[2]) {
    stop("`xlim` must be two increasing positive distances.", call. = FALSE)
  }
  distance <- sort(unique(c(seq(xlim[1], xlim[2], length.out = n), estimate)))
  distance <- distance[distance >= xlim[1] & distance <= xlim[2]]
  profiled <- x$estimate != "distance"
  negloglik <- if (profiled) {
    distance_profile_values(x, distance)
  } else {
    vapply(distance, distance_negloglik(x), numeric(1))
  }
  at_estimate <- x$negloglik
  cutoff <- if (x$at_bound) stats::qnorm(level)^2 / 2 else stats::qchisq(level, 1) / 2

  old <- graphics::par(mar = c(5.1, 4.1, 6.1, 2.1))
  on.exit(graphics::par(old))
  plot(distance, negloglik, type = "n", xlab = xlab, ylab = ylab, main = "", ...)
  if (is.null(main)) main <- distance_curve_title(x)
  graphics::title(main = main, line = 3.8, cex.main = 0.95)
  usr <- graphics::par("usr")
  if (all(is.finite(limits))) {
    graphics::rect(limits[1], usr[3], limits[2], usr[4], col = grDevices::grey(0.9), border = NA)
  }
  graphics::lines(distance, negloglik, type = type, lwd = 2)
  graphics::abline(h = at_estimate + cutoff, lty = 3)
  graphics::abline(v = estimate, lty = 2)
  # An estimate at an end of the distance range is a bound, not a maximum:
  # it gets a mark of its own.
  graphics::points(estimate, at_estimate, pch = if (x$at_bound) 17 else 19,
    col = if (x$at_bound) "firebrick" else "black", cex = if (x$at_bound) 1.4 else 1)
  per_site <- pretty(xlim * substitutions_per_site_per_pam)
  graphics::axis(3, at = per_site / substitutions_per_site_per_pam, labels = per_site)
  graphics::mtext("substitutions per site", side = 3, line = 2)
  graphics::legend("top",
    legend = c(
      if (x$at_bound) {
        sprintf("estimate %s PAM, at the %s bound of the distance range", format(signif(estimate, 4)), x$bound)
      } else {
        sprintf("estimate %s PAM", format(signif(estimate, 4)))
      },
      if (all(is.finite(limits))) {
        sprintf("%g%% interval (%s)", 100 * level, interval$kind[["distance"]])
      } else {
        "no interval (no standard error)"
      },
      sprintf("likelihood-ratio cut-off for %g%%", 100 * level)
    ),
    lty = c(2, NA, 3), pch = c(if (x$at_bound) 17 else 19, 15, NA),
    col = c(if (x$at_bound) "firebrick" else "black", grDevices::grey(0.9), "black"),
    pt.cex = c(1, 2, 1), bg = "white", cex = 0.8
  )
  graphics::box()
  invisible(data.frame(distance = distance, negloglik = negloglik))
}

# The profile negative log-likelihood at each of the increasing `distances`,
# each point started from the optimum at its neighbour nearer the estimate.
distance_profile_values <- function(fit, distances) {
  setup <- profile_setup(fit, "distance")
  estimate <- fit$parameters[["distance"]]
  values <- rep(NA_real_, length(distances))
  for (side in c(-1, 1)) {
    order <- if (side < 0) rev(which(distances < estimate)) else which(distances >= estimate)
    start <- profile_setup_start(fit)
    for (i in order) {
      p <- profile_point(fit, setup, distances[i], start)
      values[i] <- p$negloglik
      if (is.finite(p$negloglik)) start <- p$point
    }
  }
  values
}

# The title of the curve plot: the profile of the distance, with the other
# estimated parameters fitted again at each distance, or for a fit of the
# distance alone the likelihood along it.
distance_curve_title <- function(fit) {
  others <- setdiff(names(fit$coefficients), "distance")
  if (length(others) == 0L) {
    sprintf("%s: negative log-likelihood along the distance\n(its profile: the other parameters are held fixed)", fit$model)
  } else {
    sprintf(
      "%s: profile negative log-likelihood of the distance\n(%s fitted again at each distance)",
      fit$model, paste(others, collapse = ", ")
    )
  }
}

# Assembling a distance matrix from the pair outcomes: the dist with its
# variances and fits table, and the warnings about pairs that did not fit.
#
# A saturated pair (its distance at the upper end of the range) has no
# finite estimate: the data only bound its distance below. With `saturated =
# "missing"` it enters the dist as NA with an infinite variance, which is
# what tree builders that take missing distances (ape::njs, bionjs, mvrs)
# and variance weighting understand; with "bound" it keeps the bound, as a
# number every tree builder takes. The table of fits keeps the fitted value
# and the reason either way.

distance_result <- function(outcome, pairs, labels, job, subst, units,
                            saturated = "bound") {
  n <- length(labels)
  fits <- pair_fits_table(outcome, pairs, labels, job, units)
  warn_about_fits(fits, job$model, saturated = saturated)
  fits <- as_fits_table(fits, units)
  rates <- !is.null(job$gamma_categories) && job$gamma_categories > 1L
  distance <- fits$distance
  variance <- fits$se^2
  if (saturated == "missing") {
    distance[fits$saturated] <- NA_real_
    variance[fits$saturated] <- Inf
  }
  structure(
    distance,
    Size = n, Labels = labels, Diag = FALSE, Upper = FALSE,
    method = sprintf("%s (%s)", job$model, if (is.null(subst$name)) "custom" else subst$name),
    variance = variance, fits = fits, units = units, saturated = saturated, model = job$model,
    estimate = job$estimate,
    rates = if (rates) {
      list(
        categories = job$gamma_categories, estimated = isTRUE(job$gamma_estimated),
        gamma_shape = if (!isTRUE(job$gamma_estimated)) job$values[[6]],
        shared = isTRUE(job$gamma_shared)
      )
    },
    class = "dist"
  )
}

# The table of fits of `pairs` (0-based sequence numbers) from the native
# routine's columns, with the saturated pairs flagged.
pair_fits_table <- function(outcome, pairs, labels, job, units) {
  scale <- if (units == "PAM") 1 else substitutions_per_site_per_pam
  failed <- !is.na(outcome$error)
  distance <- outcome$distance * scale
  distance[failed] <- NA_real_
  se <- outcome$se_distance * scale
  se[failed | is.nan(se)] <- NA_real_

  fits <- data.frame(
    seq1 = labels[pairs$first + 1L], seq2 = labels[pairs$second + 1L],
    distance = distance, se = se, stringsAsFactors = FALSE
  )
  all <- job$estimate == "all"
  for (name in model_parameters[[job$model]][-1]) {
    fits[[name]] <- outcome[[name]]
    if (all) fits[[paste0("se_", name)]] <- nan_to_na(outcome[[paste0("se_", name)]])
  }
  rates <- !is.null(job$gamma_categories) && job$gamma_categories > 1L
  if (rates) {
    fits$gamma_shape <- outcome$gamma_shape
    if (isTRUE(job$gamma_estimated)) fits$se_gamma_shape <- nan_to_na(outcome$se_gamma_shape)
  }
  fits$negloglik <- outcome$negloglik
  fits$iterations <- outcome$iterations
  fits$evaluations <- outcome$evaluations
  fits$converged <- !failed & outcome$code %in% c(0L, 1L)
  on_bound <- function(names) grepl("(^|,)distance(,|$)", names)
  fits$bound <- ifelse(on_bound(outcome$at_lower), "lower",
    ifelse(on_bound(outcome$at_upper), "upper", NA_character_)
  )
  fits$bound[failed] <- NA_character_
  fits$at_bound <- !is.na(fits$bound)
  fits$message <- outcome$reason
  fits$error <- outcome$error
  for (column in c(model_parameters[[job$model]][-1], "gamma_shape", "negloglik")) {
    if (!is.null(fits[[column]])) fits[[column]][failed] <- NA_real_
  }

  flag_saturated_pairs(fits, pairs, job$sequences)
}

# A data frame that plot() draws as distance against standard error.
as_fits_table <- function(fits, units) {
  class(fits) <- c("zelvo_fits", "data.frame")
  attr(fits, "units") <- units
  fits
}

nan_to_na <- function(x) {
  x[is.nan(x)] <- NA_real_
  x
}

# `total`: the number of pairs of the run, when `fits` holds only those of
# note (a run whose fits are on disk).
warn_about_fits <- function(fits, model, total = nrow(fits), saturated = "bound") {
  name_pairs <- function(rows) {
    shown <- rows[seq_len(min(3L, length(rows)))]
    paste0(
      paste0(fits$seq1[shown], "-", fits$seq2[shown], collapse = ", "),
      if (length(rows) > 3L) sprintf(" and %d more", length(rows) - 3L) else ""
    )
  }
  failed <- which(!is.na(fits$error))
  if (length(failed) > 0L) {
    warning(sprintf(
      "%d of %d pairs could not be fitted and have NA distances (%s); the first failure: %s",
      length(failed), total, name_pairs(failed), fits$error[failed[1]]
    ), call. = FALSE)
  }
  for (end in c("lower", "upper")) {
    at_end <- which(fits$bound %in% end & is.na(fits$error))
    if (length(at_end) == 0L) next
    warning(sprintf(
      "%d pair%s %s the distance at the %s end of the estimation range (%s): %s",
      length(at_end), if (length(at_end) > 1L) "s" else "",
      if (length(at_end) > 1L) "have" else "has", end, name_pairs(at_end),
      if (end == "lower") {
        "the sequences are as alike as the model allows (identical ones end here)."
      } else {
        saturation_advice(fits, at_end, model, saturated)
      }
    ), call. = FALSE)
  }
  unconverged <- which(!fits$converged & !fits$at_bound & is.na(fits$error))
  if (length(unconverged) > 0L) {
    warning(sprintf(
      "%d pair%s did not converge (%s); see attr(d, \"fits\")$message.",
      length(unconverged), if (length(unconverged) > 1L) "s" else "", name_pairs(unconverged)
    ), call. = FALSE)
  }
}

# Maximum-likelihood fits of a pair model to two sequences. The native
# estimators do the minimising: GSL's Brent minimiser over the distance
# alone (the indel parameters held fixed), or its Nelder-Mead simplex over
# the distance and the indel parameters together (the expected length held
# fixed). They print one row per iteration on the console; those rows are
# captured, shown only on request, and read for the convergence record.

#' Fit a pair model by maximum likelihood
#'
#' Estimates the evolutionary distance between two protein sequences, and
#' optionally the indel parameters, by maximising the likelihood of the pair
#' summed over all alignments under the TKF91, TKF92 or TKF92HG model.
#'
#' With `estimate = "distance"` the distance is found by Brent's method in
#' the range \[0.0494497, 2000\] PAM units, the indel parameters held at the
#' values given (`mu`; with `r` for TKF92; with `r`, `Ps` and `Kf` for
#' TKF92HG). With `estimate = "all"` the distance and all the model's indel
#' parameters are estimated together by the Nelder-Mead simplex (started at
#' distance 100, `mu` = exp(-3), `r` = 0.5, `Ps` = 0.5, `Kf` = 1.2, at most
#' 1000 iterations); the parameters must then be left `NULL`. The expected
#' length is never estimated: it is `expected_length`, by default the mean
#' length of the two sequences (see [tkf_negloglik()]).
#'
#' An estimate at an end of the distance range (or, for the simplex, outside
#' it) is not an interior maximum: the sequences are as alike as the model
#' allows (identical sequences give the lower end) or look unrelated (the
#' upper end). It comes with a warning, is flagged as `at_bound` and gets a
#' one-sided confidence interval (see [confint.tkf_fit()]).
#'
#' The simplex may also end on the edge of an indel parameter's domain: `mu`
#' near 0 for a pair that needs no indels, or, under TKF92HG, `Ps` near 0 or
#' 1, where one substitution class is empty and the model is TKF92 over the
#' distance of the other class (with `Ps` near 0 only `Kf` times the
#' distance is determined, not the distance itself). [vcov()][vcov.tkf_fit()]
#' leaves such parameters out. Check `convergence` too: the simplex can stop
#' early when a step fails.
#'
#' The simplex works on the raw scale with fixed starting steps, and on a pair
#' with few or no indels, whose likelihood is highest with `mu` (and `r`)
#' running to 0, it can collapse against that edge (the objective is
#' infinite beyond it) and report convergence at a point that is not a
#' minimum in the distance. With `polish = TRUE` (the default) the search
#' therefore goes on from the simplex's point with [stats::optim()]'s
#' Nelder-Mead on a scale without edges (the logarithm of the distance, `mu`
#' and `Kf`, the logit of `r` and `Ps`; the distance kept within the range
#' above), restarted until it stops improving, and the polished point
#' replaces the simplex's only when its negative log-likelihood is lower.
#' `convergence` records what happened; `polish = FALSE` gives the simplex's
#' own result.
#'
#' Distances are in PAM units: 1 PAM is 0.01 expected substitutions per
#' site (for the bundled models and those of [read_paml_model()], whose
#' matrices are scaled that way). [print()][print.tkf_fit()] and
#' [summary()][summary.tkf_fit()] give both.
#'
#' @inheritParams tkf_negloglik
#' @param estimate `"distance"` to estimate the distance alone, or `"all"`
#'   to estimate the distance and the model's indel parameters.
#' @param mu,r,Ps,Kf Values of the indel parameters, held fixed when
#'   `estimate = "distance"` (each is needed where the model has it, see
#'   [tkf_negloglik()]); `NULL` when `estimate = "all"`.
#' @param polish With `estimate = "all"`: if `TRUE` (the default), continue
#'   the search from the simplex's estimate and keep the result when it has
#'   a lower negative log-likelihood (see Details); if `FALSE`, return the
#'   simplex's estimate as it is. Not used with `estimate = "distance"`.
#' @param trace If `TRUE`, the estimator's progress rows (one per iteration)
#'   are shown on the console as it runs, followed by a line on the polish;
#'   if `FALSE` they are kept only in the result. Warnings and messages are
#'   shown either way.
#' @param keep_ambiguous If `TRUE`, the ambiguity codes B, Z, J and X are
#'   kept as sets (see [tkf_negloglik()]); the estimators cannot take them
#'   yet, so a sequence holding one is then an error that says so.
#' @param ... Not used; an error if given, so that a misspelled argument is
#'   not ignored silently.
#' @return An object of class `"tkf_fit"`, a list with
#'   \describe{
#'     \item{model, estimate}{the model and what was estimated;}
#'     \item{coefficients}{the estimates, a named vector starting with
#'       `distance` (PAM units), then `mu`, `r`, `Ps`, `Kf` as estimated;}
#'     \item{parameters}{all the model's parameters, estimated or fixed;}
#'     \item{fixed}{the names of the parameters held fixed;}
#'     \item{expected_length}{the expected length L used;}
#'     \item{negloglik}{the negative log-likelihood at the estimate;}
#'     \item{lengths}{the lengths of the two sequences;}
#'     \item{at_bound, bound}{whether the distance estimate is at an end of
#'       the distance range, and which (`"lower"`, `"upper"` or `NA`);}
#'     \item{convergence}{a list: `method` (`"brent"` or `"nmsimplex2"`),
#'       `converged` (the estimator's convergence test succeeded),
#'       `iterations` (the number of progress rows), `status` (the GSL
#'       status that stopped the simplex early, 0 if none; `NA` for Brent)
#'       and `message`; for the simplex also `polished` (the polished point
#'       replaced the simplex's), `improvement` (the decrease of the negative
#'       log-likelihood it brought, 0 if none, `NA` with `polish = FALSE`),
#'       `unpolished` (the simplex's estimates) and `unpolished_negloglik`;}
#'     \item{console}{the estimator's console output, as lines;}
#'     \item{pair}{the coded sequences and the substitution model, for the
#'       methods;}
#'     \item{call}{the call.}
#'   }
#'   Methods: [print()][print.tkf_fit()], [summary()][summary.tkf_fit()],
#'   [coef()][coef.tkf_fit()], [logLik()][logLik.tkf_fit()] (and so
#'   [AIC()] and [BIC()]), [nobs()][nobs.tkf_fit()],
#'   [vcov()][vcov.tkf_fit()], [confint()][confint.tkf_fit()] and
#'   [plot()][plot.tkf_fit()].
#' @seealso [tkf_negloglik()] for the likelihood at given parameters,
#'   [simulate_pair()] to simulate a pair with known parameters.
#' @examples
#' lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta",
#'   package = "Zelvo"
#' ))
#' fit <- tkf_fit(lysozymes$Human, lysozymes$Rat, "TKF91", mu = 0.001)
#' fit
#' confint(fit)
#' plot(fit)
#'
#' # The distance and the indel parameters together, with the progress rows.
#' both <- tkf_fit(lysozymes$Human, lysozymes$Baboon, "TKF91",
#'   estimate = "all", trace = TRUE
#' )
#' coef(both)
#'
#' # A simulated pair: the estimate should be near the true 60 PAM.
#' set.seed(7)
#' pair <- simulate_pair("TKF91", distance = 60, mu = 0.002, expected_length = 150)
#' coef(tkf_fit(pair$seq1, pair$seq2, "TKF91", mu = 0.002, expected_length = 150))
#'
#' # Identical sequences: the estimate is the lower end of the range.
#' same <- tkf_fit(lysozymes$Human, lysozymes$Human, "TKF91", mu = 0.001)
#' same$at_bound
#' confint(same)
#' @export
tkf_fit <- function(seq1, seq2, model = c("TKF91", "TKF92", "TKF92HG"),
                    estimate = c("distance", "all"), mu = NULL, r = NULL, Ps = NULL,
                    Kf = NULL, expected_length = NULL, subst = Zelvo::dayhoff,
                    drop_unknown = FALSE, polish = TRUE, trace = FALSE,
                    keep_ambiguous = FALSE, assume_protein = FALSE, ...) {
  call <- match.call()
  check_no_extra_arguments(...)
  model <- check_model_name(model)
  estimate <- check_estimate(estimate)
  trace <- check_true_false(trace, "trace")
  polish <- check_true_false(polish, "polish")
  indel <- model_parameters[[model]][-1]
  given <- list(mu = mu, r = r, Ps = Ps, Kf = Kf)
  fixed <- if (estimate == "distance") {
    check_parameter_set(given, model,
      needed = indel,
      why_needed = sprintf(
        "by the %s model: it is held fixed while the distance is estimated (or use estimate = \"all\")",
        model
      ),
      why_absent = ""
    )
  } else {
    check_parameter_set(given, model,
      needed = character(0), why_needed = "",
      why_absent = "it is estimated when estimate = \"all\""
    )
  }
  pair <- prepare_pair(seq1, seq2, subst, drop_unknown, keep_ambiguous, assume_protein)
  refuse_ambiguity(pair_has_ambiguity(pair), "tkf_fit()")
  refuse_empty_for_estimation(lengths(pair[c("seq1", "seq2")]), c("seq1", "seq2"), "tkf_fit()")
  L <- resolve_expected_length(expected_length, pair)

  run <- run_estimator(pair, model, estimate, fixed, L, trace)
  parameters <- routine_parameters(run$result, model)
  negloglik <- run$result[["negLogLikelihood"]]
  convergence <- convergence_record(run$console, estimate)
  if (estimate == "all") {
    outcome <- if (polish) polish_estimate(pair, model, parameters, negloglik, L) else NULL
    convergence <- c(convergence, polish_record(outcome, parameters, negloglik))
    if (isTRUE(outcome$better)) {
      parameters <- outcome$parameters
      negloglik <- outcome$negloglik
      convergence$message <- sprintf(
        "%s; polished on the log/logit scale, lowering the negative log-likelihood by %.4g",
        convergence$message, convergence$improvement
      )
    }
    if (trace && polish) cat(polish_trace_line(outcome, negloglik))
  }
  estimated <- if (estimate == "distance") "distance" else model_parameters[[model]]
  bound <- distance_bound(parameters[["distance"]])
  if (!is.na(bound) && !run$warned) {
    warning(sprintf(
      "The distance estimate %g is at or beyond the %s end of the distance range [%g, %g]: it is a bound, not an interior maximum.",
      parameters[["distance"]], bound, distance_range[["lower"]], distance_range[["upper"]]
    ), call. = FALSE)
  }

  structure(list(
    model = model,
    estimate = estimate,
    coefficients = parameters[estimated],
    parameters = parameters,
    fixed = names(fixed),
    expected_length = L,
    negloglik = negloglik,
    lengths = c(seq1 = length(pair$seq1), seq2 = length(pair$seq2)),
    at_bound = !is.na(bound),
    bound = bound,
    convergence = convergence,
    console = run$console,
    pair = pair,
    call = call
  ), class = "tkf_fit")
}

check_estimate <- function(estimate) {
  choices <- c("distance", "all")
  if (identical(estimate, choices)) {
    return(choices[1])
  }
  if (!is.character(estimate) || length(estimate) != 1L || is.na(estimate) ||
    !(estimate %in% choices)) {
    stop(sprintf(
      "`estimate` must be \"distance\" or \"all\", not %s.", describe_value(estimate)
    ), call. = FALSE)
  }
  estimate
}

# Calls the model's native estimator with the console captured, noting
# whether it warned about an estimate at an end of the distance range (the
# warning itself goes on to the user).
run_estimator <- function(pair, model, estimate, fixed, L, trace) {
  warned <- FALSE
  note_warning <- function(w) warned <<- TRUE
  captured <- withCallingHandlers(
    capture_console(function() call_estimator(pair, model, estimate, fixed, L), show = trace),
    warning = note_warning
  )
  list(result = captured$value, console = captured$lines, warned = warned)
}

call_estimator <- function(pair, model, estimate, fixed, L) {
  s1 <- pair$seq1
  s2 <- pair$seq2
  m <- pair$matrix
  f <- pair$frequencies
  if (estimate == "all") {
    return(switch(model,
      TKF91 = .Call("TKF91LikelihoodFunction2DMainNM", s1, s2, L, m, f, PACKAGE = "Zelvo"),
      TKF92 = .Call("TKF92LikelihoodFunction3DMainNM", s1, s2, L, m, f, PACKAGE = "Zelvo"),
      TKF92HG = .Call("TKF92HGLikelihoodFunction5DMainNM", s1, s2, L, m, f, PACKAGE = "Zelvo")
    ))
  }
  switch(model,
    TKF91 = .Call("TKF91LikelihoodFunction1DMain", s1, s2, fixed$mu, L, m, f,
      PACKAGE = "Zelvo"
    ),
    TKF92 = .Call("TKF92LikelihoodFunction1DMain", s1, s2, fixed$mu, fixed$r, L, m, f,
      PACKAGE = "Zelvo"
    ),
    TKF92HG = .Call("TKF92HGLikelihoodFunction1DMain", s1, s2, fixed$mu, fixed$r, fixed$Ps,
      fixed$Kf, L, m, f,
      PACKAGE = "Zelvo"
    )
  )
}

# Runs `run` with R's standard output diverted into a buffer (and also to
# the console when `show` is TRUE). The diversion ends however `run` ends,
# by a value, an error or an interrupt; warnings and messages go to the
# error stream and are not affected.
capture_console <- function(run, show) {
  buffer <- textConnection(NULL, open = "w", local = TRUE)
  on.exit(close(buffer))
  sink(buffer, split = show)
  value <- tryCatch(run(), finally = sink())
  list(value = value, lines = textConnectionValue(buffer))
}

# The routines' result names, in R's parameter names.
routine_names <- c(PAM = "distance", Mu = "mu", r = "r", Ps = "Ps", Kf = "Kf")

routine_parameters <- function(result, model) {
  values <- result[names(result) != "negLogLikelihood"]
  names(values) <- routine_names[names(values)]
  values[model_parameters[[model]]]
}

# Which end of the distance range an estimate is at ("lower", "upper") or
# NA. The simplex is not confined to the range, so beyond an end counts as
# at it; a relative margin of 1e-6 allows for the Brent minimiser stopping
# within its tolerance of an end.
distance_bound <- function(distance) {
  margin <- 1e-6
  if (distance <= distance_range[["lower"]] * (1 + margin)) {
    "lower"
  } else if (distance >= distance_range[["upper"]] * (1 - margin)) {
    "upper"
  } else {
    NA_character_
  }
}

# The convergence record, read from the estimator's console rows.
convergence_record <- function(lines, estimate) {
  if (estimate == "distance") {
    iterations <- sum(grepl("^ *[0-9]+ \\[", lines))
    converged <- any(lines == "Converged:")
    message <- if (converged) {
      sprintf("Brent's interval test met after %d iterations", iterations)
    } else if (iterations == 0L) {
      "no Brent iterations: the likelihood is highest at an end of the distance range"
    } else {
      sprintf("Brent's interval test not met after %d iterations", iterations)
    }
    return(list(
      method = "brent", converged = converged, iterations = iterations,
      status = NA_integer_, message = message
    ))
  }
  iterations <- sum(grepl("^ *[0-9]+ .*f\\(\\) = ", lines))
  converged <- any(startsWith(lines, "converged to minimu"))
  status_line <- grep("^The status code: -?[0-9]+$", lines, value = TRUE)
  status <- if (length(status_line) > 0L) {
    as.integer(sub("^The status code: ", "", status_line[1]))
  } else {
    0L
  }
  message <- if (converged) {
    sprintf("simplex size below 1e-5 after %d iterations", iterations)
  } else if (status != 0L) {
    sprintf(
      "the simplex stopped after %d iterations with GSL status %d%s",
      iterations, status, if (status == 5L) " (a contraction failed)" else ""
    )
  } else {
    sprintf("simplex size test not met after %d iterations", iterations)
  }
  list(
    method = "nmsimplex2", converged = converged, iterations = iterations,
    status = status, message = message
  )
}

# Polishing the simplex's estimate. The registered simplex starts at fixed
# steps on the raw scale, and where the likelihood is highest with mu (and
# r) at 0 it shrinks against that edge: its vertices beyond it are infinite,
# so it contracts until its size test is met, wherever the distance is. On a
# scale without edges, log for the positive parameters and logit for the
# probabilities, the edge is infinitely far away and the search can still
# move the distance. The distance is kept inside the range of the Brent
# search (the objective is infinite outside it), so that a polished estimate
# never runs beyond the range the rest of the package works in.

# Nelder-Mead restarts from the last point while they improve by more than
# this relative amount, at most polish_restarts times: a restart forgets a
# simplex that had collapsed in the flat directions (mu at 0).
polish_tolerance <- 1e-9
polish_restarts <- 4L
# Probabilities of exactly 0 or 1 (Ps may be either) start this far inside.
polish_probability_margin <- 1e-10
# The polish takes mu no lower than this: below it a pair of any realistic
# length expects no deletion at all (L mu t is tiny), so the likelihood is
# that of mu = 0 to many digits, while the native recursion loses its
# precision when mu t approaches the rounding error of 1.
polish_mu_floor <- 1e-10

polish_scales <- c(distance = "log", mu = "log", r = "logit", Ps = "logit", Kf = "log")

to_polish_scale <- function(parameters) {
  names <- names(parameters)
  x <- parameters
  x[["distance"]] <- min(max(x[["distance"]], distance_range[["lower"]]), distance_range[["upper"]])
  logit <- polish_scales[names] == "logit"
  x[logit] <- stats::qlogis(pmin(pmax(x[logit], polish_probability_margin), 1 - polish_probability_margin))
  x[!logit] <- log(x[!logit])
  x[["mu"]] <- max(x[["mu"]], log(polish_mu_floor))
  x
}

from_polish_scale <- function(z) {
  logit <- polish_scales[names(z)] == "logit"
  z[logit] <- stats::plogis(z[logit])
  z[!logit] <- exp(z[!logit])
  z[["mu"]] <- max(z[["mu"]], polish_mu_floor)
  z
}

# The negative log-likelihood on the polish scale (mu taken at its floor
# below it): +Inf outside the distance range and where a parameter rounds
# onto the edge of its domain.
polish_objective <- function(pair, model, L) {
  lower <- log(distance_range[["lower"]])
  upper <- log(distance_range[["upper"]])
  function(z) {
    if (!all(is.finite(z)) || z[["distance"]] < lower || z[["distance"]] > upper) {
      return(Inf)
    }
    p <- from_polish_scale(z)
    inside <- p[polish_scales[names(p)] == "log"] > 0
    probability <- p[polish_scales[names(p)] == "logit"]
    if (!all(inside) || !all(probability > 0 & probability < 1)) {
      return(Inf)
    }
    value <- pair_negloglik(pair, model, p, L)
    if (is.finite(value)) value else Inf
  }
}

# The polished point, its negative log-likelihood and whether it is better
# than the simplex's, or NULL when the polish could not start (no finite
# value at the simplex's point on the polish scale). A failure inside the
# polish keeps the simplex's estimate: the polish may only improve a fit.
polish_estimate <- function(pair, model, parameters, negloglik, L) {
  f <- polish_objective(pair, model, L)
  z <- to_polish_scale(parameters)
  value <- f(z)
  if (!is.finite(value)) {
    return(NULL)
  }
  outcome <- tryCatch(
    {
      for (k in seq_len(polish_restarts)) {
        step <- stats::optim(z, f,
          method = "Nelder-Mead",
          control = list(reltol = 1e-12, maxit = 2000L)
        )
        improved <- value - step$value > polish_tolerance * abs(value)
        if (step$value < value) {
          z <- step$par
          value <- step$value
        }
        if (!improved) break
      }
      list(z = z, value = value)
    },
    error = function(e) NULL
  )
  if (is.null(outcome)) {
    return(NULL)
  }
  polished <- from_polish_scale(outcome$z)
  list(
    parameters = polished[names(parameters)],
    negloglik = outcome$value,
    better = negloglik - outcome$value > polish_tolerance * abs(negloglik)
  )
}

polish_record <- function(outcome, parameters, negloglik) {
  better <- isTRUE(outcome$better)
  list(
    polished = better,
    improvement = if (is.null(outcome)) NA_real_ else if (better) negloglik - outcome$negloglik else 0,
    unpolished = parameters,
    unpolished_negloglik = negloglik
  )
}

polish_trace_line <- function(outcome, negloglik) {
  if (is.null(outcome)) {
    "polish: could not start from the simplex's point; its estimate is kept\n"
  } else if (isTRUE(outcome$better)) {
    sprintf("polished on the log/logit scale: f() = %.3f\n", negloglik)
  } else {
    "polish: no improvement on the simplex's point; its estimate is kept\n"
  }
}

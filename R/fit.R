# Maximum-likelihood fits of a pair model to two sequences. R checks the
# arguments once; the native fit engine does the rest (the same engine as
# the distance matrices'), and its outcome comes back as data: estimates,
# gradient, Hessian, covariance, bounds and the convergence record.

#' Fit a pair model by maximum likelihood
#'
#' Estimates the evolutionary distance between two protein sequences and any
#' of the model's indel parameters, by maximising the likelihood of the pair
#' summed over all alignments under the TKF91, TKF92 or TKF92HG model.
#'
#' Parameters given (`mu`, `r`, `Ps`, `Kf`) are held fixed; those left
#' `NULL` are estimated with the distance, so `tkf_fit(a, b)` estimates the
#' distance and `mu` under TKF91. `estimate = "distance"` insists that every
#' indel parameter of the model is given; `estimate = "all"` that none is.
#'
#' The distance alone is found in the range \[0.0494497, 2000\] PAM units by
#' Newton's method on the exact first and second derivatives of the
#' likelihood (in the logarithm of the distance, each step halved until it
#' does not lower the likelihood), with Brent's method as the fallback; a
#' handful of evaluations suffices on typical pairs. Joint fits use a quasi-Newton method (BFGS)
#' on the exact gradient of the likelihood, inside the parameters' domain:
#' the distance range, `mu` in \[1e-10, 10\], `r` in \[1e-8, 0.9999\], `Ps` in
#' \[0, 1\] and `Kf` in \[1, 1e6\]. It works on the logarithm of the distance,
#' `mu` and `Kf` and the logit of `r`, and starts from the best few Brent
#' distances over a grid of `mu` (`control$starts` of them) and, for the
#' fragment models, from the optimum of the model nested in them (TKF91 is
#' TKF92 with `r` -> 0, TKF92 is TKF92HG with `Ps` = 1), keeping the best end
#' point; a richer model therefore never fits worse than the one it
#' contains. A fit has converged when the gradient is small (or points out
#' of the domain where an estimate is on its edge) and the Hessian is
#' positive definite; otherwise `tkf_fit` warns and says why.
#'
#' The likelihood of a pair has plateaus, edges and several modes that a
#' search started inside may not reach: unrelated sequences fit best at the
#' saturated edge (the distance or `mu` at its upper end), a short sequence
#' against a long one with `r` near 1 (the extra residues one long
#' fragment), TKF92HG on the ridge where class 1 is identical (its distance
#' at the lower end) and class 2 carries the distance. So the end point of
#' the search is held against probes of the domain, evaluated with the fast
#' value kernels: its edges and corners (each estimated parameter at either
#' end, the distance and `mu` at their four corners), a coarse grid over
#' all the estimated parameters (with `Kf` at 1 and large and the gamma
#' shape at its ends) and, for a pair of unequal lengths, `r` at the value
#' that makes their difference one fragment. The search goes on from the
#' best probes that are better, and from the best ones far from the end
#' point (another mode); TKF92HG also starts on the ridge and with class 2
#' saturated. `convergence$optimum_from` says what won (`"local search"`,
#' `"domain edge"` or `"coarse grid"`), `convergence$probe_gain` by how
#' much.
#'
#' The fit is also compared with the model's saturated edge, the best fit
#' with the distance at the upper end of its range (`unrelated_negloglik`),
#' where the two sequences are as unrelated as the model makes them. A fit
#' less than 5 log-likelihood units better than that (random proteins of
#' 150-350 residues come within 3-4) looks unrelated (`looks_unrelated`),
#' and `tkf_fit` warns: the estimates then say little about how the
#' sequences are related.
#'
#' A TKF92HG fit can end in a limit of the distance range: class 1 at its
#' lower end (its fragments look identical) or class 2's distance `Kf *
#' distance` above its upper end (its fragments look unrelated). `tkf_fit`
#' warns and says which (`class_limit`), reports both classes' distances
#' (`class_distances`), and in the second case gives `mean_distance` as
#' `NA` with the reason in `mean_distance_note`: the mean over the classes
#' of a distance known only to be large is no estimate.
#'
#' An estimate on the edge of its domain is not an interior maximum: the
#' distance at the lower end for identical sequences, at the upper end for
#' sequences that look unrelated; `mu` at its lower end for a pair without
#' indels. It is flagged in `bounds` (and the distance in `at_bound`), gets
#' no standard error, and gets a one-sided confidence interval (see
#' [confint.tkf_fit()], whose profile-likelihood intervals are the default
#' for every parameter).
#'
#' TKF92HG is symmetric under swapping its two classes,
#' (d, mu, r, Ps, Kf) -> (Kf d, mu / Kf, r, 1 - Ps, 1 / Kf); fits are
#' reported in the labelling with `Kf` >= 1 (class 2 is the faster), with
#' the class-averaged distance d (Ps + (1 - Ps) Kf) as `mean_distance`. When
#' `Ps` is 0 or 1, or `Kf` is 1, the two classes collapse into one: the fit
#' is the TKF92 limit, and `Ps` and `Kf` are not identifiable.
#'
#' Distances are in PAM units: 1 PAM is 0.01 expected substitutions per
#' site (for the bundled models and those of [read_paml_model()], whose
#' matrices are scaled that way). [print()][print.tkf_fit()] and
#' [summary()][summary.tkf_fit()] give both.
#'
#' @inheritParams tkf_negloglik
#' @param estimate `NULL` (the default) to estimate the distance and every
#'   indel parameter not given; `"distance"` to estimate the distance alone
#'   (every indel parameter of the model must then be given); `"all"` to
#'   estimate the distance and all the model's indel parameters (none may be
#'   given).
#' @param mu,r,Ps,Kf Values of the indel parameters to hold fixed, where the
#'   model has them; `NULL` to estimate them.
#' @param control A list of settings of the joint fits: `maxit`, the
#'   iteration limit of each start (200); `starts`, how many of the grid's
#'   starting points are followed (3); `tolerance`, the largest projected
#'   gradient accepted as converged, in the search scale (1e-5).
#' @param polish No longer used: the joint fits need no polishing. Accepted
#'   and ignored, with a warning, so that older calls keep working.
#' @param trace If `TRUE`, a line on the fit's course (iterations,
#'   evaluations, convergence) is shown when it ends.
#' @param progress If `TRUE` (the default), a fit that runs for more than a
#'   couple of seconds shows a progress line (likelihood evaluations done,
#'   time taken), which goes when it ends; `FALSE` shows none.
#' @param gamma_shape Rate variation among sites (see [tkf_negloglik()]):
#'   `NULL` or `Inf` for none, a positive number to hold the shape of the
#'   discrete gamma at, or `"estimate"` to estimate it with the other free
#'   parameters (in \[0.05, 200\]; at 200 the four rates are within 9% of 1).
#' @param gamma_categories The number of rate categories (4), from 1 to 64.
#' @param threads The threads a joint fit spreads its independent work over
#'   (the grid its starts come from, the short searches from the starts and
#'   from the probes of the domain, the probes themselves, the curvature at
#'   the estimate), and the whole fits of [confint()]'s profiles. The
#'   estimate, and everything else the fit reports, is the same with any
#'   number, but for the count of evaluations, which can grow a little (two
#'   searches side by side may both evaluate a point that one after the
#'   other would share). The default, [zelvo_threads()], is the cores this
#'   process may use; a fit of the distance alone runs on one, and a pair of
#'   many thousand residues on fewer, so that the threads' passes stay
#'   within about 1 GB.
#' @param ... Not used; an error if given, so that a misspelled argument is
#'   not ignored silently.
#' @return An object of class `"tkf_fit"`, a list with
#'   \describe{
#'     \item{model, estimate}{the model, and what was estimated:
#'       `"distance"`, `"all"` or `"some"`;}
#'     \item{coefficients}{the estimates, a named vector starting with
#'       `distance` (PAM units);}
#'     \item{parameters}{all the model's parameters, estimated or fixed
#'       (with rate variation, `gamma_shape` last);}
#'     \item{rates}{with rate variation among sites, a list of the
#'       `gamma_shape`, the number of `categories` and whether the shape was
#'       `estimated`; `NULL` without;}
#'     \item{fixed}{the names of the parameters held fixed;}
#'     \item{mean_distance}{for TKF92HG, the class-averaged distance (PAM);
#'       `NA` when class 2's distance is above the upper end of the range;}
#'     \item{class_distances, class_limit, mean_distance_note}{for TKF92HG,
#'       the distances of class 1 and class 2 (`Kf * distance`), the limit of
#'       the distance range a class is in (`NA` for none), and why
#'       `mean_distance` is `NA` (else `NULL`);}
#'     \item{expected_length}{the expected length L used;}
#'     \item{negloglik}{the negative log-likelihood at the estimate;}
#'     \item{unrelated_negloglik, looks_unrelated}{the negative
#'       log-likelihood at the model's saturated edge (the best with the
#'       distance at the upper end of its range; `NA` for fits of the
#'       distance alone), and whether the fit is less than 5 log-likelihood
#'       units better than that;}
#'     \item{gradient, hessian, covariance}{its gradient, its Hessian and
#'       the Hessian's inverse (the estimates' asymptotic covariance) at the
#'       estimate, over the model's parameters; `NA` for parameters held,
#'       on the edge of their domain or not identifiable;}
#'     \item{lengths}{the lengths of the two sequences;}
#'     \item{at_bound, bound}{whether the distance estimate is at an end of
#'       the distance range, and which (`"lower"`, `"upper"` or `NA`);}
#'     \item{bounds}{for each estimated parameter, `"lower"`, `"upper"` or
#'       `NA`: where it is on the edge of its domain;}
#'     \item{fragment_limit}{for TKF92HG, whether the fit is the TKF92
#'       limit (one class empty, or both alike);}
#'     \item{convergence}{a list: `method` (the minimiser whose estimate it
#'       is: `"newton"` for the distance alone, `"brent"` where Newton's
#'       method did not converge and Brent's took over, `"bfgs"` for a joint
#'       fit),
#'       `converged`, `code` (0 converged, 1 converged with an estimate on
#'       its bound, 2 iteration limit, 3 no progress, 4 Hessian not positive
#'       definite, 5 likelihood not finite), `message`, `iterations`,
#'       `evaluations` (likelihood evaluations, gradients included),
#'       `optimum_from` (`"local search"`, `"domain edge"` or `"coarse
#'       grid"`: where the search that gave the estimate started), `probes`
#'       (the probes of the domain evaluated for the model) and
#'       `probe_gain` (how much lower the estimate's negative log-likelihood
#'       is than the local search's end);}
#'     \item{pair}{the coded sequences and the substitution model, for the
#'       methods;}
#'     \item{call}{the call.}
#'   }
#'   Methods: [print()][print.tkf_fit()], [summary()][summary.tkf_fit()],
#'   [coef()][coef.tkf_fit()], [logLik()][logLik.tkf_fit()] (and so
#'   [AIC()] and [BIC()]), [anova()][anova.tkf_fit()],
#'   [nobs()][nobs.tkf_fit()], [vcov()][vcov.tkf_fit()],
#'   [confint()][confint.tkf_fit()] and [plot()][plot.tkf_fit()].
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
#' # The distance and mu together (the default when mu is not given).
#' both <- tkf_fit(lysozymes$Human, lysozymes$Baboon)
#' coef(both)
#'
#' # Nested models of one pair: a likelihood-ratio test of fragments.
#' globins <- as_sequence_set(system.file("extdata", "globins_alpha_beta_paml.fasta",
#'   package = "Zelvo"
#' ))
#' f91 <- tkf_fit(globins$HBA_human, globins$HBB_human, "TKF91")
#' f92 <- tkf_fit(globins$HBA_human, globins$HBB_human, "TKF92")
#' anova(f91, f92)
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
                    estimate = NULL, mu = NULL, r = NULL, Ps = NULL,
                    Kf = NULL, expected_length = NULL, subst = Zelvo::dayhoff,
                    drop_unknown = FALSE, control = list(), polish = NULL, trace = FALSE,
                    keep_ambiguous = TRUE, assume_protein = FALSE, gamma_shape = NULL,
                    gamma_categories = 4L, progress = TRUE, threads = zelvo_threads(), ...) {
  call <- match.call()
  check_no_extra_arguments(...)
  model <- check_model_name(model)
  trace <- check_true_false(trace, "trace")
  progress <- check_true_false(progress, "progress")
  if (!is.null(polish)) {
    warning("`polish` is no longer used: the joint fits need no polishing; it is ignored.",
      call. = FALSE
    )
  }
  fixed <- check_fixed_parameters(model, estimate, list(mu = mu, r = r, Ps = Ps, Kf = Kf))
  rates <- check_gamma_arguments(gamma_shape, gamma_categories, estimable = TRUE)
  control <- check_fit_control(control)
  threads <- check_threads(threads)
  pair <- prepare_pair(seq1, seq2, subst, drop_unknown, keep_ambiguous, assume_protein)
  refuse_empty_for_estimation(lengths(pair[c("seq1", "seq2")]), c("seq1", "seq2"), "tkf_fit()")
  L <- resolve_expected_length(expected_length, pair)

  request <- fit_request(model, fixed, rates)
  outcome <- in_user_call(.Call("zelvo_fit", pair$seq1, pair$seq2, model, request$free,
    request$values, L, pair$matrix, pair$frequencies, control, rates$categories,
    pair_alphabet(pair), call_progress(progress, sprintf("tkf_fit (%s)", model), "likelihood evaluations"),
    threads,
    PACKAGE = "Zelvo"
  ), sys.call())
  fit <- fit_from_outcome(outcome, model, fixed, L, pair, call, rates)
  fit$threads <- threads
  fit$names <- alignment_names(NULL, list(seq1, seq2), list(substitute(seq1), substitute(seq2)),
    parent.frame())
  if (trace) cat(fit_trace_line(fit))
  warn_about_fit(fit)
  fit
}

# What a fit estimates: "distance", "all" or "some" (the distance and some
# of the indel parameters).
fit_kind <- function(model, fixed) {
  indel <- model_parameters[[model]][-1]
  if (length(fixed) == length(indel)) "distance" else if (length(fixed) == 0L) "all" else "some"
}

# The parameters held fixed, checked: those given, under the rules of
# `estimate` (NULL: any combination; "distance": all; "all": none).
check_fixed_parameters <- function(model, estimate, given) {
  indel <- model_parameters[[model]][-1]
  if (is.null(estimate)) {
    present <- names(given)[!vapply(given, is.null, logical(1))]
    return(check_parameter_set(given, model,
      needed = intersect(present, indel), why_needed = "",
      why_absent = ""
    ))
  }
  estimate <- check_estimate(estimate)
  if (estimate == "distance") {
    check_parameter_set(given, model,
      needed = indel,
      why_needed = sprintf(
        "by the %s model: it is held fixed while the distance is estimated (or leave it NULL to estimate it)",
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
}

check_estimate <- function(estimate) {
  choices <- c("distance", "all")
  if (!is.character(estimate) || length(estimate) != 1L || is.na(estimate) ||
    !(estimate %in% choices)) {
    stop(sprintf(
      "`estimate` must be NULL, \"distance\" or \"all\", not %s.", describe_value(estimate)
    ), call. = FALSE)
  }
  estimate
}

# The defaults and largest values are the native code's (R/constants.R).

# `control` as the native routine takes it: (maxit, starts, tolerance).
check_fit_control <- function(control) {
  if (!is.list(control) || (length(control) > 0L && is.null(names(control))) ||
    any(!nzchar(names(control)))) {
    stop("`control` must be a named list, such as list(maxit = 500).", call. = FALSE)
  }
  unknown <- setdiff(names(control), names(fit_control_defaults))
  if (length(unknown) > 0L) {
    stop(sprintf(
      "`control` has unknown setting%s %s; the settings are %s.",
      if (length(unknown) > 1L) "s" else "", paste0("'", unknown, "'", collapse = ", "),
      paste0("'", names(fit_control_defaults), "'", collapse = ", ")
    ), call. = FALSE)
  }
  settings <- utils::modifyList(fit_control_defaults, control)
  whole <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x) && x == round(x)
  if (!whole(settings$maxit) || settings$maxit < 1 || settings$maxit > fit_control_most[["maxit"]]) {
    stop("`control$maxit` must be a whole number from 1 to 1e6.", call. = FALSE)
  }
  if (!whole(settings$starts) || settings$starts < 1 || settings$starts > fit_control_most[["starts"]]) {
    stop("`control$starts` must be a whole number from 1 to 100.", call. = FALSE)
  }
  tol <- settings$tolerance
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || !(tol > 0 && tol < 1)) {
    stop("`control$tolerance` must be a number in (0, 1).", call. = FALSE)
  }
  as.double(c(settings$maxit, settings$starts, settings$tolerance))
}

all_parameters <- c("distance", "mu", "r", "Ps", "Kf")

# The engine's request: which of its six parameters (the five above and the
# gamma shape) are free, and the values of those held. Without rate
# variation the shape is Inf and ignored.
fit_request <- function(model, fixed, rates = NULL) {
  names5 <- all_parameters
  # Only the held values count: the engine starts the free ones from its
  # own grid, and a model reads none of the parameters it does not have.
  # These are placeholders inside every domain.
  values <- stats::setNames(c(100, 0.01, 0.5, 0.5, 2), names5)
  for (name in names(fixed)) values[[name]] <- fixed[[name]]
  free <- names5 %in% model_parameters[[model]] & !(names5 %in% names(fixed))
  shape <- if (is.null(rates)) Inf else rates$shape
  list(
    free = c(free, !is.null(rates) && rates$estimate),
    values = c(unname(values), as.double(shape))
  )
}

# The fit object from the engine's outcome.
fit_from_outcome <- function(outcome, model, fixed, L, pair, call, rates = NULL) {
  parameters <- outcome$estimate
  held <- names(fixed)
  if (has_rate_variation(rates) && !rates$estimate) held <- c(held, "gamma_shape")
  estimated <- setdiff(names(parameters), held)
  bounds <- ifelse(outcome$at_lower, "lower", ifelse(outcome$at_upper, "upper", NA_character_))
  bounds <- stats::setNames(bounds[estimated], estimated)
  code <- outcome$code
  # What ran, as the engine says: Newton's method may have fallen back to Brent's.
  method <- outcome$method
  kind <- fit_kind(model, fixed)
  if (kind == "distance" && "gamma_shape" %in% estimated) kind <- "some"
  classes <- if (model == "TKF92HG") class_distances(parameters, outcome$fragment_limit)
  fit <- list(
    model = model,
    estimate = kind,
    coefficients = parameters[estimated],
    parameters = parameters,
    fixed = held,
    rates = if (has_rate_variation(rates)) {
      list(
        gamma_shape = parameters[["gamma_shape"]], categories = rates$categories,
        estimated = rates$estimate
      )
    },
    mean_distance = if (model == "TKF92HG") classes$mean_distance,
    class_distances = if (model == "TKF92HG") classes$distances,
    class_limit = if (model == "TKF92HG") classes$limit,
    mean_distance_note = if (model == "TKF92HG") classes$note,
    expected_length = L,
    negloglik = outcome$negloglik,
    unrelated_negloglik = nan_to_na(outcome$unrelated_negloglik),
    looks_unrelated = looks_unrelated(outcome$negloglik, outcome$unrelated_negloglik),
    gradient = outcome$gradient,
    hessian = nan_to_na(outcome$hessian),
    covariance = nan_to_na(outcome$covariance),
    lengths = c(seq1 = length(pair$seq1), seq2 = length(pair$seq2)),
    at_bound = !is.na(bounds[["distance"]]),
    bound = bounds[["distance"]],
    bounds = bounds,
    fragment_limit = model == "TKF92HG" && outcome$fragment_limit,
    convergence = list(
      method = method,
      converged = code %in% c(0L, 1L),
      code = code,
      message = outcome$reason,
      iterations = outcome$iterations,
      evaluations = outcome$evaluations,
      optimum_from = outcome$origin,
      probes = outcome$probes,
      probe_gain = outcome$probe_gain
    ),
    pair = pair,
    call = call
  )
  structure(fit, class = "tkf_fit")
}

# The model's saturated edge: the distance at the upper end of its range
# (the residues as unrelated as the substitution model makes them), the
# free indel parameters at their best there (the engine's
# unrelated_negloglik). Unrelated proteins fit a little better than that,
# since the best of the parameters picks up chance similarities: 60 seeded
# pairs of random proteins of 150-350 residues (Dayhoff frequencies) came
# within 3.1 log-likelihood units of it under TKF91 and TKF92 (half of
# them within 0.01), one of 240 and 160 residues within 4.1 (its length
# difference as one long fragment); related pairs are tens to hundreds of
# units above it. A fit within this margin of the saturated edge is no
# evidence that the sequences are related.
unrelated_margin <- 5

looks_unrelated <- function(negloglik, unrelated_negloglik) {
  isTRUE(is.finite(unrelated_negloglik) && is.finite(negloglik) &&
    unrelated_negloglik - negloglik < unrelated_margin)
}

# The two TKF92HG classes' distances (class 1 at d, class 2 at Kf d), the
# limit of the distance range a class is in, and the mean distance over
# the classes, which is NA with a note when class 2 is past the upper end:
# its fragments then look unrelated, and only a lower bound is known of its
# distance (Kf d grows without limit along that edge), so an average with
# it is no estimate. Class 1 at the lower end keeps its mean distance: its
# distance is then between 0 and the lower end, and the mean with it is
# known to that precision.
class_distances <- function(parameters, fragment_limit) {
  d <- parameters[["distance"]]
  Ps <- parameters[["Ps"]]
  Kf <- parameters[["Kf"]]
  distances <- c(class1 = d, class2 = Kf * d)
  mean_distance <- d * (Ps + (1 - Ps) * Kf)
  limit <- character(0)
  note <- NULL
  if (!isTRUE(fragment_limit)) {
    if (d <= distance_range[["lower"]]) limit <- c(limit, "class 1 at the lower end")
    if (Kf * d > distance_range[["upper"]]) {
      limit <- c(limit, "class 2 above the upper end")
      note <- sprintf(
        paste(
          "class 2's distance (Kf * distance = %s PAM) is above the upper end of the distance",
          "range (%g): its fragments (a share 1 - Ps = %s) look unrelated, and the mean over",
          "the classes is no estimate"
        ),
        format(signif(Kf * d, 4)), distance_range[["upper"]], format(signif(1 - Ps, 3))
      )
      mean_distance <- NA_real_
    }
  }
  list(
    distances = distances, mean_distance = mean_distance,
    limit = if (length(limit) > 0L) paste(limit, collapse = "; ") else NA_character_,
    note = note
  )
}

fit_trace_line <- function(fit) {
  sprintf(
    "%s fit (%s): %d iterations, %d likelihood evaluations; %s\n", fit$model,
    fit$convergence$method, as.integer(fit$convergence$iterations),
    as.integer(fit$convergence$evaluations), fit$convergence$message
  )
}

# The warnings a fit gives: an estimate that is not a converged maximum,
# and a distance at an end of its range.
warn_about_fit <- function(fit) {
  if (!fit$convergence$converged) {
    warning(sprintf(
      "The %s fit did not converge: %s. The estimates may not be the maximum-likelihood ones.",
      fit$model, fit$convergence$message
    ), call. = FALSE)
  }
  in_class_limit <- !is.null(fit$class_limit) && !is.na(fit$class_limit)
  # A TKF92HG class 1 at the lower end is told with the class limits.
  if (fit$at_bound && !(identical(fit$bound, "lower") && in_class_limit)) {
    warning(sprintf(
      "The distance estimate %g is at the %s end of the distance range [%g, %g]: it is a bound, not an interior maximum%s.",
      fit$parameters[["distance"]], fit$bound, distance_range[["lower"]], distance_range[["upper"]],
      if (identical(fit$bound, "upper")) {
        "; the sequences look unrelated under this model, and their distance is only bounded below"
      } else {
        ""
      }
    ), call. = FALSE)
  }
  if (isTRUE(fit$looks_unrelated) && !identical(fit$bound, "upper")) {
    warning(sprintf(
      paste(
        "The sequences look unrelated under the %s model: the fit is only %.2f log-likelihood",
        "units more likely than two unrelated sequences (the saturated edge of the model), as",
        "random sequences often are; the estimates say little about how they are related."
      ),
      fit$model, fit$unrelated_negloglik - fit$negloglik
    ), call. = FALSE)
  }
  if (in_class_limit) {
    warning(class_limit_message(fit), call. = FALSE)
  }
}

# The TKF92HG fit in a limit of the distance range, in words.
class_limit_message <- function(fit) {
  d <- fit$class_distances
  parts <- character(0)
  if (grepl("class 1 at the lower end", fit$class_limit, fixed = TRUE)) {
    parts <- c(parts, sprintf(
      paste(
        "class 1's distance is at the lower end of the distance range (%g PAM): its fragments",
        "(a share Ps = %s) look identical"
      ),
      distance_range[["lower"]], format(signif(fit$parameters[["Ps"]], 3))
    ))
  }
  if (!is.null(fit$mean_distance_note)) parts <- c(parts, fit$mean_distance_note)
  sprintf(
    "The TKF92HG fit is in a limit of the distance range: %s. Class distances: %s PAM (class 1), %s PAM (class 2)%s.",
    paste(parts, collapse = "; "), format(signif(d[["class1"]], 4)),
    format(signif(d[["class2"]], 4)),
    if (is.na(fit$mean_distance)) "; mean_distance is NA" else ""
  )
}

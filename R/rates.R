# Rate heterogeneity among sites: a discrete gamma model of substitution
# rates (Yang 1994). A site's rate is drawn from a gamma distribution with
# shape alpha and mean 1, cut into K categories of equal probability, each
# represented by its mean rate; a matched pair of residues then substitutes
# along the mixture (1/K) sum_k P(r_k t). The likelihood, its gradient and
# the fits compute the mixture natively from one eigen decomposition; this
# file holds the argument checks and the category means on the R side
# (for simulation and for users).

#' Mean rates of the discrete gamma categories
#'
#' The mean substitution rate of each of `categories` equally probable
#' categories of a gamma distribution with shape `shape` and mean 1, as in
#' the discrete gamma model of rate variation among sites (Yang 1994): the
#' category means, not the medians, so that the rates average exactly 1.
#'
#' With cut points \eqn{b_k} at the \eqn{k/K} quantiles, the mean of category
#' k is \eqn{K [F(b_k; \alpha + 1) - F(b_{k-1}; \alpha + 1)]}, F the gamma
#' distribution function with rate \eqn{\alpha}.
#'
#' @param shape The shape alpha, a positive number; `Inf` gives rates of 1,
#'   and so does any shape from 1e12 up (the rates would differ from 1 by
#'   less than 1e-6; the likelihood and [simulate_pair()] treat such shapes
#'   as no rate variation, exactly).
#' @param categories The number of categories K, a whole number from 1 to 64.
#' @return A numeric vector of K increasing rates with mean 1.
#' @examples
#' gamma_category_rates(0.5)
#' gamma_category_rates(2, categories = 8)
#' @export
gamma_category_rates <- function(shape, categories = 4L) {
  rates <- check_gamma_rates(shape, categories)
  category_means(rates$shape, as.integer(categories))
}

# The category means of the likelihood's own computation, so that a
# simulation draws with the rates the fits assume. From a shape of 1e12 up
# the rates are 1 exactly: they would differ from 1 by less than 1e-6, and
# the quantiles of such narrow gammas are lost to rounding (stats::qgamma
# gives rates that are not increasing from about 1e16, and 4 0 0 0 at
# 1e300).
category_means <- function(shape, categories) {
  if (categories == 1L || is.infinite(shape)) {
    return(rep(1, categories))
  }
  .Call("zelvo_gamma_rates", as.double(shape), as.integer(categories), PACKAGE = "Zelvo")
}

# The smallest shape the native code takes; the largest number of
# categories is gamma_categories_most (R/constants.R, read from it).
gamma_shape_smallest <- 1e-3

# `gamma_shape` and `gamma_categories` checked together: a list of the
# shape (Inf for none), the number of categories (1 when there is no rate
# variation) and whether the shape is to be estimated (`estimable`: the
# caller accepts "estimate").
check_gamma_rates <- function(gamma_shape, gamma_categories, estimable = FALSE,
                              shape_name = "shape", categories_name = "categories") {
  ok_categories <- is.numeric(gamma_categories) && !is.object(gamma_categories) &&
    length(gamma_categories) == 1L && !is.na(gamma_categories) &&
    gamma_categories == round(gamma_categories) && gamma_categories >= 1 &&
    gamma_categories <= gamma_categories_most
  if (!ok_categories) {
    stop(sprintf(
      "`%s` must be a whole number from 1 to %d, not %s.", categories_name,
      gamma_categories_most, describe_value(gamma_categories)
    ), call. = FALSE)
  }
  categories <- as.integer(gamma_categories)
  if (is.null(gamma_shape)) {
    return(list(shape = Inf, categories = 1L, estimate = FALSE))
  }
  if (estimable && identical(gamma_shape, "estimate")) {
    if (categories == 1L) {
      stop(sprintf(
        "`%s` = \"estimate\" needs `%s` above 1: one category has no rate variation.",
        shape_name, categories_name
      ), call. = FALSE)
    }
    return(list(shape = 1, categories = categories, estimate = TRUE))
  }
  ok_shape <- is.numeric(gamma_shape) && !is.object(gamma_shape) && length(gamma_shape) == 1L &&
    !is.na(gamma_shape) && gamma_shape >= gamma_shape_smallest
  if (!ok_shape) {
    stop(sprintf(
      "`%s` must be %sa single positive number (at least %g; Inf for no rate variation), not %s.",
      shape_name, if (estimable) "NULL, \"estimate\" or " else "NULL or ",
      gamma_shape_smallest, describe_value(gamma_shape)
    ), call. = FALSE)
  }
  shape <- as.double(gamma_shape)
  list(shape = shape, categories = if (is.infinite(shape)) 1L else categories, estimate = FALSE)
}

# Whether a checked rate setting has rate variation at all.
has_rate_variation <- function(rates) !is.null(rates) && (rates$estimate || rates$categories > 1L)

# The rate arguments of the likelihood, fit and distance functions.
check_gamma_arguments <- function(gamma_shape, gamma_categories, estimable = FALSE) {
  check_gamma_rates(gamma_shape, gamma_categories, estimable,
    shape_name = "gamma_shape", categories_name = "gamma_categories"
  )
}

# The evaluation of a prepared pair through the native evaluator, which
# knows rate categories: the negative log-likelihood at each distance, the
# model's other parameters in `rest` (in the model's order).
rates_negloglik <- function(pair, model, distances, rest, L, rates, gradient = FALSE) {
  .Call("zelvo_negloglik",
    pair$seq1, pair$seq2, model, as.double(distances), as.double(rest), as.double(L),
    pair$matrix, pair$frequencies, gradient, as.double(rates$shape),
    as.integer(rates$categories), pair_alphabet(pair),
    PACKAGE = "Zelvo"
  )
}

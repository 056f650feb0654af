#' Zelvo: evolutionary distances between unaligned protein sequences
#'
#' Zelvo gives the likelihood of two protein sequences summed over all their
#' alignments under the TKF91, TKF92 and TKF92HG pair models, and estimates
#' the evolutionary distance and the indel parameters by maximum likelihood.
#'
#' @keywords internal
#' @useDynLib Zelvo, .registration = TRUE
#' @importFrom stats coef confint logLik nobs profile vcov
"_PACKAGE"

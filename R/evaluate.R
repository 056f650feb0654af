# The negative log-likelihood of a pair of sequences at given parameters:
# the probability of the two sequences under a pair model, summed over all
# their alignments by the native forward recursion, with the substitution
# matrix raised to the distance.

#' Negative log-likelihood of a sequence pair
#'
#' Computes minus the log-probability of two protein sequences under the
#' TKF91, TKF92 or TKF92HG pair model at given parameters, summed over all
#' alignments of the two sequences.
#'
#' The models describe how `seq1` evolves into `seq2` over `distance` PAM
#' units: residues substitute along the PAM matrix of `subst` raised to the
#' distance, and residues (TKF91) or whole fragments (TKF92, TKF92HG) are
#' deleted at rate `mu` and inserted at a birth rate that follows from `mu`,
#' `expected_length` and, for the fragment models, `r`. TKF92HG splits the
#' surviving fragments into two classes: a share `Ps` substitutes over the
#' distance itself and the rest over `Kf` times the distance.
#'
#' `expected_length` is the model's L, the expected length of a sequence at
#' equilibrium (under TKF91 the sequence length is geometric with mean L).
#' By default it is the mean length of the two sequences (1 when both are
#' empty), the natural estimate of L from the data at hand, since both
#' sequences are draws from the equilibrium distribution.
#'
#' @param seq1,seq2 The two sequences, in any form [as_residue_codes()]
#'   accepts: a string, a vector of single letters (seqinr), an `AAString`
#'   (Biostrings), an `AAbin` holding one sequence (ape), or 0-based integer
#'   codes, or the path of a FASTA file holding one sequence. Letters are
#'   matched ignoring case; empty sequences are allowed here (not in fits).
#' @param model The pair model: `"TKF91"`, `"TKF92"` or `"TKF92HG"`, in any
#'   case (`"tkf92"`).
#' @param distance Evolutionary distance in PAM units (1 PAM = 0.01 expected
#'   substitutions per site), positive. A vector of distances gives one value
#'   for each.
#' @param mu Deletion rate per PAM unit, positive.
#' @param r Fragment continuation probability of TKF92 and TKF92HG, in
#'   (0, 1); the mean fragment length is 1 / (1 - r). `NULL` for TKF91.
#' @param Ps Share of surviving fragments in the first substitution class of
#'   TKF92HG, in \[0, 1\]. `NULL` for the other models.
#' @param Kf Distance factor of the second class of TKF92HG, positive: its
#'   fragments substitute over `Kf * distance`. `NULL` for the other models.
#' @param expected_length The expected sequence length L at equilibrium,
#'   positive; `NULL` for the mean length of the two sequences.
#' @param subst The substitution model, as [substitution_model()] or
#'   [read_paml_model()] make it, or one of the bundled models [dayhoff],
#'   [jtt], [wag], [lg], also by name in any case (`"wag"`). The sequences
#'   are coded in its alphabet.
#' @param drop_unknown If `FALSE`, a letter outside the alphabet of `subst`
#'   is an error naming the sequence, the position and the letter; if
#'   `TRUE`, such letters are removed with a warning.
#' @param keep_ambiguous If `TRUE`, the ambiguity codes B (D or N), Z (E or
#'   Q), J (I or L) and X (any residue) are kept as sets: the likelihood sums
#'   over the residues each stands for (as an ancestor weighted by their
#'   frequencies, as a descendant over their substitution probabilities), so
#'   X in place of a residue can only make the pair more probable. `TRUE` is
#'   the default, as most real protein sets hold some X, B or Z: one message
#'   says how many codes were taken as sets. If `FALSE` they are letters
#'   outside the alphabet, and an error.
#' @param assume_protein If `TRUE`, sequences that look like nucleotides
#'   (see [as_residue_codes()]) are taken as proteins; by default they are an
#'   error.
#' @param gradient If `TRUE`, the values carry the exact partial derivatives
#'   of the negative log-likelihood in the model's parameters (distance, mu,
#'   and r, Ps, Kf where the model has them), from the expected number of
#'   each kind of step of the recursion under the posterior (one forward and
#'   one backward pass, a few times the cost of the value), as attribute
#'   `"gradient"`: a vector named by the
#'   parameters for one distance, a matrix with one row per distance (and
#'   one named column per parameter) for several. With rate variation the
#'   last one is the derivative in `gamma_shape`.
#' @param gamma_shape The shape alpha of the gamma distribution of
#'   substitution rates among sites (mean 1): `NULL` or `Inf` for one rate at
#'   every site, else a positive number; small shapes mean strong variation.
#'   A matched residue pair then substitutes along the mixture
#'   \eqn{(1/K) \sum_k P(r_k t)} over the mean rates \eqn{r_k} of `gamma_categories`
#'   equally probable categories ([gamma_category_rates()]); under TKF92HG
#'   each class along its own mixture, at its own distance.
#' @param gamma_categories The number of rate categories K, a whole number
#'   from 1 to 64 (1: no rate variation).
#' @return The negative log-likelihood, a number (or one per distance), with
#'   attribute `"gradient"` when `gradient = TRUE`.
#' @seealso [tkf_fit()] to estimate the distance and the indel parameters.
#' @examples
#' lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta",
#'   package = "Zelvo"
#' ))
#' human <- lysozymes$Human
#' rat <- lysozymes$Rat
#' tkf_negloglik(human, rat, "TKF91", distance = 30, mu = 0.001)
#' tkf_negloglik(human, rat, "TKF92", distance = 30, mu = 0.001, r = 0.5)
#' tkf_negloglik(human, rat, "TKF92HG",
#'   distance = 30, mu = 0.001, r = 0.5,
#'   Ps = 0.8, Kf = 3
#' )
#'
#' # The likelihood along the distance, under another substitution model.
#' d <- c(10, 20, 30, 40, 60)
#' rbind(d, nll = tkf_negloglik(human, rat, "TKF91", d, mu = 0.001, subst = wag))
#'
#' # Letters outside the alphabet.
#' try(tkf_negloglik("MKVXA", "MKVA", "TKF91", distance = 10, mu = 0.001))
#' tkf_negloglik("MKVXA", "MKVA", "TKF91", distance = 10, mu = 0.001, drop_unknown = TRUE)
#' # X as the set of all residues: never less probable than any one residue.
#' tkf_negloglik("MKVXA", "MKVA", "TKF91", distance = 10, mu = 0.001)
#' tkf_negloglik("MKVLA", "MKVA", "TKF91", distance = 10, mu = 0.001)
#'
#' # The slope of the likelihood in every parameter.
#' tkf_negloglik(human, rat, "TKF92", distance = 30, mu = 0.001, r = 0.5, gradient = TRUE)
#'
#' # Rates varying among sites (a discrete gamma of shape 0.5, four categories).
#' tkf_negloglik(human, rat, "TKF91", distance = 30, mu = 0.001, gamma_shape = 0.5)
#' @export
tkf_negloglik <- function(seq1, seq2, model = c("TKF91", "TKF92", "TKF92HG"), distance, mu,
                          r = NULL, Ps = NULL, Kf = NULL, expected_length = NULL,
                          subst = Zelvo::dayhoff, drop_unknown = FALSE, keep_ambiguous = TRUE,
                          assume_protein = FALSE, gradient = FALSE, gamma_shape = NULL,
                          gamma_categories = 4L) {
  model <- check_model_name(model)
  if (missing(distance)) stop("`distance` is needed.", call. = FALSE)
  if (missing(mu)) stop("`mu` is needed.", call. = FALSE)
  distances <- check_distances(distance)
  needed <- model_parameters[[model]][-1]
  parameters <- check_parameter_set(
    list(mu = mu, r = r, Ps = Ps, Kf = Kf), model,
    needed = needed,
    why_needed = sprintf("by the %s model", model), why_absent = ""
  )
  gradient <- check_true_false(gradient, "gradient")
  rates <- check_gamma_arguments(gamma_shape, gamma_categories)
  pair <- prepare_pair(seq1, seq2, subst, drop_unknown, keep_ambiguous, assume_protein)
  L <- resolve_expected_length(expected_length, pair)
  # One native call for all the distances: the matrix is decomposed once.
  result <- in_user_call(rates_negloglik(
    pair, model, distances, unlist(parameters[needed]), L, rates, gradient
  ), sys.call())
  values <- result$values
  if (gradient) {
    slopes <- result$gradient
    colnames(slopes) <- c(model_parameters[[model]], if (has_rate_variation(rates)) "gamma_shape")
    attr(values, "gradient") <- if (length(distances) == 1L) slopes[1, ] else slopes
  }
  values
}

check_distances <- function(distance) {
  domain <- parameter_domains$distance
  ok <- is.numeric(distance) && !is.object(distance) && length(distance) >= 1L &&
    !anyNA(distance) && all(is.finite(distance)) && all(distance > 0)
  if (!ok) {
    stop(sprintf(
      "`distance` must be positive numbers (PAM units), not %s.",
      if (is.numeric(distance) && length(distance) > 1L) {
        format(distance[which(!(is.finite(distance) & distance > 0))[1]])
      } else {
        describe_value(distance)
      }
    ), call. = FALSE)
  }
  as.double(distance)
}

# The native evaluation on a prepared pair; `parameters` is a named vector
# holding (at least) the model's parameters, which are checked already.
pair_negloglik <- function(pair, model, parameters, L) {
  values <- vapply(model_parameters[[model]], function(name) as.double(parameters[[name]]),
    numeric(1),
    USE.NAMES = FALSE
  )
  .Call("zelvo_negloglik", pair$seq1, pair$seq2, model, values[1], values[-1], as.double(L),
    pair$matrix, pair$frequencies, FALSE, Inf, 1L, pair_alphabet(pair),
    PACKAGE = "Zelvo"
  )$values
}

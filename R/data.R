# Documentation of the bundled substitution models (data/*.rda), which
# data-raw/substitution_models.R builds from PAML's amino-acid rate files.

#' Bundled amino-acid substitution models
#'
#' One-PAM-unit substitution probability matrices with their equilibrium
#' frequencies, for four widely used empirical amino-acid models:
#'
#' * `dayhoff`: Dayhoff, Schwartz & Orcutt (1978), from PAML's `dayhoff.dat`.
#' * `jtt`: Jones, Taylor & Thornton (1992), from PAML's `jones.dat`.
#' * `wag`: Whelan & Goldman (2001), from PAML's `wag.dat`.
#' * `lg`: Le & Gascuel (2008), from PAML's `lg.dat`.
#'
#' @section Derivation:
#' Each PAML file gives the symmetric exchangeabilities S_ij and the
#' equilibrium frequencies pi_j of a reversible model. The frequencies were
#' rescaled to sum to exactly 1, the rate matrix was built as
#' Q_ij = S_ij pi_j off the diagonal, rows summing to 0, and scaled so that
#' -sum_i pi_i Q_ii = 0.01 (one PAM unit is 0.01 expected substitutions per
#' site), and the stored matrix is exp(Q), computed from the symmetric eigen
#' decomposition of Pi^(1/2) Q Pi^(-1/2). This is what [read_paml_model()]
#' does; the script `data-raw/substitution_models.R` in the package sources
#' rebuilds the files.
#'
#' Each matrix is row-stochastic, has `frequencies` as its stationary
#' distribution and satisfies detailed balance,
#' pi_i P_ij = pi_j P_ji. Because multiple hits within one unit are possible,
#' the observable change sum_i pi_i (1 - P_ii) is slightly below 0.01
#' (0.00993 for Dayhoff). The diagonal of `dayhoff` agrees with the PAM1
#' matrix printed by Dayhoff et al. (1978) to within 2 in 10^4.
#'
#' @section Source and licence:
#' The rate files come from the Debian package `paml` 4.9j+dfsg-4, directory
#' `/usr/lib/paml/data/dat` (PAML by Ziheng Yang, distributed under the GNU
#' GPL version 3 according to the package's copyright file).
#'
#' @format Each is a list of class `"zelvo_substitution_model"` (see
#'   [substitution_model()]) with elements
#'   \describe{
#'     \item{matrix}{20 x 20 double matrix; entry (i, j) is the probability
#'       that amino acid i is replaced by j in one PAM unit. Rows and columns
#'       are in the order of [zelvo_alphabet].}
#'     \item{frequencies}{named double vector of the 20 equilibrium
#'       frequencies, summing to 1.}
#'     \item{alphabet}{[zelvo_alphabet].}
#'     \item{name}{`"Dayhoff"`, `"JTT"`, `"WAG"` or `"LG"`.}
#'   }
#' @references
#' Dayhoff, M. O., Schwartz, R. M. & Orcutt, B. C. (1978). A model of
#' evolutionary change in proteins. In *Atlas of Protein Sequence and
#' Structure*, vol. 5, suppl. 3, pp. 345-352. National Biomedical Research
#' Foundation, Washington DC.
#'
#' Jones, D. T., Taylor, W. R. & Thornton, J. M. (1992). The rapid generation
#' of mutation data matrices from protein sequences. *Computer Applications
#' in the Biosciences* 8, 275-282.
#'
#' Whelan, S. & Goldman, N. (2001). A general empirical model of protein
#' evolution derived from multiple protein families using a maximum-likelihood
#' approach. *Molecular Biology and Evolution* 18, 691-699.
#'
#' Le, S. Q. & Gascuel, O. (2008). An improved general amino acid replacement
#' matrix. *Molecular Biology and Evolution* 25, 1307-1320.
#'
#' Yang, Z. (2007). PAML 4: phylogenetic analysis by maximum likelihood.
#' *Molecular Biology and Evolution* 24, 1586-1591.
#' @examples
#' dayhoff
#' round(1e4 * dayhoff$matrix[1:5, 1:5])
#' rowSums(lg$matrix)[1:3]
#' # Stationarity: pi P = pi.
#' max(abs(wag$frequencies %*% wag$matrix - wag$frequencies))
#' @name substitution_models
#' @aliases dayhoff jtt wag lg
#' @keywords datasets
NULL

#' @rdname substitution_models
"dayhoff"

#' @rdname substitution_models
"jtt"

#' @rdname substitution_models
"wag"

#' @rdname substitution_models
"lg"

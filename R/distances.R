# Pairwise distance matrices: one maximum-likelihood fit per pair i < j of a
# set of sequences, summed over all alignments of the pair, gathered into a
# `dist` object that tree builders (ape::nj, ape::bionj, phangorn::NJ) take.
#
# The fits run natively. On one machine the pairs are shared out among
# worker threads (zelvo_pairwise_fits) in one native run, which moves the
# progress bar as pairs finish; a checkpoint takes the pairs in chunks, each
# saved as it finishes. With a BiocParallel back end the pairs go in
# chunks to BiocParallel's workers instead (processes on this machine or
# jobs on a cluster), each of which runs the same native routine on one
# thread. Each pair's fit is deterministic and independent of the others, so
# all routes give identical numbers.

# One PAM unit is 0.01 expected substitutions per site: the bundled matrices
# are scaled so, and read_paml_model() scales the same way.
#' Pairwise evolutionary distances between many protein sequences
#'
#' Fits every pair of sequences under the TKF91 or TKF92 pair model (the
#' likelihood summed over all alignments of the pair, so no multiple
#' alignment is needed) and returns the maximum-likelihood distances as a
#' `dist` object, ready for [ape::nj()], [ape::bionj()] or [phangorn::NJ()].
#'
#' @section Which sequence is the ancestor:
#' The pair likelihood treats its first sequence as the ancestor (its residues
#' select the rows of the substitution matrix) and the second as the
#' descendant. The pair of sequences i < j (in the order given) is fitted with
#' the i-th as the first sequence, `seq1` in the table of fits. Under a
#' substitution model that is reversible with respect to its frequencies
#' (pi_a P_ab = pi_b P_ba, true of all bundled models and of those built by
#' [read_paml_model()]) the TKF91 and TKF92 likelihoods are symmetric in the
#' two sequences, since both indel processes are reversible too, and the
#' distance does not depend on which is first. With a non-reversible matrix
#' it may.
#'
#' @section Parameters:
#' With `estimate = "distance"` (the default) only the distance is fitted
#' for each pair, by Newton's method over \[0.0494497, 2000\] PAM, and the
#' indel parameters are the same for every pair: one model for the whole
#' set, which is what a tree needs. Those given (`mu`, and `r`, `Ps`, `Kf`
#' where the model has them) are held at their values; those left `NULL`
#' (by default all) are estimated once for the set by [tkf_shared_model()]:
#' the values that maximise the summed pair log-likelihood, each pair with
#' its own distance (a composite likelihood), over all pairs or over a
#' random sample of `shared_pairs` of them (reproducible under
#' `set.seed()`). The estimates are printed in one line (a message) when
#' the run ends, and kept in the attributes `shared`, `shared_se` and
#' `shared_model`. The shared step always runs on this machine's threads,
#' also with `BPPARAM` (on all cores, [zelvo_threads()]); only the distance
#' pass goes to the back end. With `estimate = "all"` each pair gets its
#' own indel parameters as well, fitted with the distance by the fit engine
#' of [tkf_fit()], and `mu`, `r`, `Ps` and `Kf` must be left `NULL`.
#' `expected_length` (the mean sequence length at equilibrium, which fixes
#' the insertion rate) is always held fixed; by default it is the mean
#' length of the sequences.
#'
#' @section Standard errors:
#' The standard error of each estimate comes from the curvature of the
#' negative log-likelihood at the estimate: the inverse of its Hessian in the
#' fitted parameters, by central differences with steps of 1e-3 of each value
#' (two extra likelihood evaluations when only the distance is fitted). With
#' `estimate = "all"` the distance's standard error allows for the
#' uncertainty in `mu` and `r`. It is `NA` where the likelihood is not
#' curved upwards in every direction (a flat or saturated likelihood, or an
#' estimate on the edge of the domain, such as `mu` near 0). For a distance
#' at an end of its range (`at_bound`) it is only a rough guide.
#'
#' @section Threads and clusters:
#' Without `BPPARAM` the pairs run on `threads` native threads in this R
#' process. With a BiocParallel back end, `BPPARAM`, the pairs are cut into
#' chunks that BiocParallel's workers fit, each on one thread: for instance
#' `BiocParallel::SnowParam(8)` on this machine, a `SnowParam` whose workers
#' are other hosts, or `BiocParallel::BatchtoolsParam()` with a SLURM, SGE or
#' LSF template (see `vignette("distances", package = "Zelvo")`). The
#' workers load Zelvo from the library paths of this session. Every route
#' gives identical numbers, since each pair is fitted on its own.
#'
#' An interrupt (Ctrl-C) or a time limit stops the threads within one
#' iteration of their fits and returns control to R. On a BiocParallel back
#' end it ends the run with one error (of class `"zelvo_stopped"`) that says
#' what stopped it, after every worker the run started on this machine has
#' been ended (a worker busy with a chunk would otherwise finish it first) and
#' any batch jobs still queued or running have been cancelled. A back end
#' started beforehand with [BiocParallel::bpstart()] is stopped as well then,
#' since its workers may still be busy with chunks nobody will collect. A
#' `SnowParam` on this machine that finds its port taken (by another R
#' session's workers) starts on another port.
#'
#' @section Resumable runs:
#' With `checkpoint = "file"` the fits of finished pairs are saved in that
#' file as the run goes (after each chunk of pairs; for a very large set the
#' saves are spaced so that they take at most a tenth of the run, and
#' whatever has finished is saved when a run stops early). The file is
#' written whole into a temporary file beside it and renamed over it, so a
#' run killed at any moment leaves a complete file. A later call with the same
#' file and the same sequences, model, parameters and substitution model fits
#' only the pairs that are missing and returns exactly the matrix of an
#' uninterrupted run; `units`, `threads`, `BPPARAM` and `progress` may differ.
#' A call with other arguments is an error that names what differs; a file
#' that is not a checkpoint is an error and is left as it is. What is read
#' back is checked first: checksums over the arguments and over each chunk of
#' fits, and that every chunk's pairs, sequences and fits agree, that no pair
#' is saved twice and none lies outside the set; a file edited or damaged is
#' an error naming the chunk, and is left as it is. The file is kept when the run has finished: a rerun then returns at once. With a
#' `BatchtoolsParam` and a checkpoint the jobs go out in up to ten rounds, so
#' that each round is saved when it comes back.
#'
#' @section Results on disk:
#' With `output = "family.h5"` nothing of size n^2 is kept in memory: the
#' pairs are fitted in blocks of whole rows of the triangle, of about
#' 250,000 pairs each (the option `zelvo.output_block_pairs` sets another
#' size when the file is made), and each block is written to the file as it
#' finishes: the matrices `distance` and `variance` (n x n, in PAM units,
#' symmetric, `NA` where not yet fitted) and the fit records, one per pair,
#' in the order of a `dist`. The session's memory is that of one block,
#' whatever the number of sequences. The value is then the matrix of
#' distances on disk, in `units`: an `HDF5Matrix` (PAM) or a
#' `DelayedMatrix` (substitutions, the file's values scaled as they are
#' read), with the sequence names as dimnames, which reads in blocks
#' (`DelayedArray::blockApply()`, `DelayedArray::rowsum()`...). Take a
#' subset as a `dist` with [tkf_subset_dist()], the records with
#' [tkf_file_fits()]. The file is the checkpoint: a rerun with the same
#' arguments fits only the blocks not yet written, after checking the
#' file's table of blocks (whole rows, each once, in range) and that it was
#' written with the same arguments. A block is marked finished only after
#' it is written. A process killed in the middle of a write may leave a
#' file HDF5 cannot open; it is then reported and left as it is, to be
#' deleted. With a BiocParallel back end as many blocks as it has workers
#' go out at a time (with a `BatchtoolsParam`, one batch job per worker
#' and round); each job saves its block as a part file in the directory
#' `<output>.parts` beside the file (which the workers must see, as they
#' must see a batchtools registry), and this session alone writes the parts
#' into the file, one at a time, so that it holds one block whatever the
#' number of workers. Parts of a session that stopped after its jobs had
#' finished are written by the next run, not fitted again.
#' A run with pairs of note (failed, at an end of the range, not
#' converged) gives one warning with their numbers.
#'
#' @section Nearest neighbours:
#' With `neighbours = k` a prefilter that aligns nothing (shared words of
#' residue classes, see [neighbour_search()] for what it is and what it can
#' miss) names, for each sequence, the candidates most like it; only those
#' pairs are fitted, about n times `candidates` pairs instead of n (n - 1) /
#' 2. The value is a data frame with k rows per sequence, nearest first:
#' `sequence`, `neighbour`, `rank`, `distance` and `se` (in `units`),
#' `status` (`"fitted"`; `"saturated"`, whose distance is only a lower
#' bound, ranked after the fitted ones; `"failed"`; or `"beyond saturation
#' (prefilter)"`, a candidate below the search's `threshold`, not fitted
#' and with no distance) and `score` (the prefilter's). A sequence with
#' fewer candidates than k has fewer rows. Its attributes: `fits` (the table
#' of fits of every fitted pair, as for a `dist`), `search` (the settings),
#' `pairs_fitted`, `pairs_skipped`, `units` and `model`.
#'
#' @section Saturated pairs:
#' A pair whose distance ends at the upper end of the range looks no more
#' alike to the model than two unrelated sequences; its distance is only a
#' lower bound. The warning and the columns `saturated` and `likely_cause` of
#' the table of fits name the likely cause where the pair shows one: very
#' different lengths (by a factor of 1.5 or more), as when a multi-domain
#' protein meets a single-domain one. Under TKF91 each residue of a domain
#' that one of the two lacks is a separate insertion, and the fragment model
#' (`model = "TKF92"`) often gives such a pair a finite distance; so does
#' cutting the sequences to the domain they share.
#'
#' What the matrix holds for such a pair is the choice of `saturated`. With
#' `"bound"` (the default) it holds the upper end of the range (2000 PAM, 20
#' substitutions per site), a number every tree builder takes, but one that
#' such a builder reads as a measured distance of 20 substitutions per site.
#' With `"missing"` it holds `NA` and its variance is `Inf`: the pair is
#' missing, as [ape::njs()], [ape::bionjs()] and [ape::mvrs()] (and
#' [tkf_tree()]) understand it, while [ape::nj()] refuses a matrix with
#' missing values. The table of fits keeps the fitted value, `saturated`
#' and `likely_cause` either way.
#'
#' @param seqs The sequences: a character vector with one sequence per
#'   element, a Biostrings `AAStringSet`, a list of sequences, or the path of
#'   a FASTA file (see [as_sequence_set()]). At least two are needed; their
#'   names label the result, and missing or repeated names are made unique
#'   with a warning.
#' @param model `"TKF91"` (single-residue indels), `"TKF92"` (indels of
#'   fragments that continue with probability `r`) or `"TKF92HG"` (TKF92
#'   with two classes of fragments substituting at different speeds), in
#'   any case.
#' @param estimate `"distance"` to fit the distance alone with the model's
#'   indel parameters fixed, or `"all"` to fit the distance and the indel
#'   parameters of each pair (by the fit engine of [tkf_fit()]).
#' @param mu The deletion rate per PAM unit with `estimate = "distance"`,
#'   or `NULL` (the default) to estimate it for the set; `NULL` with
#'   `estimate = "all"`.
#' @param r,Ps,Kf The fragment models' parameters (see [tkf_negloglik()]),
#'   as `mu`: a value to hold, or `NULL` to estimate it for the set (with
#'   `estimate = "distance"`) or for each pair (`estimate = "all"`).
#' @param shared_pairs The largest number of pairs the estimate of the
#'   shared indel parameters sums over: a set with more pairs uses a simple
#'   random sample of this many, drawn with [sample.int()] (so `set.seed()`
#'   makes it reproducible); `Inf` for all pairs. With a checkpoint, a
#'   rerun takes the shared estimate from the file.
#' @param control Settings of the joint fits, as in [tkf_fit()].
#' @param expected_length The expected sequence length of the indel process;
#'   by default the mean length of `seqs`.
#' @param subst The substitution model, a `zelvo_substitution_model` such as
#'   [dayhoff] (the default), [jtt], [wag], [lg] or one from
#'   [substitution_model()], or the name of a bundled one in any case
#'   (`"wag"`). Its alphabet is the sequences' alphabet.
#' @param units `"substitutions"` (the default): expected amino-acid
#'   substitutions per site, the usual unit of branch lengths; or `"PAM"`,
#'   the unit of the pair models, 100 times larger.
#' @param threads The number of native threads; by default the number of
#'   cores R may use (see [zelvo_threads()]). Ignored with `BPPARAM`.
#' @param BPPARAM `NULL`, or a BiocParallel back end (a
#'   `BiocParallelParam`) to fit the pairs on its workers.
#' @param progress Show a progress bar with the estimated remaining time
#'   (for runs longer than a couple of seconds)? On threads the bar moves
#'   as pairs finish; on a BiocParallel back end it moves between chunks of
#'   pairs, and with a `BatchtoolsParam` all chunks are submitted at once
#'   and the bar only ends the run.
#' @param drop_unknown If `TRUE`, letters outside the alphabet are removed
#'   with a warning; if `FALSE` (the default) they are an error naming the
#'   sequence and the position.
#' @param keep_ambiguous If `TRUE` (the default), the ambiguity codes B, Z,
#'   J and X are kept as sets (see [tkf_negloglik()]) in every pair's fit,
#'   with one message for the set saying how many there were; if `FALSE`
#'   they are an error.
#' @param assume_protein If `TRUE`, sequences that look like nucleotides
#'   are taken as proteins (see [as_residue_codes()]).
#' @param checkpoint `NULL`, or the path of a file in which finished pairs
#'   are saved as the run goes, and from which a rerun with the same
#'   arguments takes them (see "Resumable runs").
#' @param gamma_shape Rate variation among sites, as in [tkf_fit()]: `NULL`
#'   (none), a shape held for every pair, or `"estimate"`. With indel
#'   parameters shared by the set (left `NULL` with `estimate =
#'   "distance"`), `"estimate"` estimates one shape for the set with them
#'   (reported in the attributes `shared` and `shared_se` as `gamma_shape`)
#'   and every pair's distance is then fitted under it; a held shape is held
#'   in that estimate too. Otherwise `"estimate"` estimates the shape for
#'   each pair (with the pair's distance and whatever else it estimates).
#'   The distances remain the mean over sites.
#' @param gamma_categories The number of rate categories (4).
#' @param output `NULL`, or the path of an HDF5 file (`".h5"`) to write the
#'   results to, for sets whose matrix does not fit in memory (see "Results
#'   on disk"; needs the rhdf5 and HDF5Array packages). The file is also the
#'   run's checkpoint, so `checkpoint` must then be `NULL`.
#' @param neighbours `NULL` for all pairs, or the number k of nearest
#'   neighbours wanted for each sequence, or [neighbour_search()] settings:
#'   only the pairs a cheap prefilter names as candidates are fitted, and
#'   the value is a table of each sequence's k nearest (see "Nearest
#'   neighbours").
#' @param saturated What the matrix holds for a saturated pair (see
#'   "Saturated pairs"): `"bound"` (the default), the upper end of the
#'   range with the variance of that fit, or `"missing"`, `NA` with an
#'   infinite variance. It applies to the `dist` value; the results on
#'   disk and the tables of nearest neighbours keep the fitted values with
#'   their `saturated` flags.
#' @return A `dist` object of the distances, labelled with the sequence
#'   names, in the chosen units, with attributes:
#'   \describe{
#'     \item{variance}{the variance of each distance (the squared standard
#'       error), in the order of the distances, as
#'       `ape::dist.dna(variance = TRUE)` gives it;}
#'     \item{fits}{a data frame with one row per pair, in the order of the
#'       distances: `seq1`, `seq2` (the names; `seq1` is the ancestor),
#'       `distance` and `se` (in `units`), `mu` (and `r` for TKF92), with
#'       `se_mu` (and `se_r`) when they were estimated,
#'       `negloglik`, `iterations`, `converged`, `at_bound` (the
#'       distance is at an end of its range) and `bound` (which end:
#'       `"lower"` for sequences as alike as the model allows, identical ones
#'       for instance, `"upper"` for sequences that look unrelated, else
#'       `NA`), `error` (the message of a failed fit, else `NA`),
#'       `saturated` (the distance is at the upper end) and `likely_cause`
#'       (for saturated pairs, `"very different lengths (L1 and L2
#'       residues)"` or `"unrelated or too divergent (lengths alike)"`, else
#'       `NA`); `plot()` draws it, each distance against its standard error
#'       with the saturated pairs marked ([plot.zelvo_fits()]);}
#'     \item{units, model, estimate, saturated}{the settings used;}
#'     \item{shared, shared_se}{when indel parameters were estimated for
#'       the set: the named estimates (`mu`, and `r`, `Ps`, `Kf` where the
#'       model has them and they were not given, and `gamma_shape` when it
#'       was estimated for the set) and their
#'       standard errors (a leave-one-sequence-out jackknife), `NA` on a bound;}
#'     \item{shared_model}{the whole [tkf_shared_model()] result;}
#'     \item{rates}{with rate variation, a list of the number of
#'       `categories`, whether the shape was `estimated` per pair, the
#'       `gamma_shape` every pair was fitted under (held, or `shared`: the
#'       set's estimate) and whether it was `shared`; the fits then have a `gamma_shape` column (and
#'       `se_gamma_shape` when estimated);}
#'     \item{method}{a short description such as `"TKF91 (Dayhoff)"`.}
#'   }
#'   Pairs whose fit failed have `NA` distances, with a warning; so have
#'   saturated pairs with `saturated = "missing"`.
#' @seealso [as_sequence_set()] for the accepted inputs.
#' @examples
#' fasta <- system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo")
#' if (nzchar(fasta)) {
#'   d <- tkf_distances(fasta, mu = 0.001, threads = 2, progress = FALSE)
#'   round(d, 3)
#'   # The indel rate estimated for the set instead.
#'   d_shared <- tkf_distances(fasta, threads = 2, progress = FALSE)
#'   attr(d_shared, "shared")
#'   head(attr(d, "fits"))
#'   if (requireNamespace("ape", quietly = TRUE)) plot(ape::nj(d))
#'
#'   # A run that can be stopped and taken up again.
#'   saved <- tempfile(fileext = ".rds")
#'   d1 <- tkf_distances(fasta, mu = 0.001, threads = 2, progress = FALSE, checkpoint = saved)
#'   identical(d1, tkf_distances(fasta, mu = 0.001, progress = FALSE, checkpoint = saved))
#' }
#' @export
tkf_distances <- function(seqs, model = c("TKF91", "TKF92", "TKF92HG"),
                          estimate = c("distance", "all"), mu = NULL, r = NULL, Ps = NULL,
                          Kf = NULL, expected_length = NULL, subst = Zelvo::dayhoff,
                          units = c("substitutions", "PAM"), threads = zelvo_threads(),
                          BPPARAM = NULL, progress = TRUE, drop_unknown = FALSE,
                          control = list(), keep_ambiguous = TRUE, assume_protein = FALSE,
                          checkpoint = NULL, shared_pairs = 1000, gamma_shape = NULL,
                          gamma_categories = 4L, output = NULL, neighbours = NULL,
                          saturated = c("bound", "missing")) {
  model <- check_model_name(model)
  estimate <- match.arg(estimate)
  units <- match.arg(units)
  saturated <- match.arg(saturated)
  check_true_false(progress, "progress")
  check_true_false(drop_unknown, "drop_unknown")
  subst <- check_subst(subst)
  rates <- check_gamma_arguments(gamma_shape, gamma_categories, estimable = TRUE)
  checkpoint <- check_checkpoint_path(checkpoint)
  output <- check_output_path(output, checkpoint)
  neighbours <- check_neighbours(neighbours, output)
  shared_pairs <- check_shared_pairs(shared_pairs)
  if (!is.null(BPPARAM)) {
    if (!requireNamespace("BiocParallel", quietly = TRUE)) {
      stop("`BPPARAM` needs the BiocParallel package, which is not installed.", call. = FALSE)
    }
    if (!inherits(BPPARAM, "BiocParallelParam")) {
      stop("`BPPARAM` must be NULL or a BiocParallel back end such as BiocParallel::SnowParam(4).",
        call. = FALSE
      )
    }
  } else {
    threads <- check_threads(threads)
  }

  codes <- as_sequence_set(seqs,
    alphabet = subst$alphabet, drop_unknown = drop_unknown,
    keep_ambiguous = keep_ambiguous, assume_protein = assume_protein
  )
  check_sequence_count(codes)
  parameters <- pair_parameters(model, estimate, list(mu = mu, r = r, Ps = Ps, Kf = Kf),
    expected_length, codes
  )
  control <- check_fit_control(control)
  shared <- NULL
  shared_shape <- FALSE
  if (length(parameters$shared) > 0L) {
    # The rates are part of the shared model: a shape to estimate is
    # estimated for the set with the indel parameters, a held one is held.
    shared_request <- list(
      sequences = unname(codes), model = model, fixed = parameters$fixed,
      expected_length = parameters$expected_length, matrix = unname(subst$matrix),
      frequencies = unname(subst$frequencies), control = control, shared_pairs = shared_pairs,
      gamma_shape = rates$shape, gamma_categories = rates$categories,
      gamma_estimated = rates$estimate
    )
    shared <- saved_shared_model(if (is.null(output)) checkpoint else output, shared_request)
    if (is.null(shared)) {
      shared <- in_user_call(estimate_shared_model(
        codes, model, parameters$fixed, parameters$expected_length, subst, control,
        if (is.null(BPPARAM)) threads else zelvo_threads(), shared_pairs, rates
      ), sys.call())
    }
    set_values <- shared$estimate
    parameters$fixed <- as.list(set_values[names(set_values) != "gamma_shape"])
    if (rates$estimate) {
      # Every pair's distance under the set's shape.
      rates$shape <- set_values[["gamma_shape"]]
      rates$estimate <- FALSE
      shared_shape <- TRUE
    }
  }
  request <- fit_request(model, parameters$fixed, rates)

  job <- list(
    sequences = unname(codes), model = model, estimate = estimate,
    free = request$free, values = request$values, control = control,
    fixed = parameters$fixed, expected_length = parameters$expected_length,
    matrix = unname(subst$matrix), frequencies = unname(subst$frequencies),
    alphabet = codes_alphabet(codes, subst),
    gamma_categories = rates$categories, gamma_estimated = rates$estimate
  )
  if (shared_shape) job$gamma_shared <- TRUE
  if (!is.null(shared)) {
    # Part of the checkpoint's fingerprint: a rerun takes the estimate from
    # the file instead of drawing another sample of pairs.
    job$shared_request <- shared_request
    job$shared_model <- shared
  }
  if (!is.null(neighbours)) {
    if (!is.null(shared)) message(shared_summary_line(shared))
    return(nearest_neighbours(job, codes, neighbours, threads, BPPARAM, progress, subst, units))
  }
  if (!is.null(output)) {
    if (!is.null(shared)) message(shared_summary_line(shared))
    return(fit_pairs_to_file(job, names(codes), output, threads, BPPARAM, progress, units))
  }
  pairs <- pair_indices(length(codes))
  outcome <- in_user_call(if (is.null(checkpoint)) {
    fit_pairs(job, pairs, threads, BPPARAM, progress)
  } else {
    fit_pairs_with_checkpoint(job, pairs, names(codes), checkpoint, threads, BPPARAM, progress)
  }, sys.call())
  d <- distance_result(outcome, pairs, names(codes), job, subst, units, saturated)
  if (!is.null(shared)) {
    attr(d, "shared") <- shared$estimate[shared$shared]
    attr(d, "shared_se") <- shared$se[shared$shared]
    attr(d, "shared_model") <- shared
    message(shared_summary_line(shared))
  }
  d
}

# The shared estimate kept in a checkpoint file by a run with the same
# sequences, model, given parameters and sampling, or NULL.
saved_shared_model <- function(checkpoint, shared_request) {
  if (is.null(checkpoint) || !file.exists(checkpoint)) {
    return(NULL)
  }
  saved <- tryCatch(
    if (is_distance_file(checkpoint)) read_distance_file_header(checkpoint) else read_checkpoint(checkpoint),
    error = function(e) NULL
  )
  fingerprint <- saved$fingerprint
  if (is.null(fingerprint$shared_model) ||
    !identical(fingerprint$shared_request, shared_request)) {
    return(NULL)
  }
  fingerprint$shared_model
}

check_sequence_count <- function(codes) {
  if (length(codes) < 2L) {
    stop(sprintf(
      "A distance matrix needs at least two sequences, but %s given.",
      if (length(codes) == 1L) "only one was" else "none were"
    ), call. = FALSE)
  }
  refuse_empty_for_estimation(lengths(codes), names(codes), "tkf_distances()")
}

# The fixed parameters of every pair's fit (all the model's indel
# parameters when only the distance is estimated, none otherwise) and the
# expected length.
pair_parameters <- function(model, estimate, given, expected_length, codes) {
  indel <- model_parameters[[model]][-1]
  # A value for a parameter the model does not have is refused, as by the
  # other entry points: ignoring it would hide a call meant for another
  # model.
  for (name in setdiff(names(given), indel)) {
    if (!is.null(given[[name]])) {
      stop(sprintf("`%s` must be NULL: it does not apply to the %s model.", name, model),
        call. = FALSE
      )
    }
  }
  given <- given[intersect(names(given), indel)]
  # With the distance alone, indel parameters left NULL are shared by the
  # set and estimated for it.
  shared <- character(0)
  fixed <- if (estimate == "distance") {
    shared <- setdiff(indel, names(Filter(Negate(is.null), given)))
    check_parameter_set(given[setdiff(names(given), shared)], model,
      needed = setdiff(indel, shared), why_needed = "", why_absent = ""
    )
  } else {
    check_parameter_set(given, model,
      needed = character(0), why_needed = "",
      why_absent = "it is estimated for each pair when estimate = \"all\""
    )
  }
  expected_length <- if (is.null(expected_length)) {
    mean(lengths(codes))
  } else {
    check_parameter(expected_length, "expected_length")
  }
  list(fixed = fixed, shared = shared, expected_length = expected_length)
}

# All pairs i < j in the order of a `dist` object's lower triangle: i outer,
# j inner. 0-based, as the native routine takes them.
pair_indices <- function(n) {
  first <- rep.int(seq_len(n - 1L), rev(seq_len(n - 1L)))
  second <- unlist(lapply(seq_len(n - 1L), function(i) seq.int(i + 1L, n)))
  list(first = as.integer(first - 1L), second = as.integer(second - 1L))
}


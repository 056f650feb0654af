# Posterior alignments: which residues of two sequences the pair model
# believes homologous, and how sure it is. The native code runs the forward
# and backward passes over the model's states and gives, for every residue
# pair, the posterior probability that the two descend one from the other,
# and for every residue the probability that it has no homologue in the
# other sequence. A single alignment is then decoded from these (maximum
# expected accuracy) or from the states (the most probable path), and
# alignments can be drawn from the posterior to carry the uncertainty on.
#
# Under the fragment models a dying fragment and its replacement are laid
# side by side by the recursion (the N states), and under TKF91 a residue
# that died may be followed by a new one in the match step; such residues
# are not homologous and are shown as a deletion and an insertion.

#' Posterior alignment of two sequences under a pair model
#'
#' Aligns two protein sequences under the TKF91, TKF92 or TKF92HG pair
#' model at given parameters, or at the estimates of a fit, and tells how
#' sure the model is of every aligned pair.
#'
#' The forward and backward passes over the model's states give the
#' posterior probability that residue i of the first sequence and residue j
#' of the second are homologous (descend one from the other: a residue and
#' its substituted copy), and that a residue has no homologue in the other
#' sequence. Each residue is homologous to at most one residue of the other
#' sequence, so every row of `posterior` plus the residue's deletion
#' probability sums to 1, and so does every column plus the insertion
#' probability. Residues placed side by side by the model without common
#' descent (a residue that died and a new one in its place) count as a
#' deletion and an insertion.
#'
#' `method = "mea"` gives the maximum expected accuracy alignment: among all
#' alignments, the one maximising
#' \deqn{2 \sum_{\textrm{aligned } (i, j)} P(i \sim j) + g \left(\sum_{\textrm{gapped } i} P(i \textrm{ deleted}) + \sum_{\textrm{gapped } j} P(j \textrm{ inserted})\right),}{2 sum P(i ~ j) over aligned pairs + g (sum P(deleted) over gapped residues of seq1 + sum P(inserted) over gapped residues of seq2),}
#' with `g = gap_weight`. With the default `gap_weight = 1` this is the
#' expected number of residues placed correctly (with their homologue, or
#' against a gap when they have none), the alignment of highest
#' `expected_accuracy`; `gap_weight = 0` maximises the expected number of
#' correctly aligned pairs alone and aligns more, larger values align less.
#' `method = "viterbi"` gives the most probable path of the model's states
#' (the single most probable history of substitutions, insertions and
#' deletions), whose log-probability is `log_probability`.
#'
#' The posterior matrix has `length(seq1) * length(seq2)` cells of 8 bytes,
#' and the decoding takes one more byte a cell. Pairs above
#' `getOption("zelvo.max_posterior_cells", 5e7)` cells (450 MB) are refused
#' before anything is allocated, with the memory the alignment would take;
#' raise the option to allow them. The passes themselves work in memory of
#' about sqrt(length(seq1)) rows.
#'
#' The alignment of a fit with rate variation among sites (`gamma_shape`)
#' uses the fit's discrete gamma distribution: every homologous pair emits
#' through the mixture of the categories' substitution matrices, so the
#' posteriors are summed over the categories and `negloglik` is the fit's.
#'
#' @inheritParams tkf_negloglik
#' @param seq1 The first sequence (see [tkf_negloglik()]), or a fit from
#'   [tkf_fit()], whose pair, model and parameters are then used (give no
#'   other model arguments).
#' @param seq2 The second sequence, in any form [as_residue_codes()] accepts;
#'   not given with a fit.
#' @param distance Evolutionary distance in PAM units, a single positive
#'   number.
#' @param method `"mea"` (maximum expected accuracy) or `"viterbi"` (the
#'   most probable path).
#' @param gap_weight Weight of the gap posteriors in the maximum expected
#'   accuracy objective, a non-negative number (see Details). Not used by
#'   `"viterbi"`.
#' @param names The names of the two sequences, shown in print and used as
#'   row names; by default the name a sequence carries (a named string, an
#'   `AAStringSet` or a named list of one sequence), else the name of the
#'   element it was taken from (`set$HBA_human`, `set[["HBA_human"]]`,
#'   `set[[2]]` of a named set), else the expression given when it is a
#'   short one without `$`, else `seq1` and `seq2`. An alignment of a fit
#'   takes the names the fit found.
#' @param progress If `TRUE` (the default), an alignment that runs for more
#'   than a couple of seconds shows a progress line (rows of the posterior
#'   passes done, time taken), which goes when it ends; `FALSE` shows none.
#' @param ... Not used; an error if given.
#' @return An object of class `"tkf_alignment"`, a list with
#'   \describe{
#'     \item{alignment}{a 2-row character matrix of residue letters and
#'       `"-"`, rows named by the sequences;}
#'     \item{positions}{a 2-row integer matrix of the same shape: the
#'       position of each residue in its sequence, `NA` at gaps;}
#'     \item{confidence}{the posterior probability of each column: of the
#'       homology of an aligned pair, or that the residue against a gap has
#'       no homologue;}
#'     \item{posterior}{the `length(seq1)` x `length(seq2)` matrix of the
#'       posterior probabilities of homology;}
#'     \item{gap_posterior}{a list: `deleted` (for each residue of the first
#'       sequence, the probability that it has no homologue) and `inserted`
#'       (the same for the second);}
#'     \item{expected_accuracy}{the expected fraction of residues the
#'       alignment places correctly;}
#'     \item{log_probability}{for `"viterbi"`, the log-probability of the
#'       path (`NA` for `"mea"`);}
#'     \item{negloglik}{the negative log-likelihood of the pair, summed over
#'       all alignments, from the forward pass;}
#'     \item{method, gap_weight, model, parameters, expected_length, names,
#'       pair}{what was aligned and how.}
#'   }
#'   Methods: [print()][print.tkf_alignment()], [as.character()][as.character.tkf_alignment()],
#'   [plot()][plot.tkf_alignment()]; [as_AAStringSet()] and `ape::as.AAbin()`
#'   convert the alignment.
#' @seealso [tkf_sample_alignments()] for alignments drawn from the
#'   posterior.
#' @examples
#' globins <- as_sequence_set(system.file("extdata", "globins_alpha_beta_paml.fasta",
#'   package = "Zelvo"
#' ))
#' aln <- tkf_align(globins$HBA_human, globins$HBB_human, "TKF92",
#'   distance = 80, mu = 0.005, r = 0.6
#' )
#' aln
#' plot(aln)
#'
#' # At the estimates of a fit, the most probable path.
#' fit <- tkf_fit(globins$HBA_human, globins$HBB_human, "TKF91", mu = 0.005)
#' tkf_align(fit, method = "viterbi")
#' @export
tkf_align <- function(seq1, seq2, model = c("TKF91", "TKF92", "TKF92HG"), distance, mu,
                      r = NULL, Ps = NULL, Kf = NULL, expected_length = NULL,
                      subst = Zelvo::dayhoff, drop_unknown = FALSE, keep_ambiguous = TRUE,
                      assume_protein = FALSE, method = c("mea", "viterbi"), gap_weight = 1,
                      names = NULL, progress = TRUE, ...) {
  check_no_extra_arguments(...)
  method <- check_align_method(method)
  gap_weight <- check_number(gap_weight, "gap_weight", function(x) x >= 0,
    "a single non-negative number")
  if (inherits(seq1, "tkf_fit")) {
    given <- c(
      seq2 = !missing(seq2), model = !missing(model), distance = !missing(distance),
      mu = !missing(mu), r = !is.null(r), Ps = !is.null(Ps), Kf = !is.null(Kf),
      expected_length = !is.null(expected_length), subst = !missing(subst),
      drop_unknown = !missing(drop_unknown), keep_ambiguous = !missing(keep_ambiguous),
      assume_protein = !missing(assume_protein)
    )
    if (any(given)) {
      stop(sprintf(
        "`%s` must not be given with a fit: the fit's pair, model and parameters are used.",
        names(given)[given][1]
      ), call. = FALSE)
    }
    fit <- seq1
    setup <- fit_alignment_setup(fit, names)
  } else {
    if (missing(seq2)) stop("Both sequences, `seq1` and `seq2`, are needed.", call. = FALSE)
    model <- check_model_name(model)
    if (missing(distance)) stop("`distance` is needed.", call. = FALSE)
    if (missing(mu)) stop("`mu` is needed.", call. = FALSE)
    parameters <- check_parameter_set(
      list(distance = distance, mu = mu, r = r, Ps = Ps, Kf = Kf), model,
      needed = model_parameters[[model]],
      why_needed = sprintf("by the %s model", model), why_absent = ""
    )
    pair <- prepare_pair(seq1, seq2, subst, drop_unknown, keep_ambiguous, assume_protein)
    setup <- list(
      model = model,
      parameters = unlist(parameters),
      expected_length = resolve_expected_length(expected_length, pair),
      pair = pair,
      names = alignment_names(names, list(seq1, seq2), list(substitute(seq1), substitute(seq2)),
        parent.frame())
    )
  }
  progress <- check_true_false(progress, "progress")
  in_user_call(align_prepared(setup, method, gap_weight, progress), sys.call())
}

check_align_method <- function(method) {
  choices <- c("mea", "viterbi")
  if (identical(method, choices)) {
    return(choices[1])
  }
  if (!is.character(method) || length(method) != 1L || is.na(method) || !(method %in% choices)) {
    stop(sprintf("`method` must be \"mea\" or \"viterbi\", not %s.", describe_value(method)),
      call. = FALSE
    )
  }
  method
}

# What an alignment needs from a fit: its model, parameters, expected
# length and prepared pair (the fields every fit keeps).
fit_alignment_setup <- function(fit, names) {
  for (field in c("model", "parameters", "expected_length", "pair")) {
    if (is.null(fit[[field]])) {
      stop(sprintf("The fit has no `%s`: it is not a fit from tkf_fit().", field), call. = FALSE)
    }
  }
  model <- check_model_name(fit$model)
  # With rate variation among sites every match emits through the mixture
  # of the categories' matrices: the posteriors are summed over them.
  rates <- NULL
  if (!is.null(fit$rates)) {
    rates <- c(as.double(fit$rates$gamma_shape), as.double(fit$rates$categories))
    if (length(rates) != 2L || anyNA(rates)) {
      stop("The fit's rate variation among sites lacks its `gamma_shape` or its categories.",
        call. = FALSE
      )
    }
  }
  parameters <- fit$parameters[model_parameters[[model]]]
  if (anyNA(parameters)) {
    stop(sprintf("The fit lacks parameters of the %s model.", model), call. = FALSE)
  }
  call <- fit$call
  expressions <- if (is.call(call) && !is.null(call$seq1) && !is.null(call$seq2)) {
    list(call$seq1, call$seq2)
  } else {
    list(NULL, NULL)
  }
  # A fit names its sequences when it is made, where the caller's set can
  # still be looked at.
  if (is.null(names) && is.character(fit$names) && length(fit$names) == 2L) names <- fit$names
  list(
    model = model,
    parameters = vapply(names(parameters), function(p) {
      check_parameter(parameters[[p]], p)
    }, numeric(1)),
    expected_length = check_parameter(fit$expected_length, "expected_length"),
    pair = fit$pair,
    names = alignment_names(names, list(NULL, NULL), expressions),
    rates = rates
  )
}

# Sequence names: given ones, else those call_sequence_label() finds, else
# seq1 and seq2.
alignment_names <- function(names, values, expressions, env = NULL) {
  if (!is.null(names)) {
    if (!is.character(names) || length(names) != 2L || anyNA(names) || any(!nzchar(names))) {
      stop(sprintf("`names` must be two non-empty strings, not %s.", describe_value(names)),
        call. = FALSE
      )
    }
    return(names)
  }
  defaults <- c("seq1", "seq2")
  vapply(1:2, function(k) {
    call_sequence_label(values[[k]], expressions[[k]], env, defaults[k])
  }, character(1))
}

# The parameters in the native order (distance, mu, r, Ps, Kf), as many as
# the model has.
native_parameters <- function(model, parameters) {
  as.double(parameters[model_parameters[[model]]])
}

posterior_cell_limit <- function() {
  limit <- getOption("zelvo.max_posterior_cells", 5e7)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit < 0) {
    stop(sprintf(
      "The option zelvo.max_posterior_cells must be a single non-negative number, not %s.",
      describe_value(limit)
    ), call. = FALSE)
  }
  as.double(limit)
}

# The memory an alignment takes: the posterior matrix (8 bytes a cell) and
# the traceback of the decoding (1 byte a cell), and the passes' rows: a
# segment of forward rows of up to 8 MB, the checkpoints (about the square
# root of len1 rows) and the rows of the backward pass, of up to eight
# numbers a cell.
alignment_bytes <- function(len1, len2) {
  row <- 8 * 8 * (len2 + 2)
  cells <- as.double(len1) * len2
  cells * 9 + min(8 * 2^20, row * (len1 + 1)) + row * (ceiling(sqrt(len1 + 1)) + 2)
}

check_posterior_size <- function(pair) {
  limit <- posterior_cell_limit()
  cells <- as.double(length(pair$seq1)) * length(pair$seq2)
  if (cells > limit) {
    stop(sprintf(
      "The posterior matrix of this pair would have %.0f cells (%d x %d residues; the alignment would take %.1f MB), above the limit of %.0f cells. Raise it with options(zelvo.max_posterior_cells = %.0f) if the memory is there.",
      cells, length(pair$seq1), length(pair$seq2),
      alignment_bytes(length(pair$seq1), length(pair$seq2)) / 1e6, limit, cells
    ), call. = FALSE)
  }
  limit
}

align_prepared <- function(setup, method, gap_weight, progress = FALSE) {
  pair <- setup$pair
  limit <- check_posterior_size(pair)
  native <- .Call("zelvo_posterior_alignment", setup$model, pair$seq1, pair$seq2,
    native_parameters(setup$model, setup$parameters), as.double(setup$expected_length),
    pair$matrix, pair$frequencies, method, as.double(gap_weight), limit, pair_alphabet(pair),
    call_progress(progress, sprintf("tkf_align (%s)", setup$model), "rows"), setup$rates,
    pair_letters(pair), as.character(setup$names),
    PACKAGE = "Zelvo"
  )
  # The native side names the posterior's rows and columns by residue
  # ("M1", "K2", ...) and builds the alignment's rows, positions and
  # confidences (as decoded_columns() below would, from the path).
  posterior <- native$posterior
  gaps <- list(deleted = native$deleted, inserted = native$inserted)
  columns <- native[c("alignment", "positions", "confidence")]
  structure(c(columns, list(
    posterior = posterior,
    gap_posterior = gaps,
    expected_accuracy = expected_accuracy(columns$positions, posterior, gaps),
    log_probability = if (method == "viterbi") native$path_log_probability else NA_real_,
    negloglik = native$negloglik,
    method = method,
    gap_weight = gap_weight,
    model = setup$model,
    parameters = setup$parameters,
    expected_length = setup$expected_length,
    names = setup$names,
    pair = pair,
    rates = setup$rates
  )), class = "tkf_alignment")
}

# Path codes from the native side: 0 homologous pair, 1 a pair side by
# side without common descent (shown as a deletion and an insertion), 2
# deletion, 3 insertion.
path_positions <- function(path) {
  path <- as.integer(path)
  # Expand replacements into a deletion followed by an insertion.
  replaced <- path == 1L
  width <- 1L + replaced
  kinds <- rep(path, width)
  first <- cumsum(width) - width + 1L
  kinds[first[replaced]] <- 2L
  kinds[first[replaced] + 1L] <- 3L
  if (length(kinds) == 0L) {
    return(matrix(integer(0), nrow = 2L))
  }
  uses1 <- kinds == 0L | kinds == 2L
  uses2 <- kinds == 0L | kinds == 3L
  i <- cumsum(uses1)
  j <- cumsum(uses2)
  i[!uses1] <- NA_integer_
  j[!uses2] <- NA_integer_
  rbind(as.integer(i), as.integer(j))
}

# The alignment's rows, positions and confidences from the path codes: the
# native routine's reading of them, kept as the tests' reference.
decoded_columns <- function(path, pair, posterior, gaps, names) {
  positions <- path_positions(path)
  rownames(positions) <- names
  letters <- pair_letters(pair)
  i <- positions[1, ]
  j <- positions[2, ]
  row1 <- rep("-", length(i))
  row2 <- rep("-", length(j))
  has1 <- !is.na(i)
  has2 <- !is.na(j)
  row1[has1] <- letters[pair$seq1[i[has1]] + 1L]
  row2[has2] <- letters[pair$seq2[j[has2]] + 1L]
  alignment <- matrix(c(row1, row2), nrow = 2L, byrow = TRUE)
  rownames(alignment) <- names
  # A pair's posterior of homology; a residue against a gap, the posterior
  # that it has none.
  confidence <- numeric(length(i))
  paired <- has1 & has2
  confidence[paired] <- posterior[cbind(i[paired], j[paired])]
  confidence[has1 & !has2] <- gaps$deleted[i[has1 & !has2]]
  confidence[!has1 & has2] <- gaps$inserted[j[!has1 & has2]]
  list(alignment = alignment, positions = positions, confidence = as.double(confidence))
}

# The expected fraction of residues an alignment places correctly: each
# aligned pair counts for both its residues, each gapped residue alone.
expected_accuracy <- function(positions, posterior, gaps) {
  total <- length(gaps$deleted) + length(gaps$inserted)
  if (total == 0L) {
    return(NA_real_)
  }
  i <- positions[1, ]
  j <- positions[2, ]
  paired <- !is.na(i) & !is.na(j)
  correct <- 2 * sum(posterior[cbind(i[paired], j[paired])]) +
    sum(gaps$deleted[i[!is.na(i) & is.na(j)]]) + sum(gaps$inserted[j[is.na(i) & !is.na(j)]])
  correct / total
}

#' Methods for posterior alignments
#'
#' `print()` shows the two gapped sequences in blocks of 60 columns, each
#' with a confidence line beneath: the posterior probability of each column
#' as a decile digit, 0 for below 0.1 up to 9 for 0.9 or more. Gapped
#' columns show the probability that the residue has no homologue.
#' `as.character()` gives the two gapped rows; [as_AAStringSet()] and
#' `ape::as.AAbin()` convert the alignment. `plot()` draws the posterior
#' probability that residue i of the first sequence is homologous to
#' residue j of the second as an image (white for 0, dark blue for 1),
#' residue positions on the axes, with the decoded alignment over it as an
#' orange path (the alignment of maximum expected accuracy, or the most
#' probable one for `method = "viterbi"`) and a colour key in the right
#' margin. `xlim`, `ylim` or `region` zoom in. The plot's user coordinates
#' are residue positions and stay in place after it, so that `abline()`,
#' `points()` or `text()` add to the image; it widens the right margin
#' (`par("mar")`) to at least 5.1 lines for the key and leaves it so.
#'
#' @param x A `"tkf_alignment"` from [tkf_align()].
#' @param width Columns per block.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `as.character()` a named
#'   character vector of the two gapped rows; `plot()` nothing.
#' @name tkf_alignment-methods
#' @examples
#' aln <- tkf_align("MKVLAAGIVALLLAAGCSSA", "MKVLSAGIVGLLAGCSA", "TKF92",
#'   distance = 30, mu = 0.02, r = 0.5
#' )
#' print(aln, width = 10)
#' as.character(aln)
#' plot(aln)
NULL

#' @rdname tkf_alignment-methods
#' @export
print.tkf_alignment <- function(x, width = 60, ...) {
  width <- check_number(width, "width", function(w) w >= 1, "a single positive number")
  method <- if (x$method == "mea") "maximum expected accuracy" else "most probable path"
  cat(sprintf(
    "%s alignment (%s) of %s (%d residues) and %s (%d)\n", x$model, method,
    x$names[1], length(x$pair$seq1), x$names[2], length(x$pair$seq2)
  ))
  cat(sprintf(
    "%d columns, %d aligned pairs; expected accuracy %s\n", ncol(x$alignment),
    sum(!is.na(x$positions[1, ]) & !is.na(x$positions[2, ])),
    format(signif(x$expected_accuracy, 3))
  ))
  if (x$method == "viterbi") cat(sprintf("log-probability of the path %.4f\n", x$log_probability))
  n <- ncol(x$alignment)
  if (n == 0L) {
    cat("(empty alignment)\n")
    return(invisible(x))
  }
  digits <- as.character(pmin(9L, floor(x$confidence * 10 + 1e-9)))
  labels <- format(c(x$names, "confidence"))
  for (start in seq(1L, n, by = width)) {
    cols <- start:min(n, start + width - 1L)
    cat("\n")
    cat(labels[1], " ", paste(x$alignment[1, cols], collapse = ""), "\n", sep = "")
    cat(labels[2], " ", paste(x$alignment[2, cols], collapse = ""), "\n", sep = "")
    cat(labels[3], " ", paste(digits[cols], collapse = ""), "\n", sep = "")
  }
  cat("\nconfidence: posterior probability of each column in deciles (9: 0.9 or more)\n")
  invisible(x)
}

#' @rdname tkf_alignment-methods
#' @export
as.character.tkf_alignment <- function(x, ...) {
  rows <- apply(x$alignment, 1L, paste, collapse = "")
  if (ncol(x$alignment) == 0L) rows <- c("", "")
  stats::setNames(as.character(rows), x$names)
}

#' Convert an alignment to a Biostrings AAStringSet
#'
#' @param x A `"tkf_alignment"` from [tkf_align()].
#' @return An `AAStringSet` of the two gapped rows, named by the sequences.
#'   Needs the Biostrings package.
#' @examples
#' if (requireNamespace("Biostrings", quietly = TRUE)) {
#'   aln <- tkf_align("MKVLAAGIVA", "MKVSAGIVA", "TKF91", distance = 30, mu = 0.02)
#'   as_AAStringSet(aln)
#' }
#' @export
as_AAStringSet <- function(x) {
  if (!inherits(x, "tkf_alignment")) {
    stop(sprintf("`x` must be a tkf_alignment, not %s.", describe_value(x)), call. = FALSE)
  }
  if (!requireNamespace("Biostrings", quietly = TRUE)) {
    stop("The Biostrings package is needed to make an AAStringSet.", call. = FALSE)
  }
  Biostrings::AAStringSet(as.character(x))
}

#' Convert an alignment to an ape AAbin matrix
#'
#' A method for ape's `as.AAbin()`: the alignment as a 2-row `AAbin`
#' matrix, rows named by the sequences.
#'
#' @param x A `"tkf_alignment"` from [tkf_align()].
#' @param ... Not used.
#' @return An `AAbin` matrix.
#' @exportS3Method ape::as.AAbin
as.AAbin.tkf_alignment <- function(x, ...) {
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop("The ape package is needed to make an AAbin.", call. = FALSE)
  }
  ape::as.AAbin(x$alignment)
}

#' @rdname tkf_alignment-methods
#' @param col Colours of the posterior scale, from 0 to 1.
#' @param path_col Colour of the decoded alignment drawn over the image.
#' @param main Title.
#' @param xlim,ylim Ranges of residue positions of the first and second
#'   sequence to show (the whole sequences by default).
#' @param region A zoom in one argument: `c(from1, to1, from2, to2)`, the
#'   ranges of residue positions of the first and the second sequence
#'   (overrides `xlim` and `ylim`).
#' @export
plot.tkf_alignment <- function(x, col = grDevices::hcl.colors(50, "Blues 3", rev = TRUE),
                               path_col = "#FF7F00", main = NULL, xlim = NULL, ylim = NULL,
                               region = NULL, ...) {
  n1 <- length(x$pair$seq1)
  n2 <- length(x$pair$seq2)
  if (n1 == 0L || n2 == 0L) {
    stop("An alignment with an empty sequence has no posterior matrix to plot.", call. = FALSE)
  }
  if (!is.null(region)) {
    if (!is.numeric(region) || length(region) != 4L || anyNA(region)) {
      stop(sprintf(
        "`region` must be four residue positions c(from1, to1, from2, to2), not %s.",
        describe_value(region)
      ), call. = FALSE)
    }
    xlim <- region[1:2]
    ylim <- region[3:4]
  }
  xlim <- plot_range(xlim, n1, "xlim")
  ylim <- plot_range(ylim, n2, "ylim")
  if (is.null(main)) {
    path <- if (x$method == "mea") {
      "the alignment of maximum expected accuracy"
    } else {
      "the most probable alignment (Viterbi)"
    }
    main <- sprintf("%s posterior probability that two residues are homologous,\nwith %s", x$model, path)
  }
  # Room on the right for the colour key. The margins are left as set, and
  # the image is the last thing drawn in user coordinates, so that
  # abline(), points() and text() afterwards land on residue positions.
  margins <- graphics::par("mar")
  if (margins[4] < 5.1) graphics::par(mar = c(margins[1:3], 5.1))
  graphics::image(seq_len(n1), seq_len(n2), x$posterior,
    zlim = c(0, 1), col = col, xlim = xlim, ylim = ylim,
    xlab = sprintf("%s (residue position)", x$names[1]),
    ylab = sprintf("%s (residue position)", x$names[2]), main = main, cex.main = 0.95
  )
  # The alignment as a path through the cells: a step along both axes for
  # an aligned pair, along one for a gap.
  i <- cumsum(!is.na(x$positions[1, ]))
  j <- cumsum(!is.na(x$positions[2, ]))
  # A white edge keeps the path visible on the dark cells of certain
  # homology as on the white of none.
  graphics::lines(c(0, i) + 0.5, c(0, j) + 0.5, col = "white", lwd = 4)
  graphics::lines(c(0, i) + 0.5, c(0, j) + 0.5, col = path_col, lwd = 2)
  graphics::box()
  draw_colour_key(col)
  invisible(NULL)
}

plot_range <- function(range, n, what) {
  if (is.null(range)) {
    return(c(0.5, n + 0.5))
  }
  if (!is.numeric(range) || length(range) != 2L || anyNA(range) || range[1] >= range[2]) {
    stop(sprintf("`%s` must be two increasing residue positions, not %s.", what, describe_value(range)),
      call. = FALSE
    )
  }
  c(range[1] - 0.5, range[2] + 0.5)
}

# A vertical colour key for posterior probabilities 0 to 1 in the right
# margin of the current plot, drawn in its user coordinates (outside the
# plot region, without clipping), so that the coordinates stay the plot's.
draw_colour_key <- function(col) {
  usr <- graphics::par("usr")
  right <- graphics::grconvertX(usr[2], "user", "ndc")
  margin <- graphics::par("mai")[4] / graphics::par("din")[1]
  x <- graphics::grconvertX(right + margin * c(0.15, 0.35), "ndc", "user")
  levels <- seq(usr[3], usr[4], length.out = length(col) + 1L)
  graphics::rect(x[1], levels[-length(levels)], x[2], levels[-1], col = col, border = NA, xpd = NA)
  graphics::rect(x[1], usr[3], x[2], usr[4], border = "black", xpd = NA)
  ticks <- c(0, 0.25, 0.5, 0.75, 1)
  at <- usr[3] + ticks * (usr[4] - usr[3])
  graphics::segments(x[2], at, x[2] + 0.3 * (x[2] - x[1]), at, xpd = NA)
  graphics::text(x[2] + 0.45 * (x[2] - x[1]), at, format(ticks), adj = c(0, 0.5), cex = 0.75, xpd = NA)
  graphics::text(mean(x), usr[4], "posterior", pos = 3, cex = 0.75, xpd = NA)
  invisible()
}

#' Alignments drawn from the posterior
#'
#' Draws alignments of a fitted pair from their posterior distribution under
#' the model (a stochastic traceback through the forward tables), for
#' analyses that should carry the uncertainty of the alignment along
#' instead of trusting one. The draws use R's random number generator, so
#' [set.seed()] makes them reproducible.
#'
#' @param fit A fit from [tkf_fit()], or an alignment from [tkf_align()]
#'   (whose model, parameters and pair are then used).
#' @param n The number of alignments, a positive whole number.
#' @param progress If `TRUE` (the default), a run of more than a couple of
#'   seconds shows a progress line (draws done, time taken), which goes
#'   when it ends; `FALSE` shows none. The draws run in chunks, and an
#'   interrupt or a time limit ([setTimeLimit()]) stops a long run between
#'   any two paths.
#' @return A list of `n` alignments of class `"tkf_alignment_samples"`, each
#'   a 2-row character matrix of residue letters and `"-"` with rows named
#'   by the sequences. Residues of the two sequences placed side by side
#'   without common descent are shown as a deletion and an insertion, as in
#'   [tkf_align()]. `print()` shows the most frequent alignment with the
#'   share of draws holding each column, `plot()` draws that share along it
#'   ([print.tkf_alignment_samples()]).
#' @examples
#' fit <- tkf_fit("MKVLAAGIVALLLAAGCSSA", "MKVLSAGIVGLLAGCSA", "TKF91", mu = 0.02)
#' set.seed(1)
#' draws <- tkf_sample_alignments(fit, 100)
#' draws
#' table(vapply(draws, function(a) paste(a[2, ], collapse = ""), ""))
#' @export
tkf_sample_alignments <- function(fit, n, progress = TRUE) {
  if (inherits(fit, "tkf_alignment")) {
    setup <- fit[c("model", "parameters", "expected_length", "pair", "names", "rates")]
  } else if (inherits(fit, "tkf_fit")) {
    setup <- fit_alignment_setup(fit, NULL)
  } else {
    stop(sprintf("`fit` must be a fit from tkf_fit() or an alignment from tkf_align(), not %s.",
      describe_value(fit)), call. = FALSE)
  }
  if (missing(n)) stop("`n` is needed.", call. = FALSE)
  n <- check_number(n, "n", function(x) x >= 1 && x == round(x) && x <= .Machine$integer.max,
    "a single positive whole number")
  pair <- setup$pair
  draws <- length(pair$seq1) + length(pair$seq2) + 1
  progress <- check_true_false(progress, "progress")
  # Draws in chunks: the random numbers of one chunk at a time in memory
  # (at most 2^24), an interrupt or a time limit honoured between chunks
  # (and between the rows of the passes and the paths within one), the
  # progress shown between chunks.
  chunk <- as.integer(max(1, min(n, floor(2^24 / draws))))
  starts <- seq(1, n, by = chunk)
  update <- call_progress(progress, sprintf("tkf_sample_alignments (%s)", setup$model), "draws")
  letters <- pair_letters(pair)
  alignments <- vector("list", n)
  for (first in starts) {
    count <- min(chunk, n - first + 1)
    uniforms <- matrix(stats::runif(draws * count), nrow = draws)
    alignments[first:(first + count - 1)] <- .Call("zelvo_sample_alignments", setup$model,
      pair$seq1, pair$seq2, native_parameters(setup$model, setup$parameters),
      as.double(setup$expected_length), pair$matrix, pair$frequencies, uniforms,
      pair_alphabet(pair), setup$rates, letters, as.character(setup$names),
      PACKAGE = "Zelvo"
    )
    if (!is.null(update)) update(first + count - 1)
  }
  structure(alignments, class = "tkf_alignment_samples", model = setup$model,
    names_of_sequences = setup$names)
}

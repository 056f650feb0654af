# Trees from pairwise distances, weighted by how well each distance is known.
#
# Every distance of a Zelvo matrix comes with a variance (from the curvature
# of its pair likelihood). Distances of close pairs are known to a few per
# cent, those of distant pairs far less well, and a saturated pair is only
# bounded below. Neighbour joining treats all distances alike, so at high
# divergence the noise of the distant pairs decides the deep splits. The
# minimum-variance reduction (Gascuel 2000; ape::mvrs) agglomerates like
# neighbour joining but weights each distance by the inverse of its
# variance, and takes missing distances; a saturated pair is one such.
#
# The branch lengths of a topology are fitted by weighted least squares
# (weights 1/variance, missing pairs weight 0), held at zero or above: the
# path length between two tips is the sum of the edges on it, so this is a
# linear fit of the edges to the distances. By default the topology is then
# improved by nearest-neighbour interchanges on the weighted sum of squares
# (the Fitch-Margoliash criterion with the fitted variances as weights).
#
# Support values: the distances are redrawn from their fitted sampling
# distributions (each normal with its fitted variance scaled by twice the
# dispersion of the tree fit, independently, kept positive) and a tree is
# built from each redrawn matrix; the support of a split is the share of
# these trees that have it, read as a parametric bootstrap value. The
# scale is what made the support calibrated on simulated families: of the
# splits with support near p, a share near p is true.

#' A tree from sequences or from a distance matrix, weighted by the
#' distances' variances
#'
#' Builds an unrooted tree from the pairwise distances of [tkf_distances()]
#' (fitted here from `x` when it holds sequences), weighting each distance by
#' the inverse of its variance: close pairs, whose distances are well known,
#' count for more than distant ones, and saturated pairs (whose distance is
#' only bounded below) are left out.
#'
#' @section Method:
#' With `method = "wls"` (the default) the tree is the weighted
#' least-squares tree: the branch lengths of a topology are fitted to the
#' distances by weighted least squares (weights 1/variance, missing pairs
#' left out), constrained to be zero or more, and the topology is searched
#' by nearest-neighbour interchanges, from the minimum-variance reduction's
#' tree, while one lowers the weighted sum of squares. With `"mvrs"` the
#' topology is the minimum-variance reduction's ([ape::mvrs()]), an
#' agglomeration like neighbour joining that weights every distance by the
#' inverse of its variance and accepts missing ones; with `"bionjs"` or
#' `"njs"` it is that of BIONJ or neighbour joining with missing distances
#' ([ape::bionjs()], [ape::njs()]), which ignore the variances. Their
#' branch lengths are then fitted as above. The search costs some 2(n - 3)
#' least-squares fits per round for n sequences (well under a second for
#' 16); `"mvrs"` is the fast choice for large sets.
#'
#' On protein families simulated with indels (16 sequences of about 250
#' residues; the Trees section of bench/README.md in the package sources), the weighting matters
#' most for distant families: at 1.75 substitutions per site from root to
#' tip the weighted methods find clearly more of the true splits than BIONJ
#' or neighbour joining on the same matrix, and more than aligning with
#' MAFFT first; at moderate divergence all are close.
#'
#' A distance without a variance (`NA`, where the likelihood was flat) gets
#' the largest variance of the matrix; a matrix without a `variance`
#' attribute is taken as equally certain throughout. Saturated pairs (the
#' column `saturated` of the table of fits) are missing whatever the matrix
#' holds for them.
#'
#' @section Support values:
#' With `support = B` (B > 0) each internal branch gets a support value: the
#' share of B trees, built the same way from matrices in which every distance
#' is redrawn at random around its estimate, that have the split. It is a
#' parametric bootstrap over the pairwise distances, and it is meant to be
#' read as the probability that the split is right: on protein families
#' simulated with indels (bench/README.md, Trees; 48 families of 16
#' sequences at each of two divergences), 99 in a hundred of the splits
#' with support 0.95 or more were in the true tree, and of the splits with
#' lower support, the share that was true stayed within about a tenth of
#' the support (a split with support 0.8 was right about four times in
#' five). A low support does not mean the split is wrong, only that the
#' distances do not settle it. With `method = "mvrs"` the same redraws
#' give lower values than that for distant families (their trees are not
#' searched, so the redrawn trees scatter more): read them as conservative.
#' The support of `"bionjs"` and `"njs"` trees has not been measured.
#'
#' Each redrawn distance is normal around the estimate, independently of
#' the others, and kept above zero. Its variance is the distance's fitted
#' variance times twice the dispersion of the least-squares fit of the tree
#' (the weighted residual sum of squares over its degrees of freedom). The
#' dispersion is there because the errors of distances whose paths share
#' branches are correlated: the part of the errors that a tree can absorb
#' only moves branch lengths, and only the rest, which the residuals
#' measure, can move a split (redrawing with the full variances gave
#' support values far too low). The factor 2 is a calibration: the
#' residuals of the best-fitting tree understate the errors, since that
#' tree was chosen to make them small, and with the dispersion alone the
#' support values were too high (splits with support 0.9 were right about
#' four times in five); it was chosen on simulated families apart from
#' those of the benchmark. The calibration holds for data like the
#' simulations (one substitution model along the tree, sequences of a few
#' hundred residues); the support does not allow for a wrong model beyond
#' what the residuals show, nor for sequences that are not related by a
#' tree. With `support = B` the tree is built B more times (with `"wls"`,
#' some seconds for 16 sequences and B = 100).
#'
#' The values are in \[0, 1\], in `node.label` (in the order of the
#' internal nodes; the first, the root of the unrooted tree, has none), and
#' reproducible with [set.seed()]: they use R's random numbers.
#'
#' @param x Sequences in any form [tkf_distances()] takes, or a distance
#'   matrix (a `dist`, normally one from [tkf_distances()], whose
#'   `variance` attribute weights it).
#' @param method `"wls"` (the default), `"mvrs"`, `"bionjs"` or `"njs"`:
#'   see "Method".
#' @param support The number of redrawn matrices for the support values, or
#'   0 for none.
#' @param model,subst,gamma_shape,saturated Passed to [tkf_distances()]
#'   when `x` holds sequences. The defaults, TKF92 with WAG and no rate
#'   variation, gave the most accurate trees on the simulated families
#'   (bench/README.md, Trees): TKF91 was far worse on distant families, a gamma
#'   shape shared by the set did not help and took twice the time, and WAG
#'   did at least as well as Dayhoff even on families simulated under
#'   Dayhoff. Note that [tkf_distances()] itself defaults to Dayhoff.
#' @param ... Further arguments of [tkf_distances()] (`threads`, `mu`,
#'   `progress`, ...), when `x` holds sequences.
#' @return An unrooted `ape::phylo` tree whose branch lengths are in the
#'   units of the distances (substitutions per site unless
#'   `units = "PAM"` was asked of [tkf_distances()]), with the attributes
#'   `distances` (the matrix it was built from, with `saturated =
#'   "missing"`), `units` and `method`; with support, `node.label` holds the
#'   support values (see "Support values").
#' @examples
#' fasta <- system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo")
#' if (nzchar(fasta) && requireNamespace("ape", quietly = TRUE)) {
#'   set.seed(1)
#'   tree <- tkf_tree(fasta, support = 50, threads = 2, progress = FALSE)
#'   plot(tree, show.node.label = TRUE)
#'   attr(tree, "units")
#' }
#' @export
tkf_tree <- function(x, method = c("wls", "mvrs", "bionjs", "njs"), support = 0,
                     model = "TKF92", subst = Zelvo::wag, gamma_shape = NULL,
                     saturated = "missing", ...) {
  method <- match.arg(method)
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop("tkf_tree() needs the ape package, which is not installed.", call. = FALSE)
  }
  if (!is.numeric(support) || length(support) != 1L || is.na(support) || support < 0 ||
    support != round(support)) {
    stop("`support` must be a whole number of replicates, 0 or more.", call. = FALSE)
  }
  d <- if (inherits(x, "dist")) {
    x
  } else {
    tkf_distances(x,
      model = model, subst = subst, gamma_shape = gamma_shape,
      saturated = saturated, ...
    )
  }
  weighted <- tree_inputs(d)
  if (sum(!is.na(weighted$distance)) == 0L) {
    stop("No pair of sequences has a finite distance: there is no tree to build.", call. = FALSE)
  }
  tree <- distance_tree(weighted, method)
  if (support > 0) {
    tree$node.label <- split_support(tree, weighted, method, support)
  }
  attr(tree, "distances") <- d
  attr(tree, "units") <- if (is.null(attr(d, "units"))) "as the distances" else attr(d, "units")
  attr(tree, "method") <- method
  tree
}

# The distances and their variances as full matrices, saturated pairs and
# failed fits missing (NA distance, infinite variance).
tree_inputs <- function(d) {
  labels <- attr(d, "Labels")
  if (is.null(labels)) labels <- as.character(seq_len(attr(d, "Size")))
  if (length(labels) < 3L) {
    stop("A tree needs at least three sequences.", call. = FALSE)
  }
  distance <- as.vector(d)
  variance <- attr(d, "variance")
  if (is.null(variance) || length(variance) != length(distance)) {
    variance <- rep(1, length(distance))
  }
  fits <- attr(d, "fits")
  missing <- is.na(distance) | is.infinite(variance) |
    (if (is.null(fits$saturated)) FALSE else fits$saturated %in% TRUE)
  known <- !missing & is.finite(variance) & variance > 0
  # A distance whose likelihood gave no curvature counts as the least
  # certain of the matrix.
  fallback <- if (any(known)) max(variance[known]) else 1
  variance[!missing & !known] <- fallback
  distance[missing] <- NA_real_
  variance[missing] <- Inf
  list(distance = distance, variance = variance, labels = labels)
}

as_full_matrix <- function(values, labels, diagonal) {
  n <- length(labels)
  m <- matrix(diagonal, n, n, dimnames = list(labels, labels))
  m[lower.tri(m)] <- values
  m[upper.tri(m)] <- t(m)[upper.tri(m)]
  m
}

# One tree from distances with variances: the topology from the chosen
# agglomeration, the branch lengths by weighted least squares.
distance_tree <- function(weighted, method) {
  tree <- agglomerate(weighted, method)
  fit <- least_squares_fit(tree, weighted)
  if (method == "wls") {
    tree <- least_squares_search(tree, fit, weighted)
  } else {
    tree$edge.length <- fit$lengths
  }
  tree
}

# Nearest-neighbour interchanges from the agglomeration's tree while one
# lowers the weighted sum of squares (the Fitch-Margoliash criterion with
# the fitted variances as weights).
least_squares_search <- function(tree, fit, weighted) {
  repeat {
    neighbours <- interchanges(tree)
    fits <- lapply(neighbours, least_squares_fit, weighted = weighted)
    scores <- vapply(fits, `[[`, 0, "rss")
    best <- which.min(scores)
    if (length(best) == 0L || scores[best] >= fit$rss * (1 - 1e-9)) break
    tree <- neighbours[[best]]
    fit <- fits[[best]]
  }
  tree$edge.length <- fit$lengths
  tree
}

# The topology (with the agglomeration's own branch lengths).
agglomerate <- function(weighted, method) {
  X <- as_full_matrix(weighted$distance, weighted$labels, 0)
  switch(method,
    wls = ,
    mvrs = {
      V <- as_full_matrix(weighted$variance, weighted$labels, 0)
      V[is.infinite(V)] <- NA_real_
      ape::mvrs(X, V)
    },
    bionjs = ape::bionjs(X),
    njs = ape::njs(X)
  )
}

# The trees one nearest-neighbour interchange away: for each internal edge
# u -> v, a sibling s of v (another child of u) trades places with either
# child of v. These are the two rearrangements of the four subtrees around
# the edge (s and the rest of u's side, v's two children).
interchanges <- function(tree) {
  n <- length(tree$tip.label)
  edge <- tree$edge
  neighbours <- list()
  for (e in which(edge[, 2] > n)) {
    u <- edge[e, 1]
    v <- edge[e, 2]
    sibling <- which(edge[, 1] == u & edge[, 2] != v)[1]
    for (child in which(edge[, 1] == v)) {
      swapped <- tree
      swapped$edge[sibling, 2] <- edge[child, 2]
      swapped$edge[child, 2] <- edge[sibling, 2]
      swapped$edge.length[c(sibling, child)] <- tree$edge.length[c(child, sibling)]
      neighbours[[length(neighbours) + 1L]] <- ape::reorder.phylo(swapped, "cladewise")
    }
  }
  neighbours
}

# The edges on the path between each pair of tips, in the order of the
# dist's lower triangle: a pair's path crosses an edge when exactly one of
# the two tips lies below it.
path_design <- function(tree) {
  n <- length(tree$tip.label)
  below <- matrix(FALSE, n, nrow(tree$edge))
  tips_below <- ape::prop.part(tree)
  # prop.part numbers the internal nodes from n + 1 on, as tree$edge does.
  for (e in seq_len(nrow(tree$edge))) {
    child <- tree$edge[e, 2]
    below[if (child <= n) child else tips_below[[child - n]], e] <- TRUE
  }
  pairs <- pair_indices(n)
  first <- pairs$first + 1L
  second <- pairs$second + 1L
  below[first, , drop = FALSE] != below[second, , drop = FALSE]
}

# Weighted least-squares edge lengths, none below zero, and the weighted
# sum of squares: an active-set loop that holds the most negative edge at
# zero and refits until none is.
least_squares_fit <- function(tree, weighted) {
  order <- match(tree$tip.label, weighted$labels)
  # Reorder the pairs to the tree's tip order.
  n <- length(order)
  full_d <- as_full_matrix(weighted$distance, weighted$labels, 0)[order, order]
  full_v <- as_full_matrix(weighted$variance, weighted$labels, 1)[order, order]
  y <- full_d[lower.tri(full_d)]
  w <- 1 / full_v[lower.tri(full_v)]
  design <- path_design(tree) * 1
  use <- !is.na(y) & w > 0
  y <- y[use]
  w <- w[use]
  design <- design[use, , drop = FALSE]
  free <- rep(TRUE, ncol(design))
  lengths <- numeric(ncol(design))
  repeat {
    if (!any(free)) break
    fit <- stats::lm.wfit(design[, free, drop = FALSE], y, w)
    coefficients <- fit$coefficients
    coefficients[is.na(coefficients)] <- 0
    if (all(coefficients >= 0)) {
      lengths[free] <- coefficients
      break
    }
    free[which(free)[which.min(coefficients)]] <- FALSE
  }
  residuals <- y - drop(design %*% lengths)
  list(lengths = lengths, rss = sum(w * residuals^2))
}

# The share of trees from redrawn distances that have each split of `tree`,
# one value per internal node (NA for the root of the unrooted tree).
#
# The errors of distances that share branches are correlated (the
# substitutions on a branch are the same for every pair whose path crosses
# it), and the tree-like part of their errors moves the branch lengths, not
# the topology: a redraw with the full fitted variances, independent from
# pair to pair, overstates what can move a split, and its support values
# are too low. Only the rest of the errors can change a split; its size is
# measured by the dispersion of the weighted least-squares fit on the tree
# (the weighted residual sum of squares over its degrees of freedom), which
# on simulated families is about a third of what the fitted variances say.
# That dispersion is itself an underestimate: the topology and the
# non-negative lengths were chosen to make those residuals small, so the
# residuals of the best of many trees are smaller than the errors. Redraws
# with the dispersion alone gave support values that were too high (splits
# with support 0.9 true four times in five); twice the dispersion made the
# share of true splits follow the support at both divergences measured
# (bench/trees.R), so the redraws use the variances scaled by twice the
# dispersion. (Two other redraws did worse on the same families: normal on
# the log scale, whose long upper tail overturned deep splits too often,
# and resampling the matched columns of each pair's posterior alignment,
# which is as independent from pair to pair as this redraw, spreads less
# than the fitted variances and still needs the dispersion's scale.)
support_inflation <- 2

split_support <- function(tree, weighted, method, replicates, inflation = support_inflation) {
  known <- !is.na(weighted$distance)
  edges <- sum(tree$edge.length > 0)
  freedom <- sum(known) - edges
  dispersion <- if (freedom > 0) least_squares_fit(tree, weighted)$rss / freedom else 1
  if (!is.finite(dispersion) || dispersion <= 0) dispersion <- 1
  sd <- sqrt(inflation * dispersion * weighted$variance[known])
  mean <- weighted$distance[known]
  # Redrawn distances stay positive: a draw below zero is held at a tenth
  # of the smallest distance of the matrix (or 1e-6).
  floor <- max(min(mean[mean > 0], 1) / 10, 1e-6)
  trees <- lapply(seq_len(replicates), function(b) {
    redrawn <- weighted
    redrawn$distance[known] <- pmax(stats::rnorm(length(mean), mean, sd), floor)
    if (method == "wls") distance_tree(redrawn, method) else agglomerate(redrawn, method)
  })
  class(trees) <- "multiPhylo"
  counts <- ape::prop.clades(tree, trees, rooted = FALSE)
  counts[is.na(counts)] <- 0
  values <- counts / replicates
  values[1] <- NA_real_
  values
}

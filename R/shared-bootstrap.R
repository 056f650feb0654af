# A parametric bootstrap over families for the shared indel parameters.
#
# The leave-one-sequence-out jackknife measures what each sequence's own
# lineage adds to the pairs that hold it. What all the sequences of a family
# share - their common ancestors, above all the root's sequence and, under
# TKF92, the way it is cut into fragments - is one draw per family, and no
# resampling of one family's sequences can see it; for `r` on families of
# 20 it is some 40% of the variance of logit r. The bootstrap draws whole
# families anew instead: along a tree that reproduces the fitted pair
# distances, at the fitted shared parameters, each below a new root, so
# that the root's variation is in every replicate. The root has the
# family's mean length: the precision of the estimates follows the length
# of the sequences, which the family shows, and a root drawn at equilibrium
# (from a few residues to several times L) would give every family the
# spread of all lengths, short families' wild estimates included.
#
# Refitting every simulated family would cost a full shared fit (a grid of
# starts, a quasi-Newton search, tens of passes over the pairs) per
# replicate. A replicate instead takes one Newton step from the estimate,
# which is the truth of the simulation: theta* = theta - H*^-1 g*, with g*
# and H* the composite gradient and Hessian of the simulated family at
# theta (1 + 2m passes over its pairs, m the parameters; the distances of
# the pairs are profiled out in every pass). To first order that is the
# simulated family's own estimate, as a full refit would give it; the step
# is taken in the scale of the intervals (log mu, logit r, ...), where the
# composite is closer to quadratic and the step cannot leave the domain.
#
# The interval is the estimate plus or minus the t quantile on B - 1
# degrees of freedom times the spread of the B steps in that scale, mapped
# back: a Wald interval whose error comes from the bootstrap.

# The limits of the bootstrap intervals of `parm` (a matrix as confint
# returns), with the bootstrap's figures as the attribute "bootstrap".
shared_bootstrap_limits <- function(object, parm, level, replicates, threads,
                                    root = "observed") {
  draws <- shared_bootstrap_draws(object, replicates, threads, root)
  quantile <- stats::qt((1 + level) / 2, df = max(nrow(draws$steps) - 1, 1))
  limits <- matrix(NA_real_, length(parm), 2L,
    dimnames = list(parm, format_percent(c((1 - level) / 2, (1 + level) / 2)))
  )
  spread <- stats::setNames(rep(NA_real_, length(parm)), parm)
  for (name in intersect(parm, colnames(draws$steps))) {
    scale <- interval_scale(name)
    spread[[name]] <- stats::sd(draws$steps[, name])
    if (is.finite(spread[[name]])) {
      limits[name, ] <- scale$from(scale$to(object$estimate[[name]]) +
        c(-1, 1) * quantile * spread[[name]])
    }
  }
  attr(limits, "bootstrap") <- list(
    replicates = nrow(draws$steps), failed = draws$failed, scale_sd = spread,
    scale_mean_step = colMeans(draws$steps)
  )
  limits
}

# `replicates` families simulated at the estimate, and on each the one
# Newton step from the estimate in the interval scales (a matrix, a row per
# replicate whose step could be taken, a column per parameter inside its
# domain), and the number of replicates whose step could not be taken
# (the simulated family's composite not curved at the estimate).
shared_bootstrap_draws <- function(object, replicates, threads, root = "observed") {
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop(paste(
      "The bootstrap needs the ape package (for the tree of the distances),",
      "which is not installed."
    ), call. = FALSE)
  }
  if (is.null(object$family)) {
    stop("`object` lacks what the bootstrap needs: refit it with this version of Zelvo.",
      call. = FALSE
    )
  }
  labels <- object$family$labels
  tree <- shared_distance_tree(object$pairs, labels)
  first <- match(object$pairs$seq1, labels) - 1L
  second <- match(object$pairs$seq2, labels) - 1L
  estimate <- object$estimate
  indel <- estimate[intersect(names(estimate), all_parameters)]
  rates <- object$rates
  held <- as.list(indel[setdiff(names(indel), object$shared)])
  request <- fit_request(object$model, held, if (!is.null(rates)) {
    list(shape = estimate[["gamma_shape"]], estimate = isTRUE(rates$estimated))
  })
  values <- request$values
  names6 <- c(all_parameters, "gamma_shape")
  for (name in object$shared) values[match(name, names6)] <- estimate[[name]]
  categories <- if (is.null(rates)) 1L else rates$categories
  subst <- object$family$substitution
  root_length <- if (root == "observed") {
    max(1L, as.integer(round(mean(object$family$lengths))))
  }
  steps <- list()
  failed <- 0L
  for (b in seq_len(replicates)) {
    codes <- shared_bootstrap_family(object, tree, labels, first, second, subst, root_length)
    score <- .Call(
      zelvo_shared_score, unname(codes), first, second, object$model, request$free, values,
      object$expected_length, unname(subst$matrix), unname(subst$frequencies),
      object$family$control,
      codes_alphabet(codes, subst), as.integer(threads), as.integer(categories), TRUE,
      as.double(object$pairs$distance)
    )
    step <- scaled_newton_step(score$gradient, score$hessian, estimate)
    if (is.null(step)) failed <- failed + 1L else steps[[length(steps) + 1L]] <- step
  }
  if (length(steps) < 2L) {
    stop(sprintf(
      paste(
        "Only %d of %d bootstrap replicates gave a step: the simulated families'",
        "composite likelihood is not curved at the estimate."
      ),
      length(steps), replicates
    ), call. = FALSE)
  }
  list(steps = do.call(rbind, steps), failed = failed)
}

# One Newton step from theta in the interval scales z (theta = from(z)):
# the gradient there is g theta'(z), the Hessian D H D + diag(g theta''(z)),
# D = diag(theta'(z)). NULL when that Hessian is not positive definite.
scaled_newton_step <- function(gradient, hessian, estimate) {
  names <- names(gradient)
  if (length(names) == 0L) {
    return(NULL)
  }
  first <- second <- numeric(length(names))
  for (i in seq_along(names)) {
    x <- estimate[[names[i]]]
    scale <- interval_scale(names[i])
    # theta'(z) = 1 / z'(theta); theta''(z) = -z''(theta) theta'(z)^3, from
    # the slope's derivative taken numerically (the scales are smooth).
    first[i] <- 1 / scale$slope(x)
    h <- 1e-6 * max(abs(x), 1e-3)
    slope_change <- (scale$slope(x + h) - scale$slope(x - h)) / (2 * h)
    second[i] <- -slope_change * first[i]^3
  }
  H <- outer(first, first) * hessian + diag(gradient * second, length(names))
  factor <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(factor) || any(!is.finite(H))) {
    return(NULL)
  }
  stats::setNames(-backsolve(factor, forwardsolve(t(factor), gradient * first)), names)
}

# A tree whose path lengths reproduce the fitted pair distances (PAM) as
# closely as neighbour joining can (the distances of a TKF pair add along a
# tree). Negative branch lengths are set to 0; with sampled pairs the
# missing distances are left to ape::njs() (or, where it cannot place
# every sequence, set to the mean of the others). The process is reversible, so
# with a root at equilibrium the leaves do not depend on where the root is;
# a root of given length is an ancestor of all, placed at the inner node
# nearest to every leaf (the least largest path to a leaf).
shared_distance_tree <- function(pairs, labels) {
  n <- length(labels)
  if (n == 2L) {
    half <- max(pairs$distance[1], 0) / 2
    tree <- ape::read.tree(text = sprintf("(a:%.17g,b:%.17g);", half, half))
    tree$tip.label <- labels
    return(tree)
  }
  D <- matrix(NA_real_, n, n, dimnames = list(labels, labels))
  diag(D) <- 0
  i <- match(pairs$seq1, labels)
  j <- match(pairs$seq2, labels)
  D[cbind(i, j)] <- D[cbind(j, i)] <- pairs$distance
  tree <- if (anyNA(D)) {
    # Too few pairs for njs to place every sequence: the missing distances
    # at the mean of the others.
    tryCatch(ape::njs(D), error = function(e) {
      D[is.na(D)] <- mean(pairs$distance)
      ape::nj(D)
    })
  } else {
    ape::nj(D)
  }
  tree$edge.length <- pmax(tree$edge.length, 0)
  paths <- ape::dist.nodes(tree)
  inner <- (n + 1L):(n + tree$Nnode)
  centre <- inner[which.min(apply(paths[inner, seq_len(n), drop = FALSE], 1L, max))]
  if (centre != n + 1L) tree <- ape::root(tree, node = centre)
  # The root may have more than two children: a root edge of length 0
  # marks it as the root all the same.
  tree$root.edge <- 0
  tree
}

# One family simulated along the tree at the estimate, coded, with the
# labels' order; the root of `root_length` residues (NULL: drawn at
# equilibrium). Under the fragment models every sequence of a pair needs a
# residue: a family with an empty one is drawn again (the estimate is
# conditioned on families the fit accepts, as the user's was).
shared_bootstrap_family <- function(object, tree, labels, first, second, subst,
                                    root_length = NULL) {
  e <- object$estimate
  used <- unique(c(first, second)) + 1L
  for (attempt in seq_len(1000L)) {
    family <- simulate_family(tree, object$model,
      mu = e[["mu"]], r = if ("r" %in% names(e)) e[["r"]],
      Ps = if ("Ps" %in% names(e)) e[["Ps"]], Kf = if ("Kf" %in% names(e)) e[["Kf"]],
      expected_length = object$expected_length, subst = subst, root_length = root_length,
      gamma_shape = if ("gamma_shape" %in% names(e)) e[["gamma_shape"]],
      gamma_categories = if (is.null(object$rates)) 4L else object$rates$categories,
      units = "PAM"
    )
    sequences <- stats::setNames(as.character(family$sequences), names(family$sequences))[labels]
    if (object$model == "TKF91" || all(nchar(sequences[used]) > 0L)) {
      return(as_sequence_set(stats::setNames(sequences, labels), alphabet = subst$alphabet))
    }
  }
  stop("The bootstrap drew 1000 families in a row with an empty sequence.", call. = FALSE)
}

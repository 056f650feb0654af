# Trees from the distances: saturated pairs enter the matrix as missing, the
# tree builders that take missing distances accept it, tkf_tree() recovers
# the topology of a simulated family, and its support values are shares of
# redrawn trees, reproducible under set.seed().

# Sequences evolved along a tree by substitutions alone (no indels), from
# the one-PAM matrix raised to each branch's length: the true topology is
# known, and the family needs no external simulator.
evolve_along_tree <- function(tree, residues, subst = dayhoff) {
  n <- length(tree$tip.label)
  states <- vector("list", n + tree$Nnode)
  root <- n + 1L
  states[[root]] <- sample.int(20L, residues, replace = TRUE, prob = subst$frequencies)
  # Cladewise order visits every parent before its children.
  ordered <- ape::reorder.phylo(tree, "cladewise")
  edges <- ordered$edge
  lengths <- ordered$edge.length
  for (e in seq_len(nrow(edges))) {
    # Branch lengths in substitutions per site; the matrix's unit is 1 PAM.
    p <- Zelvo:::substitution_at_distance(subst$matrix, round(100 * lengths[e]))
    parent <- states[[edges[e, 1]]]
    states[[edges[e, 2]]] <- vapply(parent, function(a) sample.int(20L, 1L, prob = p[a, ]), 1L)
  }
  stats::setNames(
    vapply(states[seq_len(n)], function(x) paste(zelvo_alphabet[x], collapse = ""), ""),
    tree$tip.label
  )
}

saturating_gst_set <- function() {
  gst <- as_sequence_set(realdata_path("families", "gst", "gst_bb30014.fasta"))
  # GTS2_CAEEL and GT1_ONCVO saturate with each other; both are measurable
  # against the mammalian ones.
  gst[c("GTS2_CAEEL", "GT1_ONCVO", "1ags_A", "GTA1_BOVIN", "GTC1_RAT")]
}

test_that("a saturated pair is NA with an infinite variance, and njs, bionjs and mvrs take the matrix", {
  skip_if_not_installed("ape")
  s <- saturating_gst_set()
  bound <- suppressWarnings(tkf_distances(s, mu = 0.002, progress = FALSE))
  expect_warning(
    missing <- tkf_distances(s, mu = 0.002, progress = FALSE, saturated = "missing"),
    "is NA in the matrix"
  )
  fits <- attr(missing, "fits")
  saturated <- fits$saturated
  expect_identical(which(saturated), 1L)
  expect_identical(attr(bound, "saturated"), "bound")
  expect_identical(attr(missing, "saturated"), "missing")
  # The saturated pair only: NA and Inf; the fits table keeps the value
  # reached and the reason; every other entry as with the bound.
  expect_true(is.na(missing[1]))
  expect_identical(attr(missing, "variance")[1], Inf)
  expect_equal(as.vector(bound)[1], 20)
  expect_identical(fits, attr(bound, "fits"))
  expect_identical(fits$likely_cause[1], "unrelated or too divergent (lengths alike)")
  expect_identical(as.vector(missing)[!saturated], as.vector(bound)[!saturated])
  expect_identical(attr(missing, "variance")[!saturated], attr(bound, "variance")[!saturated])
  expect_true(all(is.finite(attr(missing, "variance")[!saturated])))

  # Tree builders that take missing distances accept it; plain nj does not.
  X <- as.matrix(missing)
  V <- as.matrix(structure(attr(missing, "variance"), Size = 5L, class = "dist"))
  V[is.infinite(V)] <- NA
  for (tree in list(ape::njs(X), ape::bionjs(X), ape::mvrs(X, V), tkf_tree(missing))) {
    expect_s3_class(tree, "phylo")
    expect_setequal(tree$tip.label, names(s))
  }
  expect_error(ape::nj(missing))
  # tkf_tree() leaves the saturated pair out whatever the matrix holds.
  expect_identical(
    ape::write.tree(tkf_tree(bound)), ape::write.tree(tkf_tree(missing))
  )
})

test_that("tkf_tree() recovers the topology of a family at low divergence, lengths in substitutions per site", {
  skip_if_not_installed("ape")
  skip_if_not_installed("phangorn")
  set.seed(20261225)
  truth <- ape::read.tree(text = paste0(
    "(((a:0.08,b:0.12):0.1,(c:0.1,d:0.06):0.08):0.05,",
    "((e:0.1,f:0.07):0.1,(g:0.09,h:0.12):0.08):0.05);"
  ))
  s <- evolve_along_tree(truth, 250)
  tree <- suppressMessages(tkf_tree(s, threads = 2, progress = FALSE))
  expect_s3_class(tree, "phylo")
  expect_identical(attr(tree, "units"), "substitutions")
  expect_identical(phangorn::RF.dist(tree, ape::unroot(truth)), 0L)
  # The branch lengths in substitutions per site, near the true ones.
  expect_true(all(tree$edge.length >= 0))
  total <- sum(tree$edge.length)
  expect_gt(total, 0.7 * sum(truth$edge.length))
  expect_lt(total, 1.3 * sum(truth$edge.length))
  expect_lt(phangorn::KF.dist(tree, ape::unroot(truth)), 0.1)

  # Support values: shares in [0, 1], the same under the same seed, and
  # high for the splits of this easy family.
  d <- attr(tree, "distances")
  set.seed(1)
  supported <- tkf_tree(d, support = 40)
  set.seed(1)
  again <- tkf_tree(d, support = 40)
  expect_identical(supported$node.label, again$node.label)
  values <- as.numeric(supported$node.label)
  expect_true(is.na(values[1]))
  expect_true(all(values[-1] >= 0 & values[-1] <= 1))
  expect_gt(mean(values[-1]), 0.9)
  # The support comes with the same tree.
  expect_identical(supported$edge, tree$edge)
  expect_identical(supported$edge.length, tree$edge.length)
})

test_that("support values do not depend on the scale of the variances, only on how they compare", {
  skip_if_not_installed("ape")
  # The redraws' spread is the variances times the dispersion of the tree's
  # fit, so variances ten times larger (or smaller) give the same draws: a
  # matrix whose variances are all off by one factor gets the same support.
  set.seed(20261228)
  truth <- ape::unroot(ape::rtree(9, br = function(k) stats::runif(k, 0.05, 0.4)))
  exact <- stats::as.dist(ape::cophenetic.phylo(truth))
  variance <- 0.002 * exact * (1 + exact)
  d <- exact + stats::rnorm(length(exact), 0, sqrt(variance))
  attr(d, "variance") <- variance
  for (method in c("wls", "mvrs")) {
    values <- lapply(c(1, 10, 0.1), function(factor) {
      scaled <- d
      attr(scaled, "variance") <- factor * variance
      set.seed(7)
      as.numeric(tkf_tree(scaled, method = method, support = 30)$node.label)
    })
    expect_equal(values[[2]], values[[1]], label = method)
    expect_equal(values[[3]], values[[1]], label = method)
    # Noisy distances leave some splits unsettled, so equal values are not
    # the trivial ones.
    expect_true(all(values[[1]][-1] >= 0 & values[[1]][-1] <= 1))
    expect_true(any(values[[1]][-1] < 1))
  }
})

test_that("every method gives back the tree of an exactly additive matrix, lengths and all", {
  skip_if_not_installed("ape")
  skip_if_not_installed("phangorn")
  set.seed(20261226)
  for (case in 1:3) {
    truth <- ape::unroot(ape::rtree(9 + case, br = function(k) stats::runif(k, 0.05, 0.5)))
    d <- stats::as.dist(ape::cophenetic.phylo(truth))
    # Unequal variances and one pair missing change nothing for exact data.
    attr(d, "variance") <- stats::runif(length(d), 0.01, 1)
    d[3] <- NA
    for (method in c("wls", "mvrs", "bionjs", "njs")) {
      tree <- tkf_tree(d, method = method)
      expect_identical(phangorn::RF.dist(tree, truth), 0L, label = method)
      expect_lt(phangorn::KF.dist(tree, truth), 1e-8)
    }
  }
})

test_that("the search looks at every nearest-neighbour interchange, and from a wrong start finds the tree", {
  skip_if_not_installed("ape")
  skip_if_not_installed("phangorn")
  set.seed(20261227)
  truth <- ape::unroot(ape::rtree(10, br = function(k) stats::runif(k, 0.05, 0.5)))
  start <- ape::unroot(ape::rtree(10, tip.label = truth$tip.label))
  ours <- Zelvo:::interchanges(start)
  theirs <- phangorn::nni(start)
  expect_length(ours, length(theirs))
  distance_to_theirs <- vapply(ours, function(t) {
    min(vapply(theirs, function(u) phangorn::RF.dist(t, u), 1))
  }, 1)
  expect_true(all(distance_to_theirs == 0))
  # The weighted sum of squares, searched from a random tree, reaches the
  # true tree of exact distances.
  d <- stats::as.dist(ape::cophenetic.phylo(truth))
  weighted <- Zelvo:::tree_inputs(d)
  found <- Zelvo:::least_squares_search(
    start, Zelvo:::least_squares_fit(start, weighted), weighted
  )
  expect_identical(phangorn::RF.dist(found, truth), 0L)
})

test_that("tkf_tree() refuses what it cannot build a tree from", {
  skip_if_not_installed("ape")
  two <- structure(0.1, Size = 2L, Labels = c("a", "b"), class = "dist")
  expect_error(tkf_tree(two), "at least three sequences")
  empty <- structure(rep(NA_real_, 3), Size = 3L, Labels = c("a", "b", "c"), class = "dist")
  expect_error(tkf_tree(empty), "No pair of sequences has a finite distance")
  d <- structure(c(0.1, 0.2, 0.3), Size = 3L, Labels = c("a", "b", "c"), class = "dist")
  expect_error(tkf_tree(d, support = -1), "`support` must be a whole number")
  expect_error(tkf_tree(d, support = 1.5), "`support` must be a whole number")
})

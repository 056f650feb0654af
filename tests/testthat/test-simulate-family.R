# simulate_family(): its alignments agree with its sequences, branches of
# length zero copy their parent, and the two leaves of a cherry are, as a
# pair, distributed as simulate_pair() at the sum of the branch lengths.

skip_if_not_installed("ape")
skip_if_not_installed("Biostrings")

gapped_rows <- function(set) stats::setNames(as.character(set), names(set))

test_that("the alignments hold the sequences, under every model", {
  set.seed(2401)
  tree <- ape::rcoal(7)
  cases <- list(
    list(model = "TKF91", r = NULL, Ps = NULL, Kf = NULL, gamma_shape = NULL),
    list(model = "TKF92", r = 0.6, Ps = NULL, Kf = NULL, gamma_shape = 0.7),
    list(model = "TKF92HG", r = 0.6, Ps = 0.6, Kf = 4, gamma_shape = 1.5)
  )
  for (case in cases) {
    family <- simulate_family(tree, case$model,
      mu = 0.003, r = case$r, expected_length = 40,
      Ps = case$Ps, Kf = case$Kf, gamma_shape = case$gamma_shape
    )
    expect_equal(names(family$sequences), tree$tip.label)
    expect_equal(names(family$ancestors), paste0("node", 8:13))
    leaves <- gapped_rows(family$alignment)
    everything <- gapped_rows(family$ancestral_alignment)
    expect_equal(gsub("-", "", leaves), gapped_rows(family$sequences))
    expect_equal(gsub("-", "", everything), c(gapped_rows(family$sequences), gapped_rows(family$ancestors)))
    expect_equal(length(unique(nchar(everything))), 1L)
    # No column of the leaves' alignment is all gaps.
    columns <- do.call(rbind, strsplit(leaves, ""))
    expect_false(any(colSums(columns != "-") == 0L))
  }
})

test_that("branches of length zero copy the root; a bad tree is refused", {
  set.seed(2402)
  flat <- ape::read.tree(text = "((a:0,b:0):0,c:0);")
  family <- simulate_family(flat, "TKF92", mu = 0.01, r = 0.5, expected_length = 30, root_length = 25)
  expect_equal(unname(as.character(family$sequences)), rep(unname(as.character(family$ancestors))[1], 3))
  expect_equal(Biostrings::width(family$sequences), rep(25L, 3))

  expect_error(simulate_family(list(), "TKF91", mu = 0.01, expected_length = 30), "ape::phylo")
  negative <- ape::read.tree(text = "(a:0.1,b:-0.2);")
  expect_error(simulate_family(negative, "TKF91", mu = 0.01, expected_length = 30), "non-negative")
  expect_error(simulate_family(flat, "TKF92", mu = 0.01, expected_length = 30), "`r`")
})

# Per replicate: the two lengths, the matched columns, and the identical
# ones among them.
pair_marginals <- function(rows) {
  first <- strsplit(rows[1], "")[[1]]
  second <- strsplit(rows[2], "")[[1]]
  matched <- first != "-" & second != "-"
  c(
    length1 = sum(first != "-"), length2 = sum(second != "-"),
    matched = sum(matched), identical = sum(matched & first == second)
  )
}

test_that("a cherry's leaves are distributed as simulate_pair() at the path length", {
  # 0.3 + 0.5 substitutions per site = 80 PAM. The means of the two
  # simulators must agree within 5 standard errors of their difference
  # (seeded, so the verdict is fixed); the identities are per matched
  # column, pooled over the replicates.
  set.seed(2403)
  cherry <- ape::read.tree(text = "(a:0.3,b:0.5);")
  replicates <- 150L
  cases <- list(
    list(model = "TKF91", r = NULL, Ps = NULL, Kf = NULL, gamma_shape = NULL),
    list(model = "TKF92", r = 0.5, Ps = NULL, Kf = NULL, gamma_shape = 0.5),
    list(model = "TKF92HG", r = 0.5, Ps = 0.5, Kf = 6, gamma_shape = NULL)
  )
  for (case in cases) {
    family <- t(replicate(replicates, {
      f <- simulate_family(cherry, case$model,
        mu = 0.004, r = case$r, expected_length = 40,
        Ps = case$Ps, Kf = case$Kf, gamma_shape = case$gamma_shape
      )
      pair_marginals(as.character(f$alignment))
    }))
    pair <- t(replicate(replicates, {
      p <- simulate_pair(case$model,
        distance = 80, mu = 0.004, r = case$r, expected_length = 40,
        Ps = case$Ps, Kf = case$Kf, gamma_shape = case$gamma_shape
      )
      pair_marginals(apply(p$alignment, 1, paste, collapse = ""))
    }))
    for (what in c("length1", "length2", "matched")) {
      difference <- mean(family[, what]) - mean(pair[, what])
      se <- sqrt(stats::var(family[, what]) / replicates + stats::var(pair[, what]) / replicates)
      expect_lt(abs(difference), 5 * se, label = paste(case$model, what))
    }
    identity <- function(x) sum(x[, "identical"]) / sum(x[, "matched"])
    se <- sqrt(sum(identity(family) * (1 - identity(family)) / c(sum(family[, "matched"]), sum(pair[, "matched"]))))
    # Pooled columns are not independent (a replicate's columns share its
    # rates and classes), hence the wide bound; a wrong distance moves the
    # identity by far more (0.1 at 40 PAM apart).
    expect_lt(abs(identity(family) - identity(pair)), 8 * se + 0.02, label = paste(case$model, "identity"))
  }
})

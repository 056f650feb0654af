# Nearest neighbours through the k-mer prefilter: the distances are those
# of the full matrix, the prefilter finds most of the true nearest on a
# simulated family, and pairs it puts beyond saturation are never given a
# distance.

skip_if_not_installed("ape")

neighbour_family <- local({
  set.seed(2430)
  tree <- ape::rcoal(36)
  simulate_family(tree, "TKF91", mu = 0.002, expected_length = 120)$sequences
})

full_matrix <- local({
  d <- suppressWarnings(tkf_distances(neighbour_family, mu = 0.002, threads = 2, progress = FALSE))
  as.matrix(d)
})

test_that("the neighbours' distances are the full matrix's, and most true nearest are found", {
  k <- 5
  table <- suppressWarnings(tkf_distances(neighbour_family,
    mu = 0.002, threads = 2, progress = FALSE, neighbours = k
  ))
  expect_equal(names(table), c("sequence", "neighbour", "rank", "distance", "se", "status", "score"))
  expect_true(all(table(table$sequence) == k))
  expect_equal(table$distance, full_matrix[cbind(table$sequence, table$neighbour)])
  fitted <- table$status == "fitted"
  # Nearest first within each sequence.
  ordered <- tapply(seq_len(nrow(table)), table$sequence, function(rows) {
    !is.unsorted(table$rank[rows]) && !is.unsorted(table$distance[rows][fitted[rows]])
  })
  expect_true(all(ordered))
  expect_lt(attr(table, "pairs_fitted"), 36 * 35 / 2)

  # The true k nearest of the full matrix; the bound is generous (the
  # benchmark measures the recall of the ten nearest on a large family).
  m <- full_matrix
  diag(m) <- Inf
  truth <- lapply(rownames(m), function(s) colnames(m)[order(m[s, ])[seq_len(k)]])
  found <- split(table$neighbour, factor(table$sequence, levels = rownames(m)))
  recall <- mean(mapply(function(a, b) length(intersect(a, b)) / k, truth, found))
  expect_gt(recall, 0.8)
})

test_that("pairs below the threshold are reported beyond saturation, with no distance", {
  search <- neighbour_search(4, candidates = 12, threshold = 0.2)
  table <- suppressWarnings(tkf_distances(neighbour_family,
    mu = 0.002, threads = 2, progress = FALSE, neighbours = search
  ))
  beyond <- table$status == "beyond saturation (prefilter)"
  expect_true(any(beyond))
  expect_true(all(is.na(table$distance[beyond]) & is.na(table$se[beyond])))
  expect_true(all(table$score[beyond] < 0.2))
  fits <- attr(table, "fits")
  # No fit of a pair below the threshold.
  expect_equal(nrow(fits), attr(table, "pairs_fitted"))
  expect_gt(attr(table, "pairs_skipped"), 0)
  skipped_pairs <- paste(table$sequence[beyond], table$neighbour[beyond])
  expect_false(any(skipped_pairs %in% c(paste(fits$seq1, fits$seq2), paste(fits$seq2, fits$seq1))))
  # Within a sequence, the prefiltered come after every fitted neighbour.
  last_fitted <- tapply(ifelse(beyond, 0L, table$rank), table$sequence, max)
  first_beyond <- tapply(ifelse(beyond, table$rank, 99L), table$sequence, min)
  expect_true(all(last_fitted < first_beyond))
})

test_that("the search settings are checked", {
  expect_error(neighbour_search(0), "`k`")
  expect_error(neighbour_search(5, candidates = 3), "`candidates`")
  expect_error(neighbour_search(5, threshold = 2), "`threshold`")
  expect_error(tkf_distances(neighbour_family[1:3], mu = 0.002, neighbours = "ten"), "`neighbours`")
  skip_if_not_installed("rhdf5")
  skip_if_not_installed("HDF5Array")
  expect_error(
    tkf_distances(neighbour_family[1:3], mu = 0.002, neighbours = 2, output = tempfile(fileext = ".h5")),
    "not both"
  )
})

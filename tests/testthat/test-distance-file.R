# Distance runs written to an HDF5 file: the same numbers as a run in
# memory, a run stopped after its first block taken up again, the file's
# checks on reading, and the on-disk matrix read in blocks.

skip_if_not_installed("rhdf5")
skip_if_not_installed("HDF5Array")
skip_if_not_installed("ape")

family_fixture <- local({
  set.seed(2410)
  family <- simulate_family(ape::rcoal(9), "TKF91", mu = 0.002, expected_length = 40)
  family$sequences
})

# The number of pair (i, j), i < j, of nine sequences in the order of a dist.
pair_number_of <- function(i, j) (i - 1) * 9 - i * (i - 1) / 2 + (j - i)

# Small blocks, so that nine sequences (36 pairs) make several.
with_small_blocks <- function(code) {
  old <- options(zelvo.output_block_pairs = 8)
  on.exit(options(old))
  code
}

test_that("the file holds what a run in memory returns, in either units", {
  cases <- list(
    list(model = "TKF91", mu = 0.002, r = NULL, units = "substitutions", gamma_shape = NULL),
    list(model = "TKF92", mu = 0.002, r = 0.4, units = "PAM", gamma_shape = 1)
  )
  for (case in cases) {
    file <- tempfile(fileext = ".h5")
    run <- function(output = NULL) {
      tkf_distances(family_fixture, case$model,
        mu = case$mu, r = case$r, units = case$units,
        gamma_shape = case$gamma_shape, threads = 2, progress = FALSE, output = output
      )
    }
    d <- suppressWarnings(run())
    m <- with_small_blocks(suppressWarnings(run(file)))
    expect_s4_class(m, "DelayedMatrix")
    expect_equal(dimnames(m), list(labels(d), labels(d)))
    expect_equal(as.matrix(m), as.matrix(d))
    subset_d <- tkf_subset_dist(m, c(2, 5, 7, 8))
    expect_equal(as.vector(subset_d), as.vector(as.dist(as.matrix(d)[c(2, 5, 7, 8), c(2, 5, 7, 8)])))
    # A part of the matrix on disk, then a subset of the part.
    part <- tkf_subset_dist(m[3:9, 3:9], c(1, 3, 4))
    expect_equal(attr(part, "Labels"), labels(d)[c(3, 5, 6)])
    expect_equal(attr(part, "variance"),
      attr(d, "variance")[c(pair_number_of(3, 5), pair_number_of(3, 6), pair_number_of(5, 6))]
    )
    full <- tkf_subset_dist(m)
    expect_equal(attr(full, "variance"), attr(d, "variance"))
    expect_equal(attr(full, "Labels"), labels(d))
    expect_equal(tkf_file_fits(file, units = case$units), attr(d, "fits"))
    expect_equal(tkf_file_fits(m, pairs = c(30, 2), units = case$units), attr(d, "fits")[c(30, 2), ],
      ignore_attr = TRUE
    )
  }
})

test_that("a run stopped after its first block goes on from the file", {
  file <- tempfile(fileext = ".h5")
  d <- tkf_distances(family_fixture, mu = 0.002, threads = 2, progress = FALSE)
  # The stop comes as the second block is about to be written, the first
  # written and marked: no clock.
  calls <- new.env()
  calls$n <- 0L
  trace("write_distance_block",
    tracer = bquote({
      assign("n", .(calls)$n + 1L, envir = .(calls))
      if (.(calls)$n == 2L) stop("stopped after one block")
    }),
    where = asNamespace("Zelvo"), print = FALSE
  )
  stopped <- tryCatch(
    with_small_blocks(tkf_distances(family_fixture, mu = 0.002, threads = 2, progress = FALSE, output = file)),
    error = conditionMessage
  )
  untrace("write_distance_block", where = asNamespace("Zelvo"))
  expect_equal(stopped, "stopped after one block")
  finished <- as.vector(rhdf5::h5read(file, "finished"))
  expect_equal(finished[1], 1L)
  expect_true(all(finished[-1] == 0L))
  partial <- as.matrix(HDF5Array::HDF5Array(file, "distance"))
  expect_true(anyNA(partial))

  # The rerun fits only the other blocks (the block size of the file holds,
  # not the option).
  counter <- new.env()
  counter$fitted <- 0L
  trace("fit_pair_chunk",
    tracer = bquote(assign("fitted", .(counter)$fitted + length(first), envir = .(counter))),
    where = asNamespace("Zelvo"), print = FALSE
  )
  m <- tryCatch(
    tkf_distances(family_fixture, mu = 0.002, threads = 2, progress = FALSE, output = file),
    finally = untrace("fit_pair_chunk", where = asNamespace("Zelvo"))
  )
  expect_equal(as.matrix(m), as.matrix(d))
  first_block <- rhdf5::h5read(file, "blocks")[1, ]
  expect_equal(counter$fitted, 36L - sum(9 - (first_block[1]:first_block[2])))
})

test_that("damaged, foreign and other runs' files are refused and left as they are", {
  make <- function() {
    file <- tempfile(fileext = ".h5")
    with_small_blocks(tkf_distances(family_fixture[1:5], mu = 0.002, threads = 1, progress = FALSE, output = file))
    file
  }
  run <- function(file, mu = 0.002) {
    tkf_distances(family_fixture[1:5], mu = mu, threads = 1, progress = FALSE, output = file)
  }
  damage <- function(name, value) {
    file <- make()
    rhdf5::h5delete(file, name)
    rhdf5::h5write(value, file, name)
    file
  }
  blocks <- rhdf5::h5read(make(), "blocks")
  repeated <- blocks
  repeated[2, 1:2] <- repeated[1, 1:2]
  outside <- blocks
  outside[nrow(outside), 2] <- 9
  shifted <- blocks
  shifted[2, 3] <- shifted[2, 3] + 1
  cases <- list(
    list(file = damage("blocks", repeated), pattern = "overlap, repeat rows"),
    list(file = damage("blocks", outside), pattern = "outside rows 1 to 4"),
    list(file = damage("blocks", shifted), pattern = "first pairs"),
    list(file = damage("finished", c(1L, 2L, rep(0L, nrow(blocks) - 2L))), pattern = "0 or 1"),
    list(file = damage("finished", 1L), pattern = "0 or 1")
  )
  for (case in cases) {
    before <- unname(tools::md5sum(case$file))
    expect_error(run(case$file), case$pattern)
    expect_equal(unname(tools::md5sum(case$file)), before)
  }
  foreign <- tempfile(fileext = ".h5")
  writeLines("not hdf5", foreign)
  expect_error(run(foreign), "not a Zelvo distance file")
  expect_equal(readLines(foreign), "not hdf5")
  expect_error(run(make(), mu = 0.003), "other arguments: .*`mu` \\(0.002 in the file, 0.003 here\\)")
  expect_error(
    tkf_distances(family_fixture[1:3], mu = 0.002, checkpoint = tempfile(), output = tempfile()),
    "not both"
  )
})

test_that("the matrix on disk reads in blocks", {
  file <- tempfile(fileext = ".h5")
  d <- tkf_distances(family_fixture, mu = 0.002, threads = 2, progress = FALSE)
  m <- tkf_distances(family_fixture, mu = 0.002, threads = 2, progress = FALSE, output = file)
  grid <- DelayedArray::RegularArrayGrid(dim(m), c(4L, 9L))
  expect_gt(length(grid), 1L)
  sums <- DelayedArray::blockApply(m, rowSums, grid = grid)
  expect_equal(unlist(sums), rowSums(as.matrix(d)), ignore_attr = TRUE)
})

test_that("batch jobs return their blocks to the session, which writes the file", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  d <- tkf_distances(family_fixture[1:6], mu = 0.002, threads = 2, progress = FALSE)
  registry <- tempfile("zelvo-registry-")
  param <- BiocParallel::BatchtoolsParam(
    workers = 2, cluster = "multicore",
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = registry)
  )
  file <- tempfile(fileext = ".h5")
  m <- suppressMessages(with_small_blocks(
    tkf_distances(family_fixture[1:6], mu = 0.002, BPPARAM = param, progress = FALSE, output = file)
  ))
  expect_gt(nrow(rhdf5::h5read(file, "blocks")), 1L)
  expect_equal(as.matrix(m), as.matrix(d))
  expect_equal(tkf_file_fits(file), attr(d, "fits"))
})

# What users read and draw: the number formats of summaries, the printing
# of sampled alignments, plots that can be drawn on afterwards, the cores a
# run takes by default, and how soon a time limit stops a long call.

short_pair <- c(HBA_human = "VLSPADKTNVKAAWGKVGAHAGEYGAEALERMFLSFPTTKTYFPHF",
                HBB_human = "VHLTPEEKSAVTALWGKVNVDEVGGEALGRLLVVYPWTQRFFESF")

test_that("a summary prints each column of numbers in one format", {
  table <- cbind(
    Estimate = c(distance = 92.9612, mu = 0.000407391, r = 0.602612),
    `Std. Error` = c(12.0401, 0.000277042, 0.179),
    `2.5 %` = c(69.3695, 0, 0.251896),
    `97.5 %` = c(116.554, 0.000950210, 0.953379)
  )
  expect_identical(capture.output(Zelvo:::print_number_table(table)), c(
    "          Estimate Std. Error  2.5 %    97.5 %",
    "distance     92.96      12.04  69.37     116.6",
    "mu       0.0004074  0.0002770      0 0.0009502",
    "r           0.6026     0.1790 0.2519    0.9534"
  ))
  # A value too small for fixed notation turns the whole column scientific.
  table[["mu", "Estimate"]] <- 2.5e-6
  table[["r", "Std. Error"]] <- NA
  expect_identical(capture.output(Zelvo:::print_number_table(table)), c(
    "          Estimate Std. Error  2.5 %    97.5 %",
    "distance 9.296e+01      12.04  69.37     116.6",
    "mu       2.500e-06  0.0002770      0 0.0009502",
    "r        6.026e-01         NA 0.2519    0.9534"
  ))
  # The summary prints its tables that way: no exponent and no padded
  # decimals beside short numbers.
  fit <- tkf_fit(short_pair[1], short_pair[2], "TKF92")
  printed <- capture.output(print(summary(fit)))
  estimates <- printed[seq(which(printed == "Estimates:") + 2L, length.out = 3L)]
  cells <- do.call(rbind, strsplit(trimws(estimates), " +"))[, -1]
  # Each column in one format: all in exponent form or none.
  scientific <- matrix(grepl("e[+-][0-9]", cells), nrow(cells))
  expect_true(all(colSums(scientific) %in% c(0, nrow(cells))))
  column <- cells[, 1]
  expect_identical(column, unname(Zelvo:::format_number_column(fit$coefficients[c("distance", "mu", "r")], 4L)))
})

test_that("sampled alignments print wrapped like an alignment, with the share of draws a column has", {
  aln <- tkf_align(short_pair[1], short_pair[2], "TKF91", distance = 60, mu = 0.01)
  set.seed(7)
  draws <- tkf_sample_alignments(aln, 40)
  printed <- capture.output(print(draws, width = 20))
  rows <- grep("^HBA_human ", printed, value = TRUE)
  expect_true(all(nchar(sub("^HBA_human +", "", rows)) <= 20))
  expect_gt(length(rows), 1L)
  support <- grep("^support ", printed, value = TRUE)
  expect_length(support, length(rows))
  expect_true(all(grepl("^support +[0-9]+$", support)))
  # The share of draws holding a column counts the draws independently.
  summary <- Zelvo:::sample_summary(draws)
  keys <- Zelvo:::sampled_column_keys(summary$alignment)
  k <- 1L
  holding <- vapply(draws, function(a) keys[k] %in% Zelvo:::sampled_column_keys(a), logical(1))
  expect_equal(summary$support[k], mean(holding))
})

test_that("plots leave their coordinates for drawing on them", {
  aln <- tkf_align(short_pair[1], short_pair[2], "TKF92", distance = 60, mu = 0.01, r = 0.5)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  n1 <- nchar(short_pair[[1]])
  n2 <- nchar(short_pair[[2]])
  plot(aln)
  expect_equal(graphics::par("usr"), c(0.5, n1 + 0.5, 0.5, n2 + 0.5))
  # Drawing after the plot lands on residue positions: the image's last
  # column ends at the right edge of the plot region, left of the key.
  graphics::abline(0, 1)
  expect_equal(graphics::grconvertX(n1 + 0.5, "user", "nfc"), graphics::par("plt")[2])
  plot(aln, region = c(10, 20, 5, 25))
  expect_equal(graphics::par("usr"), c(9.5, 20.5, 4.5, 25.5))
  plot(aln, xlim = c(1, 30))
  expect_equal(graphics::par("usr")[1:2], c(0.5, 30.5))
  expect_error(plot(aln, region = 1:3), "`region` must be four residue positions")

  fit <- suppressWarnings(tkf_fit(short_pair[1], short_pair[1], "TKF91", mu = 0.01))
  expect_true(fit$at_bound)
  curve <- plot(fit)
  expect_s3_class(curve, "data.frame")
  expect_match(Zelvo:::distance_curve_title(fit), "profile")
  joint <- tkf_fit(short_pair[1], short_pair[2], "TKF92")
  expect_match(Zelvo:::distance_curve_title(joint), "profile .*mu, r fitted again at each distance")

  d <- suppressWarnings(tkf_distances(c(as.list(short_pair), other = "WWWWCCCCHHHHWWWWCCCC"), "TKF91",
    mu = 0.01, progress = FALSE, threads = 1
  ))
  expect_s3_class(attr(d, "fits"), "data.frame")
  expect_identical(plot(attr(d, "fits")), attr(d, "fits"))
  plot(tkf_sample_alignments(aln, 10))
})

test_that("the default thread count follows the CPU affinity of the process", {
  taskset <- Sys.which("taskset")
  skip_if(!nzchar(taskset), "taskset is not installed")
  rscript <- file.path(R.home("bin"), "Rscript")
  run <- function(cpus) {
    out <- suppressWarnings(system2(taskset, c("-c", cpus, rscript, "-e",
      shQuote("cat(Zelvo::zelvo_threads())")), stdout = TRUE, stderr = FALSE,
      env = c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")), "_R_CHECK_LIMIT_CORES_=")
    ))
    as.integer(utils::tail(out, 1))
  }
  expect_identical(run("0"), 1L)
  skip_if(parallel::detectCores() < 2L, "one core only")
  expect_identical(run("0,1"), 2L)
})

test_that("a time limit stops long calls soon after it, naming the call", {
  # Each call is sized here to take some thirty times the limit on this
  # machine, so it cannot finish first even if the machine speeds up
  # several times; the verdict allows eight times the limit, far less than
  # the work takes and far more than the stop needs.
  limit <- 0.3
  # The least of three timings, so that a pause of the machine during one of
  # them cannot make the work look slower than it is.
  elapsed <- function(work) min(vapply(1:3, function(i) system.time(work())[["elapsed"]], 0))
  # The cost of one likelihood is read from a run of several, on a pair long
  # enough that the run takes a measurable time: a single short call is
  # mostly the cost of preparing it, which would make the likelihoods look
  # dearer than they are and the work too short.
  a <- short_pair[[1]]
  b <- short_pair[[2]]
  probe_distances <- seq(10, 300, length.out = 16)
  several <- function() tkf_negloglik(a, b, "TKF92", distance = probe_distances, mu = 0.01, r = 0.5)
  repeat {
    took <- elapsed(several)
    if (took > 0.05) break
    a <- strrep(a, 2L)
    b <- strrep(b, 2L)
  }
  one <- took / length(probe_distances)
  distances <- seq(10, 300, length.out = ceiling(30 * limit / one))
  late <- function(expr) {
    start <- proc.time()[["elapsed"]]
    setTimeLimit(elapsed = limit, transient = TRUE)
    on.exit(setTimeLimit())
    error <- tryCatch({
      expr
      NULL
    }, error = function(e) e)
    setTimeLimit()
    list(error = error, after = proc.time()[["elapsed"]] - start)
  }
  stopped <- late(tkf_negloglik(a, b, "TKF92", distance = distances, mu = 0.01, r = 0.5))
  expect_s3_class(stopped$error, "error")
  expect_match(conditionMessage(stopped$error), "time limit")
  expect_match(deparse(conditionCall(stopped$error))[1], "^tkf_negloglik\\(")
  expect_lt(stopped$after, 8 * limit)

  # An alignment: its tables grow with the product of the lengths, and the
  # posterior matrix is refused past a size, so the work of a cell must be
  # dear. At a distance this small the chance of a substitution is far
  # below what the scaled passes carry, and every pass (the posteriors'
  # and the most probable path's) runs in log space, the slowest form: a
  # pair of a couple of thousand residues takes many times the limit.
  # Measured, again, on a pair where the work outweighs the call.
  tiny <- 1e-70
  repeat {
    one <- elapsed(function() {
      tkf_align(a, b, "TKF92", distance = tiny, mu = 0.01, r = 0.5, method = "viterbi")
    })
    if (one > 0.05) break
    a <- strrep(a, 2L)
    b <- strrep(b, 2L)
  }
  times <- max(1L, ceiling(sqrt(30 * limit / one)))
  long_a <- strrep(a, times)
  long_b <- strrep(b, times)
  expect_lt(as.double(nchar(long_a)) * nchar(long_b), 5e7)  # within the size guard
  stopped <- late(tkf_align(long_a, long_b, "TKF92", distance = tiny, mu = 0.01, r = 0.5,
                            method = "viterbi"))
  expect_s3_class(stopped$error, "error")
  expect_match(deparse(conditionCall(stopped$error))[1], "^tkf_align\\(")
  expect_lt(stopped$after, 8 * limit)

  # A fit of that pair runs many likelihood evaluations, each about the
  # cost of half an alignment.
  stopped <- late(tkf_fit(long_a, long_b, "TKF92"))
  skip_if(is.null(stopped$error), "the fit finished before the limit")
  expect_match(deparse(conditionCall(stopped$error))[1], "^tkf_fit\\(")
  expect_lt(stopped$after, 8 * limit)
})

test_that("long fits and alignments report their progress to R, or stay silent", {
  a <- short_pair[[1]]
  b <- short_pair[[2]]
  pair <- Zelvo:::prepare_pair(a, b, dayhoff, FALSE)
  request <- Zelvo:::fit_request("TKF92", list())
  seen <- numeric(0)
  outcome <- .Call("zelvo_fit", pair$seq1, pair$seq2, "TKF92", request$free, request$values, 45,
    pair$matrix, pair$frequencies, c(200, 3, 1e-5), 1L, Zelvo:::pair_alphabet(pair),
    function(done) seen <<- c(seen, done), 1L,
    PACKAGE = "Zelvo"
  )
  # The count of evaluations so far, from the first evaluation on, and
  # then at intervals of time (how many reports a fit makes depends on the
  # machine's speed; only their order does not).
  expect_identical(seen[1], 1)
  expect_true(all(diff(seen) > 0))
  expect_lte(max(seen), outcome$evaluations)
  rows <- numeric(0)
  long_a <- strrep(a, 4L)
  aligned <- .Call("zelvo_posterior_alignment", "TKF91", Zelvo:::as_residue_codes(long_a),
    Zelvo:::as_residue_codes(b), c(50, 0.01), 100, pair$matrix, pair$frequencies, "mea", 1, 5e7,
    Zelvo:::pair_alphabet(pair), function(done) rows <<- c(rows, done), NULL, NULL, NULL,
    PACKAGE = "Zelvo"
  )
  expect_true(length(rows) >= 2L && all(diff(rows) == 64))
  # Silenced, a call shows nothing, however soon cli would show a bar.
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  expect_silent(tkf_fit(a, b, "TKF92", progress = FALSE))
  expect_silent(tkf_align(long_a, b, "TKF92", distance = 50, mu = 0.01, r = 0.5, progress = FALSE))
  expect_error(tkf_fit(a, b, "TKF92", progress = NA), "`progress` must be TRUE or FALSE")
})

test_that("a substitution model given as `model` points to `subst`", {
  cases <- list(
    list(call = quote(tkf_fit("MKV", "MKA", model = "Dayhoff")), hint = "give it as `subst = dayhoff`"),
    list(call = quote(tkf_align("MKV", "MKA", "WAG", distance = 1, mu = 0.1)), hint = "`subst = wag`"),
    list(call = quote(tkf_distances(c("MKV", "MKA"), model = "cpREV", progress = FALSE)),
      hint = "read_paml_model\\(\\)"),
    list(call = quote(tkf_negloglik("MKV", "MKA", "GTR", 1, mu = 0.1)), hint = "nucleotide models")
  )
  for (case in cases) {
    expect_error(eval(case$call), paste0("is a substitution model, but `model` is the pair model.*", case$hint),
      label = deparse(case$call)
    )
  }
  expect_error(tkf_fit("MKV", "MKA", model = "TKF93"), "must be one of")
})

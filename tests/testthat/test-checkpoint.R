# Resumable distance runs: a run cut short keeps its finished pairs in the
# checkpoint file, and the rerun returns exactly the matrix of a run that was
# never stopped; the rerun takes the saved pairs from the file instead of
# fitting them again; a file from other arguments is refused with the
# differences named; a file that is no checkpoint is never overwritten.

gst_set <- function(n) {
  as_sequence_set(realdata_path("families", "gst", "gst_bb30014.fasta"))[seq_len(n)]
}

lysozymes <- function(n = 5, residues = 50) {
  s <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  lapply(s[seq_len(n)], function(x) x[seq_len(residues)])
}

# A chunk edited on purpose, with its checksum made to fit again, so that
# the checks behind the checksum are reached.
reseal <- function(chunk) {
  chunk$checksum <- Zelvo:::checkpoint_chunk_checksum(chunk)
  chunk
}

saved_pairs <- function(path) {
  length(unlist(lapply(readRDS(path)$chunks, `[[`, "rows")))
}

test_that("a run stopped by a time limit resumes to the uninterrupted matrix", {
  set <- gst_set(44)
  # The limit is a tenth of the uninterrupted run on this machine: the first
  # chunk (one pair) is kept long before it, the last pairs come long after.
  uninterrupted <- NULL
  limit <- limit_within(function() {
    # Twelve pairs of this set saturate, with a warning each run.
    uninterrupted <<- suppressWarnings(tkf_distances(set, mu = 0.002, threads = 1, progress = FALSE))
  })
  file <- tempfile(fileext = ".rds")
  expect_error({
    setTimeLimit(elapsed = limit, transient = TRUE)
    tkf_distances(set, mu = 0.002, threads = 1, progress = FALSE, checkpoint = file)
  }, "time limit")
  setTimeLimit()
  # Some of the 946 pairs were kept, not all.
  expect_true(file.exists(file))
  expect_gt(saved_pairs(file), 0)
  expect_lt(saved_pairs(file), 946)
  expect_message(
    resumed <- suppressWarnings(
      tkf_distances(set, mu = 0.002, threads = 3, progress = TRUE, checkpoint = file)
    ),
    "Taking [0-9]+ of 946 pairs from the checkpoint"
  )
  expect_identical(resumed, uninterrupted)
  expect_identical(saved_pairs(file), 946L)
  # Nothing but the checkpoint is left in its directory by the atomic writes.
  expect_identical(list.files(dirname(file), pattern = basename(file), all.files = TRUE),
                   basename(file))
})

test_that("socket workers stopped by a time limit keep their finished rounds", {
  skip_if_not_installed("BiocParallel")
  set <- gst_set(44)
  file <- tempfile(fileext = ".rds")
  # Two workers take the pairs in ten rounds; they fit the first round at
  # once and wait on every later one for longer than the limit, so the stop
  # comes either before the first round is back (on a slow machine) or after
  # it, never after the second.
  pairs <- list(first = seq_len(946), second = seq_len(946))
  first_round <- unlist(lapply(Zelvo:::split_pairs(pairs, 20)[1:2], `[[`, "rows"))
  stopped <- tryCatch({
    when_on_backend(function() setTimeLimit(elapsed = 3, transient = TRUE),
      with_waiting_workers(rows = first_round,
        tkf_distances(set, mu = 0.002, progress = FALSE, checkpoint = file,
                      BPPARAM = BiocParallel::SnowParam(2))
      )
    )
  }, error = function(e) e)
  setTimeLimit()
  expect_s3_class(stopped, "zelvo_stopped")
  kept <- if (file.exists(file)) saved_pairs(file) else 0L
  expect_match(conditionMessage(stopped), sprintf("The %d of 946 pairs fitted so far are kept", kept))
  expect_true(kept %in% c(0L, length(first_round)))
  # One pair of this set saturates, with a warning each time.
  resumed <- suppressWarnings(tkf_distances(set, mu = 0.002, threads = 4, progress = FALSE,
                                            checkpoint = file))
  expect_identical(resumed, suppressWarnings(tkf_distances(set, mu = 0.002, threads = 4,
                                                           progress = FALSE)))
})

test_that("a rerun takes the saved pairs from the file and fits only the missing ones", {
  s <- lysozymes()
  uninterrupted <- tkf_distances(s, mu = 0.002, progress = FALSE)
  file <- tempfile(fileext = ".rds")
  expect_identical(tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = file),
                   uninterrupted)
  record <- readRDS(file)
  pairs <- Zelvo:::pair_indices(length(s))
  # A rerun of a finished run reads every pair from the file: a value
  # altered in the file (and sealed with a new checksum) comes back as it is.
  altered <- record
  altered$chunks[[1]]$outcome$distance[1] <- 77
  altered$chunks[[1]] <- reseal(altered$chunks[[1]])
  saveRDS(altered, file)
  rerun <- tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = file, units = "PAM")
  first_row <- altered$chunks[[1]]$rows[1]
  expect_identical(as.vector(rerun)[first_row], 77)

  # A file with only some pairs, as a run killed midway leaves it: only the
  # missing pairs are fitted, and the matrix is the uninterrupted one.
  partial <- record
  stopifnot(identical(record$chunks[[1]]$rows, 1:10))
  partial$chunks <- list(Zelvo:::checkpoint_chunk(c(2L, 5L, 9L), pairs,
                                                  lapply(record$chunks[[1]]$outcome, `[`, c(2L, 5L, 9L))))
  saveRDS(partial, file)
  expect_identical(tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = file),
                   uninterrupted)
  expect_identical(sort(unlist(lapply(readRDS(file)$chunks, `[[`, "rows"))), 1:10)
  # The same through BiocParallel workers, with every parameter estimated.
  skip_if_not_installed("BiocParallel")
  all_file <- tempfile(fileext = ".rds")
  all_threads <- tkf_distances(s[1:4], "TKF92", "all", progress = FALSE)
  expect_identical(tkf_distances(s[1:4], "TKF92", "all", progress = FALSE, checkpoint = all_file,
                                 BPPARAM = BiocParallel::SnowParam(2)), all_threads)
})

test_that("a checkpoint from other arguments is refused, naming what differs", {
  s <- lysozymes()
  file <- tempfile(fileext = ".rds")
  tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = file)
  before <- tools::md5sum(file)
  changed_residue <- s
  changed_residue[[3]][7] <- (changed_residue[[3]][7] + 1L) %% 20L
  renamed <- stats::setNames(s, c("a", names(s)[-1]))
  cases <- list(
    list(args = list(s, mu = 0.003), error = "`mu` \\(0.002 in the file, 0.003 here\\)"),
    list(args = list(s, "TKF92", mu = 0.002, r = 0.5),
         error = "`model` \\(\"TKF91\" in the file, \"TKF92\" here\\); `r` \\(none in the file, 0.5 here\\)"),
    list(args = list(s, estimate = "all"), error = "`estimate`.*`mu` \\(0.002 in the file, none here\\)"),
    list(args = list(s, mu = 0.002, expected_length = 60), error = "`expected_length`"),
    list(args = list(s, mu = 0.002, subst = jtt), error = "the substitution model \\(`subst`\\)"),
    list(args = list(s[-5], mu = 0.002), error = "the number of sequences \\(5 in the file, 4 here\\)"),
    list(args = list(changed_residue, mu = 0.002),
         error = sprintf("the residues of sequence '%s'", names(s)[3])),
    list(args = list(renamed, mu = 0.002), error = sprintf("sequence names \\('%s' in the file, 'a' here\\)",
                                                          names(s)[1]))
  )
  for (case in cases) {
    expect_error(do.call(tkf_distances, c(case$args, list(progress = FALSE, checkpoint = file))),
                 case$error, label = case$error)
  }
  expect_identical(tools::md5sum(file), before)
  # A changed parameter is named once, in the user's terms, not as the
  # vector of values the native fits take.
  only_mu <- tryCatch(tkf_distances(s, mu = 0.003, progress = FALSE, checkpoint = file),
                      error = conditionMessage)
  expect_match(only_mu, "other arguments: `mu` \\(0.002 in the file, 0.003 here\\)\\. Give")
  # The units and the way the pairs are run are no part of it.
  expect_silent(tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = file, units = "PAM",
                              threads = 1))
})

test_that("a file that is not a checkpoint, or a bad path, is refused and left alone", {
  s <- lysozymes(3)
  text_file <- tempfile(fileext = ".txt")
  writeLines("my notes", text_file)
  other_data <- tempfile(fileext = ".rds")
  saveRDS(list(a = 1), other_data)
  cases <- list(
    list(checkpoint = text_file, error = "is not a Zelvo distance checkpoint .*cannot be read"),
    list(checkpoint = other_data, error = "is not a Zelvo distance checkpoint \\(it holds other data\\)"),
    list(checkpoint = file.path(tempdir(), "no-such-dir", "c.rds"), error = "does not exist"),
    list(checkpoint = tempdir(), error = "is a directory"),
    list(checkpoint = "/proc/zelvo.rds", error = "cannot write files in '/proc'"),
    list(checkpoint = c("a", "b"), error = "`checkpoint` must be NULL or the path"),
    list(checkpoint = NA_character_, error = "`checkpoint` must be NULL or the path"),
    list(checkpoint = 1, error = "`checkpoint` must be NULL or the path"),
    list(checkpoint = "", error = "`checkpoint` must be NULL or the path")
  )
  sums <- tools::md5sum(c(text_file, other_data))
  for (case in cases) {
    expect_error(tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = case$checkpoint),
                 case$error, label = case$error)
  }
  expect_identical(tools::md5sum(c(text_file, other_data)), sums)
})

test_that("a checkpoint whose contents do not fit together is refused, naming the chunk", {
  s <- lysozymes()
  file <- tempfile(fileext = ".rds")
  uninterrupted <- tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = file)
  record <- readRDS(file)
  pairs <- Zelvo:::pair_indices(length(s))
  # Two chunks, as a run in rounds leaves them.
  whole <- record$chunks[[1]]
  in_two <- function(a, b) {
    list(Zelvo:::checkpoint_chunk(a, pairs, lapply(whole$outcome, `[`, a)),
         Zelvo:::checkpoint_chunk(b, pairs, lapply(whole$outcome, `[`, b)))
  }
  with_chunks <- function(chunks) `[[<-`(record, "chunks", chunks)
  short <- in_two(1:6, 7:10)
  short[[2]]$outcome <- lapply(short[[2]]$outcome, `[`, -1L)
  short[[2]] <- reseal(short[[2]])
  duplicated_pair <- in_two(1:6, 6:10)
  out_of_range <- in_two(1:6, 7:10)
  out_of_range[[2]]$rows[4] <- 11L
  out_of_range[[2]] <- reseal(out_of_range[[2]])
  other_sequences <- in_two(1:6, 7:10)
  other_sequences[[1]]$first[2] <- 3L
  other_sequences[[1]] <- reseal(other_sequences[[1]])
  edited <- in_two(1:6, 7:10)
  edited[[2]]$outcome$distance[3] <- edited[[2]]$outcome$distance[3] * 1.01
  wrong_checksum <- in_two(1:6, 7:10)
  wrong_checksum[[1]]$checksum <- "0123456789abcdef0123456789abcdef"
  edited_total <- record
  edited_total$total <- 11
  cases <- list(
    list(record = with_chunks(short), error = "chunk 2 of 2 holds 4 pairs but fits of 3"),
    list(record = with_chunks(duplicated_pair), error = "chunk 2 of 2 holds pair 6, which chunk 1 holds too"),
    list(record = with_chunks(out_of_range), error = "chunk 2 of 2 holds pair 11, but the set has 10 pairs"),
    list(record = with_chunks(other_sequences), error = "chunk 1 of 2 names other sequences"),
    list(record = with_chunks(edited), error = "chunk 2 of 2 does not match the checksum saved with it"),
    list(record = with_chunks(wrong_checksum), error = "chunk 1 of 2 does not match the checksum"),
    list(record = edited_total, error = "its arguments and size do not match the checksum")
  )
  for (case in cases) {
    saveRDS(case$record, file)
    bytes <- readBin(file, "raw", file.size(file))
    expect_error(tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = file),
                 paste0("cannot be used: ", case$error, ".*left as it is"), label = case$error)
    expect_identical(readBin(file, "raw", file.size(file) + 1L), bytes, label = case$error)
  }
  # The same chunks untouched are taken as they are.
  saveRDS(with_chunks(in_two(1:6, 7:10)), file)
  expect_identical(tkf_distances(s, mu = 0.002, progress = FALSE, checkpoint = file), uninterrupted)
})

# Distance runs whose results live on disk, in an HDF5 file, for sets too
# large for a `dist` in memory (n sequences make n (n - 1) / 2 pairs: 5 x 10^9
# for 100,000 sequences).
#
# The work is cut into blocks of whole rows of the upper triangle (row i
# holds the pairs (i, j), j > i), each of about `block_pairs` pairs, fixed
# when the file is made. A block is fitted, then written, and only then
# marked finished; the same file is the checkpoint, and a rerun fits the
# blocks not yet marked. The R session holds one block at a time (its fits
# and a buffer of its rows), whatever the number of sequences.
#
# The file:
#   format, version   what the file is;
#   fingerprint       the serialised record of everything a pair's fit
#                     depends on (as for checkpoints), as bytes;
#   labels            the sequence names;
#   blocks            one row per block: its first and last row of the
#                     triangle (1-based) and the number of its first pair in
#                     the order of a dist;
#   finished          1 for each block written, else 0;
#   distance,         n x n matrices in PAM units (symmetric, 0 on the
#   variance          diagonal, NA where not yet fitted), read in blocks by
#                     HDF5Array;
#   fits/<column>     the fit records, one value per pair in the order of a
#                     dist; `bound` coded 0 (none), 1 (lower), 2 (upper),
#                     `message` and `error` as numbers into the block's
#                     dictionary texts/b<k> (0 for none).
# A block's rows i..i' fill the rectangle [i..i', i..n] of the matrices and,
# transposed, [i..n, i..i']: two plain writes, no reading back.

distance_file_format <- "Zelvo distance file"
distance_file_version <- 1L

# Pairs a block holds, by default: its fits (about 200 bytes a pair in R)
# and its buffers stay within a few hundred megabytes.
default_block_pairs <- 250000L

output_block_pairs <- function() {
  size <- getOption("zelvo.output_block_pairs", default_block_pairs)
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 1) {
    stop("The option zelvo.output_block_pairs must be a positive whole number.", call. = FALSE)
  }
  as.integer(size)
}

check_output_path <- function(output, checkpoint) {
  if (is.null(output)) {
    return(NULL)
  }
  if (!is.null(checkpoint)) {
    stop("Give `output` or `checkpoint`, not both: the output file is the run's checkpoint.",
      call. = FALSE
    )
  }
  for (package in c("rhdf5", "HDF5Array")) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop(sprintf("`output` needs the %s package, which is not installed.", package),
        call. = FALSE
      )
    }
  }
  path <- tryCatch(check_checkpoint_path(output), error = function(e) {
    stop(sub("^`checkpoint`", "`output`", conditionMessage(e)), call. = FALSE)
  })
  path
}

# Rows 1..n-1 of the triangle cut into blocks of about `size` pairs.
triangle_blocks <- function(n, size) {
  rows <- seq_len(n - 1L)
  pairs_in_row <- n - rows
  before <- cumsum(c(0, pairs_in_row))[rows] # pairs before row i
  block <- floor(before / size) + 1
  first_row <- as.integer(tapply(rows, block, min))
  last_row <- as.integer(tapply(rows, block, max))
  cbind(first_row = first_row, last_row = last_row, first_pair = before[first_row] + 1)
}

# The pairs (0-based) of rows a..b, in the order of a dist.
block_pairs <- function(n, a, b) {
  rows <- a:b
  list(
    first = rep.int(rows - 1L, n - rows),
    second = sequence(n - rows, from = rows + 1L) - 1L
  )
}

# Opens (or makes) the file of a run and returns its state: the blocks and
# which of them are finished. A file that is not ours is left alone, one of
# a run with other arguments is an error that names them.
open_distance_file <- function(path, fingerprint, labels) {
  n <- length(labels)
  if (!file.exists(path)) {
    create_distance_file(path, fingerprint, labels)
  }
  saved <- read_distance_file_header(path)
  refuse_other_arguments("output file", path, saved$fingerprint, fingerprint)
  check_distance_file_blocks(saved, n, path)
  saved$path <- path
  # Names the run in part files, which must not be taken into another.
  saved$fingerprint_hash <- object_hash(fingerprint)
  saved
}

create_distance_file <- function(path, fingerprint, labels) {
  n <- length(labels)
  blocks <- triangle_blocks(n, output_block_pairs())
  # Written under another name and renamed when complete, so that a file
  # at `path` always has its header.
  temporary <- temporary_beside(path)
  on.exit(if (file.exists(temporary)) unlink(temporary))
  rhdf5::h5createFile(temporary)
  rhdf5::h5write(distance_file_format, temporary, "format")
  rhdf5::h5write(distance_file_version, temporary, "version")
  rhdf5::h5write(serialize(fingerprint, NULL), temporary, "fingerprint")
  rhdf5::h5write(labels, temporary, "labels")
  rhdf5::h5write(blocks, temporary, "blocks")
  rhdf5::h5write(integer(nrow(blocks)), temporary, "finished")
  side <- min(n, 256L)
  for (name in c("distance", "variance")) {
    rhdf5::h5createDataset(temporary, name, c(n, n),
      storage.mode = "double", chunk = c(side, side), level = 0, fillValue = NA_real_
    )
  }
  rhdf5::h5createGroup(temporary, "fits")
  rhdf5::h5createGroup(temporary, "texts")
  # Dimension names where HDF5Array looks for them.
  HDF5Array::h5writeDimnames(list(labels, labels), temporary, "distance")
  HDF5Array::h5writeDimnames(list(labels, labels), temporary, "variance")
  rhdf5::h5closeAll()
  if (!file.rename(temporary, path)) {
    stop(sprintf("`output`: could not write '%s'.", path), call. = FALSE)
  }
}

is_distance_file <- function(path) {
  requireNamespace("rhdf5", quietly = TRUE) &&
    isTRUE(tryCatch(rhdf5::H5Fis_hdf5(path), error = function(e) FALSE))
}

# The MD5 of a serialised object, through a temporary file (tools::md5sum
# reads files).
object_hash <- function(object) {
  file <- tempfile()
  on.exit(unlink(file))
  writeBin(serialize(object, NULL), file)
  unname(tools::md5sum(file))
}

read_distance_file_header <- function(path) {
  not_ours <- function(why) {
    stop(sprintf(
      paste(
        "`output`: the file '%s' exists but is not a Zelvo distance file (%s);",
        "it has been left as it is. Give the path of a new file or of a Zelvo distance file."
      ),
      path, why
    ), call. = FALSE)
  }
  if (!isTRUE(tryCatch(rhdf5::H5Fis_hdf5(path), error = function(e) FALSE))) {
    not_ours("it is not an HDF5 file")
  }
  read <- function(name) {
    tryCatch(rhdf5::h5read(path, name), error = function(e) NULL, warning = function(w) NULL)
  }
  if (!identical(as.character(read("format")), distance_file_format)) {
    not_ours("it holds other data")
  }
  version <- read("version")
  if (!identical(as.integer(version), distance_file_version)) {
    not_ours(sprintf("it is of format version %s, this Zelvo writes %d",
      format(version), distance_file_version))
  }
  fingerprint <- tryCatch(unserialize(as.raw(read("fingerprint"))), error = function(e) NULL)
  blocks <- read("blocks")
  finished <- read("finished")
  if (!is.list(fingerprint) || is.null(blocks) || is.null(finished)) {
    not_ours("it is incomplete")
  }
  list(fingerprint = fingerprint, blocks = blocks, finished = as.vector(finished))
}

# The blocks must cut rows 1..n-1 into consecutive runs, each once, with
# the right first pairs, and every block be marked 0 or 1: anything else
# is a damaged file, never silently mended.
check_distance_file_blocks <- function(saved, n, path) {
  blocks <- saved$blocks
  finished <- saved$finished
  damaged <- function(why) {
    stop(sprintf(
      "`output`: the file '%s' is damaged (%s); it has been left as it is. Delete it to start again.",
      path, why
    ), call. = FALSE)
  }
  if (!is.matrix(blocks) || ncol(blocks) != 3L || nrow(blocks) < 1L || anyNA(blocks) ||
    any(blocks != round(blocks))) {
    damaged("its table of blocks is not a table of whole numbers")
  }
  first <- blocks[, 1]
  last <- blocks[, 2]
  if (any(first < 1) || any(last > n - 1) || any(last < first)) {
    damaged(sprintf("a block's rows fall outside rows 1 to %d", n - 1L))
  }
  if (first[1] != 1 || last[length(last)] != n - 1 ||
    any(first[-1] != last[-length(last)] + 1)) {
    damaged("its blocks overlap, repeat rows or leave rows out")
  }
  expected_first_pair <- (first - 1) * n - (first - 1) * first / 2 + 1
  if (any(blocks[, 3] != expected_first_pair)) {
    damaged("its blocks' first pairs do not match their rows")
  }
  if (length(finished) != nrow(blocks) || anyNA(finished) || !all(finished %in% c(0, 1))) {
    damaged("its marks of finished blocks are not one 0 or 1 per block")
  }
}

# Fits the unfinished blocks and writes each: on the threads one block at a
# time, or on a back end (fit_blocks_on_backend()).
fit_pairs_to_file <- function(job, labels, path, threads, BPPARAM, progress, units) {
  fingerprint <- checkpoint_fingerprint(job, labels)
  state <- open_distance_file(path, fingerprint, labels)
  n <- length(labels)
  total <- n * (n - 1) / 2
  todo <- which(state$finished == 0)
  block_size <- function(k) {
    rows <- state$blocks[k, 1]:state$blocks[k, 2]
    sum(n - rows)
  }
  if (progress && length(todo) < nrow(state$blocks)) {
    message(sprintf(
      "Taking %d of %d blocks of pairs from the output file '%s'.",
      nrow(state$blocks) - length(todo), nrow(state$blocks), path
    ))
  }
  if (length(todo) > 0L) {
    if (progress) {
      cli::cli_progress_bar(
        name = "Fitting pairs", total = total,
        format = "{cli::pb_name} {cli::pb_bar} {cli::pb_current}/{cli::pb_total} | ETA {cli::pb_eta}"
      )
      done <- total - sum(vapply(todo, block_size, 1))
      cli::cli_progress_update(set = done)
    }
    written <- function(k) {
      if (progress) {
        done <<- done + block_size(k)
        cli::cli_progress_update(set = done)
      }
    }
    if (is.null(BPPARAM)) {
      for (k in todo) {
        pairs <- block_pairs(n, state$blocks[k, 1], state$blocks[k, 2])
        write_distance_block(state, k, pairs, fit_pair_chunk(job, pairs$first, pairs$second, threads),
          labels, job
        )
        written(k)
      }
    } else {
      fit_blocks_on_backend(state, todo, job, labels, BPPARAM, written)
    }
    if (progress) cli::cli_progress_done()
  }
  warn_about_file_fits(path, labels, job, units)
  distance_file_matrix(path, units)
}

# The blocks on a BiocParallel back end, as many at a time as it has
# workers. Each job saves its block's fits as a part file beside the output
# (in <output>.parts/, which must be on a file system the workers share, as
# the batchtools registry must) and returns only its name; this session then
# writes the parts into the file one at a time and deletes them, so that it
# holds one block, however many workers there are. Parts left by a session
# that stopped after its jobs finished are written on the next run instead
# of being fitted again.
fit_blocks_on_backend <- function(state, todo, job, labels, BPPARAM, written) {
  n <- length(labels)
  parts <- paste0(state$path, ".parts")
  dir.create(parts, showWarnings = FALSE)
  part_of <- function(k) file.path(parts, sprintf("block-%d.rds", k))
  merge_part <- function(k) {
    pairs <- block_pairs(n, state$blocks[k, 1], state$blocks[k, 2])
    part <- tryCatch(readRDS(part_of(k)), error = function(e) NULL, warning = function(w) NULL)
    usable <- is.list(part) && identical(part$block, as.integer(k)) &&
      identical(part$fingerprint, state$fingerprint_hash) && is.list(part$outcome) &&
      all(lengths(part$outcome) == length(pairs$first))
    unlink(part_of(k))
    if (!usable) {
      return(FALSE)
    }
    write_distance_block(state, k, pairs, part$outcome, labels, job)
    written(k)
    TRUE
  }
  left_over <- todo[file.exists(part_of(todo))]
  merged <- vapply(left_over, merge_part, TRUE)
  todo <- setdiff(todo, left_over[merged])

  started_here <- !BiocParallel::bpisup(BPPARAM)
  if (started_here) on.exit(finish_backend(BPPARAM), add = TRUE)
  zelvo <- asNamespace("Zelvo")
  job$zelvo_version <- format(getNamespaceVersion(zelvo))
  job$zelvo_path <- getNamespaceInfo(zelvo, "path")
  rounds <- split(todo, ceiling(seq_along(todo) / BiocParallel::bpnworkers(BPPARAM)))
  run_on_backend(BPPARAM, started_here = started_here, {
    if (started_here) start_backend(BPPARAM)
    for (round in rounds) {
      tasks <- lapply(round, function(k) {
        c(block_pairs(n, state$blocks[k, 1], state$blocks[k, 2]),
          list(block = as.integer(k), part = part_of(k), fingerprint = state$fingerprint_hash)
        )
      })
      with_session_libraries(BiocParallel::bplapply(tasks, part_worker,
        fit = biocparallel_worker, job = job, library_paths = session_libraries(),
        BPPARAM = BPPARAM
      ))
      for (k in round) {
        if (!merge_part(k)) {
          stop(sprintf("The job of block %d left no readable part in '%s'.", k, parts),
            call. = FALSE
          )
        }
      }
    }
  })
  if (length(list.files(parts)) == 0L) unlink(parts, recursive = TRUE)
  invisible()
}

# What a job runs: the fits of its block (by `fit`, the worker function of
# the back ends), saved as a part under a temporary name and renamed when
# complete. Its environment is the base namespace, as for `fit`.
part_worker <- function(task, fit, job, library_paths) {
  outcome <- fit(task, job, library_paths)
  temporary <- paste0(task$part, ".tmp")
  saveRDS(list(block = task$block, fingerprint = task$fingerprint, outcome = outcome), temporary)
  file.rename(temporary, task$part)
  task$part
}
environment(part_worker) <- baseenv()

# Writes one block: the rectangle of its rows and its transpose into both
# matrices, its fit records, its dictionary of texts; then marks it.
write_distance_block <- function(state, k, pairs, outcome, labels, job) {
  n <- length(labels)
  a <- state$blocks[k, 1]
  b <- state$blocks[k, 2]
  fits <- pair_fits_table(outcome, pairs, labels, job, "PAM")
  rows <- pairs$first + 1L - a + 1L
  columns <- pairs$second + 1L - a + 1L
  square <- pairs$second + 1L <= b
  fill <- function(values) {
    buffer <- matrix(NA_real_, b - a + 1L, n - a + 1L)
    buffer[cbind(rows, columns)] <- values
    buffer[cbind(columns[square], rows[square])] <- values[square]
    buffer[cbind(seq_len(b - a + 1L), seq_len(b - a + 1L))] <- 0
    buffer
  }
  file <- rhdf5::H5Fopen(state$path)
  on.exit(rhdf5::H5Fclose(file), add = TRUE)
  for (name in c("distance", "variance")) {
    buffer <- fill(if (name == "distance") fits$distance else fits$se^2)
    rhdf5::h5writeDataset(buffer, file, name, index = list(a:b, a:n))
    rhdf5::h5writeDataset(t(buffer), file, name, index = list(a:n, a:b))
    # Row n has no pairs of its own; its diagonal goes with the last block.
    if (b == n - 1L) rhdf5::h5writeDataset(matrix(0), file, name, index = list(n, n))
  }
  first_pair <- state$blocks[k, 3]
  where <- list(seq.int(first_pair, length.out = nrow(fits)))
  total <- n * (n - 1) / 2
  texts <- unique(stats::na.omit(c(fits$message, fits$error)))
  records <- fits[setdiff(names(fits), c("seq1", "seq2", "at_bound", "saturated", "likely_cause"))]
  records$bound <- match(records$bound, c("lower", "upper"), nomatch = 0L)
  records$converged <- as.integer(records$converged)
  records$message <- match(records$message, texts, nomatch = 0L)
  records$error <- match(records$error, texts, nomatch = 0L)
  for (name in names(records)) {
    dataset <- paste0("fits/", name)
    if (!rhdf5::H5Lexists(file, dataset)) {
      rhdf5::h5createDataset(file, dataset, total,
        storage.mode = storage.mode(records[[name]]),
        chunk = min(total, 65536), level = 1
      )
    }
    rhdf5::h5writeDataset(records[[name]], file, dataset, index = where)
  }
  text_name <- paste0("texts/b", k)
  if (rhdf5::H5Lexists(file, text_name)) rhdf5::h5delete(file, text_name)
  rhdf5::h5write(if (length(texts) > 0L) texts else "", file, text_name)
  rhdf5::h5writeDataset(1L, file, "finished", index = list(k))
  invisible()
}

# The matrix of distances in the file, read in blocks; in substitutions per
# site it is the file's PAM matrix scaled, lazily.
distance_file_matrix <- function(path, units = c("substitutions", "PAM"), name = "distance") {
  units <- match.arg(units)
  matrix <- HDF5Array::HDF5Array(path, name)
  scale <- if (units == "PAM") 1 else substitutions_per_site_per_pam
  if (name == "variance") scale <- scale^2
  if (scale == 1) matrix else matrix * scale
}

# The pairs of note (failed, on a bound, not converged), counted block by
# block from the file, in one warning. (The warnings of a run in memory name
# the pairs; here there may be millions of them, and tkf_file_fits() reads
# their records.)
warn_about_file_fits <- function(path, labels, job, units) {
  header <- read_distance_file_header(path)
  n <- length(labels)
  counts <- c(failed = 0, lower = 0, upper = 0, unconverged = 0)
  for (k in seq_len(nrow(header$blocks))) {
    first_pair <- header$blocks[k, 3]
    count <- sum(n - (header$blocks[k, 1]:header$blocks[k, 2]))
    where <- list(seq.int(first_pair, length.out = count))
    bound <- rhdf5::h5read(path, "fits/bound", index = where)
    failed <- rhdf5::h5read(path, "fits/error", index = where) != 0
    converged <- rhdf5::h5read(path, "fits/converged", index = where) == 1
    counts <- counts + c(
      sum(failed), sum(bound == 1 & !failed), sum(bound == 2 & !failed),
      sum(!converged & bound == 0 & !failed)
    )
  }
  if (all(counts == 0)) {
    return(invisible())
  }
  parts <- c(
    failed = "could not be fitted (NA distances)",
    lower = "have the distance at the lower end of the estimation range (as alike as the model allows)",
    upper = "have the distance at the upper end (saturated: their distances are only bounded below)",
    unconverged = "did not converge"
  )
  shown <- counts > 0
  warning(sprintf(
    "Of %s pairs, %s. Their records: tkf_file_fits(\"%s\", pairs), columns error, bound and message.",
    format(n * (n - 1) / 2, big.mark = ","),
    paste(sprintf("%s %s", format(counts[shown], big.mark = ","), parts[shown]), collapse = "; "),
    path
  ), call. = FALSE)
}

# The sequence numbers (1-based) of pairs given by their numbers in the
# order of a dist.
pair_from_number <- function(p, n) {
  # Row i starts after (i - 1) n - i (i - 1) / 2 pairs.
  i <- floor(((2 * n - 1) - sqrt((2 * n - 1)^2 - 8 * (p - 1))) / 2) + 1
  start <- (i - 1) * n - i * (i - 1) / 2
  # Rounding at the ends of rows.
  i <- ifelse(p <= start, i - 1, i)
  start <- (i - 1) * n - i * (i - 1) / 2
  i <- ifelse(p > start + (n - i), i + 1, i)
  start <- (i - 1) * n - i * (i - 1) / 2
  list(first = as.integer(i), second = as.integer(p - start + i))
}

pair_number <- function(i, j, n) {
  lo <- pmin(i, j)
  hi <- pmax(i, j)
  (lo - 1) * n - lo * (lo - 1) / 2 + (hi - lo)
}

#' Read the fits of a distance run kept in a file
#'
#' The table of fits that [tkf_distances()] attaches to a `dist`, for a run
#' whose results were written to an HDF5 file (`output`): for the pairs
#' given by number (in the order of a `dist`), or for every pair among a
#' subset of the sequences.
#'
#' @param x The file's path, or the matrix [tkf_distances()] returned.
#' @param pairs Pair numbers in the order of a `dist` (1 for the first
#'   sequence with the second, and so on), or `NULL`.
#' @param subset With `pairs = NULL`: the sequences (numbers or names)
#'   whose pairs are read; `NULL` for all, which for a large set is a large
#'   table.
#' @param units `"substitutions"` or `"PAM"`, the units of `distance` and
#'   `se`.
#' @return A data frame with the columns of `attr(d, "fits")`, one row per
#'   pair, in the order asked; pairs not yet fitted have `NA` distances and
#'   records.
#' @seealso [tkf_subset_dist()] for the distances of a subset as a `dist`.
#' @export
tkf_file_fits <- function(x, pairs = NULL, subset = NULL,
                          units = c("substitutions", "PAM")) {
  units <- match.arg(units)
  path <- distance_file_path(x)
  labels <- as.character(rhdf5::h5read(path, "labels"))
  n <- length(labels)
  header <- read_distance_file_header(path)
  if (is.null(pairs)) {
    chosen <- subset_numbers(subset, labels)
    grid <- utils::combn(chosen, 2)
    pairs <- pair_number(grid[1, ], grid[2, ], n)
  } else if (!is.numeric(pairs) || anyNA(pairs) || any(pairs < 1) ||
    any(pairs > n * (n - 1) / 2) || any(pairs != round(pairs))) {
    stop(sprintf("`pairs` must be pair numbers from 1 to %s.", format(n * (n - 1) / 2)),
      call. = FALSE
    )
  }
  ij <- pair_from_number(pairs, n)
  fingerprint <- header$fingerprint
  scale <- if (units == "PAM") 1 else substitutions_per_site_per_pam
  file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
  on.exit(rhdf5::H5Fclose(file), add = TRUE)
  read_points <- function(column) {
    name <- paste0("fits/", column)
    # Sorted reads, put back in the order asked.
    ranks <- order(pairs)
    values <- rhdf5::h5read(file, name, index = list(pairs[ranks]))
    as.vector(values)[order(ranks)]
  }
  listing <- rhdf5::h5ls(file)
  columns <- listing$name[listing$group == "/fits"]
  records <- lapply(stats::setNames(columns, columns), read_points)
  fits <- data.frame(
    seq1 = labels[ij$first], seq2 = labels[ij$second],
    distance = records$distance * scale, se = records$se * scale,
    stringsAsFactors = FALSE
  )
  block_of <- findInterval(pairs, header$blocks[, 3])
  text <- function(codes) {
    out <- rep(NA_character_, length(codes))
    for (k in unique(block_of[codes > 0])) {
      dictionary <- as.character(rhdf5::h5read(file, paste0("texts/b", k)))
      these <- block_of == k & codes > 0
      out[these] <- dictionary[codes[these]]
    }
    out
  }
  order_of <- c(
    model_parameters[[fingerprint$model]][-1],
    paste0("se_", model_parameters[[fingerprint$model]][-1]),
    "gamma_shape", "se_gamma_shape", "negloglik", "iterations", "evaluations"
  )
  for (name in intersect(order_of, columns)) fits[[name]] <- records[[name]]
  unfitted <- header$finished[block_of] == 0
  fits$converged <- records$converged == 1L & !unfitted
  fits$bound <- c(NA_character_, "lower", "upper")[records$bound + 1L]
  fits$at_bound <- !is.na(fits$bound)
  fits$message <- text(records$message)
  fits$error <- text(records$error)
  fits <- flag_saturated_pairs(fits, list(first = ij$first - 1L, second = ij$second - 1L),
    fingerprint$sequences
  )
  fits[unfitted, setdiff(names(fits), c("seq1", "seq2", "converged", "at_bound"))] <- NA
  rownames(fits) <- NULL
  as_fits_table(fits, units)
}

distance_file_path <- function(x) {
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    return(normalizePath(x, mustWork = TRUE))
  }
  if (inherits(x, "DelayedArray")) {
    path <- unique(unlist(DelayedArray::seedApply(x, HDF5Array::path)))
    if (length(path) == 1L) {
      return(path)
    }
  }
  stop("`x` must be the path of a Zelvo distance file or the matrix tkf_distances() returned.",
    call. = FALSE
  )
}

subset_numbers <- function(subset, labels) {
  n <- length(labels)
  if (is.null(subset)) {
    return(seq_len(n))
  }
  numbers <- if (is.character(subset)) match(subset, labels) else subset
  if (!is.numeric(numbers) || anyNA(numbers) || any(numbers < 1) || any(numbers > n) ||
    any(numbers != round(numbers)) || anyDuplicated(numbers) || length(numbers) < 2L) {
    stop(sprintf(
      "`subset` must name at least two different sequences of the set, by name or number (1 to %d).",
      n
    ), call. = FALSE)
  }
  as.integer(numbers)
}

#' The distances of a subset of a large set, as a `dist`
#'
#' Reads the distances among some of the sequences of a run kept in an HDF5
#' file (see `output` in [tkf_distances()]) into a `dist` for
#' [ape::nj()], [stats::hclust()] and the like. Only the rows of the subset
#' are read.
#'
#' @param x The matrix [tkf_distances()] returned with `output`, or the
#'   file's path (then `units` applies).
#' @param subset The sequences, by number or name (at least two); `NULL`
#'   for all of them, for sets whose `dist` fits in memory.
#' @param units With a path: `"substitutions"` or `"PAM"`.
#' @return A `dist` labelled with the sequence names, with the attribute
#'   `variance` (the variances of the distances, in the same order).
#' @examples
#' fasta <- system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo")
#' if (nzchar(fasta) && requireNamespace("HDF5Array", quietly = TRUE)) {
#'   file <- tempfile(fileext = ".h5")
#'   m <- tkf_distances(fasta, mu = 0.001, threads = 2, progress = FALSE, output = file)
#'   d <- tkf_subset_dist(m, 1:4)
#'   round(d, 3)
#' }
#' @export
tkf_subset_dist <- function(x, subset = NULL, units = c("substitutions", "PAM")) {
  units <- match.arg(units)
  path <- distance_file_path(x)
  matrix <- if (is.character(x)) distance_file_matrix(path, units) else x
  labels <- rownames(matrix)
  chosen <- subset_numbers(subset, labels)
  # The rows of the file: `x` may itself be a part of the file's matrix.
  in_file <- match(labels[chosen], as.character(rhdf5::h5read(path, "labels")))
  values <- as.matrix(matrix[chosen, chosen, drop = FALSE])
  pam <- as.matrix(HDF5Array::HDF5Array(path, "distance")[in_file, in_file, drop = FALSE])
  # The variances in the units of `x`: the square of the ratio of its
  # values to the file's PAM values (1 or 0.01, unless `x` was rescaled).
  positive <- is.finite(pam) & pam > 0 & is.finite(values)
  ratio <- if (any(positive)) {
    stats::median(values[positive] / pam[positive])
  } else if (is.character(x) && units == "substitutions") {
    substitutions_per_site_per_pam
  } else {
    1
  }
  variance <- as.matrix(HDF5Array::HDF5Array(path, "variance")[in_file, in_file, drop = FALSE]) *
    ratio^2
  d <- stats::as.dist(values)
  attr(d, "variance") <- variance[lower.tri(variance)]
  attr(d, "Labels") <- labels[chosen]
  d
}

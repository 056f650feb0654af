# Resumable distance runs. A run with `checkpoint = "file"` keeps the fits
# of the pairs it has finished in that file; a later run with the same file
# and the same arguments fits only the pairs that are missing and returns
# the matrix an uninterrupted run returns (each pair's fit depends only on
# its two sequences and the arguments, never on which pairs ran with it).
#
# The file is an R data file (saveRDS) holding a plain record:
#   format, version   what the file is;
#   fingerprint       everything a pair's fit depends on: the coded
#                     sequences and their names, the model, the fixed
#                     parameters, the substitution model and the Zelvo
#                     version;
#   total             the number of pairs of the set;
#   checksum          the MD5 sum of the fingerprint and the total;
#   chunks            a list of finished chunks, each list(rows, first,
#                     second, outcome, checksum): the pair numbers (in the
#                     order of the dist object), the two sequences of each
#                     pair, the native routine's columns for those pairs and
#                     the MD5 sum of these four.
# Everything read back is checked before it is used: the checksums, and
# that every chunk's rows, pairs and columns agree, that no pair is in two
# chunks and none lies outside the set. A file edited by hand, or damaged,
# would otherwise put distances on the wrong pairs without a word; it is an
# error naming the chunk instead, and the file is left as it is.
# It is rewritten whole after finished chunks, into a temporary file in the
# same directory that is then renamed over the old one: a rename within one
# file system is atomic, so a run killed at any moment leaves either the old
# file or the new one, never half of one.

checkpoint_format <- "Zelvo distance checkpoint"
checkpoint_version <- 2L

check_checkpoint_path <- function(checkpoint) {
  if (is.null(checkpoint)) {
    return(NULL)
  }
  if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
    !nzchar(checkpoint)) {
    stop("`checkpoint` must be NULL or the path of a file, as one string.", call. = FALSE)
  }
  if (nchar(checkpoint, type = "bytes") > 4000L) {
    stop("`checkpoint`: the path is longer than file systems allow.", call. = FALSE)
  }
  refuse <- function(e) {
    message <- conditionMessage(e)
    if (!startsWith(message, "`checkpoint`")) {
      message <- sprintf("`checkpoint`: cannot use the path '%s' (%s).", checkpoint, message)
    }
    stop(message, call. = FALSE)
  }
  tryCatch(usable_checkpoint_path(checkpoint), error = refuse, warning = refuse)
}

usable_checkpoint_path <- function(checkpoint) {
  directory <- dirname(checkpoint)
  if (!dir.exists(directory)) {
    stop(sprintf(
      "`checkpoint`: the directory '%s' does not exist; create it first.", directory
    ), call. = FALSE)
  }
  if (dir.exists(checkpoint)) {
    stop(sprintf("`checkpoint`: '%s' is a directory; give the path of a file.", checkpoint),
      call. = FALSE
    )
  }
  path <- file.path(normalizePath(directory, mustWork = TRUE), basename(checkpoint))
  # Found out now rather than after the first hour of fits.
  writable <- suppressWarnings(tryCatch(
    {
      probe <- temporary_beside(path)
      on.exit(unlink(probe))
      file.create(probe)
    },
    error = function(e) FALSE
  ))
  if (!isTRUE(writable)) {
    stop(sprintf(
      "`checkpoint`: cannot write files in '%s' (the file and its temporary copy go there).",
      dirname(path)
    ), call. = FALSE)
  }
  path
}

# A temporary file in the directory of `path`, so that renaming it over
# `path` stays within one file system.
temporary_beside <- function(path) {
  tempfile(paste0(".", substr(basename(path), 1L, 100L), "-"), tmpdir = dirname(path),
    fileext = ".part"
  )
}

# What a pair's fit depends on. The job's fields are the arguments of the
# native fits; the labels name the pairs; the version stands for the code.
checkpoint_fingerprint <- function(job, labels) {
  c(job[setdiff(names(job), c("zelvo_version", "zelvo_path"))], list(
    labels = labels, zelvo_version = format(utils::packageVersion("Zelvo"))
  ))
}

# Opens the checkpoint at `path` for a run of the pairs `pairs$first[k]`,
# `pairs$second[k]`: the record in the file, or a new empty one. A file that
# is not a checkpoint is never overwritten; one written with other arguments
# is an error that lists them; one whose chunks do not fit the set is an
# error naming the chunk.
open_checkpoint <- function(path, fingerprint, pairs) {
  state <- new.env(parent = emptyenv())
  state$path <- path
  state$fingerprint <- fingerprint
  state$total <- length(pairs$first)
  state$pairs <- pairs
  # The fingerprint holds the whole set: summed once, not at every save.
  state$checksum <- checkpoint_header_checksum(fingerprint, state$total)
  state$chunks <- list()
  state$unsaved <- FALSE
  state$last_saved <- Sys.time()
  state$save_seconds <- 0
  if (file.exists(path)) {
    saved <- read_checkpoint(path)
    refuse_other_arguments("checkpoint file", path, saved$fingerprint, fingerprint)
    check_checkpoint_chunks(saved$chunks, pairs, path)
    state$chunks <- saved$chunks
  }
  state
}

read_checkpoint <- function(path) {
  not_ours <- function(why) {
    stop(sprintf(
      paste(
        "`checkpoint`: the file '%s' exists but is not a Zelvo distance checkpoint (%s);",
        "it has been left as it is. Give the path of a new file or of a checkpoint."
      ),
      path, why
    ), call. = FALSE)
  }
  saved <- tryCatch(readRDS(path), error = function(e) not_ours("it cannot be read as an R data file"),
    warning = function(w) not_ours("it cannot be read as an R data file")
  )
  if (!is.list(saved) || !identical(saved$format, checkpoint_format)) {
    not_ours("it holds other data")
  }
  if (!is.list(saved$fingerprint) || !is.list(saved$chunks) || !is.numeric(saved$total)) {
    not_ours("it is incomplete")
  }
  if (!identical(saved$version, checkpoint_version)) {
    not_ours(sprintf("it is of format version %s, this Zelvo writes %d", format(saved$version),
      checkpoint_version))
  }
  if (!identical(saved$checksum, checkpoint_header_checksum(saved$fingerprint, saved$total))) {
    damaged(path, paste(
      "its arguments and size do not match the checksum saved with them",
      "(the file was edited or damaged)"
    ))
  }
  saved
}

# The MD5 sum of an R object's contents: of its serialisation without the
# header, which names the R version that wrote it (the same checkpoint
# read by another R gives the same sum).
content_checksum <- function(x) {
  bytes <- serialize(x, NULL, xdr = TRUE, version = 2L)
  file <- tempfile("zelvo-checksum-")
  on.exit(unlink(file))
  writeBin(bytes[-seq_len(14L)], file)
  unname(tools::md5sum(file))
}

checkpoint_header_checksum <- function(fingerprint, total) {
  content_checksum(list(fingerprint, total))
}

checkpoint_chunk_checksum <- function(chunk) {
  content_checksum(chunk[c("rows", "first", "second", "outcome")])
}

# A finished chunk as it is kept: the pair numbers `rows` of the pairs
# first[rows], second[rows], their outcome, and the checksum of these.
checkpoint_chunk <- function(rows, pairs, outcome) {
  rows <- as.integer(rows)
  chunk <- list(rows = rows, first = as.integer(pairs$first[rows]),
    second = as.integer(pairs$second[rows]), outcome = outcome)
  chunk$checksum <- checkpoint_chunk_checksum(chunk)
  chunk
}

damaged <- function(path, why) {
  stop(sprintf(
    paste(
      "`checkpoint`: the file '%s' cannot be used: %s. It has been left as it is;",
      "give another file (or delete this one) to start a new run."
    ),
    path, why
  ), call. = FALSE)
}

# Checks the saved chunks against the pairs of this run: each chunk intact,
# its rows, pairs and columns of one length, its rows within the set and on
# the pairs the set has there, and no pair in two chunks.
check_checkpoint_chunks <- function(chunks, pairs, path) {
  total <- length(pairs$first)
  owner <- integer(total) # the chunk each pair was found in
  columns <- NULL
  for (k in seq_along(chunks)) {
    chunk <- chunks[[k]]
    bad <- function(why) damaged(path, sprintf("chunk %d of %d %s", k, length(chunks), why))
    if (!is.list(chunk) || !all(c("rows", "first", "second", "outcome", "checksum") %in%
      names(chunk))) {
      bad("is incomplete")
    }
    if (!identical(chunk$checksum, checkpoint_chunk_checksum(chunk))) {
      bad("does not match the checksum saved with it (the file was edited or damaged)")
    }
    rows <- chunk$rows
    if (!is.integer(rows) || anyNA(rows)) {
      bad("has pair numbers that are not whole numbers")
    }
    outside <- rows[rows < 1L | rows > total]
    if (length(outside) > 0L) {
      bad(sprintf("holds pair %d, but the set has %d pairs", outside[1], total))
    }
    if (!is.list(chunk$outcome) || length(chunk$outcome) == 0L) {
      bad("holds no fits")
    }
    if (is.null(columns)) columns <- names(chunk$outcome)
    lengths <- vapply(chunk$outcome, length, integer(1))
    if (!identical(names(chunk$outcome), columns) || any(lengths != length(rows))) {
      bad(sprintf(
        "holds %d pairs but fits of %s", length(rows),
        if (identical(names(chunk$outcome), columns)) {
          paste(unique(lengths[lengths != length(rows)]), collapse = ", ")
        } else {
          "other columns than chunk 1"
        }
      ))
    }
    if (!identical(chunk$first, as.integer(pairs$first[rows])) ||
      !identical(chunk$second, as.integer(pairs$second[rows]))) {
      bad("names other sequences for its pairs than this set has for them")
    }
    again <- rows[duplicated(rows) | owner[rows] > 0L]
    if (length(again) > 0L) {
      earlier <- owner[again[1]]
      bad(sprintf("holds pair %d, which %s too", again[1],
        if (earlier > 0L) sprintf("chunk %d holds", earlier) else "it holds twice"
      ))
    }
    owner[rows] <- k
  }
  invisible(TRUE)
}

# An error naming the arguments in which the run of the file at `path`
# (a `what`) differs from this one, when it does.
refuse_other_arguments <- function(what, path, saved, current) {
  differences <- fingerprint_differences(saved, current)
  if (length(differences) == 0L) return(invisible())
  stop(sprintf(
    paste(
      "The %s '%s' belongs to a run with other arguments: %s.",
      "Give the same arguments to go on with that run, or another file (or delete this",
      "one) to start a new run."
    ),
    what, path, paste(differences, collapse = "; ")
  ), call. = FALSE)
}

# The arguments in which two fingerprints differ, in words.
fingerprint_differences <- function(saved, current) {
  show <- function(x) {
    if (is.null(x) || length(x) == 0L || (length(x) == 1L && is.na(x))) {
      return("none")
    }
    if (is.character(x)) {
      return(paste0('"', x, '"', collapse = ", "))
    }
    paste(format(x, digits = 15), collapse = ", ")
  }
  there_here <- function(what, a, b) sprintf("%s (%s in the file, %s here)", what, show(a), show(b))
  differences <- character(0)
  native_parameter_names <- c(all_parameters, "gamma_shape")
  for (field in union(names(saved), names(current))) {
    a <- saved[[field]]
    b <- current[[field]]
    if (identical(a, b)) next
    # The native fits take the parameters as one unnamed vector in a fixed
    # order; named, its entries read as the arguments the user gave (and
    # repeat, then merge with, the differences of those arguments).
    if (field == "values" && is.numeric(a) && is.numeric(b) &&
      length(a) == length(native_parameter_names) && length(b) == length(a)) {
      names(a) <- names(b) <- native_parameter_names
    }
    # Groups of named parameters (fixed values, settings) are told apart
    # parameter by parameter; the fixed parameters under their own names.
    if (!field %in% c("sequences", "labels") && (is.list(a) + is.list(b) > 0 || field == "values") &&
      (!is.null(names(a)) || !is.null(names(b)))) {
      for (name in union(names(a), names(b))) {
        if (identical(a[[name]], b[[name]])) next
        label <- if (field %in% c("fixed", "values")) name else paste0(field, "$", name)
        differences <- c(differences, there_here(sprintf("`%s`", label), a[[name]], b[[name]]))
      }
      next
    }
    differences <- c(differences, switch(field,
      sequences = sequence_differences(a, b, current$labels),
      labels = if (length(a) == length(b)) {
        changed <- which(a != b)
        sprintf("the sequence names (%s)", paste(sprintf(
          "'%s' in the file, '%s' here", a[changed[seq_len(min(3L, length(changed)))]],
          b[changed[seq_len(min(3L, length(changed)))]]
        ), collapse = ", "))
      },
      matrix = ,
      frequencies = "the substitution model (`subst`)",
      zelvo_version = there_here("the Zelvo version", a, b),
      there_here(sprintf("`%s`", field), a, b)
    ))
  }
  unique(differences)
}

sequence_differences <- function(a, b, labels) {
  if (length(a) != length(b)) {
    return(sprintf("the number of sequences (%d in the file, %d here)", length(a), length(b)))
  }
  changed <- which(!mapply(identical, a, b))
  shown <- changed[seq_len(min(3L, length(changed)))]
  sprintf(
    "the residues of sequence%s %s%s", if (length(changed) > 1L) "s" else "",
    paste0("'", labels[shown], "'", collapse = ", "),
    if (length(changed) > 3L) sprintf(" and %d more", length(changed) - 3L) else ""
  )
}

# The pair numbers (1-based, in the order of the dist) still to be fitted.
checkpoint_remaining <- function(state) {
  done <- unlist(lapply(state$chunks, `[[`, "rows"), use.names = FALSE)
  setdiff(seq_len(state$total), done)
}

checkpoint_done_count <- function(state) {
  state$total - length(checkpoint_remaining(state))
}

# Adds a finished chunk and saves it, unless saving has become the larger
# part of the run: the whole file is rewritten each time, so for very large
# sets the saves are spaced to take at most a tenth of the time. Whatever is
# not saved yet is saved when the run ends, however it ends.
checkpoint_record <- function(state, rows, outcome) {
  state$chunks[[length(state$chunks) + 1L]] <- checkpoint_chunk(rows, state$pairs, outcome)
  state$unsaved <- TRUE
  since <- as.double(difftime(Sys.time(), state$last_saved, units = "secs"))
  if (since >= 10 * state$save_seconds) checkpoint_save(state)
  invisible(state)
}

checkpoint_save <- function(state) {
  if (!state$unsaved && file.exists(state$path)) {
    return(invisible(state))
  }
  started <- Sys.time()
  record <- list(
    format = checkpoint_format, version = checkpoint_version,
    fingerprint = state$fingerprint, total = state$total,
    checksum = state$checksum, chunks = state$chunks
  )
  write_atomically(record, state$path)
  state$unsaved <- FALSE
  state$last_saved <- Sys.time()
  state$save_seconds <- as.double(difftime(state$last_saved, started, units = "secs"))
  invisible(state)
}

# Writes into a temporary file beside the target, then renames it over the
# target.
write_atomically <- function(object, path) {
  temporary <- temporary_beside(path)
  on.exit(if (file.exists(temporary)) unlink(temporary))
  written <- tryCatch(
    {
      saveRDS(object, temporary, compress = FALSE)
      TRUE
    },
    error = function(e) FALSE, warning = function(w) FALSE
  )
  if (!written || !file.rename(temporary, path)) {
    stop(sprintf("`checkpoint`: could not write '%s'.", path), call. = FALSE)
  }
}

# The columns of all pairs, in the order of the dist object.
checkpoint_outcome <- function(state) {
  rows <- unlist(lapply(state$chunks, `[[`, "rows"), use.names = FALSE)
  outcome <- bind_outcomes(lapply(state$chunks, `[[`, "outcome"))
  lapply(outcome, function(column) column[order(rows)])
}

# The sentence for a run that stopped early, after saving what it has.
checkpoint_kept <- function(state) {
  if (is.null(state)) {
    return("")
  }
  checkpoint_save(state)
  sprintf(
    "The %d of %d pairs fitted so far are kept in '%s'; the same call goes on from there.",
    checkpoint_done_count(state), state$total, state$path
  )
}

# The fits of all `pairs`, those in the checkpoint taken from it and the
# rest fitted and added to it as they finish.
fit_pairs_with_checkpoint <- function(job, pairs, labels, path, threads, BPPARAM, progress) {
  state <- open_checkpoint(path, checkpoint_fingerprint(job, labels), pairs)
  remaining <- checkpoint_remaining(state)
  if (progress && length(remaining) < state$total) {
    message(sprintf(
      "Taking %d of %d pairs from the checkpoint '%s'.", state$total - length(remaining),
      state$total, path
    ))
  }
  if (length(remaining) > 0L) {
    # However the run ends, what has finished is in the file.
    on.exit(checkpoint_save(state), add = TRUE)
    todo <- list(first = pairs$first[remaining], second = pairs$second[remaining])
    fit_pairs(job, todo, threads, BPPARAM, progress,
      on_chunk = function(rows, outcome) checkpoint_record(state, remaining[rows], outcome),
      kept = function() checkpoint_kept(state)
    )
  }
  checkpoint_save(state)
  checkpoint_outcome(state)
}

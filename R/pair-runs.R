# Running the pair fits of a distance matrix: on native threads, or in
# chunks on a BiocParallel back end, with the outcomes bound in pair order.

# The fits of `pairs` on the threads or on the back end. `on_chunk(rows,
# outcome)`, if given, receives each chunk as it finishes (rows index
# `pairs`); `kept()` says what was kept when a back end's run stops early.
fit_pairs <- function(job, pairs, threads, BPPARAM, progress, on_chunk = NULL,
                      kept = function() "") {
  if (is.null(BPPARAM)) {
    fit_pairs_threaded(job, pairs, threads, progress, on_chunk)
  } else {
    fit_pairs_biocparallel(job, pairs, BPPARAM, progress, on_chunk, kept)
  }
}

# The native fits of the pairs first[k], second[k] on `threads` threads.
# `progress`, if given, is called now and then during the run with the
# number of pairs finished.
fit_pair_chunk <- function(job, first, second, threads, progress = NULL) {
  .Call(
    zelvo_pairwise_fits, job$sequences, first, second, job$model, job$free, job$values,
    job$expected_length, job$matrix, job$frequencies, job$control, job$alphabet,
    as.integer(threads),
    as.integer(if (is.null(job$gamma_categories)) 1L else job$gamma_categories),
    progress
  )
}

# Row-binds the column lists of chunk outcomes.
bind_outcomes <- function(chunks) {
  fields <- names(chunks[[1]])
  structure(lapply(fields, function(f) unlist(lapply(chunks, `[[`, f), use.names = FALSE)),
    names = fields
  )
}

# Chunks (for a caller that keeps each as it finishes) are sized to take
# about this long. The threads wait for the slowest pair at the end of
# every chunk, which the longest-first order inside a chunk keeps short.
progress_chunk_seconds <- 2

fit_pairs_threaded <- function(job, pairs, threads, progress, on_chunk = NULL) {
  total <- length(pairs$first)
  if (!progress && is.null(on_chunk)) {
    return(fit_pair_chunk(job, pairs$first, pairs$second, threads))
  }
  bar <- environment()
  done <- 0L
  move_bar <- NULL
  if (progress) {
    cli::cli_progress_bar(
      name = "Fitting pairs", total = total,
      format = "{cli::pb_name} {cli::pb_bar} {cli::pb_current}/{cli::pb_total} | ETA {cli::pb_eta}"
    )
    # Called by the native run while it waits for its threads.
    move_bar <- function(finished) cli::cli_progress_update(set = done + finished, .envir = bar)
  }
  if (is.null(on_chunk)) {
    # One run over all pairs: the bar moves while it goes, and no thread
    # waits at a chunk's end.
    outcome <- fit_pair_chunk(job, pairs$first, pairs$second, threads, move_bar)
    cli::cli_progress_done(.envir = bar)
    return(outcome)
  }
  chunks <- list()
  size <- threads # the first chunk measures the speed: one pair per thread
  started <- Sys.time()
  while (done < total) {
    take <- seq.int(done + 1L, min(total, done + size))
    chunks[[length(chunks) + 1L]] <- fit_pair_chunk(job, pairs$first[take], pairs$second[take],
                                                    threads, move_bar)
    on_chunk(take, chunks[[length(chunks)]])
    done <- done + length(take)
    if (progress) cli::cli_progress_update(set = done)
    per_second <- done / max(as.double(difftime(Sys.time(), started, units = "secs")), 1e-3)
    size <- threads * max(1L, ceiling(per_second * progress_chunk_seconds / threads))
  }
  if (progress) cli::cli_progress_done()
  bind_outcomes(chunks)
}

# The function a BiocParallel worker runs: it fits its chunk on one thread
# with the worker's Zelvo, which must be the version of this session (the
# workers are other R processes, possibly on other hosts). The library paths
# of this session come first, for back ends that load nothing before the
# function runs. Its environment is the base namespace so that sending it to
# a worker does not itself load Zelvo.
biocparallel_worker <- function(chunk, job, library_paths) {
  .libPaths(unique(c(library_paths, .libPaths())))
  zelvo <- asNamespace("Zelvo")
  version <- format(getNamespaceVersion(zelvo))
  if (!identical(version, job$zelvo_version) || !exists("fit_pair_chunk", envir = zelvo)) {
    stop(sprintf(
      paste(
        "This BiocParallel worker runs Zelvo %s from '%s', but the session that sent the",
        "work runs Zelvo %s from '%s'. Install the same Zelvo where the workers run, or",
        "start them with R_LIBS pointing at the session's library."
      ),
      version, getNamespaceInfo(zelvo, "path"), job$zelvo_version, job$zelvo_path
    ), call. = FALSE)
  }
  get("fit_pair_chunk", envir = zelvo)(job, chunk$first, chunk$second, 1L)
}
environment(biocparallel_worker) <- baseenv()

# The libraries a worker must search: first the one this session loaded
# Zelvo from, which need not be on .libPaths() (library(Zelvo, lib.loc =
# DIR) does not add DIR), then this session's paths.
session_libraries <- function() {
  zelvo_library <- dirname(getNamespaceInfo(asNamespace("Zelvo"), "path"))
  unique(c(normalizePath(zelvo_library, mustWork = FALSE), .libPaths()))
}

# BiocParallel loads the session's attached packages on a worker before the
# worker function runs, from the worker's own library paths. Workers started
# here (SnowParam processes, batch jobs, which inherit the environment of
# their submission) get this session's libraries through R_LIBS.
with_session_libraries <- function(code) {
  saved <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(session_libraries(), collapse = .Platform$path.sep))
  on.exit(if (is.na(saved)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = saved))
  code
}

# Contiguous chunks of about equal size.
split_pairs <- function(pairs, n_chunks) {
  total <- length(pairs$first)
  n_chunks <- max(1L, min(n_chunks, total))
  group <- ceiling(seq_len(total) * n_chunks / total)
  lapply(split(seq_len(total), group), function(k) {
    list(first = pairs$first[k], second = pairs$second[k], rows = k)
  })
}

fit_pairs_biocparallel <- function(job, pairs, BPPARAM, progress, on_chunk = NULL,
                                   kept = function() "") {
  workers <- BiocParallel::bpnworkers(BPPARAM)
  total <- length(pairs$first)
  # Without a bar, one round of one chunk per worker; with one, up to ten
  # rounds, the bar moving after each. Batch jobs go out in one round all
  # the same: each round would wait in the cluster's queue again; but with a
  # checkpoint they too go in rounds, each saved as it comes back.
  batch <- inherits(BPPARAM, "BatchtoolsParam")
  in_rounds <- !is.null(on_chunk) || (progress && !batch)
  rounds <- if (in_rounds) min(10L, max(1L, total %/% workers)) else 1L
  chunks <- split_pairs(pairs, workers * rounds)
  started_here <- !BiocParallel::bpisup(BPPARAM)
  if (started_here) {
    on.exit(finish_backend(BPPARAM), add = TRUE)
  }
  zelvo <- asNamespace("Zelvo")
  job$zelvo_version <- format(getNamespaceVersion(zelvo))
  job$zelvo_path <- getNamespaceInfo(zelvo, "path")
  round_of <- ceiling(seq_along(chunks) / workers)
  if (progress) {
    cli::cli_progress_bar(
      name = "Fitting pairs", total = total,
      format = "{cli::pb_name} {cli::pb_bar} {cli::pb_current}/{cli::pb_total} | ETA {cli::pb_eta}"
    )
  }
  results <- list()
  done <- 0L
  run_on_backend(BPPARAM, started_here = started_here, kept = kept, {
    if (started_here) start_backend(BPPARAM)
    for (k in unique(round_of)) {
      these <- chunks[round_of == k]
      finished <- with_session_libraries(BiocParallel::bplapply(these, biocparallel_worker,
        job = job, library_paths = session_libraries(), BPPARAM = BPPARAM
      ))
      results <- c(results, finished)
      if (!is.null(on_chunk)) {
        on_chunk(unlist(lapply(these, `[[`, "rows"), use.names = FALSE), bind_outcomes(finished))
      }
      done <- done + sum(vapply(these, function(ch) length(ch$first), 1L))
      if (progress) cli::cli_progress_update(set = done)
    }
  })
  if (progress) cli::cli_progress_done()
  bind_outcomes(results)
}


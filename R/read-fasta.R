# Reading sequences from files: FASTA through Biostrings when it is installed,
# else a small reader of our own, and a path given where one sequence is wanted.

# A path given where one sequence is wanted: the file's sequence when it
# holds exactly one, else an error that says a path was given.
single_sequence_from_file <- function(path, name) {
  if (!file.exists(path) || dir.exists(path)) {
    stop(sprintf(
      "'%s' looks like a file path, but there is no file '%s'. Give the sequence itself, or the path of a file holding it.",
      name, path
    ), call. = FALSE)
  }
  sequences <- read_sequence_file(path)
  if (length(sequences) != 1L) {
    stop(sprintf(
      "'%s' is the path of a file with %d sequences; a single sequence is needed: read them with as_sequence_set(\"%s\") and take one with $ or [[ ]].",
      name, length(sequences), path
    ), call. = FALSE)
  }
  sequences[[1]]
}

# A named character vector of the sequences in a FASTA file, named by the
# first word of each header (by the whole header with ids_only = FALSE).
read_fasta <- function(path, ids_only = TRUE) {
  if (!file.exists(path) || dir.exists(path)) {
    stop(sprintf("FASTA file '%s' does not exist.", path), call. = FALSE)
  }
  if (file.access(path, 4L) != 0L) {
    stop(sprintf("FASTA file '%s' cannot be read.", path), call. = FALSE)
  }
  # Biostrings stops at a byte-order mark (an editor's way of saying
  # "UTF-8"); the plain reader drops it.
  sequences <- if (requireNamespace("Biostrings", quietly = TRUE) && !starts_with_bom(path)) {
    read_fasta_biostrings(path)
  } else {
    read_fasta_base(path)
  }
  # Blanks and carriage returns are layout, not residues, whichever reader
  # kept them; the ID is the first word of the header.
  headers <- sub("[[:space:]]+$", "", names(sequences))
  sequences <- gsub("[[:space:]]", "", sequences)
  names(sequences) <- if (ids_only) sequence_ids(headers) else headers
  sequences
}

# The UTF-8 byte-order mark EF BB BF at the start of a file (read through
# gzfile(), which passes plain files through, so a gzipped file is looked
# at inside).
starts_with_bom <- function(path) {
  connection <- gzfile(path, "rb")
  on.exit(close(connection))
  identical(readBin(connection, "raw", 3L), as.raw(c(0xef, 0xbb, 0xbf)))
}

read_fasta_biostrings <- function(path) {
  set <- tryCatch(
    Biostrings::readAAStringSet(path),
    error = function(e) {
      stop(sprintf("Cannot read FASTA file '%s': %s", path, conditionMessage(e)), call. = FALSE)
    }
  )
  if (length(set) == 0L) {
    stop(sprintf("FASTA file '%s' holds no sequences.", path), call. = FALSE)
  }
  as.character(set)
}

# A plain reader for when Biostrings is missing: '>' starts a record, ';'
# lines are comments, and the sequence lines are joined with their blanks
# removed (some files space residues in blocks of ten).
read_fasta_base <- function(path) {
  lines <- tryCatch(
    readLines(path, warn = FALSE),
    error = function(e) {
      stop(sprintf("Cannot read FASTA file '%s': %s", path, conditionMessage(e)), call. = FALSE)
    },
    warning = function(w) {
      stop(sprintf("Cannot read FASTA file '%s': %s", path, conditionMessage(w)), call. = FALSE)
    }
  )
  lines <- sub("\r$", "", lines)
  if (length(lines) > 0L) lines[1] <- sub("^\xef\xbb\xbf", "", lines[1], useBytes = TRUE)
  lines <- lines[!startsWith(lines, ";")]
  header <- startsWith(lines, ">")
  if (!any(header)) {
    stop(sprintf("FASTA file '%s' holds no sequences (no line starts with '>').", path),
      call. = FALSE
    )
  }
  first <- which(header)[1]
  if (first > 1L && any(nzchar(trimws(lines[seq_len(first - 1L)])))) {
    stop(sprintf("FASTA file '%s' has text before its first '>' header.", path), call. = FALSE)
  }
  lines <- lines[first:length(lines)]
  header <- header[first:length(header)]
  record <- cumsum(header)
  body <- gsub("[[:space:]]", "", lines[!header])
  sequences <- vapply(
    split(body, factor(record[!header], levels = seq_len(sum(header)))),
    paste, character(1), collapse = ""
  )
  names(sequences) <- sub("^>", "", lines[header])
  sequences
}

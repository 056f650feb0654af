# Sequence input: from the many ways R users hold protein sequences (strings,
# seqinr letter vectors, Biostrings and ape objects, FASTA files) to what the
# native likelihood code reads, integer vectors of 0-based residue codes, a
# code being the residue's position in the model's alphabet.
#
# Letters outside the alphabet are never mapped silently: an ambiguity code
# (B, Z, X), a rare residue (U, O), a stop (*) or a gap has no row in the
# substitution matrix, so it is an error naming the sequence, the position and
# the letter, unless the caller asks for such letters to be dropped.

#' Convert one sequence to residue codes
#'
#' Turns a protein sequence into the 0-based integer codes that the
#' likelihood functions use: the code of a letter is its position in
#' `alphabet` minus one (A is 0 and V is 19 in [zelvo_alphabet]).
#'
#' Accepted inputs: a single string (`"MKVLAA"`); a character vector of single
#' letters (as seqinr's `read.fasta()` gives); a Biostrings `AAString`; an ape
#' `AAbin` holding one sequence; a list of length 1 holding any of these; or
#' codes already, as whole numbers in 0 .. `length(alphabet) - 1`. Letters are
#' matched ignoring case.
#'
#' @param x The sequence.
#' @param alphabet Character vector of single-letter residue symbols; a
#'   letter's code is its position here minus one.
#' @param drop_unknown If `FALSE` (the default) a letter outside `alphabet`
#'   (such as B, Z, X, U, O, J, `*`, a gap, a digit or a blank) is an error.
#'   If `TRUE` such letters are removed with a warning.
#' @param name How to call the sequence in messages.
#' @return An integer vector of codes (`integer(0)` for an empty sequence).
#' @seealso [as_sequence_set()] for several sequences or a FASTA file.
#' @examples
#' as_residue_codes("MKVLA")
#' as_residue_codes(c("m", "k", "v"))  # seqinr style, lower case
#' as_residue_codes(c(12, 11, 19))     # codes pass through
#' try(as_residue_codes("MKXLA", name = "query"))
#' as_residue_codes("MK-LA*", drop_unknown = TRUE)
#' @export
as_residue_codes <- function(x, alphabet = zelvo_alphabet, drop_unknown = FALSE,
                             name = "sequence") {
  check_alphabet(alphabet)
  if (!is.logical(drop_unknown) || length(drop_unknown) != 1L || is.na(drop_unknown)) {
    stop("`drop_unknown` must be TRUE or FALSE.", call. = FALSE)
  }
  name <- as.character(name)[1]

  if (is.list(x) && !is.object(x) || inherits(x, "AAbin") && is.list(x)) {
    if (length(x) != 1L) {
      stop(sprintf(
        "'%s' is a list of %d elements; a single sequence is needed (use as_sequence_set() for several).",
        name, length(x)
      ), call. = FALSE)
    }
    return(as_residue_codes(x[[1]], alphabet, drop_unknown, name))
  }
  if (is.numeric(x) && !is.object(x)) {
    return(codes_from_numbers(x, length(alphabet), name))
  }
  letters <- sequence_letters(x, name)
  codes_from_letters(letters, alphabet, drop_unknown, name)
}

check_alphabet <- function(alphabet) {
  if (!is.character(alphabet) || length(alphabet) < 1L || anyNA(alphabet) ||
    any(nchar(alphabet) != 1L) || anyDuplicated(toupper(alphabet))) {
    stop("`alphabet` must be a character vector of distinct single letters.", call. = FALSE)
  }
  invisible(alphabet)
}

# The letters of one sequence as a character vector, one letter per element.
sequence_letters <- function(x, name) {
  if (inherits(x, "AAbin") || is.raw(x)) {
    # AAbin holds the letters' ASCII bytes (the elements of an AAbin list may
    # have lost the class); a matrix is an alignment.
    if (is.matrix(x)) {
      if (nrow(x) != 1L) {
        stop(sprintf(
          "'%s' is an AAbin alignment of %d sequences; a single sequence is needed (use as_sequence_set() for several).",
          name, nrow(x)
        ), call. = FALSE)
      }
      x <- x[1, , drop = TRUE]
    }
    return(intToUtf8(as.integer(unclass(x)), multiple = TRUE))
  }
  if (inherits(x, "XString")) {
    kind <- class(x)[1]
    if (kind %in% c("DNAString", "RNAString")) {
      stop(sprintf("'%s' is a %s; a protein sequence is needed.", name, kind), call. = FALSE)
    }
    x <- as.character(x)
  }
  if (is.factor(x)) {
    x <- as.character(x)
  }
  if (!is.character(x)) {
    stop(sprintf(
      "'%s' must be a string, a vector of single letters, an AAString, an AAbin or integer codes, not %s.",
      name, class(x)[1]
    ), call. = FALSE)
  }
  if (anyNA(x)) {
    stop(sprintf("'%s' contains NA.", name), call. = FALSE)
  }
  if (length(x) == 1L) {
    return(strsplit(x, "", fixed = TRUE)[[1]])
  }
  long <- which(nchar(x) != 1L)
  if (length(long) > 0L) {
    stop(sprintf(
      "'%s' is a character vector of %d strings, and element %d is not a single letter; give one sequence as a string or as single letters (use as_sequence_set() for several).",
      name, length(x), long[1]
    ), call. = FALSE)
  }
  x
}

codes_from_letters <- function(letters, alphabet, drop_unknown, name) {
  codes <- match(toupper(letters), toupper(alphabet)) - 1L
  unknown <- which(is.na(codes))
  if (length(unknown) == 0L) {
    return(codes)
  }
  if (!drop_unknown) {
    stop(sprintf(
      "'%s' has a letter outside the alphabet at position %d: '%s'%s. Remove it or use drop_unknown = TRUE.",
      name, unknown[1], letters[unknown[1]],
      if (length(unknown) > 1L) sprintf(" (%d such letters in all)", length(unknown)) else ""
    ), call. = FALSE)
  }
  warning(sprintf(
    "Dropped %d letter%s outside the alphabet from '%s' (%s).",
    length(unknown), if (length(unknown) > 1L) "s" else "", name,
    paste(unique(letters[unknown]), collapse = " ")
  ), call. = FALSE)
  codes[-unknown]
}

codes_from_numbers <- function(x, size, name) {
  if (length(x) == 0L) {
    return(integer(0))
  }
  bad <- which(is.na(x) | x != round(x) | x < 0 | x > size - 1)
  if (length(bad) > 0L) {
    stop(sprintf(
      "'%s' holds numbers, which must be whole residue codes in 0..%d, but element %d is %s.",
      name, size - 1L, bad[1], format(x[bad[1]])
    ), call. = FALSE)
  }
  as.integer(x)
}

#' Convert several sequences to residue codes
#'
#' Turns a collection of protein sequences, or a FASTA file, into a named list
#' of integer code vectors, each as [as_residue_codes()] makes it.
#'
#' Accepted inputs: a character vector with one sequence per element (names
#' kept); a list of sequences in any form [as_residue_codes()] takes; a
#' Biostrings `AAStringSet`; an ape `AAbin` list or matrix; or the path of a
#' FASTA file (possibly gzipped). A FASTA file is read with
#' `Biostrings::readAAStringSet()` when Biostrings is installed and with a
#' small built-in reader otherwise; either way a sequence is named by the
#' first word of its header line, and blanks within the sequence lines are
#' ignored.
#'
#' Sequences without a name are called `seq<i>` (i being their position), and
#' repeated names are made unique with [make.unique()]. Both come with a
#' warning, except when no sequence has a name at all. Whether there are
#' enough sequences for a task is left to the function doing it.
#'
#' @inheritParams as_residue_codes
#' @param x The sequences, or the path of a FASTA file.
#' @return A named list of integer vectors.
#' @examples
#' # The first 30 residues of human and langur lysozyme.
#' as_sequence_set(c(
#'   human = "KVFERCELARTLKRLGMDGYRGISLANWMC",
#'   langur = "KIFERCELARTLKKLGLDGYKGVSLANWVC"
#' ))
#'
#' # Vasotocin and mesotocin, read from a FASTA file.
#' fasta <- tempfile(fileext = ".fasta")
#' writeLines(c(">vasotocin newt", "CYIQNCPRG", ">mesotocin newt", "cyiqncpig"), fasta)
#' as_sequence_set(fasta)
#' @export
as_sequence_set <- function(x, alphabet = zelvo_alphabet, drop_unknown = FALSE) {
  check_alphabet(alphabet)
  if (is.character(x) && length(x) == 1L && is.null(names(x)) && looks_like_path(x)) {
    x <- read_fasta(x)
  }
  sequences <- sequence_list(x)
  labels <- sequence_names(names(sequences), length(sequences))
  codes <- Map(
    function(sequence, label) as_residue_codes(sequence, alphabet, drop_unknown, name = label),
    sequences, labels
  )
  names(codes) <- labels
  codes
}

# A single string is a file path if the file exists, or if it has the look of
# one (a directory separator or a FASTA-like extension); otherwise it is taken
# as one sequence, so a missing file gives "not found" rather than a
# complaint about the letters of its name.
looks_like_path <- function(x) {
  !is.na(x) && (file.exists(x) ||
    grepl("[/\\\\]", x) ||
    grepl("\\.(fa|fas|fasta|faa|fna|mfa|fsa|seq|aln|txt|gz)$", x, ignore.case = TRUE))
}

# The elements of a sequence collection, one per sequence, with their names.
sequence_list <- function(x) {
  if (inherits(x, "AAbin")) {
    if (is.matrix(x)) {
      rows <- lapply(seq_len(nrow(x)), function(i) x[i, , drop = TRUE])
      names(rows) <- rownames(x)
      return(rows)
    }
    return(if (is.list(x)) unclass(x) else list(x))
  }
  if (inherits(x, "XStringSet")) {
    kind <- class(x)[1]
    if (kind %in% c("DNAStringSet", "RNAStringSet")) {
      stop(sprintf("The sequences are a %s; protein sequences are needed.", kind), call. = FALSE)
    }
    return(as.list(as.character(x)))
  }
  if (is.character(x)) {
    return(as.list(x))
  }
  if (is.list(x) && !is.object(x) || inherits(x, "SeqFastaAA") || inherits(x, "list")) {
    return(as.list(x))
  }
  stop(sprintf(
    "The sequences must be a character vector, a list, an AAStringSet, an AAbin or a FASTA file path, not %s.",
    class(x)[1]
  ), call. = FALSE)
}

sequence_names <- function(labels, n) {
  if (n == 0L) {
    return(character(0))
  }
  # Wholly unnamed input (a plain vector or list) is common and unambiguous:
  # name it by position without a warning. A partly named one, or repeated
  # names, usually means a slip, so that is pointed out.
  if (is.null(labels) || all(is.na(labels) | !nzchar(trimws(labels)))) {
    return(paste0("seq", seq_len(n)))
  }
  missing <- is.na(labels) | !nzchar(trimws(labels))
  labels[missing] <- paste0("seq", which(missing))
  unique_labels <- make.unique(labels)
  renamed <- which(unique_labels != labels)
  if (any(missing) || length(renamed) > 0L) {
    problems <- c(
      if (any(missing)) sprintf("%d sequence%s without a name", sum(missing), if (sum(missing) > 1L) "s" else ""),
      if (length(renamed) > 0L) sprintf("repeated name%s %s", if (length(renamed) > 1L) "s" else "", paste0("'", unique(labels[renamed]), "'", collapse = ", "))
    )
    warning(sprintf(
      "Renamed sequences (%s); they are now %s.",
      paste(problems, collapse = "; "),
      paste0("'", unique_labels[missing | unique_labels != labels], "'", collapse = ", ")
    ), call. = FALSE)
  }
  unique_labels
}

# A named character vector of the sequences in a FASTA file, named by the
# first word of each header.
read_fasta <- function(path) {
  if (!file.exists(path) || dir.exists(path)) {
    stop(sprintf("FASTA file '%s' does not exist.", path), call. = FALSE)
  }
  if (file.access(path, 4L) != 0L) {
    stop(sprintf("FASTA file '%s' cannot be read.", path), call. = FALSE)
  }
  sequences <- if (requireNamespace("Biostrings", quietly = TRUE)) {
    read_fasta_biostrings(path)
  } else {
    read_fasta_base(path)
  }
  # Blanks and carriage returns are layout, not residues, whichever reader
  # kept them; the ID is the first word of the header.
  ids <- sub("[[:space:]].*$", "", names(sequences))
  sequences <- gsub("[[:space:]]", "", sequences)
  names(sequences) <- ids
  sequences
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

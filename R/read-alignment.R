# Reading sequence files in the formats users hold: FASTA, and the aligned
# formats that alignment programs and databases write, Stockholm (Pfam,
# Rfam, HMMER), Clustal (Clustal, MUSCLE) and GCG's MSF. The format is told
# from the file's first lines, not from its name, since extensions vary
# (.sto, .stk, .aln, .clw, .msf, .txt). The aligned formats come back as
# gapped rows; the gaps are removed downstream with the one message that
# every aligned input gets, since the models sum over all alignments
# themselves.

sequence_file_formats <- "FASTA, Stockholm, Clustal and MSF"

# A named character vector of the sequences in a file of any format read,
# named by identifier (by the whole name and description with
# ids_only = FALSE).
read_sequence_file <- function(path, ids_only = TRUE) {
  if (!file.exists(path) || dir.exists(path) || file.access(path, 4L) != 0L) {
    # The FASTA reader words these failures.
    return(read_fasta(path, ids_only))
  }
  # The first lines tell the format; a FASTA file is then read by its own
  # reader, an alignment whole.
  format <- sequence_file_format(read_text_lines(path, format_lines), path)
  if (format == "FASTA") {
    return(read_fasta(path, ids_only))
  }
  lines <- read_text_lines(path)
  rows <- switch(format,
    Stockholm = read_stockholm_lines(lines, path),
    Clustal = read_clustal_lines(lines, path),
    MSF = read_msf_lines(lines, path)
  )
  check_aligned_rows(rows, format, path)
  if (ids_only) names(rows) <- sequence_ids(names(rows))
  rows
}

format_lines <- 50L

read_text_lines <- function(path, n = -1L) {
  lines <- tryCatch(
    readLines(path, n = n, warn = FALSE),
    error = function(e) {
      stop(sprintf("Cannot read file '%s': %s", path, conditionMessage(e)), call. = FALSE)
    }
  )
  lines <- sub("\r$", "", lines)
  if (length(lines) > 0L) lines[1] <- sub("^\xef\xbb\xbf", "", lines[1], useBytes = TRUE)
  lines
}

# The format of a file from its first non-blank line (and, for MSF, the
# header line with "MSF:" and ".." that GCG files without the "!!" line
# carry). An empty file is FASTA, whose reader says it holds no sequences.
sequence_file_format <- function(lines, path) {
  text <- lines[nzchar(trimws(lines))]
  if (length(text) == 0L) {
    return("FASTA")
  }
  first <- text[1]
  if (grepl("^# STOCKHOLM", first)) {
    return("Stockholm")
  }
  if (grepl("^(CLUSTAL|MUSCLE|PROBCONS)", first)) {
    return("Clustal")
  }
  if (startsWith(first, ">") || startsWith(first, ";")) {
    return("FASTA")
  }
  if (grepl("^!!(AA|NA)_MULTIPLE_ALIGNMENT", first) || grepl("^PileUp", first) ||
    any(grepl("MSF:.*\\.\\.[[:space:]]*$", text))) {
    return("MSF")
  }
  stop(sprintf(
    "Cannot tell the format of file '%s' (it starts with \"%s\"): Zelvo reads %s files.",
    path, substr(first, 1L, 40L), sequence_file_formats
  ), call. = FALSE)
}

# Stockholm: "#=GF", "#=GC" and "#=GR" lines annotate the alignment, "#=GS
# name DE text" describes a sequence; every other line is "name row-part",
# a sequence's rows continuing block after block; "//" ends an alignment.
# A file may hold several alignments (a Pfam release does): the first is
# read, with a message.
read_stockholm_lines <- function(lines, path) {
  start <- which(grepl("^# STOCKHOLM", lines))[1]
  ends <- which(grepl("^//", lines))
  end <- ends[ends > start][1]
  if (is.na(end)) end <- length(lines) + 1L
  later <- if (end < length(lines)) lines[(end + 1L):length(lines)] else character(0)
  more <- sum(grepl("^# STOCKHOLM", later))
  if (more > 0L) {
    message(sprintf(
      "Stockholm file '%s' holds %d alignments; read the first.", path, more + 1L
    ))
  }
  body <- if (end - start > 1L) lines[(start + 1L):(end - 1L)] else character(0)
  body <- body[nzchar(trimws(body))]
  described <- grepl("^#=GS[[:space:]]+[^[:space:]]+[[:space:]]+DE[[:space:]]", body)
  descriptions <- stats::setNames(
    trimws(sub("^#=GS[[:space:]]+[^[:space:]]+[[:space:]]+DE[[:space:]]+", "", body[described])),
    sub("^#=GS[[:space:]]+([^[:space:]]+).*$", "\\1", body[described])
  )
  rows <- body[!startsWith(body, "#")]
  rows <- named_row_parts(rows, path, "Stockholm")
  full <- names(rows)
  described <- full %in% names(descriptions)
  full[described] <- paste(full[described], descriptions[full[described]])
  names(rows) <- full
  rows
}

# Clustal: a header line, then blocks of "name row-part [count]" lines,
# each block closed by a conservation line that starts with blanks.
read_clustal_lines <- function(lines, path) {
  body <- lines[-1]
  body <- body[nzchar(trimws(body)) & !grepl("^[[:space:]]", body)]
  # The optional residue count at the end of a line is not part of the row.
  body <- sub("[[:space:]]+[0-9]+[[:space:]]*$", "", body)
  named_row_parts(body, path, "Clustal")
}

# MSF: a header with a "Name: name Len: ..." line per sequence, "//", then
# blocks of "name row-part" lines (rows in groups of ten, a ruler of
# positions above each block). GCG writes gaps as '.' and end gaps as '~'.
read_msf_lines <- function(lines, path) {
  separator <- which(grepl("^[[:space:]]*//", lines))[1]
  if (is.na(separator)) {
    stop(sprintf("MSF file '%s' has no \"//\" line between its header and its alignment.", path),
      call. = FALSE
    )
  }
  header <- lines[seq_len(separator - 1L)]
  named <- grepl("^[[:space:]]*Name:[[:space:]]+[^[:space:]]", header)
  sequence_names <- sub("^[[:space:]]*Name:[[:space:]]+([^[:space:]]+).*$", "\\1", header[named])
  if (length(sequence_names) == 0L) {
    stop(sprintf("MSF file '%s' names no sequences (no \"Name:\" line in its header).", path),
      call. = FALSE
    )
  }
  body <- if (separator < length(lines)) lines[(separator + 1L):length(lines)] else character(0)
  body <- trimws(body, which = "left")
  first <- sub("[[:space:]].*$", "", body)
  rows <- named_row_parts(body[first %in% sequence_names], path, "MSF")
  missing <- setdiff(sequence_names, names(rows))
  if (length(missing) > 0L) {
    stop(sprintf(
      "MSF file '%s' names %s in its header but has no rows for %s.", path,
      paste0("'", sequence_names, "'", collapse = ", "), paste0("'", missing, "'", collapse = ", ")
    ), call. = FALSE)
  }
  rows <- rows[sequence_names]
  rows[] <- chartr("~.", "--", rows)
  rows
}

# Lines of "name row-part" joined per name, in the order the names first
# appear; the row parts may hold blanks (MSF's groups of ten).
named_row_parts <- function(lines, path, format) {
  if (length(lines) == 0L) {
    stop(sprintf("%s file '%s' holds no sequences.", format, path), call. = FALSE)
  }
  lines <- trimws(lines, which = "left")
  names <- sub("[[:space:]].*$", "", lines)
  parts <- gsub("[[:space:]]", "", substring(lines, nchar(names) + 1L))
  order <- unique(names)
  rows <- vapply(split(parts, factor(names, levels = order)), paste, character(1), collapse = "")
  stats::setNames(unname(rows), order)
}

# An alignment's rows all have its length; a row that does not shows a
# misspelt name or a lost line, which would otherwise give a sequence
# that is silently too short.
check_aligned_rows <- function(rows, format, path) {
  widths <- nchar(rows)
  if (length(unique(widths)) > 1L) {
    stop(sprintf(
      "%s file '%s' is not a well-formed alignment: its rows differ in length (%s).",
      format, path, paste(sprintf("%s %d", names(rows), widths), collapse = ", ")
    ), call. = FALSE)
  }
  invisible(rows)
}

# A seqinr "alignment" (from seqinr::read.alignment()): rows in `$seq`,
# names in `$nam`; MSF end gaps '~' are gaps.
seqinr_alignment_sequences <- function(x) {
  rows <- chartr("~", "-", as.character(unlist(x$seq)))
  names <- if (!is.null(x$nam)) as.character(x$nam) else NULL
  if (!is.null(names) && length(names) != length(rows)) {
    stop(sprintf(
      "The seqinr alignment has %d rows but %d names.", length(rows), length(names)
    ), call. = FALSE)
  }
  stats::setNames(as.list(rows), names)
}

# Sequence input: conversion of every accepted form to 0-based codes, the
# errors for letters outside the alphabet, and FASTA reading, including the
# awkward real files.

awkward_dir <- file.path(realdata_root(), "awkward")

write_fasta <- function(lines) {
  path <- tempfile(fileext = ".fasta")
  writeLines(lines, path)
  path
}

test_that("as_residue_codes() converts each accepted form", {
  all_letters <- paste(zelvo_alphabet, collapse = "")
  cases <- list(
    list(x = all_letters, codes = 0:19),
    list(x = tolower(all_letters), codes = 0:19),
    list(x = "wYv", codes = c(17L, 18L, 19L)),
    list(x = c("M", "k", "V"), codes = c(12L, 11L, 19L)),
    list(x = structure(c("m", "k"), class = "SeqFastaAA", name = "x"), codes = c(12L, 11L)),
    list(x = list("MKV"), codes = c(12L, 11L, 19L)),
    list(x = list(c("M", "K")), codes = c(12L, 11L)),
    list(x = c(12L, 0L, 19L), codes = c(12L, 0L, 19L)),
    list(x = c(12, 0, 19), codes = c(12L, 0L, 19L)),
    list(x = "", codes = integer(0)),
    list(x = character(0), codes = integer(0)),
    list(x = integer(0), codes = integer(0)),
    list(x = "ABBA", alphabet = c("a", "b"), codes = c(0L, 1L, 1L, 0L)),
    list(x = c(1, 0), alphabet = c("a", "b"), codes = c(1L, 0L))
  )
  for (case in cases) {
    alphabet <- if (is.null(case$alphabet)) zelvo_alphabet else case$alphabet
    expect_identical(as_residue_codes(case$x, alphabet), case$codes, label = deparse(case$x))
  }
})

test_that("a sequence of residues alone reads as it does beside letters that need more", {
  # Residues alone are looked up letter by distinct letter; a stop, a rare
  # residue, an ambiguity code or a gap takes the sequence through the
  # full reading. Both must give the same codes for the same residues.
  set.seed(5)
  residues <- paste(sample(c(zelvo_alphabet, tolower(zelvo_alphabet)), 300, TRUE), collapse = "")
  plain <- as_residue_codes(residues)
  expect_identical(plain, match(toupper(strsplit(residues, "")[[1]]), zelvo_alphabet) - 1L)
  expect_identical(suppressMessages(as_residue_codes(paste0(residues, "*"))), plain)
  expect_identical(suppressMessages(as_residue_codes(paste0(residues, "X")))[1:300], plain)
  expect_identical(suppressMessages(as_residue_codes(paste0("U", residues)))[-1], plain)
  # Nearly all nucleotide letters, either way: the guard decides alone.
  dna <- paste(rep("ACGT", 10), collapse = "")
  expect_error(as_residue_codes(dna), "looks like a nucleotide sequence")
  expect_error(suppressMessages(as_residue_codes(paste0(dna, "*"))), "looks like a nucleotide sequence")
  expect_identical(as_residue_codes(paste0(dna, "MKWMKW")), as_residue_codes(paste0(dna, "MKWMKW"), assume_protein = TRUE))
})

test_that("as_residue_codes() reads Biostrings and ape objects", {
  skip_if_not_installed("Biostrings")
  expect_identical(as_residue_codes(Biostrings::AAString("MKVw")), c(12L, 11L, 19L, 17L))
  expect_identical(as_residue_codes(Biostrings::AAString("")), integer(0))
  expect_error(as_residue_codes(Biostrings::DNAString("ACGT")), "DNAString; a protein")
  expect_message(codes <- as_residue_codes(Biostrings::AAString("MK*")), "stop")
  expect_identical(codes, c(12L, 11L))

  skip_if_not_installed("ape")
  expect_identical(as_residue_codes(ape::as.AAbin("MKVw")), c(12L, 11L, 19L, 17L))
  expect_identical(as_residue_codes(ape::as.AAbin(list(one = "MKV"))), c(12L, 11L, 19L))
  one_row <- ape::as.AAbin(matrix(c("M", "K", "V"), 1, dimnames = list("s", NULL)))
  expect_identical(as_residue_codes(one_row), c(12L, 11L, 19L))
  two_rows <- ape::as.AAbin(matrix(c("M", "K", "V", "A"), 2))
  expect_error(as_residue_codes(two_rows), "alignment of 2 sequences")
})

test_that("a letter outside the alphabet is an error naming sequence, position and letter", {
  # The ambiguity codes among them with keep_ambiguous = FALSE.
  cases <- list(
    list(x = "MKB", position = 3, letter = "B"),
    list(x = "mkzv", position = 3, letter = "z"),
    list(x = "X", position = 1, letter = "X"),
    list(x = "JMK", position = 1, letter = "J"),
    list(x = "MKV#", position = 4, letter = "#"),
    list(x = "MK-V", position = 3, letter = "-"),
    list(x = "M.KV", position = 2, letter = "\\."),
    list(x = "MK1", position = 3, letter = "1"),
    list(x = "MK V", position = 3, letter = " "),
    list(x = c("M", "K", "-", "X"), position = 3, letter = "-")
  )
  for (case in cases) {
    expect_error(
      as_residue_codes(case$x, name = "query", keep_ambiguous = FALSE),
      sprintf("'query' has a letter outside the alphabet at position %d: '%s'", case$position, case$letter),
      label = case$x
    )
  }
  expect_error(as_residue_codes("BXZ", keep_ambiguous = FALSE),
               "position 1: 'B' \\(3 such letters in all\\)")
  expect_error(as_residue_codes("MKA", alphabet = c("M", "K")), "position 3: 'A'")
})

test_that("drop_unknown removes letters outside the alphabet with a warning", {
  expect_warning(
    codes <- as_residue_codes("MK-V#x", drop_unknown = TRUE, name = "q1", keep_ambiguous = FALSE),
    "Dropped 3 letters outside the alphabet from 'q1' \\(- # x\\)"
  )
  expect_identical(codes, c(12L, 11L, 19L))
  expect_warning(codes <- as_residue_codes("X", drop_unknown = TRUE, keep_ambiguous = FALSE),
                 "Dropped 1 letter ")
  expect_identical(codes, integer(0))
  expect_silent(as_residue_codes("MKV", drop_unknown = TRUE))
})

test_that("as_residue_codes() rejects inputs that are not one sequence", {
  cases <- list(
    list(x = c(1, 24), error = "whole residue codes in 0..23 \\(20..23 being ambiguity codes\\), but element 2 is 24"),
    list(x = c(-1L, 2L), error = "but element 1 is -1"),
    list(x = c(1, 2.5), error = "but element 2 is 2.5"),
    list(x = c(1, NA), error = "but element 2 is NA"),
    list(x = NA_character_, error = "contains NA"),
    list(x = c("MK", "VL"), error = "element 1 is not a single letter"),
    list(x = list("MK", "VL"), error = "a list of 2 elements"),
    list(x = list(), error = "a list of 0 elements"),
    list(x = TRUE, error = "not logical"),
    list(x = NULL, error = "not NULL"),
    list(x = sum, error = "not function")
  )
  for (case in cases) {
    expect_error(as_residue_codes(case$x), case$error, label = case$error)
  }
  expect_error(as_residue_codes("MK", alphabet = c("A", "a")), "distinct single letters")
  expect_error(as_residue_codes("MK", alphabet = "AB"), "distinct single letters")
  expect_error(as_residue_codes("MK", drop_unknown = NA), "TRUE or FALSE")
})

test_that("as_sequence_set() converts collections and keeps their names", {
  expected <- list(a = c(12L, 11L), b = c(19L, 0L, 0L))
  expect_identical(as_sequence_set(c(a = "MK", b = "vaa")), expected)
  expect_identical(as_sequence_set(list(a = c("M", "K"), b = c(19, 0, 0))), expected)
  expect_identical(as_sequence_set(list(a = "MK", b = list("VAA"))), expected)
  expect_silent(unnamed <- as_sequence_set(c("MK", "VAA")))
  expect_identical(unnamed, setNames(unname(expected), c("seq1", "seq2")))
  expect_identical(as_sequence_set("MKV"), list(seq1 = c(12L, 11L, 19L)))
  expect_identical(as_sequence_set(character(0)), setNames(list(), character(0)))
  expect_error(as_sequence_set(c(a = "MK", b = "MB"), keep_ambiguous = FALSE),
               "'b' has a letter outside the alphabet at position 2: 'B'")
  # Gaps are not letters to drop: a set loses them with one message.
  expect_message(
    dropped <- as_sequence_set(c(a = "MK", b = "M-K"), drop_unknown = TRUE),
    "Removed 1 gap \\('-', '.'\\) from 1 of the 2 sequences"
  )
  expect_identical(dropped, list(a = c(12L, 11L), b = c(12L, 11L)))
  expect_warning(
    dropped <- as_sequence_set(c(a = "MK", b = "M#K"), drop_unknown = TRUE),
    "from 'b'"
  )
  expect_identical(dropped, list(a = c(12L, 11L), b = c(12L, 11L)))
  expect_error(as_sequence_set(42L), "not integer")
  expect_error(as_sequence_set(c("MK", "VA"), alphabet = "MK"), "distinct single letters")
})

test_that("missing and repeated names are made unique with a warning", {
  cases <- list(
    list(names = c("a", "a", "b"), result = c("a", "a.1", "b"), warning = "repeated name 'a'"),
    list(names = c("a", "", NA), result = c("a", "seq2", "seq3"), warning = "2 sequences without a name"),
    list(names = c("seq2", ""), result = c("seq2", "seq2.1"), warning = "1 sequence without a name; repeated name 'seq2'")
  )
  for (case in cases) {
    x <- setNames(as.list(rep("MK", length(case$names))), case$names)
    expect_warning(set <- as_sequence_set(x), case$warning, label = case$warning)
    expect_identical(names(set), case$result)
  }
})

test_that("as_sequence_set() reads Biostrings and ape collections", {
  skip_if_not_installed("Biostrings")
  set <- Biostrings::AAStringSet(c(a = "MK", b = "vaa"))
  expect_identical(as_sequence_set(set), list(a = c(12L, 11L), b = c(19L, 0L, 0L)))
  expect_error(as_sequence_set(Biostrings::DNAStringSet("ACGT")), "DNAStringSet")

  skip_if_not_installed("ape")
  listed <- ape::as.AAbin(list(a = c("M", "K"), b = c("V", "A", "A")))
  expect_identical(as_sequence_set(listed), list(a = c(12L, 11L), b = c(19L, 0L, 0L)))
  aligned <- ape::as.AAbin(matrix(c("M", "V", "K", "-"), 2, dimnames = list(c("a", "b"), NULL)))
  expect_message(removed <- as_sequence_set(aligned), "Removed 1 gap .* from 1 of the 2 sequences")
  expect_identical(removed, list(a = c(12L, 11L), b = 19L))
  expect_identical(
    suppressMessages(as_sequence_set(aligned, drop_unknown = TRUE)),
    list(a = c(12L, 11L), b = 19L)
  )
})

test_that("FASTA files are read by Biostrings and by the plain reader alike", {
  lines <- c(
    "; a comment line", ">first sequence one", "MKV", "la a", "", ">second\r", "wyv\r", ">empty", ">last",
    "ARND"
  )
  path <- write_fasta(lines)
  expected <- list(first = c(12L, 11L, 19L, 10L, 0L, 0L), second = c(17L, 18L, 19L), empty = integer(0), last = 0:3)
  expect_identical(
    read_fasta_base(path),
    c("first sequence one" = "MKVlaa", second = "wyv", empty = "", last = "ARND")
  )
  expect_identical(as_sequence_set(path), expected)

  gz_path <- tempfile(fileext = ".fasta.gz")
  connection <- gzfile(gz_path, "w")
  writeLines(c(">first x", "MKV", "LAA", ">second", "WYV", ">empty", ">last", "ARND"), connection)
  close(connection)
  expect_identical(as_sequence_set(gz_path), expected)

  skip_if_not_installed("Biostrings")
  biostrings_path <- write_fasta(c(">first x", "MKV", "laa", ">second", "wyv", ">empty", ">last", "ARND"))
  expect_identical(as_sequence_set(biostrings_path), expected)
  expect_identical(read_fasta_base(biostrings_path), read_fasta_biostrings(biostrings_path))
})

test_that("unusable FASTA paths are clear errors", {
  cases <- list(
    list(path = file.path(tempdir(), "missing.fasta"), error = "does not exist"),
    list(path = "no/such/dir/seqs", error = "does not exist"),
    list(path = tempdir(), error = "does not exist"),
    list(path = write_fasta(character(0)), error = "holds no sequences"),
    list(path = write_fasta(c("MKV", "LAA")), error = "Cannot read|no sequences|text before|Cannot tell the format")
  )
  for (case in cases) {
    expect_error(as_sequence_set(case$path), case$error, label = case$path)
  }
  expect_error(read_fasta_base(write_fasta(c("MKV", ">a", "LAA"))), "text before its first")
  expect_error(read_fasta_base(write_fasta(c("MKV"))), "no line starts with '>'")
})

test_that("the awkward real files convert, or fail at the right letter", {
  skip_if_not(dir.exists(awkward_dir), "the shared real data are not available")

  # Lower case, and Pfam-style mixed case, convert like upper case.
  lowercase <- read_fasta_base(file.path(awkward_dir, "lowercase.fasta"))
  names(lowercase) <- sub(" .*", "", names(lowercase))
  set <- as_sequence_set(file.path(awkward_dir, "lowercase.fasta"))
  expect_identical(names(set), names(lowercase))
  expect_identical(set, as_sequence_set(toupper(lowercase)))
  expect_identical(lengths(set), nchar(lowercase))

  # Each sequence with non-standard letters fails at its first one, and
  # dropping removes as many letters as the data's README counts.
  path <- file.path(awkward_dir, "nonstandard_letters.fasta")
  nonstandard <- read_fasta_base(path)
  names(nonstandard) <- sub(" .*", "", names(nonstandard))
  documented_counts <- c(
    selenoprotein_P_ENA_test = 9, thioredoxin_reductase_ENA_test = 1,
    glutathione_peroxidase3_ENA_test = 1, "myo-Busycon" = 2, "v-mos" = 1,
    "sp|P00752|KLK_PIG" = 4, KK037166.1_4 = 1, KK037166.1_3 = 35
  )
  expect_setequal(names(nonstandard), names(documented_counts))
  # A trailing stop is dropped and U is read as C (with messages), so the
  # letters left outside the alphabet are the documented ones but those.
  for (id in names(nonstandard)) {
    sequence <- nonstandard[[id]]
    stops <- attr(regexpr("[*]+$", sequence), "match.length")
    body <- substr(sequence, 1L, nchar(sequence) - max(stops, 0L))
    read <- chartr("U", "C", body)
    unknown <- documented_counts[[id]] - max(stops, 0L) - (nchar(body) - nchar(gsub("U", "", body)))
    first <- regexpr("[^ARNDCQEGHILKMFPSTWYV]", read)
    if (unknown == 0L) {
      expect_identical(
        suppressMessages(as_residue_codes(sequence, name = id)), as_residue_codes(read),
        label = id
      )
      next
    }
    letter <- substr(read, first, first)
    expect_error(
      suppressMessages(as_residue_codes(sequence, name = id, keep_ambiguous = FALSE)),
      sprintf("'%s' has a letter outside the alphabet at position %d: '%s'", id, first, letter),
      fixed = TRUE, label = id
    )
    expect_warning(
      codes <- suppressMessages(as_residue_codes(sequence, drop_unknown = TRUE, name = id,
                                                 keep_ambiguous = FALSE)),
      sprintf("Dropped %d letter", unknown),
      label = id
    )
    expect_length(codes, nchar(read) - unknown)
  }
  expect_message(
    expect_error(as_sequence_set(path, keep_ambiguous = FALSE),
                 "'myo-Busycon' has a letter outside the alphabet at position 88"),
    NA
  )

  long <- as_sequence_set(file.path(awkward_dir, "long_sevenless_2554.fasta"))
  expect_length(long[[1]], 2554)
})

# What users bring: alignment files in the formats alignment programs and
# databases write, seqinr alignments, translated reading frames with stops,
# the rare residues U and O, and sequences taken from named sets.

alignment_fixture <- function(file) testthat::test_path("fixtures", "alignments", file)

# The three fixtures hold one alignment of the N-terminal 60 columns of
# human alpha, human beta and rabbit alpha haemoglobin.
fixture_rows <- c(
  HBA_human = "VLSPADKTNVKAAWGKVGAHAGEYGAEALERMFLSFPTTKTYFPHF-DLSH-----GSAQ",
  HBB_human = "-LTPEEKSAVTALWGKVN--VDEVGGEALGRLLVVYPWTQRFFESFGDLSTPDAVMGNPK",
  HBA_rabbit = "VLSPADKTNIKTAWEKIGSHGGEYGAEAVERMFLGFPTTKTYFPHF-DFTH-----GSEQ"
)
fixture_codes <- lapply(gsub("-", "", fixture_rows), as_residue_codes)

write_lines <- function(lines, ext) {
  path <- tempfile(fileext = ext)
  writeLines(lines, path)
  path
}

test_that("alignment files and objects give their sequences, without gaps, with one message", {
  pfam_ids <- c("HBA_HUMAN/2-55", "HBB_HUMAN/3-59", "HBA_RABIT/2-55")
  gz <- tempfile(fileext = ".sto.gz")
  connection <- gzfile(gz, "w")
  writeLines(readLines(alignment_fixture("globins.sto")), connection)
  close(connection)
  cases <- list(
    list(what = "Stockholm, two blocks", x = alignment_fixture("globins.sto"), ids = pfam_ids),
    list(what = "gzipped Stockholm", x = gz, ids = pfam_ids),
    list(what = "Clustal W", x = alignment_fixture("globins.aln"), ids = names(fixture_rows)),
    list(what = "GCG MSF", x = alignment_fixture("globins.msf"), ids = names(fixture_rows))
  )
  if (requireNamespace("seqinr", quietly = TRUE)) {
    cases <- c(cases, list(
      list(
        what = "seqinr alignment of the MSF file",
        x = seqinr::read.alignment(alignment_fixture("globins.msf"), "msf"),
        ids = names(fixture_rows)
      ),
      list(
        what = "seqinr alignment of the Clustal file",
        x = seqinr::read.alignment(alignment_fixture("globins.aln"), "clustal"),
        ids = names(fixture_rows)
      )
    ))
  }
  for (case in cases) {
    expect_message(
      set <- as_sequence_set(case$x),
      "Removed 15 gaps \\('-', '.'\\) from 3 of the 3 sequences",
      label = case$what
    )
    expect_identical(names(set), case$ids, label = case$what)
    expect_identical(unname(set), unname(fixture_codes), label = case$what)
  }
  # Stockholm's #=GS DE lines describe the sequences.
  expect_identical(
    unname(sequence_descriptions(alignment_fixture("globins.sto"))),
    paste(pfam_ids, c("Hemoglobin subunit alpha", "Hemoglobin subunit beta", "Hemoglobin subunit alpha-1/2"))
  )
})

test_that("Biostrings reads the fixtures as Zelvo does", {
  skip_if_not_installed("Biostrings")
  cases <- list(
    list(file = "globins.sto", format = "stockholm"),
    list(file = "globins.aln", format = "clustal")
  )
  for (case in cases) {
    theirs <- as.character(Biostrings::readAAMultipleAlignment(alignment_fixture(case$file), case$format))
    ours <- suppressMessages(as_sequence_set(alignment_fixture(case$file)))
    expect_identical(unname(ours), unname(lapply(gsub("-", "", theirs), as_residue_codes)), label = case$file)
  }
})

test_that("files that are not alignments of a format read are clear errors", {
  phylip <- write_lines(c(" 2 10", "HBA_human  VLSPADKTNV", "HBB_human  VHLTPEEKSA"), ".phy")
  ragged <- write_lines(c("CLUSTAL W (1.83)", "", "a MKVLA 5", "b MKV 3"), ".aln")
  no_names <- write_lines(c("PileUp", "", " MSF: 5  Type: P  Check: 1 ..", "//", "a MKVLA"), ".msf")
  blocks <- readLines(alignment_fixture("globins.sto"))
  two <- write_lines(c(blocks, blocks), ".sto")
  cases <- list(
    list(x = phylip, error = "Cannot tell the format of file .* Zelvo reads FASTA, Stockholm, Clustal and MSF files"),
    list(x = ragged, error = "Clustal file .* rows differ in length \\(a 5, b 3\\)"),
    list(x = no_names, error = "names no sequences")
  )
  for (case in cases) {
    expect_error(as_sequence_set(case$x), case$error, label = case$x)
  }
  expect_message(
    expect_message(as_sequence_set(two), "holds 2 alignments; read the first"), "Removed 15 gaps"
  )
  # A one-sequence alignment file where one sequence is wanted loses its gaps
  # the same way.
  single <- write_lines(c("CLUSTAL W (1.83)", "", "HBA_human VLSPADK-TNV 10"), ".aln")
  expect_message(codes <- as_residue_codes(single), "Removed 1 gap")
  expect_identical(codes, as_residue_codes("VLSPADKTNV"))
  # A FASTA header may say anything, MSF's marks included.
  fasta <- write_lines(c(">HBA_human from globins.msf  MSF: 60 ..", "VLSPADKTNV"), ".txt")
  expect_identical(as_sequence_set(fasta), list(HBA_human = as_residue_codes("VLSPADKTNV")))
})

test_that("stops and the rare residues U and O are dropped or read as C and K, with one message a set", {
  cases <- list(
    list(x = c(a = "MKV*", b = "MKV**", c = "MKV"), codes = "MKV",
      message = "Dropped the stop \\('\\*'\\) at the end of 'a', 'b'"),
    list(x = c(a = "MUKV", b = "MKO"), codes = c("MCKV", "MKK"),
      message = "Read 1 U \\(selenocysteine\\) as C and 1 O \\(pyrrolysine\\) as K in 'a', 'b'")
  )
  for (case in cases) {
    expect_message(set <- as_sequence_set(case$x), case$message, label = case$message)
    expect_identical(unname(set), unname(lapply(rep_len(case$codes, length(case$x)), as_residue_codes)))
  }
  # One message for a set, not one per sequence.
  messages <- character(0)
  withCallingHandlers(as_sequence_set(c(a = "MK*", b = "MV*", c = "UK*")), message = function(m) {
    messages <<- c(messages, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_length(messages, 2L)
  # A pair gets one message too.
  expect_message(pair <- Zelvo:::prepare_pair("MKV*", "MKA*", dayhoff, FALSE), "'seq1', 'seq2'")

  # A stop inside is an error however letters are dropped: dropping it
  # would join two reading frames.
  for (drop in c(FALSE, TRUE)) {
    expect_error(
      as_residue_codes("MKV*LLA*", drop_unknown = drop, name = "orf"),
      "'orf' holds a stop \\('\\*'\\) inside it, at position 4 of 8: .* reading frame. Take the part"
    )
  }
  # An alphabet with letters of its own for them keeps them.
  expect_identical(as_residue_codes("AU*", alphabet = c("A", "U", "*")), 0:2)
})

test_that("a sequence taken from a named set keeps the element's name", {
  set <- list(HBA_human = "VLSPADKTNVKAAWGKV", HBB_human = "VHLTPEEKSAVTALWGKV")
  strings <- unlist(set)
  i <- 2
  name <- "HBB_human"
  cases <- list(
    list(call = quote(tkf_align(set$HBA_human, set$HBB_human, distance = 50, mu = 0.01)),
      names = c("HBA_human", "HBB_human")),
    list(call = quote(tkf_align(set[["HBA_human"]], set[[i]], distance = 50, mu = 0.01)),
      names = c("HBA_human", "HBB_human")),
    list(call = quote(tkf_align(set[1], strings[name], distance = 50, mu = 0.01)),
      names = c("HBA_human", "HBB_human")),
    list(call = quote(tkf_align(strings[[1]], tolower(set$HBB_human), distance = 50, mu = 0.01)),
      names = c("HBA_human", "seq2")),
    list(call = quote(tkf_align(unname(strings[1]), "MKV", distance = 50, mu = 0.01)),
      names = c("unname(strings[1])", "seq2")),
    list(call = quote(tkf_align(tkf_fit(set$HBA_human, set$HBB_human, "TKF91", mu = 0.01))),
      names = c("HBA_human", "HBB_human"))
  )
  for (case in cases) {
    expect_identical(eval(case$call)$names, case$names, label = deparse(case$call))
  }
  aln <- tkf_align(tkf_fit(set$HBA_human, set$HBB_human, "TKF91", mu = 0.01))
  expect_identical(names(as.character(aln)), c("HBA_human", "HBB_human"))
})

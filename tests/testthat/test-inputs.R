# What users feed the package and what they see: the awkward inputs (DNA
# given as protein, paths where a sequence is wanted, a set where one
# sequence is wanted, byte-order marks, stray line breaks, empty sequences,
# models by name) each with the message it must give; the same names by
# every reading route; alignments from phangorn and Biostrings; and the
# ambiguity codes B, Z, J, X as sets of residues, checked against the
# brute-force sums of helper-oracles.R.

write_lines <- function(lines, fileext = ".fasta") {
  path <- tempfile(fileext = fileext)
  writeLines(lines, path)
  path
}

dna <- "ATGGCGAAAGTGCTGGCGTTTCTGCTGCCGTAA"
protein <- "KVFERCELARTLKRLGMDGYRGISLANWMCLAKWESGYNTRATNYNAGDRSTDYGIFQINSRYWCNDGKTPGAVNACHLSCSALLQDNIADAVACAKRVVRDPQGIRAWVAWRNRCQNRDVRQYVQGCGV"

test_that("awkward inputs give messages that say what is wrong and what to do", {
  one_sequence_file <- write_lines(c(">only one", "MKVLAAGIV"))
  two_sequence_file <- write_lines(c(">a", "MKV", ">b", "MKL"))
  dna_file <- write_lines(c(">gene1 cds", dna, ">gene2", chartr("G", "C", dna)))
  dna_set <- c(a = dna, b = dna)
  cases <- list(
    list(
      quote(tkf_fit(dna, dna, "TKF91", mu = 0.001)),
      "'seq1' looks like a nucleotide sequence: all of its 33 letters are A, C, G, T, U or N.*translate it first.*assume_protein = TRUE"
    ),
    list(quote(tkf_distances(dna_file, mu = 0.001, progress = FALSE)), "'gene1' looks like a nucleotide sequence"),
    list(quote(tkf_negloglik(tolower(dna), "MKV", "TKF91", 10, 0.001)), "'seq1' looks like a nucleotide sequence"),
    list(quote(tkf_distances(dna_set, mu = 0.001, progress = FALSE)), "'a' looks like a nucleotide sequence"),
    list(quote(tkf_fit("MKV", two_sequence_file, "TKF91", mu = 0.001)), "'seq2' is the path of a file with 2 sequences; a single sequence is needed"),
    list(quote(tkf_fit("no/such/file.fasta", "MKV", "TKF91", mu = 0.001)), "'seq1' looks like a file path, but there is no file 'no/such/file.fasta'"),
    list(quote(tkf_fit("", "MKV", "TKF91", mu = 0.001)), "Sequence 'seq1' is empty; tkf_fit\\(\\) needs at least one residue in every sequence"),
    list(quote(tkf_fit("MKV", character(0), "TKF91", mu = 0.001)), "'seq2' is empty; tkf_fit\\(\\)"),
    list(quote(tkf_distances(c(a = "MKV", b = "", c = "MKL"), mu = 0.001, progress = FALSE)), "Sequence 'b' is empty; tkf_distances\\(\\) needs at least one residue in every sequence"),
    list(quote(simulate_pair("TKF91", distance = 10, mu = 0.01)), "`expected_length` is needed: the expected sequence length L at equilibrium"),
    list(quote(simulate_pair("TKF91", mu = 0.01, expected_length = 100)), "`distance` is needed: the evolutionary distance in PAM units"),
    list(quote(tkf_negloglik("MKV", "MKV", "TKF91", 10, 0.001, subst = "blosum62")), "`subst` given by name must be one of \"dayhoff\", \"jtt\", \"wag\", \"lg\" \\(the bundled models\\), not \"blosum62\""),
    list(quote(tkf_negloglik("MKV", "MKV", "TKF91", 10, 0.001, subst = c("wag", "lg"))), "`subst` given by name must be one of .* not a character vector of length 2"),
    list(quote(tkf_negloglik("MK\nV", "MKV", "TKF91", 10, 0.001)), "position 3: '\\\\n'. It is a line break, which is layout, not a residue"),
    list(quote(tkf_negloglik("MK\tV", "MKV", "TKF91", 10, 0.001)), "position 3: '\\\\t'. It is a blank"),
    list(quote(tkf_negloglik("MK-V", "MKV", "TKF91", 10, 0.001)), "position 3: '-'. It is a gap: .*as_sequence_set\\(\\) removes them"),
    list(quote(tkf_negloglik("MKXV", "MKV", "TKF91", 10, 0.001, keep_ambiguous = FALSE)), "position 3: 'X'. X is an ambiguity code: keep_ambiguous = TRUE takes it"),
    list(quote(tkf_negloglik("MKV", "MKV", "TKF91", 10, 0.001, keep_ambiguous = NA)), "`keep_ambiguous` must be TRUE or FALSE"),
    list(quote(tkf_negloglik("MKV", "MKV", "TKF91", 10, 0.001, assume_protein = "yes")), "`assume_protein` must be TRUE or FALSE"),
    list(quote(as_residue_codes(c(0, 24), keep_ambiguous = TRUE)), "whole residue codes in 0..23 \\(20..23 being ambiguity codes\\), but element 2 is 24")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }

  # A message never echoes a raw line break.
  message <- tryCatch(as_residue_codes("MK\nV"), error = conditionMessage)
  expect_false(grepl("\n", message, fixed = TRUE))

  # And the ways on that the messages point to work.
  expect_true(is.finite(tkf_negloglik(dna, dna, "TKF91", 10, 0.001, assume_protein = TRUE)))
  expect_identical(as_residue_codes(one_sequence_file), as_residue_codes("MKVLAAGIV"))
  expect_identical(
    tkf_negloglik(one_sequence_file, "MKVLV", "TKF91", 10, 0.001),
    tkf_negloglik("MKVLAAGIV", "MKVLV", "TKF91", 10, 0.001)
  )
  # Proteins rich in nucleotide letters, and low-complexity ones, pass.
  expect_silent(as_residue_codes(strrep("GA", 20)))
  expect_silent(as_residue_codes(strrep("A", 40)))
  expect_silent(as_residue_codes(protein))
  expect_silent(as_residue_codes("ACGTACGTAC"))  # too short to tell
  expect_identical(as_residue_codes(dna, alphabet = c("A", "C", "G", "T")), match(strsplit(dna, "")[[1]], c("A", "C", "G", "T")) - 1L)
  # A run of letters is a sequence, even where a file of that name exists.
  old <- setwd(tempdir())
  on.exit(setwd(old))
  writeLines(c(">decoy", "WWWW"), "MKV")
  expect_identical(as_residue_codes("MKV"), c(12L, 11L, 19L))
  unlink("MKV")
})

test_that("the bundled substitution models can be given by name, in any case", {
  for (name in c("wag", "WAG", "Wag")) {
    expect_identical(
      tkf_negloglik("MKVLA", "MKVA", "TKF91", 10, 0.001, subst = name),
      tkf_negloglik("MKVLA", "MKVA", "TKF91", 10, 0.001, subst = wag),
      label = name
    )
  }
  expect_identical(
    tkf_negloglik("MKVLA", "MKVA", "TKF91", 10, 0.001, subst = "lg"),
    tkf_negloglik("MKVLA", "MKVA", "TKF91", 10, 0.001, subst = lg)
  )
  set.seed(3)
  by_name <- simulate_pair("TKF91", distance = 20, mu = 0.01, expected_length = 30, subst = "JTT")
  set.seed(3)
  expect_identical(by_name, simulate_pair("TKF91", distance = 20, mu = 0.01, expected_length = 30, subst = jtt))
  fasta <- system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo")
  set <- as_sequence_set(fasta)[1:3]
  expect_identical(
    tkf_distances(set, mu = 0.001, subst = "Dayhoff", threads = 1, progress = FALSE),
    tkf_distances(set, mu = 0.001, subst = dayhoff, threads = 1, progress = FALSE)
  )
})

test_that("a set of one sequence is taken as that sequence", {
  skip_if_not_installed("Biostrings")
  set <- Biostrings::AAStringSet(c(human = "KVFERCELARTLKRLGMDGY", rat = "KTYERCEFARTLKRNGMSGY"))
  expect_identical(as_residue_codes(set[1]), as_residue_codes(set[[1]]))
  expect_identical(
    tkf_negloglik(set[1], set[2], "TKF91", 10, 0.001),
    tkf_negloglik(set[[1]], set[[2]], "TKF91", 10, 0.001)
  )
  expect_error(tkf_fit(set, set[2], "TKF91", mu = 0.001), "'seq1' is a AAStringSet of 2 sequences; a single sequence is needed: take one with \\[\\[ \\]\\]")
})

test_that("a FASTA file with a byte-order mark is read like one without", {
  plain <- write_lines(c(">first one", "MKV", ">second", "WYV"))
  marked <- tempfile(fileext = ".fasta")
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), readBin(plain, "raw", file.size(plain))), marked)
  expected <- list(first = c(12L, 11L, 19L), second = c(17L, 18L, 19L))
  expect_identical(as_sequence_set(marked), expected)
  expect_identical(unname(read_fasta_base(marked)), c("MKV", "WYV"))
  expect_identical(names(read_fasta_base(marked)), c("first one", "second"))
  expect_identical(sequence_descriptions(marked), c(first = "first one", second = "second"))
})

test_that("every route names a sequence by its identifier, and keeps the full header apart", {
  skip_if_not(dir.exists(file.path(realdata_root(), "awkward")), "the shared real data are not available")
  path <- file.path(realdata_root(), "awkward", "precursors_vasotocin_mesotocin.fasta")
  ids <- c("ABP88920.1", "ABP88921.1")
  from_path <- as_sequence_set(path)
  expect_identical(names(from_path), ids)
  expect_identical(
    unname(sequence_descriptions(path)),
    c("ABP88920.1 prepro-vasotocin [Taricha granulosa].", "ABP88921.1 prepro-mesotocin [Taricha granulosa].")
  )
  expect_identical(names(sequence_descriptions(path)), ids)
  expect_identical(as_sequence_set(c("HBA_human alpha" = "MKV")), list(HBA_human = c(12L, 11L, 19L)))
  routes <- list()
  if (requireNamespace("Biostrings", quietly = TRUE)) {
    routes$AAStringSet <- Biostrings::readAAStringSet(path)
  }
  if (requireNamespace("ape", quietly = TRUE)) {
    routes$AAbin <- ape::read.FASTA(path, type = "AA")
  }
  if (requireNamespace("seqinr", quietly = TRUE)) {
    routes$seqinr <- seqinr::read.fasta(path, seqtype = "AA")
  }
  skip_if(length(routes) == 0L, "no reader package installed")
  for (route in names(routes)) {
    expect_identical(as_sequence_set(routes[[route]]), from_path, label = route)
    expect_identical(names(sequence_descriptions(routes[[route]])), ids, label = route)
  }
  if (!is.null(routes$AAStringSet)) {
    expect_identical(sequence_descriptions(routes$AAStringSet), sequence_descriptions(path))
  }
})

test_that("alignments from phangorn and Biostrings lose their gaps with one message", {
  rows <- c(human = "KVFE-RCELA", rat = "KTYERCE--A", cow = "KVFERCELAA")
  ungapped <- as_sequence_set(gsub("-", "", rows))
  expect_message(from_strings <- as_sequence_set(rows), "Removed 3 gaps .* from 2 of the 3 sequences")
  expect_identical(from_strings, ungapped)
  expect_message(as_sequence_set(c(a = "MK.V", b = "MKV")), "Removed 1 gap ")
  # One message for the set, however many sequences have gaps.
  many <- stats::setNames(rep("MK-V", 30), paste0("s", 1:30))
  expect_length(testthat::capture_messages(as_sequence_set(many)), 1L)

  if (requireNamespace("Biostrings", quietly = TRUE)) {
    alignment <- Biostrings::AAMultipleAlignment(rows)
    expect_message(from_msa <- as_sequence_set(alignment), "Removed 3 gaps")
    expect_identical(from_msa, ungapped)
    expect_error(
      as_sequence_set(Biostrings::DNAMultipleAlignment(c(a = "AC-G", b = "ACTG"))),
      "DNAMultipleAlignment; protein sequences are needed"
    )
  }
  if (requireNamespace("phangorn", quietly = TRUE)) {
    letters <- do.call(rbind, strsplit(rows, ""))
    data <- phangorn::phyDat(letters, type = "AA")
    expect_message(from_phydat <- as_sequence_set(data), "Removed 3 gaps")
    expect_identical(from_phydat, ungapped)
    expect_true(is.finite(suppressMessages(tkf_distances(data, mu = 0.001, threads = 1, progress = FALSE))[1]))
    dna_data <- phangorn::phyDat(matrix(c("a", "c", "g", "t"), 2, dimnames = list(c("x", "y"), NULL)))
    expect_error(as_sequence_set(dna_data), "phyDat of type DNA; protein sequences \\(type \"AA\"\\) are needed")
  }
})

test_that("plot() of a fit takes the usual graphical parameters", {
  fit <- tkf_fit("KVFERCELARTLKRLGMDGYRGISLANWMC", "KVYERCEFARTLKRNGMAGYYGVSLADWVC", "TKF91", mu = 0.001)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  profile <- plot(fit, main = "Human and rat", xlab = "PAM", ylab = "-log L", type = "b", n = 5, col = "red")
  expect_identical(names(profile), c("distance", "negloglik"))
  expect_true(nrow(profile) >= 5)
})

# A three-letter model in which B (D or N) and J (L) exist and Z does not,
# reversible, so PAMn powers it; whole distances keep the oracle's matrices
# plain matrix powers.
ambiguity_model <- local({
  pi <- c(D = 0.5, N = 0.3, L = 0.2)
  exchange <- matrix(c(0, 1, 2, 1, 0, 1.5, 2, 1.5, 0), 3)
  rates <- exchange * rep(pi, each = 3)
  diag(rates) <- -rowSums(rates)
  one_unit <- diag(3) + 0.05 * rates
  dimnames(one_unit) <- list(names(pi), names(pi))
  substitution_model(one_unit, pi, name = "D N L")
})

# Every way of resolving the ambiguity codes of a coded sequence into
# residues (a list of plain code vectors).
resolutions <- function(codes, model) {
  if (length(codes) == 0L) {
    return(list(integer(0)))
  }
  n <- length(model$alphabet)
  members <- list(B = c("D", "N"), Z = c("E", "Q"), J = c("I", "L"), X = model$alphabet)
  options <- lapply(codes, function(code) {
    if (code < n) code else match(intersect(members[[code - n + 1]], model$alphabet), model$alphabet) - 1L
  })
  grid <- expand.grid(options, KEEP.OUT.ATTRS = FALSE)
  lapply(seq_len(nrow(grid)), function(i) as.integer(unlist(grid[i, ])))
}

test_that("an ambiguity code is emitted as the exact sum over the residues it stands for", {
  model <- ambiguity_model
  t <- 3
  S3 <- matrix_power(unname(model$matrix), 3)
  S6 <- matrix_power(unname(model$matrix), 6)
  pi <- unname(model$frequencies)
  L <- 2.5
  oracles <- list(
    TKF91 = list(args = list(mu = 0.05), nll = function(a, b) oracle_tkf91(a, b, L, 0.05, t, S3, pi)),
    TKF92 = list(args = list(mu = 0.05, r = 0.4), nll = function(a, b) oracle_tkf92(a, b, L, 0.05, 0.4, t, S3, pi)),
    TKF92HG = list(
      args = list(mu = 0.05, r = 0.4, Ps = 0.3, Kf = 2),
      nll = function(a, b) oracle_tkf92hg(a, b, L, 0.05, 0.4, 0.3, t, S3, S6, pi)
    )
  )
  # Ambiguity as ancestor, as descendant, on both sides, twice in one
  # sequence, and a sequence of nothing but X.
  pairs <- list(
    c("B", "D"), c("DL", "B"), c("J", "NL"), c("XD", "L"), c("LB", "XJ"), c("BB", "N"),
    c("X", ""), c("", "X"), c("XX", "X")
  )
  for (pair in pairs) {
    a <- as_residue_codes(pair[1], model$alphabet, keep_ambiguous = TRUE)
    b <- as_residue_codes(pair[2], model$alphabet, keep_ambiguous = TRUE)
    for (name in names(oracles)) {
      oracle <- oracles[[name]]
      probability <- 0
      for (ra in resolutions(a, model)) {
        for (rb in resolutions(b, model)) probability <- probability + exp(-oracle$nll(ra, rb))
      }
      value <- do.call(tkf_negloglik, c(
        list(pair[1], pair[2], name, distance = t), oracle$args,
        list(expected_length = L, subst = model, keep_ambiguous = TRUE)
      ))
      expect_equal(value, -log(probability), tolerance = 1e-9,
        label = sprintf("%s on '%s' / '%s'", name, pair[1], pair[2])
      )
    }
  }
  # Codes given as numbers mean the same; Z stands for nothing here.
  expect_identical(
    tkf_negloglik(c(3, 0), 6, "TKF91", t, 0.05, expected_length = L, subst = model, keep_ambiguous = TRUE),
    tkf_negloglik("BD", "X", "TKF91", t, 0.05, expected_length = L, subst = model, keep_ambiguous = TRUE)
  )
  expect_error(
    tkf_negloglik("Z", "D", "TKF91", t, 0.05, subst = model, keep_ambiguous = TRUE),
    "'seq1' has a letter outside the alphabet at position 1: 'Z'"
  )
  expect_error(
    tkf_negloglik(4, 0, "TKF91", t, 0.05, subst = model, keep_ambiguous = TRUE),
    "ambiguity code Z at position 1, which stands for no residue of this alphabet"
  )
})

test_that("X in place of a residue never makes a real pair less probable", {
  human <- "KVFERCELARTLKRLGMDGYRGISLANWMCLAKWESGYNT"
  rat <- "KTYERCEFARTLKRNGMSGYYGVSLADWVCLAQHESNYNT"
  settings <- list(
    TKF91 = list(mu = 0.001), TKF92 = list(mu = 0.001, r = 0.5),
    TKF92HG = list(mu = 0.001, r = 0.5, Ps = 0.7, Kf = 2)
  )
  mask <- function(x, at) {
    letters <- strsplit(x, "")[[1]]
    letters[at] <- "X"
    paste(letters, collapse = "")
  }
  set.seed(15)
  for (model in names(settings)) {
    nll <- function(a, b) {
      do.call(tkf_negloglik, c(list(a, b, model, distance = 30), settings[[model]], list(keep_ambiguous = TRUE)))
    }
    plain <- nll(human, rat)
    for (at in c(1, sample(2:39, 4), 40)) {
      expect_lt(nll(mask(human, at), rat), plain, label = sprintf("%s, X at seq1 %d", model, at))
      expect_lt(nll(human, mask(rat, at)), plain, label = sprintf("%s, X at seq2 %d", model, at))
    }
    # Without ambiguity codes, keep_ambiguous changes nothing.
    expect_identical(nll(human, rat), do.call(tkf_negloglik, c(list(human, rat, model, distance = 30), settings[[model]])))
  }
  # X as descendant is the sum over all twenty residues, with the real
  # Dayhoff matrix at a fractional distance.
  short1 <- "KVFERC"
  short2 <- "KTYXRC"
  total <- sum(vapply(zelvo_alphabet, function(residue) {
    exp(-tkf_negloglik(short1, sub("X", residue, short2), "TKF92", 17.5, 0.001, r = 0.5))
  }, numeric(1)))
  expect_equal(
    tkf_negloglik(short1, short2, "TKF92", 17.5, 0.001, r = 0.5, keep_ambiguous = TRUE),
    -log(total), tolerance = 1e-10
  )
})

test_that("fits, gradients and distance matrices take ambiguity codes as sets", {
  lysozymes <- as_sequence_set(realdata_path("families", "lysozyme", "lysozyme_stewart.fasta"))
  human <- lysozymes$Human
  rat <- lysozymes$Rat
  with_x <- human
  with_x[c(10, 40, 77)] <- 23L # X, any residue
  with_b <- rat
  with_b[c(5, 60)] <- 20L # B, D or N
  # The likelihood at a point is the evaluation's, and its exact gradient
  # agrees with differences of it.
  at <- list(distance = 30, mu = 0.002, r = 0.4)
  f <- function(d) {
    tkf_negloglik(with_x, with_b, "TKF92", d, at$mu, r = at$r, keep_ambiguous = TRUE)
  }
  g <- attr(tkf_negloglik(with_x, with_b, "TKF92", 30, 0.002, r = 0.4,
    keep_ambiguous = TRUE, gradient = TRUE
  ), "gradient")
  expect_equal(g[["distance"]], (f(30 + 1e-4) - f(30 - 1e-4)) / 2e-4, tolerance = 1e-6)
  # A fit takes them, and X never makes the pair less probable.
  fit <- tkf_fit(with_x, rat, "TKF91", keep_ambiguous = TRUE)
  plain <- tkf_fit(human, rat, "TKF91")
  expect_true(fit$convergence$converged)
  expect_lte(fit$negloglik, plain$negloglik)
  # So does a distance matrix, pair by pair as the single fits.
  set <- list(human = with_x, rat = with_b, cow = lysozymes$Cow)
  d <- tkf_distances(set, mu = 0.002, expected_length = 130, units = "PAM",
    keep_ambiguous = TRUE, progress = FALSE
  )
  single <- tkf_fit(with_x, with_b, "TKF91", mu = 0.002, expected_length = 130,
    keep_ambiguous = TRUE
  )
  expect_identical(as.matrix(d)["rat", "human"], coef(single)[["distance"]])
  # And an alignment: its forward pass is the likelihood, and the X shows.
  aln <- tkf_align(with_x, rat, "TKF91", distance = 30, mu = 0.002, keep_ambiguous = TRUE)
  expect_equal(aln$negloglik, tkf_negloglik(with_x, rat, "TKF91", 30, 0.002,
    keep_ambiguous = TRUE
  ), tolerance = 1e-10)
  expect_match(as.character(aln)[[1]], "X")
})

# Sequence input: from the many ways R users hold protein sequences (strings,
# seqinr letter vectors, Biostrings and ape objects, FASTA files) to what the
# native likelihood code reads, integer vectors of 0-based residue codes, a
# code being the residue's position in the model's alphabet.
#
# Letters outside the alphabet are never mapped silently: a rare residue
# (U, O), a stop (*) or a gap has no row in the substitution matrix, so it is
# an error naming the sequence, the position and the letter, unless the
# caller asks for such letters to be dropped. The ambiguity codes B (D or N),
# Z (E or Q), J (I or L) and X (any residue) can instead be kept as the sets
# they stand for: they get the codes n, n+1, n+2, n+3 after the alphabet's n
# residues, and the likelihood sums over each set's members.
#
# Two more guards stand between a user's file and a meaningless number: DNA
# read as protein (its letters A, C, G, T are all amino acids, so nothing
# else would stop it), and gaps of an alignment, which a collection of
# sequences loses with one message, since the models sum over all
# alignments themselves.

#' Convert one sequence to residue codes
#'
#' Turns a protein sequence into the 0-based integer codes that the
#' likelihood functions use: the code of a letter is its position in
#' `alphabet` minus one (A is 0 and V is 19 in [zelvo_alphabet]).
#'
#' Accepted inputs: a single string (`"MKVLAA"`); a character vector of single
#' letters (as seqinr's `read.fasta()` gives); a Biostrings `AAString`, or an
#' `AAStringSet` of one sequence; an ape `AAbin` holding one sequence; a list
#' of length 1 holding any of these; the path of a FASTA file holding one
#' sequence; or codes already, as whole numbers in 0 .. `length(alphabet) - 1`
#' (up to `length(alphabet) + 3` with `keep_ambiguous = TRUE`). Letters are
#' matched ignoring case.
#'
#' A sequence of at least 20 letters that are almost all (95 % or more) A, C,
#' G, T, U or N, with at least three of the four bases, looks like DNA or
#' RNA and is refused: its letters are amino acids too, so it would otherwise
#' give a likelihood without complaint.
#' `assume_protein = TRUE` takes it as protein all the same.
#'
#' @param x The sequence.
#' @param alphabet Character vector of single-letter residue symbols; a
#'   letter's code is its position here minus one.
#' A translated open reading frame ends in a stop, `*`, which is not a
#' residue: a trailing stop is dropped with a message (one for a whole set
#' of sequences or a pair). A stop inside a sequence is an error, even with
#' `drop_unknown = TRUE`, since dropping it would join two reading frames:
#' take the part meant (`sub("[*].*$", "", x)` keeps the part before the
#' first stop) or split the sequence at its stops. The rare residues
#' selenocysteine (U) and pyrrolysine (O), which have no row in the
#' substitution matrices, are read as the standard residues they are
#' variants of, cysteine (C) and lysine (K), with a message. An alphabet that
#' has letters of its own for `*`, U or O keeps them.
#'
#' @param drop_unknown If `FALSE` (the default) a letter outside `alphabet`
#'   (such as a gap, a digit or a blank, and B, Z, J, X unless they are
#'   kept) is an error. If `TRUE` such letters are removed with a warning.
#' @param name How to call the sequence in messages.
#' @param keep_ambiguous If `TRUE`, the ambiguity codes B (D or N), Z (E or
#'   Q), J (I or L) and X (any residue) are kept as the sets of residues they
#'   stand for, coded `n`, `n + 1`, `n + 2` and `n + 3` for an alphabet of
#'   `n` residues ([tkf_negloglik()] sums the likelihood over each set). A
#'   code whose residues are all missing from `alphabet` (B without D and N,
#'   say) stays outside it. Letters of `alphabet` itself are never ambiguity
#'   codes. `TRUE` is the default, as most real protein sets hold some X, B
#'   or Z: one message for the set says how many codes were taken as sets.
#'   If `FALSE` they are letters outside the alphabet, and an error.
#' @param assume_protein If `TRUE`, a sequence that looks like nucleotides is
#'   taken as protein; if `FALSE` (the default) it is an error.
#' @return An integer vector of codes (`integer(0)` for an empty sequence).
#' @seealso [as_sequence_set()] for several sequences or a FASTA file.
#' @examples
#' as_residue_codes("MKVLA")
#' as_residue_codes(c("m", "k", "v"))  # seqinr style, lower case
#' as_residue_codes(c(12, 11, 19))     # codes pass through
#' as_residue_codes("MKXLA")  # X is code 23, any residue
#' try(as_residue_codes("MKXLA", name = "query", keep_ambiguous = FALSE))
#' as_residue_codes("MK-LA*", drop_unknown = TRUE)  # gap dropped; the stop too
#' as_residue_codes("MKULA")  # selenocysteine read as cysteine
#' try(as_residue_codes("MKL*AV"))  # a stop inside
#' try(as_residue_codes("ATGGCGAAAGTGCTGGCGTAA"))  # DNA
#' @export
as_residue_codes <- function(x, alphabet = zelvo_alphabet, drop_unknown = FALSE,
                             name = "sequence", keep_ambiguous = TRUE, assume_protein = FALSE) {
  check_alphabet(alphabet)
  options <- letter_options(drop_unknown, keep_ambiguous, assume_protein, remove_gaps = FALSE)
  name <- as.character(name)[1]
  converted <- sequence_codes(x, alphabet, options, name)
  note_removed_gaps(converted$gaps)
  note_stops_and_rare_residues(list(converted), name)
  note_ambiguity(list(converted))
  converted$codes
}

# The choices every conversion takes, checked once.
letter_options <- function(drop_unknown, keep_ambiguous, assume_protein, remove_gaps) {
  for (what in c("drop_unknown", "keep_ambiguous", "assume_protein")) {
    value <- get(what)
    if (!is.logical(value) || length(value) != 1L || is.na(value)) {
      stop(sprintf("`%s` must be TRUE or FALSE.", what), call. = FALSE)
    }
  }
  list(
    drop_unknown = drop_unknown, keep_ambiguous = keep_ambiguous,
    assume_protein = assume_protein, remove_gaps = remove_gaps
  )
}

# One sequence to codes: list(codes, gaps), `gaps` counting the gap
# characters removed (only with options$remove_gaps).
sequence_codes <- function(x, alphabet, options, name) {
  if (is.list(x) && !is.object(x) || inherits(x, "AAbin") && is.list(x)) {
    if (length(x) != 1L) {
      stop(sprintf(
        "'%s' is a list of %d elements; a single sequence is needed (use as_sequence_set() for several).",
        name, length(x)
      ), call. = FALSE)
    }
    return(sequence_codes(x[[1]], alphabet, options, name))
  }
  if (inherits(x, "XStringSet")) {
    if (length(x) != 1L) {
      stop(sprintf(
        "'%s' is a %s of %d sequences; a single sequence is needed: take one with [[ ]] (set[[1]]), or use as_sequence_set() for several.",
        name, class(x)[1], length(x)
      ), call. = FALSE)
    }
    return(sequence_codes(x[[1]], alphabet, options, name))
  }
  if (is.numeric(x) && !is.object(x)) {
    ambiguous <- if (options$keep_ambiguous) ambiguity_codes(alphabet) else integer(0)
    top <- max(length(alphabet) - 1L, ambiguous)
    return(list(codes = codes_from_numbers(x, length(alphabet), name, top), gaps = 0L,
      ambiguous = integer(0)))
  }
  # (The plain run of letters is told first: it is the common case, and
  # cheaper to tell than the look of a path.)
  if (is.character(x) && length(x) == 1L && !is.na(x) && !grepl("^[[:alpha:]]*$", x) &&
    looks_like_path(x)) {
    # A plain run of letters is a sequence even if a file of that name
    # happens to exist in the working directory. A file may be an
    # alignment of one sequence, whose gaps go as a set's do.
    options$remove_gaps <- TRUE
    return(sequence_codes(single_sequence_from_file(x, name), alphabet, options, name))
  }
  letters <- sequence_letters(x, name)
  plain <- plain_residue_codes(letters, alphabet, options, name)
  if (!is.null(plain)) {
    return(plain)
  }
  gaps <- 0L
  if (options$remove_gaps) {
    is_gap <- letters %in% gap_letters
    gaps <- sum(is_gap)
    letters <- letters[!is_gap]
  }
  if (!options$assume_protein && !nucleotide_alphabet(alphabet)) {
    check_not_nucleotides(letters, name)
  }
  read <- stops_and_rare_residues(letters, alphabet, name)
  # The ambiguity letters taken as sets, counted for the one message of the
  # set (codes given as numbers were chosen as such and are not told).
  upper_read <- upper_case(read$letters)
  taken <- upper_read[!upper_read %in% toupper(alphabet)]
  taken <- taken[taken %in% names(ambiguity_codes(alphabet))]
  # (table() of nothing, the common case, costs more than all the rest.)
  ambiguous <- if (options$keep_ambiguous && length(taken) > 0L) c(table(taken)) else integer(0)
  list(
    codes = codes_from_letters(read$letters, alphabet, options, name), gaps = gaps,
    stop = read$stop, rare = read$rare, ambiguous = ambiguous
  )
}

# The reading of a sequence whose letters are all residues of the
# alphabet, the common case, in which there is no gap, stop, rare residue
# or ambiguity code to tell of: each distinct letter is looked up once (a
# sequence has thousands of letters but a few dozen distinct ones), and
# the nucleotide guard runs only when the letters might trip it. NULL when
# some letter needs the full reading below.
plain_residue_codes <- function(letters, alphabet, options, name) {
  distinct <- unique(letters)
  found <- match(toupper(distinct), toupper(alphabet))
  if (anyNA(found) || any(distinct %in% gap_letters)) {
    return(NULL)
  }
  index <- match(letters, distinct)
  if (!options$assume_protein && length(letters) >= nucleotide_min_letters &&
    !nucleotide_alphabet(alphabet)) {
    # The guard's verdict and message are its own: it runs whenever at
    # least 90 % of the letters are nucleotide symbols (it needs 95 %).
    nucleotides <- toupper(distinct) %in% nucleotide_letters
    counts <- tabulate(index, length(distinct))
    if (sum(counts[nucleotides]) >= 0.9 * length(letters)) check_not_nucleotides(letters, name)
  }
  list(
    codes = (found - 1L)[index], gaps = 0L, stop = FALSE, rare = c(U = 0L, O = 0L),
    ambiguous = integer(0)
  )
}

# toupper() of a sequence's letters, converted once for each distinct
# letter: a sequence has thousands of letters but a few dozen distinct
# ones, and toupper() goes through wide characters letter by letter.
upper_case <- function(letters) {
  distinct <- unique(letters)
  toupper(distinct)[match(letters, distinct)]
}

# Translated open reading frames end in a stop, '*': it is not a residue,
# so a trailing run of them is dropped (with a message for the whole set).
# A stop inside a sequence means it is the translation of several reading
# frames (or of a pseudogene), which no pair model describes: that is an
# error, whatever `drop_unknown` says, since dropping the stop would join
# the frames without a word. Selenocysteine (U) and pyrrolysine (O) have no
# row in the substitution matrices; they are read as the standard residues
# they are variants of, cysteine (selenium in place of sulfur) and lysine
# (with a pyrroline ring attached), again with a message.
stops_and_rare_residues <- function(letters, alphabet, name) {
  upper <- toupper(alphabet)
  stop_dropped <- FALSE
  if (!("*" %in% alphabet)) {
    stops <- which(letters == "*")
    if (length(stops) > 0L) {
      trailing <- rev(cumprod(rev(letters == "*"))) == 1
      inside <- stops[!trailing[stops]]
      if (length(inside) > 0L) {
        stop(sprintf(
          "'%s' holds a stop ('*') inside it, at position %d of %d: it is not one protein but the translation of more than one reading frame. Take the part you mean, such as the part before the first stop (sub(\"[*].*$\", \"\", x)), or split it at the stops (strsplit(x, \"*\", fixed = TRUE)).",
          name, inside[1], length(letters)
        ), call. = FALSE)
      }
      letters <- letters[!trailing]
      stop_dropped <- TRUE
    }
  }
  rare <- c(U = 0L, O = 0L)
  for (letter in names(rare_residues)) {
    standard <- rare_residues[[letter]]
    if (letter %in% upper || !(standard %in% upper)) next
    found <- upper_case(letters) == letter
    rare[[letter]] <- sum(found)
    letters[found] <- standard
  }
  list(letters = letters, stop = stop_dropped, rare = rare)
}

# The rare genetically encoded residues and the standard ones they are read
# as.
rare_residues <- c(U = "C", O = "K")
rare_residue_names <- c(U = "selenocysteine", O = "pyrrolysine")

# One message for a set's dropped stops and one for its rare residues.
note_stops_and_rare_residues <- function(converted, labels) {
  stopped <- vapply(converted, function(x) isTRUE(x$stop), logical(1))
  if (any(stopped)) {
    message(sprintf(
      "Dropped the stop ('*') at the end of %s: a stop ends a translated reading frame and is not a residue.",
      quoted_sequence_list(labels[stopped])
    ))
  }
  counts <- Reduce(`+`, lapply(converted, function(x) x$rare %||% c(U = 0L, O = 0L)))
  holding <- vapply(converted, function(x) sum(x$rare %||% 0L) > 0L, logical(1))
  if (!is.null(counts) && sum(counts) > 0L) {
    read <- vapply(names(counts)[counts > 0L], function(letter) {
      sprintf("%d %s (%s) as %s", counts[[letter]], letter, rare_residue_names[[letter]],
        rare_residues[[letter]])
    }, character(1))
    message(sprintf(
      "Read %s in %s: the substitution model has no rows for them, and they are variants of those residues (selenocysteine is cysteine with selenium for sulfur, pyrrolysine a lysine with a pyrroline ring).",
      paste(read, collapse = " and "), quoted_sequence_list(labels[holding])
    ))
  }
  invisible()
}

`%||%` <- function(a, b) if (is.null(a)) b else a

quoted_sequence_list <- function(labels) {
  shown <- utils::head(labels, 5L)
  text <- paste0("'", shown, "'", collapse = ", ")
  if (length(labels) > length(shown)) text <- sprintf("%s and %d more", text, length(labels) - length(shown))
  text
}

# One message for a set (or a pair, or one sequence) of converted
# sequences, telling how many ambiguity codes were taken as the sets of
# residues they stand for: most real protein sets hold some X, B or Z,
# and the default takes them, so the caller learns it happened.
note_ambiguity <- function(converted) {
  counts <- unlist(lapply(unname(converted), function(x) x$ambiguous))
  if (length(counts) == 0L || sum(counts) == 0L) {
    return(invisible())
  }
  by_letter <- tapply(counts, names(counts), sum)
  by_letter <- by_letter[intersect(names(ambiguity_members), names(by_letter))]
  holding <- sum(vapply(converted, function(x) sum(x$ambiguous) > 0L, logical(1)))
  message(sprintf(
    "Took %d ambiguity code%s (%s) in %s as the sets of residues they stand for; keep_ambiguous = FALSE makes them an error.",
    sum(counts), if (sum(counts) > 1L) "s" else "",
    paste(sprintf("%d %s", by_letter, names(by_letter)), collapse = ", "),
    if (length(converted) == 1L) {
      "the sequence"
    } else {
      sprintf("%d of the %d sequences", holding, length(converted))
    }
  ))
}

# Gap characters of aligned sequences.
gap_letters <- c("-", ".")

# The letters that stand for sets of residues, with the residues of each;
# X stands for every residue of the alphabet. The native code builds the
# same sets from the same residue order (matrix/ambiguity.cpp).
ambiguity_members <- list(B = c("D", "N"), Z = c("E", "Q"), J = c("I", "L"), X = NULL)

# The codes of the ambiguity letters an alphabet can take: n + k for the
# k-th of B, Z, J, X (0-based), leaving out those the alphabet has as
# residues of its own and those none of whose residues it has.
ambiguity_codes <- function(alphabet) {
  n <- length(alphabet)
  upper <- toupper(alphabet)
  # Every sequence read asks, so this is done without a loop.
  has_member <- lengths(ambiguity_members) == 0L
  has_member[ambiguity_member_of[unlist(ambiguity_members, use.names = FALSE) %in% upper]] <- TRUE
  usable <- !(names(ambiguity_members) %in% upper) & has_member
  stats::setNames(n + which(usable) - 1L, names(ambiguity_members)[usable])
}

# The position in ambiguity_members of each residue of unlist(ambiguity_members).
ambiguity_member_of <- rep(seq_along(ambiguity_members), lengths(ambiguity_members))

# DNA and RNA written in letters are valid protein text (A, C, G, T are
# amino acids), so the guard is statistical: at least `nucleotide_min_letters`
# letters, nearly all of them nucleotide symbols, and at least three of the
# four bases. A protein that meets all three is very unusual (the five
# letters make up about a third of residues); a nucleotide sequence almost
# always does. The last condition spares low-complexity proteins such as
# poly-alanine or glycine-alanine repeats.
nucleotide_min_letters <- 20L
nucleotide_share <- 0.95
nucleotide_min_bases <- 3L

nucleotide_letters <- c("A", "C", "G", "T", "U", "N")

# A model over nucleotide letters only (a user's own DNA model) expects
# nucleotide sequences: the guard is for protein alphabets.
nucleotide_alphabet <- function(alphabet) all(toupper(alphabet) %in% nucleotide_letters)

check_not_nucleotides <- function(letters, name) {
  counted <- upper_case(letters[!(letters %in% gap_letters)])
  if (length(counted) < nucleotide_min_letters) {
    return(invisible())
  }
  share <- mean(counted %in% nucleotide_letters)
  bases <- length(unique(sub("U", "T", counted[counted %in% c("A", "C", "G", "T", "U")])))
  if (share >= nucleotide_share && bases >= nucleotide_min_bases) {
    stop(sprintf(
      "'%s' looks like a nucleotide sequence: %s of its %d letters are A, C, G, T, U or N. Zelvo compares protein sequences: translate it first (Biostrings::translate()). If it really is a protein, use assume_protein = TRUE.",
      name, format_share(share), length(counted)
    ), call. = FALSE)
  }
  invisible()
}

format_share <- function(share) {
  if (share == 1) "all" else sprintf("%.0f %%", 100 * floor(share * 100) / 100)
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

codes_from_letters <- function(letters, alphabet, options, name) {
  codes <- match(upper_case(letters), toupper(alphabet)) - 1L
  if (options$keep_ambiguous && anyNA(codes)) {
    ambiguous <- ambiguity_codes(alphabet)
    outside <- which(is.na(codes))
    codes[outside] <- unname(ambiguous[upper_case(letters[outside])])
  }
  unknown <- which(is.na(codes))
  if (length(unknown) == 0L) {
    return(codes)
  }
  if (!options$drop_unknown) {
    first <- letters[unknown[1]]
    stop(sprintf(
      "'%s' has a letter outside the alphabet at position %d: '%s'%s. %sRemove it or use drop_unknown = TRUE.",
      name, unknown[1], encodeString(first),
      if (length(unknown) > 1L) sprintf(" (%d such letters in all)", length(unknown)) else "",
      letter_hint(first, alphabet, options)
    ), call. = FALSE)
  }
  warning(sprintf(
    "Dropped %d letter%s outside the alphabet from '%s' (%s).",
    length(unknown), if (length(unknown) > 1L) "s" else "", name,
    paste(encodeString(unique(letters[unknown])), collapse = " ")
  ), call. = FALSE)
  codes[-unknown]
}

# What a letter outside the alphabet probably is, and what to do about it,
# as a sentence ("" when there is nothing to add).
letter_hint <- function(letter, alphabet, options) {
  upper <- toupper(letter)
  if (upper %in% names(ambiguity_codes(alphabet)) && !options$keep_ambiguous) {
    return(sprintf(
      "%s is an ambiguity code: keep_ambiguous = TRUE takes it as the residues it stands for. ",
      upper
    ))
  }
  if (letter %in% gap_letters) {
    return("It is a gap: the models sum over all alignments, so give sequences without gaps (as_sequence_set() removes them from an aligned set). ")
  }
  if (grepl("^[[:space:]]$", letter)) {
    what <- if (letter %in% c("\n", "\r")) "a line break" else "a blank"
    return(sprintf("It is %s, which is layout, not a residue: remove blanks with gsub(\"[[:space:]]\", \"\", x). ", what))
  }
  if (grepl("^[[:cntrl:]]$", letter)) {
    return("It is a control character. ")
  }
  ""
}

codes_from_numbers <- function(x, size, name, top = size - 1L) {
  if (length(x) == 0L) {
    return(integer(0))
  }
  bad <- which(is.na(x) | x != round(x) | x < 0 | x > top)
  if (length(bad) > 0L) {
    stop(sprintf(
      "'%s' holds numbers, which must be whole residue codes in 0..%d%s, but element %d is %s.",
      name, top,
      if (top >= size) sprintf(" (%d..%d being ambiguity codes)", size, top) else "",
      bad[1], format(x[bad[1]])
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
#' Biostrings `AAStringSet` or `AAMultipleAlignment`; an ape `AAbin` list or
#' matrix; a phangorn `phyDat` of amino acids; a seqinr `alignment` (from
#' `seqinr::read.alignment()`, named by its `$nam`); or the path of a file
#' (possibly gzipped) in FASTA, Stockholm, Clustal or MSF format. The
#' format is told from the file's first lines, whatever its name. A FASTA
#' file is read with `Biostrings::readAAStringSet()` when Biostrings is
#' installed and with a small built-in reader otherwise (which also takes a
#' UTF-8 byte-order mark); blanks within the sequence lines are ignored. A
#' Stockholm file (as Pfam and HMMER write them) may hold its alignment in
#' several blocks; its `#=GS name DE` lines become the descriptions that
#' [sequence_descriptions()] gives; of several alignments in one file the
#' first is read, with a message. Clustal files (Clustal, MUSCLE) and GCG
#' MSF files (whose `.` and `~` are gaps) are read block by block. A file in
#' another format is an error that lists the formats read.
#'
#' Stops and the rare residues U and O are treated as in
#' [as_residue_codes()], with one message for the set.
#'
#' Gaps (`-` and `.`) are removed, with one message for the whole set: an
#' alignment is welcome as input, but the models sum over all alignments
#' themselves, so the one given is not used.
#'
#' Every route names a sequence by its identifier, the first word of its
#' name or FASTA header (as Biostrings and ape keep whole headers, the rest
#' would otherwise differ from route to route); [sequence_descriptions()]
#' gives the whole headers. Sequences without a name are called `seq<i>`
#' (i being their position), and repeated identifiers are made unique with
#' [make.unique()]. Both come with a warning, except when no sequence has a
#' name at all. Whether there are enough sequences for a task is left to the
#' function doing it.
#'
#' @inheritParams as_residue_codes
#' @param x The sequences, or the path of a sequence or alignment file.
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
#' sequence_descriptions(fasta)
#'
#' # An alignment loses its gaps.
#' as_sequence_set(c(a = "MK-VL", b = "MKA-L"))
#' @export
as_sequence_set <- function(x, alphabet = zelvo_alphabet, drop_unknown = FALSE,
                            keep_ambiguous = TRUE, assume_protein = FALSE) {
  check_alphabet(alphabet)
  options <- letter_options(drop_unknown, keep_ambiguous, assume_protein, remove_gaps = TRUE)
  sequences <- named_sequences(x)
  labels <- sequence_names(sequence_ids(names(sequences)), length(sequences))
  converted <- Map(
    function(sequence, label) sequence_codes(sequence, alphabet, options, name = label),
    sequences, labels
  )
  note_removed_gaps(vapply(converted, `[[`, integer(1), "gaps"))
  note_stops_and_rare_residues(converted, labels)
  note_ambiguity(converted)
  codes <- lapply(converted, `[[`, "codes")
  names(codes) <- labels
  codes
}

#' The full names of sequences
#'
#' [as_sequence_set()] names every sequence by its identifier, the first
#' word of its FASTA header or name. This gives the whole header of each,
#' named by the identifier that [as_sequence_set()] gives it.
#'
#' @param x The sequences, in any form [as_sequence_set()] takes.
#' @return A character vector of the full names (`""` for sequences
#'   without one), named by identifier.
#' @examples
#' sequence_descriptions(c("HBA_human alpha globin" = "VLSPADKTNV", HBB_human = "VHLTPEEKSA"))
#' @export
sequence_descriptions <- function(x) {
  sequences <- named_sequences(x)
  full <- names(sequences)
  if (is.null(full)) full <- rep("", length(sequences))
  full[is.na(full)] <- ""
  labels <- suppressWarnings(sequence_names(sequence_ids(names(sequences)), length(sequences)))
  stats::setNames(full, labels)
}

# The sequences of any accepted collection, one element each, with their
# full names.
named_sequences <- function(x) {
  if (is.character(x) && length(x) == 1L && is.null(names(x)) && looks_like_path(x)) {
    x <- read_sequence_file(x, ids_only = FALSE)
  }
  sequence_list(x)
}

# The identifier of each name: its first word.
sequence_ids <- function(labels) {
  if (is.null(labels)) {
    return(NULL)
  }
  sub("[[:space:]].*$", "", trimws(labels, which = "left"))
}

note_removed_gaps <- function(gaps) {
  gapped <- sum(gaps > 0L)
  if (gapped > 0L) {
    message(sprintf(
      "Removed %d gap%s ('-', '.') from %d of the %d sequences: the models sum over all alignments, so the alignment given is not used.",
      sum(gaps), if (sum(gaps) > 1L) "s" else "", gapped, length(gaps)
    ))
  }
}

# A single string is a file path if the file exists, or if it has the look of
# one (a directory separator or a FASTA-like extension); otherwise it is taken
# as one sequence, so a missing file gives "not found" rather than a
# complaint about the letters of its name.
looks_like_path <- function(x) {
  !is.na(x) && (file.exists(x) ||
    grepl("[/\\\\]", x) ||
    grepl("\\.(fa|fas|fasta|faa|fna|mfa|fsa|seq|aln|clw|msf|sto|stk|sth|txt|gz)$", x, ignore.case = TRUE))
}

# The elements of a sequence collection, one per sequence, with their names.
sequence_list <- function(x) {
  if (inherits(x, "phyDat")) {
    return(phydat_sequences(x))
  }
  if (inherits(x, "MultipleAlignment")) {
    if (!inherits(x, "AAMultipleAlignment")) {
      stop(sprintf("The sequences are a %s; protein sequences are needed.", class(x)[1]),
        call. = FALSE
      )
    }
    # The rows with their gaps, which the conversion removes; masks do not
    # matter for sequences whose alignment is not used.
    return(as.list(as.character(x)))
  }
  if (inherits(x, "XString")) {
    return(list(x))
  }
  if (inherits(x, "alignment") && !is.null(x$seq)) {
    return(seqinr_alignment_sequences(x))
  }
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
    "The sequences must be a character vector, a list, an AAStringSet, an AAMultipleAlignment, an AAbin, a phyDat or a FASTA file path, not %s.",
    class(x)[1]
  ), call. = FALSE)
}

# A phangorn phyDat holds an alignment as site patterns; its letters come
# back with as.character(). Only amino-acid data are proteins. phangorn
# writes an unknown residue as "?", which is X here.
phydat_sequences <- function(x) {
  type <- attr(x, "type")
  if (!identical(type, "AA")) {
    stop(sprintf(
      "The sequences are a phyDat of type %s; protein sequences (type \"AA\") are needed.",
      if (is.null(type)) "unknown" else type
    ), call. = FALSE)
  }
  if (!requireNamespace("phangorn", quietly = TRUE)) {
    stop("Reading a phyDat needs the phangorn package, which is not installed.", call. = FALSE)
  }
  letters <- as.character(x)
  if (!is.matrix(letters)) letters <- matrix(letters, nrow = length(x), dimnames = list(names(x), NULL))
  letters[letters == "?"] <- "X"
  rows <- lapply(seq_len(nrow(letters)), function(i) letters[i, ])
  names(rows) <- rownames(letters)
  rows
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

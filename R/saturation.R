# Pairs whose distance ends at the upper end of the range. The likelihood
# of such a pair still rises at the largest distance: the model finds the
# two sequences no more alike than unrelated ones, and the distance is only
# bounded below. Two causes can be told from the pair itself:
# - Very different lengths, as when a multi-domain protein meets a single-
#   domain one. Under single-residue indels (TKF91) every residue of the
#   extra domain is its own insertion, each paid for separately; the cheapest
#   account of hundreds of them is a very long time. Fragment indels (TKF92)
#   insert the whole domain as a few long fragments, and the shared domain
#   then gets its own distance.
# - Nothing visible: the sequences are of like length but unrelated, or too
#   far apart for the substitution model to measure.

# Lengths differing by this factor or more count as very different.
saturation_length_ratio <- 1.5

# Two columns for the table of fits: `saturated` (the distance is at the
# upper end) and `likely_cause` (for those, the cause in words, else NA).
flag_saturated_pairs <- function(fits, pairs, sequences) {
  saturated <- fits$bound %in% "upper" & is.na(fits$error)
  length1 <- lengths(sequences)[pairs$first + 1L]
  length2 <- lengths(sequences)[pairs$second + 1L]
  different <- pmax(length1, length2) >= saturation_length_ratio * pmin(length1, length2)
  fits$saturated <- saturated
  fits$likely_cause <- ifelse(
    saturated,
    ifelse(different,
      sprintf("very different lengths (%d and %d residues)", length1, length2),
      "unrelated or too divergent (lengths alike)"
    ),
    NA_character_
  )
  fits
}

# The end of the warning about saturated pairs: what is likely behind them
# and what to try.
saturation_advice <- function(fits, rows, model, saturated = "bound") {
  by_length <- rows[startsWith(fits$likely_cause[rows], "very different lengths")]
  others <- length(rows) - length(by_length)
  advice <- if (length(rows) > 1L) {
    "their distances are only bounded below"
  } else {
    "its distance is only bounded below"
  }
  advice <- paste0(advice, if (saturated == "missing") {
    if (length(rows) > 1L) " and are NA in the matrix." else " and is NA in the matrix."
  } else {
    "."
  })
  if (length(by_length) > 0L) {
    shown <- by_length[seq_len(min(2L, length(by_length)))]
    examples <- paste0(
      fits$seq1[shown], "-", fits$seq2[shown], ": ",
      sub("very different lengths \\((.*)\\)", "\\1", fits$likely_cause[shown]),
      collapse = "; "
    )
    remedy <- if (model == "TKF91") {
      paste(
        "the fragment model (model = \"TKF92\") inserts a missing domain as a few long",
        "fragments and often gives such pairs a finite distance; or cut the sequences to",
        "the domain they share"
      )
    } else {
      "cut the sequences to the domain they share, or let r be estimated (estimate = \"all\")"
    }
    who <- if (length(by_length) == length(rows)) {
      if (length(rows) > 1L) "All have" else "Its sequences have"
    } else {
      sprintf("%d of them have", length(by_length))
    }
    advice <- paste(advice, sprintf(
      paste(
        "%s very different lengths (%s), as when a multi-domain protein meets a single-domain",
        "one: %s."
      ),
      who, examples, remedy
    ))
  }
  if (others > 0L) {
    advice <- paste(advice, if (length(by_length) == 0L) {
      paste(
        "The lengths are alike: the sequences look unrelated, or too far apart for the",
        "substitution model."
      )
    } else {
      sprintf(paste(
        "In the other %d the lengths are alike: those sequences look unrelated, or too far",
        "apart for the substitution model."
      ), others)
    })
  }
  paste(advice, "See the column likely_cause of attr(d, \"fits\").")
}

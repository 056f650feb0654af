# Every path of a pair model's states for a tiny pair, with its
# probability, enumerated one by one. The model is written here from its
# description as a process on links (each path is one history: which
# fragments survive, die or are inserted, and how the new residues are laid
# out), not from the package's recursion tables; the test checks that the
# paths' probabilities add up to the process oracle of helper-oracles.R
# before it uses them for posteriors, most probable paths and sampling.
#
# A path is a sequence of steps, each a state of the model:
#   "M" (TKF92; "M1", "M2" in TKF92HG; "H" in TKF91)  a_i with its copy b_j
#   "R" (TKF91)  a_i died, b_j is its first new descendant
#   "N"  a_i of a dying fragment beside b_j of its replacement
#   "D", "Na"  a_i alone;  "I", "Nb"  b_j alone.

# The states of a model at distance t (S1, S2 already at the distance):
# what each emits and the weight of each step, a function of the previous
# state (NULL at the start) and of the target cell's flags y (0 in row 1)
# and z (0 in column 1).
path_model_at <- function(model, L, mu, t, S1, pi, r = NA, Ps = NA, S2 = S1) {
  if (model == "TKF91") {
    fates <- tkf_link_fates(tkf91_birth_rate(L, mu), mu, t)
    pH <- fates$survive * fates$stop
    pN <- fates$die_with_children * fates$stop
    E0 <- log((1 - fates$ratio) * fates$stop)
    states <- list(
      H = list(emits = "pair", kind = 0L, weight = function(prev, y, z) fates$ratio,
               emit = function(a, b) pi[a + 1] * S1[a + 1, b + 1] * pH),
      R = list(emits = "pair", kind = 1L, weight = function(prev, y, z) fates$ratio,
               emit = function(a, b) pi[a + 1] * pi[b + 1] * pN),
      D = list(emits = "first", kind = 2L,
               weight = function(prev, y, z) fates$ratio * fates$die_childless,
               emit = function(a, b) pi[a + 1]),
      I = list(emits = "second", kind = 3L,
               weight = function(prev, y, z) if (identical(prev, "D")) 0 else fates$grow,
               emit = function(a, b) pi[b + 1])
    )
    return(list(E0 = E0, states = states))
  }
  f <- fragment_closed_forms(L, mu, r, t, pi)
  same <- function(prev, s) !is.null(prev) && prev == s
  classes <- if (model == "TKF92") {
    list(M = list(open = f$cM, S = S1))
  } else {
    list(M1 = list(open = Ps * f$cM, S = S1), M2 = list(open = (1 - Ps) * f$cM, S = S2))
  }
  states <- lapply(names(classes), function(name) {
    class <- classes[[name]]
    list(emits = "pair", kind = 0L,
         weight = function(prev, y, z) class$open + if (same(prev, name)) r * y * z else 0,
         emit = function(a, b) pi[a + 1] * class$S[a + 1, b + 1])
  })
  names(states) <- names(classes)
  c(list(E0 = f$E0), list(states = c(states, list(
    D = list(emits = "first", kind = 2L,
             weight = function(prev, y, z) f$cD + if (same(prev, "D")) r * y else 0,
             emit = function(a, b) pi[a + 1]),
    I = list(emits = "second", kind = 3L,
             weight = function(prev, y, z) {
               if (same(prev, "D")) 0 else f$cI + if (same(prev, "I")) r * z else 0
             },
             emit = function(a, b) pi[b + 1]),
    N = list(emits = "pair", kind = 1L,
             weight = function(prev, y, z) f$cN + if (same(prev, "N")) r * r * y * z else 0,
             emit = function(a, b) pi[a + 1] * pi[b + 1]),
    Na = list(emits = "first", kind = 2L,
              weight = function(prev, y, z) if (!is.null(prev) && prev %in% c("N", "Na")) r * y else 0,
              emit = function(a, b) pi[a + 1]),
    Nb = list(emits = "second", kind = 3L,
              weight = function(prev, y, z) if (!is.null(prev) && prev %in% c("N", "Nb")) r * z else 0,
              emit = function(a, b) pi[b + 1])
  ))))
}

# All paths with a positive probability: a list of list(states, prob).
enumerate_paths <- function(pm, seq1, seq2) {
  n1 <- length(seq1)
  n2 <- length(seq2)
  found <- list()
  walk <- function(i, j, prev, states, p) {
    if (i == n1 && j == n2) {
      found[[length(found) + 1L]] <<- list(states = states, prob = p)
      return(invisible())
    }
    for (name in names(pm$states)) {
      s <- pm$states[[name]]
      ti <- i + (s$emits != "second")
      tj <- j + (s$emits != "first")
      if (ti > n1 || tj > n2) next
      y <- if (ti == 1) 0 else 1
      z <- if (tj == 1) 0 else 1
      w <- s$weight(prev, y, z)
      if (w == 0) next
      e <- s$emit(if (ti > 0) seq1[ti] else NA, if (tj > 0) seq2[tj] else NA)
      walk(ti, tj, name, c(states, name), p * w * e)
    }
  }
  walk(0, 0, NULL, character(0), exp(pm$E0))
  found
}

# The column codes of a path (0 homologous, 1 side by side without common
# descent, 2 a_i alone, 3 b_j alone), as the native routines report them.
path_codes <- function(pm, states) {
  vapply(states, function(s) pm$states[[s]]$kind, integer(1), USE.NAMES = FALSE)
}

# The gapped rows of a path, a non-homologous pair shown as a deletion and
# an insertion, as one string "row1/row2" (letters from `alphabet`).
path_rows <- function(codes, seq1, seq2, alphabet = c("a", "b")) {
  i <- 0
  j <- 0
  top <- character(0)
  bottom <- character(0)
  for (k in codes) {
    if (k %in% c(0L)) {
      i <- i + 1
      j <- j + 1
      top <- c(top, alphabet[seq1[i] + 1])
      bottom <- c(bottom, alphabet[seq2[j] + 1])
    }
    if (k %in% c(1L, 2L)) {
      i <- i + 1
      top <- c(top, alphabet[seq1[i] + 1])
      bottom <- c(bottom, "-")
    }
    if (k %in% c(1L, 3L)) {
      j <- j + 1
      top <- c(top, "-")
      bottom <- c(bottom, alphabet[seq2[j] + 1])
    }
  }
  paste(paste(top, collapse = ""), paste(bottom, collapse = ""), sep = "/")
}

# The homologous pairs of a path, as a 2-column matrix (i, j).
path_homologous_pairs <- function(codes) {
  i <- cumsum(codes != 3L)
  j <- cumsum(codes %in% c(0L, 1L, 3L))
  cbind(i, j)[codes == 0L, , drop = FALSE]
}

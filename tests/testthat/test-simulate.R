# simulate_pair(): the shape of its result, its argument checks, and that
# what it draws follows the model: the equilibrium length distribution, the
# substitution matrix at the distance in matched columns, and the
# probabilities of whole small pairs given by the oracles of helper-oracles.R.

two_letter_subst <- list(
  matrix = two_letter_unit,
  frequencies = two_letter_frequencies,
  alphabet = c("A", "B")
)

# Codes (0-based) of a simulated sequence over the two-letter model.
two_letter_codes <- function(sequence) {
  match(strsplit(sequence, "")[[1]], two_letter_subst$alphabet) - 1L
}

test_that("a simulated pair agrees with its alignment", {
  set.seed(101)
  cases <- list(
    list(model = "TKF91", r = NULL, ancestor_length = NULL),
    list(model = "TKF92", r = 0.7, ancestor_length = NULL),
    list(model = "TKF92", r = 0.7, ancestor_length = 40),
    list(model = "TKF91", r = NULL, ancestor_length = 0)
  )
  for (case in cases) {
    pair <- simulate_pair(case$model,
      distance = 120, mu = 0.004, r = case$r,
      expected_length = 30, ancestor_length = case$ancestor_length
    )
    expect_type(pair$seq1, "character")
    expect_length(pair$seq1, 1)
    expect_length(pair$seq2, 1)
    alignment <- pair$alignment
    expect_true(is.character(alignment) && is.matrix(alignment))
    expect_equal(rownames(alignment), c("seq1", "seq2"))
    expect_equal(paste(alignment["seq1", alignment["seq1", ] != "-"], collapse = ""), pair$seq1)
    expect_equal(paste(alignment["seq2", alignment["seq2", ] != "-"], collapse = ""), pair$seq2)
    expect_false(any(alignment["seq1", ] == "-" & alignment["seq2", ] == "-"))
    expect_true(all(alignment %in% c(zelvo_alphabet, "-")))
    if (!is.null(case$ancestor_length)) expect_equal(nchar(pair$seq1), case$ancestor_length)
    expect_equal(pair[c("model", "distance", "mu", "expected_length")],
      list(model = case$model, distance = 120, mu = 0.004, expected_length = 30)
    )
    expect_identical(pair$r, case$r)
  }
  unnamed <- simulate_pair("TKF91",
    distance = 5, mu = 0.01, expected_length = 20,
    subst = two_letter_subst[c("matrix", "frequencies")]
  )
  expect_true(all(unnamed$alignment %in% c("A", "B", "-")))
})

test_that("invalid arguments are refused", {
  calls <- list(
    quote(simulate_pair("TKF91", distance = 10, mu = 0.01, r = 0.5, expected_length = 10)),
    quote(simulate_pair("TKF92", distance = 10, mu = 0.01, expected_length = 10)),
    quote(simulate_pair("TKF92", distance = 10, mu = 0.01, r = 1, expected_length = 10)),
    quote(simulate_pair("TKF91", distance = -1, mu = 0.01, expected_length = 10)),
    quote(simulate_pair("TKF91", distance = 10, mu = 0, expected_length = 10)),
    quote(simulate_pair("TKF91", distance = 10, mu = 0.01, expected_length = NA)),
    quote(simulate_pair("TKF91", distance = 10, mu = 0.01, expected_length = 10, ancestor_length = 2.5)),
    quote(simulate_pair("TKF91",
      distance = 10, mu = 0.01, expected_length = 10,
      subst = list(matrix = diag(2), frequencies = c(0.2, 0.3, 0.5))
    )),
    quote(simulate_pair("TKF91",
      distance = 10, mu = 0.01, expected_length = 10,
      subst = list(matrix = matrix(0.6, 2, 2), frequencies = c(0.5, 0.5))
    )),
    quote(simulate_pair("TKF97", distance = 10, mu = 0.01, expected_length = 10)),
    quote(simulate_pair("TKF92HG", distance = 10, mu = 0.01, r = 0.5, expected_length = 10, Kf = 2)),
    quote(simulate_pair("TKF92HG", distance = 10, mu = 0.01, r = 0.5, expected_length = 10, Ps = 1.5, Kf = 2)),
    quote(simulate_pair("TKF92HG", distance = 10, mu = 0.01, r = 0.5, expected_length = 10, Ps = 0.5, Kf = 0)),
    quote(simulate_pair("TKF92", distance = 10, mu = 0.01, r = 0.5, expected_length = 10, Ps = 0.5))
  )
  for (call in calls) expect_error(eval(call), info = deparse(call))
})

test_that("ancestor and descendant have the equilibrium length distribution", {
  replicates <- 4000
  cases <- list(
    list(model = "TKF91", r = NULL, L = 4, mu = 0.05, distance = 20),
    list(model = "TKF92", r = 0.5, L = 4, mu = 0.05, distance = 20)
  )
  set.seed(102)
  for (case in cases) {
    continuation <- if (is.null(case$r)) 0 else case$r
    ratio <- tkf92_birth_rate(case$L, case$mu, continuation) / case$mu
    # Geometric number of fragments of geometric length; L itself for TKF91.
    mean_length <- ratio / ((1 - ratio) * (1 - continuation))
    lengths <- t(replicate(replicates, {
      pair <- simulate_pair(case$model,
        distance = case$distance, mu = case$mu, r = case$r,
        expected_length = case$L, subst = two_letter_subst
      )
      c(nchar(pair$seq1), nchar(pair$seq2))
    }))
    if (case$model == "TKF91") expect_equal(mean_length, case$L)
    for (side in 1:2) {
      standard_error <- stats::sd(lengths[, side]) / sqrt(replicates)
      expect_lt(abs(mean(lengths[, side]) - mean_length), 4.5 * standard_error)
      empty <- 1 - ratio
      expect_lt(abs(mean(lengths[, side] == 0) - empty), 4.5 * sqrt(empty * (1 - empty) / replicates))
    }
  }
})

test_that("a tiny distance with a tiny deletion rate leaves the sequence almost unchanged", {
  set.seed(103)
  pair <- simulate_pair("TKF91", distance = 0.01, mu = 1e-6, expected_length = 300, ancestor_length = 1000)
  expect_false(any(pair$alignment == "-"))
  expect_gt(mean(pair$alignment["seq1", ] == pair$alignment["seq2", ]), 0.995)
})

test_that("matched columns follow the substitution matrix at the distance", {
  # A three-letter reversible model: symmetric exchanges times frequencies.
  frequencies <- c(0.5, 0.3, 0.2)
  exchange <- matrix(c(0, 1, 2, 1, 0, 3, 2, 3, 0), 3)
  rates <- 0.02 * exchange * rep(frequencies, each = 3)
  diag(rates) <- -rowSums(rates)
  # exp(t Q) through the symmetric form Pi^(1/2) Q Pi^(-1/2).
  root <- sqrt(frequencies)
  eigen_form <- eigen(rates * root / rep(root, each = 3), symmetric = TRUE)
  transition <- function(t) {
    powered <- eigen_form$vectors %*% (exp(t * eigen_form$values) * t(eigen_form$vectors))
    powered / root * rep(root, each = 3)
  }
  subst <- list(matrix = transition(1), frequencies = frequencies, alphabet = c("X", "Y", "Z"))
  cases <- list(
    list(model = "TKF91", r = NULL, distance = 7.5),
    list(model = "TKF92", r = 0.6, distance = 8)
  )
  set.seed(104)
  for (case in cases) {
    pair <- simulate_pair(case$model,
      distance = case$distance, mu = 0.002, r = case$r,
      expected_length = 100, subst = subst, ancestor_length = 5000
    )
    matched <- pair$alignment[, pair$alignment["seq1", ] != "-" & pair$alignment["seq2", ] != "-"]
    counts <- table(
      factor(matched["seq1", ], levels = subst$alphabet),
      factor(matched["seq2", ], levels = subst$alphabet)
    )
    expected <- transition(case$distance)
    observed <- counts / rowSums(counts)
    standard_error <- sqrt(expected * (1 - expected) / as.vector(rowSums(counts)))
    expect_true(all(abs(observed - expected) < 4.5 * standard_error), info = case$model)
  }
})

test_that("small pairs are drawn with the probabilities that the oracles give", {
  # Chi-square comparison of the simulated pairs with exp(-oracle) over all
  # pairs of at most two residues each (the rest pooled in one cell).
  L <- 0.6
  mu <- 0.1
  distance <- 4
  S <- matrix_power(two_letter_unit, distance)
  pi <- two_letter_frequencies
  words <- c("", "A", "B", "AA", "AB", "BA", "BB")
  ratio92 <- tkf92_birth_rate(L, mu, 0.3) / mu
  cases <- list(
    list(
      model = "TKF91", r = NULL, ancestor_length = NULL,
      probability = function(s1, s2) exp(-oracle_tkf91(s1, s2, L, mu, distance, S, pi))
    ),
    list(
      model = "TKF92", r = 0.3, ancestor_length = NULL,
      probability = function(s1, s2) exp(-oracle_tkf92(s1, s2, L, mu, 0.3, distance, S, pi))
    ),
    list(
      # Surviving fragments in two classes, the second substituting along
      # the matrix at five times the distance.
      model = "TKF92HG", r = 0.3, ancestor_length = NULL, Ps = 0.4, Kf = 5,
      probability = function(s1, s2) {
        exp(-oracle_tkf92hg(s1, s2, L, mu, 0.3, 0.4, distance, S,
                            matrix_power(two_letter_unit, 5 * distance), pi))
      }
    ),
    list(
      # Given the ancestor length: divide by P(len1 = 2), summed over its
      # two cuttings into fragments.
      model = "TKF92", r = 0.3, ancestor_length = 2,
      probability = function(s1, s2) {
        if (length(s1) != 2) {
          return(0)
        }
        length_two <- (1 - ratio92) * sum(ratio92^(0:2) * new_fragment_weights(2, 0.3))
        exp(-oracle_tkf92(s1, s2, L, mu, 0.3, distance, S, pi)) / length_two
      }
    )
  )
  replicates <- 8000
  set.seed(105)
  for (case in cases) {
    drawn <- replicate(replicates, {
      pair <- simulate_pair(case$model,
        distance = distance, mu = mu, r = case$r, expected_length = L,
        subst = two_letter_subst, ancestor_length = case$ancestor_length,
        Ps = case$Ps, Kf = case$Kf
      )
      paste(pair$seq1, pair$seq2, sep = "|")
    })
    cells <- expand.grid(seq1 = words, seq2 = words, stringsAsFactors = FALSE)
    expected <- mapply(function(w1, w2) {
      case$probability(two_letter_codes(w1), two_letter_codes(w2))
    }, cells$seq1, cells$seq2)
    observed <- vapply(paste(cells$seq1, cells$seq2, sep = "|"), function(cell) {
      sum(drawn == cell)
    }, numeric(1))
    kept <- expected * replicates >= 5
    expected_counts <- replicates * c(expected[kept], 1 - sum(expected[kept]))
    observed_counts <- c(observed[kept], replicates - sum(observed[kept]))
    statistic <- sum((observed_counts - expected_counts)^2 / expected_counts)
    expect_lt(statistic, stats::qchisq(0.999, df = length(expected_counts) - 1))
    expect_gt(sum(kept), 10)
  }
})

test_that("TKF92HG pairs carry their fragment classes and fits recover the parameters", {
  set.seed(92)
  truth <- c(distance = 30, mu = 0.003, r = 0.6, Ps = 0.7, Kf = 8)
  pair <- simulate_pair("TKF92HG",
    distance = truth[["distance"]], mu = truth[["mu"]], r = truth[["r"]],
    expected_length = 800, ancestor_length = 800, Ps = truth[["Ps"]], Kf = truth[["Kf"]]
  )
  expect_identical(pair[c("Ps", "Kf")], list(Ps = 0.7, Kf = 8))
  # Only the columns of a surviving fragment have a class: exactly the matches.
  matched <- pair$alignment["seq1", ] != "-" & pair$alignment["seq2", ] != "-"
  expect_identical(!is.na(pair$classes), matched)
  expect_true(all(pair$classes[matched] %in% 1:2))
  fit <- tkf_fit(pair$seq1, pair$seq2, "TKF92HG", estimate = "all", expected_length = 800)
  estimate <- coef(fit)[names(truth)]
  se <- sqrt(diag(vcov(fit)))[names(truth)]
  expect_true(all(is.finite(se)))
  expect_true(all(abs(estimate - truth) < 4 * se),
              info = paste(names(truth), signif(estimate, 3), collapse = ", "))
  # And within bounds that a user would call a recovery.
  expect_true(all(abs(estimate / truth - 1) < c(0.25, 0.5, 0.2, 0.2, 0.5)))
})

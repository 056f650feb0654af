# The substitution matrix at a distance, as the likelihood routines see it.
# The TKF91 likelihood of two single residues a and b is increasing in
# S_t(a, b), so the likelihoods of all 400 single-residue pairs pin down
# every entry of the Dayhoff matrix's power; the enumeration oracle
# (helper-oracles.R) gives those likelihoods from an ordinary matrix power.

test_that("the Dayhoff matrix at distance 250 is its 250th matrix power", {
  dayhoff <- Zelvo::dayhoff
  P250 <- matrix_power(dayhoff$matrix, 250)
  pi <- dayhoff$frequencies
  L <- 100
  mu <- 0.001
  single <- expand.grid(a = 0:19, b = 0:19)
  native <- mapply(function(a, b) tkf91_nll(a, b, 250, mu, L), single$a, single$b)
  oracle <- mapply(function(a, b) oracle_tkf91(a, b, L, mu, 250, P250, pi), single$a, single$b)
  expect_equal(native, oracle, tolerance = 1e-9)

  # And a real pair of peptides, where every residue meets every other.
  peptides <- realdata_codes("awkward", "short_peptides_vasotocin_mesotocin.fasta")
  expect_equal(
    tkf91_nll(peptides[[1]], peptides[[2]], 250, mu, L),
    oracle_tkf91(peptides[[1]], peptides[[2]], L, mu, 250, P250, pi),
    tolerance = 1e-9
  )
})

test_that("a fractional distance is a real root of the matrix", {
  # Dayhoff is reversible, so D^(1/2) P D^(-1/2) (D the diagonal of the
  # frequencies) is symmetric and R's symmetric eigen solver gives P^t
  # independently of the library's non-symmetric one. Distances whose
  # doubles differ from the whole numbers catch a rounded power.
  dayhoff <- Zelvo::dayhoff
  pi <- dayhoff$frequencies
  e <- eigen(diag(sqrt(pi)) %*% dayhoff$matrix %*% diag(1 / sqrt(pi)), symmetric = TRUE)
  power_at <- function(t) {
    diag(1 / sqrt(pi)) %*% e$vectors %*% diag(e$values^t) %*% t(e$vectors) %*% diag(sqrt(pi))
  }
  peptides <- realdata_codes("awkward", "short_peptides_vasotocin_mesotocin.fasta")
  for (t in c(0.3, 7.3, 125.1)) {
    expect_equal(
      tkf91_nll(peptides[[1]], peptides[[2]], t, 0.001, 50),
      oracle_tkf91(peptides[[1]], peptides[[2]], 50, 0.001, t, power_at(t), pi),
      tolerance = 1e-9, label = paste("distance", t)
    )
  }
})

test_that("a power that is not real is an R error naming the distance", {
  # Eigenvalues 1 and -1: the exchange matrix has no real square root.
  exchange <- list(matrix = matrix(c(0, 1, 1, 0), 2), frequencies = c(0.5, 0.5))
  expect_error(tkf91_nll(0, 1, 0.5, 0.01, 2, model = exchange), "distance 0.5")
  expect_error(tkf91_nll(0, 1, 2.25, 0.01, 2, model = exchange), "distance 2.25")
  # Whole powers of it are fine, and R carries on.
  expect_true(is.finite(tkf91_nll(0, 1, 3, 0.01, 2, model = exchange)))
  expect_true(is.finite(tkf91_nll(0, 1, 2, 0.01, 2, model = exchange)))
})

# An independent power for any diagonalisable matrix, by R's general eigen
# solver in complex arithmetic.
general_power <- function(P, t) {
  e <- eigen(P)
  Re(e$vectors %*% diag(exp(t * log(as.complex(e$values)))) %*% solve(e$vectors))
}

test_that("every bundled model is powered as R's eigen solver powers it", {
  # The bundled models are reversible and take the library's real
  # symmetric path; R's general solver assumes nothing of the kind. All 400
  # single-residue pairs pin down every entry, a long pair their products.
  # Short distances are left to the native tests: there some entries are of
  # order 1e-15, below the relative precision of any oracle formed in R.
  single <- expand.grid(a = 0:19, b = 0:19)
  peptides <- realdata_codes("awkward", "short_peptides_vasotocin_mesotocin.fasta")
  for (name in c("dayhoff", "jtt", "wag", "lg")) {
    model <- getExportedValue("Zelvo", name)
    for (t in c(0.3, 7.3, 250, 5000)) {
      S <- general_power(model$matrix, t)
      label <- paste(name, "at distance", t)
      native <- mapply(function(a, b) tkf91_nll(a, b, t, 0.001, 100, model = model), single$a, single$b)
      oracle <- mapply(function(a, b) oracle_tkf91(a, b, 100, 0.001, t, S, model$frequencies),
                       single$a, single$b)
      expect_equal(native, oracle, tolerance = 1e-9, label = label)
      expect_equal(
        tkf91_nll(peptides[[1]], peptides[[2]], t, 0.001, 100, model = model),
        oracle_tkf91(peptides[[1]], peptides[[2]], 100, 0.001, t, S, model$frequencies),
        tolerance = 1e-9, label = label
      )
    }
  }
})

test_that("a model that is not reversible is powered as before", {
  # Probability drifts around the cycle A -> C -> G -> A; its eigenvalues
  # are a complex pair and 1, and no frequencies balance it.
  drift <- matrix(c(0.8, 0.15, 0.05, 0.05, 0.8, 0.15, 0.15, 0.05, 0.8), 3, byrow = TRUE)
  model <- list(matrix = drift, frequencies = rep(1 / 3, 3))
  pairs <- expand.grid(a = 0:2, b = 0:2)
  for (t in c(0.5, 2.5, 40)) {
    S <- general_power(drift, t)
    native <- mapply(function(a, b) tkf91_nll(a, b, t, 0.01, 5, model = model), pairs$a, pairs$b)
    oracle <- mapply(function(a, b) oracle_tkf91(a, b, 5, 0.01, t, S, model$frequencies),
                     pairs$a, pairs$b)
    expect_equal(native, oracle, tolerance = 1e-9, label = paste("distance", t))
  }
})

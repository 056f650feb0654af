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

# For mu t far below 1 two cancellations threaten the link probabilities:
# 1 - e^{-mu t} - mu beta (a link dying and leaving new residues) is below
# the rounding of its terms and must come out as a tiny probability, never a
# negative one; and e^{(lambda - mu) t} rounds to 1, where log(1 - e^x) must
# still give beta (about t) rather than NaN. Both made the likelihoods NaN
# and stalled the simplex at the mu = 0 edge.
test_that("tiny deletion rates give finite likelihoods that settle as mu falls", {
  unit <- Zelvo::dayhoff$matrix
  pi <- Zelvo::dayhoff$frequencies
  s1 <- 0:9
  s2 <- c(0:8, 10L)
  nll <- function(mu, distance) {
    c(
      TKF91 = .Call("TKF91LikelihoodFunctionWrapper", s1, s2, distance, mu, 130, unit, pi,
                    PACKAGE = "Zelvo")[["negLogLikelihood"]],
      TKF92 = .Call("TKF92LikelihoodFunctionWrapper", s1, s2, distance, mu, 0.5, 130, unit, pi,
                    PACKAGE = "Zelvo")[["negLogLikelihood"]],
      TKF92HG = .Call("TKF92HGLikelihoodFunctionWrapper", s1, s2, distance, mu, 0.5, 0.7, 2,
                      130, unit, pi, PACKAGE = "Zelvo")[["negLogLikelihood"]]
    )
  }
  for (distance in c(0.0494497, 29)) {
    settled <- nll(1e-8, distance)
    for (mu in c(1e-9, 1e-10, 1e-12, 1e-14, 6.6e-16)) {
      value <- nll(mu, distance)
      where <- paste("mu =", mu, "distance =", distance)
      expect_true(all(is.finite(value)), info = where)
      expect_equal(value, settled, tolerance = 1e-6, info = where)
    }
  }
})

library(testthat)
library(Zelvo)
test_check("Zelvo")

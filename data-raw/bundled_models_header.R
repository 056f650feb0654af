# Writes tests/native/bundled_models.h: the one-unit matrices of the bundled
# substitution models with every digit, for native tests that need real
# protein matrices without R.
#
# Run from the package root after installing:
#   R_LIBS=build/lib Rscript data-raw/bundled_models_header.R

out <- c(
  "// The one-unit matrices of the bundled substitution models (data/*.rda),",
  "// row by row with every digit. Written by data-raw/bundled_models_header.R.",
  "#pragma once", "", "namespace bundled {", ""
)
for (name in c("dayhoff", "jtt", "wag", "lg")) {
  P <- getExportedValue("Zelvo", name)$matrix
  rows <- vapply(seq_len(nrow(P)), function(i) paste(sprintf("%.17g,", P[i, ]), collapse = " "), "")
  out <- c(out, sprintf("inline constexpr double %s[%d] = {", name, length(P)), paste0("    ", rows), "};", "")
}
out <- c(out, "}  // namespace bundled")
writeLines(out, file.path("tests", "native", "bundled_models.h"))

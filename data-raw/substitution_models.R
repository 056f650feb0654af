# Builds the bundled substitution models data/dayhoff.rda, data/jtt.rda,
# data/wag.rda and data/lg.rda from the amino-acid rate files of PAML.
#
# Source: Debian package paml 4.9j+dfsg-4 (GPL-3, per its copyright file),
# directory /usr/lib/paml/data/dat. Each file holds the exchangeabilities and
# equilibrium frequencies of a reversible model; read_paml_model() turns them
# into the rate matrix scaled to 0.01 expected substitutions per unit and
# takes its exponential, the one-PAM-unit probability matrix.
#
# Run from the package root:  Rscript data-raw/substitution_models.R

source(file.path("R", "substitution_model.R"))

paml_dir <- "/usr/lib/paml/data/dat"
models <- list(
  dayhoff = list(file = "dayhoff.dat", name = "Dayhoff"),
  jtt     = list(file = "jones.dat",   name = "JTT"),
  wag     = list(file = "wag.dat",     name = "WAG"),
  lg      = list(file = "lg.dat",      name = "LG")
)

dir.create("data", showWarnings = FALSE)
for (object_name in names(models)) {
  entry <- models[[object_name]]
  model <- read_paml_model(file.path(paml_dir, entry$file), name = entry$name)
  assign(object_name, model)
  # Serialisation version 2 keeps the data readable by any R the package
  # might declare; xz gives the smallest files for these dense doubles.
  save(list = object_name, file = file.path("data", paste0(object_name, ".rda")),
       compress = "xz", version = 2)

  matrix <- model$matrix
  cat(sprintf(
    "%-8s mean diagonal %.6f, max |row sum - 1| %.1e, sum pi_i (1 - P_ii) %.6f\n",
    object_name, mean(diag(matrix)), max(abs(rowSums(matrix) - 1)),
    expected_substitutions(model)
  ))
}

# Zelvo in one minute: the TKF91 likelihood of a pair of lysozymes at a few
# distances, then the distance matrix of the six lysozymes bundled with the
# package and its neighbour-joining tree, printed and drawn to a PNG file.
#
# Usage: Rscript inst/scripts/demo.R [output directory, default build/demo]
suppressPackageStartupMessages(library(Zelvo))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) > 0) args[1] else file.path("build", "demo")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

fasta <- system.file("extdata", "lysozyme_stewart.fasta", package = "Zelvo")
lysozymes <- as_sequence_set(fasta)
cat("Lysozyme c of six mammals (Stewart et al. 1987), from", basename(fasta), "\n")
print(lengths(lysozymes))

# 1. The negative log-likelihood of human and rat lysozyme under TKF91 with
#    the bundled Dayhoff matrix, summed over all their alignments.
mu <- 0.001
distances <- c(5, 10, 20, 30, 40, 60, 100)
nll <- tkf_negloglik(lysozymes$Human, lysozymes$Rat, "TKF91",
  distance = distances, mu = mu, subst = dayhoff
)
cat(sprintf("\nTKF91 negative log-likelihood, human vs rat, mu = %g, Dayhoff:\n", mu))
print(data.frame(distance_PAM = distances, negloglik = round(nll, 4)), row.names = FALSE)

# 2. Every pair, on all the cores R may use; distances in substitutions per site.
d <- tkf_distances(lysozymes, "TKF91", mu = mu, progress = FALSE)
cat(sprintf("\nTKF91 distance matrix (substitutions per site, %d threads):\n", zelvo_threads()))
print(round(d, 4))
cat("\nStandard errors:\n")
se <- d
se[] <- sqrt(attr(d, "variance"))
print(round(se, 4))

# 3. The neighbour-joining tree.
if (requireNamespace("ape", quietly = TRUE)) {
  tree <- ape::nj(d)
  cat("\nNeighbour-joining tree:\n")
  cat(ape::write.tree(tree), "\n")
  png_file <- file.path(out_dir, "lysozyme_nj_tree.png")
  grDevices::png(png_file, width = 900, height = 700, res = 120)
  plot(tree, type = "unrooted", lab4ut = "axial", cex = 0.9,
       main = "Lysozyme c, TKF91 distances, neighbour joining")
  ape::add.scale.bar()
  invisible(grDevices::dev.off())
  cat("Tree drawn to", png_file, "\n")
  cat(paste(
    "Langur lysozyme tends to join cow rather than the other primates: both are foregut",
    "fermenters, whose stomach lysozymes evolved convergently (Stewart et al. 1987).\n"
  ))
} else {
  cat("\n(ape is not installed: no tree)\n")
}

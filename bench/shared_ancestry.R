# What the standard errors of the shared estimate measure, and what they
# cannot. Star families of TKF92 (60 PAM between any two, mu 0.002, r 0.5,
# L 150) are drawn in blocks that share one root sequence of 150 residues:
# within a block only the lineages of the sequences differ, between blocks
# the root too. The jackknife over sequences should match the spread of
# the estimates within a block (sd / rms error near 1), while the spread
# of the block means beyond what the within-block spread explains is the
# share of the variance that comes from the common ancestor, which no
# resampling of one family's sequences can see.
#
# Usage: Rscript bench/shared_ancestry.R [roots, default 10] [families per root, default 15]
#        [sequences per family, default 20] [worker processes, default 6]
suppressPackageStartupMessages({
  library(Zelvo)
  library(parallel)
})
args <- commandArgs(trailingOnly = TRUE)
roots <- if (length(args) > 0) as.integer(args[1]) else 10L
per_root <- if (length(args) > 1) as.integer(args[2]) else 15L
size <- if (length(args) > 2) as.integer(args[3]) else 20L
cores <- if (length(args) > 3) as.integer(args[4]) else 6L
L <- 150
root_length <- 150L
truth <- c(mu = 0.002, r = 0.5)
z <- asNamespace("Zelvo")
subst <- z$simulation_default_subst()
alphabet <- z$check_simulation_subst(subst)
process <- z$simulation_process("TKF92", 30, truth[["mu"]], truth[["r"]], L, subst, 1)

# The leaves of one star family below a given root (as simulate_star_family
# does below a root of its own).
leaves_below <- function(ancestor) {
  vapply(seq_len(size), function(i) {
    immortal <- z$draw_new_fragments(stats::rgeom(1, process$links$stop), process)
    columns <- do.call(cbind, c(list(immortal), lapply(ancestor, z$evolve_fragment, process = process)))
    letters <- z$residue_letters(columns["seq2", ], alphabet)
    paste(letters[letters != "-"], collapse = "")
  }, character(1))
}

one <- function(k) {
  root <- (k - 1L) %/% per_root + 1L
  set.seed(31000L + root)
  fragments <- z$ancestor_fragment_lengths(root_length, process$links$ratio, truth[["r"]])
  ancestor <- lapply(fragments, z$draw_residues, frequencies = process$frequencies)
  set.seed(32000L + k)
  family <- stats::setNames(leaves_below(ancestor), sprintf("s%02d", seq_len(size)))
  if (any(nchar(family) == 0L)) {
    return(NULL)
  }
  shared <- suppressMessages(suppressWarnings(
    tkf_shared_model(family, "TKF92", expected_length = L, threads = 1, shared_pairs = Inf)
  ))
  e <- shared$estimate
  data.frame(
    root = root,
    mu = log(e[["mu"]]), mu_se = shared$se[["mu"]] / e[["mu"]],
    r = stats::qlogis(e[["r"]]), r_se = shared$se[["r"]] / (e[["r"]] * (1 - e[["r"]]))
  )
}

started <- Sys.time()
rows <- mclapply(seq_len(roots * per_root), one, mc.cores = cores, mc.preschedule = FALSE)
rows <- do.call(rbind, rows[!vapply(rows, is.null, logical(1))])
seconds <- as.double(difftime(Sys.time(), started, units = "secs"))

table <- do.call(rbind, lapply(names(truth), function(name) {
  x <- rows[[name]]
  se <- rows[[paste0(name, "_se")]]
  within <- tapply(x, rows$root, stats::var)
  counts <- tapply(x, rows$root, length)
  means <- tapply(x, rows$root, mean)
  pooled_within <- sqrt(sum((counts - 1) * within) / sum(counts - 1))
  # The variance of the block means less what the within-block spread
  # gives them: the common ancestor's part.
  between <- max(stats::var(means) - pooled_within^2 / mean(counts), 0)
  data.frame(
    parameter = name,
    families = length(x),
    within_sd = signif(pooled_within, 3),
    rms_error = signif(sqrt(mean(se^2, na.rm = TRUE)), 3),
    within_sd_over_error = signif(pooled_within / sqrt(mean(se^2, na.rm = TRUE)), 3),
    root_sd = signif(sqrt(between), 3),
    root_share_of_variance = signif(between / (between + pooled_within^2), 2),
    total_sd = signif(stats::sd(x), 3)
  )
}))
print(table, row.names = FALSE)

source(file.path("bench", "report.R"))
md_row <- function(v) paste0("| ", paste(v, collapse = " | "), " |")
write_bench_result("shared_ancestry", c(
  sprintf(
    "`Rscript bench/shared_ancestry.R %d %d %d %d`: %d roots of %d residues, %d star families of %d sequences below each (TKF92, 60 PAM between any two, mu 0.002, r 0.5, L 150), `tkf_shared_model()` on every family; %.0f s on %d processes. In the scale of the intervals (log mu, logit r): the spread of the estimates within a root against the root mean square of the jackknife errors, and the spread the roots add.",
    roots, per_root, size, cores, roots, root_length, per_root, size, seconds, cores
  ),
  "",
  md_row(names(table)),
  md_row(rep("---", ncol(table))),
  apply(table, 1, md_row)
))

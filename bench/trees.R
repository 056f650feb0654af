# Trees from Zelvo's distances against what users would do instead, on
# protein families simulated with INDELible: 16 taxa on random birth-death
# trees, 250 residues at the root, Dayhoff substitutions, insertions and
# deletions of geometric length (mean 2.5). Each family's true tree and true
# alignment come with it. For every family:
#   - tkf_tree() (its defaults; and variants of the model, the tree method
#     and the weighting, for the choice of the defaults);
#   - MAFFT (mafft --auto), then phangorn::dist.ml(model = "Dayhoff"), then
#     ape::nj;
#   - MAFFT, then FastTree;
#   - the true alignment, then dist.ml and NJ (the best an aligner could do).
# Each tree is compared with the true one: the normalised Robinson-Foulds
# distance (the share of splits not shared) and the branch-score distance
# (Kuhner and Felsenstein: the root of the summed squared differences of
# the branch lengths, splits absent from one tree counting with length 0).
# The support values of tkf_tree() are checked for calibration: of the
# splits with support >= 0.95, the share that is in the true tree, and the
# same share within bands of support (a calibrated support of 0.8 is right
# four times in five). Calibration needs more splits than the accuracy
# table, so it runs on more families: beyond the first ones (all methods)
# the further families (seeded the same way) only fit tkf_tree()'s
# defaults and draw its support values.
#
# The families are fitted in parallel (parallel::mclapply, one thread per
# family). Writes bench/results/trees.md (the tables, with the machine) and
# prints them; bench/assemble-readme.R puts it into bench/README.md.
# Needs indelible, mafft and fasttree (tools/install-deps.sh bench).
#
# Usage: Rscript bench/trees.R [families per setting (12)] [cores (6)] [variants: yes|no]
#          [families per setting for the support values (48)]
source(file.path("bench", "report.R"))
suppressPackageStartupMessages({
  library(Zelvo)
  library(ape)
  library(phangorn)
  library(parallel)
})
options(width = 200)
arguments <- commandArgs(trailingOnly = TRUE)
families <- if (length(arguments) >= 1L) as.integer(arguments[1]) else 12L
cores <- if (length(arguments) >= 2L) as.integer(arguments[2]) else 6L
variants <- if (length(arguments) >= 3L) arguments[3] == "yes" else TRUE
support_families <- if (length(arguments) >= 4L) as.integer(arguments[4]) else 48L
support_families <- max(support_families, families)
for (tool in c("indelible", "mafft", "fasttree")) {
  if (!nzchar(Sys.which(tool))) stop(tool, " not found: run tools/install-deps.sh bench")
}

settings <- list(
  list(name = "depth 0.5-1, indel rate 0.05", depth = c(0.5, 1), indel_rate = 0.05, seed = 2501),
  list(name = "depth 1.75, indel rate 0.1", depth = c(1.75, 1.75), indel_rate = 0.1, seed = 2502)
)

# One family: INDELible run in a directory of its own. The birth-death
# parameters are those of INDELible's manual; [treedepth] scales the tree to
# the root-to-tip depth in substitutions per site.
simulate_family <- function(setting, replicate) {
  seed <- setting$seed * 1000L + replicate
  set.seed(seed)
  depth <- stats::runif(1, setting$depth[1], setting$depth[2])
  dir <- tempfile("family")
  dir.create(dir)
  writeLines(c(
    "[TYPE] AMINOACID 1",
    "[SETTINGS]", "  [output] FASTA", sprintf("  [randomseed] %d", seed),
    "[MODEL] m", "  [submodel] 3", "  [indelmodel] NB 0.6 1",
    sprintf("  [indelrate] %g", setting$indel_rate),
    "[TREE] t", "  [rooted] 16 2.4 1.1 0.2566 0.34", sprintf("  [treedepth] %g", depth),
    "[PARTITIONS] p [t m 250]", "[EVOLVE] p 1 out"
  ), file.path(dir, "control.txt"))
  status <- system2("sh", c("-c", shQuote(sprintf("cd %s && indelible > log.txt 2>&1", dir))))
  if (status != 0L) stop("indelible failed in ", dir)
  trees <- readLines(file.path(dir, "trees.txt"))
  newick <- sub(".*\t", "", trees[grepl("^out\t", trees)])
  read_fasta <- function(file) {
    s <- Biostrings::readAAStringSet(file.path(dir, file))
    names(s) <- paste0("t", trimws(names(s)))
    s
  }
  tree <- read.tree(text = newick)
  tree$tip.label <- paste0("t", tree$tip.label)
  list(
    sequences = read_fasta("out.fas"), alignment = read_fasta("out_TRUE.fas"),
    tree = unroot(tree), depth = depth, dir = dir
  )
}

timed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

dist_ml_nj <- function(alignment) {
  data <- phyDat(as.matrix(alignment), type = "AA")
  nj(dist.ml(data, model = "Dayhoff"))
}

as_aa_matrix <- function(s) {
  do.call(rbind, strsplit(as.character(s), ""))
}

mafft <- function(family) {
  input <- file.path(family$dir, "unaligned.fasta")
  output <- file.path(family$dir, "mafft.fasta")
  Biostrings::writeXStringSet(family$sequences, input)
  system2("mafft", c("--auto", "--quiet", "--thread", "1", input), stdout = output, stderr = FALSE)
  s <- Biostrings::readAAStringSet(output)
  m <- as_aa_matrix(s)
  rownames(m) <- names(s)
  list(matrix = m, file = output)
}

fasttree <- function(file) {
  newick <- system2("fasttree", c("-quiet", "-nopr", file), stdout = TRUE, stderr = FALSE)
  unroot(read.tree(text = paste(newick, collapse = "")))
}

scores <- function(tree, truth) {
  tree <- unroot(tree)
  tree$edge.length[is.na(tree$edge.length)] <- 0
  c(
    rf = RF.dist(tree, truth, normalize = TRUE),
    branch_score = KF.dist(tree, truth)
  )
}

# The support value of each split of a tree (internal splits only) and
# whether the true tree has it.
split_truth <- function(tree, truth) {
  n <- length(tree$tip.label)
  labels <- tree$tip.label
  key <- function(members) {
    inside <- seq_len(n) %in% members
    if (inside[1]) inside <- !inside
    paste(which(inside), collapse = ",")
  }
  parts <- prop.part(tree)
  truth_keys <- vapply(prop.part(truth), function(p) key(match(truth$tip.label[p], labels)), "")
  keys <- vapply(parts, key, "")
  values <- as.numeric(tree$node.label)
  internal <- !is.na(values) & lengths(parts) > 1L & lengths(parts) < n - 1L
  data.frame(support = values[internal], true = (keys %in% truth_keys)[internal])
}

# The Zelvo configurations: each a set of tkf_distances() arguments, and
# the tree methods tried on its matrix.
zelvo_configurations <- if (variants) {
  # The defaults of tkf_tree() first, then one change at a time.
  list(
    `TKF92 WAG` = list(model = "TKF92", subst = "wag"),
    `TKF92 Dayhoff` = list(model = "TKF92", subst = "dayhoff"),
    `TKF91 WAG` = list(model = "TKF91", subst = "wag"),
    `TKF92 WAG gamma` = list(model = "TKF92", subst = "wag", gamma_shape = "estimate")
  )
} else {
  list(`TKF92 WAG` = list(model = "TKF92", subst = "wag"))
}
default_configuration <- "TKF92 WAG"

# The support values measured: tkf_tree(support = 100) with each tree
# method, and for comparison the redraw with other scales of the variances
# (tkf_tree() uses twice the dispersion of the tree's fit): the
# dispersion alone, and the fitted variances unscaled.
redraw_with <- function(inflation) {
  function(d, replicates) {
    weighted <- Zelvo:::tree_inputs(d)
    tree <- tkf_tree(d)
    fit <- Zelvo:::least_squares_fit(tree, weighted)
    if (is.null(inflation)) {
      # The fitted variances as they are: the inverse of the dispersion.
      freedom <- sum(!is.na(weighted$distance)) - sum(tree$edge.length > 0)
      inflation <- freedom / fit$rss
    }
    tree$node.label <- Zelvo:::split_support(tree, weighted, "wls", replicates, inflation)
    tree
  }
}
support_variants <- list(
  wls = function(d, replicates) tkf_tree(d, support = replicates),
  mvrs = function(d, replicates) tkf_tree(d, method = "mvrs", support = replicates),
  `wls, dispersion alone` = redraw_with(1),
  `wls, variances unscaled` = redraw_with(NULL)
)
support_replicates <- 100L

# One family. With `accuracy`, every configuration and method and the
# alternatives; without, only the defaults' distances and the support values.
run_family <- function(setting, replicate, accuracy) {
  family <- simulate_family(setting, replicate)
  truth <- family$tree
  rows <- list()
  add <- function(method, result, tree = result$value) {
    rows[[length(rows) + 1L]] <<- data.frame(
      setting = setting$name, family = replicate, method = method,
      t(scores(tree, truth)), seconds = result$seconds
    )
  }
  support <- list()
  configurations <- if (accuracy) zelvo_configurations else zelvo_configurations[default_configuration]
  for (name in names(configurations)) {
    arguments <- c(
      list(family$sequences, threads = 1L, progress = FALSE, saturated = "missing"),
      configurations[[name]]
    )
    fitted <- timed(suppressWarnings(suppressMessages(do.call(tkf_distances, arguments))))
    d <- fitted$value
    if (name == default_configuration) {
      for (variant in names(support_variants)) {
        set.seed(setting$seed + replicate)
        supported <- timed(support_variants[[variant]](d, support_replicates))
        support[[variant]] <- data.frame(
          setting = setting$name, family = replicate, variant = variant,
          split_truth(supported$value, truth), seconds = supported$seconds
        )
      }
    }
    if (!accuracy) next
    for (method in c("mvrs", "wls", "bionjs", "njs")) {
      built <- timed(tkf_tree(d, method = method))
      built$seconds <- built$seconds + fitted$seconds
      add(sprintf("Zelvo %s + %s%s", name, method,
                  if (name == default_configuration && method == "wls") " = tkf_tree()" else ""),
          built)
    }
    # The matrix as it was before: saturated pairs at the bound, unweighted.
    bound <- d
    bound[is.na(bound)] <- 20
    add(sprintf("Zelvo %s + NJ (bound, unweighted)", name), list(seconds = fitted$seconds),
        tree = nj(bound))
    if (name == default_configuration) {
      X <- as.matrix(d)
      V <- as.matrix(structure(attr(d, "variance"), Size = attr(d, "Size"), class = "dist"))
      V[is.infinite(V)] <- NA
      add(sprintf("Zelvo %s + mvrs (its own lengths)", name), list(seconds = fitted$seconds),
          tree = mvrs(X, V))
    }
  }
  support <- do.call(rbind, support)
  if (!accuracy) {
    unlink(family$dir, recursive = TRUE)
    return(list(rows = NULL, support = support, depth = family$depth))
  }
  aligned <- timed(mafft(family))
  after_alignment <- function(result) {
    result$seconds <- result$seconds + aligned$seconds
    result
  }
  add("MAFFT + dist.ml + NJ", after_alignment(timed(dist_ml_nj(aligned$value$matrix))))
  add("MAFFT + FastTree", after_alignment(timed(fasttree(aligned$value$file))))
  true_alignment <- as_aa_matrix(family$alignment)
  rownames(true_alignment) <- names(family$alignment)
  add("true alignment + dist.ml + NJ", timed(dist_ml_nj(true_alignment)))
  unlink(family$dir, recursive = TRUE)
  list(rows = do.call(rbind, rows), support = support, depth = family$depth)
}

started <- Sys.time()
jobs <- expand.grid(replicate = seq_len(support_families), setting = seq_along(settings))
# The slowest families (high divergence, all methods) first.
jobs <- jobs[order(-jobs$setting, jobs$replicate > families), ]
results <- mclapply(seq_len(nrow(jobs)), function(k) {
  tryCatch(run_family(settings[[jobs$setting[k]]], jobs$replicate[k], jobs$replicate[k] <= families),
           error = function(e) list(error = conditionMessage(e)))
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(results, function(r) !is.null(r$error), TRUE)
if (any(failed)) {
  cat("failed families:\n")
  print(unlist(lapply(results[failed], `[[`, "error")))
}
results <- results[!failed]
rows <- do.call(rbind, lapply(results, `[[`, "rows"))
wall <- as.double(difftime(Sys.time(), started, units = "secs"))
saved <- Sys.getenv("ZELVO_TREES_RESULTS")
if (nzchar(saved)) saveRDS(results, saved)

summary_table <- do.call(rbind, lapply(split(rows, list(rows$setting, rows$method), drop = TRUE),
  function(g) {
    data.frame(
      setting = g$setting[1], method = g$method[1], families = nrow(g),
      mean_rf = mean(g$rf), mean_branch_score = mean(g$branch_score),
      mean_seconds = mean(g$seconds)
    )
  }
))
summary_table <- summary_table[order(match(summary_table$setting, sapply(settings, `[[`, "name")),
                                     summary_table$mean_rf), ]
support <- do.call(rbind, lapply(results, `[[`, "support"))
band_names <- c("below 0.5", "0.5 to 0.7", "0.7 to 0.9", "0.9 to 0.95", "0.95 to 0.99", "0.99 or more")
support$band <- cut(support$support, c(-Inf, 0.5, 0.7, 0.9, 0.95, 0.99, Inf), band_names, right = FALSE)
by_variant <- split(support, list(support$setting, support$variant), drop = TRUE)
support_table <- do.call(rbind, lapply(by_variant, function(g) {
  high <- g$support >= 0.95
  mid <- g$support >= 0.7
  data.frame(
    setting = g$setting[1], variant = g$variant[1], families = length(unique(g$family)),
    splits = nrow(g), splits_support_0.95 = sum(high), in_true_tree_0.95 = mean(g$true[high]),
    splits_support_0.7 = sum(mid), in_true_tree_0.7 = mean(g$true[mid]),
    mean_support = mean(g$support), share_true = mean(g$true),
    seconds = mean(g$seconds[!duplicated(g$family)])
  )
}))
# One row per setting and band of support, one column per variant: the
# share of its splits in the band that are true, and their number.
band_table <- do.call(rbind, lapply(split(support, support$setting), function(g) {
  cells <- sapply(names(support_variants), function(variant) {
    v <- g[g$variant == variant, ]
    vapply(split(v, v$band), function(b) {
      if (nrow(b) == 0L) "-" else sprintf("%.2f (%d)", mean(b$true), nrow(b))
    }, "")
  })
  data.frame(setting = g$setting[1], band = band_names, cells, check.names = FALSE)
}))

markdown <- function(table, digits = 3) {
  formatted <- lapply(table, function(column) {
    if (is.numeric(column) && any(column != round(column), na.rm = TRUE)) {
      format(round(column, digits), nsmall = digits)
    } else {
      as.character(column)
    }
  })
  c(
    paste0("| ", paste(names(table), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(table)), collapse = "|"), "|"),
    do.call(paste, c(formatted, sep = " | ")) |> (\(x) paste0("| ", x, " |"))()
  )
}
lines <- c(
  sprintf(paste(
    "%d families per setting (INDELible: 16 taxa, 250 residues at the root, Dayhoff,",
    "geometric indels of mean 2.5), %d in parallel with one thread each; wall time %.0f s.",
    "Times are per family, and noisy on a shared machine."
  ), families, cores, wall),
  "", "Normalised Robinson-Foulds distance (rf) and branch-score distance to the true tree,",
  "lower is better. Zelvo rows: the distances' model, then the tree method of tkf_tree()",
  "(least-squares branch lengths unless said otherwise); seconds include the distances.", "",
  markdown(summary_table), "",
  sprintf(paste(
    "Support values of tkf_tree(support = %d) (TKF92 WAG) on %d families per setting",
    "(the first %d are those above): of the splits with support at least 0.95 (0.7), the",
    "share that is in the true tree; the mean support and the share of all splits that",
    "are true; seconds per family for the support (the distances apart):"
  ), support_replicates, support_families, families), "", markdown(support_table), "",
  "Calibration by band of support: the share of the splits with support in the band",
  "that are in the true tree (and their number), for each variant. Calibrated support",
  "values are about the share of their splits that are true.", "", markdown(band_table), ""
)
write_bench_result("trees", lines)

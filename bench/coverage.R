# Simulation check of the 95% confidence intervals and of the level of the
# likelihood-ratio test. Pairs (and star-tree families) are simulated with
# known parameters, fitted with every parameter estimated, and the share of
# intervals that hold the truth is counted, for the profile-likelihood
# intervals (confint's default) and the Wald intervals in log or logit
# scale; a miss is "low" when the whole interval is below the truth.
#
#   TKF92 at (distance, mu, r) = (60, 0.002, 0.6) and (150, 0.003, 0.4),
#     L = 200: the distance, mu and r;
#   TKF92HG at (40, 0.002, 0.5, Ps 0.7, Kf 4), L = 250: the distance (of
#     class 1) and the mean distance, and how many fits are in a limit;
#   TKF91 with rates among sites (100 PAM, mu 0.002, L 250, four gamma
#     categories) at shapes 0.5 and 2, the shape estimated: its interval,
#     one-sided ones (the shape at its upper end) counted apart;
#   shared mu and r of TKF92 (60 PAM between any two, 0.002, 0.5, L 150) on
#     star-tree families of 8 and 20 sequences, the root drawn at
#     equilibrium (from a few residues to several times L) or of L residues
#     (tkf_shared_model, Wald intervals from its leave-one-sequence-out
#     jackknife errors, with confint's t quantile and with the normal one;
#     and confint's parametric bootstrap over families, with
#     $ZELVO_BOOTSTRAP_REPLICATES replicates a call, default 50, on the
#     first 100 families of 20 and all families of 8; with
#     ZELVO_BOOTSTRAP_ROOTS=observed,equilibrium also with the bootstrap's
#     roots drawn at equilibrium), the spread of the estimates against the
#     errors and the time of a bootstrap confint call;
#   the level of anova(TKF91 fit, TKF92 fit) under TKF91 truth (100 PAM,
#     0.002, L 200): the share of p-values below 0.05, with the
#     boundary-aware reference and with the plain chi-squared(1).
#
# Every replicate has its own seed (the setting's seed plus its number), so
# the figures do not depend on the number of worker processes. The whole
# run writes its table to bench/results/coverage.md (for the README); a
# subset of the settings only prints it.
#
# Usage: Rscript bench/coverage.R [replicates, default 150] [worker processes, default 6]
#        [settings, default all: tkf92 tkf92hg gamma shared lr]
suppressPackageStartupMessages({
  library(Zelvo)
  library(parallel)
  # Loaded once here, not in every forked worker (simulate_family() returns
  # its sequences as Biostrings sets).
  requireNamespace("Biostrings", quietly = TRUE)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0) as.integer(args[1]) else 150L
cores <- if (length(args) > 1) as.integer(args[2]) else 6L
chosen <- if (length(args) > 2) args[-(1:2)] else c("tkf92", "tkf92hg", "gamma", "shared", "lr")
level <- 0.95
# The parametric bootstrap of the shared estimate: its replicates per
# confint call, the families of a shared setting it runs on (the first
# ones; the jackknife runs on all), and the roots it draws.
bootstrap_replicates <- as.integer(Sys.getenv("ZELVO_BOOTSTRAP_REPLICATES", "50"))
bootstrap_families_of <- function(size) if (size <= 8L) n else min(n, 100L)
bootstrap_roots <- strsplit(Sys.getenv("ZELVO_BOOTSTRAP_ROOTS", "observed"), ",")[[1]]

covers <- function(interval, truth) {
  if (any(!is.finite(interval[!is.infinite(interval)])) || anyNA(interval)) {
    return(NA_character_)
  }
  if (interval[2] < truth) "low" else if (interval[1] > truth) "high" else "in"
}

# One row per parameter and method of a fit.
interval_rows <- function(fit, truth, parms) {
  rows <- list()
  for (method in c("profile", "wald")) {
    ci <- suppressMessages(suppressWarnings(confint(fit, parms, level = level, method = method)))
    for (name in parms) {
      rows[[length(rows) + 1L]] <- data.frame(
        parameter = name, method = method, outcome = covers(ci[name, ], truth[[name]]),
        one_sided = !is.na(fit$bounds[name]) && name %in% names(fit$bounds),
        stringsAsFactors = FALSE
      )
    }
  }
  do.call(rbind, rows)
}

residues <- function(s) nchar(s)

pair_setting <- function(label, seed, simulate, fit, truth, parms, extra = NULL) {
  list(label = label, seed = seed, replicate = function(k) {
    set.seed(seed + k)
    pair <- simulate()
    if (residues(pair$seq1) == 0L || residues(pair$seq2) == 0L) {
      return(NULL)
    }
    f <- suppressWarnings(fit(pair))
    rows <- interval_rows(f, truth, parms)
    rows$converged <- f$convergence$converged
    if (!is.null(extra)) rows <- cbind(rows, extra(f))
    rows
  })
}

tkf92_setting <- function(distance, mu, r, seed, replicates = n) {
  L <- 200
  setting <- pair_setting(
    sprintf("TKF92 (%g, %g, %g), L %g", distance, mu, r, L), seed,
    function() simulate_pair("TKF92", distance = distance, mu = mu, r = r, expected_length = L),
    function(p) tkf_fit(p$seq1, p$seq2, "TKF92", "all", expected_length = L, progress = FALSE),
    c(distance = distance, mu = mu, r = r), c("distance", "mu", "r")
  )
  setting$replicates <- replicates
  setting
}

hg_truth <- c(distance = 40, mu = 0.002, r = 0.5, Ps = 0.7, Kf = 4)
hg_truth[["mean_distance"]] <- hg_truth[["distance"]] * (hg_truth[["Ps"]] + (1 - hg_truth[["Ps"]]) * hg_truth[["Kf"]])

# Where a TKF92HG fit is in a limit: the TKF92 limit (one class empty or
# both alike), class 1 at the lower end of the distance range, class 2
# (Kf d) beyond the upper end, or Kf at its upper end.
hg_limit <- function(f) {
  p <- f$parameters
  limit <- if (isTRUE(f$fragment_limit)) {
    "TKF92 limit"
  } else if (identical(f$bound, "lower")) {
    "class 1 at distance's lower end"
  } else if (p[["Kf"]] * p[["distance"]] > 2000) {
    "class 2 beyond distance's upper end"
  } else if (identical(unname(f$bounds["Kf"]), "upper")) {
    "Kf at its upper end"
  } else {
    "none"
  }
  data.frame(limit = limit, stringsAsFactors = FALSE)
}

gamma_setting <- function(shape, seed) {
  L <- 250
  pair_setting(
    sprintf("TKF91 + gamma shape %g (100, 0.002), L %g", shape, L), seed,
    function() {
      simulate_pair("TKF91", distance = 100, mu = 0.002, expected_length = L, gamma_shape = shape)
    },
    function(p) {
      tkf_fit(p$seq1, p$seq2, "TKF91", expected_length = L, gamma_shape = "estimate", progress = FALSE)
    },
    c(gamma_shape = shape), "gamma_shape"
  )
}

shared_setting <- function(size, seed, root_length = NULL) {
  L <- 150
  truth <- c(mu = 0.002, r = 0.5)
  root <- if (is.null(root_length)) "root at equilibrium" else sprintf("root of %d", root_length)
  list(
    label = sprintf("shared TKF92, star families of %d (60, 0.002, 0.5), L %g, %s", size, L, root),
    seed = seed, shared = truth, size = size, replicate = function(k) {
      bootstrap_families <- bootstrap_families_of(size)
      set.seed(seed + k)
      family <- Zelvo:::simulate_star_family("TKF92", size, distance = 60, mu = truth[["mu"]],
        r = truth[["r"]], expected_length = L, root_length = root_length
      )
      if (any(nchar(family) == 0L)) {
        return(NULL)
      }
      shared <- suppressMessages(suppressWarnings(
        tkf_shared_model(family, "TKF92", expected_length = L, threads = 1, shared_pairs = Inf)
      ))
      ci <- confint(shared, level = level)
      # The bootstrap over families on the first `bootstrap_families` of
      # them (its cost is that of bootstrap_replicates one-step refits),
      # with the root of the observed length (confint's) and, for contrast,
      # drawn at equilibrium.
      boot <- NULL
      if (k <= bootstrap_families && bootstrap_replicates > 0L) {
        # As confint: no interval for a parameter on a bound (a family of
        # a few residues), and a bootstrap that fails leaves the jackknife
        # rows in place.
        inside <- setdiff(names(truth), shared$bound)
        boot <- lapply(bootstrap_roots, function(root) {
          started <- Sys.time()
          limits <- matrix(NA_real_, length(truth), 2L, dimnames = list(names(truth), NULL))
          spread <- stats::setNames(rep(NA_real_, length(truth)), names(truth))
          if (length(inside) > 0L) {
            found <- tryCatch(suppressWarnings(Zelvo:::shared_bootstrap_limits(
              shared, inside, level, bootstrap_replicates, 1L, root
            )), error = function(e) NULL)
            if (!is.null(found)) {
              limits[inside, ] <- found
              spread[inside] <- attr(found, "bootstrap")$scale_sd[inside]
            }
          }
          attr(limits, "bootstrap") <- list(scale_sd = spread)
          list(
            limits = limits,
            seconds = as.double(difftime(Sys.time(), started, units = "secs"))
          )
        })
        names(boot) <- bootstrap_roots
      }
      # The same errors with the normal quantile, for contrast.
      z <- qnorm((1 + level) / 2)
      # The estimates and errors in the intervals' scales (log mu, logit r),
      # for the spread of the estimates against the errors.
      scaled <- c(mu = log(shared$estimate[["mu"]]), r = qlogis(shared$estimate[["r"]]))
      scaled_se <- c(
        mu = shared$se[["mu"]] / shared$estimate[["mu"]],
        r = shared$se[["r"]] / (shared$estimate[["r"]] * (1 - shared$estimate[["r"]]))
      )
      normal <- rbind(
        mu = exp(scaled[["mu"]] + c(-1, 1) * z * scaled_se[["mu"]]),
        r = plogis(scaled[["r"]] + c(-1, 1) * z * scaled_se[["r"]])
      )
      rows <- data.frame(
        parameter = rep(names(truth), 2),
        method = rep(c("wald, sequence jackknife, t(n - 1) (confint)", "wald, sequence jackknife, normal"), each = 2),
        outcome = c(
          vapply(names(truth), function(name) covers(ci[name, ], truth[[name]]), character(1)),
          vapply(names(truth), function(name) covers(normal[name, ], truth[[name]]), character(1))
        ),
        one_sided = FALSE, converged = shared$converged,
        estimate = rep(unname(shared$estimate[names(truth)]), 2),
        scaled = rep(unname(scaled), 2), scaled_se = rep(unname(scaled_se), 2),
        mean_length = mean(nchar(family)), seconds = NA_real_, stringsAsFactors = FALSE
      )
      for (root in names(boot)) {
        limits <- boot[[root]]$limits
        spread <- attr(limits, "bootstrap")$scale_sd
        rows <- rbind(rows, data.frame(
          parameter = names(truth),
          method = sprintf(
            "parametric bootstrap over families, %d replicates, root %s%s",
            bootstrap_replicates, if (root == "observed") "of the mean length" else "at equilibrium",
            if (root == "observed") " (confint)" else ""
          ),
          outcome = vapply(names(truth), function(name) covers(limits[name, ], truth[[name]]), character(1)),
          one_sided = FALSE, converged = shared$converged,
          estimate = unname(shared$estimate[names(truth)]), scaled = unname(scaled),
          scaled_se = unname(spread[names(truth)]), mean_length = mean(nchar(family)),
          seconds = boot[[root]]$seconds, stringsAsFactors = FALSE
        ))
      }
      rows
    }
  )
}

# The spread of the shared estimates against their errors, in the scale of
# the intervals. Families differ much in length (and so in their errors),
# so the spread is read from z = (estimate - truth) / error: its standard
# deviation is that of a t on n - 1 degrees of freedom when the errors are
# right (sqrt((n - 1) / (n - 3)), shown beside it), well above it when they
# are too small; a mean z far from 0 is
# a bias of the estimate. Also the standard deviation of the scaled
# estimates against the root mean square of the errors over the families
# of mean length over 60 residues.
shared_spread <- function(rows, truth, size) {
  all_rows <- rows
  rows <- rows[grepl("jackknife, t", rows$method) & is.finite(rows$scaled_se), ]
  parts <- vapply(names(truth), function(name) {
    g <- rows[rows$parameter == name, ]
    truth_scaled <- if (name == "mu") log(truth[[name]]) else qlogis(truth[[name]])
    z <- (g$scaled - truth_scaled) / g$scaled_se
    long <- g$mean_length > 60
    sprintf(
      "%s: mean estimate %.4g (truth %g); z: mean %.2f, sd %.2f (t(%d): %.2f); over 60 residues (%d families): sd of the scaled estimates / rms error %.2f",
      name, mean(g$estimate), truth[[name]], mean(z), stats::sd(z), size - 1L,
      sqrt((size - 1) / (size - 3)), sum(long),
      stats::sd(g$scaled[long]) / sqrt(mean(g$scaled_se[long]^2))
    )
  }, character(1))
  # The bootstrap: the cost of a confint call and the spread of the
  # estimates against its errors (sd of z near 1 when they are right).
  boot <- all_rows[grepl("bootstrap", all_rows$method) & is.finite(all_rows$scaled_se), ]
  boot_parts <- vapply(split(boot, boot$method), function(g) {
    per_parameter <- vapply(names(truth), function(name) {
      h <- g[g$parameter == name, ]
      truth_scaled <- if (name == "mu") log(truth[[name]]) else qlogis(truth[[name]])
      sprintf("%s z sd %.2f", name, stats::sd((h$scaled - truth_scaled) / h$scaled_se))
    }, character(1))
    sprintf(
      "%s: %.1f s a confint call (1 thread, mean of %d), %s", g$method[1],
      mean(g$seconds[g$parameter == names(truth)[1]]), sum(g$parameter == names(truth)[1]),
      paste(per_parameter, collapse = ", ")
    )
  }, character(1))
  paste(c(parts, boot_parts), collapse = "; ")
}

lr_setting <- function(seed) {
  L <- 200
  list(label = sprintf("LR test TKF91 vs TKF92 under TKF91 (100, 0.002), L %g", L), seed = seed, replicate = function(k) {
    set.seed(seed + k)
    pair <- simulate_pair("TKF91", distance = 100, mu = 0.002, expected_length = L)
    if (residues(pair$seq1) == 0L || residues(pair$seq2) == 0L) {
      return(NULL)
    }
    f91 <- suppressWarnings(tkf_fit(pair$seq1, pair$seq2, "TKF91", "all", expected_length = L, progress = FALSE))
    f92 <- suppressWarnings(tkf_fit(pair$seq1, pair$seq2, "TKF92", "all", expected_length = L, progress = FALSE))
    table <- anova(f91, f92)
    data.frame(
      parameter = "r = 0", method = c("boundary-aware mixture", "plain chi-squared(1)"),
      outcome = c(
        if (table$`Pr(>Chisq)`[2] < 0.05) "rejected" else "kept",
        if (pchisq(max(table$LR[2], 0), 1, lower.tail = FALSE) < 0.05) "rejected" else "kept"
      ),
      one_sided = FALSE, converged = f91$convergence$converged && f92$convergence$converged,
      stringsAsFactors = FALSE
    )
  })
}

settings <- list()
if ("tkf92" %in% chosen) {
  settings <- c(settings, list(
    tkf92_setting(60, 0.002, 0.6, 1000L),
    # Twice the replicates: its distance coverage was near the lower end of
    # the target, where 150 replicates cannot tell 92% from 95%.
    tkf92_setting(150, 0.003, 0.4, 2000L, replicates = 2L * n)
  ))
}
if ("tkf92hg" %in% chosen) {
  settings <- c(settings, list(pair_setting(
    "TKF92HG (40, 0.002, 0.5, Ps 0.7, Kf 4), L 250", 3000L,
    function() {
      simulate_pair("TKF92HG", distance = 40, mu = 0.002, r = 0.5, Ps = 0.7, Kf = 4, expected_length = 250)
    },
    function(p) tkf_fit(p$seq1, p$seq2, "TKF92HG", "all", expected_length = 250, progress = FALSE),
    hg_truth, c("distance", "mean_distance"), hg_limit
  )))
}
if ("gamma" %in% chosen) settings <- c(settings, list(gamma_setting(0.5, 4000L), gamma_setting(2, 5000L)))
if ("shared" %in% chosen) {
  settings <- c(settings, list(
    shared_setting(8, 6000L), shared_setting(20, 7000L),
    shared_setting(8, 6500L, root_length = 150L), shared_setting(20, 7500L, root_length = 150L)
  ))
}
if ("lr" %in% chosen) settings <- c(settings, list(lr_setting(8000L)))

summarise <- function(setting, rows, seconds) {
  groups <- split(rows, list(rows$parameter, rows$method), drop = TRUE)
  out <- lapply(groups, function(g) {
    usable <- g[!is.na(g$outcome), ]
    if (all(usable$outcome %in% c("rejected", "kept"))) {
      return(data.frame(
        setting = setting$label, parameter = g$parameter[1], method = g$method[1],
        replicates = nrow(usable), result = sprintf("%.1f%% p < 0.05", 100 * mean(usable$outcome == "rejected")),
        low = NA, high = NA, one_sided = NA, no_interval = sum(is.na(g$outcome)),
        stringsAsFactors = FALSE
      ))
    }
    data.frame(
      setting = setting$label, parameter = g$parameter[1], method = g$method[1],
      replicates = nrow(usable),
      result = sprintf("%.1f%% covered", 100 * mean(usable$outcome == "in")),
      low = sum(usable$outcome == "low"), high = sum(usable$outcome == "high"),
      one_sided = sum(usable$one_sided),
      no_interval = sum(is.na(g$outcome)), stringsAsFactors = FALSE
    )
  })
  do.call(rbind, out)
}

started_all <- Sys.time()
tables <- list()
notes <- character(0)
for (setting in settings) {
  started <- Sys.time()
  count <- if (is.null(setting$replicates)) n else setting$replicates
  results <- mclapply(seq_len(count), function(k) {
    tryCatch(setting$replicate(k), error = function(e) structure(conditionMessage(e), class = "failed"))
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(results, inherits, logical(1), "failed")
  rows <- do.call(rbind, results[!failed & !vapply(results, is.null, logical(1))])
  seconds <- as.double(difftime(Sys.time(), started, units = "secs"))
  table <- summarise(setting, rows, seconds)
  tables[[length(tables) + 1L]] <- table
  line <- sprintf(
    "%s: %d replicates, %d skipped (an empty sequence), %d failed, %.0f s on %d processes",
    setting$label, count, sum(vapply(results, is.null, logical(1))), sum(failed), seconds, cores
  )
  if (any(failed)) line <- paste0(line, "; first failure: ", unclass(results[failed][[1]]))
  if ("limit" %in% names(rows)) {
    counts <- table(rows$limit[rows$parameter == rows$parameter[1] & rows$method == "profile"])
    line <- paste0(line, "; fits in a limit: ", paste(sprintf("%s %d", names(counts), counts), collapse = ", "))
  }
  if (!is.null(setting$shared)) line <- paste0(line, "; ", shared_spread(rows, setting$shared, setting$size))
  notes <- c(notes, line)
  cat(line, "\n")
  print(table, row.names = FALSE)
}
all_rows <- do.call(rbind, tables)

lines <- c(
  sprintf(
    "`Rscript bench/coverage.R %d %d`. `low`: intervals wholly below the truth; `high`: wholly above; `one-sided`: intervals of an estimate on a bound (counted in the coverage); `no interval`: replicates without one.",
    n, cores
  ),
  "",
  "| setting | parameter | method | replicates | result | low | high | one-sided | no interval |",
  "| --- | --- | --- | --- | --- | --- | --- | --- | --- |",
  sprintf(
    "| %s | %s | %s | %d | %s | %s | %s | %s | %d |", all_rows$setting, all_rows$parameter,
    all_rows$method, all_rows$replicates, all_rows$result,
    ifelse(is.na(all_rows$low), "", all_rows$low), ifelse(is.na(all_rows$high), "", all_rows$high),
    ifelse(is.na(all_rows$one_sided), "", all_rows$one_sided), all_rows$no_interval
  ),
  "",
  paste0("- ", notes),
  sprintf("- whole run: %.0f s", as.double(difftime(Sys.time(), started_all, units = "secs")))
)
# The whole run is the README's table (bench/results/coverage.md); a subset
# of the settings only prints.
if (length(chosen) == 5L) {
  source(file.path("bench", "report.R"))
  write_bench_result("coverage", lines)
} else {
  writeLines(lines)
}

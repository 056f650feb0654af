# Simulation of a family of related sequences down a phylogenetic tree under
# the TKF91, TKF92 and TKF92HG models: the process of simulate_pair() run on
# every branch of the tree in turn.
#
# The root is drawn at equilibrium, as the ancestor of a pair is. Each branch
# of length t then evolves its parent's sequence by the link process of
# simulate_pair(): every fragment survives (e^(-mu t)), dies childless
# (mu beta) or dies leaving new fragments, a surviving fragment is followed
# by a geometric number of new ones, and the immortal link at the left end
# leaves a geometric number too. Because the process is reversible and
# Markov, the two leaves of a cherry whose branches add up to t are, as a
# pair, distributed as simulate_pair() at distance t.
#
# What a residue carries it keeps down the tree: its rate category (with
# rate variation) is drawn once when the residue is born, and under TKF92HG
# a fragment's class (1 with probability Ps, else 2) is drawn once when the
# fragment is born. A residue that survives from one node to another has
# then substituted along the matrix at its rate times the class's distance
# factor times the path length, which is what the pair model's mixtures sum
# over; drawing the class anew on each branch would not give the pair model
# between two leaves.
#
# The true alignment: every residue ever born has a column. A column stays
# in the order of every node's sequence if new fragments are placed right
# after the column they follow in the parent (the last residue of the parent
# fragment whose link left them, or the left end), ahead of whatever already
# followed that column: the columns form a linked list, and each insertion
# is two pointer updates.

#' Simulate a family of protein sequences down a tree
#'
#' Evolves sequences from the root of `tree` to its leaves under the TKF91,
#' TKF92 or TKF92HG model, the process of [simulate_pair()] run on every
#' branch: the root is drawn at equilibrium and each branch evolves its
#' parent's sequence over the branch length. A residue keeps its rate
#' category (with `gamma_shape`) and, under TKF92HG, its fragment keeps its
#' class from birth, so that the two leaves of a cherry are, as a pair,
#' distributed as [simulate_pair()] at the sum of their branch lengths.
#' The random numbers come from R's generator (`set.seed()` makes a run
#' reproducible).
#'
#' @param tree A rooted `ape::phylo` tree with branch lengths (non-negative,
#'   finite), in `units`.
#' @param model `"TKF91"`, `"TKF92"` or `"TKF92HG"`.
#' @param mu,r,Ps,Kf,expected_length,gamma_shape,gamma_categories The
#'   model's parameters, as in [simulate_pair()].
#' @param subst Substitution model, as in [simulate_pair()] (the bundled
#'   [dayhoff] by default).
#' @param root_length `NULL` to draw the root's length from the model, or a
#'   whole number of residues (cut into fragments as [simulate_pair()] cuts
#'   an ancestor of given length).
#' @param units The unit of the branch lengths: `"substitutions"` (expected
#'   amino-acid substitutions per site, 1 = 100 PAM; the default, the unit of
#'   [tkf_distances()]) or `"PAM"`.
#' @return A list with
#'   \describe{
#'     \item{sequences}{the leaves' sequences, named by the tip labels, in
#'       the order of `tree$tip.label`: a Biostrings `AAStringSet`, or a
#'       named character vector when Biostrings is not installed;}
#'     \item{alignment}{the true alignment of the leaves (columns where every
#'       leaf has a gap are left out), `"-"` for a gap: an `AAStringSet` of
#'       gapped sequences, or a character matrix with one row per leaf
#'       without Biostrings;}
#'     \item{ancestors}{the internal nodes' sequences, named by
#'       `tree$node.label` or `"node<number>"` (the node's number in
#'       `tree$edge`), root first, of the same type as `sequences`;}
#'     \item{ancestral_alignment}{the true alignment of all nodes, leaves
#'       then internal nodes;}
#'     \item{tree, model, mu, r, Ps, Kf, expected_length, gamma_shape,
#'       gamma_categories, units}{what was used.}
#'   }
#' @examples
#' if (requireNamespace("ape", quietly = TRUE)) {
#'   set.seed(1)
#'   tree <- ape::rcoal(6)
#'   family <- simulate_family(tree, "TKF92", mu = 0.002, r = 0.5, expected_length = 80)
#'   family$alignment
#'   d <- tkf_distances(family$sequences, "TKF92", mu = 0.002, r = 0.5, threads = 2,
#'     progress = FALSE
#'   )
#'   round(d, 2)
#' }
#' @export
simulate_family <- function(tree, model = c("TKF91", "TKF92", "TKF92HG"), mu, r = NULL,
                            Ps = NULL, Kf = NULL, expected_length, subst = NULL,
                            root_length = NULL, gamma_shape = NULL, gamma_categories = 4L,
                            units = c("substitutions", "PAM")) {
  model <- check_model_name(model)
  units <- match.arg(units)
  check_family_tree(tree)
  if (missing(mu)) stop("`mu` is needed: the deletion rate per PAM unit.", call. = FALSE)
  if (missing(expected_length)) {
    stop("`expected_length` is needed: the expected sequence length L at equilibrium.",
      call. = FALSE
    )
  }
  # simulate_pair() checks the parameters as it would for one branch; its
  # result is not used.
  simulate_pair(model,
    distance = 0, mu = mu, r = r, expected_length = expected_length, subst = subst,
    ancestor_length = root_length, Ps = Ps, Kf = Kf, gamma_shape = gamma_shape,
    gamma_categories = gamma_categories
  )
  setting <- simulation_setting(subst, gamma_shape, gamma_categories)
  subst <- setting$subst
  alphabet <- setting$alphabet
  rates <- setting$rates
  category_rates <- setting$category_rates
  continuation <- if (model == "TKF91") 0 else r
  lambda <- fragment_birth_rate(expected_length, mu, continuation)
  family <- list(
    lambda = lambda, mu = mu, continuation = continuation,
    frequencies = subst$frequencies, rates = category_rates,
    class_share = if (model == "TKF92HG") Ps else 1,
    class_factor = if (model == "TKF92HG") Kf else 1,
    unit = subst$matrix
  )
  scale <- if (units == "PAM") 1 else 1 / substitutions_per_site_per_pam

  n_tips <- length(tree$tip.label)
  n_nodes <- n_tips + tree$Nnode
  root <- n_tips + 1L
  columns <- new_column_order()
  root_sequence <- draw_root(root_length, lambda / mu, family, columns)
  sequences <- vector("list", n_nodes)
  sequences[[root]] <- root_sequence
  # Edges in preorder, so that a parent is done before its children.
  preorder <- ape::reorder.phylo(tree, "cladewise")
  for (e in seq_len(nrow(preorder$edge))) {
    parent <- preorder$edge[e, 1]
    child <- preorder$edge[e, 2]
    sequences[[child]] <- evolve_branch(
      sequences[[parent]], preorder$edge.length[e] * scale, family, columns
    )
  }

  position <- column_positions(columns)
  node_names <- c(
    tree$tip.label,
    if (!is.null(tree$node.label) && all(nzchar(tree$node.label)) &&
      !anyDuplicated(tree$node.label)) {
      tree$node.label
    } else {
      paste0("node", root:n_nodes)
    }
  )
  letters_of <- function(node) paste(alphabet[sequences[[node]]$residue + 1L], collapse = "")
  gapped <- function(nodes) {
    used <- sort(unique(unlist(lapply(nodes, function(v) position[sequences[[v]]$column]))))
    rows <- vapply(nodes, function(v) {
      row <- rep("-", length(used))
      row[match(position[sequences[[v]]$column], used)] <- alphabet[sequences[[v]]$residue + 1L]
      paste(row, collapse = "")
    }, "")
    names(rows) <- node_names[nodes]
    rows
  }
  tips <- seq_len(n_tips)
  internal <- root:n_nodes
  as_set <- function(strings, aligned = FALSE) {
    if (requireNamespace("Biostrings", quietly = TRUE)) {
      return(Biostrings::AAStringSet(strings))
    }
    if (!aligned) {
      return(strings)
    }
    matrix <- do.call(rbind, strsplit(strings, "", fixed = TRUE))
    if (is.null(dim(matrix))) matrix <- matrix(matrix, nrow = length(strings))
    rownames(matrix) <- names(strings)
    matrix
  }
  leaf_strings <- stats::setNames(vapply(tips, letters_of, ""), node_names[tips])
  ancestor_strings <- stats::setNames(vapply(internal, letters_of, ""), node_names[internal])
  list(
    sequences = as_set(leaf_strings),
    alignment = as_set(gapped(tips), aligned = TRUE),
    ancestors = as_set(ancestor_strings),
    ancestral_alignment = as_set(gapped(c(tips, internal)), aligned = TRUE),
    tree = tree, model = model, mu = mu, r = r,
    Ps = if (model == "TKF92HG") Ps, Kf = if (model == "TKF92HG") Kf,
    expected_length = expected_length,
    gamma_shape = if (has_rate_variation(rates)) rates$shape,
    gamma_categories = rates$categories, units = units
  )
}

check_family_tree <- function(tree) {
  if (!inherits(tree, "phylo")) {
    stop("`tree` must be an ape::phylo tree (see ape::read.tree()).", call. = FALSE)
  }
  if (!requireNamespace("ape", quietly = TRUE)) {
    stop("simulate_family() needs the ape package, which is not installed.", call. = FALSE)
  }
  lengths <- tree$edge.length
  if (is.null(lengths) || length(lengths) != nrow(tree$edge) || any(!is.finite(lengths)) ||
    any(lengths < 0)) {
    stop("`tree` must have a finite, non-negative length on every branch.", call. = FALSE)
  }
  if (!ape::is.rooted(tree) && length(tree$tip.label) > 2L) {
    stop("`tree` must be rooted: the root is where the equilibrium sequence is drawn.",
      call. = FALSE
    )
  }
  if (anyDuplicated(tree$tip.label)) {
    stop("`tree` has repeated tip labels; the sequences are named by them.", call. = FALSE)
  }
}

# The global order of the columns as a linked list: `following[c]` is the
# column after column c, column 0 (stored at index 1) is the left end, and
# new columns are numbered as they are born.
new_column_order <- function() {
  order <- new.env(parent = emptyenv())
  order$following <- integer(1024)
  order$count <- 0L
  order
}

# Numbers `count` new columns and links them as one run right after column
# `after` (0 for the left end). Returns the new numbers.
insert_columns <- function(columns, after, count) {
  born <- columns$count + seq_len(count)
  columns$count <- columns$count + count
  if (columns$count + 1L > length(columns$following)) {
    columns$following <- c(columns$following, integer(max(columns$count + 1L, length(columns$following))))
  }
  # Index c + 1 holds the successor of column c.
  if (count > 1L) columns$following[born[-count] + 1L] <- born[-1]
  columns$following[born[count] + 1L] <- columns$following[after + 1L]
  columns$following[after + 1L] <- born[1]
  born
}

# The rank of every column in the global order.
column_positions <- function(columns) {
  following <- columns$following
  position <- integer(columns$count)
  at <- following[1]
  rank <- 0L
  while (at != 0L) {
    rank <- rank + 1L
    position[at] <- rank
    at <- following[at + 1L]
  }
  position
}

# A node's sequence as a plain record of its residues, left to right: the
# residue codes, their rate categories and columns, the fragment each
# belongs to (numbered left to right) and, per fragment, its class.
node_sequence <- function(residue, category, column, fragment, class) {
  list(residue = residue, category = category, column = column, fragment = fragment,
    class = class)
}

# `count` new fragments of geometric length, linked one after another
# after column `after`: residues from the frequencies, categories drawn
# uniformly, one class per fragment.
new_fragments <- function(count, after, family, columns, lengths = NULL) {
  if (is.null(lengths)) lengths <- 1L + stats::rgeom(count, 1 - family$continuation)
  total <- sum(lengths)
  column <- insert_columns(columns, after, total)
  node_sequence(
    residue = draw_residues(total, family$frequencies),
    category = if (length(family$rates) == 1L) {
      rep(1L, total)
    } else {
      sample.int(length(family$rates), total, replace = TRUE)
    },
    column = column,
    fragment = rep.int(seq_len(count), lengths),
    class = if (family$class_share >= 1) {
      rep(1L, count)
    } else {
      ifelse(stats::runif(count) < family$class_share, 1L, 2L)
    }
  )
}

draw_root <- function(root_length, ratio, family, columns) {
  lengths <- ancestor_fragment_lengths(root_length, ratio, family$continuation)
  if (length(lengths) == 0L) {
    return(node_sequence(integer(0), integer(0), integer(0), integer(0), integer(0)))
  }
  new_fragments(length(lengths), 0L, family, columns, lengths = lengths)
}

# One branch of length t (PAM) from the parent's sequence: the fates of the
# fragments drawn at once, the survivors' residues substituted by rate
# category and class, the new fragments linked in after the column they
# follow.
evolve_branch <- function(parent, t, family, columns) {
  links <- link_fate_probabilities(family$lambda, family$mu, t)
  n_fragments <- length(parent$class)
  fate <- stats::runif(n_fragments)
  survives <- fate < links$survive
  dies_childless <- !survives & fate < links$survive + links$die_childless
  children <- integer(n_fragments)
  children[survives] <- stats::rgeom(sum(survives), links$stop)
  leaves_new <- !survives & !dies_childless
  children[leaves_new] <- 1L + stats::rgeom(sum(leaves_new), links$stop)

  kept <- survives[parent$fragment]
  residue <- parent$residue
  if (any(kept)) {
    residue[kept] <- substitute_along_branch(
      parent$residue[kept], parent$category[kept], parent$class[parent$fragment[kept]], t, family
    )
  }
  # The surviving fragments keep their place; the new fragments of link f
  # come right after fragment f (after its last column, whether or not it
  # survives), those of the immortal link first.
  last_column <- parent$column[!duplicated(parent$fragment, fromLast = TRUE)]
  survivors <- node_sequence(
    residue[kept], parent$category[kept], parent$column[kept], parent$fragment[kept],
    parent$class
  )
  immortal <- stats::rgeom(1, links$stop)
  parents <- c(if (immortal > 0L) 0L, which(children > 0L))
  born <- lapply(parents, function(f) {
    if (f == 0L) {
      new_fragments(immortal, 0L, family, columns)
    } else {
      new_fragments(children[f], last_column[f], family, columns)
    }
  })
  # Residues ordered by the link that left them (0 for the immortal one),
  # the survivor before the link's new fragments; fragments renumbered left
  # to right.
  label_offset <- n_fragments + cumsum(c(0L, vapply(born, function(b) length(b$class), 1L)))
  key <- c(survivors$fragment, unlist(lapply(seq_along(born), function(k) {
    rep(parents[k] + 0.5, length(born[[k]]$residue))
  }), use.names = FALSE))
  label <- c(survivors$fragment, unlist(lapply(seq_along(born), function(k) {
    born[[k]]$fragment + label_offset[k]
  }), use.names = FALSE))
  class_of_label <- c(parent$class, unlist(lapply(born, `[[`, "class"), use.names = FALSE))
  pick <- function(field) {
    c(survivors[[field]], unlist(lapply(born, `[[`, field), use.names = FALSE))
  }
  ranks <- order(key, seq_along(key))
  label <- label[ranks]
  fragments <- unique(label)
  node_sequence(
    residue = pick("residue")[ranks], category = pick("category")[ranks],
    column = pick("column")[ranks], fragment = match(label, fragments),
    class = class_of_label[fragments]
  )
}

# Each residue a of category k in class c becomes b with probability
# S_{r_k f_c t}(a, b), f_1 = 1 and f_2 = Kf.
substitute_along_branch <- function(residue, category, class, t, family) {
  out <- residue
  groups <- split(seq_along(residue), list(category, class), drop = TRUE)
  for (group in groups) {
    k <- category[group[1]]
    factor <- if (class[group[1]] == 2L) family$class_factor else 1
    cumulative <- substitution_at_distance(family$unit, family$rates[k] * factor * t) %*%
      upper.tri(diag(nrow(family$unit)), diag = TRUE)
    rows <- cumulative[residue[group] + 1L, , drop = FALSE]
    below <- rowSums(stats::runif(length(group)) > rows)
    out[group] <- as.integer(pmin(below, ncol(cumulative) - 1L))
  }
  out
}

# A look at the fits behind a distance matrix: each pair's distance against
# its standard error. Well-determined distances lie low; the standard error
# grows with the distance as the sequences approach saturation, and pairs
# at the upper end of the range (saturated) or the lower one (identical as
# far as the model can tell) have no interior maximum and are marked apart.

#' Plot the fits behind a distance matrix
#'
#' Draws each pair's distance against its standard error, from the table
#' of fits that [tkf_distances()] keeps in `attr(d, "fits")`. Saturated
#' pairs (the distance at the upper end of its range, see the `saturated`
#' column) are drawn as red triangles at the top of the plot, pairs at the
#' lower end as blue squares on the left; neither has a standard error, so
#' they are placed at the edge of the axis. Pairs that failed are left out.
#'
#' @param x The table of fits, `attr(d, "fits")`.
#' @param main,xlab,ylab Title and axis labels.
#' @param labels If `TRUE`, the pairs are labelled next to their points.
#' @param ... Further graphical parameters for [plot()].
#' @return The table of fits, invisibly.
#' @examples
#' lysozymes <- as_sequence_set(system.file("extdata", "lysozyme_stewart.fasta",
#'   package = "Zelvo"
#' ))
#' d <- tkf_distances(lysozymes[1:4], "TKF91", mu = 0.001, progress = FALSE)
#' plot(attr(d, "fits"))
#' @export
plot.zelvo_fits <- function(x, main = NULL, xlab = NULL, ylab = NULL, labels = FALSE, ...) {
  fits <- x
  units <- attr(fits, "units")
  if (is.null(units)) units <- "PAM"
  unit_label <- if (units == "PAM") "PAM units" else "substitutions per site"
  usable <- is.na(fits$error) & is.finite(fits$distance)
  at_upper <- usable & fits$bound %in% "upper"
  at_lower <- usable & fits$bound %in% "lower"
  interior <- usable & !at_upper & !at_lower
  if (!any(usable)) {
    stop("No pair of the distance matrix was fitted: there is nothing to plot.", call. = FALSE)
  }
  se <- fits$se
  ok_se <- interior & is.finite(se)
  xmax <- max(c(se[ok_se], 0), na.rm = TRUE)
  if (xmax == 0) xmax <- 1
  ymax <- max(fits$distance[interior], 0)
  if (any(at_upper)) ymax <- max(ymax, 0) * 1.1
  if (ymax == 0) ymax <- 1
  if (is.null(main)) main <- sprintf("%d pair fits: distance against its standard error", sum(usable))
  if (is.null(xlab)) xlab <- sprintf("standard error (%s)", unit_label)
  if (is.null(ylab)) ylab <- sprintf("distance (%s)", unit_label)
  graphics::plot(se[ok_se], fits$distance[ok_se],
    xlim = c(0, xmax * 1.05), ylim = c(0, ymax * 1.05),
    pch = 19, xlab = xlab, ylab = ylab, main = main, ...
  )
  no_se <- interior & !is.finite(se)
  if (any(no_se)) {
    graphics::points(rep(0, sum(no_se)), fits$distance[no_se], pch = 4, col = "grey40")
  }
  if (any(at_upper)) {
    # A saturated distance is the end of the range, far above the others:
    # drawn at the top edge instead, where it stays visible.
    graphics::points(seq(0, xmax, length.out = sum(at_upper) + 2L)[-c(1L, sum(at_upper) + 2L)],
      rep(ymax, sum(at_upper)), pch = 17, col = "firebrick", cex = 1.2
    )
    graphics::abline(h = ymax, lty = 3, col = "firebrick")
  }
  if (any(at_lower)) {
    graphics::points(rep(0, sum(at_lower)), rep(0, sum(at_lower)), pch = 15, col = "royalblue", cex = 1.2)
  }
  if (isTRUE(labels) && any(ok_se)) {
    graphics::text(se[ok_se], fits$distance[ok_se], paste(fits$seq1[ok_se], fits$seq2[ok_se], sep = "-"),
      pos = 4, cex = 0.7
    )
  }
  legend <- c(
    "fitted pair",
    if (any(no_se)) "no standard error",
    if (any(at_upper)) sprintf("saturated (%d, at the upper bound)", sum(at_upper)),
    if (any(at_lower)) sprintf("at the lower bound (%d)", sum(at_lower))
  )
  graphics::legend("bottomright",
    legend = legend,
    pch = c(19, if (any(no_se)) 4, if (any(at_upper)) 17, if (any(at_lower)) 15),
    col = c("black", if (any(no_se)) "grey40", if (any(at_upper)) "firebrick", if (any(at_lower)) "royalblue"),
    bg = "white", cex = 0.8
  )
  invisible(x)
}

# Plots of the long results of rp_contrast() and rp_standardise(): each
# row's (or level's) estimate against time with its band. curves_of()
# describes the curves for plot() and autoplot() alike.

#' Plot contrasts over time
#'
#' Draws each row's contrast from [rp_contrast()] (`format = "long"`) against
#' time, with its pointwise confidence band and a horizontal line at no
#' difference: 1 for ratios, 0 for differences.
#'
#' @param x A result of `rp_contrast(..., format = "long")`.
#' @param ci If `TRUE` (default), shaded confidence bands.
#' @param log If `TRUE`, a logarithmic y axis; the default is `TRUE` for
#'   ratios.
#' @param legend `TRUE` for a legend at the top right, `FALSE` for none, or a
#'   position keyword of [graphics::legend()]; the default draws one when
#'   there is more than one curve.
#' @param ... Graphical parameters: `col`, `lty` and `lwd` apply to the
#'   curves (one value or one per curve); others (`xlab`, `ylab`, `main`,
#'   `ylim`, ...) go to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [rp_contrast()], [plot.rp_standardise()].
#' @examples
#' library(survival)
#' rot <- transform(rotterdam, rfs = pmax(recur, death),
#'                  years = ifelse(recur == 1, rtime, dtime) / 365.25)
#' fit <- rp_fit(Surv(years, rfs) ~ hormon + age, data = rot,
#'               tvc = list(hormon = 2), threads = 1)
#' nd <- data.frame(hormon = 0, age = c(45, 70))
#' plot(rp_contrast(fit, nd, function(d) transform(d, hormon = 1),
#'                  times = seq(0.5, 12, length.out = 50), format = "long"))
#' @export
plot.rp_contrast <- function(x, ci = TRUE, log = NULL, legend = NULL, ...) {
  check_flag(ci, "ci")
  cv <- curves_of(x)
  if (is.null(log)) log <- identical(attr(x, "contrast"), "ratio")
  check_flag(log, "log")
  draw_estimates(x, group = cv$group, labels = cv$labels, xvar = cv$xvar,
                 xlab = cv$xlab, ylab = cv$ylab, null = cv$null, ci = ci,
                 log = log, legend = legend, legend_pos = "topright",
                 dots = list(...))
  invisible(x)
}

#' Plot standardised estimates
#'
#' Draws the standardised curve of each level from [rp_standardise()]
#' against time (against the probability for `"quantile"`) with its
#' pointwise confidence band. A contrast is drawn with a horizontal line at
#' no difference: 1 for ratios, 0 for differences.
#'
#' @param x A result of [rp_standardise()].
#' @param ci If `TRUE` (default), shaded confidence bands.
#' @param legend `TRUE` for a legend at a position suited to the type,
#'   `FALSE` for none, or a position keyword of [graphics::legend()]; the
#'   default draws one when there is more than one curve.
#' @param ... Graphical parameters: `col`, `lty` and `lwd` apply to the
#'   curves (one value or one per curve); others (`xlab`, `ylab`, `main`,
#'   `ylim`, `log`, ...) go to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [rp_standardise()], [plot.rp_contrast()].
#' @examples
#' library(survival)
#' rot <- transform(rotterdam, rfs = pmax(recur, death),
#'                  years = ifelse(recur == 1, rtime, dtime) / 365.25)
#' fit <- rp_fit(Surv(years, rfs) ~ hormon + age + nodes, data = rot,
#'               threads = 1)
#' times <- seq(0.25, 12, by = 0.25)
#' plot(rp_standardise(fit, at = list(hormon = c(0, 1)), times = times))
#' plot(rp_standardise(fit, at = list(hormon = c(0, 1)), times = times,
#'                     contrast = "difference"))
#' @export
plot.rp_standardise <- function(x, ci = TRUE, legend = NULL, ...) {
  check_flag(ci, "ci")
  cv <- curves_of(x)
  type <- attr(x, "type") %||% "surv"
  contrast <- attr(x, "contrast") %||% "none"
  pos <- if (contrast != "none") "topright" else
    switch(type, surv = "bottomleft", "topleft")
  draw_estimates(x, group = cv$group, labels = cv$labels, xvar = cv$xvar,
                 xlab = cv$xlab, ylab = cv$ylab, null = cv$null, ci = ci,
                 log = FALSE, legend = legend, legend_pos = pos,
                 ylim_from = if (type == "surv" && contrast == "none") c(0, 1),
                 dots = list(...))
  invisible(x)
}

# The curves of a long result: the curve of each row (`group`, an index
# into `labels`), the column on the x axis, the axis labels and the line of
# no difference (NULL for none).
curves_of <- function(x) {
  if (inherits(x, "rp_contrast")) {
    rows <- unique(x$row)
    labels <- attr(x, "labels")
    labels <- if (!is.null(labels)) unname(labels[as.character(rows)]) else
      paste("row", rows)
    return(list(group = match(x$row, rows), labels = labels, xvar = "time",
                xlab = attr(x, "time_var") %||% "Time",
                ylab = contrast_label(attr(x, "type"), attr(x, "relative")),
                null = attr(x, "null")))
  }
  type <- attr(x, "type") %||% "surv"
  contrast <- attr(x, "contrast") %||% "none"
  at <- attr(x, "at")
  key <- if (length(at)) level_labels(unclass_df(x)[at]) else
    rep("all rows as they are", nrow(x))
  labels <- unique(key)
  shown <- if (contrast != "none") paste(labels, "vs", attr(x, "reference")) else labels
  what <- standardised_noun(type, attr(x, "relative"))
  quantile <- type %in% quantile_types
  list(group = match(key, labels), labels = shown, xvar = if (quantile) "p" else "time",
       xlab = if (quantile) "Probability of failure" else attr(x, "time_var") %||% "Time",
       ylab = switch(contrast, difference = paste("Difference in standardised", what),
                     ratio = paste("Ratio of standardised", what),
                     paste("Standardised", what)),
       null = switch(contrast, difference = 0, ratio = 1, NULL))
}

# Curves of `estimate` against x$xvar, one per value of `group`, with bands
# from conf.low and conf.high, and a dashed line at `null` (NULL for none).
# `dots`: the graphical parameters of the plot method's `...`, which
# override the default labels.
draw_estimates <- function(x, group, labels, xvar, xlab, ylab, null, ci, log,
                           legend, legend_pos, ylim_from = NULL, dots = list()) {
  curve_par <- dots[intersect(names(dots), c("col", "lty", "lwd"))]
  plot_par <- dots[setdiff(names(dots), c("col", "lty", "lwd"))]
  ncurve <- length(labels)
  style <- curve_style(curve_par, ncurve)
  xs <- x[[xvar]]
  vals <- c(x$estimate, if (ci) c(x$conf.low, x$conf.high), null, ylim_from)
  vals <- vals[is.finite(vals) & (!log | vals > 0)]
  ylim <- if (length(vals)) range(vals) else c(0, 1)
  args <- utils::modifyList(list(x = range(xs), y = ylim, type = "n",
                                 xlab = xlab, ylab = ylab, ylim = ylim,
                                 log = if (log) "y" else ""), plot_par)
  # R's default ticks on a log axis can leave a ratio axis with none below
  # 1; log_axis_ticks() gives at least four round ones.
  log_ticks <- log && is.null(args$yaxt)
  if (log_ticks) args$yaxt <- "n"
  do.call(graphics::plot, args)
  if (log_ticks) {
    graphics::axis(2, at = log_axis_ticks(10^graphics::par("usr")[3:4]))
  }
  if (!is.null(null)) graphics::abline(h = null, lty = 2, col = "grey40")
  for (j in seq_len(ncurve)) {
    s <- which(group == j)
    s <- s[order(xs[s])]
    if (ci) {
      ok <- s[is.finite(x$conf.low[s]) & is.finite(x$conf.high[s])]
      if (length(ok)) {
        graphics::polygon(c(xs[ok], rev(xs[ok])),
                          c(x$conf.low[ok], rev(x$conf.high[ok])),
                          col = grDevices::adjustcolor(style$col[j], alpha.f = 0.2),
                          border = NA)
      }
    }
  }
  for (j in seq_len(ncurve)) {
    s <- which(group == j)
    s <- s[order(xs[s])]
    graphics::lines(xs[s], x$estimate[s], col = style$col[j], lty = style$lty[j],
                    lwd = style$lwd[j])
  }
  if (is.null(legend)) legend <- ncurve > 1L
  if (!isFALSE(legend)) {
    pos <- if (isTRUE(legend)) legend_pos else legend
    graphics::legend(pos, legend = labels, col = style$col, lty = style$lty,
                     lwd = style$lwd, bty = "n", cex = 0.85)
  }
}

# Round ticks for a log axis over `lim` (natural scale): 1-2-5 steps, or
# finer ones where those give fewer than four ticks.
log_axis_ticks <- function(lim) {
  steps <- list(c(1, 2, 5), c(1, 1.5, 2, 3, 5, 7), c(1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6, 8))
  for (base in steps) {
    cand <- sort(unique(signif(outer(base, 10^(-6:6)), 6)))
    at <- cand[cand >= lim[1] & cand <= lim[2]]
    if (length(at) >= 4L) break
  }
  # A narrow range (a ratio near 1): ordinary ticks.
  if (length(at) < 3L) at <- pretty(lim)
  at
}

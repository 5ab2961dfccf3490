# Plots of fitted survival, cumulative hazard and hazard curves, in base
# graphics, over the Kaplan-Meier (or, for the cumulative hazard,
# Nelson-Aalen) estimate where one applies.

#' Plot fitted survival, cumulative hazard or hazard curves
#'
#' Draws the fitted curve of each covariate pattern with pointwise
#' confidence bands (from [predict.rp_fit()] with `se.fit = TRUE`).
#'
#' Which curves are drawn:
#' \describe{
#' \item{`newdata` given}{One curve per row of `newdata`.}
#' \item{no covariates}{The fitted curve over the Kaplan-Meier estimate of the
#'   fitted data.}
#' \item{a single factor (and `newdata` missing)}{One curve per level over
#'   the Kaplan-Meier estimate of each level.}
#' \item{other models (and `newdata` missing)}{One curve for the reference
#'   pattern: numeric covariates at their mean in the fitted data, factors
#'   at their first (reference) level, logical covariates `FALSE`.}
#' }
#' The Kaplan-Meier estimate ([survival::survfit()] of the stored response)
#' or, for `"cumhaz"`, the Nelson-Aalen estimate of the cumulative hazard
#' (for an interval-censored response, the Turnbull estimate that
#' [survival::survfit()] gives, see [interval_turnbull()]),
#' is drawn as a thin step function in the colour of the matching curve and
#' labelled as such in the legend; for a fit with case weights it is the
#' weighted estimate, of the population the fit describes. For a
#' relative-survival fit with a life table (`rp_fit(ratetable = )`), whose
#' curves are of net survival, it is the Pohar Perme estimate of net
#' survival (Pohar Perme, Stare and Esteve, 2012; for `"cumhaz"` the net
#' cumulative hazard), computed from the fit's life table as relsurv's
#' `rs.surv()` computes it, but with the population part integrated exactly
#' over the table's cells. It is not drawn for `type = "hazard"`, which has
#' no simple nonparametric counterpart, nor by default when the curves are
#' added to a plot that already has it, nor for a relative-survival fit
#' with `bhazard`, which has no life table to compute it from, nor for an
#' interval-censored fit with a life table, whose times the estimator
#' cannot weight (a message says so). The fitted rows (for a factor or the
#' reference pattern) come from the model frame kept with the fit.
#'
#' With `type = "crude"` the plot is of the crude probabilities of death of
#' a relative-survival fit with a life table, stacked as registry reports
#' draw them: the probability of death from the disease at the bottom, from
#' other causes above it and all-cause survival on top, adding up to one
#' (see the registry measures of [predict.rp_fit()]). There is one panel
#' per row of `newdata`, or, with `newdata` missing, one per level of a
#' single-factor model (the average over the fitted rows of that level) or
#' one for all the fitted rows; with `ci`, dashed lines give the pointwise
#' confidence limits of the two boundaries (of the probability of death from
#' the disease and of all-cause survival).
#'
#' The curves of a relative-survival fit are labelled as net survival,
#' excess cumulative hazard and excess hazard; the time axis is named by
#' the time variable of the model's response.
#'
#' Beyond the last event time the fitted curves are extrapolations of the
#' spline, linear in log time: a dotted vertical line marks the last event
#' time whenever the plotted times go past it.
#'
#' @section Cure models:
#' For a fit with a cure model (`cure` of [rp_fit()]), the survival curves
#' come with a dashed horizontal line in the colour of each curve at its
#' cure proportion (given survival to `start`, the probability of cure at
#' `start`), the level at which the curve levels off. `type =
#' "cure_conditional"` draws the probability of being cured given survival
#' to each time since the start of follow-up, \eqn{\pi / S(t)}, which rises
#' to 1 (see [predict.rp_fit()]).
#'
#' @section Delayed entry:
#' When every observation enters late (`Surv(start, stop, event)` with all
#' `start > 0`, such as on an age time scale), nothing is known about
#' survival before the earliest entry, so by default the curves start there:
#' `start` is the smallest entry time, the survival and cumulative hazard
#' are given survival to it (see `start` in [predict.rp_fit()]) and the
#' nonparametric estimates are computed from it (`start.time` of
#' [survival::survfit()]). Give `start` to draw from another time, `start =
#' 0` for the unconditional curves.
#'
#' @section Legend:
#' With `legend = TRUE` (or by default) the legend goes to the first corner
#' or side, in an order suited to `type`, or else to the first height
#' along the right or the left edge, where it covers no curve, band or
#' step. Where there is none, a legend of survival curves (or of the
#' probability of cure) goes above the plot, in the margin of the title,
#' so that the axis stays at 0-1, when there is no `main` and it fits
#' there; otherwise the y axis is extended (unless `ylim` is given) so that
#' it fits above the curves.
#'
#' @param x A fit from [rp_fit()].
#' @param newdata Optional data frame of covariate patterns, one curve per
#'   row.
#' @param type `"surv"` (default), `"cumhaz"`, `"hazard"` or `"crude"`
#'   (stacked crude probabilities of death; see Details); for cure models
#'   also `"cure_conditional"`.
#' @param ci If `TRUE` (default), shaded pointwise confidence bands.
#' @param times Times at which the curves are evaluated; default 200 equally
#'   spaced times from `start` up to the largest observed time (and `start`
#'   itself for `"surv"` and `"cumhaz"`).
#' @param add If `TRUE`, add the curves to the current plot.
#' @param level Confidence level of the bands; default 0.95.
#' @param km If `TRUE`, draw the Kaplan-Meier (Nelson-Aalen for `"cumhaz"`)
#'   estimate where it applies (see Details); default `TRUE`, or `FALSE`
#'   with `add = TRUE`.
#' @param legend `TRUE` for a legend where it covers no curve (see the
#'   section Legend), `FALSE` for none, or a position keyword of
#'   [graphics::legend()] such as `"topright"`. The default draws one when
#'   `add` is `FALSE` and there is more than one curve, a nonparametric
#'   estimate or a reference pattern.
#' @param start Draw the curves given survival to this time, from it on
#'   (see the section Delayed entry); default the smallest entry time when
#'   all observations enter late, else 0.
#' @param frailty For a shared frailty model: `"conditional"` (default)
#'   for the curves of a cluster with frailty 1 (random effect 0),
#'   `"marginal"` for those averaged over the frailty distribution, as
#'   `frailty` of [predict.rp_fit()]. The Kaplan-Meier estimate of the data
#'   is of the marginal survival. The same for other fits.
#' @param ... Graphical parameters: `col`, `lty` and `lwd` apply to the
#'   curves (one value, or one per curve); others (`xlab`, `ylab`, `main`,
#'   `xlim`, `ylim`, ...) go to [graphics::plot()] and are an error with
#'   `add = TRUE`.
#' @return The plotted data, invisibly: a list with `curves`, a data frame
#'   with one row per curve and time (`curve`, a factor of the legend
#'   labels; `time`; `estimate`; `conf.low` and `conf.high`, `NA` with
#'   `ci = FALSE`), `empirical`, the nonparametric estimate drawn with them
#'   as a data frame of its steps (`curve`, `time`, `estimate`, starting at
#'   time 0) or `NULL`, and `type`; for the survival curves of a cure model
#'   also `cure`, a data frame of each curve's cure proportion (`curve`,
#'   `estimate`). For `type = "crude"`, a data frame
#'   with one row per panel and time: `panel` (a factor of the panels'
#'   titles), `time`, the probabilities `disease`, `other` and `alive`, and
#'   the confidence limits `disease.low`, `disease.high`, `alive.low` and
#'   `alive.high`.
#' @seealso [predict.rp_fit()].
#' @examples
#' library(survival)
#' d <- transform(lung, sex = factor(sex, 1:2, c("male", "female")))
#' fit <- rp_fit(Surv(time, status) ~ sex, data = d, df = 3, threads = 1)
#' plot(fit)                      # by sex, over Kaplan-Meier
#' plot(fit, type = "hazard")
#' fit2 <- rp_fit(Surv(time, status) ~ age + sex, data = d, threads = 1)
#' plot(fit2, newdata = data.frame(age = c(50, 70), sex = "female"),
#'      type = "cumhaz")
#' # Three curves: the legend goes where it covers none of them.
#' plot(fit2, newdata = data.frame(age = c(45, 60, 75), sex = "male"))
#'
#' # Net survival over the Pohar Perme estimate, and the crude
#' # probabilities of death, of an excess-hazard fit with a life table
#' d$years <- d$time / 365.25
#' d$dx <- as.Date("1975-01-01") + 10 * seq_len(nrow(d))
#' rel <- rp_fit(Surv(years, status) ~ sex, data = d, df = 3,
#'               ratetable = survexp.us, ratetable_scale = 365.25,
#'               rmap = list(age = age * 365.25, sex = sex, year = dx),
#'               threads = 1)
#' plot(rel)
#' plot(rel, type = "crude")
#' @export
plot.rp_fit <- function(x, newdata,
                        type = c("surv", "cumhaz", "hazard", "cure_conditional", "crude"),
                        ci = TRUE, times, add = FALSE, level = 0.95, km = !add,
                        legend = NULL, start, frailty = c("conditional", "marginal"),
                        ...) {
  type <- match_choice(type, c("surv", "cumhaz", "hazard", "cure_conditional", "crude"),
                       "type", partial = FALSE)
  warn_fit_problem(x, "plot()")
  frailty <- match_choice(frailty, frailty_choices, "frailty", partial = FALSE)
  if (type == "crude") {
    return(invisible(plot_crude(x, if (!missing(newdata)) newdata,
                                if (!missing(times)) times, ci, level, legend, add,
                                list(...))))
  }
  check_cure_type(x, type)
  check_flag(ci, "ci")
  check_flag(add, "add")
  check_flag(km, "km")
  check_level(level)
  dots <- list(...)
  curve_par <- dots[intersect(names(dots), c("col", "lty", "lwd"))]
  plot_par <- dots[setdiff(names(dots), c("col", "lty", "lwd"))]
  if (add && length(plot_par)) {
    stop(sprintf("With `add = TRUE` only col, lty and lwd are used, not %s.",
                 paste(names(plot_par), collapse = ", ")), call. = FALSE)
  }

  pd <- plot_data(x, if (missing(newdata)) NULL else newdata, type,
                  if (missing(times)) NULL else times, level, se = ci,
                  km = km && type %in% c("surv", "cumhaz"),
                  start = if (missing(start)) NULL else start,
                  link = prediction_link(x, frailty))
  if (!is.null(pd$note)) message(pd$note)
  # Without a usable variance (usable_vcov() said why) there are no bands.
  if (is.null(pd$lower)) ci <- FALSE
  style <- curve_style(curve_par, ncol(pd$fit))
  if (is.null(legend)) {
    legend <- !add && (ncol(pd$fit) > 1L || !is.null(pd$km) || pd$reference)
  }
  items <- if (!isFALSE(legend)) legend_items(pd, style, type)
  # The columns of the legend, when the axes made room for it.
  room <- if (!add) draw_axes(pd, type, ci, plot_par, if (isTRUE(legend)) items)
  if (!add) draw_extrapolation(pd)
  draw_curves(pd, style, ci, type)
  if (!isFALSE(legend)) draw_legend(pd, items, type, legend, ci, room)
  invisible(plot_frames(pd, type))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# col, lty and lwd of each curve: one value or one per curve.
curve_style <- function(curve_par, ncurve) {
  style <- list(col = curve_par$col %||% curve_colours(ncurve),
                lty = curve_par$lty %||% 1, lwd = curve_par$lwd %||% 2)
  for (nm in names(style)) {
    if (!length(style[[nm]]) %in% c(1L, ncurve)) {
      stop(sprintf("`%s` must have %s, not %d.", nm,
                   if (ncurve == 1L) "1 element (there is one curve)" else
                     sprintf("1 or %d elements (one per curve)", ncurve),
                   length(style[[nm]])), call. = FALSE)
    }
  }
  lapply(style, rep_len, ncurve)
}

curve_colours <- function(n) {
  if (n <= 8L) {
    c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9",
      "#000000", "#F0E442")[seq_len(n)]
  } else {
    grDevices::hcl.colors(n, "Dark 3")
  }
}

# An empty plot that holds the curves, their bands and the nonparametric
# estimate; `plot_par` overrides the defaults. With `items` (a legend to
# place) and no free place for it inside (a dry run of the plot window
# finds out; par(new = TRUE) then draws the plot in the same frame), a
# probability axis stays at 0-1 and the legend goes above the plot, in
# the margin of the title, when there is no title and it fits there; else
# the y range grows to make room on top. Returns what draw_legend() needs:
# the number of legend columns the room was made for and, for a legend
# above the plot, its position (or NULL).
draw_axes <- function(pd, type, ci, plot_par, items = NULL) {
  vals <- c(pd$fit, if (ci) c(pd$lower, pd$upper),
            if (!is.null(pd$km)) pd$km_values)
  vals <- vals[is.finite(vals)]
  ylim <- if (type %in% c("surv", "cure_conditional")) c(0, 1) else range(0, vals)
  ylab <- quantity_label(type, pd$relative)
  if (pd$start > 0 && type %in% c("surv", "cumhaz")) {
    ylab <- sprintf("%s given survival to %s", ylab, format(pd$start, digits = 4))
  }
  args <- utils::modifyList(list(
    x = range(pd$times), y = ylim, type = "n", xlab = pd$time_var, ylab = ylab,
    xlim = c(pd$start, max(pd$times)), ylim = ylim), plot_par)
  room <- NULL
  if (!is.null(items) && is.null(plot_par$ylim)) {
    graphics::plot.new()
    graphics::plot.window(args$xlim, args$ylim, log = plot_par$log %||% "")
    room <- if (type %in% c("surv", "cure_conditional") && is.null(plot_par$main)) {
      legend_above(pd, items, type, ci)
    }
    if (is.null(room)) room <- legend_headroom(pd, items, type, ci, args$ylim)
    args$ylim <- room$ylim %||% args$ylim
    graphics::par(new = TRUE)
  }
  do.call(graphics::plot, args)
  room[c("ncol", "above")]
}

# The legend above the plot region, centred, with its lower edge 1.2 lines
# above the box (clear of the label of the last event time), when no place
# inside is free and it fits in the top margin (reaching into the side
# margins): list(ncol, above = the position for legend_box()), else NULL.
# On the current (dry) plot window, of linear axes.
legend_above <- function(pd, items, type, ci) {
  if (graphics::par("xlog") || graphics::par("ylog")) return(NULL)
  if (legend_layout(pd, items, type, ci)$hits == 0) return(NULL)
  usr <- graphics::par("usr")
  per_inch <- (usr[4L] - usr[3L]) / graphics::par("pin")[2L]
  lift <- 1.2 * graphics::par("csi")
  bottom <- usr[4L] + lift * per_inch
  space <- (graphics::par("mai")[3L] - lift) * per_inch
  # Centred over the plot, it may reach into the side margins.
  mai <- graphics::par("mai")
  width <- (usr[2L] - usr[1L]) / graphics::par("pin")[1L] *
    (graphics::par("pin")[1L] + 2 * min(mai[2L], mai[4L]))
  for (ncol in rev(seq_len(min(3L, length(items$labels))))) {
    pos <- c(mean(usr[1:2]), bottom, 0.5, 0)
    rect <- legend_box(pos, items, ncol)$rect
    if (rect$w <= width && rect$h <= space) return(list(ncol = ncol, above = pos))
  }
  NULL
}

# Bands first, then the nonparametric steps, then the curves on top.
draw_curves <- function(pd, style, ci, type) {
  ncurve <- ncol(pd$fit)
  if (ci) {
    for (j in seq_len(ncurve)) {
      ok <- is.finite(pd$lower[, j]) & is.finite(pd$upper[, j])
      graphics::polygon(c(pd$times[ok], rev(pd$times[ok])),
                        c(pd$lower[ok, j], rev(pd$upper[ok, j])),
                        col = grDevices::adjustcolor(style$col[j], alpha.f = 0.2),
                        border = NA)
    }
  }
  for (j in seq_along(pd$steps)) {
    st <- pd$steps[[j]]
    graphics::lines(st$x, st$y, type = "s", col = style$col[j], lwd = 1)
  }
  for (j in seq_len(ncurve)) {
    graphics::lines(pd$times, pd$fit[, j], col = style$col[j],
                    lty = style$lty[j], lwd = style$lwd[j])
  }
  draw_cure_levels(pd, style)
}

# Where the curves go on beyond the last event time: a light background
# from there on, a dotted line at it, and a label in the top margin
# ("extrapolated" over the region, or "last event" at the line when the
# region is too narrow for the word).
draw_extrapolation <- function(pd) {
  if (!isTRUE(max(pd$times) > pd$last_event)) return(invisible())
  usr <- graphics::par("usr")
  graphics::rect(pd$last_event, usr[3L], usr[2L], usr[4L], col = "grey94",
                 border = NA)
  graphics::abline(v = pd$last_event, lty = 3, col = "grey45")
  graphics::box()
  label <- "extrapolated"
  width <- usr[2L] - pd$last_event
  if (graphics::strwidth(label, cex = 0.7) < width) {
    at <- (pd$last_event + usr[2L]) / 2
  } else {
    label <- "last event"
    at <- pd$last_event
  }
  graphics::mtext(label, side = 3, line = 0.1, at = at, cex = 0.7, col = "grey30")
}

# Labels and styles of the legend: the curves, then the nonparametric
# estimate in grey.
legend_items <- function(pd, style, type) {
  items <- list(labels = pd$labels, col = style$col, lty = style$lty,
                lwd = style$lwd)
  if (!is.null(pd$cure)) {
    items$labels <- c(items$labels, "Cure proportion")
    items$col <- c(items$col, "grey40")
    items$lty <- c(items$lty, 2)
    items$lwd <- c(items$lwd, 1)
  }
  if (!is.null(pd$km)) {
    items$labels <- c(items$labels, pd$empirical_name)
    items$col <- c(items$col, "grey40")
    items$lty <- c(items$lty, 1)
    items$lwd <- c(items$lwd, 1)
  }
  items
}

# The legend at `pos`: a position keyword of legend(), or c(x, y, xjust,
# yjust), a corner in user coordinates.
legend_box <- function(pos, items, ncol = 1L, plot = FALSE, xpd = FALSE) {
  at <- if (is.character(pos)) list(x = pos) else {
    list(x = pos[1L], y = pos[2L], xjust = pos[3L], yjust = pos[4L])
  }
  do.call(graphics::legend, c(at, list(
    legend = items$labels, col = items$col, lty = items$lty, lwd = items$lwd,
    bty = "n", cex = 0.85, inset = 0.01, ncol = ncol, plot = plot, xpd = xpd)))
}

# Positions tried for the legend on the current plot window, best first
# for each type: the corners and sides, then against the right and the
# left edge at heights from the top down, for a gap between curves (as
# between survival curves that level off apart) before the axis is made
# longer.
legend_positions <- function(type) {
  first <- switch(type, surv = c("bottomleft", "topright"),
                  cumhaz = c("topleft", "bottomright"),
                  hazard = c("topright", "topleft"),
                  cure_conditional = c("bottomright", "topleft"))
  keywords <- unique(c(first, "topright", "bottomleft", "topleft", "bottomright",
                       "top", "bottom", "right", "left"))
  # Corners in user coordinates are of linear axes only.
  if (graphics::par("xlog") || graphics::par("ylog")) return(as.list(keywords))
  usr <- graphics::par("usr")
  w <- usr[2L] - usr[1L]
  tops <- usr[3L] + seq(0.9, 0.2, by = -0.05) * (usr[4L] - usr[3L])
  edges <- list(c(usr[2L] - 0.01 * w, 1), c(usr[1L] + 0.01 * w, 0))
  grid <- unlist(lapply(edges, function(e) {
    lapply(tops, function(y) c(e[1L], y, e[2L], 1))
  }), recursive = FALSE)
  c(as.list(keywords), grid)
}

# `legend`: TRUE for the first free position (or above the plot, where
# draw_axes() made `room` there), or a position keyword.
draw_legend <- function(pd, items, type, legend, ci, room = NULL) {
  if (isTRUE(legend) && !is.null(room$above)) {
    legend_box(room$above, items, room$ncol, plot = TRUE, xpd = NA)
  } else if (isTRUE(legend)) {
    at <- legend_layout(pd, items, type, ci, room$ncol)
    legend_box(at$pos, items, at$ncol, plot = TRUE)
  } else {
    legend_box(legend, items, plot = TRUE)
  }
}

# Where the legend goes on the current plot window: the first position, in
# one column or else in two or three (as long as the legend fits the plot's
# width), whose box misses every curve, band and step; when there is none,
# the one that meets the fewest of them. Also returns the number met and
# the box of each column count that fits. `first`: a column count to try
# before the others.
legend_layout <- function(pd, items, type, ci, first = NULL) {
  usr <- graphics::par("usr")
  best <- list(hits = Inf)
  boxes <- list()
  counts <- seq_len(min(3L, length(items$labels)))
  for (ncol in unique(c(first, counts))) {
    if (ncol > 1L && is.null(first) &&
        boxes[[ncol - 1L]]$w > 0.45 * (usr[2L] - usr[1L])) break
    positions <- legend_positions(type)
    for (k in seq_along(positions)) {
      pos <- positions[[k]]
      rect <- legend_box(pos, items, ncol)$rect
      if (k == 1L) boxes[[ncol]] <- rect
      hits <- covered(rect, pd, ci)
      if (hits == 0) return(list(pos = pos, ncol = ncol, hits = 0, boxes = boxes))
      if (hits < best$hits) best <- list(pos = pos, ncol = ncol, hits = hits)
    }
  }
  c(best, list(boxes = boxes))
}

# The number of curves, bands and steps that enter the rectangle `rect`
# (left, top, w, h of legend()), widened by 1% of the plot on each side.
# All are functions of time, linear between points (steps for the
# nonparametric estimate), so within the rectangle's time span each takes
# the values at its points inside the span and at the two ends.
covered <- function(rect, pd, ci) {
  usr <- graphics::par("usr")
  pad <- 0.01 * c(usr[2L] - usr[1L], usr[4L] - usr[3L])
  xl <- rect$left - pad[1L]
  xr <- rect$left + rect$w + pad[1L]
  yb <- rect$top - rect$h - pad[2L]
  yt <- rect$top + pad[2L]
  span_values <- function(x, y, method) {
    inside <- x >= xl & x <= xr
    ends <- stats::approx(x, y, c(xl, xr), method = method, f = 0,
                          rule = 1, ties = "ordered")$y
    v <- c(y[inside], ends)
    v[is.finite(v)]
  }
  meets <- function(lo, hi) length(lo) && any(lo <= yt & hi >= yb)
  n <- 0
  for (j in seq_len(ncol(pd$fit))) {
    v <- span_values(pd$times, pd$fit[, j], "linear")
    if (length(v) && min(v) <= yt && max(v) >= yb) n <- n + 1
    if (ci && !is.null(pd$lower)) {
      lo <- span_values(pd$times, pd$lower[, j], "linear")
      hi <- span_values(pd$times, pd$upper[, j], "linear")
      if (length(lo) == length(hi) && meets(lo, hi)) n <- n + 1
    }
  }
  for (st in pd$steps) {
    v <- span_values(st$x, st$y, "constant")
    if (length(v) && min(v) <= yt && max(v) >= yb) n <- n + 1
  }
  # The dashed levels of the cure proportions span the whole time axis.
  n + sum(pd$cure <= yt & pd$cure >= yb)
}

# The y limits with room for the legend above everything drawn, when no
# position is free in `ylim`. On the current (dry) plot window the legend
# takes the fraction `frac` of the height; the axis is extended by 4% at
# each end (the default "r" style), so with ylim = (lo, lo + D) the legend's
# lower edge is at lo + D (1.04 - 1.08 frac - 0.01), which must clear the
# highest value drawn.
legend_headroom <- function(pd, items, type, ci, ylim) {
  at <- legend_layout(pd, items, type, ci)
  if (at$hits == 0) return(list(ylim = ylim))
  usr <- graphics::par("usr")
  # The lowest of the boxes that fit the width.
  heights <- vapply(at$boxes, `[[`, numeric(1), "h")
  frac <- min(heights) / (usr[4L] - usr[3L])
  top <- max(c(pd$fit, if (ci) pd$upper, unlist(lapply(pd$steps, `[[`, "y"))),
             na.rm = TRUE)
  room <- 1.04 - 1.08 * frac - 0.03
  if (room < 0.2) return(list(ylim = ylim))
  list(ylim = c(ylim[1L], ylim[1L] + (top - ylim[1L]) / room),
       ncol = which.min(heights))
}

# Curves to draw: times, matrices fit/lower/upper (times x curves), labels,
# the survfit object of the nonparametric estimate (or NULL) and its step
# functions (`steps`, one list(x, y) per curve), the time the curves start
# at (`start`) and the last event time.
plot_data <- function(x, newdata, type, times, level, se = TRUE, km = TRUE,
                      start = NULL, link = rp_link(x$scale)) {
  y <- fit_response_parts(x)
  if (is.null(start)) {
    start <- if (all(y$start > 0)) min(y$start) else 0
  } else {
    check_start(start, type)
    if (length(start) != 1L) {
      stop(sprintf("`start` must be one time, not %d.", length(start)),
           call. = FALSE)
    }
  }
  tmax <- x$time_range[2L]
  if (start >= tmax) {
    stop(sprintf("`start` (%s) must be before the largest observed time, %s.",
                 format(start), format(tmax)), call. = FALSE)
  }
  if (is.null(times)) {
    times <- seq(start + (tmax - start) / 200, tmax, length.out = 200L)
    if (type == "hazard" && start > 0) times <- c(start, times)
  } else {
    check_times(times, type)
    if (max(times) > 1e6 * tmax) {
      stop(sprintf(paste0("`times` reach %s, more than a million times the ",
                          "largest observed time (%s): give times over the ",
                          "range to draw."), format(max(times)), format(tmax)),
           call. = FALSE)
    }
    times <- sort(times)
    if (times[1L] < start) {
      stop(sprintf(paste0("`times` must not be before `start` (%s): the curves ",
                          "are given survival to it."), format(start)),
           call. = FALSE)
    }
  }
  note <- NULL
  if (km && isTRUE(x$relative) && is.null(newdata) && is.null(x$ratetable)) {
    # Without a life table there is no Pohar Perme estimate.
    km <- FALSE
    note <- paste0("The Kaplan-Meier estimate is of all-cause survival, not of ",
                   "the net survival of a relative-survival fit, so it is not drawn.")
  } else if (km && isTRUE(x$relative) && is.null(newdata) && !is.null(x$interval)) {
    # The Pohar Perme estimator weights events at known times.
    km <- FALSE
    note <- paste0("The Pohar Perme estimate of net survival needs exact or ",
                   "right-censored times, so it is not drawn for an ",
                   "interval-censored fit with a life table.")
  }
  pat <- plot_patterns(x, newdata, km, start)
  ncurve <- nrow(pat$Z)
  V <- if (se) prediction_vcov(x, link)
  nt <- length(times)
  # The probability of cure given survival is unconditional on `start`,
  # which only sets where its curves begin.
  given <- start > 0 && type != "cure_conditional"
  r <- predict_points(x, type, pat$Z, rep(seq_len(ncurve), each = nt),
                      rep(times, ncurve), V, level_quantile(level),
                      start = if (given) rep(start, ncurve * nt), link = link)
  shape <- function(v) unname(matrix(v, nt, ncurve))
  curves <- lapply(r[intersect(c("fit", "lower", "upper"), names(r))], shape)
  if (type %in% c("surv", "cumhaz") && times[1L] > start) {
    # The curves start at `start`, where S = 1 and H = 0 (given survival to it).
    times <- c(start, times)
    curves <- lapply(curves, function(v) rbind(if (type == "surv") 1 else 0, v))
  }
  km_values <- if (!is.null(pat$km)) {
    if (type == "cumhaz") pat$km$cumhaz else pat$km$surv
  }
  list(times = times, fit = curves$fit, lower = curves$lower,
       upper = curves$upper, labels = pat$labels, km = pat$km,
       km_values = km_values, steps = survfit_steps(pat$km, type, start),
       reference = pat$reference, start = start, relative = isTRUE(x$relative),
       cure = if (type == "surv") cure_levels(x, pat$Z, start),
       note = note, empirical_name = empirical_name(x, type),
       time_var = time_variable(x), last_event = last_event_time(x))
}

# Step functions of a survfit object, one per stratum: from (start, 1) or
# (start, 0) through each time of the estimate.
survfit_steps <- function(km, type, start) {
  if (is.null(km)) return(list())
  values <- if (type == "cumhaz") km$cumhaz else km$surv
  first <- if (type == "cumhaz") 0 else 1
  group <- if (is.null(km$strata)) rep(1L, length(km$time)) else
    rep(seq_along(km$strata), km$strata)
  lapply(split(seq_along(km$time), factor(group, seq_len(max(group, 1L)))),
         function(i) {
           list(x = c(start, km$time[i]), y = c(first, values[i]))
         })
}

# The covariate patterns of the curves (rows of Z), their labels and the
# Kaplan-Meier estimate that goes with them.
plot_patterns <- function(x, newdata, km, start = 0) {
  Terms <- stats::delete.response(x$terms)
  all_terms <- model_terms(x)
  out <- list(km = NULL, reference = FALSE)
  if (!is.null(newdata)) {
    newdata <- as_newdata(newdata)
    if (!nrow(newdata)) stop("`newdata` has no rows, so there is no curve to draw.",
                             call. = FALSE)
    out$Z <- prediction_data(x, newdata, need_time = FALSE)$Z
    bad <- which(!stats::complete.cases(out$Z))
    if (length(bad)) {
      stop(sprintf(paste0("Row %d of `newdata` has a missing covariate value, ",
                          "so it has no curve to draw."), bad[1L]), call. = FALSE)
    }
    out$labels <- pattern_labels(newdata, all.vars(all_terms))
    return(out)
  }
  if (!length(attr(all_terms, "term.labels"))) {
    out$Z <- matrix(0, 1L, 0L)
    out$labels <- "Fitted"
    if (km) out$km <- empirical_survival(x, NULL, start)
    return(out)
  }
  mf <- fitted_frame(x, "Plotting a model with covariates without `newdata`")
  vars <- mf[covariate_columns(x, mf)]
  single_factor <- length(attr(all_terms, "term.labels")) == 1L && ncol(vars) == 1L &&
    (is.factor(vars[[1L]]) || is.character(vars[[1L]]))
  if (single_factor) {
    lev <- x$xlevels[[names(vars)]]
    mf1 <- mf[rep(1L, length(lev)), , drop = FALSE]
    mf1[[2L]] <- factor(lev, levels = lev)
    out$labels <- paste0(names(vars), " = ", lev)
    if (km) {
      out$km <- empirical_survival(x, factor(as.character(vars[[1L]]), levels = lev),
                                   start)
    }
  } else {
    ref <- reference_pattern(x, mf, names(vars))
    mf1 <- ref$frame
    out$labels <- ref$label
    out$reference <- TRUE
  }
  attr(mf1, "terms") <- attr(mf, "terms")
  out$Z <- covariate_matrix(x, Terms, mf1)
  out
}

# The Kaplan-Meier estimate of the fitted rows (by `group`, when given),
# from `start` on (the estimate given survival to it). Weighted fits get
# the weighted estimate: the population that the fit describes.
empirical_survival <- function(x, group, start) {
  if (isTRUE(x$relative)) return(net_survival_steps(x, group, start))
  y <- x$y
  w <- x$weights
  f <- if (is.null(group)) y ~ 1 else y ~ group
  args <- list(f, weights = w)
  if (start > 0) args$start.time <- start
  km <- do.call(survival::survfit, args)
  # survfit() of interval-censored data is the Turnbull estimate, which
  # comes without a cumulative hazard.
  if (is.null(km$cumhaz)) km$cumhaz <- -log(km$surv)
  km
}

# The name of the nonparametric estimate drawn with the curves.
empirical_name <- function(x, type) {
  if (isTRUE(x$relative)) return("Pohar Perme")
  if (!is.null(x$interval)) return("Turnbull")
  if (type == "cumhaz") "Nelson-Aalen" else "Kaplan-Meier"
}

# The columns of a kept model frame that hold covariates of the formula
# (not the response, nor the columns of weights, background hazard or
# clusters).
covariate_columns <- function(x, mf) {
  vars <- as.list(attr(model_terms(x), "variables"))[-1L]
  names <- vapply(vars, function(v) paste(deparse(v, width.cutoff = 500L),
                                          collapse = " "), character(1))
  intersect(names(mf), names)
}

# One row of the model frame: numeric covariates at their mean, factors and
# characters at their first level, logicals FALSE; and its label.
reference_pattern <- function(x, mf, columns) {
  mf1 <- mf[1L, , drop = FALSE]
  shown <- character(0)
  for (v in columns) {
    col <- mf[[v]]
    if (is.factor(col) || is.character(col)) {
      lev <- if (is.factor(col)) levels(col) else x$xlevels[[v]] %||% sort(unique(col))
      shown <- c(shown, paste0(v, " = ", lev[1L]))
      mf1[[v]] <- factor(lev[1L], levels = lev)
    } else if (is.logical(col)) {
      shown <- c(shown, paste0(v, " = FALSE"))
      mf1[[v]] <- FALSE
    } else if (is.matrix(col)) {
      shown <- c(shown, paste0(v, " at its mean"))
      m <- col[1L, , drop = FALSE]
      m[] <- colMeans(col)
      mf1[[v]] <- m
    } else {
      shown <- c(shown, paste0(v, " = ", format(mean(col), digits = 4L)))
      mf1[[v]] <- mean(col)
    }
  }
  list(frame = mf1, label = paste(shown, collapse = ", "))
}

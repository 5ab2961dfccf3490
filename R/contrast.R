# Contrasts between two covariate patterns: row i of `exposed` against row i
# of `newdata`, at each time.

#' Hazard ratios, survival differences and other contrasts over time
#'
#' Compares each row of `exposed` with the same row of `newdata` at each of
#' `times`: the hazard ratio of a time-varying effect, the difference in
#' survival or in restricted mean survival between treated and untreated,
#' and so on, with delta-method standard errors and confidence intervals.
#'
#' @section Types:
#' With \eqn{S_1, h_1, H_1} for the row of `exposed` and \eqn{S_0, h_0,
#' H_0} for the row of `newdata`:
#' \describe{
#' \item{`"hr"`}{The hazard ratio \eqn{h_1(t) / h_0(t)}. On the `"hazard"`
#'   scale without time-varying effects it is \eqn{\exp(\beta'(z_1 -
#'   z_0))} at every time; otherwise it varies with time, and with a
#'   time-varying effect it also depends on the other covariates.}
#' \item{`"hdiff"`}{The hazard difference \eqn{h_1(t) - h_0(t)}.}
#' \item{`"sdiff"`}{The survival difference \eqn{S_1(t) - S_0(t)}.}
#' \item{`"sratio"`}{The survival ratio \eqn{S_1(t) / S_0(t)}.}
#' \item{`"rmstdiff"`}{The difference in restricted mean survival to each
#'   horizon in `times`, computed with the quadrature of
#'   [predict.rp_fit()]'s `"rmst"`.}
#' \item{`"cumhazratio"`}{The ratio of cumulative hazards \eqn{H_1(t) /
#'   H_0(t)}.}
#' }
#' Survival is unconditional on delayed entry, as in [predict.rp_fit()].
#' For a fit with a background hazard (relative survival) the survival,
#' hazard and cumulative hazard are the net (excess) ones, and so are their
#' contrasts.
#'
#' @section Standard errors:
#' By the delta method, \eqn{\sqrt{g' V g}}, with \eqn{g} the exact
#' gradient of the contrast in the coefficients and \eqn{V} =
#' `vcov(object)`, so a robust variance carried by the fit is used as it
#' stands. Both patterns are functions of the same coefficients, so their
#' covariance is accounted for. The intervals of ratios are taken on the log
#' scale and those of differences on the natural scale; the reported
#' standard error is that of the contrast itself.
#'
#' @section Output:
#' By default the result is shaped like [predict.rp_fit()]'s: a matrix with
#' one row per row of `newdata` and one column per time, or, with `se.fit =
#' TRUE`, a list of such matrices `fit`, `se.fit`, `lower` and `upper`.
#' With `long = TRUE` it is a data frame of class `"rp_contrast"` with one
#' row per row of `newdata` and time: `row` (the row name of `newdata`),
#' `time`, `estimate`, `std.error`, `conf.low` and `conf.high` (standard
#' errors are always computed then). Its attributes `type`, `contrast`
#' (`"ratio"` or `"difference"`), `null` (1 or 0), `level` and `labels`
#' (the covariates of each row, for legends) describe it, and [plot()] draws
#' it (see [plot.rp_contrast()]).
#'
#' @param object A fit from [rp_fit()].
#' @param newdata A data frame of the unexposed (reference) covariate
#'   patterns.
#' @param exposed The exposed patterns: a data frame with as many rows as
#'   `newdata`, or a function that takes `newdata` and returns it, such as
#'   `function(d) transform(d, hormon = 1)`.
#' @param type The contrast: `"hr"` (default), `"hdiff"`, `"sdiff"`,
#'   `"sratio"`, `"rmstdiff"` or `"cumhazratio"`.
#' @param times Positive times (the horizons for `"rmstdiff"`).
#' @param se.fit If `TRUE`, also standard errors and confidence limits.
#' @param level Confidence level of the limits; default 0.95.
#' @param long If `TRUE`, the long data frame described under Output.
#' @return See Output.
#' @seealso [rp_standardise()] for contrasts of standardised (marginal)
#'   estimates; [predict.rp_fit()].
#' @examples
#' library(survival)
#' rot <- transform(rotterdam, rfs = pmax(recur, death),
#'                  years = ifelse(recur == 1, rtime, dtime) / 365.25)
#' # Proportional hazards: the hazard ratio of hormon is exp(coef) at all times
#' fit <- rp_fit(Surv(years, rfs) ~ hormon + age + nodes, data = rot,
#'               threads = 1)
#' nd <- data.frame(hormon = 0, age = 55, nodes = 2)
#' rp_contrast(fit, nd, function(d) transform(d, hormon = 1), type = "hr",
#'             times = c(1, 5, 10), se.fit = TRUE)
#' exp(coef(fit)["hormon"])
#'
#' # A time-varying effect of hormon: the hazard ratio changes over time
#' fit_tvc <- rp_fit(Surv(years, rfs) ~ hormon + age + nodes, data = rot,
#'                   tvc = list(hormon = 2), threads = 1)
#' hr <- rp_contrast(fit_tvc, nd, function(d) transform(d, hormon = 1),
#'                   times = seq(0.5, 12, length.out = 60), long = TRUE)
#' plot(hr)
#'
#' # Differences in survival and in restricted mean survival
#' rp_contrast(fit_tvc, nd, transform(nd, hormon = 1), type = "sdiff",
#'             times = c(2, 5, 10), long = TRUE)
#' rp_contrast(fit_tvc, nd, transform(nd, hormon = 1), type = "rmstdiff",
#'             times = 10, se.fit = TRUE)
#' @export
rp_contrast <- function(object, newdata, exposed,
                        type = c("hr", "hdiff", "sdiff", "sratio", "rmstdiff",
                                 "cumhazratio"),
                        times, se.fit = FALSE, level = 0.95, long = FALSE) {
  check_rp_fit(object)
  type <- match_choice(type, contrast_types, "type", partial = FALSE)
  check_flag(se.fit, "se.fit")
  check_flag(long, "long")
  check_level(level)
  if (missing(times)) {
    stop(sprintf("`times` is missing: give the times%s of the contrast.",
                 if (type == "rmstdiff") " (horizons)" else ""), call. = FALSE)
  }
  check_times(times, if (type == "rmstdiff") "rmst" else type)
  if (missing(newdata)) {
    stop("`newdata` is missing: give a data frame of the unexposed covariate patterns.",
         call. = FALSE)
  }
  if (missing(exposed)) {
    stop(paste0("`exposed` is missing: give a data frame of the exposed ",
                "patterns or a function of `newdata` that makes them."),
         call. = FALSE)
  }
  exposed <- exposed_data(exposed, newdata)
  want_se <- se.fit || long
  V <- if (want_se) usable_vcov(object, "se.fit = TRUE") else NULL

  d0 <- prediction_data(object, newdata, need_time = FALSE)
  Z1 <- prediction_data(object, exposed, need_time = FALSE)$Z
  n <- nrow(d0$Z)
  k <- length(times)
  rows <- rep(seq_len(n), times = k)
  res <- contrast_at(object, type, d0$Z, Z1, rows, rep(times, each = n), V,
                     stats::qnorm((1 + level) / 2))
  row_names <- d0$row_names %||% as.character(seq_len(n))
  if (long) {
    out <- data.frame(row = rep(row_names, times = k),
                      time = rep(times, each = n),
                      estimate = res$fit, std.error = res$se.fit,
                      conf.low = res$lower, conf.high = res$upper,
                      stringsAsFactors = FALSE)
    labels <- pattern_labels(as.data.frame(newdata),
                             all.vars(stats::delete.response(object$terms)))
    return(structure(out, class = c("rp_contrast", "data.frame"),
                     type = type, contrast = contrast_kind(type),
                     null = if (contrast_kind(type) == "ratio") 1 else 0,
                     level = level, labels = stats::setNames(labels, row_names)))
  }
  res <- lapply(res, function(v) {
    matrix(v, n, k, dimnames = list(d0$row_names, as.character(times)))
  })
  if (se.fit) res else res$fit
}

contrast_types <- c("hr", "hdiff", "sdiff", "sratio", "rmstdiff", "cumhazratio")

contrast_kind <- function(type) {
  if (type %in% c("hr", "sratio", "cumhazratio")) "ratio" else "difference"
}

check_rp_fit <- function(object) {
  if (!inherits(object, "rp_fit")) {
    stop(sprintf("`object` must be a fit from rp_fit(), not %s.", describe(object)),
         call. = FALSE)
  }
}

# `exposed` as a data frame with the rows of `newdata`.
exposed_data <- function(exposed, newdata) {
  if (is.function(exposed)) {
    exposed <- tryCatch(exposed(newdata), error = function(e) {
      stop(sprintf("The function `exposed` failed on `newdata`: %s",
                   conditionMessage(e)), call. = FALSE)
    })
    what <- "The function `exposed` must return a data frame"
  } else {
    what <- "`exposed` must be a function or a data frame"
  }
  if (!is.data.frame(exposed)) {
    stop(sprintf("%s, not %s.", what, describe(exposed)), call. = FALSE)
  }
  n <- if (is.data.frame(newdata)) nrow(newdata) else NROW(newdata[[1L]])
  if (nrow(exposed) != n) {
    stop(sprintf(paste0("`exposed` must have as many rows as `newdata` (%d), ",
                        "not %d."), n, nrow(exposed)), call. = FALSE)
  }
  exposed
}

# The contrast of `type` at m points: row zrow[i] of Z1 against the same row
# of Z0 at the time times[i]. Taken in blocks of rows as predict() does.
contrast_at <- function(object, type, Z0, Z1, zrow, times, V, z, block = 65536L) {
  m <- length(times)
  ok <- which(stats::complete.cases(Z0)[zrow] & stats::complete.cases(Z1)[zrow])
  na <- rep(NA_real_, m)
  out <- list(fit = na, se.fit = na, lower = na, upper = na)
  trans <- if (contrast_kind(type) == "ratio") "log" else "identity"
  for (b in seq_len(ceiling(length(ok) / block))) {
    idx <- ok[seq.int((b - 1L) * block + 1L, min(length(ok), b * block))]
    r <- contrast_parts(object, type, Z0[zrow[idx], , drop = FALSE],
                        Z1[zrow[idx], , drop = FALSE], times[idx])
    it <- interval_table(r$fit, r$G, V, trans, z)
    for (nm in names(out)) out[[nm]][idx] <- it[[nm]]
  }
  out
}

# The contrast and its gradient (natural scale) for matched rows of Z0 and
# Z1, row i at time times[i].
contrast_parts <- function(object, type, Z0, Z1, times) {
  if (type == "rmstdiff") {
    r0 <- row_rmst(object, Z0, times)
    r1 <- row_rmst(object, Z1, times)
    return(list(fit = r1$fit - r0$fit, G = r1$G - r0$G))
  }
  logt <- log(times)
  a <- row_parts(object, Z0, logt)
  b <- row_parts(object, Z1, logt)
  switch(type,
    hr = {
      fit <- b$h / a$h
      list(fit = fit, G = fit * (b$glogh - a$glogh))
    },
    hdiff = list(fit = b$h - a$h, G = b$h * b$glogh - a$h * a$glogh),
    sdiff = list(fit = b$S - a$S, G = b$gS - a$gS),
    sratio = {
      # S1 / S0 = exp(H0 - H1), so d log(S1/S0) = H0 dlog H0 - H1 dlog H1.
      fit <- exp(a$H - b$H)
      list(fit = fit, G = fit * (a$H * a$glogH - b$H * b$glogH))
    },
    cumhazratio = {
      fit <- b$H / a$H
      list(fit = fit, G = fit * (b$glogH - a$glogH))
    })
}

#' Plot contrasts over time
#'
#' Draws each row's contrast from [rp_contrast()] (`long = TRUE`) against
#' time, with its pointwise confidence band and a horizontal line at no
#' difference: 1 for ratios, 0 for differences.
#'
#' @param x A result of `rp_contrast(..., long = TRUE)`.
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
#'                  times = seq(0.5, 12, length.out = 50), long = TRUE))
#' @export
plot.rp_contrast <- function(x, ci = TRUE, log = NULL, legend = NULL, ...) {
  check_flag(ci, "ci")
  ratio <- identical(attr(x, "contrast"), "ratio")
  if (is.null(log)) log <- ratio
  check_flag(log, "log")
  rows <- unique(x$row)
  labels <- attr(x, "labels")
  labels <- if (!is.null(labels)) unname(labels[rows]) else rows
  ylab <- switch(attr(x, "type"),
    hr = "Hazard ratio", hdiff = "Hazard difference",
    sdiff = "Difference in survival", sratio = "Survival ratio",
    rmstdiff = "Difference in restricted mean survival",
    cumhazratio = "Ratio of cumulative hazards")
  draw_estimates(x, group = match(x$row, rows), labels = labels, xvar = "time",
                 xlab = "Time", ylab = ylab, null = attr(x, "null"), ci = ci,
                 log = log, legend = legend, legend_pos = "topright",
                 dots = list(...))
  invisible(x)
}

#' @export
print.rp_contrast <- function(x, digits = 4L, ...) {
  kind <- attr(x, "contrast")
  cat(sprintf("Contrast \"%s\" (%s of exposed against unexposed), %s%% confidence limits\n",
              attr(x, "type"), kind, format(100 * attr(x, "level"))))
  print(as.data.frame(unclass_df(x)), digits = digits, row.names = FALSE)
  invisible(x)
}

# The plain data frame of a result, without its class and attributes.
unclass_df <- function(x) {
  out <- x
  class(out) <- "data.frame"
  for (a in setdiff(names(attributes(out)), c("names", "row.names", "class"))) {
    attr(out, a) <- NULL
  }
  out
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

# Plots of fitted survival, cumulative hazard and hazard curves, in base
# graphics, over the Kaplan-Meier estimate where one applies.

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
#' The Kaplan-Meier estimate ([survival::survfit()] of the stored response;
#' for `"cumhaz"` its Nelson-Aalen cumulative hazard) is drawn as a thin
#' step function in the colour of the matching curve. It is not drawn for
#' `type = "hazard"`, which has no simple nonparametric counterpart.
#' Rebuilding the fitted data (for a factor or the reference pattern) needs
#' the data the model was fitted to.
#'
#' @param x A fit from [rp_fit()].
#' @param newdata Optional data frame of covariate patterns, one curve per
#'   row.
#' @param type `"surv"` (default), `"cumhaz"` or `"hazard"`.
#' @param ci If `TRUE` (default), shaded pointwise confidence bands.
#' @param times Times at which the curves are evaluated; default 200 equally
#'   spaced times up to the largest observed time (and time 0 for `"surv"`
#'   and `"cumhaz"`).
#' @param add If `TRUE`, add the curves to the current plot.
#' @param level Confidence level of the bands; default 0.95.
#' @param km If `TRUE` (default), draw the Kaplan-Meier estimate where it
#'   applies (see Details).
#' @param legend `TRUE` for a legend at a position suited to `type`, `FALSE`
#'   for none, or a position keyword of [graphics::legend()] such as
#'   `"topright"`. The default draws one when `add` is `FALSE` and there is
#'   more than one curve, a Kaplan-Meier estimate or a reference pattern.
#' @param ... Graphical parameters: `col`, `lty` and `lwd` apply to the
#'   curves (one value, or one per curve); others (`xlab`, `ylab`, `main`,
#'   `xlim`, `ylim`, ...) go to [graphics::plot()] and are an error with
#'   `add = TRUE`.
#' @return The plotted data, invisibly: a list with `curves`, a data frame
#'   with one row per curve and time (`curve`, a factor of the legend
#'   labels; `time`; `estimate`; `conf.low` and `conf.high`, `NA` with
#'   `ci = FALSE`), `empirical`, the nonparametric estimate drawn with them
#'   as a data frame of its steps (`curve`, `time`, `estimate`, starting at
#'   time 0) or `NULL`, and `type`.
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
#' @export
plot.rp_fit <- function(x, newdata, type = c("surv", "cumhaz", "hazard"),
                        ci = TRUE, times, add = FALSE, level = 0.95, km = TRUE,
                        legend = NULL, ...) {
  type <- match_choice(type, c("surv", "cumhaz", "hazard"), "type",
                       partial = FALSE)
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
                  km = km && type != "hazard")
  style <- curve_style(curve_par, ncol(pd$fit))
  if (!add) draw_axes(pd, type, ci, plot_par)
  draw_curves(pd, style, ci, type)
  if (is.null(legend)) {
    legend <- !add && (ncol(pd$fit) > 1L || !is.null(pd$km) || pd$reference)
  }
  if (!isFALSE(legend)) draw_legend(pd, style, type, legend)
  invisible(plot_frames(pd, type))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# col, lty and lwd of each curve: one value or one per curve.
curve_style <- function(curve_par, ncurve) {
  style <- list(col = curve_par$col %||% curve_colours(ncurve),
                lty = curve_par$lty %||% 1, lwd = curve_par$lwd %||% 2)
  for (nm in names(style)) {
    if (!length(style[[nm]]) %in% c(1L, ncurve)) {
      stop(sprintf("`%s` must have 1 or %d elements (one per curve), not %d.",
                   nm, ncurve, length(style[[nm]])), call. = FALSE)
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

# An empty plot that holds the curves, their bands and the Kaplan-Meier
# estimate; `plot_par` overrides the defaults.
draw_axes <- function(pd, type, ci, plot_par) {
  vals <- c(pd$fit, if (ci) c(pd$lower, pd$upper),
            if (!is.null(pd$km)) pd$km_values)
  vals <- vals[is.finite(vals)]
  ylim <- if (type == "surv") c(0, 1) else range(0, vals)
  args <- utils::modifyList(list(
    x = range(pd$times), y = ylim, type = "n", xlab = "Time",
    ylab = switch(type, surv = "Survival probability",
                  cumhaz = "Cumulative hazard", hazard = "Hazard"),
    xlim = c(0, max(pd$times)), ylim = ylim), plot_par)
  do.call(graphics::plot, args)
}

# Bands first, then the Kaplan-Meier steps, then the curves on top.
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
  if (!is.null(pd$km)) {
    km_args <- list(pd$km, col = style$col, lwd = 1, conf.int = FALSE,
                    mark.time = FALSE)
    if (type == "cumhaz") km_args$fun <- "cumhaz"
    do.call(graphics::lines, km_args)
  }
  for (j in seq_len(ncurve)) {
    graphics::lines(pd$times, pd$fit[, j], col = style$col[j],
                    lty = style$lty[j], lwd = style$lwd[j])
  }
}

# `legend`: TRUE for the position suited to `type`, or a position keyword.
draw_legend <- function(pd, style, type, legend) {
  pos <- if (isTRUE(legend)) {
    switch(type, surv = "bottomleft", cumhaz = "topleft", hazard = "topright")
  } else legend
  labels <- pd$labels
  if (!is.null(pd$km)) {
    labels <- c(labels, "Kaplan-Meier")
    style <- list(col = c(style$col, "grey40"), lty = c(style$lty, 1),
                  lwd = c(style$lwd, 1))
  }
  graphics::legend(pos, legend = labels, col = style$col, lty = style$lty,
                   lwd = style$lwd, bty = "n", cex = 0.85)
}

# Curves to draw: times, matrices fit/lower/upper (times x curves), labels,
# and the survfit object of the Kaplan-Meier estimate (or NULL).
plot_data <- function(x, newdata, type, times, level, se = TRUE, km = TRUE) {
  if (is.null(times)) {
    tmax <- x$time_range[2L]
    times <- seq(tmax / 200, tmax, length.out = 200L)
  } else {
    check_times(times, type)
    times <- sort(times)
  }
  if (se && anyNA(x$var)) {
    stop(paste0("The fit has no variance matrix (its Hessian was not positive ",
                "definite): use `ci = FALSE`."), call. = FALSE)
  }
  pat <- plot_patterns(x, newdata, km)
  ncurve <- nrow(pat$Z)
  r <- predict_at(x, type, pat$Z, rep(seq_len(ncurve), each = length(times)),
                  times = rep(times, ncurve), V = if (se) x$var else NULL,
                  z = stats::qnorm((1 + level) / 2))
  shape <- function(v) unname(matrix(v, length(times), ncurve))
  curves <- lapply(r[intersect(c("fit", "lower", "upper"), names(r))], shape)
  if (type != "hazard") {
    # The curves start at time 0, where S = 1 and H = 0.
    times <- c(0, times)
    curves <- lapply(curves, function(v) rbind(if (type == "surv") 1 else 0, v))
  }
  km_values <- if (!is.null(pat$km)) {
    if (type == "cumhaz") pat$km$cumhaz else pat$km$surv
  }
  list(times = times, fit = curves$fit, lower = curves$lower,
       upper = curves$upper, labels = pat$labels, km = pat$km,
       km_values = km_values, reference = pat$reference)
}

# The covariate patterns of the curves (rows of Z), their labels and the
# Kaplan-Meier estimate that goes with them.
plot_patterns <- function(x, newdata, km) {
  Terms <- stats::delete.response(x$terms)
  out <- list(km = NULL, reference = FALSE)
  if (!is.null(newdata)) {
    out$Z <- prediction_data(x, newdata, need_time = FALSE)$Z
    out$labels <- pattern_labels(newdata, all.vars(Terms))
    return(out)
  }
  if (!length(attr(Terms, "term.labels"))) {
    out$Z <- matrix(0, 1L, 0L)
    out$labels <- "Fitted"
    if (km) out$km <- survival::survfit(x$y ~ 1)
    return(out)
  }
  mf <- plot_frame(x)
  vars <- mf[-1L]
  single_factor <- length(attr(Terms, "term.labels")) == 1L && ncol(vars) == 1L &&
    (is.factor(vars[[1L]]) || is.character(vars[[1L]]))
  if (single_factor) {
    lev <- x$xlevels[[names(vars)]]
    mf1 <- mf[rep(1L, length(lev)), , drop = FALSE]
    mf1[[2L]] <- factor(lev, levels = lev)
    out$labels <- paste0(names(vars), " = ", lev)
    if (km) {
      group <- factor(as.character(vars[[1L]]), levels = lev)
      out$km <- survival::survfit(x$y ~ group)
    }
  } else {
    ref <- reference_pattern(x, mf)
    mf1 <- ref$frame
    out$labels <- ref$label
    out$reference <- TRUE
  }
  attr(mf1, "terms") <- attr(mf, "terms")
  out$Z <- covariate_matrix(x, Terms, mf1)
  out
}

# One row of the model frame: numeric covariates at their mean, factors and
# characters at their first level, logicals FALSE; and its label.
reference_pattern <- function(x, mf) {
  mf1 <- mf[1L, , drop = FALSE]
  shown <- character(0)
  for (v in names(mf)[-1L]) {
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

# The model frame of the fitted data, with a clear error when it is gone.
plot_frame <- function(x) {
  mf <- tryCatch(stats::model.frame(x), error = function(e) {
    stop(paste0("Plotting a model with covariates without `newdata` rebuilds ",
                "the data it was fitted to, which failed (", conditionMessage(e),
                "); give `newdata`."), call. = FALSE)
  })
  if (nrow(mf) != nrow(x$y)) {
    stop("The data the model was fitted to have changed since the fit; give `newdata`.",
         call. = FALSE)
  }
  mf
}

# "age = 50, sex = female" for each row of newdata.
pattern_labels <- function(newdata, vars) {
  vars <- intersect(vars, names(newdata))
  if (!length(vars)) return(paste("row", seq_len(nrow(newdata))))
  parts <- lapply(vars, function(v) {
    val <- newdata[[v]]
    paste0(v, " = ", if (is.numeric(val)) format(val, digits = 4L, trim = TRUE)
                     else as.character(val))
  })
  do.call(paste, c(parts, sep = ", "))
}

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
#' @return `x`, invisibly.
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
  plot_types <- c("surv", "cumhaz", "hazard")
  if (identical(type, plot_types)) type <- "surv"
  if (!is.character(type) || length(type) != 1L || is.na(type) ||
      !type %in% plot_types) {
    stop(sprintf('`type` must be "surv", "cumhaz" or "hazard", not %s.',
                 describe(type)), call. = FALSE)
  }
  for (arg in c("ci", "add", "km")) {
    v <- get(arg)
    if (!is.logical(v) || length(v) != 1L || is.na(v)) {
      stop(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe(v)),
           call. = FALSE)
    }
  }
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
  ncurve <- ncol(pd$fit)
  col <- curve_par$col %||% curve_colours(ncurve)
  lty <- curve_par$lty %||% 1
  lwd <- curve_par$lwd %||% 2
  for (nm in c("col", "lty", "lwd")) {
    v <- get(nm)
    if (!length(v) %in% c(1L, ncurve)) {
      stop(sprintf("`%s` must have 1 or %d elements (one per curve), not %d.",
                   nm, ncurve, length(v)), call. = FALSE)
    }
  }
  col <- rep_len(col, ncurve)
  lty <- rep_len(lty, ncurve)
  lwd <- rep_len(lwd, ncurve)

  if (!add) {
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
  if (ci) {
    for (j in seq_len(ncurve)) {
      ok <- is.finite(pd$lower[, j]) & is.finite(pd$upper[, j])
      graphics::polygon(c(pd$times[ok], rev(pd$times[ok])),
                        c(pd$lower[ok, j], rev(pd$upper[ok, j])),
                        col = grDevices::adjustcolor(col[j], alpha.f = 0.2),
                        border = NA)
    }
  }
  if (!is.null(pd$km)) {
    km_args <- list(pd$km, col = col, lwd = 1, conf.int = FALSE,
                    mark.time = FALSE)
    if (type == "cumhaz") km_args$fun <- "cumhaz"
    do.call(graphics::lines, km_args)
  }
  for (j in seq_len(ncurve)) {
    graphics::lines(pd$times, pd$fit[, j], col = col[j], lty = lty[j],
                    lwd = lwd[j])
  }

  if (is.null(legend)) {
    legend <- !add && (ncurve > 1L || !is.null(pd$km) || pd$reference)
  }
  if (!isFALSE(legend)) {
    pos <- if (isTRUE(legend)) {
      switch(type, surv = "bottomleft", cumhaz = "topleft", hazard = "topright")
    } else legend
    labels <- pd$labels
    lcol <- col
    llty <- lty
    llwd <- lwd
    if (!is.null(pd$km)) {
      labels <- c(labels, "Kaplan-Meier")
      lcol <- c(lcol, "grey40")
      llty <- c(llty, 1)
      llwd <- c(llwd, 1)
    }
    graphics::legend(pos, legend = labels, col = lcol, lty = llty, lwd = llwd,
                     bty = "n", cex = 0.85)
  }
  invisible(x)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

curve_colours <- function(n) {
  if (n <= 8L) {
    c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9",
      "#000000", "#F0E442")[seq_len(n)]
  } else {
    grDevices::hcl.colors(n, "Dark 3")
  }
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
  Terms <- stats::delete.response(x$terms)
  labels_term <- attr(Terms, "term.labels")
  km_fit <- NULL
  reference <- FALSE
  if (!is.null(newdata)) {
    nd <- prediction_data(x, newdata, need_time = FALSE)
    Z <- nd$Z
    labels <- pattern_labels(newdata, all.vars(Terms))
  } else if (!length(labels_term)) {
    Z <- matrix(0, 1L, 0L)
    labels <- "Fitted"
    if (km) km_fit <- survival::survfit(x$y ~ 1)
  } else {
    mf <- plot_frame(x)
    vars <- mf[-1L]
    single_factor <- length(labels_term) == 1L && ncol(vars) == 1L &&
      (is.factor(vars[[1L]]) || is.character(vars[[1L]]))
    if (single_factor) {
      f <- vars[[1L]]
      lev <- x$xlevels[[names(vars)]]
      mf1 <- mf[rep(1L, length(lev)), , drop = FALSE]
      mf1[[2L]] <- factor(lev, levels = lev)
      attr(mf1, "terms") <- attr(mf, "terms")
      Z <- covariate_matrix(x, Terms, mf1)
      labels <- paste0(names(vars), " = ", lev)
      if (km) {
        group <- factor(as.character(f), levels = lev)
        km_fit <- survival::survfit(x$y ~ group)
      }
    } else {
      mf1 <- mf[1L, , drop = FALSE]
      shown <- character(0)
      for (v in names(vars)) {
        col <- mf[[v]]
        mf1[[v]] <- if (is.factor(col)) {
          shown <- c(shown, paste0(v, " = ", levels(col)[1L]))
          factor(levels(col)[1L], levels = levels(col))
        } else if (is.character(col)) {
          lev <- x$xlevels[[v]] %||% sort(unique(col))
          shown <- c(shown, paste0(v, " = ", lev[1L]))
          factor(lev[1L], levels = lev)
        } else if (is.logical(col)) {
          shown <- c(shown, paste0(v, " = FALSE"))
          FALSE
        } else if (is.matrix(col)) {
          shown <- c(shown, paste0(v, " at its mean"))
          m <- col[1L, , drop = FALSE]
          m[] <- colMeans(col)
          m
        } else {
          shown <- c(shown, paste0(v, " = ", format(mean(col), digits = 4L)))
          mean(col)
        }
      }
      attr(mf1, "terms") <- attr(mf, "terms")
      Z <- covariate_matrix(x, Terms, mf1)
      labels <- paste(shown, collapse = ", ")
      reference <- TRUE
    }
  }
  ncurve <- nrow(Z)
  z <- stats::qnorm((1 + level) / 2)
  rows <- rep(seq_len(ncurve), each = length(times))
  V <- if (se) x$var else NULL
  if (se && anyNA(V)) {
    stop(paste0("The fit has no variance matrix (its Hessian was not positive ",
                "definite): use `ci = FALSE`."), call. = FALSE)
  }
  r <- predict_at(x, type, Z, rows,
                  rep(log(times), ncurve), x$coefficients, V, z)
  shape <- function(v) matrix(v, length(times), ncurve)
  fit <- shape(r$fit)
  lower <- if (se) shape(r$lower) else NULL
  upper <- if (se) shape(r$upper) else NULL
  if (type != "hazard") {
    # The curves start at time 0, where S = 1 and H = 0.
    start <- if (type == "surv") 1 else 0
    times <- c(0, times)
    fit <- rbind(start, fit)
    if (se) {
      lower <- rbind(start, lower)
      upper <- rbind(start, upper)
    }
  }
  km_values <- NULL
  if (!is.null(km_fit)) {
    km_values <- if (type == "cumhaz") km_fit$cumhaz else km_fit$surv
  }
  list(times = times, fit = unname(fit), lower = unname(lower),
       upper = unname(upper), labels = labels, km = km_fit,
       km_values = km_values, reference = reference)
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

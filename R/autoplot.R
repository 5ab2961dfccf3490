# Plotted data as data frames, and ggplot2 versions of the plots. ggplot2 is
# a suggestion: autoplot() methods are registered when ggplot2 is loaded and
# call it only through ggplot2::.

utils::globalVariables(".data")

# The curves and the empirical estimate that plot() draws, as long data
# frames. `pd` is what plot_data() returns.
plot_frames <- function(pd, type) {
  ncurve <- ncol(pd$fit)
  nt <- length(pd$times)
  curve <- factor(rep(pd$labels, each = nt), levels = unique(pd$labels))
  band <- function(m) if (is.null(m)) rep(NA_real_, nt * ncurve) else as.vector(m)
  curves <- data.frame(curve = curve, time = rep(pd$times, ncurve),
                       estimate = as.vector(pd$fit), conf.low = band(pd$lower),
                       conf.high = band(pd$upper))
  out <- list(curves = curves, empirical = empirical_frame(pd, type), type = type)
  if (!is.null(pd$cure)) {
    out$cure <- data.frame(curve = factor(pd$labels, levels = unique(pd$labels)),
                           estimate = pd$cure)
  }
  out
}

# The step function of the survfit estimate of each curve, starting at time
# 0 (S = 1, H = 0). The strata of the survfit object are the curves in
# order.
empirical_frame <- function(pd, type) {
  km <- pd$km
  if (is.null(km)) return(NULL)
  k <- if (is.null(km$strata)) length(km$time) else km$strata
  which_curve <- rep(seq_along(k), k)
  start <- if (type == "surv") 1 else 0
  pieces <- lapply(seq_along(k), function(j) {
    sel <- which_curve == j
    data.frame(curve = pd$labels[j], time = c(0, km$time[sel]),
               estimate = c(start, pd$km_values[sel]))
  })
  out <- do.call(rbind, pieces)
  out$curve <- factor(out$curve, levels = unique(pd$labels))
  out
}

#' ggplot2 plots of fits, contrasts and standardised estimates
#'
#' `autoplot()` methods (for the generic of the ggplot2 package, which must
#' be installed) that draw what the `plot()` methods draw, as a ggplot
#' object to add layers and themes to. For fits: the fitted curve of each
#' covariate pattern with its pointwise confidence band and, where it
#' applies, the empirical estimate (Kaplan-Meier, or Nelson-Aalen for
#' `"cumhaz"`, Pohar Perme for net survival) as a thin step function, with
#' the choice of curves of [plot.rp_fit()]; with `type = "crude"` the
#' stacked crude probabilities of death, one facet per panel of
#' [plot.rp_fit()]. For the long results of [rp_contrast()] (`format =
#' "long"`) and of [rp_standardise()]: the estimate against time (against the
#' probability for standardised quantiles) with its band, one curve per row
#' of `newdata` or per level of `at`, and a dashed line at no difference
#' (0, or 1 for ratios) for contrasts. A single curve is named in the
#' subtitle instead of a legend.
#'
#' @param object A fit from [rp_fit()], or a result of [rp_contrast()]
#'   (class `"rp_contrast"`) or [rp_standardise()] (class
#'   `"rp_standardise"`).
#' @param newdata,type,times,level,km,frailty As for [plot.rp_fit()].
#' @param ci If `TRUE` (default), shaded pointwise confidence bands.
#' @param ... `xlab`, `ylab` and `main`: the axis labels and the title, as
#'   for `plot()` (the same as adding [ggplot2::labs()] of `x`, `y` and
#'   `title`); any other argument is an error.
#' @return A ggplot object.
#' @seealso [plot.rp_fit()], which also returns the plotted data;
#'   [plot.rp_contrast()], [plot.rp_standardise()].
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' library(survival)
#' library(ggplot2)
#' d <- transform(lung, sex = factor(sex, 1:2, c("male", "female")))
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = d,
#'               tvc = list(sexfemale = 1), threads = 1)
#' autoplot(fit, newdata = data.frame(age = 60, sex = c("male", "female")))
#' autoplot(fit, newdata = data.frame(age = 60, sex = "female"),
#'          type = "hazard") + theme_minimal()
#' tt <- seq(30, 900, length.out = 40)
#' autoplot(rp_standardise(fit, d, at = list(sex = c("male", "female")),
#'                         times = tt))
#' autoplot(rp_contrast(fit, data.frame(age = 60, sex = "male"),
#'                      function(x) transform(x, sex = "female"),
#'                      type = "hr", times = tt, format = "long"))
#' @name rp_fit-autoplot
NULL

#' @rdname rp_fit-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.rp_fit <- function(object, newdata,
                            type = c("surv", "cumhaz", "hazard", "cure_conditional",
                                     "crude"),
                            ci = TRUE, times, level = 0.95, km = TRUE,
                            frailty = c("conditional", "marginal"), ...) {
  type <- match_choice(type, c("surv", "cumhaz", "hazard", "cure_conditional", "crude"),
                       "type", partial = FALSE)
  warn_fit_problem(object, "autoplot()")
  frailty <- match_choice(frailty, frailty_choices, "frailty", partial = FALSE)
  if (type != "crude") check_cure_type(object, type)
  check_flag(ci, "ci")
  check_flag(km, "km")
  check_level(level)
  labels <- autoplot_dots(list(...))
  if (type == "crude") {
    return(autoplot_crude(object, if (!missing(newdata)) newdata,
                          if (!missing(times)) times, ci, level) + labels)
  }
  pd <- plot_data(object, if (missing(newdata)) NULL else newdata, type,
                  if (missing(times)) NULL else times, level, se = ci,
                  km = km && type %in% c("surv", "cumhaz"),
                  link = prediction_link(object, frailty))
  fr <- plot_frames(pd, type)
  ncurve <- nlevels(fr$curves$curve)
  colours <- stats::setNames(curve_colours(ncurve), levels(fr$curves$curve))
  g <- ggplot2::ggplot(fr$curves, ggplot2::aes(x = .data$time, y = .data$estimate,
                                               colour = .data$curve,
                                               fill = .data$curve))
  if (ci && any(is.finite(fr$curves$conf.low))) {
    g <- g + ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$conf.low,
                                               ymax = .data$conf.high),
                                  alpha = 0.2, colour = NA)
  }
  if (!is.null(fr$empirical)) {
    g <- g + ggplot2::geom_step(data = fr$empirical, linewidth = 0.3)
  }
  if (!is.null(fr$cure)) {
    g <- g + ggplot2::geom_hline(data = fr$cure,
                                 ggplot2::aes(yintercept = .data$estimate,
                                              colour = .data$curve),
                                 linetype = "dashed", linewidth = 0.5)
  }
  g <- g + ggplot2::geom_line(linewidth = 0.8) +
    ggplot2::scale_colour_manual(values = colours, aesthetics = c("colour", "fill")) +
    ggplot2::labs(x = pd$time_var, y = quantity_label(type, pd$relative),
                  colour = NULL, fill = NULL)
  caption <- c(if (!is.null(fr$empirical)) paste(
    "Steps:", pd$empirical_name, "estimate"),
    if (!is.null(fr$cure)) "Dashed: cure proportions", pd$note)
  if (length(caption)) g <- g + ggplot2::labs(caption = paste(caption, collapse = "\n"))
  if (type %in% c("surv", "cure_conditional")) {
    g <- g + ggplot2::coord_cartesian(ylim = c(0, 1))
  }
  if (ncurve == 1L) {
    # One curve (the reference pattern, say): its label as the subtitle, so
    # that a legend does not take the panel's width.
    g <- g + ggplot2::guides(colour = "none", fill = "none")
    if (pd$reference || !is.null(fr$empirical)) g <- g + ggplot2::labs(subtitle = pd$labels)
  }
  g + labels
}

# The axis labels and title of `...` of the autoplot() methods, as labs():
# xlab, ylab and main, as plot() takes them; anything else is an error.
autoplot_dots <- function(dots) {
  known <- c(xlab = "x", ylab = "y", main = "title")
  nm <- names(dots) %||% rep("", length(dots))
  bad <- setdiff(nm, names(known))
  if (length(bad)) {
    stop(sprintf(paste0("autoplot() takes xlab, ylab and main in `...`, not %s; ",
                        "add other ggplot2 settings to the plot it returns, such ",
                        "as autoplot(x) + ggplot2::theme(...)."),
                 paste(ifelse(bad == "", "an unnamed argument", paste0("`", bad, "`")),
                       collapse = ", ")), call. = FALSE)
  }
  for (v in nm) {
    if (!is.null(dots[[v]]) && !(is.character(dots[[v]]) || is.expression(dots[[v]])) ||
        length(dots[[v]]) > 1L) {
      stop(sprintf("`%s` must be one string, not %s.", v, describe(dots[[v]])),
           call. = FALSE)
    }
  }
  do.call(ggplot2::labs, stats::setNames(dots, known[nm]))
}

#' @rdname rp_fit-autoplot
#' @param log For contrasts: if `TRUE`, a log scale for the estimates; by
#'   default for ratios.
#' @exportS3Method ggplot2::autoplot
autoplot.rp_contrast <- function(object, ci = TRUE, log = NULL, ...) {
  check_flag(ci, "ci")
  df <- estimates_frame(object)
  if (is.null(log)) log <- identical(attr(object, "contrast"), "ratio")
  check_flag(log, "log")
  labels <- autoplot_dots(list(...))
  estimates_plot(df, curves_of(object), ci = ci, log = log) + labels
}

#' @rdname rp_fit-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.rp_standardise <- function(object, ci = TRUE, ...) {
  check_flag(ci, "ci")
  df <- estimates_frame(object)
  type <- attr(object, "type") %||% "surv"
  contrast <- attr(object, "contrast") %||% "none"
  labels <- autoplot_dots(list(...))
  estimates_plot(df, curves_of(object), ci = ci, log = FALSE,
                 ylim = if (type == "surv" && contrast == "none") c(0, 1)) + labels
}

# The plain data frame of a result, checked for the columns to plot.
estimates_frame <- function(object) {
  df <- as.data.frame(unclass(object), stringsAsFactors = FALSE)
  xvar <- if ("p" %in% names(df) && !"time" %in% names(df)) "p" else "time"
  lacking <- setdiff(c(xvar, "estimate"), names(df))
  if (length(lacking)) {
    stop(sprintf("The estimates to plot need the column%s %s.",
                 if (length(lacking) > 1L) "s" else "",
                 paste(lacking, collapse = ", ")), call. = FALSE)
  }
  df
}

# Estimate and band against `xvar`, one curve per level of `curve`, with a
# dashed line at the null value of a contrast.
estimates_plot <- function(df, cv, ci, log, ylim = NULL) {
  curve <- factor(cv$labels[cv$group], levels = unique(cv$labels))
  xvar <- cv$xvar
  null <- cv$null
  df$curve <- curve
  ncurve <- nlevels(curve)
  colours <- stats::setNames(curve_colours(ncurve), levels(curve))
  g <- ggplot2::ggplot(df, ggplot2::aes(x = .data[[xvar]], y = .data$estimate,
                                        colour = .data$curve, fill = .data$curve))
  if (!is.null(null)) {
    g <- g + ggplot2::geom_hline(yintercept = null, linetype = "dashed",
                                 colour = "grey40")
  }
  if (ci && all(c("conf.low", "conf.high") %in% names(df)) &&
      any(is.finite(df$conf.low))) {
    g <- g + ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$conf.low,
                                               ymax = .data$conf.high),
                                  alpha = 0.2, colour = NA)
  }
  g <- g + ggplot2::geom_line(linewidth = 0.8) +
    ggplot2::scale_colour_manual(values = colours, aesthetics = c("colour", "fill")) +
    ggplot2::labs(x = cv$xlab, y = cv$ylab, colour = NULL, fill = NULL)
  if (log) g <- g + ggplot2::scale_y_log10()
  if (!is.null(ylim)) g <- g + ggplot2::coord_cartesian(ylim = ylim)
  if (ncurve == 1L) {
    # One curve: its label as the subtitle instead of a legend.
    g <- g + ggplot2::guides(colour = "none", fill = "none") +
      ggplot2::labs(subtitle = levels(curve))
  }
  g
}

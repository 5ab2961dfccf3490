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
  list(curves = curves, empirical = empirical_frame(pd, type), type = type)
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

curve_label <- function(type) {
  switch(type, surv = "Survival probability", cumhaz = "Cumulative hazard",
         hazard = "Hazard")
}

#' ggplot2 plots of fits, contrasts and standardised estimates
#'
#' `autoplot()` methods (for the generic of the ggplot2 package, which must
#' be installed) that draw what [plot.rp_fit()] draws, as a ggplot object
#' to add layers and themes to. For fits: the fitted curve of each covariate
#' pattern with its pointwise confidence band and, where it applies, the
#' empirical estimate as a thin step function, with the same choice of
#' curves as [plot.rp_fit()]. For the long results of the contrast and
#' standardisation functions (classes `"rp_contrast"` and
#' `"rp_standardise"`, data frames with the columns `time`, `estimate`,
#' `conf.low` and `conf.high`): the estimate against time with its band,
#' one curve per combination of the other columns (the covariate values the
#' estimates are for, and `reference` for contrasts).
#'
#' @param object A fit from [rp_fit()], or a result of class
#'   `"rp_contrast"` or `"rp_standardise"`.
#' @param newdata,type,ci,times,level,km As for [plot.rp_fit()].
#' @param ... Unused.
#' @return A ggplot object.
#' @seealso [plot.rp_fit()], which also returns the plotted data.
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' library(survival)
#' library(ggplot2)
#' d <- transform(lung, sex = factor(sex, 1:2, c("male", "female")))
#' fit <- rp_fit(Surv(time, status) ~ sex, data = d, threads = 1)
#' autoplot(fit)
#' autoplot(fit, type = "hazard") + theme_minimal()
#' @name rp_fit-autoplot
NULL

#' @rdname rp_fit-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.rp_fit <- function(object, newdata, type = c("surv", "cumhaz", "hazard"),
                            ci = TRUE, times, level = 0.95, km = TRUE, ...) {
  type <- match_choice(type, c("surv", "cumhaz", "hazard"), "type",
                       partial = FALSE)
  check_flag(ci, "ci")
  check_flag(km, "km")
  check_level(level)
  pd <- plot_data(object, if (missing(newdata)) NULL else newdata, type,
                  if (missing(times)) NULL else times, level, se = ci,
                  km = km && type != "hazard")
  fr <- plot_frames(pd, type)
  ncurve <- nlevels(fr$curves$curve)
  colours <- stats::setNames(curve_colours(ncurve), levels(fr$curves$curve))
  g <- ggplot2::ggplot(fr$curves, ggplot2::aes(x = .data$time, y = .data$estimate,
                                               colour = .data$curve,
                                               fill = .data$curve))
  if (ci) {
    g <- g + ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$conf.low,
                                               ymax = .data$conf.high),
                                  alpha = 0.2, colour = NA)
  }
  if (!is.null(fr$empirical)) {
    g <- g + ggplot2::geom_step(data = fr$empirical, linewidth = 0.3)
  }
  g <- g + ggplot2::geom_line(linewidth = 0.8) +
    ggplot2::scale_colour_manual(values = colours, aesthetics = c("colour", "fill")) +
    ggplot2::labs(x = "Time", y = curve_label(type), colour = NULL, fill = NULL)
  if (!is.null(fr$empirical)) {
    g <- g + ggplot2::labs(caption = paste(
      "Steps:", if (type == "cumhaz") "Nelson-Aalen" else "Kaplan-Meier", "estimate"))
  }
  if (type == "surv") g <- g + ggplot2::coord_cartesian(ylim = c(0, 1))
  if (ncurve == 1L && is.null(fr$empirical) && !pd$reference) {
    g <- g + ggplot2::theme(legend.position = "none")
  }
  g
}

#' @rdname rp_fit-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.rp_contrast <- function(object, ...) {
  autoplot_estimates(object, "Contrast")
}

#' @rdname rp_fit-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.rp_standardise <- function(object, ...) {
  autoplot_estimates(object, "Standardised estimate")
}

# Estimate and band against time, one curve per combination of the columns
# that are neither the time nor a statistic.
autoplot_estimates <- function(object, ylab) {
  df <- as.data.frame(object)
  need <- c("time", "estimate")
  lacking <- setdiff(need, names(df))
  if (length(lacking)) {
    stop(sprintf("The estimates to plot need the column%s %s.",
                 if (length(lacking) > 1L) "s" else "",
                 paste(lacking, collapse = ", ")), call. = FALSE)
  }
  stats_cols <- c("time", "estimate", "std.error", "statistic", "p.value",
                  "conf.low", "conf.high")
  by <- setdiff(names(df), stats_cols)
  df$curve <- if (length(by)) {
    parts <- lapply(by, function(v) {
      val <- df[[v]]
      paste0(v, " = ", if (is.numeric(val)) format(val, digits = 4L, trim = TRUE)
                       else as.character(val))
    })
    lab <- do.call(paste, c(parts, sep = ", "))
    factor(lab, levels = unique(lab))
  } else factor("estimate")
  ncurve <- nlevels(df$curve)
  colours <- stats::setNames(curve_colours(ncurve), levels(df$curve))
  g <- ggplot2::ggplot(df, ggplot2::aes(x = .data$time, y = .data$estimate,
                                        colour = .data$curve, fill = .data$curve))
  if (all(c("conf.low", "conf.high") %in% names(df))) {
    g <- g + ggplot2::geom_ribbon(ggplot2::aes(ymin = .data$conf.low,
                                               ymax = .data$conf.high),
                                  alpha = 0.2, colour = NA)
  }
  g <- g + ggplot2::geom_line(linewidth = 0.8) +
    ggplot2::scale_colour_manual(values = colours, aesthetics = c("colour", "fill")) +
    ggplot2::labs(x = "Time", y = ylab, colour = NULL, fill = NULL)
  if (ncurve == 1L) {
    # One curve: its label, if any, as the subtitle instead of a legend.
    g <- g + ggplot2::theme(legend.position = "none")
    if (length(by)) g <- g + ggplot2::labs(subtitle = levels(df$curve))
  }
  g
}

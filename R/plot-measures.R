# Stacked crude probabilities of death (plot(type = "crude") and
# autoplot(type = "crude") of a relative-survival fit with a life table):
# from the disease at the bottom, from other causes above, all-cause
# survival on top, adding up to one at every time.

crude_causes <- c(disease = "Dead from the disease", other = "Dead from other causes",
                  alive = "Alive")
crude_colours <- c(disease = "#D55E00", other = "#56B4E9", alive = "grey88")

# The probabilities of each panel at `times` (NULL: 100 times up to the
# largest observed time), from 0: one panel per row of `newdata`; with
# `newdata` NULL one per level of a single-factor model (the average over
# its fitted rows) or one of all fitted rows. With `ci`, the confidence
# limits of the probability of death from the disease (on the logit scale)
# and of all-cause survival (log cumulative hazard).
crude_data <- function(x, newdata, times, level, ci, threads = NULL) {
  life <- measure_life(x, "crude_disease")
  life$threads <- resolve_threads(threads)
  if (is.null(times)) {
    tmax <- x$time_range[2L]
    times <- seq(tmax / 100, tmax, length.out = 100L)
  } else {
    check_times(times, "crude_disease")
    times <- sort(unique(times))
  }
  panels <- crude_panels(x, life, newdata)
  V <- if (ci) usable_vcov(x)
  z <- level_quantile(level)
  parts <- lapply(seq_along(panels$rows), function(j) {
    rows <- panels$rows[[j]]
    Z <- panels$Z[rows, , drop = FALSE]
    co <- panels$coords[rows, , drop = FALSE]
    w <- panels$w[rows] / sum(panels$w[rows])
    one <- function(type) {
      standardised_measure(x, type, list(Z), list(co), w, times, !is.null(V), life)[[1L]]
    }
    a <- one("allcause")
    d <- one("crude_disease")
    ia <- interval_table(a$fit, a$G, V, "cloglog", z)
    id <- interval_table(d$fit, d$G, V, "logit", z)
    data.frame(panel = panels$labels[j], time = c(0, times),
               disease = c(0, d$fit), other = c(0, 1 - a$fit - d$fit),
               alive = c(1, a$fit), disease.low = c(0, id$lower),
               disease.high = c(0, id$upper), alive.low = c(1, ia$lower),
               alive.high = c(1, ia$upper))
  })
  out <- do.call(rbind, parts)
  out$panel <- factor(out$panel, levels = unique(panels$labels))
  rownames(out) <- NULL
  out
}

# The rows of each panel (indices into Z, coords and w) and their titles.
crude_panels <- function(x, life, newdata) {
  if (!is.null(newdata)) {
    newdata <- as_newdata(newdata)
    if (!nrow(newdata)) {
      stop("`newdata` has no rows, so there is no panel to draw.", call. = FALSE)
    }
    Z <- prediction_data(x, newdata, need_time = FALSE)$Z
    bad <- which(!stats::complete.cases(Z))
    if (length(bad)) {
      stop(sprintf("Row %d of `newdata` has a missing covariate value.", bad[1L]),
           call. = FALSE)
    }
    # Titles from the variables of the model and of the life table's rmap.
    vars <- unique(c(all.vars(stats::delete.response(x$terms)), rmap_variables(life$rmap)))
    labels <- pattern_labels(newdata, vars)
    if (anyDuplicated(labels)) labels <- paste0("row ", seq_along(labels), ": ", labels)
    return(list(Z = Z, coords = measure_coords(x, life, newdata), w = rep(1, nrow(Z)),
                rows = as.list(seq_len(nrow(Z))), labels = labels))
  }
  doing <- 'plot(type = "crude") without `newdata`'
  Z <- fitted_covariates(x, doing)
  coords <- measure_coords(x, life, NULL)
  w <- x$weights %||% rep(1, nrow(Z))
  Terms <- stats::delete.response(x$terms)
  out <- list(Z = Z, coords = coords, w = w, rows = list(which(w > 0)),
              labels = "All patients")
  if (length(attr(Terms, "term.labels")) == 1L) {
    mf <- fitted_frame(x, doing)
    vars <- mf[covariate_columns(x, mf)]
    if (ncol(vars) == 1L && (is.factor(vars[[1L]]) || is.character(vars[[1L]]))) {
      lev <- x$xlevels[[names(vars)]]
      g <- as.character(vars[[1L]])
      keep <- lev[lev %in% g[w > 0]]
      out$rows <- lapply(keep, function(l) which(g == l & w > 0))
      out$labels <- paste0(names(vars), " = ", keep)
    }
  }
  out
}

# Base graphics: one panel each, the legend below them.
plot_crude <- function(x, newdata, times, ci, level, legend, add, dots) {
  if (add) {
    stop('`add = TRUE` does not apply to type = "crude", which draws its own panels.',
         call. = FALSE)
  }
  cd <- crude_data(x, newdata, times, level, ci)
  col <- dots$col %||% crude_colours
  if (length(col) != 3L) {
    stop(sprintf(paste0("`col` must have 3 colours (death from the disease, from ",
                        "other causes, alive), not %d."), length(col)), call. = FALSE)
  }
  plot_par <- dots[setdiff(names(dots), c("col", "lty", "lwd", "main"))]
  panels <- levels(cd$panel)
  np <- length(panels)
  nc <- ceiling(sqrt(np))
  nr <- ceiling(np / nc)
  show_legend <- !isFALSE(legend)
  old <- graphics::par(mfrow = c(nr, nc), mar = c(4, 4, 2, 1),
                       oma = c(if (show_legend) 2 else 0, 0, 0, 0))
  on.exit(graphics::par(old), add = TRUE)
  for (p in panels) {
    s <- cd[cd$panel == p, ]
    t <- s$time
    args <- utils::modifyList(list(x = range(t), y = c(0, 1), type = "n",
                                   xlab = time_variable(x), ylab = "Probability",
                                   main = if (np > 1L || !is.null(newdata)) p else "",
                                   xaxs = "i", yaxs = "i"), plot_par)
    do.call(graphics::plot, args)
    band <- function(lo, hi, colour) {
      graphics::polygon(c(t, rev(t)), c(lo, rev(hi)), col = colour, border = NA)
    }
    top <- s$disease + s$other
    band(rep(0, length(t)), s$disease, col[1L])
    band(s$disease, top, col[2L])
    band(top, rep(1, length(t)), col[3L])
    graphics::lines(t, s$disease, lwd = 1.5)
    graphics::lines(t, top, lwd = 1.5)
    if (ci && any(is.finite(s$disease.low[-1L]))) {
      for (v in list(s$disease.low, s$disease.high, 1 - s$alive.low, 1 - s$alive.high)) {
        graphics::lines(t, v, lty = 2, lwd = 1)
      }
    }
    graphics::box()
  }
  if (show_legend) {
    graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                  new = TRUE)
    graphics::plot.new()
    limits <- sprintf("%s%% limits", format(100 * level))
    # Filled squares as symbols rather than `fill`: legend() spaces a row
    # of fill boxes and line segments as if each entry had both, which
    # shifts the boxes off their labels and the first one off the page;
    # each label as wide as itself and a gap, so that the row fits the page.
    labels <- c(crude_causes, if (ci) limits)
    gap <- graphics::strwidth("MM", cex = 0.85)
    args <- list("bottom", legend = labels,
                 pch = c(22, 22, 22, if (ci) NA), pt.bg = c(col, if (ci) NA),
                 col = c(rep("grey30", 3), if (ci) "black"), pt.cex = 2,
                 horiz = TRUE,
                 text.width = graphics::strwidth(labels, cex = 0.85) + gap, bty = "n", cex = 0.85, xpd = NA)
    if (ci) args$lty <- c(NA, NA, NA, 2)
    do.call(graphics::legend, args)
  }
  cd
}

# ggplot2: stacked areas, one facet per panel.
autoplot_crude <- function(x, newdata, times, ci, level) {
  cd <- crude_data(x, newdata, times, level, ci)
  long <- do.call(rbind, lapply(names(crude_causes), function(v) {
    data.frame(panel = cd$panel, time = cd$time, cause = crude_causes[[v]],
               probability = cd[[v]])
  }))
  # ggplot2 stacks the first level on top.
  long$cause <- factor(long$cause, levels = rev(crude_causes))
  g <- ggplot2::ggplot(long, ggplot2::aes(x = .data$time, y = .data$probability,
                                          fill = .data$cause)) +
    ggplot2::geom_area(position = "stack", colour = "grey20", linewidth = 0.3) +
    ggplot2::scale_fill_manual(values = stats::setNames(rev(crude_colours),
                                                        rev(crude_causes))) +
    # Limits by the coordinates: a stack whose rounding ends above 1 is kept.
    ggplot2::coord_cartesian(ylim = c(0, 1), expand = FALSE) +
    ggplot2::labs(x = time_variable(x), y = "Probability", fill = NULL) +
    ggplot2::theme(legend.position = "bottom",
                   panel.spacing = ggplot2::unit(1, "lines"))
  if (ci && any(is.finite(cd$disease.low[cd$time > 0]))) {
    lim <- rbind(data.frame(panel = cd$panel, time = cd$time, lo = cd$disease.low,
                            hi = cd$disease.high, boundary = "disease"),
                 data.frame(panel = cd$panel, time = cd$time, lo = 1 - cd$alive.high,
                            hi = 1 - cd$alive.low, boundary = "alive"))
    for (v in c("lo", "hi")) {
      g <- g + ggplot2::geom_line(data = lim, ggplot2::aes(x = .data$time, y = .data[[v]],
                                                           group = .data$boundary),
                                  inherit.aes = FALSE, linetype = "dashed",
                                  linewidth = 0.3)
    }
  }
  if (nlevels(cd$panel) > 1L || !is.null(newdata)) {
    g <- g + ggplot2::facet_wrap(ggplot2::vars(.data$panel))
  }
  g
}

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
#' With `format = "wide"` (default) the result is shaped like
#' [predict.rp_fit()]'s: a matrix with one row per row of `newdata` and one
#' column per time, or, with `se.fit = TRUE`, a list of such matrices
#' `fit`, `se.fit`, `lower` and `upper`. With `format = "long"` it is a
#' data frame of class `"rp_contrast"` with the columns of
#' `predict(format = "long")`, in the same order (by row, then time):
#' `row` (the integer row number in `newdata`), `time`, `estimate`,
#' `std.error`, `conf.low` and `conf.high` (standard errors are computed by
#' default then). Its attributes `type`, `contrast` (`"ratio"` or
#' `"difference"`), `null` (1 or 0), `level`, `time_var` (the name of the
#' model's time variable) and `labels` (for each row, the exposed pattern
#' against its reference, for legends) describe it; [plot()] draws it (see
#' [plot.rp_contrast()]) and `tidy()` returns it as a plain data frame.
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
#' @param se.fit If `TRUE`, also standard errors and confidence limits;
#'   by default only with `format = "long"`.
#' @param level Confidence level of the limits; default 0.95.
#' @param format `"wide"` (default) or `"long"`; see Output.
#' @param frailty For a shared frailty model: `"conditional"` (default) for
#'   contrasts within a cluster (frailty 1; the hazard ratio is then that of
#'   the coefficients), `"marginal"` for contrasts of the population-averaged
#'   survival and hazard, whose hazard ratio is attenuated towards 1 over
#'   time; see `frailty` in [predict.rp_fit()].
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
#'                   times = seq(0.5, 12, length.out = 60), format = "long")
#' plot(hr)
#'
#' # Differences in survival and in restricted mean survival
#' rp_contrast(fit_tvc, nd, transform(nd, hormon = 1), type = "sdiff",
#'             times = c(2, 5, 10), format = "long")
#' rp_contrast(fit_tvc, nd, transform(nd, hormon = 1), type = "rmstdiff",
#'             times = 10, se.fit = TRUE)
#' @export
rp_contrast <- function(object, newdata, exposed,
                        type = c("hr", "hdiff", "sdiff", "sratio", "rmstdiff",
                                 "cumhazratio"),
                        times, se.fit = format == "long", level = 0.95,
                        format = c("wide", "long"),
                        frailty = c("conditional", "marginal")) {
  check_rp_fit(object)
  warn_fit_problem(object, "rp_contrast()")
  link <- prediction_link(object, match_choice(frailty, frailty_choices, "frailty",
                                               partial = FALSE))
  type <- match_choice(type, contrast_types, "type", partial = FALSE)
  format <- match_choice(format, c("wide", "long"), "format", partial = FALSE)
  check_flag(se.fit, "se.fit")
  check_level(level)
  if (missing(times)) {
    stop(sprintf("`times` is missing: give the times%s of the contrast.",
                 if (type == "rmstdiff") " (horizons)" else ""), call. = FALSE)
  }
  check_times(times, type)
  if (missing(newdata)) {
    stop("`newdata` is missing: give a data frame of the unexposed covariate patterns.",
         call. = FALSE)
  }
  if (missing(exposed)) {
    stop(paste0("`exposed` is missing: give a data frame of the exposed ",
                "patterns or a function of `newdata` that makes them."),
         call. = FALSE)
  }
  newdata <- as_newdata(newdata)
  exposed <- exposed_data(exposed, newdata)
  V <- if (se.fit) prediction_vcov(object, link)
  d0 <- prediction_data(object, newdata, need_time = FALSE)
  Z1 <- prediction_data(object, exposed, need_time = FALSE)$Z
  n <- nrow(d0$Z)
  rows <- rep(seq_len(n), times = length(times))
  res <- contrast_points(object, type, d0$Z, Z1, rows, rep(times, each = n), V,
                         level_quantile(level), link = link)
  if (!se.fit) res <- res["fit"]
  res <- shape_predictions(res, n, times, d0$row_names)
  if (format == "wide") return(if (se.fit) res else res$fit)
  vars <- all.vars(stats::delete.response(object$terms))
  result_frame(long_estimates(res, times), "rp_contrast", type = type,
               contrast = contrast_kind(type),
               null = if (contrast_kind(type) == "ratio") 1 else 0,
               level = level, relative = isTRUE(object$relative),
               time_var = time_variable(object),
               labels = contrast_labels(newdata, exposed, vars))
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
  if (nrow(exposed) != nrow(newdata)) {
    stop(sprintf(paste0("`exposed` must have as many rows as `newdata` (%d), ",
                        "not %d."), nrow(newdata), nrow(exposed)), call. = FALSE)
  }
  exposed
}

# The contrast of `type` at m points: row zrow[i] of Z1 against the same row
# of Z0 at the time times[i], in blocks of rows as predict() takes them,
# with getOption("tavrel.threads") threads when it is set.
contrast_points <- function(object, type, Z0, Z1, zrow, times, V, z, block = 65536L,
                            link = rp_link(object$scale)) {
  with_threads(resolve_threads(NULL),
               contrast_blocks(object, type, Z0, Z1, zrow, times, V, z, block, link))
}

contrast_blocks <- function(object, type, Z0, Z1, zrow, times, V, z, block, link) {
  m <- length(times)
  ok <- which(stats::complete.cases(Z0)[zrow] & stats::complete.cases(Z1)[zrow])
  na <- rep(NA_real_, m)
  out <- list(fit = na, se.fit = na, lower = na, upper = na)
  trans <- if (contrast_kind(type) == "ratio") "log" else "identity"
  for (b in seq_len(ceiling(length(ok) / block))) {
    idx <- ok[seq.int((b - 1L) * block + 1L, min(length(ok), b * block))]
    r <- contrast_parts(object, type, Z0[zrow[idx], , drop = FALSE],
                        Z1[zrow[idx], , drop = FALSE], times[idx], !is.null(V), link)
    it <- interval_table(r$fit, r$G, V, trans, z)
    for (nm in names(out)) out[[nm]][idx] <- it[[nm]]
  }
  out
}

# The contrast and its gradient (natural scale) for matched rows of Z0 and
# Z1, row i at time times[i]: a difference or a ratio of the per-row
# quantities of predict(), the ratio's gradient through the gradients of
# their logs.
contrast_parts <- function(object, type, Z0, Z1, times, gradient,
                           link = rp_link(object$scale)) {
  logt <- log(times)
  what <- switch(type, hr = , hdiff = "hazard", sdiff = , sratio = "surv",
                 rmstdiff = "rmst", cumhazratio = "cumhaz")
  one <- function(Z) {
    if (what == "rmst") row_rmst(object, Z, logt, gradient = gradient, link = link) else
      row_pointwise(object, what, Z, logt, gradient = gradient, link = link)
  }
  a <- one(Z0)
  b <- one(Z1)
  if (contrast_kind(type) == "difference") {
    return(list(fit = b$fit - a$fit, G = if (gradient) b$G - a$G))
  }
  # S1 / S0 = exp(H0 - H1) stays finite where both survivals underflow.
  fit <- if (what == "surv") exp(exp(a$g) - exp(b$g)) else b$fit / a$fit
  dlog <- function(r) r$dlog %||% (r$G / r$fit)
  list(fit = fit, G = if (gradient) fit * (dlog(b) - dlog(a)))
}

# For each row, its exposed pattern against its reference, naming the
# variables in which they differ, and those that tell the rows apart:
# "stage = Regional vs stage = Localised".
contrast_labels <- function(newdata, exposed, vars) {
  vars <- intersect(vars, intersect(names(newdata), names(exposed)))
  differs <- vapply(vars, function(v) {
    any(as.character(newdata[[v]]) != as.character(exposed[[v]]), na.rm = TRUE)
  }, logical(1))
  shown <- vars[differs]
  if (!length(shown)) shown <- vars
  label <- paste(pattern_labels(exposed, shown, varying_only = FALSE), "vs",
                 pattern_labels(newdata, shown, varying_only = FALSE))
  others <- Filter(function(v) length(unique(as.character(newdata[[v]]))) > 1L,
                   setdiff(vars, shown))
  if (length(others)) {
    label <- paste0(label, " (", pattern_labels(newdata, others, varying_only = FALSE), ")")
  }
  stats::setNames(label, seq_len(nrow(newdata)))
}

#' @export
print.rp_contrast <- function(x, digits = 4L, ...) {
  kind <- attr(x, "contrast")
  cat(sprintf("Contrast \"%s\" (%s of exposed against unexposed), %s%% confidence limits\n",
              attr(x, "type"), kind, format(100 * attr(x, "level"))))
  print(unclass_df(x), digits = digits, row.names = FALSE)
  invisible(x)
}


#' @export
`[.rp_contrast` <- function(x, ...) keep_result_attributes(NextMethod(), x)

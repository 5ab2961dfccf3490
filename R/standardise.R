# Standardised (marginal) estimates: averages over a population of rows of
# the survival each row would have with some covariates set, and functions
# of that average.

#' Standardised (marginal) survival, hazard, restricted mean and quantiles
#'
#' Averages the predicted survival of the rows of `newdata` (by default the
#' data the model was fitted to) with the covariates in `at` set to each of
#' their values: the survival of the whole population had everyone been
#' treated, against had no one been, say. Functions of the averaged
#' survival, and differences and ratios between the levels of `at`, come
#' with delta-method confidence intervals.
#'
#' @section Types:
#' With \eqn{\bar S(t) = \sum_i w_i S_i(t)} the standardised survival, the
#' weights \eqn{w_i} summing to one:
#' \describe{
#' \item{`"surv"`}{\eqn{\bar S(t)}.}
#' \item{`"hazard"`}{The hazard of the standardised survival,
#'   \eqn{\sum_i w_i S_i(t) h_i(t) / \sum_i w_i S_i(t)}, which is not the
#'   average of the hazards.}
#' \item{`"cumhaz"`}{\eqn{-\log \bar S(t)}.}
#' \item{`"density"`}{\eqn{\sum_i w_i f_i(t)}.}
#' \item{`"rmst"`}{\eqn{\int_0^\tau \bar S(t)\,dt} for each horizon
#'   \eqn{\tau} in `times`, by the quadrature of [predict.rp_fit()]'s
#'   `"rmst"`. The horizons share the nodes of the largest: a horizon
#'   inside a panel takes the integral of the polynomial through the
#'   panel's nodes up to it, so many horizons cost little more than one.}
#' \item{`"quantile"`}{The time at which \eqn{\bar S(t) = 1 - p}, for each
#'   `p` (the median by default), found by safeguarded Newton steps on log
#'   time; `NA` with a warning where there is no such time, and a warning
#'   for quantiles beyond the last event time, which extrapolate the
#'   spline. The result has a column `p` instead of `time`.}
#' }
#' Survival is unconditional on delayed entry, as in [predict.rp_fit()].
#' For a fit with a background hazard (relative survival) these are
#' standardised net (relative) survival and its functions.
#'
#' For cure models (`cure` of [rp_fit()]), with \eqn{\bar\pi = \sum_i w_i
#' \pi_i} the mean cure proportion:
#' \describe{
#' \item{`"cure"`}{\eqn{\bar\pi}, the same at every time.}
#' \item{`"surv_uncured"`}{\eqn{(\bar S(t) - \bar\pi) / (1 - \bar\pi)},
#'   the survival of the uncured of the population (the mean of the rows'
#'   \eqn{S_u} weighted by their proportions uncured).}
#' \item{`"quantile_uncured"`}{The time at which that survival of the
#'   uncured is \eqn{1 - p}.}
#' \item{`"cure_conditional"`}{\eqn{\bar\pi / \bar S(t)}, the probability of
#'   being cured of those of the population alive at \eqn{t}.}
#' }
#' For a mixture cure model every type averages the mixture survival
#' \eqn{S_i = \pi_i + (1 - \pi_i) S_{u,i}}: its uncured part is the average
#' of the uncured model with the weights \eqn{w_i (1 - \pi_i)}, and the
#' gradient in the coefficients of the cure proportion takes one more such
#' average per covariate of `cure_formula`. Intervals of `"cure"` and
#' `"cure_conditional"` are on the logit scale, of `"surv_uncured"` on the
#' log cumulative hazard scale, of `"quantile_uncured"` on the log.
#'
#' @section Registry measures:
#' For a relative-survival fit with a life table (see Registry measures in
#' [predict.rp_fit()] for the rows' measures, their integrals and their
#' accuracy), with \eqn{S^*_i} the expected survival of row \eqn{i} and
#' \eqn{R_i} its net survival:
#' \describe{
#' \item{`"expected"`}{\eqn{\sum_i w_i S^*_i(t)}, the Ederer I expected
#'   survival of the population (as [survival::survexp()] with `method =
#'   "ederer"`).}
#' \item{`"allcause"`}{\eqn{\bar S(t) = \sum_i w_i S^*_i(t) R_i(t)}, the
#'   all-cause survival of the population.}
#' \item{`"crude_disease"`, `"crude_other"`}{The averages of the rows' crude
#'   probabilities of death from the disease and from other causes; with
#'   `"allcause"` they add up to one.}
#' \item{`"lifeexp"`}{The life expectancy of those alive at each of `times`
#'   (which may be 0, the time of diagnosis), \eqn{\int_t \bar S(u)\,du /
#'   \bar S(t)}, each row's part integrated to the end of the table's ages
#'   for that row: the mean remaining lifetime of the population of patients
#'   alive at \eqn{t}, not the average of the rows' life expectancies.}
#' \item{`"lifeexp_expected"`}{The same of the matched general population,
#'   with \eqn{\sum_i w_i S^*_i} in place of \eqn{\bar S}.}
#' \item{`"lel"`}{The loss in life expectancy, `"lifeexp_expected"` minus
#'   `"lifeexp"`.}
#' }
#' Beyond the follow-up of the data the life expectancies extrapolate the
#' model's net survival. `at` may set a variable that the life table's
#' `rmap` uses, such as age: the expected survival then follows it too
#' (give `newdata` that has all the variables of `rmap`). Age-standardised
#' estimates use [icss_weights()] as `weights`. Standard errors take the life
#' table as known (`"expected"` and `"lifeexp_expected"` have none); the
#' intervals are on the log cumulative hazard scale for `"expected"` and
#' `"allcause"`, the logit scale for the crude probabilities and the
#' natural scale for the life expectancies. Cure models take every measure,
#' with their net survival as in [predict.rp_fit()]; for a mixture model the
#' sums are those of the uncured model with the weights \eqn{w_i (1 -
#' \pi_i)} plus the expected survival's with the weights \eqn{w_i \pi_i},
#' and `at` may set the covariates of `cure_formula`.
#'
#' @section Standard errors:
#' By the delta method, \eqn{\sqrt{g'Vg}}, with \eqn{g} the exact gradient
#' in the coefficients and \eqn{V} = `vcov(object)` (so a robust variance
#' carried by the fit is used as it stands); the rows of `newdata` and the
#' weights are taken as fixed. For `"quantile"` the gradient is that of the
#' root of \eqn{\bar S(t) = 1 - p}, by the implicit-function theorem. The
#' intervals are computed on a scale that keeps them in range and mapped
#' back: \eqn{\log(-\log \bar S)} for `"surv"`, the log for `"cumhaz"`,
#' `"hazard"`, `"density"`, `"rmst"` and `"quantile"`, the log of the ratio
#' for ratios, and the natural scale for differences. `std.error` is the
#' standard error of `estimate` itself. Differences and ratios between
#' levels keep the covariance of the levels, which come from the same
#' coefficients. When the fit has no usable variance matrix the standard
#' errors and limits are `NA`, with a warning that says why.
#'
#' @section Computation:
#' The averages and their gradients are sums over rows, accumulated in
#' compiled code on the threads of RcppParallel: the spline parts of the
#' linear predictor are shared by all rows, so the gradient needs only sums
#' over rows of the covariates times functions of the linear predictor, and
#' no design matrix is formed. The rows are summed in fixed blocks and the
#' blocks' sums added in order, so the results are the same to the last bit
#' for any number of threads. Time grows with the number of rows times the
#' number of times (for `"rmst"`, of quadrature nodes, about two hundred,
#' which many horizons share; for `"quantile"`, of the steps of the search).
#' In the package's benchmark (`bench/standardise.R`) a million rows at a
#' hundred times took about half a second with standard errors on 15
#' threads on the hazard and odds scales, and about twice as long on the
#' normal scale, whose survival function is dearer to evaluate.
#'
#' @section Progress:
#' A standardisation expected to take longer than about two seconds shows a
#' progress bar of the cli package in interactive sessions. The option
#' `tavrel.progress` changes that: `FALSE` for never, `TRUE` for such
#' standardisations in any session, or a number of seconds, the expected
#' time above which a bar is shown in any session. The options of cli, such
#' as `cli.progress_show_after` (the delay before a bar appears), apply as
#' well. Results do not depend on whether a bar is shown.
#'
#' @param object A fit from [rp_fit()].
#' @param newdata A data frame of the population to standardise over (at
#'   least one row). Missing or `NULL`: the rows the model was fitted to,
#'   from the model frame kept with the fit (so `at` can set only variables
#'   that the formula uses as they are; give `newdata` to set a variable
#'   used inside a function).
#' @param at `NULL` (default) for the population as it is, or a named list
#'   of values of model variables to give every row, such as `list(hormon =
#'   c(0, 1))`: one standardised curve per value, and per combination when
#'   there are several variables (the first varying fastest).
#' @param type `"surv"` (default), `"hazard"`, `"cumhaz"`, `"rmst"`,
#'   `"quantile"` or `"density"`; see Types. For cure models also `"cure"`,
#'   `"surv_uncured"`, `"quantile_uncured"` and `"cure_conditional"`; for a
#'   relative-survival fit also `"expected"`, `"allcause"`,
#'   `"crude_disease"`, `"crude_other"`, `"lifeexp"`, `"lifeexp_expected"`
#'   and `"lel"`; see Registry measures.
#' @param times Positive times (horizons for `"rmst"`; for the life
#'   expectancies the times from which they are measured, 0 or more); not
#'   used by `"quantile"` and `"quantile_uncured"`. Optional for `"cure"`,
#'   which does not depend on the time: without `times` (or with `NULL`)
#'   one estimate per level, with `time` `NA`, as [predict.rp_fit()] gives
#'   one per row.
#' @param p Probabilities strictly between 0 and 1 for `"quantile"` and
#'   `"quantile_uncured"`.
#' @param contrast `"none"` (default) for the estimates of each level,
#'   `"difference"` or `"ratio"` for each level against the `reference`
#'   level.
#' @param reference The reference level of a contrast: its number in the
#'   order of the levels (default 1, the first).
#' @param weights Optional non-negative weights of the rows of `newdata`
#'   (standardising to another population, such as a standard age
#'   distribution); normalised to sum to one. Default: equal weights,
#'   except that with `newdata` missing a fit with case weights is
#'   standardised over its data with those weights (the population that a
#'   weighted fit describes); give `weights` to override, such as
#'   `rep(1, n)` for the unweighted rows. Their sum must be finite.
#' @param level Confidence level of the limits; default 0.95.
#' @param frailty For a shared frailty model: `"marginal"` (default) to
#'   average the survival of each row over the frailty distribution (the
#'   population-averaged survival, which is what a population is observed
#'   to have), or `"conditional"` for the survival of rows with frailty 1
#'   (random effect 0); see `frailty` in [predict.rp_fit()]. The same for
#'   other fits. The registry measures of a frailty model need
#'   `"conditional"` (they are those of frailty 1); the expected survival
#'   and life expectancy of the table alone take either.
#' @param threads Number of threads: `NULL` (default) for
#'   `getOption("tavrel.threads")`, else RcppParallel's setting (see
#'   [rp_fit()]); also those of the walk through a life table.
#' @param ratetable,rmap,ratetable_scale For the registry measures, as in
#'   [predict.rp_fit()]: the life table (by default the fit's) and the
#'   mapping of the population's variables onto it.
#' @return A data frame of class `"rp_standardise"`, one row per level and
#'   time (or probability): a column per variable of `at` holding the
#'   level's value, `time` (`p` for `"quantile"`), `estimate`,
#'   `std.error`, `conf.low` and `conf.high`. For a contrast, the rows of
#'   the reference level are left out, the `at` columns hold the level
#'   compared and the column `reference` describes the reference level.
#'   Its attributes `type`, `contrast`, `reference`, `level`, `at`,
#'   `relative` and `time_var` describe it (subsets keep them); [plot()]
#'   draws it (see [plot.rp_standardise()]) and `tidy()` returns it as a
#'   plain data frame.
#' @seealso [rp_contrast()] for contrasts of covariate patterns;
#'   [predict.rp_fit()].
#' @examples
#' library(survival)
#' rot <- transform(rotterdam, rfs = pmax(recur, death),
#'                  years = ifelse(recur == 1, rtime, dtime) / 365.25)
#' fit <- rp_fit(Surv(years, rfs) ~ hormon + age + nodes, data = rot,
#'               threads = 1)
#' # Recurrence-free survival of the whole cohort had no one, or everyone,
#' # been given hormonal treatment
#' st <- rp_standardise(fit, at = list(hormon = c(0, 1)),
#'                      times = seq(0.25, 12, by = 0.25), threads = 1)
#' plot(st)
#' rp_standardise(fit, at = list(hormon = c(0, 1)), times = c(5, 10),
#'                contrast = "difference", threads = 1)
#' rp_standardise(fit, at = list(hormon = c(0, 1)), type = "rmst", times = 10,
#'                contrast = "difference", threads = 1)
#' rp_standardise(fit, at = list(hormon = c(0, 1)), type = "quantile",
#'                threads = 1)
#' # Standardised to the age distribution of the treated
#' treated <- subset(rot, hormon == 1)
#' rp_standardise(fit, newdata = treated, at = list(hormon = c(0, 1)),
#'                times = 5, contrast = "ratio", threads = 1)
#' @export
rp_standardise <- function(object, newdata, at = NULL,
                           type = c("surv", "hazard", "cumhaz", "rmst",
                                    "quantile", "density", "cure",
                                    "surv_uncured", "quantile_uncured",
                                    "cure_conditional", "expected",
                                    "allcause", "crude_disease", "crude_other",
                                    "lifeexp", "lifeexp_expected", "lel"),
                           times, p = 0.5,
                           contrast = c("none", "difference", "ratio"),
                           reference = 1, weights = NULL, level = 0.95,
                           frailty = c("marginal", "conditional"), threads = NULL,
                           ratetable = NULL, rmap, ratetable_scale) {
  check_rp_fit(object)
  warn_fit_problem(object, "rp_standardise()")
  frailty <- match_choice(frailty, c("marginal", "conditional"), "frailty", partial = FALSE)
  threads <- resolve_threads(threads)
  type <- match_choice(type, standardise_types, "type", partial = FALSE)
  check_frailty_measure(object, type, frailty)
  # The registry measures use the conditional model (see check_frailty_measure()).
  link <- prediction_link(object, if (type %in% measure_types) "conditional" else frailty)
  check_cure_type(object, type)
  check_measure_args(type, !is.null(ratetable), !missing(rmap), !missing(ratetable_scale))
  life <- if (type %in% measure_types) {
    life <- measure_life(object, type, ratetable,
                         if (!missing(rmap)) rmap_argument(substitute(rmap), parent.frame()),
                         if (!missing(ratetable_scale)) ratetable_scale)
    life$threads <- threads
    life
  }
  contrast <- match_choice(contrast, c("none", "difference", "ratio"), "contrast",
                           partial = FALSE)
  check_level(level)
  # The cure proportion does not depend on the time: without `times`, one
  # estimate per level (its time NA), as predict() gives one per row.
  timeless <- type == "cure" && (missing(times) || is.null(times))
  if (type %in% quantile_types) {
    check_standardise_times(type, !missing(times), !missing(p), NULL, p)
    times <- NULL
  } else if (timeless) {
    check_standardise_times(type, TRUE, !missing(p), 1)
    times <- 1
  } else {
    check_standardise_times(type, !missing(times), !missing(p), if (!missing(times)) times)
  }
  grid <- at_grid(object, at)
  nlev <- nrow(grid)
  if (contrast != "none") reference <- check_reference_level(reference, nlev)
  V <- prediction_vcov(object, link)
  fitted_rows <- missing(newdata) || is.null(newdata)
  pop <- population(object, if (!fitted_rows) newdata)
  if (fitted_rows && is.null(weights) && !is.null(object$weights)) {
    # A weighted fit describes the weighted sample: its case weights are
    # the default population weights of the fitted data.
    weights <- object$weights
  }
  w <- check_std_weights(weights, pop$n)
  # (row, time) cells per level; a quantile's search takes some 40 steps.
  cells <- pop$n * switch(type, rmst = length(horizon_nodes(times, fit_knots(object))$u),
                          quantile = 40 * length(p),
                          if (!is.null(life)) measure_cells(object, type, times) else
                            length(times))
  tick <- progress_ticker(sprintf("Standardising (%s)", type),
                          if (type == "quantile") NA else nlev * cells,
                          population_seconds(object, nlev * cells, nlev, pop$n))
  # Every compiled routine of the call runs with `threads`.
  est <- if (!is.null(life)) {
    Zs <- lapply(seq_len(nlev), function(l) pop$Z_at(grid[l, , drop = FALSE]))
    coords <- standardise_coords(object, life, if (!fitted_rows) as_newdata(newdata),
                                 grid, parent.frame())
    with_threads(threads, standardised_measure(object, type, Zs, coords, w, times,
                                               !is.null(V), life, tick = tick))
  } else with_threads(threads, lapply(seq_len(nlev), function(l) {
    Z <- pop$Z_at(grid[l, , drop = FALSE])
    standardised(object, type, Z, w, times, p, gradient = !is.null(V), link = link,
                 tick = tick)
  }))
  if (type %in% quantile_types) {
    quantile_warnings(unlist(lapply(est, `[[`, "fit")), last_event_time(object),
                      "standardised quantiles", cure = cure_type(object) != "none")
  }
  levels <- seq_len(nlev)
  trans <- if (!is.null(life)) measure_trans(type) else
    switch(type, surv = , surv_uncured = "cloglog",
           cure = , cure_conditional = "logit", "log")
  if (contrast != "none") {
    levels <- setdiff(levels, reference)
    est <- lapply(est[levels], level_contrast, ref = est[[reference]], contrast)
    trans <- if (contrast == "difference") "identity" else "log"
  }
  z <- level_quantile(level)
  tabs <- with_threads(threads, lapply(est, function(e) {
    interval_table(e$fit, e$G, V, trans, z)
  }))
  standardise_table(tabs, grid, levels, reference, contrast, type,
                    if (timeless) NA_real_ else times, p, level, object)
}

# The times or probabilities of rp_standardise(): quantile types take `p`
# and no `times`, the others `times` and no `p`.
check_standardise_times <- function(type, has_times, has_p, times, p = NULL) {
  if (type %in% quantile_types) {
    if (has_times) {
      stop(sprintf(paste0('`times` is not used when type = "%s": give the ',
                          "probabilities in `p`."), type), call. = FALSE)
    }
    check_probs(p)
    return(invisible())
  }
  if (has_p) {
    stop(sprintf('`p` is used only when type = "quantile", not "%s".', type),
         call. = FALSE)
  }
  if (!has_times) {
    stop(sprintf("`times` is missing: give the times%s to standardise at.",
                 if (type == "rmst") " (horizons)" else ""), call. = FALSE)
  }
  check_times(times, type)
}

# The number of the reference level of a contrast over `nlev` levels.
check_reference_level <- function(reference, nlev) {
  if (nlev < 2L) {
    stop(paste0("A contrast needs at least two levels: give `at` with two ",
                "or more values, such as list(hormon = c(0, 1))."), call. = FALSE)
  }
  reference <- check_whole(reference, "reference", 1)
  if (reference > nlev) {
    stop(sprintf("`reference` must be the number of a level, at most %d, not %d.",
                 nlev, reference), call. = FALSE)
  }
  reference
}

# A level against the reference level: the difference, or the ratio, whose
# gradient is d (a / b) = (a / b) (da / a - db / b), row by row of the
# k x p gradients.
level_contrast <- function(e, ref, contrast) {
  if (contrast == "difference") return(list(fit = e$fit - ref$fit, G = e$G - ref$G))
  fit <- e$fit / ref$fit
  list(fit = fit, G = if (!is.null(e$G)) (e$G / e$fit - ref$G / ref$fit) * fit)
}

standardise_types <- c("surv", "hazard", "cumhaz", "rmst", "quantile", "density",
                       cure_types, measure_types)

# The levels of `at`: a data frame with one row per combination (one row
# and no columns for at = NULL).
at_grid <- function(object, at) {
  if (is.null(at) || (is.list(at) && !length(at))) {
    return(data.frame(row.names = 1L))
  }
  nm <- names(at)
  if (!is.list(at) || is.data.frame(at) || is.null(nm) || any(nm == "") ||
      anyDuplicated(nm)) {
    stop(sprintf(paste0("`at` must be a list of values named by variable, such ",
                        "as list(hormon = c(0, 1)), not %s."), describe(at)),
         call. = FALSE)
  }
  vars <- all.vars(model_terms(object))
  unknown <- setdiff(nm, vars)
  if (length(unknown)) {
    stop(sprintf("`at` sets %s, which is not a variable of the model; the variables are: %s.",
                 unknown[1L], if (length(vars)) paste(vars, collapse = ", ") else "none"),
         call. = FALSE)
  }
  for (v in nm) {
    x <- at[[v]]
    if (!is.atomic(x) || !length(x) || anyNA(x) || anyDuplicated(x)) {
      stop(sprintf("`at$%s` must be distinct values without NA, not %s.", v,
                   describe(x)), call. = FALSE)
    }
  }
  expand.grid(at, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
}

# The population to standardise over: its size n and Z_at(level), the
# covariate matrix with the variables of the one-row data frame `level` set.
# Without newdata, the fitted rows from the model frame kept with the fit.
population <- function(object, newdata) {
  Terms <- stats::delete.response(object$terms)
  if (!is.null(newdata)) {
    newdata <- as_newdata(newdata)
    no_population(nrow(newdata))
    Z_at <- function(level) {
      nd <- set_at(newdata, level, object$xlevels)
      check_complete(prediction_data(object, nd, need_time = FALSE)$Z)
    }
    return(list(n = nrow(newdata), Z_at = Z_at))
  }
  if (!length(attr(model_terms(object), "term.labels"))) {
    n <- nrow(object$y)
    return(list(n = n, Z_at = function(level) matrix(0, n, 0L)))
  }
  mf <- fitted_frame(object, "rp_standardise() without `newdata`")
  Z_at <- function(level) {
    inside <- setdiff(names(level), names(mf))
    if (length(inside)) {
      stop(sprintf(paste0("`at` sets %s, which the model uses only inside a ",
                          "function of it; give `newdata` with the variable to ",
                          "standardise over."), inside[1L]), call. = FALSE)
    }
    covariate_matrix(object, Terms, set_at(mf, level, object$xlevels))
  }
  list(n = nrow(mf), Z_at = Z_at)
}

no_population <- function(n) {
  if (n == 0L) {
    stop("`newdata` has no rows: there is no population to standardise over.",
         call. = FALSE)
  }
}

# `data` with every row given the values of the one-row data frame `level`;
# factors keep their levels (those of the fit where it has them), and a
# value must be of the kind of its variable.
set_at <- function(data, level, xlevels) {
  n <- nrow(data)
  for (v in names(level)) {
    val <- level[[v]]
    old <- data[[v]]
    lev <- xlevels[[v]] %||% if (is.factor(old)) levels(old)
    if (!is.null(lev)) {
      if (!as.character(val) %in% lev) {
        stop(sprintf("`at$%s` has the value %s, which is not a level of %s: %s.",
                     v, format(val), v, paste(lev, collapse = ", ")), call. = FALSE)
      }
      data[[v]] <- factor(rep(as.character(val), n), levels = lev)
    } else {
      if (!is.null(old) && (is.numeric(old) != is.numeric(val) ||
                            is.logical(old) != is.logical(val))) {
        stop(sprintf("`at$%s` must be %s, as %s is in the data, not %s.", v,
                     if (is.logical(old)) "logical" else if (is.numeric(old))
                       "numeric" else class(old)[1L], v, describe(val)),
             call. = FALSE)
      }
      data[[v]] <- rep(val, n)
    }
  }
  data
}

check_complete <- function(Z) {
  if (!anyNA(Z)) return(Z)
  bad <- !stats::complete.cases(Z)
  if (any(bad)) {
    stop(sprintf(paste0("`newdata` has missing covariate values in %d rows ",
                        "(the first is row %d); remove them before ",
                        "standardising."), sum(bad), which(bad)[1L]), call. = FALSE)
  }
  Z
}

# Population weights, normalised to sum to one: one per row, finite, of 0
# or more, not all 0, with a finite sum.
check_std_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1 / n, n))
  if (!is.numeric(weights) || length(weights) != n) {
    stop(sprintf(paste0("`weights` must be %d numbers, one per row of the ",
                        "population (`newdata`, or the fitted data), not %s."),
                 n, describe(weights)), call. = FALSE)
  }
  bad <- which(is.na(weights) | !is.finite(weights) | weights < 0)
  if (length(bad)) {
    stop(sprintf(paste0("`weights` must be finite and 0 or more, but %d %s not ",
                        "(first: row %d, weight %s)."), length(bad),
                 if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(weights[bad[1L]])), call. = FALSE)
  }
  total <- sum(as.double(weights))
  if (total == 0) stop("`weights` are all zero.", call. = FALSE)
  if (!is.finite(total)) {
    stop(sprintf(paste0("The sum of `weights` is not finite (the largest is %s): ",
                        "rescale them; only their ratios matter."),
                 format(max(weights))), call. = FALSE)
  }
  as.double(weights) / total
}

# One level: the estimate at each time (or probability) and its gradient,
# a k x p matrix (NULL without `gradient`). `tick`, when not NULL, is told
# the number of (row, time) cells done, for a progress bar.
standardised <- function(object, type, Z, w, times, p, gradient,
                         link = rp_link(object$scale), tick = NULL) {
  # A family whose types (or all of them) are standardised its own way.
  own <- rp_family_of(object)$standardised
  if (!is.null(own)) {
    r <- own(object, type, Z, w, times, p, gradient)
    if (!is.null(r)) return(r)
  }
  means <- means_of(object, Z, w, link, tick = tick)
  if (type == "quantile") return(standardised_quantile(object, Z, w, p, gradient, link, tick))
  mean_quantity(object, type, means, times, gradient)
}

# The standardised survival, cumulative hazard, density, hazard or
# restricted mean from `means(logt, density, gradient)`, which gives the
# mean survival S and density f over the population and their gradients
# (k x p); the same for every kind of fit.
mean_quantity <- function(object, type, means, times, gradient) {
  tr <- function(G) if (gradient) t(G) else NULL
  switch(type,
    surv = {
      m <- means(log(times), gradient = gradient)
      list(fit = m$S, G = tr(m$gS))
    },
    cumhaz = {
      m <- means(log(times), gradient = gradient)
      list(fit = -log(m$S), G = if (gradient) -t(m$gS) / m$S)
    },
    density = {
      m <- means(log(times), density = TRUE, gradient = gradient)
      list(fit = m$f, G = tr(m$gf))
    },
    hazard = {
      m <- means(log(times), density = TRUE, gradient = gradient)
      fit <- m$f / m$S
      # d(f / S) = (df - (f / S) dS) / S, without a division by f, which
      # is 0 where a cure model's hazard is.
      list(fit = fit, G = if (gradient) (t(m$gf) - t(m$gS) * fit) / m$S)
    },
    rmst = {
      q <- horizon_nodes(times, fit_knots(object))
      m <- means(q$u, gradient = gradient)
      list(fit = as.vector(crossprod(q$W, m$S)),
           G = if (gradient) crossprod(q$W, t(m$gS)))
    })
}

# Times at which the standardised survival is 1 - p: the increasing
# function (1 - p) - S(e^u) of u, solved by log_time_roots(); the gradient
# is that of the root by the implicit-function theorem.
standardised_quantile <- function(object, Z, w, p, gradient,
                                  link = rp_link(object$scale), tick = NULL) {
  k <- object$knots
  m <- length(p)
  target <- 1 - p
  means <- means_of(object, Z, w, link, tick = tick)
  u <- log_time_roots(function(x, rows) target[rows] - means(x, gradient = FALSE)$S,
                      function(x, rows) -means(x, slope = TRUE, gradient = FALSE)$dS_du,
                      m, k[1L], k[length(k)])
  fit <- exp(u)
  G <- NULL
  if (gradient) {
    # S(e^u; beta) = 1 - p gives du/dbeta = -(dS/dbeta) / (dS/du), and
    # d t / d beta = t du / dbeta.
    G <- matrix(NA_real_, m, n_par(object, link))
    ok <- which(!is.na(u))
    if (length(ok)) {
      mm <- means(u[ok], slope = TRUE)
      G[ok, ] <- -t(mm$gS) / mm$dS_du * fit[ok]
    }
  }
  list(fit = fit, G = G)
}

# The averages over the rows of Z (weights w) as a function of log times,
# with the output of grid_means(): the compiled population_means(), or, for
# a link with a parameter (the marginal survival of a frailty model), the
# averages of the per-row quantities of rp_evaluate().
means_of <- function(object, Z, w, link, tick = NULL) {
  if (!is.null(link$par)) {
    return(function(logt, density = FALSE, slope = FALSE, gradient = TRUE) {
      row_means(object, Z, w, logt, link, density, slope, gradient)
    })
  }
  function(logt, ...) population_means(object, Z, w, logt, tick = tick, ...)
}

# Weighted averages over the rows of Z at each log time, with the output of
# grid_means() (S, f, dS_du, gS, gf; gradients with a row for the link's
# parameter), one time at a time over chunks of rows.
row_means <- function(object, Z, w, logt, link, density = FALSE, slope = FALSE,
                      gradient = TRUE, chunk = 2^14) {
  k <- length(logt)
  P <- n_par(object, link)
  n <- nrow(Z)
  out <- list(S = numeric(k), f = if (density) numeric(k),
              dS_du = if (slope) numeric(k),
              gS = if (gradient) matrix(0, P, k),
              gf = if (gradient && density) matrix(0, P, k))
  par <- !is.null(link$par)
  for (j in seq_len(k)) {
    for (first in seq(1L, n, by = chunk)) {
      r <- first:min(n, first + chunk - 1L)
      ev <- rp_evaluate(object, Z[r, , drop = FALSE], rep(logt[j], length(r)),
                        deriv = density || slope, link = link)
      L <- ev$L
      wS <- w[r] * L$S
      out$S[j] <- out$S[j] + sum(wS)
      if (gradient) {
        out$gS[, j] <- out$gS[, j] - crossprod(with_par(ev$X * L$dH, L$dH_dpar), wS)
      }
      if (!density && !slope) next
      wf <- wS * ev$deta * exp(-logt[j]) * L$dH
      if (slope) out$dS_du[j] <- out$dS_du[j] - sum(wf) * exp(logt[j])
      if (!density) next
      out$f[j] <- out$f[j] + sum(wf)
      if (gradient) {
        dlog <- with_par(ev$dX / ev$deta + ev$X * (L$dlog_dH - L$dH),
                         if (par) L$dlog_dH_dpar - L$dH_dpar)
        out$gf[, j] <- out$gf[, j] + crossprod(dlog, wf)
      }
    }
  }
  out
}

# The long data frame of the levels `levels` of `grid`, one table of
# estimates per level.
standardise_table <- function(tabs, grid, levels, reference, contrast, type,
                              times, p, level, object) {
  k <- length(tabs[[1L]]$fit)
  parts <- lapply(seq_along(levels), function(j) {
    tb <- tabs[[j]]
    g <- grid[rep(levels[j], k), , drop = FALSE]
    x <- if (type %in% quantile_types) data.frame(p = p) else data.frame(time = times)
    cbind(g, x, estimate = tb$fit, std.error = tb$se.fit, conf.low = tb$lower,
          conf.high = tb$upper)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  ref_label <- NULL
  if (contrast != "none") {
    ref_label <- level_labels(grid[reference, , drop = FALSE])
    out$reference <- ref_label
  }
  result_frame(out, "rp_standardise", type = type, contrast = contrast,
               reference = ref_label, level = level, at = names(grid),
               relative = isTRUE(object$relative), time_var = time_variable(object))
}

#' @export
print.rp_standardise <- function(x, digits = 4L, ...) {
  cat(sprintf("%s, %s%% confidence limits\n", standardised_title(x),
              format(100 * (attr(x, "level") %||% 0.95))))
  shown <- unclass_df(x)
  shown$reference <- NULL
  print(shown, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @export
`[.rp_standardise` <- function(x, ...) keep_result_attributes(NextMethod(), x)

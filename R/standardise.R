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
#' natural scale for the life expectancies.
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
#' The average and its gradient are accumulated over chunks of rows and
#' blocks of times, never held for all rows and times at once; the spline
#' parts of the linear predictor are shared by all rows, so the gradient
#' needs only sums over rows and one cross-product with the covariate
#' matrix. Time grows with the number of rows times the number of times
#' (for `"rmst"`, of quadrature nodes, which a few hundred horizons share),
#' and a million rows at a hundred times take seconds: a few on the hazard
#' and odds scales, about three times as long on the normal scale, whose
#' survival function is dearer to evaluate.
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
#'   `"quantile"` or `"density"`; see Types. For a relative-survival fit
#'   also `"expected"`, `"allcause"`, `"crude_disease"`, `"crude_other"`,
#'   `"lifeexp"`, `"lifeexp_expected"` and `"lel"`; see Registry measures.
#' @param times Positive times (horizons for `"rmst"`; for the life
#'   expectancies the times from which they are measured, 0 or more); not
#'   used by `"quantile"`.
#' @param p Probabilities strictly between 0 and 1 for `"quantile"`.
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
#' @param ratetable,rmap,ratetable_scale,threads For the registry measures,
#'   as in [predict.rp_fit()]: the life table (by default the fit's) and the
#'   mapping of the population's variables onto it, and the threads of the
#'   walk through it.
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
#'                      times = seq(0.25, 12, by = 0.25))
#' plot(st)
#' rp_standardise(fit, at = list(hormon = c(0, 1)), times = c(5, 10),
#'                contrast = "difference")
#' rp_standardise(fit, at = list(hormon = c(0, 1)), type = "rmst", times = 10,
#'                contrast = "difference")
#' rp_standardise(fit, at = list(hormon = c(0, 1)), type = "quantile")
#' # Standardised to the age distribution of the treated
#' treated <- subset(rot, hormon == 1)
#' rp_standardise(fit, newdata = treated, at = list(hormon = c(0, 1)),
#'                times = 5, contrast = "ratio")
#'
#' # Registry measures of an excess-hazard fit with a life table
#' lu <- transform(lung, dx = as.Date("1975-01-01") + 10 * seq_along(age),
#'                 years = time / 365.25)
#' rel <- rp_fit(Surv(years, status) ~ age, data = lu, df = 3,
#'               ratetable = survexp.us, ratetable_scale = 365.25,
#'               rmap = list(age = age * 365.25, sex = sex, year = dx),
#'               threads = 1)
#' rp_standardise(rel, type = "crude_disease", times = c(0.5, 1, 2), threads = 1)
#' rp_standardise(rel, type = "lel", times = 0, threads = 1)
#' # Age-standardised all-cause survival (ICSS standard 2)
#' rp_standardise(rel, type = "allcause", times = 1,
#'                weights = icss_weights(lu$age, standard = 2), threads = 1)
#' @export
rp_standardise <- function(object, newdata, at = NULL,
                           type = c("surv", "hazard", "cumhaz", "rmst",
                                    "quantile", "density", "expected",
                                    "allcause", "crude_disease", "crude_other",
                                    "lifeexp", "lifeexp_expected", "lel"),
                           times, p = 0.5,
                           contrast = c("none", "difference", "ratio"),
                           reference = 1, weights = NULL, level = 0.95,
                           ratetable = NULL, rmap, ratetable_scale,
                           threads = NULL) {
  check_rp_fit(object)
  type <- match_choice(type, standardise_types, "type", partial = FALSE)
  check_measure_args(type, !is.null(ratetable), !missing(rmap), !missing(ratetable_scale))
  life <- if (type %in% measure_types) {
    life <- measure_life(object, type, ratetable, if (!missing(rmap)) substitute(rmap),
                         if (!missing(ratetable_scale)) ratetable_scale)
    life$threads <- resolve_threads(threads)
    life
  }
  contrast <- match_choice(contrast, c("none", "difference", "ratio"), "contrast",
                           partial = FALSE)
  check_level(level)
  if (type == "quantile") {
    if (!missing(times)) {
      stop(paste0('`times` is not used when type = "quantile": give the ',
                  "probabilities in `p`."), call. = FALSE)
    }
    check_probs(p)
    times <- NULL
  } else {
    if (!missing(p)) {
      stop(sprintf('`p` is used only when type = "quantile", not "%s".', type),
           call. = FALSE)
    }
    if (missing(times)) {
      stop(sprintf("`times` is missing: give the times%s to standardise at.",
                   if (type == "rmst") " (horizons)" else ""), call. = FALSE)
    }
    check_times(times, type)
  }
  grid <- at_grid(object, at)
  nlev <- nrow(grid)
  if (contrast != "none") {
    if (nlev < 2L) {
      stop(paste0("A contrast needs at least two levels: give `at` with two ",
                  "or more values, such as list(hormon = c(0, 1))."), call. = FALSE)
    }
    reference <- check_whole(reference, "reference", 1)
    if (reference > nlev) {
      stop(sprintf("`reference` must be the number of a level, at most %d, not %d.",
                   nlev, reference), call. = FALSE)
    }
  }
  V <- usable_vcov(object)
  fitted_rows <- missing(newdata) || is.null(newdata)
  pop <- population(object, if (!fitted_rows) newdata)
  if (fitted_rows && is.null(weights) && !is.null(object$weights)) {
    # A weighted fit describes the weighted sample: its case weights are
    # the default population weights of the fitted data.
    weights <- object$weights
  }
  w <- check_std_weights(weights, pop$n)
  est <- if (!is.null(life)) {
    Zs <- lapply(seq_len(nlev), function(l) pop$Z_at(grid[l, , drop = FALSE]))
    coords <- standardise_coords(object, life, if (!fitted_rows) as_newdata(newdata),
                                 grid, parent.frame())
    standardised_measure(object, type, Zs, coords, w, times, !is.null(V), life)
  } else {
    lapply(seq_len(nlev), function(l) {
      Z <- pop$Z_at(grid[l, , drop = FALSE])
      standardised(object, type, Z, w, times, p, gradient = !is.null(V))
    })
  }
  if (type == "quantile") {
    quantile_warnings(unlist(lapply(est, `[[`, "fit")), last_event_time(object),
                      "standardised quantiles")
  }
  levels <- seq_len(nlev)
  trans <- if (!is.null(life)) measure_trans(type) else
    switch(type, surv = "cloglog", "log")
  if (contrast != "none") {
    levels <- setdiff(levels, reference)
    est <- lapply(est[levels], level_contrast, ref = est[[reference]], contrast)
    trans <- if (contrast == "difference") "identity" else "log"
  }
  z <- level_quantile(level)
  tabs <- lapply(est, function(e) interval_table(e$fit, e$G, V, trans, z))
  standardise_table(tabs, grid, levels, reference, contrast, type, times, p,
                    level, object)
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
                       measure_types)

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
  vars <- all.vars(stats::delete.response(object$terms))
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
  if (!length(attr(Terms, "term.labels"))) {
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
# a k x p matrix (NULL without `gradient`).
standardised <- function(object, type, Z, w, times, p, gradient) {
  tr <- function(G) if (gradient) t(G) else NULL
  switch(type,
    surv = {
      m <- grid_means(object, Z, w, log(times), gradient = gradient)
      list(fit = m$S, G = tr(m$gS))
    },
    cumhaz = {
      m <- grid_means(object, Z, w, log(times), gradient = gradient)
      list(fit = -log(m$S), G = if (gradient) -t(m$gS) / m$S)
    },
    density = {
      m <- grid_means(object, Z, w, log(times), density = TRUE, gradient = gradient)
      list(fit = m$f, G = tr(m$gf))
    },
    hazard = {
      m <- grid_means(object, Z, w, log(times), density = TRUE, gradient = gradient)
      fit <- m$f / m$S
      list(fit = fit, G = if (gradient) {
        t(m$gf) / m$f * fit - t(m$gS) / m$S * fit
      })
    },
    rmst = {
      q <- horizon_nodes(times, fit_knots(object))
      m <- grid_means(object, Z, w, q$u, gradient = gradient)
      list(fit = as.vector(crossprod(q$W, m$S)),
           G = if (gradient) crossprod(q$W, t(m$gS)))
    },
    quantile = standardised_quantile(object, Z, w, p, gradient))
}

# Times at which the standardised survival is 1 - p: the increasing
# function (1 - p) - S(e^u) of u, solved by log_time_roots(); the gradient
# is that of the root by the implicit-function theorem.
standardised_quantile <- function(object, Z, w, p, gradient) {
  k <- object$knots
  m <- length(p)
  target <- 1 - p
  # The row parts are shared by the steps of the search.
  pop <- grid_rows(object, Z, w, need_M = TRUE, chunk = max(2^12, floor(2^18 / m)))
  means <- function(u, ...) grid_means(object, Z, w, u, rows = pop, ...)
  u <- log_time_roots(function(x, rows) target[rows] - means(x, gradient = FALSE)$S,
                      function(x, rows) -means(x, slope = TRUE, gradient = FALSE)$dS_du,
                      m, k[1L], k[length(k)])
  fit <- exp(u)
  G <- NULL
  if (gradient) {
    # S(e^u; beta) = 1 - p gives du/dbeta = -(dS/dbeta) / (dS/du), and
    # d t / d beta = t du / dbeta.
    G <- matrix(NA_real_, m, length(object$coefficients))
    ok <- which(!is.na(u))
    if (length(ok)) {
      mm <- means(u[ok], slope = TRUE)
      G[ok, ] <- -t(mm$gS) / mm$dS_du * fit[ok]
    }
  }
  list(fit = fit, G = G)
}

# The long data frame of the levels `levels` of `grid`, one table of
# estimates per level.
standardise_table <- function(tabs, grid, levels, reference, contrast, type,
                              times, p, level, object) {
  k <- length(tabs[[1L]]$fit)
  parts <- lapply(seq_along(levels), function(j) {
    tb <- tabs[[j]]
    g <- grid[rep(levels[j], k), , drop = FALSE]
    x <- if (type == "quantile") data.frame(p = p) else data.frame(time = times)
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

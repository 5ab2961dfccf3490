# Predictions from fitted Royston-Parmar models.
#
# Everything is a function of the linear predictor eta = X beta and its
# derivative in log time eta' = dX beta, with X and dX built by rp_design()
# at the requested (row, time) pairs. Standard errors are by the delta
# method, G V G' with G the gradient of the transformed prediction with
# respect to beta; every gradient below is analytic.

#' Predictions from a fitted Royston-Parmar model
#'
#' Survival, cumulative hazard, hazard, density, linear predictor,
#' restricted mean survival time and survival-time quantiles for new or
#' fitted covariate values, with delta-method standard errors and
#' confidence intervals.
#'
#' @section Times:
#' With `times`, every row of `newdata` is predicted at every time and the
#' result is a matrix with one row per row of `newdata` and one column per
#' time. Without `times` (or with `times = NULL`), each row is predicted at
#' its own exit time, read from the time of the response of the model (which
#' `newdata` must then contain: `time` of `Surv(time, event)`, `stop` of
#' `Surv(start, stop, event)`; the event indicator is not needed), and the
#' result is a vector; the cure proportion (`"cure"`), which does not depend
#' on the time, needs no time. Predictions are unconditional on delayed entry: `"surv"` is
#' \eqn{S(t)}, not \eqn{S(t)/S(t_0)}, unless `start` is given (see
#' below). Beyond the boundary knots the spline is linear in log time, so
#' predictions outside the range of the observed times
#' (`object$time_range`) are extrapolations.
#'
#' @section Given survival to a time:
#' With `start` = \eqn{s}, predictions are conditional on survival to
#' \eqn{s}, as `summary(start = )` of flexsurv: `"surv"` is
#' \eqn{S(t)/S(s)}, `"cumhaz"` \eqn{H(t) - H(s)}, `"density"`
#' \eqn{f(t)/S(s)}, `"hazard"` is unchanged, `"rmst"` is the mean time lived
#' between \eqn{s} and the horizon \eqn{\tau} given survival to \eqn{s},
#' \eqn{\int_s^\tau S(t)/S(s)\,dt}, and `"quantile"` the time
#' \eqn{t_p} (counted from 0, not from \eqn{s}) with
#' \eqn{S(t_p)/S(s) = 1 - p}. This is the survival of people alive at
#' \eqn{s}: on an age time scale, survival from an age of entry. The times
#' must not be before their start. The standard errors are by the delta
#' method with the gradient of the conditional quantity, the intervals on
#' the same scales as without `start` (the log of \eqn{H(t) - H(s)} for
#' `"surv"` and `"cumhaz"`).
#'
#' @section Types:
#' \describe{
#' \item{`"surv"`}{\eqn{S(t)}.}
#' \item{`"cumhaz"`}{\eqn{H(t) = -\log S(t)}.}
#' \item{`"hazard"`}{\eqn{h(t) = (\eta'/t)\, dH/d\eta}, with \eqn{\eta'} the
#'   derivative of \eqn{\eta} in log time.}
#' \item{`"density"`}{\eqn{f(t) = h(t) S(t)}.}
#' \item{`"lp"`}{The linear predictor \eqn{\eta(t)}, which depends on time
#'   through the spline.}
#' \item{`"rmst"`}{Restricted mean survival time
#'   \eqn{\int_0^\tau S(t)\,dt} up to each horizon \eqn{\tau} in `times`
#'   (or each row's own time). The integral is taken in log time,
#'   \eqn{\int S(e^u) e^u du}, by 16-point Gauss-Legendre rules on panels
#'   of width at most 1.5 between the lowest knot (or \eqn{\tau}, if it is
#'   lower) and \eqn{\tau}, cut at the knots; below, where the linear
#'   predictor is linear in log time and the integrand falls off like
#'   \eqn{e^u}, on panels whose widths double downwards, to
#'   \eqn{\log\tau - 20} (or the lowest knot, if that is lower still);
#'   below that, \eqn{S} is taken as constant. With `start`, the integral
#'   runs from the start, on the same panels. The relative error is below
#'   1e-8 for the models in the tests.}
#' \item{`"quantile"`}{The time \eqn{t_p} with \eqn{S(t_p) = 1 - p} for each
#'   probability in `p` (the median by default), found by safeguarded
#'   Newton steps on \eqn{\log t}; the result is a matrix with one column
#'   per probability. `NA` (with a warning) where no such time exists
#'   within \eqn{e^{\pm 50}} of the boundary knots. A quantile beyond the
#'   last event time is an extrapolation of the spline, which a warning
#'   says.}
#' }
#'
#' @section Cure models:
#' For a fit with `cure = TRUE` (non-mixture) or `cure = "mixture"` (see
#' [rp_fit()]), every type above is of the whole population of the
#' covariate pattern, cured and uncured: for the mixture model \eqn{S(t) =
#' \pi + (1 - \pi) S_u(t)}, and `"lp"` is the linear predictor of the
#' uncured. The types of cure models only:
#' \describe{
#' \item{`"cure"`}{The cure proportion \eqn{\pi} (it does not depend on
#'   the time); its interval is taken on the scale on which it is linear in
#'   the coefficients: \eqn{\log(-\log\pi)} for the non-mixture model,
#'   the logit for the mixture model.}
#' \item{`"surv_uncured"`}{The survival of the uncured, \eqn{S_u(t) =
#'   (S(t) - \pi) / (1 - \pi)}; in the non-mixture model it is exactly 0
#'   from the last knot on. Interval on the log cumulative hazard scale.}
#' \item{`"quantile_uncured"`}{The time by which a proportion `p` of the
#'   uncured has died, \eqn{S_u(t_p) = 1 - p}, as `"quantile"` finds its
#'   times.}
#' \item{`"cure_conditional"`}{The probability of being cured given
#'   survival to \eqn{t}, \eqn{\pi / S(t)}, which rises to 1 (in the
#'   non-mixture model, from the last knot on). Interval on the logit
#'   scale.}
#' }
#' With a background hazard these are of net survival: the proportion
#' "statistically cured", whose mortality is that of the population. `start`
#' does not apply to them. A quantile with \eqn{1 - p \le \pi} does not
#' exist (survival levels off at \eqn{\pi}) and is `NA`, with a warning.
#'
#' @section Relative survival:
#' For an excess-hazard model (a fit with `bhazard`), every type describes
#' the excess part: `"surv"` is net (relative) survival, `"cumhaz"`,
#' `"hazard"` and `"density"` the excess cumulative hazard, excess hazard
#' and the corresponding density, `"rmst"` the restricted mean of net
#' survival and `"quantile"` its quantiles. The expected hazard is not added.
#' For a shared frailty model with a background hazard the frailty
#' multiplies the excess hazard: `frailty = "conditional"` gives the net
#' survival of a cluster with frailty 1, `"marginal"` the net survival
#' averaged over the frailty; the registry measures below are available
#' for frailty 1 only.
#'
#' @section Registry measures:
#' For an excess-hazard fit with a life table (`rp_fit(ratetable = , rmap =
#' )`, or a fit with `bhazard` given `ratetable` and `rmap` here), with
#' \eqn{S^*(t)} the expected survival of a person of the same age, sex and
#' calendar time in the general population (following age and calendar time
#' over follow-up through the table's cells, as [survival::survexp()]
#' does), \eqn{h^*} the table's rate, \eqn{R(t)} the model's net survival
#' and \eqn{\lambda(t)} its excess hazard:
#' \describe{
#' \item{`"expected"`}{\eqn{S^*(t)}.}
#' \item{`"allcause"`}{All-cause survival \eqn{S^*(t) R(t)}.}
#' \item{`"crude_disease"`}{The crude probability of death from the disease
#'   by \eqn{t}, \eqn{\int_0^t S^*(u) R(u) \lambda(u)\,du}.}
#' \item{`"crude_other"`}{The crude probability of death from other causes,
#'   \eqn{\int_0^t S^*(u) R(u) h^*(u)\,du}, computed as \eqn{1 - S^*R(t)}
#'   minus the crude probability of death from the disease, so that the
#'   three add up to one.}
#' \item{`"lifeexp"`}{The life expectancy of the patients alive at each time
#'   of `times` (which may be 0, the time of diagnosis): \eqn{\int_t^T
#'   S^*(u) R(u)\,du / (S^*(t) R(t))}, with \eqn{T} the time at which the
#'   patient reaches the end of the table's ages (106 years for a table whose
#'   last age is 105); rows already past it have 0.}
#' \item{`"lifeexp_expected"`}{The same of the matched population,
#'   \eqn{\int_t^T S^*(u)\,du / S^*(t)}.}
#' \item{`"lel"`}{The loss in life expectancy, `"lifeexp_expected"` minus
#'   `"lifeexp"`.}
#' }
#' The life expectancies integrate far beyond the follow-up of the data:
#' there the net survival is an extrapolation of the model (the spline is
#' linear in log time beyond its last knot), and the expected survival uses
#' the table's last calendar year for later years. The integrals are taken
#' in log time by the quadrature of `"rmst"`; the expected survival has kinks
#' at the boundaries of the table's cells, which bound their accuracy at a
#' few 1e-6 in a probability and 3e-4 relative in a life expectancy for a
#' table of one-year cells. With `start`, `"expected"`, `"allcause"` and the
#' crude probabilities are those of the patients alive at `start`
#' (\eqn{S^*(t)/S^*(s)}, and so on); the life expectancies are conditional
#' on survival to `times` already and take no `start`. The standard errors
#' take the life table as known: `"expected"` and `"lifeexp_expected"` have
#' none (0); the intervals are on the log cumulative hazard scale for
#' `"expected"` and `"allcause"`, the logit scale for the crude
#' probabilities and the natural scale for the life expectancies.
#'
#' Every measure takes cure models (`cure` of [rp_fit()]) too, with their
#' net survival and excess hazard: for the mixture model \eqn{R = \pi + (1 -
#' \pi) S_u} and \eqn{\lambda = (1 - \pi) f_u / R}, with \eqn{f_u} the
#' density of the uncured, and covariates of `cure_formula` in the rows;
#' for the non-mixture model the spline that is constant from the last knot
#' on, where \eqn{\lambda = 0}. The standard errors are in all the
#' coefficients, those of the cure proportion included.
#'
#' @section Standard errors:
#' With `se.fit = TRUE` the result is a list of `fit`, `se.fit` (the
#' delta-method standard error of `fit` itself), `lower` and `upper`. A fit
#' without a usable variance matrix (a Hessian that was not positive
#' definite) gives its estimates with `NA` standard errors and limits, and
#' a warning that says why, as [rp_contrast()] and [rp_standardise()] do. The
#' intervals are computed on a scale that keeps them in range and then
#' transformed back: the log cumulative hazard for `"surv"` and `"cumhaz"`;
#' the log for `"hazard"`, `"density"` and `"rmst"`; log time for
#' `"quantile"`; `"lp"` directly. The gradients are analytic: for `"rmst"`
#' the integral of the gradient of \eqn{S}, by the same quadrature; for
#' `"quantile"` the implicit-function derivative
#' \eqn{d\log t_p/d\beta = -X(t_p) / \eta'(t_p)}.
#'
#' @param object A fit from [rp_fit()].
#' @param newdata A data frame with the covariates of the model (and, when
#'   `times` is missing, the variables of the exit time of the response:
#'   `time` of `Surv(time, event)`, `stop` of `Surv(start, stop, event)`, the
#'   whole response of an interval-censored fit; no event indicator, and
#'   for `type = "cure"` no time either). Factor levels are matched
#'   by name, in any order, and must be levels of the fit. Missing or
#'   `NULL`: the rows the model was fitted to, from the model frame kept
#'   with the fit (see `model` in [rp_fit()]), so the data of the call may
#'   have changed or gone since; rows that [stats::na.exclude()] left out of
#'   the fit come back as `NA`.
#' @param type The quantity to predict: `"surv"` (default), `"cumhaz"`,
#'   `"hazard"`, `"density"`, `"lp"`, `"rmst"` or `"quantile"`; for cure
#'   models also `"cure"`, `"surv_uncured"`, `"quantile_uncured"` and
#'   `"cure_conditional"` (see Cure models); for a relative-survival fit one
#'   of the registry measures `"expected"`, `"allcause"`, `"crude_disease"`,
#'   `"crude_other"`, `"lifeexp"`, `"lifeexp_expected"` and `"lel"` (see
#'   Registry measures).
#' @param times Positive times (horizons for `"rmst"`; for the life
#'   expectancies the times from which they are measured, 0 or more).
#'   Missing or `NULL`: each row's own exit time (for `"cure"`, which does
#'   not depend on the time, one value per row). Not used by `"quantile"` and
#'   `"quantile_uncured"`.
#' @param p Probabilities strictly between 0 and 1 for `"quantile"` and
#'   `"quantile_uncured"`; default 0.5 (the median). Only for those.
#' @param se.fit If `TRUE`, also standard errors and confidence limits.
#' @param level Confidence level of the limits; default 0.95.
#' @param start Condition on survival to this time: one time for all rows,
#'   or one per row of `newdata` (of the fitted data when `newdata` is
#'   missing, where under [stats::na.exclude()] one per row of the original
#'   data also works, those of the rows left out being ignored); default 0,
#'   unconditional. Not for `type = "lp"`.
#' @param ratetable,rmap,ratetable_scale For the registry measures: a life
#'   table and the mapping of the variables of `newdata` (or of the fitted
#'   data) onto its dimensions, as in [rp_fit()]. By default those of a fit
#'   with a life table; for a fit with `bhazard` give `ratetable` and `rmap`
#'   (the fitted rows then need the variables of `rmap` in the model, or give
#'   `newdata`). `ratetable_scale` defaults to the fit's, else 365.241.
#' @param threads Number of threads of every compiled routine of the
#'   prediction (the restricted means, the standard errors, the walk through
#'   the life table of the registry measures): `NULL` (default) for
#'   `getOption("tavrel.threads")`, else RcppParallel's setting; see
#'   [rp_threads()].
#' @param format `"wide"` (default) for the vectors and matrices described
#'   under Value, `"long"` for one data frame with a row per prediction.
#' @param frailty For a shared frailty model (a `frailty()` term of
#'   [rp_fit()]): `"conditional"` (default) for the predictions of a
#'   cluster with frailty 1 (random effect 0), `"marginal"` for those
#'   averaged over the frailty distribution, the population-averaged
#'   survival \eqn{E[S(t \mid Z)]}; their standard errors include the
#'   variance of the estimated frailty variance. The same for other fits.
#' @param ... Not used; any argument here is an error.
#' @return Without `se.fit`, a vector (no `times`) or a matrix (with
#'   `times`, or `type = "quantile"`); rows that have missing covariates or
#'   times give `NA`. With `se.fit = TRUE`, a list of `fit`, `se.fit`,
#'   `lower` and `upper`, each of that shape.
#'
#'   With `format = "long"`, a data frame with one row per row of `newdata`
#'   (or of the fitted data) and time, ordered by row and then time:
#'   `row` (the integer row number in `newdata`), `time` (the requested
#'   time, or the row's own exit time; for `"quantile"` the column `p` holds
#'   the probability instead), `estimate`, `std.error`, `conf.low` and
#'   `conf.high` (`NA` without `se.fit = TRUE`). [rp_contrast()] with
#'   `format = "long"` has the same columns in the same order. It suits
#'   ggplot2 and merges back onto `newdata` by `row`.
#' @seealso [rp_fit()], [plot.rp_fit()].
#' @examples
#' library(survival)
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = lung, df = 3,
#'               threads = 1)
#' nd <- data.frame(age = c(50, 70), sex = c(1, 2))
#' predict(fit, nd, times = c(180, 365, 730))
#' predict(fit, nd, type = "hazard", times = 365, se.fit = TRUE)
#' predict(fit, nd, type = "rmst", times = 730)
#' predict(fit, nd, type = "quantile", p = c(0.25, 0.5))
#' predict(fit, nd, times = c(180, 365), se.fit = TRUE, format = "long")
#' head(predict(fit))   # each patient at his or her own time
#' # Survival to 2 years of those alive at 1 year
#' predict(fit, nd, times = 730, start = 365, se.fit = TRUE)
#'
#' # Registry measures of an excess-hazard fit with a life table
#' lu <- transform(lung, dx = as.Date("1975-01-01") + 10 * seq_along(age),
#'                 years = time / 365.25)
#' rel <- rp_fit(Surv(years, status) ~ age, data = lu, df = 3,
#'               ratetable = survexp.us, ratetable_scale = 365.25,
#'               rmap = list(age = age * 365.25, sex = sex, year = dx),
#'               threads = 1)
#' pt <- data.frame(age = c(50, 70), sex = 1, dx = as.Date("1980-06-01"))
#' predict(rel, pt, type = "allcause", times = c(1, 2), threads = 1)
#' predict(rel, pt, type = "crude_disease", times = 2, se.fit = TRUE, threads = 1)
#' predict(rel, pt, type = "lel", times = 0, se.fit = TRUE, threads = 1)
#' @importFrom stats predict
#' @export
predict.rp_fit <- function(object, newdata,
                           type = c("surv", "cumhaz", "hazard", "density",
                                    "lp", "rmst", "quantile", "cure",
                                    "surv_uncured", "quantile_uncured",
                                    "cure_conditional", "expected",
                                    "allcause", "crude_disease", "crude_other",
                                    "lifeexp", "lifeexp_expected", "lel"),
                           times, p = 0.5, se.fit = FALSE, level = 0.95,
                           start = 0, format = c("wide", "long"),
                           frailty = c("conditional", "marginal"),
                           ratetable = NULL, rmap, ratetable_scale,
                           threads = NULL, ...) {
  check_no_dots(list(...), "predict() for rp_fit objects")
  warn_fit_problem(object, "predict()")
  threads <- resolve_threads(threads)
  type <- match_choice(type, predict_types, "type", partial = FALSE)
  frailty <- match_choice(frailty, frailty_choices, "frailty", partial = FALSE)
  check_frailty_measure(object, type, frailty)
  measure <- type %in% measure_types
  # The registry measures use the conditional model (see check_frailty_measure()).
  link <- prediction_link(object, if (measure) "conditional" else frailty)
  check_measure_args(type, !is.null(ratetable), !missing(rmap), !missing(ratetable_scale))
  check_flag(se.fit, "se.fit")
  check_level(level)
  format <- match_choice(format, c("wide", "long"), "format", partial = FALSE)
  # `times = NULL` is no times.
  times_given <- !missing(times) && !is.null(times)
  check_times_or_p(type, if (times_given) times, p, missing(p))
  conditional <- !missing(start) && check_start(start, type)
  check_cure_type(object, type, conditional)
  fitted_rows <- missing(newdata) || is.null(newdata)
  own_times <- !times_given && !type %in% quantile_types
  # The cure proportion does not depend on the time: without `times`, one
  # per row, and no exit times are read.
  timeless <- own_times && type == "cure"
  nd <- prediction_data(object, if (!fitted_rows) newdata,
                        need_time = own_times && !timeless)
  n <- nrow(nd$Z)
  life <- if (measure) {
    prediction_life(object, type, ratetable,
                    if (!missing(rmap)) rmap_argument(substitute(rmap), parent.frame()),
                    if (!missing(ratetable_scale)) ratetable_scale,
                    if (!fitted_rows) newdata, n, threads, parent.frame())
  }
  start <- if (conditional) start_per_row(start, n, object, fitted_rows)
  V <- if (se.fit) prediction_vcov(object, link)
  at <- if (timeless) rep(1, n) else if (own_times) nd$time else
    if (type %in% quantile_types) p else times
  k <- if (own_times) 1L else length(at)
  rows <- rep(seq_len(n), times = k)
  at_points <- if (own_times) at else rep(at, each = n)
  check_after_start(if (!type %in% quantile_types) at_points, start[rows])
  res <- predict_points(object, type, nd$Z, rows, at_points, V,
                        level_quantile(level), start[rows], link = link,
                        life = life, threads = threads)
  res <- shape_predictions(res, n, if (!own_times) at, nd$row_names)
  # The rows that na.exclude() left out of the fit come back as NA.
  if (fitted_rows) res <- lapply(res, stats::napredict, omit = object$na.action)
  if (format == "long") {
    if (timeless) at <- rep(NA_real_, n)
    if (own_times && fitted_rows) at <- stats::napredict(object$na.action, at)
    return(long_estimates(res, at, if (type %in% quantile_types) "p" else "time",
                          own_times))
  }
  if (se.fit) res else res$fit
}

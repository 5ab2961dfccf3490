# Tidy summaries of fits, in the conventions of the broom package: one row
# per coefficient (tidy), one row per model (glance) and one row per
# observation, or per observation and time (augment). The generics come from
# the lightweight `generics` package, which broom re-exports, so
# `broom::tidy(fit)` finds these methods without tavrel attaching broom.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' Tidy summaries of a fitted Royston-Parmar model
#'
#' `tidy()`, `glance()` and `augment()` for fits from [rp_fit()], with the
#' column names of the broom package. They are methods of the generics of
#' the `generics` package (re-exported here), so `broom::tidy(fit)` works
#' too.
#'
#' @section tidy():
#' One row per coefficient, in the order of `coef(fit)`: `term`, `role`
#' (`"intercept"`, `"spline"` for the baseline spline terms `rcs1`, ...,
#' `"covariate"` for the columns of the covariate model matrix, `"tvc"` for
#' the time-varying terms `x:rcs1`, ..., `"cure"` for the coefficients of
#' logit(cure proportion) of a mixture cure model, `cure:(Intercept)`, ...),
#' `estimate`, `std.error`,
#' `statistic` (the Wald z), `p.value`, and with `conf.int = TRUE` the Wald
#' limits `conf.low` and `conf.high`. With `exponentiate = TRUE` the
#' estimates and the limits are exponentiated, and `std.error` stays on the
#' coefficient scale, as broom does. exp(coef) of a covariate without a
#' time-varying effect is a hazard ratio on the `"hazard"` scale and an odds
#' ratio on the `"odds"` scale; on the `"normal"` scale it is not a ratio
#' and `exponentiate = TRUE` warns. A frailty model has one more row, of
#' role `"frailty"`: the log frailty variance with its standard error (the
#' variance with `exponentiate = TRUE`), and `statistic` and `p.value` `NA`,
#' as broom.mixed gives variance components: no frailty is a variance of 0,
#' on the boundary of the parameter space, where a Wald test of the log
#' variance has no null value. The likelihood-ratio test against no frailty
#' is in `glance()`.
#'
#' @section glance():
#' One row: `nobs` (observations), `nevent` (events), `df` (the estimated
#' parameters, as the `df` of [logLik()]: the coefficients and a frailty
#' variance),
#' `logLik` (on the time scale, as [logLik()]), `AIC`, `BIC` (with the
#' number of observations), `scale`, `spline.df` (degrees of freedom of the
#' baseline spline), `converged` (the optimiser converged: `$convergence$code
#' == 0`; a fit that did not converge also warns when its estimates are
#' used, see [rp_fit()]) and `iter` (its iterations). A frailty model adds
#' `statistic.frailty` and `p.value.frailty`, the likelihood-ratio test
#' against the model without frailty, whose p-value is from the 50:50
#' mixture of \eqn{\chi^2_0} and \eqn{\chi^2_1} (as broom's `glance()` of
#' a Cox model has its likelihood-ratio test in `statistic.log` and
#' `p.value.log`).
#'
#' @section augment():
#' The rows of `newdata`, or, without `newdata`, of `data` (by default the
#' model frame rebuilt from the fit), with the prediction `.fitted` of type
#' `type.predict` from [predict.rp_fit()], and with `se_fit = TRUE` its
#' standard error `.se.fit` and the confidence limits `.lower` and `.upper`
#' (computed on a transformed scale as [predict.rp_fit()] says, so they are
#' not `.fitted` plus or minus a multiple of `.se.fit`). Without `times`,
#' each row is predicted at its own exit time (`newdata` then needs the
#' response variables). With `times`, every row is predicted at every time
#' and the result is long: one row per row of the data and time, in that
#' order, with the time in the column `.time`. For `type.predict =
#' "quantile"` the probabilities of `p` take the place of the times, in the
#' column `.p`.
#'
#' Augmenting the fitted data adds `.resid`, the residuals of type
#' `type.residuals` ([residuals()][rp_fit-residuals]). `data` may have the rows of the
#' fit or all the rows of the original data: rows that [stats::na.omit()]
#' left out of the fit are dropped, and rows that [stats::na.exclude()] left
#' out are kept with `NA` predictions.
#'
#' @param x A fit from [rp_fit()].
#' @param conf.int If `TRUE`, add Wald confidence limits.
#' @param conf.level Confidence level of the limits; default 0.95.
#' @param exponentiate If `TRUE`, exponentiate the estimates and the limits.
#' @param data For `augment()`, the data the model was fitted to; by
#'   default the model frame kept with the fit.
#' @param newdata For `augment()`, a data frame of new rows to predict.
#' @param type.predict Type of prediction, one of the types of
#'   [predict.rp_fit()]: `"surv"` (default), `"cumhaz"`, `"hazard"`,
#'   `"density"`, `"lp"`, `"rmst"` or `"quantile"`.
#' @param type.residuals Type of residual for the fitted data, as
#'   [residuals()][rp_fit-residuals]; default `"martingale"`, or none for a
#'   relative-survival fit (whose martingale residuals are not defined).
#' @param times Times of the predictions (horizons for `"rmst"`); default:
#'   each row's own exit time.
#' @param se_fit If `TRUE`, add standard errors and confidence limits.
#' @param ... For `augment()`, `p` for `type.predict = "quantile"`; unused
#'   otherwise.
#' @return A data frame.
#' @seealso [predict.rp_fit()] with `format = "long"`, [residuals()][rp_fit-residuals].
#' @examples
#' library(survival)
#' d <- transform(lung, sex = factor(sex, 1:2, c("male", "female")))
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = d, threads = 1)
#' tidy(fit, conf.int = TRUE, exponentiate = TRUE)
#' glance(fit)
#' head(augment(fit, type.predict = "surv"))
#' augment(fit, newdata = data.frame(age = 60, sex = c("male", "female")),
#'         times = c(180, 365), se_fit = TRUE)
#' @name rp_fit-tidiers
NULL

#' @rdname rp_fit-tidiers
#' @export
tidy.rp_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                        exponentiate = FALSE, ...) {
  check_flag(conf.int, "conf.int")
  check_level(conf.level, "conf.level")
  check_flag(exponentiate, "exponentiate")
  warn_fit_problem(x, "tidy()")
  beta <- x$coefficients
  se <- sqrt(diag(x$var))
  z <- beta / se
  out <- data.frame(term = names(beta), role = x$basis$role,
                    estimate = unname(beta), std.error = unname(se),
                    statistic = unname(z),
                    p.value = unname(2 * stats::pnorm(-abs(z))),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    q <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  if (exponentiate) {
    if (is.null(ratio_label(x$scale))) {
      warning(paste0("On the normal scale exp(coef) is not a ratio of hazards ",
                     "or odds; the coefficients shift the probit of the failure ",
                     "probability."), call. = FALSE)
    }
    cols <- intersect(c("estimate", "conf.low", "conf.high"), names(out))
    out[cols] <- lapply(out[cols], exp)
  }
  # A frailty model's variance, on the log scale, in a row of its own.
  rbind(out, frailty_tidy_row(x, conf.int, conf.level, exponentiate))
}

#' @rdname rp_fit-tidiers
#' @export
glance.rp_fit <- function(x, ...) {
  ll <- stats::logLik(x)
  out <- data.frame(nobs = x$n, nevent = x$events, df = as.integer(attr(ll, "df")),
                    logLik = as.numeric(ll), AIC = stats::AIC(ll),
                    BIC = stats::BIC(ll), scale = x$scale, spline.df = x$df,
                    converged = x$convergence$code == 0L,
                    iter = as.integer(x$convergence$iterations %||% NA_integer_),
                    stringsAsFactors = FALSE)
  if (!is.null(x$frailty)) {
    out$statistic.frailty <- unname(x$frailty$lrt[["statistic"]])
    out$p.value.frailty <- unname(x$frailty$lrt[["p.value"]])
  }
  out
}

#' @rdname rp_fit-tidiers
#' @export
augment.rp_fit <- function(x, data = NULL, newdata = NULL,
                           type.predict = "surv", type.residuals = NULL,
                           times = NULL, se_fit = FALSE, conf.level = 0.95,
                           ...) {
  type.predict <- match_choice(type.predict, predict_types, "type.predict",
                               partial = FALSE)
  check_flag(se_fit, "se_fit")
  warn_fit_problem(x, "augment()")
  args <- list(x, type = type.predict, se.fit = se_fit, level = conf.level,
               format = "long", ...)
  if (!is.null(times)) args$times <- times
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) {
      stop(sprintf("`newdata` must be a data frame, not %s.", describe(newdata)),
           call. = FALSE)
    }
    long <- without_fit_problem(do.call(stats::predict, c(args, list(newdata = newdata))))
    return(augment_frame(newdata, long, se_fit, !is.null(times)))
  }
  if (is.null(data)) data <- fitted_frame(x, "augment() without `data` or `newdata`")
  if (!is.data.frame(data)) {
    stop(sprintf("`data` must be a data frame, not %s.", describe(data)),
         call. = FALSE)
  }
  res <- augment_residuals(x, type.residuals)
  long <- without_fit_problem(do.call(stats::predict, args))
  if (!is.null(res)) long$.resid <- unname(res)[long$row]
  # Predictions of the fitted rows come one per fitted row, or under
  # na.exclude one per row of the original data; map them to rows of `data`.
  to_data <- prediction_rows(x, nrow(data))
  long$row <- to_data[long$row]
  long <- long[!is.na(long$row), , drop = FALSE]
  out <- augment_frame(data, long, se_fit, !is.null(times))
  if (!is.null(res)) out$.resid <- long$.resid
  out
}

# The residuals of augment(): martingale by default, none by default for
# a relative-survival fit (which has no total cumulative hazard to give
# them), one per row.
augment_residuals <- function(x, type) {
  if (is.null(type)) {
    if (isTRUE(x$relative)) return(NULL)
    type <- "martingale"
  }
  res <- stats::residuals(x, type = type)
  if (is.matrix(res)) {
    stop(sprintf(paste0("`type.residuals` must give one residual per row, not ",
                        "the matrix of \"%s\" residuals."), type), call. = FALSE)
  }
  res
}

# The row of `data` of each fitted prediction (NA for none). `data` has the
# rows of the fit, or all the rows of the original data, in which those left
# out by na.omit() get no prediction and those left out by na.exclude() get
# NA predictions.
prediction_rows <- function(x, n_data) {
  omit <- x$na.action
  # Rows of weight zero are rows of the fit too, though nobs() leaves them out.
  n_fit <- nrow(x$y)
  n_all <- n_fit + length(omit)
  excluded <- inherits(omit, "exclude")
  kept <- setdiff(seq_len(n_all), omit)
  if (n_data == n_all) return(if (excluded) seq_len(n_all) else kept)
  if (n_data == n_fit) {
    return(if (excluded) match(seq_len(n_all), kept) else seq_len(n_fit))
  }
  stop(sprintf(paste0("`data` has %d rows, but the model was fitted to %d ",
                      "(%d in the original data): give the data the model ",
                      "was fitted to."), n_data, n_fit, n_all), call. = FALSE)
}

# The rows of `base` repeated as the long predictions need, with the
# predictions in broom's dot-prefixed columns.
augment_frame <- function(base, long, se_fit, times_given) {
  out <- base[long$row, , drop = FALSE]
  # As broom does, keep row names that are not just the row numbers.
  if (.row_names_info(base) > 0L) {
    out <- cbind(.rownames = rownames(base)[long$row], out,
                 stringsAsFactors = FALSE)
  }
  rownames(out) <- NULL
  if (times_given) out$.time <- long$time
  if ("p" %in% names(long)) out$.p <- long$p
  out$.fitted <- long$estimate
  if (se_fit) {
    out$.se.fit <- long$std.error
    out$.lower <- long$conf.low
    out$.upper <- long$conf.high
  }
  out
}

#' Tidy data frames of contrasts and standardised estimates
#'
#' `tidy()` of a result of [rp_contrast()] (with `format = "long"`) or of
#' [rp_standardise()]: the estimates as a plain data frame, one row per
#' row (or level) and time, with the columns the result prints.
#'
#' @param x A result of `rp_contrast(..., format = "long")` or of
#'   [rp_standardise()].
#' @param ... Unused.
#' @return A data frame.
#' @examples
#' library(survival)
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = lung, threads = 1)
#' st <- rp_standardise(fit, at = list(sex = 1:2), times = c(180, 365))
#' tidy(st)
#' @name rp_result-tidiers
NULL

#' @rdname rp_result-tidiers
#' @export
tidy.rp_standardise <- function(x, ...) unclass_df(x)

#' @rdname rp_result-tidiers
#' @export
tidy.rp_contrast <- function(x, ...) unclass_df(x)

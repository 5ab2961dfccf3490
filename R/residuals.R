# Residuals, fitted values and the design of the fitted rows.
#
# Row i contributes to the log-likelihood
#   l_i = d_i [log eta'_i - log t_i + log dH/deta(eta_i)] - H(eta_i) + H(eta0_i),
# with eta_i = X_i beta at the exit time, eta'_i = dX_i beta its derivative
# in log time, eta0_i = X0_i beta at the entry time (H(eta0_i) = 0 without
# delayed entry) and H the cumulative hazard on the link scale. The
# residuals are functions of H and of the gradient of l_i.

#' Residuals, fitted values and design matrix of a Royston-Parmar model
#'
#' `residuals()` gives the residuals of the rows the model was fitted to,
#' `fitted()` the linear predictor of each row at its own exit time and
#' `model.matrix()` the design of the fit.
#'
#' @section Types of residual:
#' For row \eqn{i} with exit time \eqn{t_i}, entry time \eqn{t_{0i}} (0
#' without delayed entry) and event indicator \eqn{d_i}:
#' \describe{
#' \item{`"coxsnell"`}{\eqn{r_i = H(t_i) - H(t_{0i})}, the fitted cumulative
#'   hazard over the time the row was at risk. Under the model the \eqn{r_i}
#'   are a censored sample of unit exponentials (given the entry times).}
#' \item{`"martingale"`}{\eqn{d_i - r_i}.}
#' \item{`"deviance"`}{\eqn{\mathrm{sign}(m_i)\sqrt{-2\{m_i + d_i \log(d_i -
#'   m_i)\}}} with \eqn{m_i} the martingale residual, as
#'   [survival::residuals.coxph()] defines it.}
#' \item{`"score"`}{The matrix (rows by coefficients) of each row's
#'   contribution to the score, the gradient of its log-likelihood term at
#'   the estimates. The columns sum to the gradient of the log-likelihood,
#'   which is zero at the maximum.}
#' \item{`"dfbeta"`}{The score residuals times the model-based variance
#'   matrix, `score %*% fit$naive.var` (also for robust and clustered fits,
#'   as [survival::coxph()] computes them): row \eqn{i} approximates the
#'   change in the coefficients when row \eqn{i} is left out,
#'   \eqn{\hat\beta - \hat\beta_{(-i)}}, with the knots held fixed. With
#'   `collapse`, the rows of each cluster are summed, and `crossprod()` of
#'   the weighted, collapsed dfbeta residuals is the robust variance of a
#'   fit with those clusters.}
#' }
#' Case weights follow [survival::residuals.coxph()]: the martingale,
#' Cox-Snell, deviance and score residuals are per row and not multiplied
#' by the weight; `"dfbeta"` is, since the variance matrix belongs to the
#' weighted log-likelihood (`weighted` changes either default). Without
#' weights all rows have weight 1.
#'
#' For an interval-censored response (see [rp_fit()]) the Cox-Snell,
#' martingale and deviance residuals are defined for the exact and the
#' right-censored rows only and are `NA` on left- and interval-censored
#' rows, whose event time is not known; the score and dfbeta residuals are
#' defined for every row (the gradient of its term log{S(l) - S(r)}). For a
#' frailty model the Cox-Snell, martingale and deviance residuals are
#' conditional on a frailty of 1 (a random effect of 0), and the score and
#' dfbeta residuals are not available: its likelihood is a product over
#' clusters, not rows.
#'
#' A relative-survival fit (with a background hazard \eqn{b_i}) models the
#' excess hazard only: its score residuals are the gradients of
#' \eqn{d_i \log(b_i + h_i) - H(t_i) + H(t_{0i})}, and the residuals that
#' need the total cumulative hazard (martingale, Cox-Snell, deviance) are
#' an error.
#'
#' @section Missing values:
#' Under `na.action = na.exclude` the results are padded with `NA` (rows of
#' `NA` for the matrices) at the rows left out of the fit, through
#' [stats::naresid()], so they line up with the original data.
#' `model.matrix()` gives the rows of the fit only, as for [stats::lm()].
#'
#' @param object A fit from [rp_fit()].
#' @param type The type of residual: `"martingale"` (default), `"coxsnell"`,
#'   `"deviance"`, `"score"` or `"dfbeta"`.
#' @param weighted Whether to multiply the residuals by the case weights;
#'   by default only for `"dfbeta"`.
#' @param collapse For `"score"` and `"dfbeta"`: `FALSE` (default) for one
#'   row per observation, `TRUE` to sum the rows of each cluster of the fit
#'   (its `cluster` argument or `cluster()` term), or a vector of group
#'   identifiers, one per row of the fitted data, as for
#'   [survival::residuals.coxph()]: one row per group, in the order of
#'   first appearance, named by the group.
#' @param ... Unused.
#' @return `residuals()`: a vector, or for `"score"` and `"dfbeta"` a
#'   matrix with one column per coefficient. `fitted()`: the vector of
#'   linear predictors \eqn{\eta_i = X_i\beta} at each row's own exit time
#'   (on the link scale, as [survival::predict.survreg()] with `type =
#'   "lp"` gives it; here it depends on time through the spline).
#'   `model.matrix()`: the design matrix \eqn{X} of the fitted rows at
#'   their exit times, with the coefficient names as column names.
#'
#'   `deviance()` and `df.residual()` are errors: a Royston-Parmar model has
#'   no saturated model to measure a deviance from and no residual degrees
#'   of freedom; compare fits by [logLik()], [AIC()] and [anova()].
#' @references Collett D (2015). *Modelling Survival Data in Medical
#'   Research*, 3rd ed., chapter 4. Chapman and Hall/CRC.
#' @seealso [rp_fit()], [predict.rp_fit()], [augment()][rp_fit-tidiers].
#' @examples
#' library(survival)
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = lung, threads = 1)
#' r <- residuals(fit, type = "coxsnell")
#' # Cox-Snell residuals against the unit exponential
#' km <- survfit(Surv(r, lung$status) ~ 1)
#' plot(km$time, -log(km$surv), xlab = "Cox-Snell residual",
#'      ylab = "Cumulative hazard")
#' abline(0, 1, lty = 2)
#' head(residuals(fit, type = "dfbeta"))
#' head(fitted(fit))
#' @name rp_fit-residuals
NULL

residual_types <- c("martingale", "coxsnell", "deviance", "score", "dfbeta")

#' @rdname rp_fit-residuals
#' @importFrom stats residuals
#' @export
residuals.rp_fit <- function(object, type = residual_types,
                             weighted = (type == "dfbeta"), collapse = FALSE, ...) {
  type <- match_choice(type, residual_types, "type")
  check_flag(weighted, "weighted")
  groups <- collapse_groups(object, collapse, type)
  if (!is.null(object$bhazard) && !type %in% c("score", "dfbeta")) {
    stop(sprintf(paste0("\"%s\" residuals need the total cumulative hazard, ",
                        "but a relative-survival fit (with `bhazard`) models ",
                        "only the excess hazard; the \"score\" and \"dfbeta\" ",
                        "residuals are available."), type), call. = FALSE)
  }
  parts <- fitted_parts(object, score = type %in% c("score", "dfbeta"))
  r <- switch(type,
    coxsnell = parts$cumhaz,
    martingale = parts$status - parts$cumhaz,
    deviance = {
      m <- parts$status - parts$cumhaz
      d <- parts$status
      sign(m) * sqrt(-2 * (m + ifelse(d == 0, 0, d * log(d - m))))
    },
    score = parts$score,
    dfbeta = parts$score %*% object$naive.var)
  if (weighted && !is.null(object$weights)) r <- r * object$weights
  if (is.matrix(r)) {
    dimnames(r) <- list(parts$row_names, names(object$coefficients))
  } else {
    names(r) <- parts$row_names
  }
  if (!is.null(groups)) return(rowsum(r, groups, reorder = FALSE))
  stats::naresid(object$na.action, r)
}

# The groups of collapse = TRUE (the fit's clusters) or a vector, one per
# fitted row; NULL for collapse = FALSE.
collapse_groups <- function(object, collapse, type) {
  if (isFALSE(collapse)) return(NULL)
  if (!type %in% c("score", "dfbeta")) {
    stop(sprintf(paste0("`collapse` sums the rows of the \"score\" and \"dfbeta\" ",
                        "residuals, not of \"%s\"."), type), call. = FALSE)
  }
  n <- nrow(object$y)
  if (isTRUE(collapse)) {
    if (is.null(object$cluster)) {
      stop(paste0("collapse = TRUE sums the rows of each cluster, but the fit ",
                  "has no clusters: give the groups as a vector."), call. = FALSE)
    }
    return(object$cluster)
  }
  if (!is.atomic(collapse) || length(collapse) != n || anyNA(collapse)) {
    stop(sprintf(paste0("`collapse` must be TRUE, FALSE or %d group identifiers ",
                        "without NA, one per row of the fitted data, not %s."),
                 n, describe(collapse)), call. = FALSE)
  }
  collapse
}

#' @rdname rp_fit-residuals
#' @importFrom stats fitted
#' @export
fitted.rp_fit <- function(object, ...) {
  parts <- fitted_parts(object, score = FALSE)
  stats::naresid(object$na.action, stats::setNames(parts$eta, parts$row_names))
}

#' @rdname rp_fit-residuals
#' @importFrom stats model.matrix
#' @export
model.matrix.rp_fit <- function(object, ...) {
  rows <- fitted_data(object, need_time = FALSE, "model.matrix()")
  X <- rp_design(object$basis, log(fit_response_parts(object)$stop), rows$Z)
  rownames(X) <- rows$row_names
  X
}

#' @rdname rp_fit-residuals
#' @importFrom stats deviance
#' @export
deviance.rp_fit <- function(object, ...) {
  stop(paste0("deviance() is not defined for a Royston-Parmar model, which ",
              "has no saturated model; use logLik(), AIC() or anova() to ",
              "compare fits."), call. = FALSE)
}

#' @rdname rp_fit-residuals
#' @importFrom stats df.residual
#' @export
df.residual.rp_fit <- function(object, ...) {
  stop(paste0("df.residual() is not defined for a Royston-Parmar model; the ",
              "number of observations is nobs(), the number of coefficients ",
              "length(coef())."), call. = FALSE)
}

# The linear predictor, the cumulative hazard between entry and exit and,
# when `score`, the per-row score contributions of the fitted rows. For an
# interval-censored response the event indicator is that of the exact rows,
# and the cumulative hazard is NA on left- and interval-censored rows, whose
# time of event is not known.
fitted_parts <- function(object, score) {
  own <- rp_family_of(object)$fitted_parts
  if (!is.null(own)) return(own(object, score))
  rows <- fitted_data(object, need_time = FALSE, "residuals()")
  y <- fit_response_parts(object)
  logt <- log(y$stop)
  ev <- rp_evaluate(object, rows$Z, logt)
  H0 <- start_parts(object, rows$Z, ifelse(y$start > 0, log(y$start), -Inf),
                    gradient = FALSE)$H
  cumhaz <- ev$L$H - H0
  status <- y$status
  if (isTRUE(y$interval)) {
    cumhaz[status %in% c(ic_left, ic_interval)] <- NA_real_
    status <- as.double(status == ic_exact)
  }
  out <- list(eta = ev$eta, cumhaz = cumhaz, status = status,
              row_names = rows$row_names)
  if (score) out$score <- fitted_scores(object, rows$Z, y, logt, ev$X)
  out
}

# Per-row score contributions from the compiled likelihood itself, with
# unit case weights (the weighting is the caller's choice) and the fit's
# background hazard; rows without delayed entry never read X0. The family's
# `scores` (the ordinary routine's when NULL) takes the fit, the rows'
# covariates Z, times y and log times, and the designs at exit X, its
# derivative dX and at entry X0.
fitted_scores <- function(object, Z, y, logt, X) {
  scores <- rp_family_of(object)$scores %||% ordinary_scores
  basis <- object$basis
  dX <- rp_design(basis, logt, Z, deriv = TRUE)
  delayed <- y$start > 0
  X0 <- if (any(delayed)) rp_design(basis, ifelse(delayed, log(y$start), logt), Z) else matrix(0)
  scores(object, Z, y, logt, X, dX, X0)
}

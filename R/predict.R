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
#' time. Without `times`, each row is predicted at its own exit time, read
#' from the response variables of the model (which `newdata` must then
#' contain; for `Surv(start, stop, event)` it is `stop`), and the result is
#' a vector. Predictions are unconditional on delayed entry: `"surv"` is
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
#'   \eqn{\log\tau - 20}; below that, \eqn{S} is taken as constant. The
#'   relative error is below 1e-8 for the models in the tests.}
#' \item{`"quantile"`}{The time \eqn{t_p} with \eqn{S(t_p) = 1 - p} for each
#'   probability in `p` (the median by default), found by safeguarded
#'   Newton steps on \eqn{\log t}; the result is a matrix with one column
#'   per probability. `NA` (with a warning) where no such time exists
#'   within \eqn{e^{\pm 50}} of the boundary knots.}
#' }
#'
#' @section Relative survival:
#' For an excess-hazard model (a fit with `bhazard`), every type describes
#' the excess part: `"surv"` is net (relative) survival, `"cumhaz"`,
#' `"hazard"` and `"density"` the excess cumulative hazard, excess hazard
#' and the corresponding density, `"rmst"` the restricted mean of net
#' survival and `"quantile"` its quantiles. The expected hazard is not added.
#'
#' @section Standard errors:
#' With `se.fit = TRUE` the result is a list of `fit`, `se.fit` (the
#' delta-method standard error of `fit` itself), `lower` and `upper`. The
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
#'   `times` is missing, the response variables). Factor levels are matched
#'   by name, in any order, and must be levels of the fit. Missing: the data
#'   the model was fitted to, rebuilt with [model.frame()] (when the model
#'   has covariates, the data must still be available); rows that
#'   [stats::na.exclude()] left out of the fit come back as `NA`.
#' @param type The quantity to predict: `"surv"` (default), `"cumhaz"`,
#'   `"hazard"`, `"density"`, `"lp"`, `"rmst"` or `"quantile"`.
#' @param times Positive times (horizons for `"rmst"`). Missing: each row's
#'   own exit time. Not used by `"quantile"`.
#' @param p Probabilities strictly between 0 and 1 for `"quantile"`;
#'   default 0.5 (the median). Only for `"quantile"`.
#' @param se.fit If `TRUE`, also standard errors and confidence limits.
#' @param level Confidence level of the limits; default 0.95.
#' @param start Condition on survival to this time: one time for all rows,
#'   or one per row of `newdata` (of the fitted data when `newdata` is
#'   missing); default 0, unconditional. Not for `type = "lp"`.
#' @param format `"wide"` (default) for the vectors and matrices described
#'   under Value, `"long"` for one data frame with a row per prediction.
#' @param ... Not used; any argument here is an error.
#' @return Without `se.fit`, a vector (no `times`) or a matrix (with
#'   `times`, or `type = "quantile"`); rows that have missing covariates or
#'   times give `NA`. With `se.fit = TRUE`, a list of `fit`, `se.fit`,
#'   `lower` and `upper`, each of that shape.
#'
#'   With `format = "long"`, a data frame with one row per row of `newdata`
#'   (or of the fitted data) and time, ordered by row and then time:
#'   `row` (the row number in `newdata`), `time` (the requested time, or the
#'   row's own exit time; for `"quantile"` the column `p` holds the
#'   probability instead), `estimate`, and with `se.fit = TRUE`
#'   `std.error`, `conf.low` and `conf.high`. It suits ggplot2 and merges
#'   back onto `newdata` by `row`.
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
#' @importFrom stats predict
#' @export
predict.rp_fit <- function(object, newdata,
                           type = c("surv", "cumhaz", "hazard", "density",
                                    "lp", "rmst", "quantile"),
                           times, p = 0.5, se.fit = FALSE, level = 0.95,
                           start = 0, format = c("wide", "long"), ...) {
  dots <- list(...)
  if (length(dots)) {
    nm <- names(dots)
    nm <- if (is.null(nm)) rep("", length(dots)) else nm
    shown <- ifelse(nm == "", "(unnamed)", nm)
    stop(sprintf("predict() for rp_fit objects has no argument %s.",
                 paste(shown, collapse = ", ")), call. = FALSE)
  }
  type <- match_type(type)
  check_flag(se.fit, "se.fit")
  check_level(level)
  format <- match_choice(format, c("wide", "long"), "format", partial = FALSE)
  if (type == "quantile") {
    if (!missing(times)) {
      stop(paste0('`times` is not used when type = "quantile": give the ',
                  "probabilities in `p`."), call. = FALSE)
    }
    check_probs(p)
  } else if (!missing(p)) {
    stop(sprintf('`p` is used only when type = "quantile", not "%s".', type),
         call. = FALSE)
  }
  if (!missing(times)) check_times(times, type)
  conditional <- !missing(start) && check_start(start, type)
  if (se.fit) usable_vcov(object, "`se.fit = TRUE`")

  own_times <- missing(times) && type != "quantile"
  fitted_rows <- missing(newdata)
  nd <- prediction_data(object, if (fitted_rows) NULL else newdata,
                        need_time = own_times)
  n <- nrow(nd$Z)
  V <- if (se.fit) object$var else NULL
  z <- stats::qnorm((1 + level) / 2)
  if (conditional) {
    if (!length(start) %in% c(1L, n)) {
      stop(sprintf(paste0("`start` must be one time or one per row of the ",
                          "predictions (%d), not %d times."), n, length(start)),
           call. = FALSE)
    }
    start <- rep_len(as.double(start), n)
  } else start <- NULL

  if (own_times) {
    # One evaluation per row, at its own exit time.
    check_after_start(nd$time, start)
    res <- predict_at(object, type, nd$Z, seq_len(n), times = nd$time, V = V, z = z,
                      start = start)
    res <- lapply(res, function(v) stats::setNames(v, nd$row_names))
  } else {
    k <- if (type == "quantile") length(p) else length(times)
    rows <- rep(seq_len(n), times = k)
    start <- start[rows]
    res <- if (type == "quantile") {
      predict_at(object, type, nd$Z, rows, p = rep(p, each = n), V = V, z = z,
                 start = start)
    } else {
      check_after_start(rep(times, each = n), start)
      predict_at(object, type, nd$Z, rows, times = rep(times, each = n), V = V, z = z,
                 start = start)
    }
    cn <- as.character(if (type == "quantile") p else times)
    res <- lapply(res, function(v) {
      matrix(v, n, k, dimnames = list(nd$row_names, cn))
    })
  }
  # The rows that na.exclude() left out of the fit come back as NA.
  if (fitted_rows) res <- lapply(res, stats::napredict, omit = object$na.action)
  if (format == "long") {
    at <- if (type == "quantile") p else if (own_times) nd$time else times
    if (own_times && fitted_rows) at <- stats::napredict(object$na.action, at)
    return(prediction_long(res, at, own_times, type == "quantile"))
  }
  if (se.fit) res else res$fit
}

# --- argument checks -----------------------------------------------------------

predict_types <- c("surv", "cumhaz", "hazard", "density", "lp", "rmst", "quantile")

match_type <- function(type) match_choice(type, predict_types, "type", partial = FALSE)

check_times <- function(times, type) {
  what <- if (type == "rmst") "`times` (the horizons of the restricted mean)" else "`times`"
  if (!is.numeric(times) || !length(times)) {
    stop(sprintf("%s must be a numeric vector of positive times, not %s.",
                 what, describe(times)), call. = FALSE)
  }
  bad <- which(is.na(times) | !is.finite(times) | times <= 0)
  if (length(bad)) {
    stop(sprintf("%s must be positive and finite, but element %d is %s.",
                 what, bad[1L], format(times[bad[1L]])), call. = FALSE)
  }
}

# TRUE when `start` asks for conditional predictions (some start after 0).
check_start <- function(start, type) {
  if (!is.numeric(start) || !length(start) || anyNA(start) ||
      !all(is.finite(start)) || any(start < 0)) {
    stop(sprintf("`start` must be times of 0 or more, not %s.", describe(start)),
         call. = FALSE)
  }
  if (all(start == 0)) return(FALSE)
  if (type == "lp") {
    stop(paste0('`start` conditions on survival to a time, which does not ',
                'apply to type = "lp".'), call. = FALSE)
  }
  TRUE
}

# Conditional predictions are of times after `start`.
check_after_start <- function(times, start) {
  if (is.null(start)) return(invisible())
  bad <- which(!is.na(times) & times < start)
  if (length(bad)) {
    stop(sprintf(paste0("Predictions given survival to `start` are for times ",
                        "from `start` on, but a time %s is before its start %s."),
                 format(times[bad[1L]]), format(start[bad[1L]])), call. = FALSE)
  }
}

# --- covariates and times of the rows to predict --------------------------------

# Covariate matrix Z (without intercept) of the rows to predict, rebuilt the
# way predict.lm() does, and each row's own exit time when `need_time`.
prediction_data <- function(object, newdata, need_time) {
  if (is.null(newdata)) fitted_data(object, need_time) else
    new_data(object, newdata, need_time)
}

# The rows the model was fitted to, rebuilt from its call.
fitted_data <- function(object, need_time) {
  Terms <- stats::delete.response(object$terms)
  has_covariates <- length(attr(Terms, "term.labels")) > 0L
  n <- nrow(object$y)
  time <- if (need_time) surv_parts(object$y)$stop else NULL
  if (!has_covariates) {
    return(list(Z = matrix(0, n, 0L), time = time, row_names = NULL))
  }
  mf <- fitted_frame(object, "predict() without `newdata`")
  Z <- covariate_matrix(object, Terms, mf)
  list(Z = Z, time = time, row_names = rownames(mf))
}

# The rows of `newdata`, checked against the variables and classes of the fit.
new_data <- function(object, newdata, need_time) {
  Terms <- stats::delete.response(object$terms)
  if (!is.data.frame(newdata)) {
    if (is.list(newdata)) {
      newdata <- as.data.frame(newdata, stringsAsFactors = FALSE)
    } else {
      stop(sprintf("`newdata` must be a data frame, not %s.", describe(newdata)),
           call. = FALSE)
    }
  }
  need <- all.vars(Terms)
  env <- environment(Terms)
  if (is.null(env)) env <- globalenv()
  # Variables of the formula's environment (constants such as a centring
  # value) may be absent from newdata; data variables may not.
  lacking <- need[!need %in% names(newdata) &
                    !vapply(need, exists, logical(1), envir = env)]
  if (length(lacking)) {
    stop(sprintf("`newdata` lacks the variable%s %s used by the model.",
                 if (length(lacking) > 1L) "s" else "",
                 paste(lacking, collapse = ", ")), call. = FALSE)
  }
  if (need_time) {
    resp <- setdiff(all.vars(object$terms), need)
    lacking <- setdiff(resp, names(newdata))
    if (length(lacking)) {
      lhs <- paste(deparse(object$terms[[2L]]), collapse = "")
      stop(sprintf(paste0("Without `times`, each row is predicted at its own ",
                          "exit time, read from the response %s of the model, ",
                          "so `newdata` needs the variable%s %s; or give `times`."),
                   lhs, if (length(lacking) > 1L) "s" else "",
                   paste(lacking, collapse = ", ")), call. = FALSE)
    }
  }
  mf <- tryCatch(
    withCallingHandlers(
      stats::model.frame(if (need_time) object$terms else Terms, newdata,
                         na.action = stats::na.pass, xlev = object$xlevels),
      # The error below says what a mismatch of rows means.
      warning = function(w) {
        if (startsWith(conditionMessage(w), "'newdata' had")) {
          invokeRestart("muffleWarning")
        }
      }),
    error = function(e) {
      if (grepl("variable lengths differ", conditionMessage(e), fixed = TRUE)) {
        outside_variables(NA, nrow(newdata))
      }
      stop(sprintf("The covariates in `newdata` do not fit the model: %s",
                   conditionMessage(e)), call. = FALSE)
    })
  cl <- attr(Terms, "dataClasses")
  if (!is.null(cl)) {
    tryCatch(stats::.checkMFClasses(cl, mf), error = function(e) {
      stop(sprintf("In `newdata`, %s.", conditionMessage(e)), call. = FALSE)
    })
  }
  if (nrow(mf) != nrow(newdata)) outside_variables(nrow(mf), nrow(newdata))
  Z <- covariate_matrix(object, Terms, mf)
  time <- NULL
  if (need_time) {
    y <- stats::model.response(mf)
    if (!inherits(y, "Surv")) {
      stop("The response in `newdata` is not a survival object.", call. = FALSE)
    }
    time <- surv_parts(y)$stop
    time[!is.na(time) & time <= 0] <- NA_real_
  }
  list(Z = Z, time = time, row_names = rownames(newdata))
}

# model.frame() takes a variable it does not find in newdata from the
# formula's environment, with the length of the fitted data.
outside_variables <- function(n_found, n_new) {
  stop(sprintf(paste0("The variables of the model give %s for the %d rows of ",
                      "`newdata`: `formula` uses variables that are not columns ",
                      "of the data (such as d$age, or a Surv object made outside ",
                      "`data`), which predict() cannot take from `newdata`. Fit ",
                      "with the variables in `data`, as in ",
                      "rp_fit(Surv(time, status) ~ age, data = d)."),
               if (is.na(n_found)) "other numbers of rows" else
                 sprintf("%d rows", n_found), n_new), call. = FALSE)
}

# model.matrix() of a frame with the fit's contrasts, without the intercept.
# The frame was built with na.pass, so rows with missing covariates are kept
# (they become NA predictions).
covariate_matrix <- function(object, Terms, mf) {
  n <- nrow(mf)
  Z <- stats::model.matrix(Terms, mf, contrasts.arg = object$contrasts)
  Z <- Z[, attr(Z, "assign") != 0L, drop = FALSE]
  expected <- object$basis$covariates
  # A model without covariates gives a matrix without columns or colnames.
  if (nrow(Z) != n || !identical(as.character(colnames(Z)), expected)) {
    stop(sprintf(paste0("The covariates of `newdata` give the design columns %s, ",
                        "but the model has %s."),
                 paste(colnames(Z), collapse = ", "),
                 paste(expected, collapse = ", ")), call. = FALSE)
  }
  Z
}

# --- link scales ---------------------------------------------------------------

# H = -log S, dH/deta, d log(dH/deta)/deta and log S on each scale, written
# to stay accurate in the tails.
link_parts <- function(eta, scale) {
  switch(scale,
    hazard = {
      H <- exp(eta)
      list(S = exp(-H), H = H, logH = eta, dH = H, dlog_dH = rep(1, length(eta)))
    },
    odds = {
      H <- ifelse(eta > 35, eta, log1p(exp(eta)))
      list(S = stats::plogis(-eta), H = H, logH = log(H),
           dH = stats::plogis(eta), dlog_dH = stats::plogis(-eta))
    },
    normal = {
      H <- ifelse(eta < 0, -log1p(-stats::pnorm(eta)),
                  -stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))
      mills <- exp(stats::dnorm(eta, log = TRUE) -
                     stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))
      list(S = stats::pnorm(-eta), H = H, logH = log(H), dH = mills,
           dlog_dH = mills - eta)
    })
}

# eta on the link scale at survival probability 1 - p.
link_of_failure <- function(p, scale) {
  switch(scale,
         hazard = log(-log1p(-p)),
         odds = stats::qlogis(p),
         normal = stats::qnorm(p))
}

# --- evaluation ----------------------------------------------------------------

# Rows of the design at log times `logt` for covariate rows Z.
design_rows <- function(object, logt, Z, deriv = FALSE) {
  rp_design(object$basis, logt, Z, deriv = deriv)
}

# The variance matrix of the fit, or an error saying why there is none.
usable_vcov <- function(object, what) {
  V <- stats::vcov(object)
  if (is.null(V) || anyNA(V)) {
    stop(sprintf(paste0("The fit has no variance matrix (its Hessian was not ",
                        "positive definite), so %s is not available."), what),
         call. = FALSE)
  }
  V
}

# The model frame of the fitted data, rebuilt from the data of the call,
# with a clear error when they are gone or have changed; `doing` names the
# caller in the message.
fitted_frame <- function(object, doing) {
  mf <- tryCatch(stats::model.frame(object), error = function(e) {
    stop(paste0(doing, " rebuilds the data the model was fitted to, which ",
                "failed (", conditionMessage(e), "); give `newdata`."),
         call. = FALSE)
  })
  if (nrow(mf) != nrow(object$y)) {
    stop(sprintf(paste0("The data the model was fitted to now give %d rows, ",
                        "not %d: they have changed since the fit. Give ",
                        "`newdata`."), nrow(mf), nrow(object$y)), call. = FALSE)
  }
  mf
}

# Delta-method standard errors of g from its gradient rows G (m x p).
delta_se <- function(G, V) sqrt(pmax(rowSums((G %*% V) * G), 0))

# Prediction of `type` for m evaluation points: row zrow[i] of Z at the
# time times[i] (the horizon for rmst) or, for quantile, at the probability
# p[i]. Rows with missing values give NA. The points are taken in blocks so
# that no design matrix has more than about 2^16 rows. V = NULL for no
# standard errors; z is the normal quantile of the intervals. Returns
# list(fit) or list(fit, se.fit, lower, upper).
predict_at <- function(object, type, Z, zrow, times = NULL, p = NULL, V = NULL,
                       z = stats::qnorm(0.975), block = 65536L, start = NULL) {
  beta <- object$coefficients
  at <- if (type == "quantile") p else if (type == "rmst") times else log(times)
  m <- length(at)
  ok <- which(!is.na(at) & stats::complete.cases(Z)[zrow])
  na <- rep(NA_real_, m)
  out <- if (is.null(V)) list(fit = na) else {
    list(fit = na, se.fit = na, lower = na, upper = na)
  }
  for (b in seq_len(ceiling(length(ok) / block))) {
    idx <- ok[seq.int((b - 1L) * block + 1L, min(length(ok), b * block))]
    Zb <- Z[zrow[idx], , drop = FALSE]
    r <- if (!is.null(start) && type != "hazard") {
      eval_conditional(object, type, Zb, at[idx], start[idx], beta, V)
    } else switch(type,
      rmst = eval_rmst(object, Zb, at[idx], beta, V),
      quantile = eval_quantile(object, Zb, at[idx], beta, V),
      eval_pointwise(object, type, Zb, at[idx], beta, V))
    out$fit[idx] <- r$fit
    if (!is.null(V)) {
      # r$g is the transformed prediction, r$se_g its standard error and
      # r$back the map from the transformed scale to the prediction scale.
      lo <- r$back(r$g - z * r$se_g)
      hi <- r$back(r$g + z * r$se_g)
      out$lower[idx] <- pmin(lo, hi)
      out$upper[idx] <- pmax(lo, hi)
      out$se.fit[idx] <- abs(r$dfit_dg) * r$se_g
    }
  }
  out
}

# surv, cumhaz, hazard, density and lp at log times logt.
eval_pointwise <- function(object, type, Z, logt, beta, V) {
  X <- design_rows(object, logt, Z)
  eta <- as.vector(X %*% beta)
  L <- link_parts(eta, object$scale)
  need_d <- type %in% c("hazard", "density")
  if (need_d) {
    dX <- design_rows(object, logt, Z, deriv = TRUE)
    deta <- as.vector(dX %*% beta)
    haz <- deta / exp(logt) * L$dH
  }
  fit <- switch(type,
    surv = L$S, cumhaz = L$H, lp = eta,
    hazard = haz, density = haz * L$S)
  r <- list(fit = fit)
  if (is.null(V)) return(r)
  switch(type,
    lp = {
      r$g <- eta
      G <- X
      r$back <- identity
      r$dfit_dg <- 1
    },
    surv = , cumhaz = {
      # log H, with d log H / d eta = (dH/d eta) / H.
      r$g <- L$logH
      G <- X * (L$dH / L$H)
      r$back <- if (type == "surv") function(g) exp(-exp(g)) else exp
      r$dfit_dg <- if (type == "surv") -L$S * L$H else L$H
    },
    hazard = , density = {
      # log h = log eta' - log t + log dH/deta; log f adds log S = -H.
      w <- L$dlog_dH - if (type == "density") L$dH else 0
      r$g <- log(fit)
      G <- dX / deta + X * w
      r$back <- exp
      r$dfit_dg <- fit
    })
  r$se_g <- delta_se(G, V)
  r
}

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch).
gauss_legendre <- function(k) {
  i <- seq_len(k - 1L)
  b <- i / sqrt(4 * i^2 - 1)
  J <- matrix(0, k, k)
  J[cbind(i, i + 1L)] <- b
  J[cbind(i + 1L, i)] <- b
  e <- eigen(J, symmetric = TRUE)
  ord <- order(e$values)
  list(x = e$values[ord], w = 2 * e$vectors[1L, ord]^2)
}

# Nodes and weights in log time for the integral of S(e^u) e^u over
# (from - span, log tau), one row per horizon. From the lower of `from` and
# the lowest knot up to log tau the interval is cut at the knots and each
# piece into panels of width at most `width`. Below that the linear
# predictor is linear in log time and the integrand falls off like e^u, so
# the panels widen geometrically downwards (widths `width`, 2 `width`,
# 4 `width`, ...): S <= 1, so everything below depth d under the start of
# the fine panels adds at most e^-d times e^start, the integral of e^u up
# to there. Each panel has the Gauss-Legendre rule `gl`. Every row gets the
# same number of nodes (pieces outside a row's interval have width 0 and
# weight 0), so rows with different horizons are integrated together.
# Besides the nodes `u` and weights `w` (rows x nodes) the result gives each
# node's panel, its start `a` and width `h`, and the lower limit `lower`.
rmst_nodes <- function(log_tau, knots, gl, span = 20, width = 1.5,
                       from = log_tau) {
  m <- length(log_tau)
  lower <- from - span
  start <- pmin(min(knots), from)
  inner <- vapply(knots, function(k) pmin(pmax(k, start), log_tau), numeric(m))
  B <- cbind(start, matrix(inner, m), log_tau)
  # Geometric panels below `start`, as many as the deepest row needs.
  depth <- max(start - lower)
  ngeo <- max(1L, ceiling(log2(depth / width + 1) - 1e-12))
  geo <- vapply(ngeo:1, function(j) pmax(start - width * (2^j - 1), lower),
                numeric(m))
  B <- cbind(matrix(geo, m), B)
  W <- B[, -1L, drop = FALSE] - B[, -ncol(B), drop = FALSE]
  npan <- c(rep(1L, ngeo), pmax(1L, ceiling(apply(W[, -seq_len(ngeo), drop = FALSE],
                                                  2L, max) / width - 1e-12)))
  A <- H <- vector("list", sum(npan))
  at <- 0L
  for (j in seq_along(npan)) {
    h <- W[, j] / npan[j]
    for (k in seq_len(npan[j])) {
      at <- at + 1L
      A[[at]] <- B[, j] + (k - 1) * h
      H[[at]] <- h
    }
  }
  A <- do.call(cbind, A)
  H <- do.call(cbind, H)
  nk <- length(gl$x)
  idx <- rep(seq_len(ncol(A)), each = nk)
  a <- A[, idx, drop = FALSE]
  h <- H[, idx, drop = FALSE]
  half <- rep((gl$x + 1) / 2, ncol(A))
  list(u = a + h * rep(half, each = m), w = h * rep(rep(gl$w / 2, ncol(A)), each = m),
       a = a, h = h, lower = lower)
}

# Restricted mean survival to horizons tau (one per row of Z). Below the
# lowest node, exp(log tau - 20), S is within about that much of 1 and is
# taken as constant.
eval_rmst <- function(object, Z, tau, beta, V) {
  gl <- gauss_legendre(16L)
  knots <- sort(unique(c(object$knots, unlist(object$tvc_knots))))
  m <- length(tau)
  nodes <- rmst_nodes(log(tau), knots, gl)
  nn <- ncol(nodes$u) + 1L
  # Per row: the quadrature nodes, then the point below them.
  U <- cbind(nodes$u, nodes$lower)
  Wt <- cbind(nodes$w * exp(nodes$u), exp(nodes$lower))
  fit <- numeric(m)
  G <- if (is.null(V)) NULL else matrix(0, m, length(beta))
  chunk <- max(1L, floor(2e5 / nn))
  for (s in seq(1L, m, by = chunk)) {
    rows <- s:min(m, s + chunk - 1L)
    nr <- length(rows)
    # Node-major order: element (i, node) of the chunk at i + nr * (node - 1).
    u <- as.vector(U[rows, , drop = FALSE])
    wt <- as.vector(Wt[rows, , drop = FALSE])
    X <- design_rows(object, u, Z[rep(rows, times = nn), , drop = FALSE])
    L <- link_parts(as.vector(X %*% beta), object$scale)
    grp <- rep(seq_len(nr), times = nn)
    fit[rows] <- rowsum(wt * L$S, grp, reorder = TRUE)[, 1L]
    if (!is.null(G)) {
      # d S / d beta = -S dH/deta X.
      G[rows, ] <- -rowsum(X * (wt * L$S * L$dH), grp, reorder = TRUE)
    }
  }
  r <- list(fit = fit, G = G)
  if (is.null(V)) return(r)
  r$g <- log(fit)
  r$se_g <- delta_se(G / fit, V)
  r$back <- exp
  r$dfit_dg <- fit
  r
}

# Root of an increasing function f in each bracket [a, b] with f(a) <= 0 <=
# f(b), vectorised over rows: f(x, rows) and its derivative d(x, rows) are
# evaluated at x for the given rows. A Newton step that stays within the
# bracket (its ends included) is taken, else the bracket is bisected; a row
# stops when it hits the root exactly or its step is below 1e-12 relative,
# and keeps its last iterate.
# Brackets [lo, hi] in log time with f(lo) <= 0 <= f(hi), for m functions
# f(u, rows) of log time that increase (rows: which of the m are asked
# for): from one log unit beyond the boundary knots kmin and kmax, widened
# where needed up to 50 log units beyond them. `found` marks the functions
# whose bracket holds a sign change.
bracket_root <- function(f, m, kmin, kmax) {
  lo <- rep(kmin - 1, m)
  hi <- rep(kmax + 1, m)
  f_lo <- f(lo, seq_len(m))
  f_hi <- f(hi, seq_len(m))
  for (step in 1:7) {
    wl <- f_lo > 0
    wh <- f_hi < 0
    if (!any(wl | wh)) break
    d <- min(2^step, 50)
    if (any(wl)) {
      lo[wl] <- kmin - d
      f_lo[wl] <- f(lo[wl], which(wl))
    }
    if (any(wh)) {
      hi[wh] <- kmax + d
      f_hi[wh] <- f(hi[wh], which(wh))
    }
  }
  list(lo = lo, hi = hi, found = f_lo <= 0 & f_hi >= 0)
}

safeguarded_newton <- function(f, d, a, b, iter_max = 100L) {
  x <- (a + b) / 2
  active <- seq_along(x)
  for (iter in seq_len(iter_max)) {
    if (!length(active)) break
    xa <- x[active]
    fx <- f(xa, active)
    root <- fx == 0
    a[active] <- ifelse(fx < 0, xa, a[active])
    b[active] <- ifelse(fx > 0, xa, b[active])
    newton <- xa - fx / d(xa, active)
    inside <- is.finite(newton) & newton >= a[active] & newton <= b[active]
    x_new <- ifelse(root, xa, ifelse(inside, newton, (a[active] + b[active]) / 2))
    x[active] <- x_new
    done <- root | abs(x_new - xa) < 1e-12 * pmax(1, abs(xa)) |
      (b[active] - a[active]) < 1e-13
    active <- active[!done]
  }
  x
}

# Survival-time quantiles: solve eta(log t) = link_of_failure(p) in log t.
eval_quantile <- function(object, Z, p, beta, V, dtarget = NULL) {
  target <- link_of_failure(p, object$scale)
  k <- object$knots
  kmin <- k[1L]
  kmax <- k[length(k)]
  m <- length(p)
  eta_at <- function(u, rows = seq_len(m)) {
    as.vector(design_rows(object, u, Z[rows, , drop = FALSE]) %*% beta)
  }
  br <- bracket_root(function(u, rows) eta_at(u, rows) - target[rows], m, kmin, kmax)
  lo <- br$lo
  hi <- br$hi
  found <- br$found
  u <- rep(NA_real_, m)
  if (any(found)) {
    idx <- which(found)
    gap <- function(x, rows) eta_at(x, idx[rows]) - target[idx[rows]]
    slope <- function(x, rows) {
      as.vector(design_rows(object, x, Z[idx[rows], , drop = FALSE],
                            deriv = TRUE) %*% beta)
    }
    u[idx] <- safeguarded_newton(gap, slope, lo[idx], hi[idx])
  }
  if (!all(found)) {
    warning(sprintf(paste0("For %d of %d predictions no time with the ",
                           "requested survival was found; they are NA."),
                    sum(!found), m), call. = FALSE)
  }
  fit <- exp(u)
  r <- list(fit = fit)
  if (is.null(V)) return(r)
  # Implicit function: eta(u, beta) = target gives du/dbeta = -X / eta'.
  G <- matrix(NA_real_, m, length(beta))
  if (any(found)) {
    idx <- which(found)
    X <- design_rows(object, u[idx], Z[idx, , drop = FALSE])
    d <- as.vector(design_rows(object, u[idx], Z[idx, , drop = FALSE], deriv = TRUE) %*% beta)
    G[idx, ] <- if (is.null(dtarget)) -X / d else -(X - dtarget[idx, , drop = FALSE]) / d
  }
  r$g <- u
  r$se_g <- delta_se(G, V)
  r$back <- exp
  r$dfit_dg <- fit
  r
}

# Predictions given survival to the times `start` (one per point; 0 for
# none), as S(t | T > s) = S(t) / S(s):
#   surv      exp(-(H(t) - H(s))), interval on log(H(t) - H(s));
#   cumhaz    H(t) - H(s), interval on its log;
#   density   f(t) / S(s) = f(t) exp(H(s)), interval on its log;
#   rmst      the mean time lived between s and tau given alive at s,
#             (RMST(tau) - RMST(s)) / S(s), interval on its log;
#   quantile  the time t with S(t) / S(s) = 1 - p, that is the
#             unconditional quantile of 1 - (1 - p) S(s), counted from 0.
# The hazard does not change. Every gradient is the unconditional one plus
# the term of H(s): d H(s) / d beta = dH/deta(s) X(s).
eval_conditional <- function(object, type, Z, at, start, beta, V) {
  m <- length(at)
  delayed <- start > 0
  Hs <- numeric(m)
  Gs <- matrix(0, m, length(beta))
  if (any(delayed)) {
    Xs <- design_rows(object, log(start[delayed]), Z[delayed, , drop = FALSE])
    Ls <- link_parts(as.vector(Xs %*% beta), object$scale)
    Hs[delayed] <- Ls$H
    Gs[delayed, ] <- Xs * Ls$dH
  }
  if (type == "quantile") {
    # 1 - (1 - p) S(s), written to keep its accuracy for small p.
    p_abs <- -expm1(log1p(-at) - Hs)
    # The target eta(t) = g((1 - p) S(s)) moves with H(s):
    # d target / d beta = dH/deta(s) X(s) / dH/deta(target).
    dH_target <- link_parts(link_of_failure(p_abs, object$scale), object$scale)$dH
    return(eval_quantile(object, Z, p_abs, beta, V, dtarget = Gs / dH_target))
  }
  if (type == "rmst") {
    to <- eval_rmst(object, Z, at, beta, V)
    from <- list(fit = numeric(m), G = if (is.null(V)) NULL else Gs * 0)
    if (any(delayed)) {
      f <- eval_rmst(object, Z[delayed, , drop = FALSE], start[delayed], beta, V)
      from$fit[delayed] <- f$fit
      if (!is.null(V)) from$G[delayed, ] <- f$G
    }
    area <- pmax(to$fit - from$fit, 0)
    fit <- area * exp(Hs)
    r <- list(fit = fit)
    if (is.null(V)) return(r)
    G <- (to$G - from$G) / area + Gs
    r$g <- log(fit)
    r$back <- exp
    r$dfit_dg <- fit
  } else if (type == "density") {
    # f(t) / S(s), with log f as in eval_pointwise().
    X <- design_rows(object, at, Z)
    dX <- design_rows(object, at, Z, deriv = TRUE)
    L <- link_parts(as.vector(X %*% beta), object$scale)
    deta <- as.vector(dX %*% beta)
    fit <- deta / exp(at) * L$dH * L$S * exp(Hs)
    r <- list(fit = fit)
    if (is.null(V)) return(r)
    G <- dX / deta + X * (L$dlog_dH - L$dH) + Gs
    r$g <- log(fit)
    r$back <- exp
    r$dfit_dg <- fit
  } else {
    X <- design_rows(object, at, Z)
    L <- link_parts(as.vector(X %*% beta), object$scale)
    Hc <- pmax(L$H - Hs, 0)
    fit <- if (type == "surv") exp(-Hc) else Hc
    r <- list(fit = fit)
    if (is.null(V)) return(r)
    G <- (X * L$dH - Gs) / Hc
    r$g <- log(Hc)
    r$back <- if (type == "surv") function(g) exp(-exp(g)) else exp
    r$dfit_dg <- if (type == "surv") -fit * Hc else Hc
  }
  # At t = s the conditional prediction is exact (S = 1, H = 0, RMST = 0).
  G[!is.finite(r$g), ] <- 0
  r$se_g <- delta_se(G, V)
  r
}

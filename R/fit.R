#' Fit a flexible parametric (Royston-Parmar) survival model
#'
#' Fits a model in which a transform of the survival function is a
#' restricted cubic spline in log time plus covariate effects (Royston and
#' Parmar, 2002):
#' \deqn{g(S(t \mid z)) = \eta(t, z) = \gamma_0 + s(\log t; \gamma) + z'\beta,}
#' with \eqn{g(S) = \log(-\log S)} on the `"hazard"` scale (proportional
#' hazards), \eqn{g(S) = \log(1/S - 1)} on the `"odds"` scale (proportional
#' odds) and \eqn{g(S) = -\Phi^{-1}(S)} on the `"normal"` scale. With `df = 1`
#' the spline is linear in log time and the models are the Weibull,
#' log-logistic and log-normal models. The likelihood and its gradient are
#' computed by [rp_negloglik()].
#'
#' @section Knots:
#' The spline has `df` degrees of freedom: `df - 1` interior knots and two
#' boundary knots, all on the log-time scale. By default
#' (`rp_control(knot_rule = "quantile")`) the interior knots are at the
#' quantiles `j / df`, `j = 1, ..., df - 1`, of the log event times (R's
#' default quantile type 7) and the boundary knots at the smallest and
#' largest log event time. `knot_rule = "stata"` places them as Stata's
#' `stpm2` does (centiles rounded to whole percents, quantile type 2), for
#' comparison with Stata results. `knots` and `bknots` override the rule.
#' The fitted knots are stored in the result (`$knots`, `$tvc_knots`) and
#' prediction reuses them.
#'
#' @section Time-varying effects:
#' `tvc = list(x = 2)` lets the effect of the covariate column `x` vary with
#' log time: the design gains the columns `x * rcs_basis(log t, k)` named
#' `x:rcs1`, `x:rcs2`, ..., with knots `k` for 2 degrees of freedom chosen by
#' the same rule and the same boundary knots. The main effect of `x` stays
#' in `formula`. The names are columns of the covariate model matrix, so a
#' two-level factor `sex` is named as its dummy column, e.g. `sexfemale`.
#'
#' @section Estimation:
#' The starting values come from a Nelson-Aalen estimate of the marginal
#' cumulative hazard (with risk sets that respect delayed entry), transformed
#' to the link scale and smoothed by the spline; where that start gives an
#' undefined likelihood, a Weibull-type start with eta linear and increasing
#' in log time, which always gives a finite one. The negative log-likelihood
#' is minimised with its analytic gradient by [stats::nlminb()] (or
#' [stats::optim()] BFGS) in coordinates in which the design is orthonormal,
#' followed by Newton steps with the Hessian from central differences of the
#' analytic gradient until the Newton decrement is below `rp_control()`'s
#' `tol`. The variance matrix is the inverse of that Hessian at the
#' estimates. All coefficients are reported for the design described above.
#' Failure to converge, an undefined likelihood at the estimates, or a
#' Hessian that is not positive definite gives a warning and is recorded in
#' `$convergence`.
#'
#' @section Threads:
#' The likelihood is summed over observations in parallel with RcppParallel.
#' `threads` (by default `getOption("tavrel.threads")`; when that is unset
#' too, RcppParallel's own setting, see [RcppParallel::setThreadOptions()])
#' applies to this fit only: the environment variable
#' `RCPP_PARALLEL_NUM_THREADS` is set for the duration of the call and
#' restored afterwards, also on error. Small data sets are summed on one
#' thread whatever `threads` says.
#'
#' @param formula A formula with a [survival::Surv()] response of type
#'   `"right"`, `Surv(time, event)`, or `"counting"`, `Surv(start, stop,
#'   event)` for delayed entry (left truncation; `start = 0` means no delayed
#'   entry), and covariates on the right as for [stats::glm()]: factors,
#'   interactions, transformations. The model always has an intercept.
#' @param data A data frame in which to find the variables of `formula`;
#'   by default the environment of `formula`.
#' @param df Degrees of freedom of the baseline spline, a whole number of at
#'   least 1 (default 3, two interior knots). When `knots` is given, `df`
#'   is `length(knots) + 1` and need not be given (a different value is an
#'   error).
#' @param knots Interior knots on the log-time scale, in increasing order,
#'   strictly between the boundary knots; `numeric(0)` for none. Default:
#'   chosen by the knot rule.
#' @param bknots Two boundary knots on the log-time scale. Default: the
#'   smallest and the largest log event time.
#' @param scale Link scale: `"hazard"` (default), `"odds"` or `"normal"`.
#' @param tvc Time-varying effects: `NULL` (default, none) or a named list
#'   of degrees of freedom, one per covariate column, e.g. `list(x = 2)`.
#' @param subset,na.action As for [stats::glm()]: an optional vector
#'   selecting rows, and a function for missing values (default
#'   `getOption("na.action")`, usually [stats::na.omit()]).
#' @param init Optional starting values, one per coefficient of the design
#'   (in the order of `coef()` of the fit; named or not). Default: automatic.
#' @param control Settings of the optimiser and the knot rule, from
#'   [rp_control()].
#' @param threads Number of threads for this fit: `NULL` (default) for
#'   `getOption("tavrel.threads")`, else RcppParallel's setting.
#' @return An object of class `"rp_fit"`, a list with
#'   \describe{
#'   \item{`coefficients`}{Named estimates: `"(Intercept)"`, `"rcs1"`, ...,
#'     the covariate columns, then the time-varying terms `"x:rcs1"`, ....}
#'   \item{`var`}{Their variance matrix (`NA` when the Hessian is not
#'     positive definite).}
#'   \item{`loglik`}{The maximised log-likelihood on the time scale (the sum
#'     of log densities and log survival probabilities of the times, as
#'     `flexsurv` and `rstpm2` report it).}
#'   \item{`loglik_logtime`}{The same on the log-time scale, `loglik` plus
#'     the sum of the log event times, as Stata's `stpm2` reports it.}
#'   \item{`knots`, `tvc_knots`}{Knots on the log-time scale, boundaries
#'     included, of the baseline spline and of each time-varying effect.}
#'   \item{`scale`, `df`, `n`, `events`}{The link scale, the spline degrees of
#'     freedom, the numbers of observations and of events.}
#'   \item{`call`, `formula`, `terms`, `xlevels`, `contrasts`,
#'     `na.action`}{As in [stats::glm()] objects.}
#'   \item{`convergence`}{A list with `code` (0 converged, 1 iteration limit,
#'     2 other failure), `message`, `iterations` and `max_abs_gradient` (the
#'     largest absolute element of the gradient of the negative
#'     log-likelihood at the estimates), and `hessian` (`TRUE` when the
#'     Hessian is positive definite).}
#'   \item{`time_range`}{The range of the observed exit times.}
#'   \item{`y`}{The `Surv` response.}
#'   }
#' @references Royston P, Parmar MKB (2002). Flexible parametric
#'   proportional-hazards and proportional-odds models for censored survival
#'   data, with application to prognostic modelling and estimation of
#'   treatment effects. *Statistics in Medicine* 21, 2175-2197.
#' @seealso [rp_control()]; [summary.rp_fit()] and the other methods;
#'   [rp_negloglik()] for the objective; [survival::survreg()] fits the
#'   `df = 1` models.
#' @examples
#' library(survival)
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = lung, df = 3,
#'               threads = 1)
#' fit
#' summary(fit)
#'
#' # Weibull model: the same log-likelihood as survreg()
#' wei <- rp_fit(Surv(time, status) ~ age + sex, data = lung, df = 1,
#'               threads = 1)
#' c(logLik(wei), logLik(survreg(Surv(time, status) ~ age + sex, data = lung)))
#' anova(wei, fit)
#'
#' # Proportional odds, a time-varying effect of age, Stata's knot rule
#' rp_fit(Surv(time, status) ~ age + sex, data = lung, scale = "odds",
#'        tvc = list(age = 1), control = rp_control(knot_rule = "stata"),
#'        threads = 1)
#' @export
rp_fit <- function(formula, data, df = 3, knots = NULL, bknots = NULL,
                   scale = c("hazard", "odds", "normal"), tvc = NULL,
                   subset, na.action, init = NULL, control = rp_control(),
                   threads = NULL) {
  call <- match.call()
  scale <- scale_names[scale_code(scale) + 1L]
  if (!inherits(control, "rp_control")) {
    stop(sprintf("`control` must be made by rp_control(), not %s.",
                 describe(control)), call. = FALSE)
  }
  threads <- resolve_threads(threads)
  spec <- check_knot_args(df, knots, bknots, df_given = !missing(df))
  tvc <- check_tvc(tvc)
  if (!missing(formula)) check_formula_terms(formula)

  mf <- call[c(1L, match(c("formula", "data", "subset", "na.action"),
                         names(call), 0L))]
  mf$drop.unused.levels <- TRUE
  mf$na.action <- lean_na_action(
    if (missing(na.action)) getOption("na.action") else na.action
  )
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval_model_frame(mf, parent.frame())
  frame <- rp_frame(mf)
  rm(mf)

  with_threads(threads, {
    model <- rp_model(frame, spec, tvc, scale, control)
    frame$Z <- NULL  # the design now holds the covariates
    est <- rp_optimise(model, init, control)
  })
  rp_assemble(est, model, frame, call, control)
}

#' Settings of the fitting algorithm
#'
#' @param optimizer `"nlminb"` (default, [stats::nlminb()]) or `"BFGS"`
#'   ([stats::optim()] with method BFGS), both with the analytic gradient.
#' @param rel_tol Relative tolerance on the negative log-likelihood passed to
#'   the optimiser (`rel.tol` of `nlminb`, `reltol` of `optim`); default
#'   `1e-10`.
#' @param iter_max Largest number of optimiser iterations; default 500.
#' @param eval_max Largest number of objective evaluations (`nlminb` only);
#'   default 1000.
#' @param newton_steps Largest number of Newton steps after the optimiser,
#'   with the Hessian from central differences of the analytic gradient;
#'   default 20.
#' @param tol Convergence criterion: the fit has converged when the Newton
#'   decrement \eqn{g'H^{-1}g} (twice the predicted further gain in
#'   log-likelihood) is below `tol`; default `1e-10`.
#' @param hessian_step Step of the central differences of the gradient,
#'   relative to `max(1, |theta|)` in the orthonormalised coordinates the
#'   optimiser works in; default `1e-4`.
#' @param knot_rule How knots are placed when `knots` is not given:
#'   `"quantile"` (default: quantiles `j / df` of the log event times, type 7)
#'   or `"stata"` (Stata's `stpm2`: centiles `round(100 j / df)`, type 2).
#'   Boundary knots are at the extreme log event times under both rules.
#' @param trace If `TRUE`, print the optimiser's progress; default `FALSE`.
#' @return A list of class `"rp_control"`.
#' @examples
#' rp_control()
#' rp_control(knot_rule = "stata", tol = 1e-12)
#' @export
rp_control <- function(optimizer = c("nlminb", "BFGS"), rel_tol = 1e-10,
                       iter_max = 500, eval_max = 1000, newton_steps = 20,
                       tol = 1e-10, hessian_step = 1e-4,
                       knot_rule = c("quantile", "stata"), trace = FALSE) {
  optimizer <- match_choice(optimizer, c("nlminb", "BFGS"), "optimizer")
  knot_rule <- match_choice(knot_rule, c("quantile", "stata"), "knot_rule")
  check_positive(rel_tol, "rel_tol")
  check_positive(tol, "tol")
  check_positive(hessian_step, "hessian_step")
  check_count(iter_max, "iter_max", 1)
  check_count(eval_max, "eval_max", 1)
  check_count(newton_steps, "newton_steps", 0)
  if (!isTRUE(trace) && !isFALSE(trace)) {
    stop(sprintf("`trace` must be TRUE or FALSE, not %s.", describe(trace)),
         call. = FALSE)
  }
  structure(list(optimizer = optimizer, rel_tol = rel_tol,
                 iter_max = as.integer(iter_max), eval_max = as.integer(eval_max),
                 newton_steps = as.integer(newton_steps), tol = tol,
                 hessian_step = hessian_step, knot_rule = knot_rule,
                 trace = trace),
            class = "rp_control")
}

#' @export
print.rp_control <- function(x, ...) {
  cat("Royston-Parmar fitting settings\n")
  values <- vapply(unclass(x), function(v) format(v), character(1))
  cat(sprintf("  %-13s %s\n", names(values), values), sep = "")
  invisible(x)
}

# --- argument checks --------------------------------------------------------

check_positive <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop(sprintf("`%s` must be a positive number, not %s.", arg, describe(x)),
         call. = FALSE)
  }
}

check_count <- function(x, arg, min) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < min ||
      x != round(x)) {
    stop(sprintf("`%s` must be a whole number of at least %d, not %s.", arg,
                 min, describe(x)), call. = FALSE)
  }
}

# Knot arguments: returns list(df, knots, bknots) with knots/bknots NULL when
# the rule chooses them.
check_knot_args <- function(df, knots, bknots, df_given) {
  if (!is.null(knots)) {
    if (!is.numeric(knots) || anyNA(knots) || !all(is.finite(knots))) {
      stop(sprintf(paste0("`knots` must be a numeric vector of finite interior ",
                          "knots on the log-time scale, not %s."),
                   describe(knots)), call. = FALSE)
    }
    if (df_given && (!is.numeric(df) || length(df) != 1L ||
                     !isTRUE(df == length(knots) + 1))) {
      stop(sprintf(paste0("`df` (%s) does not match `knots`: %d interior knots ",
                          "give df = %d. Give one of the two."),
                   describe(df), length(knots), length(knots) + 1L),
           call. = FALSE)
    }
    df <- length(knots) + 1L
    knots <- as.double(knots)
  } else {
    check_count(df, "df", 1)
    df <- as.integer(df)
  }
  if (!is.null(bknots)) {
    if (!is.numeric(bknots) || length(bknots) != 2L || !all(is.finite(bknots))) {
      stop(sprintf(paste0("`bknots` must be two finite boundary knots on the ",
                          "log-time scale, not %s."), describe(bknots)),
           call. = FALSE)
    }
    bknots <- as.double(bknots)
  }
  list(df = df, knots = knots, bknots = bknots)
}

check_tvc <- function(tvc) {
  if (is.null(tvc) || length(tvc) == 0L) return(list())
  nm <- names(tvc)
  if (!is.list(tvc) || is.null(nm) || any(nm == "") || anyDuplicated(nm)) {
    stop(sprintf(paste0("`tvc` must be a list of degrees of freedom named by ",
                        "covariate, such as list(age = 2), not %s."),
                 describe(tvc)), call. = FALSE)
  }
  for (v in nm) {
    d <- tvc[[v]]
    if (!is.numeric(d) || length(d) != 1L || !is.finite(d) || d < 1 ||
        d != round(d)) {
      stop(sprintf("`tvc$%s` must be a whole number of at least 1, not %s.",
                   v, describe(d)), call. = FALSE)
    }
  }
  lapply(tvc, as.integer)
}

# --- step 1: model frame and response ----------------------------------------

# Evaluates the model frame. Surv() turns rows with start >= stop into NA
# with a warning, which na.omit() would then drop; such rows are an error.
eval_model_frame <- function(mf, env) {
  if (is.null(mf$formula)) {
    stop("`formula` is missing: give a formula such as Surv(time, status) ~ x.",
         call. = FALSE)
  }
  withCallingHandlers(
    eval(mf, env),
    warning = function(w) {
      if (grepl("Stop time must be > start time", conditionMessage(w), fixed = TRUE)) {
        stop(paste0("In the response Surv(start, stop, event), every start ",
                    "time must be smaller than its stop time."), call. = FALSE)
      }
    }
  )
}

# stats::na.omit() copies the whole model frame even when no row has a
# missing value; on large data that copy is the biggest allocation of the
# fit. Where na.omit is the action, skip it when there is nothing to omit.
lean_na_action <- function(na_action) {
  f <- if (is.character(na_action) && length(na_action) == 1L) {
    get0(na_action, envir = asNamespace("stats"), mode = "function")
  } else {
    na_action
  }
  if (identical(f, stats::na.omit)) na_omit_frame else na_action
}

na_omit_frame <- function(object, ...) {
  if (!anyNA(object, recursive = TRUE)) return(object)
  stats::na.omit(object, ...)
}

# survival's special terms mean stratified or clustered models, which this
# likelihood does not have; refuse them before the model frame is built.
check_formula_terms <- function(formula) {
  if (!inherits(formula, "formula")) return(invisible())
  rhs <- if (length(formula) == 3L) formula[[3L]] else formula[[2L]]
  unsupported <- intersect(c("strata", "cluster", "frailty", "tt", "pspline",
                             "ridge"), all.names(rhs))
  if (length(unsupported)) {
    stop(sprintf("%s() terms are not supported in `formula`.", unsupported[1L]),
         call. = FALSE)
  }
  invisible()
}

# Checks the response and the covariates; returns the pieces the fit needs.
rp_frame <- function(mf) {
  mt <- attr(mf, "terms")
  if (attr(mt, "response") == 0L) {
    stop("`formula` needs a response: Surv(time, event) ~ covariates.",
         call. = FALSE)
  }
  if (!is.null(attr(mt, "offset"))) {
    stop("Offsets are not supported in `formula`.", call. = FALSE)
  }
  if (attr(mt, "intercept") == 0L) {
    stop(paste0("The model always has an intercept (the spline's constant ",
                "term): remove `- 1` or `+ 0` from `formula`."), call. = FALSE)
  }
  Y <- stats::model.response(mf)
  if (!survival::is.Surv(Y)) {
    stop(sprintf(paste0("The response of `formula` must be a survival object ",
                        "made by Surv(), not %s."), describe(Y)), call. = FALSE)
  }
  type <- attr(Y, "type")
  if (!type %in% c("right", "counting")) {
    stop(sprintf(paste0("Surv() responses of type \"%s\" are not supported: use ",
                        "right-censored Surv(time, event) or delayed entry ",
                        "Surv(start, stop, event)."), type), call. = FALSE)
  }
  n <- nrow(Y)
  if (n == 0L) stop("There are no observations to fit.", call. = FALSE)
  # The columns carry the row names of the frame; dropping them keeps later
  # arithmetic from converting a million names to strings.
  if (type == "right") {
    time <- unname(Y[, "time"])
    entry <- numeric(n)
  } else {
    time <- unname(Y[, "stop"])
    entry <- unname(Y[, "start"])
  }
  status <- unname(Y[, "status"])
  bad <- which(!is.finite(time) | time <= 0)
  if (length(bad)) {
    stop(sprintf(paste0("Survival times must be positive and finite, but %d ",
                        "%s not (first: row %d, time %s)."),
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(time[bad[1L]])), call. = FALSE)
  }
  bad <- which(!is.finite(entry) | entry < 0)
  if (length(bad)) {
    stop(sprintf(paste0("Entry (start) times must be 0 or positive and finite, ",
                        "but %d %s not (first: row %d, start %s)."),
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(entry[bad[1L]])), call. = FALSE)
  }
  if (!any(status > 0)) {
    stop("There are no events in the data, so the model cannot be fitted.",
         call. = FALSE)
  }
  Z <- stats::model.matrix(mt, mf)
  contrasts <- attr(Z, "contrasts")
  rownames(Z) <- NULL
  Z <- Z[, colnames(Z) != "(Intercept)", drop = FALSE]
  # An infinite covariate would otherwise surface as a misleading
  # "collinear" error from the conditioning of the design.
  bad <- which(!is.finite(Z), arr.ind = TRUE)
  if (length(bad)) {
    stop(sprintf(paste0("Covariates must be finite, but column %s is %s in ",
                        "row %d."), colnames(Z)[bad[1L, 2L]],
                 format(Z[bad[1L, 1L], bad[1L, 2L]]), bad[1L, 1L]),
         call. = FALSE)
  }
  list(time = as.double(time), entry = as.double(entry),
       status = as.double(status), Z = Z, y = Y, terms = mt,
       xlevels = stats::.getXlevels(mt, mf), contrasts = contrasts,
       na.action = attr(mf, "na.action"))
}

# --- step 2: design and objective --------------------------------------------

# Knots, design matrices, conditioning transform and the objective in the
# transformed coordinates theta, with beta = trans %*% theta.
rp_model <- function(frame, spec, tvc, scale, control) {
  logt <- log(frame$time)
  event <- frame$status
  logt_event <- logt[event > 0]
  knots <- make_knots(logt_event, spec$df, control$knot_rule, spec$knots,
                      spec$bknots, what = if (is.null(spec$knots)) "df" else "knots")
  Z <- frame$Z
  missing_tvc <- setdiff(names(tvc), colnames(Z))
  if (length(missing_tvc)) {
    stop(sprintf(paste0("`tvc` names %s, which is not a covariate column of ",
                        "the model; the columns are: %s. Add the covariate ",
                        "to `formula`."),
                 missing_tvc[1L],
                 if (ncol(Z)) paste(colnames(Z), collapse = ", ") else "none"),
         call. = FALSE)
  }
  tvc_knots <- lapply(names(tvc), function(v) {
    make_knots(logt_event, tvc[[v]], control$knot_rule, NULL, knots[c(1L, length(knots))],
               what = sprintf("tvc$%s", v))
  })
  names(tvc_knots) <- names(tvc)

  spline_cols <- c("(Intercept)", paste0("rcs", seq_len(length(knots) - 1L)))
  clash <- intersect(colnames(Z), spline_cols)
  if (length(clash)) {
    stop(sprintf(paste0("The covariate column %s has the name of a spline term; ",
                        "rename the variable."), clash[1L]), call. = FALSE)
  }
  X <- rp_design(logt, Z, knots, tvc_knots)
  dX <- rp_design(logt, Z, knots, tvc_knots, deriv = TRUE)
  delayed <- frame$entry > 0
  X0 <- if (any(delayed)) {
    # Rows without delayed entry are never read; give them their exit time.
    logt0 <- logt
    logt0[delayed] <- log(frame$entry[delayed])
    rp_design(logt0, Z, knots, tvc_knots)
  } else {
    matrix(0)
  }
  trans <- conditioning(X)
  # Sum of (weighted) log event times: the shift between the time-scale and
  # log-time-scale log-likelihoods.
  logt_event_sum <- sum(event[event > 0] * logt_event)
  obj <- make_objective(X, dX, X0, frame$entry, logt, event, scale, trans$T,
                        logt_event_sum)
  list(X = X, dX = dX, X0 = X0, logt = logt, event = event, entry = frame$entry,
       knots = knots, tvc_knots = tvc_knots, df = spec$df, scale = scale,
       trans = trans, obj = obj, columns = colnames(X),
       logt_event_sum = logt_event_sum)
}

# beta = T theta with T = D^-1 R^-1, where D scales the columns of X to unit
# root mean square and R' R = D X'X D / n. In theta the design is
# orthonormal, which keeps the truncated-power spline columns (nearly
# collinear in log t) from slowing the optimiser. X'X costs n p^2 and no copy.
conditioning <- function(X) {
  n <- nrow(X)
  M <- crossprod(X) / n
  s <- sqrt(diag(M))
  zero <- colnames(X)[s == 0]
  if (length(zero)) {
    stop(sprintf(paste0("The design column %s is zero for every observation ",
                        "(a covariate or factor level without data?); remove it."),
                 zero[1L]), call. = FALSE)
  }
  C <- M / outer(s, s)
  R <- suppressWarnings(chol(C, pivot = TRUE, tol = 1e-11))
  rank <- attr(R, "rank")
  if (rank < ncol(X)) {
    aliased <- colnames(X)[attr(R, "pivot")[seq.int(rank + 1L, ncol(X))]]
    stop(sprintf(paste0("The design is collinear: %s %s a linear combination of ",
                        "other columns. Remove %s from `formula` (or reduce `df`)."),
                 paste(aliased, collapse = ", "),
                 if (length(aliased) == 1L) "is" else "are",
                 if (length(aliased) == 1L) "it" else "them"), call. = FALSE)
  }
  R <- chol(C)
  Rinv <- backsolve(R, diag(ncol(X)))
  T <- Rinv / s
  dimnames(T) <- list(colnames(X), NULL)
  list(T = T, Tinv = t(t(R) * s))
}

# Negative log-likelihood and gradient in theta. nlminb() asks for the value
# and the gradient at the same point separately; the last evaluation is kept
# so that each point costs one pass over the data.
make_objective <- function(X, dX, X0, entry, logt, event, scale, T,
                           logt_event_sum) {
  last_theta <- NULL
  last <- NULL
  eval_at <- function(theta) {
    if (!identical(theta, last_theta)) {
      beta <- as.vector(T %*% theta)
      r <- rp_negloglik(beta, X, dX, X0, entry, logt, event, scale)
      last_theta <<- theta
      last <<- list(value = r$value, gradient = as.vector(crossprod(T, r$gradient)),
                    beta_gradient = r$gradient)
    }
    last
  }
  list(
    eval = eval_at,
    fn = function(theta) eval_at(theta)$value,
    gr = function(theta) eval_at(theta)$gradient,
    beta = function(theta) stats::setNames(as.vector(T %*% theta), rownames(T)),
    # Rows with an undefined contribution add 1e10 each; without them the
    # log-time-scale value (value - logt_event_sum) is far below 1e9.
    undefined = function(value) value - logt_event_sum > 1e9
  )
}


# --- step 3: optimisation -----------------------------------------------------

rp_optimise <- function(model, init, control) {
  obj <- model$obj
  theta0 <- start_theta(model, init)

  if (control$optimizer == "nlminb") {
    opt <- stats::nlminb(theta0, obj$fn, obj$gr,
                         control = list(rel.tol = control$rel_tol,
                                        iter.max = control$iter_max,
                                        eval.max = control$eval_max,
                                        trace = as.integer(control$trace)))
    theta <- opt$par
    iterations <- opt$iterations
    opt_message <- opt$message
    limit <- opt$convergence != 0 && grepl("limit", opt$message)
  } else {
    opt <- stats::optim(theta0, obj$fn, obj$gr, method = "BFGS",
                        control = list(reltol = control$rel_tol,
                                       maxit = control$iter_max,
                                       trace = as.integer(control$trace)))
    theta <- opt$par
    iterations <- unname(opt$counts[2L])
    opt_message <- if (opt$convergence == 0) "converged" else
      if (opt$convergence == 1) "iteration limit reached" else
        paste("optim() code", opt$convergence)
    limit <- opt$convergence == 1
  }
  if (obj$fn(theta0) < obj$fn(theta)) theta <- theta0

  # Newton refinement; it also gives the Hessian for the variance. Near the
  # maximum the gain of a step (half the decrement) falls below the rounding
  # error of a sum over a million rows, so there a full step is accepted
  # when it shrinks the decrement, which is computed from the gradient and
  # stays accurate; further away, steps are halved until the value falls.
  # Once the decrement is tiny, a step moves theta by far less than the
  # difference step of the Hessian, so the Hessian is kept.
  H <- numeric_hessian(obj$gr, theta, control$hessian_step)
  decrement <- Inf
  newton <- 0L
  newton_step <- function(H, g) {
    L <- tryCatch(chol(H), error = function(e) NULL)
    if (is.null(L)) return(NULL)
    step <- backsolve(L, forwardsolve(t(L), g))
    list(step = step, decrement = sum(g * step))
  }
  repeat {
    nt <- newton_step(H, obj$gr(theta))
    if (is.null(nt)) break
    decrement <- nt$decrement
    if (decrement < control$tol || newton >= control$newton_steps) break
    newton <- newton + 1L
    moved <- FALSE
    if (decrement < 1e-3) {
      cand <- theta - nt$step
      nc <- newton_step(H, obj$gr(cand))
      if (!is.null(nc) && nc$decrement < decrement) {
        theta <- cand
        moved <- TRUE
      }
    }
    if (!moved) {
      f0 <- obj$fn(theta)
      t <- 1
      for (k in 1:20) {
        cand <- theta - t * nt$step
        if (obj$fn(cand) < f0) {
          theta <- cand
          moved <- TRUE
          break
        }
        t <- t / 2
      }
    }
    if (!moved) break
    if (decrement > 1e-6) H <- numeric_hessian(obj$gr, theta, control$hessian_step)
  }
  value <- obj$fn(theta)
  list(theta = theta, value = value, H = H, hessian_ok = !is.null(nt),
       decrement = decrement, iterations = iterations + newton,
       newton = newton, opt_message = opt_message,
       limit = limit || newton >= control$newton_steps,
       undefined = obj$undefined(value),
       beta_gradient = obj$eval(theta)$beta_gradient)
}

# Starting theta: `init` (documented basis) or the automatic start.
start_theta <- function(model, init) {
  obj <- model$obj
  cols <- model$columns
  p <- length(cols)
  Tinv <- model$trans$Tinv
  if (!is.null(init)) {
    if (!is.numeric(init) || length(init) != p || !all(is.finite(init))) {
      stop(sprintf(paste0("`init` must be %d finite numbers, one per ",
                          "coefficient (%s), not %s."), p,
                   paste(cols, collapse = ", "), describe(init)), call. = FALSE)
    }
    if (!is.null(names(init))) {
      if (!setequal(names(init), cols)) {
        stop(sprintf("The names of `init` must be the coefficient names: %s.",
                     paste(cols, collapse = ", ")), call. = FALSE)
      }
      init <- init[cols]
    }
    theta <- as.vector(Tinv %*% init)
    if (obj$undefined(obj$fn(theta))) {
      stop(paste0("The log-likelihood is undefined at `init` (a hazard that ",
                  "is not positive at some event time, or survival that ",
                  "rises after entry); give other values or init = NULL."),
           call. = FALSE)
    }
    return(theta)
  }
  # A systematic sample of at most 1e5 rows estimates the cumulative hazard
  # well enough for a start, at a fixed cost for large data.
  n <- length(model$logt)
  rows <- if (n > 1e5) unique(round(seq(1, n, length.out = 1e5))) else seq_len(n)
  if (!any(model$event[rows] > 0)) rows <- seq_len(n)
  entry <- model$entry[rows]
  logt0 <- rep(-Inf, length(rows))
  logt0[entry > 0] <- log(entry[entry > 0])
  na <- nelson_aalen(model$logt[rows], logt0, model$event[rows])
  for (type in c("spline", "weibull")) {
    beta <- spline_start(na, model$knots, model$scale, p, type)
    theta <- as.vector(Tinv %*% beta)
    value <- obj$fn(theta)
    if (is.finite(value) && !obj$undefined(value)) return(theta)
  }
  stop(paste0("No starting values with a finite log-likelihood were found; ",
              "give starting values with `init`."), call. = FALSE)
}

# Hessian by central differences of the analytic gradient, symmetrised.
numeric_hessian <- function(gr, theta, rel_step) {
  p <- length(theta)
  H <- matrix(0, p, p)
  for (j in seq_len(p)) {
    h <- rel_step * max(1, abs(theta[j]))
    up <- theta
    dn <- theta
    up[j] <- theta[j] + h
    dn[j] <- theta[j] - h
    H[, j] <- (gr(up) - gr(dn)) / (2 * h)
  }
  (H + t(H)) / 2
}

# --- step 4: the fitted object ----------------------------------------------

rp_assemble <- function(est, model, frame, call, control) {
  cols <- model$columns
  T <- model$trans$T
  beta <- stats::setNames(as.vector(T %*% est$theta), cols)
  p <- length(cols)
  if (est$hessian_ok) {
    V <- T %*% chol2inv(chol(est$H)) %*% t(T)
    V <- (V + t(V)) / 2
  } else {
    V <- matrix(NA_real_, p, p)
  }
  dimnames(V) <- list(cols, cols)
  converged <- est$hessian_ok && est$decrement < control$tol && !est$undefined
  code <- if (converged) 0L else if (est$limit) 1L else 2L
  message <- if (converged) {
    sprintf("converged (Newton decrement %.2g; %s: %s)", est$decrement,
            control$optimizer, est$opt_message)
  } else if (est$undefined) {
    "the log-likelihood is undefined at the estimates"
  } else if (!est$hessian_ok) {
    "the Hessian is not positive definite at the estimates"
  } else {
    sprintf("not converged (Newton decrement %.2g; %s: %s)", est$decrement,
            control$optimizer, est$opt_message)
  }
  max_grad <- max(abs(est$beta_gradient))
  if (est$undefined) {
    warning(paste0("rp_fit(): the log-likelihood is undefined at the estimates ",
                   "(some rows have a hazard that is not positive or survival ",
                   "that rises after entry), so the fit is not valid. Try ",
                   "fewer knots (`df`), other starting values (`init`) or ",
                   "other knots."), call. = FALSE)
  } else if (!est$hessian_ok) {
    warning(paste0("rp_fit(): the Hessian of the log-likelihood is not positive ",
                   "definite at the estimates, so the variance matrix is NA. ",
                   "The model may be over-parameterised: try fewer knots ",
                   "(`df`) or check the covariates for collinearity or ",
                   "categories without events."), call. = FALSE)
  } else if (!converged) {
    # A likelihood that keeps rising as a coefficient runs off to infinity
    # (a factor level without events, say) ends like this; name it.
    se <- sqrt(pmax(diag(V), 0))
    runaway <- cols[is.finite(se) & se > 100 & abs(beta) > 5 * pmax(1, se / 1e3) &
                      abs(beta / se) < 0.1]
    hint <- if (length(runaway)) {
      sprintf(paste0(" The estimate of %s is large with a huge standard error: ",
                     "it may be infinite (a covariate category without events?)."),
              paste(runaway, collapse = ", "))
    } else ""
    warning(sprintf(paste0("rp_fit() did not converge: %s after %d iterations; ",
                           "the largest absolute gradient is %.3g.%s Try more ",
                           "iterations (rp_control(iter_max =, newton_steps =)), ",
                           "other starting values (`init`) or fewer knots (`df`)."),
                    message, est$iterations, max_grad, hint), call. = FALSE)
  }
  loglik <- -est$value
  fit <- list(
    coefficients = beta,
    var = V,
    loglik = loglik,
    loglik_logtime = loglik + model$logt_event_sum,
    knots = model$knots,
    tvc_knots = model$tvc_knots,
    scale = model$scale,
    df = model$df,
    n = length(model$logt),
    events = sum(model$event > 0),
    call = call,
    formula = stats::formula(frame$terms),
    terms = frame$terms,
    xlevels = frame$xlevels,
    contrasts = frame$contrasts,
    na.action = frame$na.action,
    convergence = list(code = code, message = message,
                       iterations = as.integer(est$iterations),
                       max_abs_gradient = max_grad,
                       hessian = est$hessian_ok),
    time_range = range(frame$time),
    y = frame$y
  )
  class(fit) <- "rp_fit"
  fit
}

# The matrix-level fitter: design matrices in, estimates out. It does no
# formula work; rp_fitter() checks the case weights, background hazard and
# clusters and hands them to the unchecked fitter_core(). Both it and
# rp_fit(), which checks them itself, fit by the driver's steps,
# fit_steps(), with the family's hooks (R/family.R).

#' Fit a Royston-Parmar model to design matrices
#'
#' The numerical fitter behind [rp_fit()], for users who build their own
#' design matrices, like [stats::glm.fit()] or [survival::agreg.fit()]. It
#' maximises the log-likelihood of [rp_negloglik_ext()] as `rp_fit()`
#' describes (Newton steps on the analytic Hessian in coordinates in which
#' the design is orthonormal, with a quasi-Newton fallback) and returns the
#' estimates with their variance. It does no formula work. It checks
#' `weights`, `bhazard`, `cluster`, `robust`, `init` and `control`, and that
#' the matrices and vectors are numeric, have one row or value per row of
#' `X` (the matrices at least the columns and rows [rp_negloglik()]
#' documents) and are finite where they are read: `X` and `dX` everywhere,
#' `X0` on the rows with delayed entry, `logt` everywhere, and `entry` and
#' `event` free of missing values.
#'
#' With `init = NULL` the start is the Weibull-type model with a linear
#' predictor linear in log time, fitted to a Nelson-Aalen estimate of the
#' marginal cumulative hazard of the rows with positive weight; it needs a
#' column of `X` that is 1 with a zero column of `dX` (the intercept) and a
#' column of `dX` that is 1 (the coefficient of log time). Other designs
#' need `init`. For more than 200,000 rows, an automatic start (or a list
#' of starts) is first refined by Newton steps on a systematic sample of
#' 50,000 rows, and the fit to all rows starts from the sample's estimates
#' when that sample fit converges; a single vector `init` is used as given.
#'
#' @param X,dX,X0,entry,logt,event The design at exit, its derivative in log
#'   time, the design at entry (a `1 x 1` matrix when no row has delayed
#'   entry), the entry flags or times, the log exit times and the event
#'   weights, as for [rp_negloglik()]. The coefficients are named by
#'   `colnames(X)`.
#' @param scale Link scale: `"hazard"`, `"odds"` or `"normal"`.
#' @param init Starting values: `NULL` (see Details), one numeric vector of
#'   `ncol(X)` values (an error when the log-likelihood is undefined there),
#'   or a list of such vectors, of which the first with a defined
#'   log-likelihood is used.
#' @param control Settings from [rp_control()].
#' @param weights,bhazard,cluster,robust Case weights, background hazard at
#'   the exit time, cluster identifiers and the choice of a robust variance,
#'   one value per row of `X` (a flag for `robust`), as for [rp_fit()].
#'   `NULL` for none; `robust` defaults to `TRUE` when `cluster` is given.
#' @param XL For interval-censored data: the design at the left ends of the
#'   intervals, one row per row of `X` (read only for interval-censored
#'   rows, so a `1 x 1` matrix when there are none, as for left-censored
#'   data). With `XL`, `event` holds the status codes of
#'   `survival::Surv(type = "interval")`: 1 an event at `exp(logt)`, 2
#'   left-censored (an event before `exp(logt)`), 3 interval-censored (an
#'   event between the time of the row of `XL` and `exp(logt)`), 0
#'   right-censored at `exp(logt)`; `X` is the design at `exp(logt)` and
#'   `dX` is read for the events only. The likelihood is that of
#'   [rp_negloglik_interval()]; the automatic start is the model with the
#'   intercept and the log-time column only, fitted to these data. `bhazard`
#'   cannot be given.
#' @param frailty For a shared frailty model: the cluster identifiers, one
#'   per row of `X`. The likelihood is that of [rp_negloglik_frailty()]
#'   (hazard scale), the log frailty variance is estimated with the
#'   coefficients and the result has the element `frailty` that
#'   [rp_fit()] describes; the coefficients start from the model without
#'   frailty. `weights` must then be equal within each cluster;
#'   `cluster` and `robust` cannot be given. With `bhazard` the frailty
#'   multiplies the excess hazard (see Shared frailty in [rp_fit()]).
#' @param frailty_distribution `"gamma"` (default) or `"gaussian"`.
#' @return A list with `coefficients`, `var` (the variance matrix that
#'   `vcov()` of a fit reports: the robust one with `robust = TRUE`, else
#'   `naive.var`), `naive.var` (the inverse of the Hessian of the negative
#'   log-likelihood; `NA` when it is not positive definite), `robust`,
#'   `clusters` (the number of clusters of the robust variance, else
#'   `NULL`), `scores` (with `robust = TRUE`, the `n x p` matrix of the rows'
#'   weighted score contributions at the estimates, else `NULL`), `loglik`
#'   (time scale), `loglik_logtime` (log-time scale: `loglik` plus the
#'   weighted sum of `logt` over the events), `gradient` (of the negative
#'   log-likelihood at the estimates), `evaluations` (the number of
#'   likelihood evaluations) and `convergence`, as in [rp_fit()];
#'   `convergence$infinite` names the coefficients along which the
#'   log-likelihood still rises (estimates that may be infinite), and
#'   `convergence$negative_excess` counts the events at which the fitted
#'   excess hazard is not positive (with `bhazard`).
#' @seealso [rp_fit()], which builds the design from a formula.
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age", "inst")])
#' # A Weibull model: intercept, log time and age.
#' logt <- log(d$time)
#' X <- cbind("(Intercept)" = 1, rcs1 = logt, age = d$age)
#' dX <- cbind(0, 1, 0 * d$age)
#' fit <- rp_fitter(X, dX, X0 = matrix(0), entry = numeric(nrow(d)),
#'                  logt = logt, event = as.numeric(d$status == 2))
#' fit$coefficients
#' fit$loglik
#' logLik(survreg(Surv(time, status) ~ age, data = d))
#' # Standard errors robust to correlation within institutions.
#' rob <- rp_fitter(X, dX, X0 = matrix(0), entry = numeric(nrow(d)),
#'                  logt = logt, event = as.numeric(d$status == 2),
#'                  cluster = d$inst)
#' sqrt(diag(rob$var))
#' @export
rp_fitter <- function(X, dX, X0, entry, logt, event, scale = "hazard",
                      init = NULL, control = rp_control(), weights = NULL,
                      bhazard = NULL, cluster = NULL, robust = FALSE, XL = NULL,
                      frailty = NULL, frailty_distribution = "gamma") {
  check_control(control)
  scale_code(scale)
  n <- check_fitter_data(X, dX, X0, entry, logt, event)
  event <- as.double(event)
  if (!is.null(XL) || !is.null(frailty)) {
    return(fitter_special(X, dX, X0, entry, logt, event, scale, init, control,
                          weights, bhazard, cluster, robust, missing(robust), XL,
                          frailty, frailty_distribution))
  }
  weights <- check_weights(weights, n)
  check_events(event, weights)
  bhazard <- check_bhazard(bhazard, event, weights, n)
  cluster <- check_cluster(cluster, n)
  robust <- resolve_robust(robust, missing(robust), cluster)
  if (!is.null(init)) check_fitter_init(init, ncol(X))
  bar <- fit_progress(expected_fit_seconds(n, ncol(X), scale), "the conditioning")
  fitter_core(X, dX, X0, entry, logt, event, scale, init, control, weights,
              bhazard, cluster, robust, progress = bar)
}

# The design matrices and vectors of rp_fitter(), as the routine reads them:
# numeric matrices and vectors with one row or value per row of X, finite
# where they are read (X and dX on every row, X0 on rows with delayed
# entry). The routine itself checks that the matrices are large enough.
# Returns the number of rows.
check_fitter_data <- function(X, dX, X0, entry, logt, event) {
  mats <- list(X = X, dX = dX, X0 = X0)
  for (arg in names(mats)) {
    m <- mats[[arg]]
    if (!is.matrix(m) || !(is.numeric(m) || is.logical(m))) {
      stop(sprintf("`%s` must be a numeric matrix, not %s.", arg, describe(m)),
           call. = FALSE)
    }
  }
  n <- nrow(X)
  if (n == 0L) stop("`X` has no rows, so there is nothing to fit.", call. = FALSE)
  if (ncol(X) == 0L) {
    stop("`X` has no columns: the model needs at least one coefficient.",
         call. = FALSE)
  }
  vecs <- list(entry = entry, logt = logt, event = event)
  for (arg in names(vecs)) {
    v <- vecs[[arg]]
    if (!(is.numeric(v) || is.logical(v)) || is.matrix(v) || length(v) != n) {
      stop(sprintf(paste0("`%s` must be a numeric vector of %d values, one per ",
                          "row of `X`, not %s."), arg, n, describe(v)), call. = FALSE)
    }
    if (arg != "logt") {
      check_not_missing(v, arg)
      next
    }
    # A finite sum clears the common case without a vector of flags.
    if (is.double(v) && is.finite(sum(v))) next
    bad <- which(!is.finite(v))
    if (length(bad)) {
      stop(sprintf("`%s` must be finite, but %d %s not (first: row %d, %s).", arg,
                   length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                   format(v[bad[1L]])), call. = FALSE)
    }
  }
  p <- ncol(X)
  check_finite_rows(X, "X", seq_len(n), p)
  if (nrow(dX) >= n && ncol(dX) >= p) check_finite_rows(dX, "dX", seq_len(n), p)
  delayed <- which(entry > 0)
  if (length(delayed) && nrow(X0) >= n && ncol(X0) >= p) {
    check_finite_rows(X0, "X0", delayed, p)
  }
  n
}

# The first p columns of the rows `rows` of M must be finite; a finite sum
# (one pass, no copy) clears the common case.
check_finite_rows <- function(M, arg, rows, p) {
  whole <- length(rows) == nrow(M) && p == ncol(M)
  if (whole && is.finite(sum(M))) return(invisible())
  sub <- M[rows, seq_len(p), drop = FALSE]
  bad <- which(!is.finite(sub), arr.ind = TRUE)
  if (!nrow(bad)) return(invisible())
  j <- bad[1L, 2L]
  stop(sprintf("`%s` must be finite where it is read, but row %d, column %s is %s.",
               arg, rows[bad[1L, 1L]],
               if (is.null(colnames(M))) j else sprintf("%d (%s)", j, colnames(M)[j]),
               format(sub[bad[1L, 1L], j])), call. = FALSE)
}

# `init` of rp_fitter(): one vector of p finite numbers, or a list of such
# vectors (or of functions that return one).
check_fitter_init <- function(init, p) {
  ok <- function(b) is.numeric(b) && length(b) == p && all(is.finite(b))
  if (is.list(init)) {
    bad <- which(!vapply(init, function(b) is.function(b) || ok(b), logical(1)))
    if (!length(init) || length(bad)) {
      stop(sprintf(paste0("`init` must be a vector of %d finite numbers, one per ",
                          "column of `X`, or a list of such vectors, but %s."), p,
                   if (!length(init)) "the list is empty" else
                     sprintf("`init[[%d]]` is %s", bad[1L], describe(init[[bad[1L]]]))),
           call. = FALSE)
    }
  } else if (!ok(init)) {
    stop(sprintf(paste0("`init` must be %d finite numbers, one per column of ",
                        "`X`, not %s."), p, describe(init)), call. = FALSE)
  }
  invisible(init)
}

# The fitter on checked arguments: `weights` and `bhazard` are NULL or
# double vectors of length n (bhazard zero where it is not read), `cluster`
# NULL or a vector without NA, `robust` a flag. X is the design matrix, or
# a row design (row_design()) that the likelihood builds row by row, with
# dX and X0 then unused. `progress` is a bar of fit_progress() or NULL.
# The steps are the ordinary family's, run by fit_steps().
fitter_core <- function(X, dX, X0, entry, logt, event, scale, init, control,
                        weights = NULL, bhazard = NULL, cluster = NULL,
                        robust = FALSE, progress = NULL) {
  fd <- list(logt = logt, resp = list(start = entry, status = event), scale = scale,
             control = control, weights = weights, bhazard = bhazard, cluster = cluster,
             robust = robust, progress = progress)
  fit_steps(rp_family_get("ordinary"), list(X = X, dX = dX, X0 = X0), init, fd)
}

# --- the driver's steps ----------------------------------------------------------

# The fit of a family (see R/family.R) from its design and starting values
# `init` (NULL for the family's own) and the fit data `fd`: the family's
# problem (prepare), its objective in the conditioned coordinates, the start
# (starts), the optimisation, what the family reads of the optimum (after)
# and the tail, fit_result(), with the family's part of it (finish). Where
# `after` finds no optimum inside the parameter space, the fit is the
# family's `boundary` one.
fit_steps <- function(fam, design, init, fd) {
  progress <- fd$progress
  progress_step(progress, "the conditioning")
  prob <- fam$prepare(design, init, fd)
  prob$control <- fd$control
  prob$progress <- progress
  likelihood <- fam$objective(prob)
  obj <- conditioned_objective(likelihood, prob$T,
                               scores = !isFALSE(prob$scores),
                               on_call = function(calls) {
                                 progress_step(progress,
                                               sprintf("likelihood evaluation %d", calls))
                               })
  theta0 <- fam$starts(obj, prob, init)
  est <- if (!is.null(theta0)) rp_optimise(obj, theta0, prob$control, prob$bounds)
  est <- fam$after(obj, est, theta0, prob)
  if (is.null(est)) return(fam$boundary(prob))
  # The inverse Hessian in theta, for the variance and the checks of the
  # tail. (A fit on the boundary of the defined region brings its own.)
  if (is.null(est$Hinv) && est$hessian_ok) est$Hinv <- chol2inv(chol(est$H))
  progress_step(progress, "the variance and the checks")
  fit_result(obj, est, prob$T, prob$cols, prob$control, prob$weights, prob$cluster,
             isTRUE(prob$robust), wlogt = if (is.null(prob$wlogt)) 0 else prob$wlogt,
             negative = prob$negative,
             infinite = function(opt) fam$infinite(opt, est, prob),
             keep = prob$keep,
             evaluations = if (is.null(prob$evaluations)) 0L else prob$evaluations,
             complete = function(out, opt) fam$finish(out, opt, prob))
}

# --- the ordinary family's steps ----------------------------------------------------

# The problem of the ordinary family (and of the non-mixture cure family):
# the likelihood of rp_negloglik_ext() on the design matrices X, dX and X0,
# or on a row design, conditioned on a sample of the rows for large data.
# The coefficients of time-varying effects (`nested`) are those that
# ordinary_after() sets to zero for its restart.
ordinary_prepare <- function(design, init, fd) {
  X <- design$X
  code <- scale_code(fd$scale)
  logt <- as.double(fd$logt)
  event <- as.double(fd$resp$status)
  n <- length(logt)
  rowwise <- is_row_design(X)
  weights <- fd$weights
  bhazard <- fd$bhazard
  # NULL: no delayed entry (rp_fit()); the matrix routine reads a vector.
  entry <- fd$resp$start
  entry <- if (!is.null(entry)) as.double(entry) else if (!rowwise) numeric(n)
  cols <- design_names(X)
  check_hessian_size(n, length(cols), "The fit")
  rows <- if (n > 4 * fit_sample_size) sample_rows(n, fit_sample_size) else NULL
  trans <- if (rowwise) row_conditioning(X, weights, rows) else conditioning(X, weights, rows)
  list(X = X, dX = design$dX, X0 = design$X0, entry = entry, logt = logt, event = event,
       code = code, scale = scale_names[code + 1L],
       # The routine on a row design takes no vectors for all 1 and all 0.
       w = if (!is.null(weights)) weights else if (rowwise) numeric(0) else rep(1, n),
       bh = if (!is.null(bhazard)) bhazard else if (rowwise) numeric(0) else numeric(n),
       rows = rows, T = trans$T, Tinv = trans$Tinv, sampled = trans$sampled, cols = cols,
       weights = weights, cluster = fd$cluster, robust = fd$robust,
       bounds = entry_bounds(X, design$X0, entry, weights, trans$T),
       nested = which(fd$basis$role == "tvc"),
       # The log-time scale adds the (case- and event-)weighted log event
       # times (summed in one compiled pass as sum() sums them).
       wlogt = event_sums(event, weights, logt, logt)$wlogt,
       negative = if (!is.null(bhazard)) function(beta) {
         negative_excess(if (rowwise) X else design$dX, beta, event, weights)
       })
}

ordinary_objective <- function(prob) {
  ext_likelihood(prob$X, prob$dX, prob$X0, prob$entry, prob$logt, prob$event, prob$code,
                 prob$w, prob$bh)
}

# The automatic start (default_start()) or the starts given, preceded for
# large data by the estimates of a fit to a sample of the rows.
ordinary_starts <- function(obj, prob, init) {
  if (is.null(init)) {
    init <- list(default_start(prob$X, prob$dX, prob$logt, prob$entry, prob$event,
                               prob$scale, prob$weights))
  }
  if (is.list(init) && prob$sampled) {
    progress_step(prob$progress, "a fit to a sample of rows")
    init <- c(sample_start(prob$rows, prob$X, prob$dX, prob$X0, prob$entry, prob$logt,
                           prob$event, prob$code, prob$w, prob$bh, prob, init,
                           prob$control), init)
  }
  fitter_start(obj, prob, init)
}

# A fit with time-varying effects that did not converge is fitted again
# from the model without them (nested_restart()).
ordinary_after <- function(obj, est, theta0, prob) {
  if (length(prob$nested) && !optimum_reached(est, obj, prob$control)) {
    est <- nested_restart(obj, est, theta0, prob$T, prob$nested, prob$control,
                          prob$bounds)
  }
  est
}

# The tail of every fit (fit_steps()), from the optimiser's result `est` of
# the objective `obj` in theta (beta = T theta, parameters named `cols`):
# the estimates and their model-based variance, the robust variance with
# `robust`, the log-likelihood on both time scales (`wlogt` the weighted
# sum of the log event times), the convergence record, and the list that
# rp_fitter() returns. A family says only what differs (through its
# problem and its `infinite` and `finish`):
#   negative  function(beta): the events of non-positive excess hazard
#             (NULL: none counted);
#   infinite  function(opt): the coefficients that may be infinite, from
#             the reading of optimum() (NULL: as optimum() finds them);
#   keep      the parameters that are coefficients (NULL: all), the others
#             (a frailty variance) reported by `complete`;
#   evaluations  likelihood evaluations made before `obj` (a nested fit);
#   complete  function(out, opt): the family's part of the result.
fit_result <- function(obj, est, T, cols, control, weights = NULL, cluster = NULL,
                       robust = FALSE, wlogt = 0, negative = NULL, infinite = NULL,
                       keep = NULL, evaluations = 0L, complete = NULL) {
  opt <- optimum(obj, est, T, cols)
  beta <- opt$beta
  naive <- opt$V
  gradient <- opt$gradient
  if (!is.null(keep)) {
    beta <- beta[keep]
    naive <- naive[keep, keep, drop = FALSE]
  }
  flat <- if (is.null(infinite)) opt$infinite else infinite(opt)
  negative <- if (is.null(negative)) 0L else negative(beta)
  rob <- if (robust) robust_variance(obj, beta, naive, cluster, weights) else NULL
  loglik <- -est$value
  out <- list(coefficients = beta, var = if (robust) rob$var else naive,
              naive.var = naive, robust = robust,
              clusters = if (robust) rob$clusters else NULL,
              scores = if (robust) rob$scores else NULL,
              loglik = loglik,
              loglik_logtime = loglik + wlogt,
              gradient = stats::setNames(if (is.null(keep)) gradient else gradient[keep],
                                         names(beta)),
              evaluations = obj$count() + evaluations,
              convergence = fit_convergence(est, opt$n_undefined, flat, gradient,
                                            control, negative))
  if (is.null(complete)) out else complete(out, opt)
}

# Whether the optimiser's result `est` passes the convergence test of
# fit_convergence().
optimum_reached <- function(est, obj, control) {
  est$hessian_ok && est$decrement < control$tol && obj$eval(est$theta)$penalised == 0
}

# A fit that did not converge from the automatic start, fitted again from
# the maximum of the nested model with the coefficients `nested` (of beta)
# at zero: the model without time-varying effects, whose estimates are
# nearer the maximum than a start without covariate effects. Where effects
# vary strongly in time with delayed entry (period analysis), Newton steps
# from the automatic start can end far from the maximum in a region where
# the log-likelihood is not concave. The nested model is fitted in the
# subspace theta = Z phi (Z a basis of the theta with beta[nested] = 0).
# Returns the better of `est` and the new fit (the new one when it
# converged).
nested_restart <- function(obj, est, theta0, T, nested, control, bounds) {
  Z <- null_basis(T[nested, , drop = FALSE])
  if (!ncol(Z)) return(est)
  sub <- subspace_objective(obj, Z)
  phi0 <- drop(crossprod(Z, theta0))
  e <- sub$eval(phi0)
  if (!is.finite(e$value) || e$penalised > 0) return(est)
  sub_bounds <- if (!is.null(bounds)) function() bounds() %*% Z
  fit0 <- rp_optimise(sub, phi0, control, sub_bounds)
  again <- rp_optimise(obj, drop(Z %*% fit0$theta), control, bounds)
  if (!optimum_reached(again, obj, control) && again$value >= est$value) return(est)
  again$method <- paste(again$method, "from the fit without time-varying effects")
  again$iterations <- again$iterations + fit0$iterations + est$iterations
  again
}

# The objective `obj` of conditioned_objective() in the coordinates phi of
# the subspace theta = Z phi.
subspace_objective <- function(obj, Z) {
  eval_at <- function(phi, hessian = FALSE) {
    e <- obj$eval(drop(Z %*% phi), hessian)
    list(value = e$value, gradient = drop(crossprod(Z, e$gradient)),
         beta_gradient = e$beta_gradient, penalised = e$penalised,
         H = if (hessian) crossprod(Z, e$H %*% Z))
  }
  list(eval = eval_at, fn = function(phi) eval_at(phi)$value,
       gr = function(phi) eval_at(phi)$gradient)
}

# The constraints of rp_optimise(): NULL without delayed entry, else a
# function that returns the rows x(t) - x(t0), in theta (beta = T theta),
# of the rows with delayed entry whose survival the likelihood requires not
# to rise from entry to exit (eta(t) >= eta(t0)): all those of positive
# weight, events with a background hazard included (their net survival may
# not rise either; only their hazard at the event may be negative). Built
# only when a fit needs them.
entry_bounds <- function(X, X0, entry, weights, T) {
  if (is.null(entry)) return(NULL)
  keep <- entry > 0
  if (!is.null(weights)) keep <- keep & weights > 0
  rows <- which(keep)
  if (!length(rows)) return(NULL)
  function() {
    p <- nrow(T)
    d <- if (is_row_design(X)) design_rows(X, NULL, NULL, rows) else {
      list(X = X[rows, seq_len(p), drop = FALSE], X0 = X0[rows, seq_len(p), drop = FALSE])
    }
    (d$X - d$X0) %*% T
  }
}

# The events (of positive weight) at which the fitted excess hazard
# h = eta' exp(log dH/deta - log t) is not positive, eta' <= 0. An
# excess-hazard likelihood allows them wherever the total hazard h* + h is
# positive.
negative_excess <- function(dX, beta, event, weights) {
  ev <- event > 0
  if (!is.null(weights)) ev <- ev & weights > 0
  if (is_row_design(dX)) return(negative_slopes(dX, beta, ev))
  p <- length(beta)
  D <- if (ncol(dX) == p) dX else dX[, seq_len(p), drop = FALSE]
  sum(ev & drop(D %*% beta) <= 0)
}

# --- case weights, background hazard, clusters ---------------------------------

# NULL, or non-negative finite case weights of which at least one is
# positive; all 1 is kept as NULL.
check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(weights) != n) {
    stop(sprintf(paste0("`weights` must be a numeric vector of %d case weights, ",
                        "one per observation, not %s."), n, describe(weights)),
         call. = FALSE)
  }
  bad <- which(is.na(weights) | !is.finite(weights) | weights < 0)
  if (length(bad)) {
    stop(sprintf(paste0("`weights` must be non-negative and finite, but %d %s ",
                        "not (first: row %d, weight %s)."), length(bad),
                 if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(weights[bad[1L]])), call. = FALSE)
  }
  if (!any(weights > 0)) {
    stop("`weights` are all zero, so there is nothing to fit.", call. = FALSE)
  }
  weights <- as.double(weights)
  total <- sum(weights)
  if (!(total <= max_weight_sum)) {
    stop(sprintf(paste0("`weights` sum to %s, more than %g: the weighted ",
                        "log-likelihood and its derivatives would lose their ",
                        "precision or overflow. Divide the weights by a constant, ",
                        "which leaves the estimates unchanged (and multiplies the ",
                        "variance by it)."), format(total, digits = 3), max_weight_sum),
         call. = FALSE)
  }
  if (all(weights == 1)) NULL else weights
}

# The largest sum of case weights: the fit's tolerances are absolute on the
# log-likelihood, which the weights scale, and the penalty of an undefined
# row (1e10) must outweigh the row's weighted contribution.
max_weight_sum <- 1e15

# At least one event of positive weight, as the model needs.
check_events <- function(event, weights) {
  if (is.null(weights) && isTRUE(max(event) > 0)) return(invisible())
  ev <- event > 0
  if (!any(ev)) {
    stop("There are no events (`event` > 0), so the model cannot be fitted.",
         call. = FALSE)
  }
  if (!is.null(weights) && !any(ev & weights > 0)) {
    stop(paste0("No event has a positive weight, so the model cannot be fitted: ",
                "the `weights` of all events are zero."), call. = FALSE)
  }
  invisible()
}

# NULL, or the background hazard on the events of positive weight, where
# it must be given (not NA), finite and non-negative; 0 elsewhere, where it
# is not used and may hold anything. The one rule of rp_fit() and
# rp_fitter(). `rows`, when given, restricts the check to those rows (the
# rows of a model frame that na.action keeps), and NA weights count as 0.
check_bhazard <- function(bhazard, event, weights, n, rows = NULL) {
  if (is.null(bhazard)) return(NULL)
  if (!(is.numeric(bhazard) || is.logical(bhazard) && all(is.na(bhazard))) ||
      length(bhazard) != n) {
    stop(sprintf(paste0("`bhazard` must be a numeric vector of %d expected ",
                        "hazards, one per observation, not %s."), n,
                 describe(bhazard)), call. = FALSE)
  }
  used <- bhazard_used(event, weights)
  checked <- if (is.null(rows)) used else used & rows
  missing <- which(checked & is.na(bhazard))
  if (length(missing)) {
    stop(sprintf(paste0("`bhazard` must not be missing on an event of positive ",
                        "weight, but %d %s (first: row %d)."), length(missing),
                 if (length(missing) == 1L) "is" else "are", missing[1L]),
         call. = FALSE)
  }
  bad <- which(checked & (!is.finite(bhazard) | bhazard < 0))
  if (length(bad)) {
    stop(sprintf(paste0("`bhazard` must be non-negative and finite on every ",
                        "event, but %d %s not (first: row %d, bhazard %s)."),
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(bhazard[bad[1L]])), call. = FALSE)
  }
  out <- numeric(n)
  out[used] <- bhazard[used]
  out
}

# The rows whose background hazard is used: events of positive weight.
bhazard_used <- function(event, weights) {
  used <- !is.na(event) & event > 0
  if (is.null(weights)) used else used & !is.na(weights) & weights > 0
}

# NULL, or cluster identifiers of any atomic type without NA.
check_cluster <- function(cluster, n) {
  if (is.null(cluster)) return(NULL)
  if (!is.atomic(cluster) || length(cluster) != n) {
    stop(sprintf(paste0("`cluster` must be a vector of %d cluster identifiers, ",
                        "one per observation, not %s."), n, describe(cluster)),
         call. = FALSE)
  }
  bad <- which(is.na(cluster))
  if (length(bad)) {
    stop(sprintf(paste0("`cluster` must not have missing values, but %d %s ",
                        "missing (first: row %d)."), length(bad),
                 if (length(bad) == 1L) "is" else "are", bad[1L]), call. = FALSE)
  }
  cluster
}

# `robust` is TRUE by default when there are clusters, as in survreg().
resolve_robust <- function(robust, default, cluster) {
  if (default) return(!is.null(cluster))
  check_flag(robust, "robust")
  robust
}

# The sandwich H^-1 B H^-1 with B the sum over clusters of the outer
# products of their summed score contributions (each row its own cluster
# without `cluster`), without a small-sample factor, as survreg() and
# coxph() compute it. Rows of weight zero have zero scores and are not
# counted: `clusters` is the number of observations or clusters of positive
# weight. The clusters' score sums add up to the gradient, zero at the
# estimates, so B has rank at most clusters - 1: one cluster gives a
# variance of rounding errors, and fewer clusters than coefficients a
# singular one, each with a warning.
robust_variance <- function(obj, beta, naive, cluster, weights) {
  U <- obj$scores(beta)
  pos <- if (is.null(weights)) rep(TRUE, nrow(U)) else weights > 0
  clusters <- if (is.null(cluster)) sum(pos) else length(unique(cluster[pos]))
  if (anyNA(naive)) {
    V <- naive
  } else {
    G <- if (is.null(cluster)) U else rowsum(U, cluster, reorder = FALSE)
    V <- naive %*% crossprod(G) %*% naive
    V <- (V + t(V)) / 2
    dimnames(V) <- dimnames(naive)
  }
  what <- if (is.null(cluster)) "observation" else "cluster"
  if (clusters < 2L) {
    warning(sprintf(paste0("The robust variance is not meaningful with a single %s ",
                           "of positive weight: its summed scores are the gradient, ",
                           "zero at the estimates, so the robust standard errors are ",
                           "zero up to rounding. Use more clusters or robust = FALSE."),
                    what), call. = FALSE)
  } else if (clusters <= length(beta)) {
    warning(sprintf(paste0("The robust variance from %d %ss has rank at most %d, ",
                           "below the %d coefficients, so it is singular: some ",
                           "combinations of the coefficients get a robust standard ",
                           "error of zero. Use more clusters or robust = FALSE."),
                    clusters, what, clusters - 1L, length(beta)), call. = FALSE)
  }
  list(var = V, scores = U, clusters = clusters)
}

# --- design conditioning and objective -------------------------------------------

# Rows read by the cheap steps of a fit to large data: a systematic sample
# of `m` of the n rows.
fit_sample_size <- 5e4

sample_rows <- function(n, m) unique(as.integer(round(seq(1, n, length.out = m))))

# beta = T theta with T = A D^-1 R^-1, where A centres the columns of X on
# their means (through the intercept column), D scales the centred columns
# to unit root mean square and R' R = D Xc'Xc D / n, Xc = X A. In theta the
# design X T = Xc D^-1 R^-1 is orthonormal, which keeps the truncated-power
# spline columns (nearly collinear in log t) from slowing the quasi-Newton
# fallback and keeps the Newton systems well conditioned. Rows of weight
# zero add nothing to the likelihood and are left out (at the cost of a
# copy), so that a column that is zero on the other rows is reported here
# rather than as a singular Hessian.
# The rank is tested on the centred columns, as lm() and survreg() see a
# covariate far from zero (age + 1e7, say): uncentred, such a column is
# nearly parallel to the intercept. A column whose centred root mean square
# is below 1e-7 of its root mean square (lm()'s tolerance) is constant to
# within rounding, and so aliased with the intercept. Without an intercept
# (a constant column of X) the columns are not centred.
# Newton steps do not depend on the coordinates, so T need not be exact:
# for large data it comes from the sample `rows` when the sample has no
# zero column and is not collinear. Otherwise, and for the errors, from
# all rows.
conditioning <- function(X, weights = NULL, rows = NULL) {
  if (!is.null(rows)) {
    keep <- if (is.null(weights)) rows else rows[weights[rows] > 0]
    trans <- tryCatch(conditioning(X[keep, , drop = FALSE]),
                      error = function(e) NULL)
    if (!is.null(trans)) {
      trans$sampled <- TRUE
      return(trans)
    }
  }
  if (!is.null(weights) && any(weights == 0)) X <- X[weights > 0, , drop = FALSE]
  n <- nrow(X)
  p <- ncol(X)
  means <- colMeans(X)
  icpt <- intercept_column(X, means)
  shift <- if (length(icpt)) replace(means, icpt, 0) else numeric(p)
  M <- centred_crossprod(X, shift, icpt) / n
  conditioning_transform(M, shift, icpt, if (length(icpt)) X[1L, icpt])
}

# T and Tinv from M, the cross-products of the columns less `shift` over
# the rows (divided by their number), with `icpt` the intercept column (or
# none) and `v` its value; the rank tests and their errors.
conditioning_transform <- function(M, shift, icpt, v) {
  p <- ncol(M)
  s <- sqrt(diag(M))
  rms <- sqrt(s^2 + shift^2)
  zero <- colnames(M)[rms == 0]
  if (length(zero)) {
    stop(sprintf(paste0("The design column %s is zero for every observation ",
                        "(a covariate or factor level without data?); remove it."),
                 zero[1L]), call. = FALSE)
  }
  flat <- which(s <= 1e-7 * rms)
  flat <- flat[!flat %in% icpt]
  if (length(flat)) collinear_error(colnames(M)[flat])
  C <- M / tcrossprod(s)
  R <- suppressWarnings(chol(C, pivot = TRUE, tol = 1e-11))
  rank <- attr(R, "rank")
  if (rank < p) collinear_error(colnames(M)[attr(R, "pivot")[seq.int(rank + 1L, p)]])
  R <- chol(C)
  T <- backsolve(R, diag(p)) / s
  Tinv <- t(t(R) * s)
  if (length(icpt)) {
    # A = I - e_icpt (shift / v)', with v the intercept column's value:
    # Xc = X A. T = A T0 and Tinv = T0^-1 A^-1, A^-1 = I + e_icpt (shift / v)'.
    a <- shift / v
    T[icpt, ] <- T[icpt, ] - drop(crossprod(a, T))
    Tinv <- Tinv + outer(Tinv[, icpt], a)
  }
  list(T = T, Tinv = Tinv, sampled = FALSE)
}

# The first column of X that is the same non-zero value in every row, or
# integer(0). Only columns whose mean (`means`) equals their first value
# are read in full.
intercept_column <- function(X, means) {
  if (!nrow(X)) return(integer(0))
  first <- X[1L, ]
  cand <- which(first != 0 & abs(means - first) <= 1e-12 * abs(first))
  for (j in cand) if (all(X[, j] == first[j])) return(j)
  integer(0)
}

# X'X of the columns of X less `shift` (their means, 0 for the intercept
# column `icpt`). From X'X (no copy) as X'X - n m m' where that keeps the
# digits, that is where every centred column keeps at least 1e-2 of its sum
# of squares (the centred sums then have a relative error of about 1e-14,
# well below the tolerance of the rank test); otherwise, for a column far
# from zero (a calendar year, say), in chunks of centred rows, so that a
# copy of a chunk is all the exact centring costs.
centred_crossprod <- function(X, shift, icpt, chunk = 32768L) {
  M <- crossprod(X)
  if (!length(icpt)) return(M)
  n <- nrow(X)
  Mc <- M - n * outer(shift, shift)
  Mc[icpt, ] <- Mc[, icpt] <- 0
  Mc[icpt, icpt] <- M[icpt, icpt]
  keep <- diag(Mc) >= 1e-2 * diag(M)
  if (all(keep[-icpt])) return(Mc)
  Mc[] <- 0
  for (from in seq(1L, n, by = chunk)) {
    i <- from:min(n, from + chunk - 1L)
    Mc <- Mc + crossprod(X[i, , drop = FALSE] - rep(shift, each = length(i)))
  }
  Mc
}

# Classed, so that rp_fit() can say which of its arguments to change.
collinear_error <- function(aliased) {
  stop(structure(class = c("tavrel_collinear", "error", "condition"), list(
    message = sprintf(paste0("The design is collinear: %s %s a linear ",
                             "combination of other columns. Remove %s from ",
                             "`formula` (or reduce `df`)."),
                      paste(aliased, collapse = ", "),
                      if (length(aliased) == 1L) "is" else "are",
                      if (length(aliased) == 1L) "it" else "them"),
    call = NULL, columns = aliased)))
}

# The likelihood of rp_negloglik_ext() in beta, by the registered routine
# itself (the arguments were checked once, before the optimiser starts), on
# design matrices or on a row design: the value, gradient, (on request)
# Hessian and row scores, for conditioned_objective().
ext_likelihood <- function(X, dX, X0, entry, logt, event, code, weights, bhazard) {
  if (is_row_design(X)) {
    function(beta, hessian, scores) {
      negloglik_rows_call(beta, X, event, code, weights, bhazard, hessian, scores)
    }
  } else {
    function(beta, hessian, scores) {
      .Call("_tavrel_rp_negloglik_ext_cpp", beta, X, dX, X0, entry, logt, event,
            code, weights, bhazard, hessian, scores, PACKAGE = "tavrel")
    }
  }
}

# The objective in the conditioned coordinates theta (beta = T theta) of a
# likelihood ext(beta, hessian, scores) that returns the value, gradient,
# Hessian and count of penalised rows in beta: the objective of every fit
# (fit_steps()) and of the fits to parts of the data that start them. The
# last evaluation is kept, since optimisers ask for the value and the
# gradient at one point separately, so that each point costs one pass over
# the data (two when the Hessian is asked for after the value). `on_call` is called with the number of
# each evaluation; without `scores` the likelihood gives no row scores.
conditioned_objective <- function(ext, T, scores = TRUE, on_call = NULL) {
  calls <- 0L
  evaluate <- function(beta, hessian = FALSE, scores = FALSE) {
    calls <<- calls + 1L
    if (!is.null(on_call)) on_call(calls)
    ext(beta, hessian, scores)
  }
  last_theta <- NULL
  last <- NULL
  eval_at <- function(theta, hessian = FALSE) {
    if (!identical(theta, last_theta) || (hessian && is.null(last$H))) {
      r <- evaluate(as.vector(T %*% theta), hessian)
      last_theta <<- theta
      last <<- list(value = r$value,
                    gradient = as.vector(crossprod(T, r$gradient)),
                    beta_gradient = r$gradient, penalised = r$penalised,
                    H = if (hessian) crossprod(T, r$hessian %*% T) else NULL)
    }
    last
  }
  out <- list(eval = eval_at,
              fn = function(theta) eval_at(theta)$value,
              gr = function(theta) eval_at(theta)$gradient,
              negloglik = function(beta) evaluate(beta)$value,
              scores = function(beta) evaluate(beta, scores = TRUE)$scores,
              count = function() calls)
  if (!scores) out$scores <- NULL
  out
}

# What every fitter reads at the optimum `est` of the objective `obj` in
# theta: the estimates beta = T theta named `cols`, their model-based
# variance, the gradient in beta, the count of rows whose contribution is
# undefined there, and the coefficients whose estimates look infinite
# (checked only where the Hessian and every row are usable).
optimum <- function(obj, est, T, cols) {
  beta <- stats::setNames(as.vector(T %*% est$theta), cols)
  V <- fit_variance(est, T, cols)
  last <- obj$eval(est$theta)
  n_undefined <- last$penalised
  infinite <- if (est$hessian_ok && n_undefined == 0L) {
    infinite_coefficients(obj$negloglik, beta, V, est$value, curvature_suspects(est, T))
  } else character()
  list(beta = beta, V = V, gradient = last$beta_gradient, n_undefined = n_undefined,
       infinite = infinite)
}

# The variance matrix of beta: the inverse Hessian in theta mapped back by T.
fit_variance <- function(est, T, cols) {
  p <- length(cols)
  Hinv <- if (!is.null(est$Hinv)) est$Hinv else if (est$hessian_ok) chol2inv(chol(est$H))
  V <- if (est$hessian_ok) T %*% Hinv %*% t(T) else
    matrix(NA_real_, p, p)
  V <- (V + t(V)) / 2
  dimnames(V) <- list(cols, cols)
  V
}

# --- starting values -----------------------------------------------------------

# theta of the first start in `init` (a vector or a list of vectors) at which
# no row is undefined and the value is finite.
fitter_start <- function(obj, trans, init) {
  given <- !is.list(init)
  for (beta in if (given) list(init) else init) {
    # Automatic starts that are rarely needed come as functions.
    if (is.function(beta)) beta <- beta()
    theta <- as.vector(trans$Tinv %*% beta)
    # With its Hessian: the first Newton step starts here.
    e <- obj$eval(theta, hessian = TRUE)
    if (e$penalised == 0L && is.finite(e$value)) return(theta)
  }
  if (given) {
    stop(paste0("The log-likelihood is undefined at `init` (a hazard that ",
                "is not positive at some event time, or survival that ",
                "rises after entry); give other values or init = NULL."),
         call. = FALSE)
  }
  stop(paste0("No starting values with a finite log-likelihood were found; ",
              "give starting values with `init`."), call. = FALSE)
}

# For large data the automatic start is first refined by Newton steps on the
# sample `rows` (w and bh are the full weights and background hazard). From
# there the fit to all rows needs fewer steps: the sample's estimate is a
# few of the full fit's standard errors from its optimum, well inside the
# region where Newton converges quadratically. Only used when the sample
# gave the conditioning (it has no zero column and is not collinear); an
# empty list when the sample fit does not converge (a rare category whose
# estimate the sample hardly determines, say), so that the fit starts as
# without it.
sample_start <- function(rows, X, dX, X0, entry, logt, event, code, w, bh,
                         trans, init, control) {
  sub <- design_rows(X, dX, X0, rows)
  m <- length(rows)
  obj <- conditioned_objective(
    ext_likelihood(sub$X, sub$dX, sub$X0, if (is.null(entry)) numeric(m) else entry[rows],
                   logt[rows], event[rows], code, if (length(w)) w[rows] else rep(1, m),
                   if (length(bh)) bh[rows] else numeric(m)),
    trans$T)
  ctrl <- control
  ctrl$tol <- 1e-6
  ctrl$newton_steps <- min(control$newton_steps, 15L)
  ctrl$trace <- FALSE
  nt <- tryCatch(newton_iterate(obj, fitter_start(obj, trans, init), ctrl),
                 error = function(e) NULL)
  if (is.null(nt) || !nt$converged) return(list())
  list(as.vector(trans$T %*% nt$theta))
}

# Nelson-Aalen estimate of the marginal cumulative hazard for the start. A
# systematic sample of at most 2e4 rows estimates it well enough (the
# Newton steps do the rest), at a fixed cost for large data. `entry` is
# positive for delayed entry at that time (NULL: no delayed entry); the log
# entry time is taken of the rows used only.
# Rows of weight zero are left out; the estimate is unweighted.
marginal_cumhaz <- function(logt, entry, event, weights = NULL) {
  if (!is.null(weights) && any(weights == 0)) {
    keep <- weights > 0
    logt <- logt[keep]
    if (!is.null(entry)) entry <- entry[keep]
    event <- event[keep]
  }
  n <- length(logt)
  if (n > 2e4) {
    rows <- sample_rows(n, 2e4)
    if (any(event[rows] > 0)) {
      logt <- logt[rows]
      if (!is.null(entry)) entry <- entry[rows]
      event <- event[rows]
    }
  }
  logt0 <- rep(-Inf, length(logt))
  delayed <- if (!is.null(entry)) entry > 0
  if (any(delayed)) logt0[delayed] <- log(entry[delayed])
  nelson_aalen(logt, logt0, event)
}

# The Weibull-type start for a design of unknown layout: the intercept is
# the column of X that is 1 where dX is 0, log time the column of dX that
# is 1; all other coefficients start at zero.
default_start <- function(X, dX, logt, entry, event, scale, weights = NULL) {
  # Columns equal to v in every row; only those that are v in the first
  # row are read in full.
  const <- function(M, v) {
    cand <- which(M[1L, ] == v)
    if (!length(cand)) return(cand)
    cand[colSums(M[, cand, drop = FALSE] != v) == 0]
  }
  if (is_row_design(X)) {
    intercept <- X$intercept
    slope <- row_design_slope(X)
  } else {
    # The columns constant 1 in X, then those of them constant 0 in dX.
    ones <- const(X, 1)
    intercept <- ones[const(dX[, ones, drop = FALSE], 0)]
    slope <- const(dX, 1)
  }
  if (!length(intercept) || !length(slope)) {
    stop(paste0("The design has no intercept column or no column linear in ",
                "log time, so there is no default start; give `init`."),
         call. = FALSE)
  }
  line <- spline_start(marginal_cumhaz(logt, entry, event, weights), c(0, 1),
                       scale, 2L, "weibull")
  beta <- numeric(ncol(X))
  beta[c(intercept[1L], slope[1L])] <- line
  beta
}

# --- convergence ----------------------------------------------------------------

# Coefficients along which the log-likelihood does not fall off as a finite
# maximum's does. Moving beta along column j of V moves beta_j by one
# standard error and the others to their conditional maximum; for a
# quadratic log-likelihood the value falls by 1/2 there. A factor level
# without events lets the likelihood rise for ever along such a line (it
# stops only when the rise falls below the tolerance), so the value does not
# fall at all. The side away from zero is tried first; where the value
# falls there, the other side too: where several coefficients run off
# together (a point mass between the right-censored times and the
# left-censored ones of interval data, whose intercept and spline
# coefficients grow together), the flat side of the line through beta_j's
# direction can be either, and the other may leave the region where the
# likelihood is defined. A finite maximum falls on both sides (a Poisson
# term with one event by 0.37 at least). Where the step of one standard
# error makes a row undefined (standard errors of 1e8, say), it is cut by
# 16 until it does not, and the fall compared with its share of the
# quadratic's, s^2 / 2. One or two evaluations per coefficient in `which`
# at a finite maximum inside the region.
infinite_coefficients <- function(negloglik, beta, V, value,
                                  which = seq_along(beta)) {
  if (!length(which)) return(character())
  se <- sqrt(pmax(diag(V), 0))
  # A drop this large is a row made undefined (a penalty of 1e10).
  undefined_drop <- 1e9
  # The shortest step whose quadratic fall, s^2 / 2, stands well above the
  # rounding error of the value.
  shortest <- 1e-5 * sqrt(max(1, abs(value)))
  flat <- vapply(seq_along(beta), function(j) {
    if (!(j %in% which) || !is.finite(se[j]) || se[j] == 0) return(FALSE)
    away <- if (beta[j] < 0) -1 else 1
    for (side in c(away, -away)) {
      s <- 1
      repeat {
        drop <- negloglik(beta + (side * s) * V[, j] / se[j]) - value
        if (is.finite(drop) && drop < undefined_drop) break
        s <- s / 16
        if (s < shortest) break
      }
      if (is.finite(drop) && drop < 0.05 * s^2) return(TRUE)
    }
    FALSE
  }, logical(1))
  names(beta)[flat]
}

# The coefficients whose direction of the check above needs an evaluation.
# Along a direction in which the log-likelihood keeps rising it behaves
# like a + b exp(-c s) (on each link scale, for large s), so a full Newton
# step along it, 1 / c, shrinks the curvature there by a factor e; near a
# finite maximum the last step is tiny and the curvature does not change.
# In theta the direction of coefficient j is w = H^-1 T' e_j / se_j, with
# w' H w = 1 at the estimates; w' H_prev w is its curvature before the last
# step. A direction whose curvature moved by more than a quarter, or that
# is nearly flat in the orthonormal design (below 1e-8 of the largest
# curvature, where rounding hides the change), is checked. So is every
# coefficient when there is no full last Newton step to compare with (a fit
# that needed the quasi-Newton fallback, or a start that had converged).
# The value falls by less than 0.05 one standard error away only when the
# curvature along w is below a tenth of its local value over that step,
# which the comparison sees as a change of far more than a quarter.
curvature_suspects <- function(est, T) {
  p <- ncol(T)
  if (is.null(est$H_prev)) return(seq_len(p))
  W <- if (!is.null(est$Hinv)) est$Hinv %*% t(T) else
    tryCatch(chol2inv(chol(est$H)) %*% t(T), error = function(e) NULL)
  if (is.null(W)) return(seq_len(p))
  # Rounding can make a nearly singular H's quadratic form slightly
  # negative: such a direction is a suspect (its scaled column is not finite).
  se <- sqrt(pmax(colSums(W * (est$H %*% W)), 0))
  W <- t(t(W) / se)
  before <- colSums(W * (est$H_prev %*% W))
  # The trace bounds the largest curvature from above.
  which(!is.finite(before) | abs(before - 1) > 0.25 |
          colSums(W^2) * sum(diag(est$H)) > 1e8)
}

# The largest gradient element in theta of a converged fit, relative to
# max(1, |log-likelihood|).
gradient_tolerance <- 1e-5

# The convergence record of a fit, with a warning for every way it can fail.
# A small Newton decrement g' H^-1 g is a small gradient only where the
# Hessian is right: where rounding swamps the rows' terms (intervals a few
# ulp wide, say), their Hessian can be huge and the decrement tiny with the
# estimates anywhere. So the fit must also have a gradient in the
# conditioned coordinates theta (a design of unit root mean square per row)
# below 1e-5 of the log-likelihood's size; at a maximum it is at the
# rounding error of the sums, about 1e-8 of that at most in our tests. A
# looser `tol` than the default 1e-10 loosens it as the gradient it allows,
# sqrt(tol) at a given curvature.
fit_convergence <- function(est, n_undefined, infinite, gradient, control,
                            negative_excess = 0L) {
  allowed <- gradient_tolerance * max(1, sqrt(control$tol / 1e-10)) * max(1, abs(est$value))
  flat <- is.null(est$gradient) || isTRUE(max(abs(est$gradient)) <= allowed)
  converged <- est$hessian_ok && est$decrement < control$tol && n_undefined == 0L && flat
  code <- if (converged) 0L else if (est$limit) 1L else 2L
  max_grad <- max(abs(gradient))
  inf_hint <- if (length(infinite)) {
    sprintf(paste0(" The estimate%s of %s may be infinite: the log-likelihood ",
                   "keeps rising along %s (a covariate category without ",
                   "events?), and %s standard error%s not meaningful."),
            if (length(infinite) > 1L) "s" else "",
            paste(infinite, collapse = ", "),
            if (length(infinite) > 1L) "them" else "it",
            if (length(infinite) > 1L) "their" else "its",
            if (length(infinite) > 1L) "s are" else " is")
  } else ""
  if (n_undefined > 0L) {
    message <- "the log-likelihood is undefined at the estimates"
    warning(sprintf(paste0("The log-likelihood is undefined at the estimates ",
                           "(%d rows have a hazard that is not positive or ",
                           "survival that rises after entry), so the fit is not ",
                           "valid. Try fewer knots (`df`), other starting values ",
                           "(`init`) or other knots."), n_undefined), call. = FALSE)
  } else if (!est$hessian_ok) {
    message <- "the Hessian is not positive definite at the estimates"
    warning(paste0("The Hessian of the log-likelihood is not positive ",
                   "definite at the estimates, so the variance matrix is NA. ",
                   "The model may be over-parameterised: try fewer knots ",
                   "(`df`) or check the covariates for collinearity or ",
                   "categories without events."), call. = FALSE)
  } else if (!converged) {
    message <- if (est$decrement < control$tol && !flat) {
      sprintf(paste0("not converged (Newton decrement %.2g, but a gradient of %.3g ",
                     "in the conditioned coordinates; %s: %s)"), est$decrement,
              max(abs(est$gradient)), est$method, est$opt_message)
    } else {
      sprintf("not converged (Newton decrement %.2g; %s: %s)",
              est$decrement, est$method, est$opt_message)
    }
    warning(sprintf(paste0("The fit did not converge: %s after %d iterations; ",
                           "the largest absolute gradient is %.3g.%s Try more ",
                           "iterations (rp_control(iter_max =, newton_steps =)), ",
                           "other starting values (`init`) or fewer knots (`df`)."),
                    message, est$iterations, max_grad, inf_hint), call. = FALSE)
  } else {
    message <- sprintf("converged (Newton decrement %.2g; %s: %s)", est$decrement,
                       est$method, est$opt_message)
    if (length(infinite)) {
      message <- sprintf("converged, but %s may be infinite",
                         paste(infinite, collapse = ", "))
      warning(sprintf("The fit converged.%s", inf_hint), call. = FALSE)
    }
  }
  list(code = code, message = message, iterations = as.integer(est$iterations),
       max_abs_gradient = max_grad, hessian = est$hessian_ok,
       infinite = infinite, undefined = as.integer(n_undefined),
       negative_excess = as.integer(negative_excess))
}

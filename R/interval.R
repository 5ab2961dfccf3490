# Interval-censored data: the likelihood wrapper, the response, knots,
# starting values and the fitter for rows whose event time is known only to
# lie in an interval (l, r], before r (left-censored) or exactly, mixed
# with right-censored rows.

#' Negative log-likelihood for interval-censored data
#'
#' Evaluates, in parallel over observations, the negative log-likelihood of
#' a Royston-Parmar model for data that mix exact, right-, left- and
#' interval-censored event times, with its gradient, the analytic Hessian
#' and the per-row scores. This is the objective that [rp_fit()] minimises
#' for a response `Surv(l, r, type = "interval2")`.
#'
#' Row \eqn{i} with case weight \eqn{w_i} and status code \eqn{s_i} (the
#' codes of `survival::Surv(type = "interval")`) contributes \eqn{w_i}
#' times
#' * \eqn{s_i = 1}, an event at \eqn{t_i}: \eqn{\log h(t_i) + \log S(t_i)},
#' * \eqn{s_i = 2}, left-censored (an event before \eqn{t_i}):
#'   \eqn{\log\{1 - S(t_i)\}},
#' * \eqn{s_i = 3}, interval-censored (an event in \eqn{(l_i, t_i]}):
#'   \eqn{\log\{S(l_i) - S(t_i)\}},
#' * any other value (0 included), right-censored at \eqn{t_i}:
#'   \eqn{\log S(t_i)},
#'
#' less \eqn{\log S(t_{0i})} for a row with delayed entry (`entry > 0`),
#' the design at entry being `X0`. A left-censored row with delayed entry is
#' an event between entry and \eqn{t_i} and contributes
#' \eqn{\log\{S(t_{0i}) - S(t_i)\} - \log S(t_{0i})}. The differences of
#' survival probabilities are computed on the log scale, as
#' \eqn{\log S(l) + \log(1 - \exp\{\log S(t) - \log S(l)\})}, so that they
#' keep their precision in the tails and for narrow intervals on every
#' scale.
#'
#' A row whose contribution is undefined (an event with \eqn{\eta' \le 0};
#' survival at \eqn{t_i} or \eqn{l_i} that exceeds survival at entry by more
#' than `1e-8` on the log scale; an interval whose \eqn{S(l) - S(t)} is not
#' positive) adds the penalty `1e10` to the value and nothing to the
#' gradient, Hessian or scores, and is counted in `penalised`, as in
#' [rp_negloglik_ext()]. A row of weight 0 adds nothing. The threads and
#' the order of the sums are those of [rp_negloglik()]: the result does
#' not depend on the number of threads.
#'
#' With a life table ([rp_fit()] with `ratetable`) the probabilities are
#' those of the total survival \eqn{S^*(t) S(t)}, \eqn{S^*} the expected
#' survival: with \eqn{A_t} and \eqn{A_l} the expected cumulative hazards
#' from entry to \eqn{t_i} and to \eqn{l_i} (`cumhaz_exit`, `cumhaz_left`)
#' and \eqn{h^*} the expected hazard at \eqn{t_i} (`bhazard`), an event
#' contributes \eqn{\log\{h^* + h(t_i)\} + \log S(t_i)} (defined wherever
#' \eqn{h^* + h > 0}, as in [rp_negloglik_ext()]), a left- or
#' interval-censored row \eqn{\log\{S(l_i) - S(t_i) e^{-(A_t - A_l)}\}}
#' (\eqn{A_l = 0} at the left end 0 or at entry) and a right-censored row
#' \eqn{\log S(t_i)}, less \eqn{\log S(t_{0i})} with delayed entry: the
#' log-likelihood of the total survival with the expected cumulative hazard
#' from entry to each row's left end (\eqn{A_t} for events and
#' right-censored rows, \eqn{A_l} for intervals), a constant, left out.
#' The checks of survival after entry are then on the total survival. Any
#' of the three that is given makes the others 0 where not given; with all
#' of them 0 the result is that without them, to the last bit.
#'
#' @inheritParams rp_negloglik_ext
#' @param X Numeric matrix, one row per observation, at least `p` columns:
#'   the design at \eqn{t_i}, the right end of the interval (the time of an
#'   exact, right- or left-censored row).
#' @param dX The derivative of `X` in log time; read only for events
#'   (status 1), so a `1 x 1` matrix when there are none.
#' @param XL The design at the left end \eqn{l_i} of interval-censored rows
#'   (status 3); read only for them, so a `1 x 1` matrix when there are none.
#' @param X0 The design at entry; read only for rows with `entry > 0`.
#' @param logt Log of \eqn{t_i}; used for events only.
#' @param status Status codes, one per row of `X`: 1 event, 2
#'   left-censored, 3 interval-censored, anything else right-censored.
#' @param weights Case weights \eqn{w_i \ge 0}, one per row of `X`; `NULL`
#'   for all 1.
#' @param bhazard,cumhaz_left,cumhaz_exit With a life table: the expected
#'   hazard at \eqn{t_i} (read for events), the expected cumulative hazard
#'   from entry to \eqn{l_i} (read for interval-censored rows) and from
#'   entry to \eqn{t_i}, finite and non-negative, one per row of `X`;
#'   `NULL` (default) for none.
#' @return A list with `value`, `gradient`, `hessian` (with `hessian =
#'   TRUE`, else `NULL`), `scores` (with `scores = TRUE`, the `n x p` matrix
#'   of the rows' weighted score contributions, else `NULL`) and
#'   `penalised`, as [rp_negloglik_ext()] returns them.
#' @seealso [rp_fit()], which builds these matrices from
#'   `Surv(l, r, type = "interval2")`; [rp_fitter()] with `XL`.
#' @examples
#' # A Weibull model, eta = b0 + b1 log t: an interval (1, 2], a left-censored
#' # time 1.5, an event at 0.5 and a right-censored time 3.
#' t <- c(2, 1.5, 0.5, 3)
#' X <- cbind(1, log(t))
#' XL <- cbind(1, log(c(1, 1, 1, 1)))
#' dX <- cbind(0, rep(1, 4))
#' rp_negloglik_interval(c(-1, 1.2), X, dX, XL, X0 = matrix(0),
#'                       entry = numeric(4), logt = log(t),
#'                       status = c(3, 2, 1, 0), hessian = TRUE)
#' @export
rp_negloglik_interval <- function(beta, X, dX, XL, X0, entry, logt, status,
                                  scale = "hazard", weights = NULL,
                                  hessian = FALSE, scores = FALSE, bhazard = NULL,
                                  cumhaz_left = NULL, cumhaz_exit = NULL) {
  code <- scale_code(scale)
  check_flag(hessian, "hessian")
  check_flag(scores, "scores")
  check_not_missing(entry, "entry")
  check_not_missing(status, "status")
  n <- if (is.matrix(X)) nrow(X) else 0L
  weights <- if (is.null(weights)) rep(1, n) else double_storage(weights)
  background <- if (!is.null(bhazard) || !is.null(cumhaz_left) || !is.null(cumhaz_exit)) {
    zero <- function(v) if (is.null(v)) numeric(n) else double_storage(v)
    list(bhazard = zero(bhazard), cumhaz_left = zero(cumhaz_left),
         cumhaz_exit = zero(cumhaz_exit))
  }
  interval_like(double_storage(beta), double_storage(X), double_storage(dX),
                double_storage(XL), double_storage(X0), double_storage(entry),
                double_storage(logt), double_storage(status), code, weights,
                background, hessian, scores)
}

# The routine without checks, arguments in its order (see
# negloglik_ext_call() for the conventions).
interval_call <- function(beta, X, dX, XL, X0, entry, logt, status, code,
                          weights, hessian, scores) {
  .Call("_tavrel_rp_negloglik_interval_cpp", beta, X, dX, XL, X0, entry, logt,
        status, code, weights, hessian, scores, PACKAGE = "tavrel")
}

# The routine of a fit with a life table when `background` (a list of
# bhazard, cumhaz_left and cumhaz_exit, double vectors of n values; see
# interval_background()) is given, else interval_call().
interval_like <- function(beta, X, dX, XL, X0, entry, logt, status, code,
                          weights, background, hessian, scores) {
  if (is.null(background)) {
    return(interval_call(beta, X, dX, XL, X0, entry, logt, status, code, weights,
                         hessian, scores))
  }
  .Call("_tavrel_rp_negloglik_interval_rel_cpp", beta, X, dX, XL, X0, entry, logt,
        status, code, weights, background$bhazard, background$cumhaz_left,
        background$cumhaz_exit, hessian, scores, PACKAGE = "tavrel")
}

# What the likelihood of interval rows needs from a life table, from the
# rows' coordinates in the table (rt_coords()) and their times `resp`
# (interval_response()): the expected hazard at the exit time of the exact
# events (0 elsewhere), and the expected cumulative hazards from entry to
# the left end of the interval rows (0 elsewhere) and from entry to the
# exit time (the right end of an interval) of every row. `scale` is the
# table's units per unit of model time.
interval_background <- function(rt, coords, resp, scale, threads = NULL) {
  left <- ifelse(resp$status == ic_interval, resp$lower, resp$start)
  r <- ratetable_hazards(rt, coords, cbind(resp$start, left, resp$stop), scale,
                         threads = threads)
  A <- r$cumhaz
  list(bhazard = ifelse(resp$status == ic_exact, r$hazard[, 3L], 0),
       cumhaz_left = ifelse(resp$status == ic_interval, A[, 2L] - A[, 1L], 0),
       cumhaz_exit = A[, 3L] - A[, 1L])
}

# --- the response --------------------------------------------------------------

# Status codes of survival's interval-type Surv objects.
ic_right <- 0
ic_exact <- 1
ic_left <- 2
ic_interval <- 3

# Delayed entry given by `entry =` for a response without start times:
# right-censored Surv(time, event) gains the start times; a counting-process
# response has its own and must not get both.
response_entry <- function(parts, entry, type) {
  if (is.null(entry)) return(parts)
  if (type == "counting") {
    stop(paste0("Give delayed entry either as Surv(start, stop, event) or as ",
                "`entry`, not both."), call. = FALSE)
  }
  entry <- check_entry(entry, length(parts$stop))
  bad <- which(entry >= parts$stop)
  if (length(bad)) {
    stop(sprintf(paste0("`entry` must be smaller than the exit time, but %d %s ",
                        "not (first: row %d, entry %s, time %s)."), length(bad),
                 if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(entry[bad[1L]]), format(parts$stop[bad[1L]])), call. = FALSE)
  }
  parts$start <- entry
  parts
}

check_entry <- function(entry, n) {
  if (!is.numeric(entry) || length(entry) != n) {
    stop(sprintf(paste0("`entry` must be a numeric vector of %d entry times, ",
                        "one per observation, not %s."), n, describe(entry)),
         call. = FALSE)
  }
  bad <- which(!is.finite(entry) | entry < 0)
  if (length(bad)) {
    stop(sprintf(paste0("`entry` must be 0 (no delayed entry) or a positive ",
                        "finite time, but %d %s not (first: row %d, entry %s)."),
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(entry[bad[1L]])), call. = FALSE)
  }
  unname(as.double(entry))
}

# The parts of a left- or interval-censored Surv object: `status` holds the
# codes 0 (right-censored at stop), 1 (event at stop), 2 (event before stop)
# and 3 (event in (lower, stop]); `stop` is the time at which the row's
# design X is evaluated, `lower` the left end of interval rows (NA
# elsewhere), `start` the entry time (0 without). An interval (0, r] is a
# left-censored row. `interval` marks the response for the fit.
interval_response <- function(Y, entry) {
  type <- attr(Y, "type")
  if (type == "left") {
    time <- unname(as.double(Y[, "time"]))
    status <- ifelse(Y[, "status"] > 0, ic_exact, ic_left)
    lower <- rep(NA_real_, length(time))
  } else {
    t1 <- unname(as.double(Y[, "time1"]))
    t2 <- unname(as.double(Y[, "time2"]))
    status <- unname(as.double(Y[, "status"]))
    interval <- status == ic_interval
    time <- ifelse(interval, t2, t1)
    lower <- ifelse(interval, t1, NA_real_)
    zero <- interval & t1 == 0
    status[zero] <- ic_left
    lower[zero] <- NA_real_
  }
  n <- length(time)
  if (n == 0L) stop("There are no observations to fit.", call. = FALSE)
  bad <- which(!is.finite(time) | time <= 0)
  if (length(bad)) {
    stop(sprintf(paste0("Survival times must be positive and finite, but %d ",
                        "%s not (first: row %d, time %s)."),
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(time[bad[1L]])), call. = FALSE)
  }
  iv <- which(status == ic_interval)
  bad <- iv[!is.finite(lower[iv]) | lower[iv] < 0]
  if (length(bad)) {
    stop(sprintf(paste0("The left ends of the intervals must be 0 or positive ",
                        "and finite, but %d %s not (first: row %d, %s)."),
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(lower[bad[1L]])), call. = FALSE)
  }
  start <- if (is.null(entry)) numeric(n) else check_entry(entry, n)
  if (!is.null(entry)) {
    late <- ifelse(status == ic_interval, lower < start, time <= start)
    bad <- which(late)
    if (length(bad)) {
      i <- bad[1L]
      stop(sprintf(paste0("`entry` must not be later than the start of a row's ",
                          "interval (or its time), but %d %s (first: row %d, ",
                          "entry %s, %s %s)."), length(bad),
                   if (length(bad) == 1L) "is" else "are", i, format(start[i]),
                   if (status[i] == ic_interval) "interval starting at" else "time",
                   format(if (status[i] == ic_interval) lower[i] else time[i])),
           call. = FALSE)
    }
  }
  if (!any(status != ic_right)) {
    stop("There are no events in the data, so the model cannot be fitted.",
         call. = FALSE)
  }
  time_range <- range(c(time, lower[status == ic_interval & lower > 0]))
  # A narrow interval is an event at its geometric midpoint m (see
  # interval_narrow()); `narrow_log` holds log(m delta) for it, which the
  # fit adds to the density's log-likelihood, and `narrow_delta` log(delta).
  nw <- interval_narrow(time, lower, status)
  status[nw$rows] <- ic_exact
  time[nw$rows] <- nw$mid
  lower[nw$rows] <- NA_real_
  list(y = Y, start = start, stop = time, status = status, lower = lower,
       interval = TRUE, narrow = nw, time_range = time_range)
}

# The fitter's log-likelihoods of a fit with narrow intervals, which it
# fits as densities at their midpoints, made those of the intervals'
# probabilities f(m) m delta: on the log-time scale the fitter has added
# log m to the density already.
interval_narrow_loglik <- function(fitted, narrow, weights) {
  rows <- narrow$rows
  if (!length(rows)) return(fitted)
  w <- if (is.null(weights)) 1 else weights[rows]
  fitted$loglik <- fitted$loglik + sum(w * narrow$log_width)
  fitted$loglik_logtime <- fitted$loglik_logtime + sum(w * narrow$log_delta)
  fitted
}

# Intervals (l, r] narrower than this on the log scale are evaluated as
# events at their geometric midpoint.
narrow_width <- 1e-5

# The interval rows whose probability S(l) - S(r) is taken as the density
# on the log-time scale at the midpoint m = sqrt(l r) times the width delta
# = log(r / l): S(l) - S(r) = f(m) m delta (1 + O(delta^2)), the midpoint
# rule, off by about 1e-11 relative at the widest. Computed as the
# difference of two nearly equal survival probabilities the probability of
# such an interval loses its digits to the rounding of the linear
# predictors at l and r (all of them for intervals a few ulp wide, whose
# linear predictors can round to the same value), and its derivatives with
# it. Returns the rows, their midpoints and log(m delta) and log(delta).
interval_narrow <- function(time, lower, status) {
  iv <- which(status == ic_interval & lower > 0)
  delta <- log1p((time[iv] - lower[iv]) / lower[iv])
  keep <- delta < narrow_width
  rows <- iv[keep]
  delta <- delta[keep]
  mid <- lower[rows] * exp(delta / 2)
  list(rows = rows, mid = mid, log_width = log(mid) + log(delta),
       log_delta = log(delta))
}

# --- knots and the design at the left ends -------------------------------------

# The log times at which the default knots are placed: the exact event
# times and the midpoints of the intervals, (l + r) / 2, an interval of a
# left-censored row running from its entry (0 without delayed entry).
interval_knot_logt <- function(resp, weights = NULL) {
  s <- resp$status
  left <- ifelse(s == ic_interval, resp$lower, resp$start)
  mid <- ifelse(s == ic_exact, resp$stop, (left + resp$stop) / 2)
  keep <- s != ic_right
  if (!is.null(weights)) keep <- keep & weights > 0
  log(mid[keep])
}

# The design at the left ends of the interval-censored rows (the exit time
# on the other rows, which the routine does not read); 1 x 1 without them.
interval_left_design <- function(basis, resp, Z) {
  iv <- resp$status == ic_interval
  if (!any(iv)) return(matrix(0))
  rp_design(basis, log(ifelse(iv, resp$lower, resp$stop)), Z)
}

# interval_background() of the rows `y` (fit_response_parts()) of a fit
# with a life table, from the table and the mapped values the fit keeps;
# NULL without a table.
fit_interval_background <- function(object, y) {
  if (is.null(object$ratetable)) return(NULL)
  rt <- rt_table(object$ratetable)
  interval_background(rt, rt_coords(rt, object$rmap_data), y, object$ratetable_scale)
}

# --- fitting -------------------------------------------------------------------

# The likelihood of the interval routine in beta, for
# conditioned_objective().
interval_likelihood <- function(X, dX, XL, X0, entry, logt, status, code, weights,
                                background = NULL) {
  function(beta, hessian, scores) {
    interval_like(beta, X, dX, XL, X0, entry, logt, status, code, weights,
                  background, hessian, scores)
  }
}

# The automatic start: a model in which eta is linear in log time (the
# Weibull model on the hazard scale, log-logistic and log-normal on the
# others), with the covariate columns `sub` (indices of X besides the
# intercept and the log-time column), fitted to the interval-censored data
# by Newton steps from the line through a Nelson-Aalen estimate of the data
# with every interval replaced by its midpoint. Its estimates start the full
# model, with the other coefficients at zero. `lower` holds the left ends of
# the interval rows. Returns a list of starts for fitter_start(): the
# sub-model's estimates (when its fit gives them) and the line.
interval_start <- function(X, dX, XL, X0, entry, logt, status, lower, scale,
                           weights, control, intercept, slope, sub = integer(),
                           background = NULL) {
  p <- ncol(X)
  ev <- status != ic_right
  resp <- list(status = status, stop = exp(logt), start = entry, lower = lower)
  pseudo_t <- logt
  pseudo_t[ev] <- interval_knot_logt(resp)
  line <- spline_start(marginal_cumhaz(pseudo_t, entry, as.double(ev), weights),
                       c(0, 1), scale, 2L, "weibull")
  full <- numeric(p)
  full[c(intercept, slope)] <- line
  cols <- c(intercept, slope, sub)
  est <- tryCatch({
    sub_cols <- function(M) if (nrow(M) >= nrow(X)) M[, cols, drop = FALSE] else M
    trans <- conditioning(X[, cols, drop = FALSE], weights)
    obj <- conditioned_objective(
      interval_likelihood(X[, cols, drop = FALSE], sub_cols(dX), sub_cols(XL),
                          sub_cols(X0), entry, logt, status, scale_code(scale),
                          if (is.null(weights)) rep(1, length(logt)) else weights,
                          background),
      trans$T)
    theta0 <- fitter_start(obj, trans, c(line, numeric(length(sub))))
    ctrl <- control
    ctrl$tol <- 1e-6
    ctrl$trace <- FALSE
    nt <- newton_iterate(obj, theta0, ctrl)
    if (nt$converged) as.vector(trans$T %*% nt$theta) else NULL
  }, error = function(e) NULL)
  if (is.null(est)) return(list(full))
  weib <- numeric(p)
  weib[cols] <- est
  list(weib, full)
}

# The interval family's problem, fitted as the ordinary one is: `status`
# holds the codes, `XL` the design at the left ends. Without `init` the
# start is interval_start() with the columns `start_cols` (intercept, log
# time, covariates) of the fit's design, or, for a design of unknown layout
# (rp_fitter()), those found from the design.
interval_prepare <- function(design, init, fd) {
  X <- design$X
  weights <- fd$weights
  code <- scale_code(fd$scale)
  logt <- as.double(fd$logt)
  status <- as.double(fd$resp$status)
  n <- length(logt)
  trans <- conditioning(X, weights)
  # Only exact events have a density, which the log-time scale changes.
  ev <- status == ic_exact
  list(X = X, dX = design$dX, XL = design$XL, X0 = design$X0,
       entry = as.double(fd$resp$start), logt = logt, status = status, code = code,
       scale = scale_names[code + 1L], w = if (is.null(weights)) rep(1, n) else weights,
       background = fd$background, T = trans$T, Tinv = trans$Tinv,
       sampled = trans$sampled, cols = colnames(X), weights = weights,
       cluster = fd$cluster, robust = fd$robust, exact = ev,
       start_cols = if (!is.null(fd$basis)) interval_fit_columns(fd$basis),
       narrow = fd$resp$narrow,
       wlogt = sum((if (is.null(weights)) 1 else weights[ev]) * logt[ev]))
}

interval_objective <- function(prob) {
  interval_likelihood(prob$X, prob$dX, prob$XL, prob$X0, prob$entry, prob$logt,
                      prob$status, prob$code, prob$w, prob$background)
}

interval_starts <- function(obj, prob, init) {
  if (is.null(init)) {
    X <- prob$X
    XL <- prob$XL
    logt <- prob$logt
    start_cols <- prob$start_cols
    if (is.null(start_cols)) start_cols <- interval_start_columns(X, prob$dX, logt)
    slope <- start_cols$slope
    lower <- rep(NA_real_, length(logt))
    iv <- prob$status == ic_interval
    # The left ends from the log-time column, whatever constant it adds.
    if (any(iv)) lower[iv] <- exp(XL[iv, slope] - X[iv, slope] + logt[iv])
    init <- interval_start(X, prob$dX, XL, prob$X0, prob$entry, logt, prob$status, lower,
                           prob$scale, prob$weights, prob$control, start_cols$intercept,
                           slope, start_cols$covariates, prob$background)
  }
  fitter_start(obj, prob, init)
}

# Without exact events every term is the log of a probability, at most 0,
# and 0 only in the limit of a survival curve that steps from 1 to 0
# between the rows' times (right-censored times all before the
# left-censored ones, say), where the Hessian is no guide to the
# directions of the limit: a log-likelihood within 1e-8 of 0 per unit of
# weight is that limit, and all the estimates may be infinite. (With a
# life table the terms are those of the total survival, and the limit
# is not 0.)
interval_infinite <- function(opt, est, prob) {
  if (is.null(prob$background) && !length(opt$infinite) && opt$n_undefined == 0L &&
      !any(prob$exact & prob$w > 0) && -est$value > -1e-8 * sum(prob$w)) {
    prob$cols
  } else opt$infinite
}

# The intervals too narrow to be evaluated as differences of survival
# probabilities (interval_narrow()) add their widths to the log-likelihood.
interval_finish <- function(fit, opt, prob) {
  interval_narrow_loglik(fit, prob$narrow, prob$weights)
}

# Columns of a design of unknown layout for the automatic start: the
# intercept (1 in X and, where dX is given for every row, 0 in dX) and the
# log-time column (1 in dX, or, with a 1 x 1 dX, the column of X that is
# log t plus a constant); no covariates.
interval_start_columns <- function(X, dX, logt) {
  const <- function(M, v) {
    cand <- which(M[1L, ] == v)
    cand[vapply(cand, function(j) all(M[, j] == v), logical(1))]
  }
  full_dX <- nrow(dX) >= nrow(X) && ncol(dX) >= ncol(X)
  intercept <- if (full_dX) intersect(const(X, 1), const(dX, 0)) else const(X, 1)
  slope <- if (full_dX) const(dX, 1) else {
    which(vapply(seq_len(ncol(X)), function(j) {
      d <- X[, j] - logt
      all(abs(d - d[1L]) <= 1e-10 * (1 + abs(logt)))
    }, logical(1)))
  }
  if (!length(intercept) || !length(slope)) {
    stop(paste0("The design has no intercept column or no column linear in ",
                "log time, so there is no default start; give `init`."),
         call. = FALSE)
  }
  list(intercept = intercept[1L], slope = slope[1L], covariates = integer())
}

# --- the front end ---------------------------------------------------------------

# The columns of the design of rp_fit() that the automatic start fits: the
# intercept, the log-time column rcs1 and the covariates.
interval_fit_columns <- function(basis) {
  list(intercept = which(basis$role == "intercept"),
       slope = which(basis$role == "spline")[1L],
       covariates = which(basis$role == "covariate"))
}

# Counts of the kinds of rows (of positive weight) of an interval-censored fit.
interval_summary <- function(status, pos) {
  s <- status[pos]
  c(exact = sum(s == ic_exact), interval = sum(s == ic_interval),
    left = sum(s == ic_left), right = sum(s == ic_right))
}

# A line for print() and summary(): what the events of an interval-censored
# fit are.
interval_description <- function(counts) {
  sprintf("Events: %d exact, %d interval-censored, %d left-censored; %d right-censored",
          counts[["exact"]], counts[["interval"]], counts[["left"]], counts[["right"]])
}

#' Turnbull estimate of an interval-censored fit's data
#'
#' The non-parametric maximum-likelihood (Turnbull) estimate of the survival
#' function of the data of an interval-censored fit, from
#' [survival::survfit()] on the fit's response, for plots that overlay it on
#' the model's survival curve. Delayed entry is not taken into account by
#' `survfit()` for such data.
#'
#' @param fit A fit from [rp_fit()] with an interval-censored response.
#' @param group Optional grouping of the rows of the fit (a vector or
#'   factor), one estimate per group.
#' @return A data frame with columns `time`, `surv` and, with `group`,
#'   `group`: the estimate as a step function, starting at time 0 with
#'   survival 1.
#' @examples
#' library(survival)
#' d <- data.frame(l = c(1, 2, NA, 4, 2, 3), r = c(3, 2, 5, NA, 6, 3.5))
#' fit <- rp_fit(Surv(l, r, type = "interval2") ~ 1, data = d, df = 1,
#'               threads = 1)
#' interval_turnbull(fit)
#' @export
interval_turnbull <- function(fit, group = NULL) {
  if (!inherits(fit, "rp_fit") || is.null(fit$interval)) {
    stop("`fit` must be a fit from rp_fit() with an interval-censored response.",
         call. = FALSE)
  }
  y <- fit$y
  if (!is.null(group) && length(group) != nrow(y)) {
    stop(sprintf("`group` must have one value per row of the fit (%d), not %d.",
                 nrow(y), length(group)), call. = FALSE)
  }
  g <- if (is.null(group)) rep(1L, nrow(y)) else group
  # An interval from 0 is left-censored, as in the fit; survfit() would
  # otherwise report its Turnbull interval (0, r] at a midpoint.
  from0 <- y[, 3L] == 3 & y[, 1L] == 0
  if (any(from0)) {
    y[from0, ] <- cbind(y[from0, 2L], 1, 2)
  }
  sf <- survival::survfit(y ~ g, weights = fit$weights)
  strata <- if (is.null(sf$strata)) rep(1L, length(sf$time)) else
    rep(seq_along(sf$strata), sf$strata)
  levels <- if (is.null(sf$strata)) "1" else sub("^g=", "", names(sf$strata))
  out <- do.call(rbind, lapply(seq_along(levels), function(k) {
    i <- strata == k
    data.frame(time = c(0, sf$time[i]), surv = c(1, sf$surv[i]),
               group = levels[k])
  }))
  if (is.null(group)) out$group <- NULL
  rownames(out) <- NULL
  out
}

# rp_fitter() for interval-censored data (`XL`) or a shared frailty
# (`frailty`): the checks of its arguments, then the fitter.
fitter_special <- function(X, dX, X0, entry, logt, event, scale, init, control,
                           weights, bhazard, cluster, robust, robust_default, XL,
                           frailty, frailty_distribution) {
  n <- if (is.matrix(X)) nrow(X) else length(logt)
  if (!is.null(XL)) {
    rp_family_get("interval")$check(list(interval = TRUE, frailty = !is.null(frailty),
                                        bhazard = !is.null(bhazard)))
  }
  if (!inherits(control, "rp_control")) {
    stop(sprintf("`control` must be made by rp_control(), not %s.",
                 describe(control)), call. = FALSE)
  }
  if (!is.matrix(X) || !is.numeric(X)) {
    stop(sprintf("`X` must be a numeric matrix, not %s.", describe(X)), call. = FALSE)
  }
  weights <- check_weights(weights, n)
  if (!is.null(init)) init <- if (is.list(init)) init else as.double(init)
  if (!is.null(XL)) {
    if (!is.matrix(XL) || !is.numeric(XL)) {
      stop(sprintf("`XL` must be a numeric matrix, not %s.", describe(XL)), call. = FALSE)
    }
    if (length(event) != n || anyNA(event)) {
      stop(sprintf(paste0("`event` must hold %d status codes (0, 1, 2 or 3), one ",
                          "per row of `X`, without missing values."), n), call. = FALSE)
    }
    if (any(event == ic_interval) && (nrow(XL) < n || ncol(XL) < ncol(X))) {
      stop(sprintf(paste0("`XL` must be a %d x %d matrix, one row per row of `X`, ",
                          "because some rows are interval-censored (status 3), not ",
                          "%d x %d."), n, ncol(X), nrow(XL), ncol(XL)), call. = FALSE)
    }
    iv <- which(event == ic_interval)
    bad <- iv[!is.finite(rowSums(XL[iv, seq_len(ncol(X)), drop = FALSE]))]
    if (length(bad)) {
      stop(sprintf(paste0("`XL` must be finite on the interval-censored rows, but ",
                          "row %d is not (an interval starting at time 0? give such ",
                          "rows status 2, left-censored)."), bad[1L]), call. = FALSE)
    }
    cluster <- check_cluster(cluster, n)
    robust <- resolve_robust(robust, robust_default, cluster)
    fd <- list(logt = logt, resp = list(start = entry, status = event), scale = scale,
               control = control, weights = weights, cluster = cluster, robust = robust)
    return(fit_steps(rp_family_get("interval"), list(X = X, dX = dX, XL = XL, X0 = X0),
                     init, fd))
  }
  scale <- scale_names[scale_code(scale) + 1L]
  rp_family_get("frailty")$check(list(scale = scale, frailty = TRUE,
                                      cluster = !is.null(cluster),
                                      robust = !robust_default && isTRUE(robust)))
  frailty <- check_cluster(frailty, n)
  dist <- match_choice(frailty_distribution, frailty_distributions,
                       "frailty_distribution")
  bhazard <- check_bhazard(bhazard, event, weights, n)
  rp_family_get("frailty")$check(list(frailty = TRUE, weights = weights,
                                      frailty_id = frailty))
  fd <- list(logt = logt, resp = list(start = entry, status = event), scale = "hazard",
             control = control, weights = weights, bhazard = bhazard,
             frailty = list(distribution = dist), frailty_id = frailty)
  fit_steps(rp_family_get("frailty"), list(X = X, dX = dX, X0 = X0), init, fd)
}

# The times of a fit's rows for any response: `start` (entry, 0 without),
# `stop` (the time of the row's design X: the exit time, or the right end of
# an interval), `status` (for right-censored and counting responses the
# event indicator; for interval-censored ones the codes 0 right, 1 exact,
# 2 left, 3 interval) and `lower` (the left ends of interval rows, NA
# elsewhere), with `interval` TRUE for an interval-censored response. For
# predictions at the rows' own times and for residuals.
fit_response_parts <- function(object) {
  y <- object$y
  if (attr(y, "type") %in% c("interval", "left")) {
    resp <- interval_response(y, object$entry)
    return(resp[c("start", "stop", "status", "lower", "interval")])
  }
  parts <- surv_parts(y)
  if (!is.null(object$entry)) parts$start <- object$entry
  c(parts, list(lower = rep(NA_real_, length(parts$stop)), interval = FALSE))
}

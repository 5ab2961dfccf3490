# The matrix-level fitter: design matrices in, estimates out. It does no
# formula work and checks nothing the compiled routine does not check
# itself; rp_fit() validates the user's input before calling it.

#' Fit a Royston-Parmar model to design matrices
#'
#' The numerical fitter behind [rp_fit()], for users who build their own
#' design matrices, like [stats::glm.fit()] or [survival::agreg.fit()]. It
#' maximises the log-likelihood of [rp_negloglik()] as `rp_fit()` describes
#' (quasi-Newton in coordinates in which the design is orthonormal, then
#' Newton steps with the Hessian from central differences of the analytic
#' gradient) and returns the estimates with their variance. It does no
#' formula work and little checking: the matrices must have the shapes
#' [rp_negloglik()] documents.
#'
#' With `init = NULL` the start is the Weibull-type model with a linear
#' predictor linear in log time, fitted to a Nelson-Aalen estimate of the
#' marginal cumulative hazard; it needs a column of `X` that is 1 with a
#' zero column of `dX` (the intercept) and a column of `dX` that is 1 (the
#' coefficient of log time). Other designs need `init`.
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
#' @return A list with `coefficients`, `var` (the inverse of the Hessian of
#'   the negative log-likelihood; `NA` when it is not positive definite),
#'   `loglik` (time scale), `loglik_logtime` (log-time scale: `loglik` plus
#'   the event-weighted sum of `logt`), `gradient` (of the negative
#'   log-likelihood at the estimates) and `convergence`, as in [rp_fit()];
#'   `convergence$infinite` names the coefficients along which the
#'   log-likelihood still rises (estimates that may be infinite).
#' @seealso [rp_fit()], which builds the design from a formula.
#' @examples
#' library(survival)
#' d <- na.omit(lung[, c("time", "status", "age")])
#' # A Weibull model: intercept, log time and age.
#' logt <- log(d$time)
#' X <- cbind("(Intercept)" = 1, rcs1 = logt, age = d$age)
#' dX <- cbind(0, 1, 0 * d$age)
#' fit <- rp_fitter(X, dX, X0 = matrix(0), entry = numeric(nrow(d)),
#'                  logt = logt, event = as.numeric(d$status == 2))
#' fit$coefficients
#' fit$loglik
#' logLik(survreg(Surv(time, status) ~ age, data = d))
#' @export
rp_fitter <- function(X, dX, X0, entry, logt, event, scale = "hazard",
                      init = NULL, control = rp_control()) {
  code <- scale_code(scale)
  scale <- scale_names[code + 1L]
  entry <- as.double(entry)
  logt <- as.double(logt)
  event <- as.double(event)
  cols <- colnames(X)
  trans <- conditioning(X)
  obj <- fitter_objective(X, dX, X0, entry, logt, event, code, trans$T)
  undefined <- function(beta) {
    count_undefined(beta, X, dX, X0, entry, event, scale) > 0L
  }
  if (is.null(init)) init <- list(default_start(X, dX, logt, entry, event, scale))
  theta0 <- fitter_start(obj, trans, init, undefined)

  est <- rp_optimise(obj, theta0, control)
  beta <- stats::setNames(as.vector(trans$T %*% est$theta), cols)
  V <- fit_variance(est, trans$T, cols)
  gradient <- obj$eval(est$theta)$beta_gradient
  n_undefined <- count_undefined(beta, X, dX, X0, entry, event, scale)
  infinite <- if (est$hessian_ok && n_undefined == 0L) {
    infinite_coefficients(obj$negloglik, beta, V, est$value)
  } else character()
  loglik <- -est$value
  list(coefficients = beta, var = V, loglik = loglik,
       loglik_logtime = loglik + sum(event[event > 0] * logt[event > 0]),
       gradient = stats::setNames(gradient, cols),
       convergence = fit_convergence(est, n_undefined, infinite, gradient,
                                     control))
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
    # Classed, so that rp_fit() can say which of its arguments to change.
    stop(structure(class = c("tavrel_collinear", "error", "condition"), list(
      message = sprintf(paste0("The design is collinear: %s %s a linear ",
                               "combination of other columns. Remove %s from ",
                               "`formula` (or reduce `df`)."),
                        paste(aliased, collapse = ", "),
                        if (length(aliased) == 1L) "is" else "are",
                        if (length(aliased) == 1L) "it" else "them"),
      call = NULL, columns = aliased)))
  }
  R <- chol(C)
  T <- backsolve(R, diag(ncol(X))) / s
  list(T = T, Tinv = t(t(R) * s))
}

# Negative log-likelihood and gradient in theta, by the registered routine
# itself: the arguments were checked once, before the optimiser starts.
# nlminb() asks for the value and the gradient at the same point separately;
# the last evaluation is kept so that each point costs one pass over the data.
fitter_objective <- function(X, dX, X0, entry, logt, event, code, T) {
  negloglik <- function(beta) {
    .Call("_tavrel_rp_negloglik_grad_cpp", beta, X, dX, X0, entry, logt, event,
          code, PACKAGE = "tavrel")
  }
  last_theta <- NULL
  last <- NULL
  eval_at <- function(theta) {
    if (!identical(theta, last_theta)) {
      r <- negloglik(as.vector(T %*% theta))
      last_theta <<- theta
      last <<- list(value = r$value, gradient = as.vector(crossprod(T, r$gradient)),
                    beta_gradient = r$gradient)
    }
    last
  }
  list(eval = eval_at,
       fn = function(theta) eval_at(theta)$value,
       gr = function(theta) eval_at(theta)$gradient,
       negloglik = function(beta) negloglik(beta)$value)
}

# The variance matrix of beta: the inverse Hessian in theta mapped back by T.
fit_variance <- function(est, T, cols) {
  p <- length(cols)
  V <- if (est$hessian_ok) T %*% chol2inv(chol(est$H)) %*% t(T) else
    matrix(NA_real_, p, p)
  V <- (V + t(V)) / 2
  dimnames(V) <- list(cols, cols)
  V
}

# --- undefined contributions ---------------------------------------------------

# Tolerance on the rise of log survival between entry and exit, the
# compiled routine's.
monotone_tol <- 1e-8

# log S(eta) on each link scale, as the compiled routine computes it.
log_surv <- function(eta, scale) {
  switch(scale,
         hazard = -exp(eta),
         odds = -ifelse(eta > 0, log1p(exp(-eta)) + eta, log1p(exp(eta))),
         normal = stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))
}

# Number of rows whose log-likelihood contribution is undefined at beta, by
# the routine's own tests: an event with eta' <= 0, or delayed entry with
# log S rising from entry to exit by more than monotone_tol. The routine
# adds a penalty for each; this counts them without relying on its size.
count_undefined <- function(beta, X, dX, X0, entry, event, scale) {
  bad <- event > 0 & as.vector(dX %*% beta) <= 0
  delayed <- which(entry > 0)
  if (length(delayed)) {
    eta <- as.vector(X[delayed, , drop = FALSE] %*% beta)
    eta0 <- as.vector(X0[delayed, , drop = FALSE] %*% beta)
    bad[delayed] <- bad[delayed] |
      log_surv(eta, scale) - log_surv(eta0, scale) > monotone_tol
  }
  sum(bad, na.rm = TRUE)
}

# --- starting values -----------------------------------------------------------

# theta of the first start in `init` (a vector or a list of vectors) with a
# defined log-likelihood.
fitter_start <- function(obj, trans, init, undefined) {
  given <- !is.list(init)
  for (beta in if (given) list(init) else init) {
    theta <- as.vector(trans$Tinv %*% beta)
    if (!undefined(beta) && is.finite(obj$fn(theta))) return(theta)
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

# Nelson-Aalen estimate of the marginal cumulative hazard for the start. A
# systematic sample of at most 1e5 rows estimates it well enough, at a fixed
# cost for large data. `logt0` is the log entry time, -Inf without delay.
marginal_cumhaz <- function(logt, logt0, event) {
  n <- length(logt)
  rows <- if (n > 1e5) unique(round(seq(1, n, length.out = 1e5))) else seq_len(n)
  if (!any(event[rows] > 0)) rows <- seq_len(n)
  nelson_aalen(logt[rows], logt0[rows], event[rows])
}

# The Weibull-type start for a design of unknown layout: the intercept is
# the column of X that is 1 where dX is 0, log time the column of dX that
# is 1; all other coefficients start at zero.
default_start <- function(X, dX, logt, entry, event, scale) {
  const <- function(M, v) apply(M, 2L, function(x) all(x == v))
  intercept <- which(const(X, 1) & const(dX, 0))
  slope <- which(const(dX, 1))
  if (!length(intercept) || !length(slope)) {
    stop(paste0("The design has no intercept column or no column linear in ",
                "log time, so there is no default start; give `init`."),
         call. = FALSE)
  }
  logt0 <- rep(-Inf, length(logt))
  logt0[entry > 0] <- log(entry[entry > 0])
  line <- spline_start(marginal_cumhaz(logt, logt0, event), c(0, 1), scale, 2L,
                       "weibull")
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
# fall at all. One evaluation per coefficient.
infinite_coefficients <- function(negloglik, beta, V, value) {
  se <- sqrt(pmax(diag(V), 0))
  flat <- vapply(seq_along(beta), function(j) {
    if (!is.finite(se[j]) || se[j] == 0) return(FALSE)
    away <- if (beta[j] < 0) -1 else 1
    drop <- negloglik(beta + away * V[, j] / se[j]) - value
    is.finite(drop) && drop < 0.05
  }, logical(1))
  names(beta)[flat]
}

# The convergence record of a fit, with a warning for every way it can fail.
fit_convergence <- function(est, n_undefined, infinite, gradient, control) {
  converged <- est$hessian_ok && est$decrement < control$tol && n_undefined == 0L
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
    message <- sprintf("not converged (Newton decrement %.2g; %s: %s)",
                       est$decrement, control$optimizer, est$opt_message)
    warning(sprintf(paste0("The fit did not converge: %s after %d iterations; ",
                           "the largest absolute gradient is %.3g.%s Try more ",
                           "iterations (rp_control(iter_max =, newton_steps =)), ",
                           "other starting values (`init`) or fewer knots (`df`)."),
                    message, est$iterations, max_grad, inf_hint), call. = FALSE)
  } else {
    message <- sprintf("converged (Newton decrement %.2g; %s: %s)", est$decrement,
                       control$optimizer, est$opt_message)
    if (length(infinite)) {
      message <- sprintf("converged, but %s may be infinite",
                         paste(infinite, collapse = ", "))
      warning(sprintf("The fit converged.%s", inf_hint), call. = FALSE)
    }
  }
  list(code = code, message = message, iterations = as.integer(est$iterations),
       max_abs_gradient = max_grad, hessian = est$hessian_ok,
       infinite = infinite)
}

# Minimisation of the negative log-likelihood in the conditioned
# coordinates theta. By default Newton steps on the analytic Hessian from
# the start, with step halving; where they fail (a Hessian that stays
# indefinite, a step that cannot be made to lower the value, the step
# limit), nlminb() from the best point reached, then Newton steps again.
# With optimizer = "nlminb" or "BFGS" the quasi-Newton optimiser runs first
# and Newton steps refine its result.

# Returns theta, the value and the gradient there, the Hessian H in theta, whether it is
# positive definite, the Hessian before the last Newton step when that was
# a full step of a fit by Newton steps alone (else NULL), the Newton decrement, the number of iterations, the
# methods used, the quasi-Newton optimiser's message and whether an
# iteration limit was hit.
#
# `bounds`, when not NULL, is a function that returns the matrix A of the
# rows whose survival must not rise between entry and exit, in theta: the
# log-likelihood is defined only where A theta >= 0 (see bounded_newton()).
# Where Newton steps fail, Newton steps held on that boundary come first.
rp_optimise <- function(obj, theta0, control, bounds = NULL) {
  if (control$optimizer == "newton") {
    nt <- newton_iterate(obj, theta0, control, at_bounds = !is.null(bounds))
    if (nt$converged) {
      return(optimise_result(nt, NULL, "Newton", sprintf("%d steps", nt$steps)))
    }
    bn <- try_bounded(obj, nt, bounds, control)
    if (isTRUE(bn$converged)) return(bn$result)
    # A start for the fallback closer to the maximum.
    if (!is.null(bn) && bn$value < nt$value) nt$theta <- bn$theta
    opt <- run_optimiser(obj, nt$theta, control, "nlminb")
    method <- "Newton, then nlminb"
    start <- nt$theta
    before <- nt$steps
  } else {
    opt <- run_optimiser(obj, theta0, control, control$optimizer)
    method <- control$optimizer
    start <- theta0
    before <- 0L
  }
  theta <- if (obj$fn(start) < obj$fn(opt$theta)) start else opt$theta
  nt <- newton_iterate(obj, theta, control)
  nt$steps <- nt$steps + before
  # On the boundary once more: where the Newton steps held to it stopped
  # at their step limit (an indefinite Hessian along the boundary makes
  # them slow), they go on from the better point that nlminb() reached.
  if (!nt$converged) {
    bn <- try_bounded(obj, nt, bounds, control)
    if (isTRUE(bn$converged)) {
      bn$result$iterations <- bn$result$iterations + opt$iterations
      bn$result$method <- paste(method, "and", bn$result$method)
      return(bn$result)
    }
  }
  optimise_result(nt, opt, paste(method, "and Newton"), opt$message)
}

# Newton steps held on the boundary (bounded_newton()) from where the Newton
# steps `nt` stopped: NULL without bounds, else where they stopped (theta,
# value), whether they converged and, if so, the result of rp_optimise().
try_bounded <- function(obj, nt, bounds, control) {
  if (is.null(bounds)) return(NULL)
  A <- bounds()
  if (!nrow(A)) return(NULL)
  bn <- bounded_newton(obj, nt$theta, A, control)
  out <- list(theta = bn$theta, value = bn$value, converged = bn$converged)
  if (!bn$converged) return(out)
  bn$steps <- bn$steps + nt$steps
  out$result <- optimise_result(bn, NULL, "Newton, then Newton on the boundary",
                                sprintf("%d %s with survival constant from entry to exit",
                                        bn$active, if (bn$active == 1L) "row" else "rows"))
  out
}

optimise_result <- function(nt, opt, method, message) {
  list(theta = nt$theta, value = nt$value, gradient = nt$gradient, H = nt$H, Hinv = nt$Hinv,
       hessian_ok = nt$hessian_ok,
       H_prev = if (is.null(opt)) nt$H_prev else NULL,
       decrement = nt$decrement,
       iterations = nt$steps + if (is.null(opt)) 0L else opt$iterations,
       method = method, opt_message = message,
       limit = (!is.null(opt) && opt$limit) || (!nt$converged && nt$at_limit))
}

# nlminb() or optim(BFGS) with the analytic gradient. Both stop with an
# error where the gradient is not finite (a log-likelihood that rises
# without bound overflows); the fit then goes on from theta0, and the
# message says why the optimiser stopped.
run_optimiser <- function(obj, theta0, control, optimizer) {
  tryCatch(quasi_newton(obj, theta0, control, optimizer), error = function(e) {
    list(theta = theta0, iterations = 0L, limit = FALSE,
         message = sprintf("%s stopped: %s", optimizer, conditionMessage(e)))
  })
}

quasi_newton <- function(obj, theta0, control, optimizer) {
  if (optimizer == "nlminb") {
    opt <- stats::nlminb(theta0, obj$fn, obj$gr,
                         control = list(rel.tol = control$rel_tol,
                                        iter.max = control$iter_max,
                                        eval.max = control$eval_max,
                                        trace = as.integer(control$trace)))
    return(list(theta = opt$par, iterations = opt$iterations,
                message = opt$message,
                limit = opt$convergence != 0 && grepl("limit", opt$message)))
  }
  opt <- stats::optim(theta0, obj$fn, obj$gr, method = "BFGS",
                      control = list(reltol = control$rel_tol,
                                     maxit = control$iter_max,
                                     trace = as.integer(control$trace)))
  list(theta = opt$par, iterations = unname(opt$counts[2L]),
       message = switch(as.character(opt$convergence),
                        "0" = "converged", "1" = "iteration limit reached",
                        paste("optim() code", opt$convergence)),
       limit = opt$convergence == 1)
}

# Newton step H^-1 g and the decrement g' H^-1 g; NULL when H is not
# positive definite.
newton_step <- function(H, g) {
  L <- tryCatch(chol.default(H), error = function(e) NULL)
  if (is.null(L)) return(NULL)
  step <- backsolve(L, backsolve(L, g, transpose = TRUE))
  list(step = step, decrement = sum(g * step))
}

# Where H is not positive definite (far from the maximum, the
# log-likelihood need not be concave), the step of H + lambda I with lambda
# just large enough to make it positive definite: a descent direction that
# halving can shorten. In theta the design is orthonormal, so the identity
# is of the right scale.
damped_step <- function(H, g) {
  # A Hessian or gradient that overflowed (a likelihood rising without
  # bound, say) has no step; the caller falls back to the quasi-Newton fit.
  if (!all(is.finite(H)) || !all(is.finite(g))) return(NULL)
  ev <- eigen(H, symmetric = TRUE, only.values = TRUE)$values
  lambda <- max(0, -min(ev)) + 1e-3 * max(1, abs(ev))
  newton_step(H + diag(lambda, length(g)), g)
}

# Newton iterations from theta, each on the Hessian at the current point.
# Far from the maximum steps are halved until the value falls. Near it (a
# decrement below 1e-3) the gain of a step, half the decrement, falls below
# the rounding error of a sum over a million rows, so there a full step is
# accepted when it shrinks the decrement, which is computed from the
# gradient and stays accurate. Stops when the decrement is below
# `control$tol` (after one more full step), after `control$newton_steps`
# steps, or when no step lowers the value; with `at_bounds`, also after a
# step halved below 1/1024 because the full step left the region where the
# likelihood is defined (the Newton steps of bounded_newton() go on there).
newton_iterate <- function(obj, theta, control, at_bounds = FALSE) {
  e <- obj$eval(theta, hessian = TRUE)
  steps <- 0L
  decrement <- Inf
  shrink <- NA_real_
  polished <- FALSE
  H_prev <- NULL
  # A full step has computed the Newton step at the point it moved to.
  known <- FALSE
  nt_known <- NULL
  repeat {
    nt <- if (known) nt_known else newton_step(e$H, e$gradient)
    known <- FALSE
    pd <- !is.null(nt)
    if (pd) decrement <- nt$decrement
    if (control$trace) trace_newton(obj, e, steps, decrement, shrink, pd)
    if (pd && decrement < control$tol) {
      # Converged; one more full step costs one evaluation and, the
      # convergence being quadratic, takes the estimates to the rounding
      # error of the sum.
      if (polished || decrement < 1e-4 * control$tol) break
      polished <- TRUE
      cand <- full_step(obj, theta, nt, e)
      if (is.null(cand)) break
      steps <- steps + 1L
      theta <- cand$theta
      shrink <- 1
      H_prev <- e$H
      e <- obj$eval(theta, hessian = TRUE)
      known <- TRUE
      nt_known <- cand$nt_at[[1L]]
      next
    }
    if (steps >= control$newton_steps) break
    if (!pd) nt <- damped_step(e$H, e$gradient)
    if (is.null(nt)) break
    cand <- NULL
    if (pd && decrement < 1e-3) cand <- full_step(obj, theta, nt, e)
    if (is.null(cand)) cand <- halve_step(obj, theta, e$value, nt$step)
    if (is.null(cand)) break
    steps <- steps + 1L
    theta <- cand$theta
    shrink <- cand$t
    H_prev <- e$H
    e <- obj$eval(theta, hessian = TRUE)
    if (!is.null(cand$nt_at)) {
      known <- TRUE
      nt_known <- cand$nt_at[[1L]]
    }
    if (at_bounds && isTRUE(cand$undefined) && cand$t < 2^-10) {
      nt <- newton_step(e$H, e$gradient)
      pd <- !is.null(nt)
      if (pd) decrement <- nt$decrement
      break
    }
  }
  converged <- pd && decrement < control$tol
  list(theta = theta, value = e$value, gradient = e$gradient, H = e$H, hessian_ok = pd,
       decrement = decrement, steps = steps, converged = converged,
       at_limit = steps >= control$newton_steps,
       H_prev = if (isTRUE(shrink == 1)) H_prev else NULL)
}

# The full step when it shrinks the decrement or lowers the value, else
# NULL. Its Hessian is computed with the value, as the next iteration
# needs it, and so is the Newton step there: `nt_at` is a list of that step
# (NULL where the Hessian is not positive definite).
full_step <- function(obj, theta, nt, e) {
  cand <- theta - nt$step
  ec <- obj$eval(cand, hessian = TRUE)
  nc <- newton_step(ec$H, ec$gradient)
  ok <- isTRUE(is.finite(ec$value) && ec$value < e$value) ||
    (!is.null(nc) && is.finite(ec$value) && nc$decrement < nt$decrement)
  if (ok) list(theta = cand, t = 1, nt_at = list(nc)) else NULL
}

# The first of step, step / 2, ... (30 tries) that lowers the value (to a
# finite one: a log-likelihood of Inf has no gradient to go on), else
# NULL; `undefined` says whether the full step had rows of undefined
# likelihood. The full step is evaluated with its Hessian, since it is
# usually taken.
halve_step <- function(obj, theta, f0, step) {
  t <- 1
  undefined <- FALSE
  for (k in 1:30) {
    cand <- theta - t * step
    ec <- obj$eval(cand, hessian = k == 1L)
    if (k == 1L) undefined <- isTRUE(ec$penalised > 0)
    if (isTRUE(is.finite(ec$value) && ec$value < f0)) {
      return(list(theta = cand, t = t, undefined = undefined))
    }
    t <- t / 2
  }
  NULL
}

# Newton steps under the linear constraints A theta >= 0, by an active set.
# With delayed entry the likelihood is defined only where the survival of a
# row does not rise between entry and exit, eta(t) >= eta(t0) on every link
# scale: a row a = x(t) - x(t0) of A per such row. The censored rows late in
# follow-up gain from a falling cumulative hazard, so where few events
# follow the entry times of many rows (period analysis, say) the maximum
# can lie on that boundary, with the fitted survival of some rows constant
# from entry to exit; Newton steps without the constraints then run into
# the undefined region and halve to nothing. Here each step is the Newton
# step in the null space of the active constraints W, shortened to the
# first constraint it meets (which then joins W); where the reduced Newton
# decrement falls below `control$tol`, the Lagrange multipliers of W (the
# gradient g = A_W' lambda) decide: all non-negative, a maximum on the
# boundary (Karush-Kuhn-Tucker); otherwise the constraint of the most
# negative one leaves W. The other constraints (events need eta' > 0)
# make the log-likelihood fall to minus infinity at their boundary, so no
# maximum lies on them and step halving keeps to their side. Returns what
# newton_iterate() returns, with the decrement in the null space of W and
# `active`, the number of rows of A held at 0 at the end.
bounded_newton <- function(obj, theta, A, control) {
  # A constraint counts as active at a slack below `at`, well inside the
  # likelihood's own tolerance on the rise of log survival (1e-8).
  at <- 1e-10
  slack <- drop(A %*% theta)
  W <- independent_rows(A, which(slack <= at))
  if (length(W)) {
    # Onto the boundary: the likelihood's tolerance lets Newton steps stop a
    # little beyond it.
    # (Rows that are independent but nearly dependent can leave the system
    # singular to rounding: then no projection.)
    AW <- A[W, , drop = FALSE]
    on <- tryCatch(theta - drop(t(AW) %*% solve(tcrossprod(AW), slack[W])),
                   error = function(err) NULL)
    if (!is.null(on) && obj$eval(on)$penalised == 0) {
      theta <- on
      slack <- drop(A %*% theta)
    }
  }
  e <- obj$eval(theta, hessian = TRUE)
  steps <- 0L
  decrement <- Inf
  polished <- FALSE
  # `newton_steps` steps for each active set, and at most four rounds per
  # step and coefficient in all, against cycling.
  limit <- control$newton_steps
  shrink <- NA_real_
  for (round in seq_len(4L * (control$newton_steps + ncol(A)))) {
    converged <- FALSE
    Z <- null_basis(A[W, , drop = FALSE])
    gz <- drop(crossprod(Z, e$gradient))
    Hz <- crossprod(Z, e$H %*% Z)
    nt <- if (ncol(Z)) newton_step(Hz, gz) else list(step = numeric(0), decrement = 0)
    pd <- !is.null(nt)
    if (pd) decrement <- nt$decrement
    if (control$trace) trace_newton(obj, e, steps, decrement, shrink, pd)
    if (pd && decrement < control$tol) {
      drop_at <- leaving_constraint(A, W, e, control$tol)
      if (drop_at > 0L) {
        W <- W[-drop_at]
        polished <- FALSE
        limit <- steps + control$newton_steps
        next
      }
      converged <- TRUE
      if (polished || decrement < 1e-4 * control$tol || !ncol(Z)) break
      polished <- TRUE
    }
    if (steps >= limit) break
    if (!pd) nt <- damped_step(Hz, gz)
    if (is.null(nt)) break
    step <- drop(Z %*% nt$step)
    # The first constraint outside W that the step meets: theta - t step
    # lowers slack j by t d_j. Rounding leaves d_j of order 1e-16 on
    # constraints that W implies; they do not block.
    d <- drop(A %*% step)
    tiny <- 1e-12 * sqrt(rowSums(A^2)) * sqrt(sum(step^2))
    block <- setdiff(which(d > tiny), W)
    reach <- pmax(slack[block], 0) / d[block]
    t_max <- min(1, reach)
    if (t_max <= 0) {
      # On a constraint that the step would cross: it joins W.
      W <- independent_rows(A, c(W, block[reach <= 0]))
      limit <- steps + control$newton_steps
      next
    }
    cand <- bounded_step(obj, theta, e$value, step, t_max, pd && decrement < 1e-3)
    if (is.null(cand)) break
    steps <- steps + 1L
    theta <- cand$theta
    shrink <- cand$t
    slack <- drop(A %*% theta)
    if (cand$t == t_max && t_max < 1) {
      W <- independent_rows(A, c(W, block[reach == t_max]))
      limit <- steps + control$newton_steps
    }
    e <- obj$eval(theta, hessian = TRUE)
  }
  # The variance at a maximum on the boundary is that of the fit with the
  # active constraints as equalities, Z (Z' H Z)^-1 Z', which is what the
  # estimates' sampling variance tends to where the multipliers are
  # positive (the estimates then stay on the boundary); without active
  # constraints it is H^-1. The full H need not be positive definite
  # there: the likelihood may rise beyond the boundary.
  Z <- null_basis(A[W, , drop = FALSE])
  L <- if (ncol(Z)) tryCatch(chol.default(crossprod(Z, e$H %*% Z)),
                             error = function(err) NULL)
  ok <- !is.null(L) || !ncol(Z)
  Hinv <- if (!ok) NULL else if (!ncol(Z)) matrix(0, ncol(A), ncol(A)) else
    Z %*% chol2inv(L) %*% t(Z)
  # The gradient that convergence asks to be small is the one along the
  # boundary: across it the multipliers hold it up.
  list(theta = theta, value = e$value, gradient = drop(Z %*% crossprod(Z, e$gradient)),
       H = e$H, Hinv = Hinv, hessian_ok = ok,
       decrement = decrement, steps = steps, converged = converged && ok,
       at_limit = steps >= limit, H_prev = NULL, active = sum(slack <= at))
}

# The position in W of the constraint that leaves the active set at a
# point where the Newton step in the null space of W has vanished, or 0
# when none does. The gradient there is A_W' lambda; a constraint with
# lambda_j < 0 holds the value up, and releasing it gains about
# lambda_j^2 a_j' H^-1 a_j / 2 (that of a Newton step along it). Only a
# gain that the decrement would count (above `tol`) releases it, so that
# rounding of lambda near 0 does not make W cycle.
leaving_constraint <- function(A, W, e, tol = 1e-10) {
  if (!length(W)) return(0L)
  AW <- A[W, , drop = FALSE]
  lambda <- qr.coef(qr(t(AW)), e$gradient)
  j <- which.min(lambda)
  if (lambda[j] >= 0) return(0L)
  L <- tryCatch(chol.default(e$H), error = function(err) NULL)
  if (!is.null(L)) {
    v <- backsolve(L, AW[j, ], transpose = TRUE)
    if (lambda[j]^2 * sum(v^2) <= tol) return(0L)
  }
  j
}

# The first of t_max, t_max / 2, ... (30 tries) at which theta - t step
# lowers the value f0; near the maximum (`near`) a full step that leaves
# the value within rounding of f0 is taken too. NULL when none does.
bounded_step <- function(obj, theta, f0, step, t_max, near) {
  t <- t_max
  for (k in 1:30) {
    cand <- theta - t * step
    f <- obj$eval(cand, hessian = k == 1L)$value
    if (isTRUE(is.finite(f) && f < f0) ||
        (near && k == 1L && isTRUE(f - f0 <= 1e-12 * max(1, abs(f0))))) {
      return(list(theta = cand, t = t))
    }
    t <- t / 2
  }
  NULL
}

# The rows `rows` of A, less those that are linear combinations of others
# (kept in the order given) and rows of zeros (a row whose design is the
# same at entry and exit constrains nothing).
independent_rows <- function(A, rows) {
  rows <- unique(rows)
  if (!length(rows)) return(rows)
  q <- qr(t(A[rows, , drop = FALSE]))
  rows[sort(q$pivot[seq_len(q$rank)])]
}

# An orthonormal basis (columns) of the null space of the rows of M, of
# full row rank; the identity for no rows.
null_basis <- function(M) {
  p <- ncol(M)
  if (!nrow(M)) return(diag(p))
  q <- qr(t(M))
  qr.Q(q, complete = TRUE)[, -seq_len(q$rank), drop = FALSE]
}

# One line of rp_control(trace = TRUE) per Newton iteration: the
# log-likelihood, the largest absolute gradient element on the coefficient
# scale, the decrement and the fraction of the Newton step that led here.
trace_newton <- function(obj, e, steps, decrement, shrink, pd) {
  cat(sprintf("Newton %3d: log-likelihood %.10g, max |gradient| %.3g, decrement %s, step %s%s\n",
              steps, -e$value, max(abs(e$beta_gradient)),
              if (is.finite(decrement)) sprintf("%.3g", decrement) else "-",
              if (is.na(shrink)) "-" else format(shrink),
              if (pd) "" else " (Hessian not positive definite)"))
}

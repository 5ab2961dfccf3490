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
rp_optimise <- function(obj, theta0, control) {
  if (control$optimizer == "newton") {
    nt <- newton_iterate(obj, theta0, control)
    if (nt$converged) {
      return(optimise_result(nt, NULL, "Newton", sprintf("%d steps", nt$steps)))
    }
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
  optimise_result(nt, opt, paste(method, "and Newton"), opt$message)
}

optimise_result <- function(nt, opt, method, message) {
  list(theta = nt$theta, value = nt$value, gradient = nt$gradient, H = nt$H,
       hessian_ok = nt$hessian_ok,
       H_prev = if (is.null(opt)) nt$H_prev else NULL,
       decrement = nt$decrement,
       iterations = nt$steps + if (is.null(opt)) 0L else opt$iterations,
       method = method, opt_message = message,
       limit = (!is.null(opt) && opt$limit) || (!nt$converged && nt$at_limit))
}

# nlminb() or optim(BFGS) with the analytic gradient.
run_optimiser <- function(obj, theta0, control, optimizer) {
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
# steps, or when no step lowers the value.
newton_iterate <- function(obj, theta, control) {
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
  ok <- isTRUE(ec$value < e$value) ||
    (!is.null(nc) && is.finite(ec$value) && nc$decrement < nt$decrement)
  if (ok) list(theta = cand, t = 1, nt_at = list(nc)) else NULL
}

# The first of step, step / 2, ... (30 tries) that lowers the value, else
# NULL. The full step is evaluated with its Hessian, since it is usually
# taken.
halve_step <- function(obj, theta, f0, step) {
  t <- 1
  for (k in 1:30) {
    cand <- theta - t * step
    if (isTRUE(obj$eval(cand, hessian = k == 1L)$value < f0)) {
      return(list(theta = cand, t = t))
    }
    t <- t / 2
  }
  NULL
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

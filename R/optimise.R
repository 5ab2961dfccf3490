# Minimisation of the negative log-likelihood in the conditioned
# coordinates theta: a quasi-Newton optimiser, then Newton steps with the
# Hessian from central differences of the analytic gradient.

# Returns theta, the value there, the Hessian H in theta, whether it is
# positive definite, the Newton decrement, the number of iterations, the
# optimiser's message and whether an iteration limit was hit.
rp_optimise <- function(obj, theta0, control) {
  opt <- run_optimiser(obj, theta0, control)
  theta <- if (obj$fn(theta0) < obj$fn(opt$theta)) theta0 else opt$theta
  nt <- newton_refine(obj, theta, control)
  list(theta = nt$theta, value = obj$fn(nt$theta), H = nt$H,
       hessian_ok = nt$hessian_ok, decrement = nt$decrement,
       iterations = opt$iterations + nt$steps, opt_message = opt$message,
       limit = opt$limit || nt$steps >= control$newton_steps)
}

# nlminb() or optim(BFGS) with the analytic gradient.
run_optimiser <- function(obj, theta0, control) {
  if (control$optimizer == "nlminb") {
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
  L <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(L)) return(NULL)
  step <- backsolve(L, forwardsolve(t(L), g))
  list(step = step, decrement = sum(g * step))
}

# Newton refinement; it also gives the Hessian for the variance. Near the
# maximum the gain of a step (half the decrement) falls below the rounding
# error of a sum over a million rows, so there a full step is accepted when
# it shrinks the decrement, which is computed from the gradient and stays
# accurate; further away, steps are halved until the value falls. Once the
# decrement is tiny, a step moves theta by far less than the difference step
# of the Hessian, so the Hessian is kept.
newton_refine <- function(obj, theta, control) {
  H <- fit_hessian(obj, theta, control)
  decrement <- Inf
  steps <- 0L
  repeat {
    nt <- newton_step(H, obj$gr(theta))
    if (is.null(nt)) break
    decrement <- nt$decrement
    if (decrement < control$tol || steps >= control$newton_steps) break
    steps <- steps + 1L
    cand <- if (decrement < 1e-3) accept_full_step(obj, H, theta, nt) else NULL
    if (is.null(cand)) cand <- halve_step(obj, theta, nt$step)
    if (is.null(cand)) break
    theta <- cand
    if (decrement > 1e-6) H <- fit_hessian(obj, theta, control)
  }
  list(theta = theta, H = H, hessian_ok = !is.null(nt), decrement = decrement,
       steps = steps)
}

# The full step when it shrinks the decrement, else NULL.
accept_full_step <- function(obj, H, theta, nt) {
  cand <- theta - nt$step
  nc <- newton_step(H, obj$gr(cand))
  if (!is.null(nc) && nc$decrement < nt$decrement) cand else NULL
}

# The first of step, step / 2, ... (20 tries) that lowers the value, else NULL.
halve_step <- function(obj, theta, step) {
  f0 <- obj$fn(theta)
  t <- 1
  for (k in 1:20) {
    cand <- theta - t * step
    if (obj$fn(cand) < f0) return(cand)
    t <- t / 2
  }
  NULL
}

# Hessian in theta by central differences of the analytic gradient,
# symmetrised.
fit_hessian <- function(obj, theta, control) {
  p <- length(theta)
  H <- matrix(0, p, p)
  for (j in seq_len(p)) {
    h <- control$hessian_step * max(1, abs(theta[j]))
    up <- theta
    dn <- theta
    up[j] <- theta[j] + h
    dn[j] <- theta[j] - h
    H[, j] <- (obj$gr(up) - obj$gr(dn)) / (2 * h)
  }
  (H + t(H)) / 2
}

# Settings of the fitting algorithm.

#' Settings of the fitting algorithm
#'
#' Settings for [rp_fit()] and [rp_fitter()]: how the maximum of the
#' log-likelihood is found, when the fit counts as converged, and how the
#' knots are placed when they are not given.
#'
#' By default (`optimizer = "newton"`) the fit takes Newton steps on the
#' analytic Hessian of the log-likelihood from the starting values, in
#' coordinates in which the design is orthonormal, halving a step until the
#' log-likelihood rises, for at most `newton_steps` steps; where that fails,
#' [stats::nlminb()] continues from the best point reached, followed by
#' Newton steps again. With `"nlminb"` or `"BFGS"` that quasi-Newton
#' optimiser (with the analytic gradient) runs first, until `rel_tol`,
#' `iter_max` or `eval_max` stops it, and Newton steps polish its result.
#' The fit has converged when the Newton decrement \eqn{g'H^{-1}g} at the
#' estimates is below `tol`, so the log-likelihood is within about
#' `tol / 2` of its maximum, and the largest element of the gradient, in
#' those coordinates, is below `1e-5` of the absolute log-likelihood (at
#' least 1), times \eqn{\sqrt{tol / 10^{-10}}} for a `tol` above the
#' default: a tiny decrement with a large gradient is a Hessian swamped by
#' rounding (intervals a few ulp wide fitted by [rp_fitter()], say), not a
#' maximum. Otherwise [rp_fit()] warns and records the failure in
#' `$convergence`. With delayed entry the likelihood is defined
#' only where no row's survival rises from entry to exit; where the Newton
#' steps run into that boundary, Newton steps that keep to it take over
#' first (an active-set method, at most `newton_steps` steps for each set
#' of rows held at the boundary), and the fit has converged where the
#' decrement along the boundary is below `tol` and the log-likelihood falls
#' in every direction into the region (the Karush-Kuhn-Tucker conditions;
#' the gradient there is not small, and the rule on its size above applies
#' to the gradient along the boundary). The defaults suit most data; a fit that stops
#' at an iteration limit needs a larger `newton_steps` or `iter_max`.
#'
#' The knots of the spline in log time are placed by `knot_rule` unless
#' `knots` are given to [rp_fit()]: at quantiles of the log event times by
#' R's default quantile rule, or as Stata's `stpm2` places them, to compare
#' with results from Stata.
#'
#' @param optimizer `"newton"` (default): Newton steps on the analytic
#'   Hessian from the start, with step halving, and [stats::nlminb()] from
#'   the best point reached only where they fail; `"nlminb"` or `"BFGS"`
#'   ([stats::optim()] with method BFGS): that quasi-Newton optimiser with
#'   the analytic gradient first, then Newton steps.
#' @param rel_tol Relative tolerance on the negative log-likelihood passed to
#'   the quasi-Newton optimiser (`rel.tol` of `nlminb`, `reltol` of
#'   `optim`); default `1e-10`.
#' @param iter_max Largest number of quasi-Newton iterations; default 500.
#' @param eval_max Largest number of objective evaluations (`nlminb` only);
#'   default 1000.
#' @param newton_steps Largest number of Newton steps on the analytic
#'   Hessian, from the start and again after a quasi-Newton optimiser;
#'   default 20.
#' @param tol Convergence criterion: the fit has converged when the Newton
#'   decrement \eqn{g'H^{-1}g} (twice the predicted further gain in
#'   log-likelihood) is below `tol`; default `1e-10`.
#' @param knot_rule How knots are placed when `knots` is not given:
#'   `"quantile"` (default: quantiles `j / df` of the log event times, type 7)
#'   or `"stata"` (Stata's `stpm2`: centiles `round(100 j / df)`, type 2).
#'   Boundary knots are at the extreme log event times under both rules.
#' @param frailty_nodes Number of nodes of the adaptive Gauss-Hermite
#'   quadrature of a gaussian frailty (`frailty(id, distribution =
#'   "gaussian")` in [rp_fit()]) at frailty variances up to \eqn{e^{0.5}};
#'   default 64. At larger variances, where the integrand is a wide gaussian
#'   cut off by a cliff that such a rule fits poorly, the likelihood is a
#'   composite Gauss-Legendre sum placed by the integrand's own scale (within
#'   about `1e-12` of `integrate()` at log variances up to 12), and
#'   `frailty_nodes` is not used. Nodes cost time per cluster, not per row.
#' @param trace If `TRUE`, print the optimiser's progress: for each Newton
#'   iteration the log-likelihood, the largest absolute element of the
#'   gradient on the coefficient scale, the Newton decrement and the
#'   fraction of the Newton step taken; `nlminb()` or `optim()` print their
#'   own lines. Default `FALSE`.
#' @param design How a fit by [rp_fit()] evaluates its design (the spline
#'   columns, the covariates and the time-varying products at each row's
#'   exit and entry time): `"rows"` builds each row's columns afresh in
#'   every evaluation of the likelihood, from the log times, the knots and
#'   the covariates, so that the design never takes memory of its own (what
#'   large data need); `"matrices"` builds the design matrices once and
#'   keeps them for the fit; `"auto"` (default) takes `"matrices"` when
#'   they take at most 16 MiB and `"rows"` otherwise. Both give the same
#'   estimates to the last bit; they differ in memory and in time. Cure
#'   models, interval-censored responses and frailty terms are fitted to
#'   design matrices whatever `design` says.
#' @return A list of class `"rp_control"`.
#' @examples
#' rp_control()
#' rp_control(knot_rule = "stata", tol = 1e-12)
#' @export
rp_control <- function(optimizer = c("newton", "nlminb", "BFGS"), rel_tol = 1e-10,
                       iter_max = 500, eval_max = 1000, newton_steps = 20,
                       tol = 1e-10,
                       knot_rule = c("quantile", "stata"), frailty_nodes = 64,
                       trace = FALSE, design = c("auto", "rows", "matrices")) {
  # The default settings, the default argument of every fit, are made once.
  if (nargs() == 0L && !is.null(control_cache$default)) return(control_cache$default)
  optimizer <- match_choice(optimizer, c("newton", "nlminb", "BFGS"), "optimizer")
  knot_rule <- match_choice(knot_rule, c("quantile", "stata"), "knot_rule")
  design <- match_choice(design, c("auto", "rows", "matrices"), "design")
  check_positive(rel_tol, "rel_tol")
  check_positive(tol, "tol")
  iter_max <- check_whole(iter_max, "iter_max", 1)
  eval_max <- check_whole(eval_max, "eval_max", 1)
  newton_steps <- check_whole(newton_steps, "newton_steps", 0)
  check_flag(trace, "trace")
  frailty_nodes <- check_whole(frailty_nodes, "frailty_nodes", 1)
  out <- structure(list(optimizer = optimizer, rel_tol = rel_tol,
                 iter_max = iter_max, eval_max = eval_max,
                 newton_steps = newton_steps, tol = tol, knot_rule = knot_rule,
                 frailty_nodes = frailty_nodes, design = design, trace = trace),
            class = "rp_control")
  if (nargs() == 0L) control_cache$default <- out
  out
}

control_cache <- new.env(parent = emptyenv())

#' @export
print.rp_control <- function(x, ...) {
  cat("Royston-Parmar fitting settings\n")
  values <- vapply(unclass(x), function(v) format(v), character(1))
  cat(sprintf("  %-13s %s\n", names(values), values), sep = "")
  invisible(x)
}

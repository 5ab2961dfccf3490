#' Negative log-likelihood of a Royston-Parmar model and its gradient
#'
#' Evaluates, in parallel over observations, the negative log-likelihood of
#' a flexible parametric survival model at the coefficients `beta`, with its
#' gradient. This is the objective that [rp_fit()] minimises; it is exported
#' for users who build their own design matrices.
#'
#' For observation \eqn{i} with linear predictor \eqn{\eta_i = X_i\beta},
#' \eqn{\eta'_i = dX_i\beta} and event weight \eqn{d_i}, the log-likelihood
#' contribution is
#' \deqn{d_i [\log \eta'_i - \log t_i + \log dH/d\eta] + \log S(t_i) - \log S(t_{0i}),}
#' the last term only for rows with delayed entry (`entry > 0`), where
#' \eqn{S(t_{0i})} is evaluated at \eqn{X0_i\beta}. A row whose contribution is
#' undefined (an event with \eqn{\eta' \le 0}, or survival that rises between
#' entry and exit by more than `1e-8` on the log scale) adds the penalty
#' `1e10` to the value and nothing to the gradient.
#'
#' @section Threads:
#' The sum uses the threads of RcppParallel, as many as the policy of
#' [rp_threads()] allows and the size of the call pays for: small calls are
#' summed on the calling thread. A positive `RCPP_PARALLEL_GRAIN_SIZE` sets
#' the rows of a chunk (rounded up to whole blocks, at least two).
#'
#' The result does not depend on the threads: the rows are summed in fixed
#' blocks of 1024 (of a multiple of 1024 beyond 2^22 rows, so that there are
#' at most 4096 blocks), each block's rows in order, and the blocks' sums are then
#' added in order on the calling thread, so every thread count, grain size
#' and backend gives the same result to the last bit (and a fit the same
#' estimates on any machine with the same R, compiler and flags).
#'
#' @param beta Numeric vector of `p` coefficients.
#' @param X Numeric matrix, one row per observation, at least `p` columns:
#'   basis and covariates at exit time.
#' @param dX Numeric matrix, at least as many rows as `X` and `p` columns: the
#'   derivative of `X` with respect to log time.
#' @param X0 Numeric matrix like `X` at entry time. Read only for rows with
#'   `entry > 0`; may be a `1 x 1` matrix when there is no delayed entry.
#' @param entry Numeric vector, one element per row of `X`: positive for
#'   delayed entry (an entry time or a 0/1 flag), without missing values.
#' @param logt Numeric vector of log exit times.
#' @param event Numeric vector of event weights: positive for an event (the
#'   value multiplies the event term), zero or negative for censoring; a
#'   missing value (`NA` or `NaN`) is an error, as in [rp_fitter()].
#' @param scale Link scale: `"hazard"` (proportional hazards, log cumulative
#'   hazard), `"odds"` (proportional odds) or `"normal"` (probit).
#' @return A list with `value`, the negative log-likelihood, and `gradient`,
#'   its gradient with respect to `beta`.
#' @seealso [rp_negloglik_ext()] for case weights, a background hazard, the
#'   Hessian and the per-row scores.
#' @examples
#' X <- cbind(1, c(0.3, 1, 0.3))
#' dX <- cbind(c(1.2, 0.8, 1), 0)
#' rp_negloglik(c(0.5, -0.2), X, dX, X0 = matrix(0), entry = c(0, 0, 0),
#'              logt = c(0.1, 0, 0.7), event = c(1, 0, 1))
#' @export
rp_negloglik <- function(beta, X, dX, X0, entry, logt, event,
                         scale = c("hazard", "odds", "normal")) {
  code <- scale_code(scale)
  check_not_missing(entry, "entry")
  check_not_missing(event, "event")
  .Call("_tavrel_rp_negloglik_grad_cpp", beta, X, dX, X0, entry, logt, event,
        code, PACKAGE = "tavrel")
}

#' Weighted, relative-survival negative log-likelihood with Hessian and scores
#'
#' The likelihood of [rp_negloglik()] extended by case weights and a
#' background (expected) hazard, as used for weighted fits and for
#' relative-survival (excess-hazard) models, with the analytic Hessian and the
#' per-row score contributions on request. All are summed in one parallel
#' pass over the rows, with the threads of [rp_negloglik()].
#'
#' Row \eqn{i} with case weight \eqn{w_i}, event weight \eqn{d_i} and
#' background hazard \eqn{h^*_i} at its exit time contributes
#' \deqn{w_i [d_i \log(h^*_i + h_i(t_i)) + \log S(t_i) - \log S(t_{0i})],}
#' with \eqn{h_i(t) = (dH/d\eta)\,\eta'_i / t} the model's hazard, the entry
#' term only for rows with delayed entry. With \eqn{h^* = 0} the event term
#' is that of [rp_negloglik()]; with weights 1 and no background hazard the
#' value and gradient are those of [rp_negloglik()], to the last bit. The
#' expected cumulative hazard of the background is a constant and is left
#' out, as flexsurvspline and stpm2 leave it out.
#'
#' * A row of weight exactly 0 adds nothing at all: no value, no penalty, a
#'   zero row of `scores`.
#' * `bhazard` is read on event rows only (`event > 0`) and used where it is
#'   positive; on other rows it may hold anything, `NA` included.
#' * At an event with \eqn{h^*_i > 0} the event term is undefined only where
#'   its total hazard is not positive, \eqn{h^*_i + h_i(t_i) \le 0}. Its
#'   model (excess) hazard \eqn{h_i = \eta'_i\, e^{\log(dH/d\eta) - \log
#'   t_i}} may be zero or negative (\eqn{\eta'_i \le 0}), as in the
#'   additive excess-hazard model. The gradient and Hessian stay exact at
#'   \eqn{\eta'_i \le 0}.
#' * Otherwise the rules of [rp_negloglik()] hold: an event with
#'   \eqn{h^*_i = 0} needs \eqn{\eta'_i > 0}, and on every row, events with
#'   \eqn{h^*_i > 0} included, (net) survival may not rise from entry to
#'   exit (by more than `1e-8` on the log scale). Were the excess cumulative
#'   hazard allowed to fall over a follow-up that ends in an event, data in
#'   which every row has delayed entry (period analysis without new
#'   diagnoses) would have a log-likelihood rising without bound.
#' * A row whose contribution is undefined adds the penalty `1e10` to the
#'   value, not multiplied by its weight, and nothing to the gradient,
#'   Hessian or scores; `penalised` counts such rows.
#'
#' The routine checks sizes, not values: weights and background hazards must
#' be finite and non-negative (the front end checks them), otherwise the
#' result may be `NaN`. The Hessian is summed with its own `p x p` sums for
#' each block of rows (of 1024, more beyond 2^22 rows), so that the result
#' does not depend on the threads; a call whose sums would need more memory
#' than is available is an error that says how much they need.
#'
#' @inheritParams rp_negloglik
#' @param scale Link scale: `"hazard"`, `"odds"` or `"normal"`, as in
#'   [rp_negloglik()].
#' @param weights Case weights \eqn{w_i \ge 0}, one per row of `X`; `NULL`
#'   for all 1.
#' @param bhazard Background hazard \eqn{h^*_i \ge 0} at each row's exit
#'   time, one per row of `X`; `NULL` for all 0.
#' @param hessian,scores `TRUE` to return the Hessian, the scores.
#' @return A list with elements
#'   \describe{
#'   \item{`value`}{the negative log-likelihood;}
#'   \item{`gradient`}{its gradient in `beta`;}
#'   \item{`hessian`}{with `hessian = TRUE`, the `p x p` Hessian of the
#'     negative log-likelihood (the observed information), else `NULL`;}
#'   \item{`scores`}{with `scores = TRUE`, an `n x p` matrix whose row
#'     \eqn{i} is \eqn{w_i} times the gradient of row \eqn{i}'s
#'     log-likelihood contribution (not negated: `-colSums(scores)` is
#'     `gradient`), else `NULL`;}
#'   \item{`penalised`}{the number of rows that took the penalty.}
#'   }
#'   All five names are always present.
#' @seealso [rp_negloglik()] for the plain likelihood.
#' @examples
#' X <- cbind(1, c(0.3, 1, 0.3))
#' dX <- cbind(c(1.2, 0.8, 1), 0)
#' r <- rp_negloglik_ext(c(0.5, -0.2), X, dX, X0 = matrix(0), entry = c(0, 0, 0),
#'                       logt = c(0.1, 0, 0.7), event = c(1, 0, 1),
#'                       weights = c(1, 2, 0.5), bhazard = c(0.01, 0, 0.02),
#'                       hessian = TRUE, scores = TRUE)
#' r$hessian
#' -colSums(r$scores)   # equals r$gradient
#' @export
rp_negloglik_ext <- function(beta, X, dX, X0, entry, logt, event, scale = "hazard",
                             weights = NULL, bhazard = NULL, hessian = FALSE,
                             scores = FALSE) {
  code <- scale_code(scale)
  check_flag(hessian, "hessian")
  check_flag(scores, "scores")
  check_not_missing(entry, "entry")
  check_not_missing(event, "event")
  n <- if (is.matrix(X)) nrow(X) else 0L
  if (hessian) check_hessian_size(n, length(beta), "`rp_negloglik_ext(hessian = TRUE)`")
  weights <- if (is.null(weights)) rep(1, n) else double_storage(weights)
  bhazard <- if (is.null(bhazard)) numeric(n) else double_storage(bhazard)
  tryCatch(
    negloglik_ext_call(double_storage(beta), double_storage(X), double_storage(dX),
                       double_storage(X0), double_storage(entry), double_storage(logt),
                       double_storage(event), code, weights, bhazard, hessian, scores),
    error = function(e) {
      if (!hessian || !grepl("bad_alloc", conditionMessage(e), fixed = TRUE)) stop(e)
      stop(hessian_size_message(n, length(beta), "`rp_negloglik_ext(hessian = TRUE)`"),
           call. = FALSE)
    })
}

# The extended routine, with no checks in R: for callers whose arguments
# are already checked and in double storage, rp_negloglik_ext() and the
# score residuals of residuals(). (The fitter's objective makes the same
# call itself, in ext_likelihood().) The arguments, in the order the
# routine takes them:
#   beta     double, length p
#   X, dX    double matrices, n rows (dX at least n), at least p columns
#   X0       double matrix, at least n x p if any entry > 0, else any (1 x 1)
#   entry    double, n: > 0 marks delayed entry
#   logt     double, n: log exit time
#   event    double, n: event weight, > 0 for an event
#   code     integer scale code: 0 hazard, 1 odds, 2 normal (scale_code())
#   weights  double, n: case weights
#   bhazard  double, n: background hazard at exit (read on events only)
#   hessian, scores  TRUE or FALSE
# The routine checks sizes (an R error), not values. Storage modes other
# than double are converted by Rcpp on every call, at a cost.
negloglik_ext_call <- function(beta, X, dX, X0, entry, logt, event, code, weights,
                               bhazard, hessian, scores) {
  .Call("_tavrel_rp_negloglik_ext_cpp", beta, X, dX, X0, entry, logt, event, code,
        weights, bhazard, hessian, scores, PACKAGE = "tavrel")
}

# `entry` or `event` of the likelihood wrappers and rp_fitter(): the
# routines read a missing event as censored and a missing entry as no
# delayed entry, so an NA (or NaN) is refused rather than read as either.
# Other types are left to the routine's own error. anyNA() clears the
# common case without a vector of flags.
check_not_missing <- function(v, arg) {
  if (!(is.numeric(v) || is.logical(v)) || !anyNA(v)) return(invisible())
  bad <- which(is.na(v))
  stop(sprintf("`%s` must be free of missing values, but %d %s not (first: row %d, %s).",
               arg, length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
               format(v[bad[1L]])), call. = FALSE)
}

# x with integer or logical storage turned to double, attributes (dim) kept;
# anything else unchanged, for the routine to convert or refuse.
double_storage <- function(x) {
  if (is.integer(x) || is.logical(x)) storage.mode(x) <- "double"
  x
}

scale_names <- c("hazard", "odds", "normal")

# Integer code of a link scale, as the compiled routine takes it.
scale_code <- function(scale, arg = "scale") {
  match(match_choice(scale, scale_names, arg), scale_names) - 1L
}

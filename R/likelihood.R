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
#' The sum uses the threads of RcppParallel (TBB by default, TinyThread with
#' `RCPP_PARALLEL_BACKEND = "tinythread"`); see
#' [RcppParallel::setThreadOptions()] and the environment variables
#' `RCPP_PARALLEL_NUM_THREADS` and `RCPP_PARALLEL_GRAIN_SIZE`. Starting
#' threads costs time on every call (more with TinyThread, which creates its
#' threads anew each time), so the number of threads follows the size of the
#' call:
#' * The routine estimates the time one thread needs for the call, from the
#'   number of rows, the number of coefficients and the scale (the normal
#'   scale's link functions cost most), and gives each thread at least a
#'   fixed amount of that work, more with TinyThread than with TBB. It never
#'   uses more threads than `RCPP_PARALLEL_NUM_THREADS` (when that is a
#'   positive integer) or the number of processors. Calls that would get
#'   fewer than two threads are summed on the calling thread, so small data
#'   are never slower with more threads. The constants and the measurements
#'   behind them are in the package's `bench/` directory.
#' * With TBB the rows are split into about 16 chunks per thread, so that
#'   threads delayed by other work on the machine hand rows to the others;
#'   with TinyThread into one chunk per thread. No chunk has fewer than 1024
#'   rows.
#' * A positive integer `RCPP_PARALLEL_GRAIN_SIZE` overrides this: the rows
#'   are then split into chunks of that many rows (at least 1024) with
#'   RcppParallel's own thread count. Zero, negative or malformed values are
#'   ignored.
#' * In a forked child process (e.g. of `parallel::mclapply()`), where the
#'   TBB threads do not exist, the sum runs on the calling thread.
#'
#' Summation within a chunk follows the rows in order, so the result depends
#' on the chunks only: different thread counts or grain sizes can change it
#' in the last bits, and the same chunks give the same bits.
#'
#' @param beta Numeric vector of `p` coefficients.
#' @param X Numeric matrix, one row per observation, at least `p` columns:
#'   basis and covariates at exit time.
#' @param dX Numeric matrix, at least as many rows as `X` and `p` columns: the
#'   derivative of `X` with respect to log time.
#' @param X0 Numeric matrix like `X` at entry time. Read only for rows with
#'   `entry > 0`; may be a `1 x 1` matrix when there is no delayed entry.
#' @param entry Numeric vector, one element per row of `X`: positive for
#'   delayed entry (an entry time or a 0/1 flag).
#' @param logt Numeric vector of log exit times.
#' @param event Numeric vector of event weights: positive for an event (the
#'   value multiplies the event term), zero or negative for censoring.
#' @param scale Link scale: `"hazard"` (proportional hazards, log cumulative
#'   hazard), `"odds"` (proportional odds) or `"normal"` (probit).
#' @return A list with `value`, the negative log-likelihood, and `gradient`,
#'   its gradient with respect to `beta`.
#' @examples
#' X <- cbind(1, c(0.3, 1, 0.3))
#' dX <- cbind(c(1.2, 0.8, 1), 0)
#' rp_negloglik(c(0.5, -0.2), X, dX, X0 = matrix(0), entry = c(0, 0, 0),
#'              logt = c(0.1, 0, 0.7), event = c(1, 0, 1))
#' @export
rp_negloglik <- function(beta, X, dX, X0, entry, logt, event,
                         scale = c("hazard", "odds", "normal")) {
  code <- scale_code(scale)
  .Call("_tavrel_rp_negloglik_grad_cpp", beta, X, dX, X0, entry, logt, event,
        code, PACKAGE = "tavrel")
}

scale_names <- c("hazard", "odds", "normal")

# Integer code of a link scale, as the compiled routine takes it.
scale_code <- function(scale, arg = "scale") {
  match(match_choice(scale, scale_names, arg), scale_names) - 1L
}

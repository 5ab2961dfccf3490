# Design matrices of a Royston-Parmar model.
#
# The linear predictor is eta = gamma0 + s(log t; knots) + z'beta
# + sum_v z_v s_v(log t; tvc_knots[[v]]), with s() the restricted cubic
# spline of rcs_basis(). rp_design() is the one definition of its columns:
# fitting and prediction both build X (deriv = FALSE), dX = d X / d log t
# (deriv = TRUE) and the entry-time X0 through it.

#' Design matrix of a Royston-Parmar model
#'
#' @param logt Numeric vector of log times (n).
#' @param Z Numeric covariate matrix without intercept, n x q (q may be 0),
#'   with column names.
#' @param knots Spline knots on the log-time scale, boundaries included.
#' @param tvc_knots Named list of knot vectors; each name is a column of `Z`
#'   whose effect varies with log time.
#' @param deriv If `TRUE`, the derivative with respect to log time.
#' @return An n x p double matrix with columns `"(Intercept)"`, `"rcs1"`...,
#'   the columns of `Z`, then `"<v>:rcs1"`... for each tvc column `v`.
#' @noRd
rp_design <- function(logt, Z, knots, tvc_knots = list(), deriv = FALSE) {
  n <- length(logt)
  if (is.null(Z)) Z <- matrix(0, n, 0L)
  if (nrow(Z) != n) {
    stop(sprintf("`Z` has %d rows but `logt` has %d elements.", nrow(Z), n),
         call. = FALSE)
  }
  df <- length(knots) - 1L
  tvc_names <- names(tvc_knots)
  if (length(tvc_knots) && (is.null(tvc_names) || !all(tvc_names %in% colnames(Z)))) {
    stop("Every name of `tvc_knots` must be a column of `Z`.", call. = FALSE)
  }
  tvc_df <- vapply(tvc_knots, function(k) length(k) - 1L, integer(1))
  q <- ncol(Z)
  cols <- c("(Intercept)", paste0("rcs", seq_len(df)), colnames(Z),
            unlist(lapply(seq_along(tvc_knots), function(j) {
              paste0(tvc_names[j], ":rcs", seq_len(tvc_df[j]))
            })))
  p <- length(cols)
  # Filled column block by column block so that the only n x p allocation is
  # the result itself.
  X <- matrix(0, n, p, dimnames = list(NULL, cols))
  if (!deriv) X[, 1L] <- 1
  X[, 1L + seq_len(df)] <- rcs_basis(as.double(logt), as.double(knots), deriv)
  if (q > 0L && !deriv) X[, 1L + df + seq_len(q)] <- Z
  at <- 1L + df + q
  for (j in seq_along(tvc_knots)) {
    B <- rcs_basis(as.double(logt), as.double(tvc_knots[[j]]), deriv)
    X[, at + seq_len(tvc_df[j])] <- Z[, tvc_names[j]] * B
    at <- at + tvc_df[j]
  }
  X
}

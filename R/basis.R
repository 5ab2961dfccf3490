#' Restricted cubic spline basis
#'
#' Evaluates the restricted (natural) cubic spline basis in truncated-power
#' form, or its first derivative, at the points `x`. Column 1 is `x` itself
#' (1 for the derivative); column `c + 1` belongs to the interior knot
#' `knots[c + 1]`:
#' \deqn{v_c(x) = (x - k_c)_+^3 - \lambda_c (x - k_{min})_+^3 - (1 - \lambda_c)(x - k_{max})_+^3,}
#' with \eqn{\lambda_c = (k_{max} - k_c)/(k_{max} - k_{min})}. The columns are
#' cubic between the boundary knots, zero below the lower one and linear above
#' the upper one. They are not rescaled.
#'
#' @param x Numeric vector of evaluation points (log times in a
#'   Royston-Parmar model).
#' @param knots Numeric vector of at least two knots in increasing order: the
#'   lower boundary knot, the interior knots, the upper boundary knot. They
#'   are used as given.
#' @param deriv If `TRUE`, the derivative of the basis with respect to `x`.
#' @return A numeric matrix with `length(x)` rows and `length(knots) - 1`
#'   columns.
#' @examples
#' rcs_basis(c(0, 1.5, 3), knots = c(0, 1, 2))
#' rcs_basis(c(0, 1.5, 3), knots = c(0, 1, 2), deriv = TRUE)
#' @export
rcs_basis <- function(x, knots, deriv = FALSE) {
  .Call("_tavrel_rcs_basis_cpp", x, knots, deriv, PACKAGE = "tavrel")
}

# The spline of a non-mixture cure model (Andersson et al. 2011): the
# restricted cubic spline of -x on the knots in reversed order, without its
# linear column. Each column is zero, with its first and second derivatives,
# at and beyond the last knot (the first of the reversed axis), linear below
# the first and cubic between, so a log cumulative hazard built from it is
# constant from the last knot on. K knots give K - 2 columns, one per
# interior knot. `deriv`: the derivative in x, the negative of that in -x.
cure_basis <- function(x, knots, deriv = FALSE) {
  B <- rcs_basis(-x, rev(-knots), deriv)[, -1L, drop = FALSE]
  if (deriv) -B else B
}

# The spline columns of a design descriptor at x: the restricted cubic
# spline of rcs_basis() or, for a non-mixture cure model, its constrained
# form, on the knots `knots` (the baseline's or a time-varying effect's).
spline_basis <- function(kind, x, knots, deriv = FALSE) {
  if (identical(kind, "cure")) cure_basis(x, knots, deriv) else rcs_basis(x, knots, deriv)
}

# The number of spline columns of a knot vector of each kind.
spline_df <- function(kind, knots) {
  length(knots) - if (identical(kind, "cure")) 2L else 1L
}

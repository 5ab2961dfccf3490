test_that("the basis matches the truncated-power formula", {
  knots <- c(-1.2, -0.3, 0.4, 1.1, 2)
  x <- c(seq(-2, 3, length.out = 41), knots)
  for (deriv in c(FALSE, TRUE)) {
    B <- rcs_basis(x, knots, deriv = deriv)
    expect_equal(dim(B), c(length(x), length(knots) - 1))
    expect_null(dimnames(B))
    expect_equal(B, oracle_basis(x, knots, deriv), tolerance = 1e-12)
  }
})

test_that("worked values, special points and the natural-spline shape", {
  expect_identical(rcs_basis(3, c(0, 1, 2)), matrix(c(3, -6), 1))
  expect_identical(rcs_basis(3, c(0, 1, 2), deriv = TRUE), matrix(c(1, -3), 1))

  knots <- c(0, 0.5, 1.5, 3)
  # At and below the lower boundary knot every interior column is 0.
  low <- rcs_basis(c(-5, -0.1, 0), knots)
  expect_identical(low[, -1], matrix(0, 3, 2))
  expect_identical(rcs_basis(c(-5, 0), knots, deriv = TRUE)[, -1], matrix(0, 2, 2))
  # A point at an interior knot gets nothing from that knot's own term.
  at <- rcs_basis(0.5, knots)
  expect_equal(at[1, 2], -(0.5^3) * (3 - 0.5) / 3)

  # Above the upper knot: value columns linear in x, derivative constant.
  x <- c(3.5, 4, 6, 10)
  B <- rcs_basis(x, knots)
  slopes <- diff(B) / diff(x)
  for (c in 2:3) expect_equal(slopes[, c], rep(slopes[1, c], 3), tolerance = 1e-9)
  D <- rcs_basis(x, knots, deriv = TRUE)
  for (c in 2:3) expect_equal(D[, c], rep(slopes[1, c], 4), tolerance = 1e-9)
})

test_that("non-finite points and degenerate knots", {
  knots <- c(0, 1, 2)
  expect_identical(rcs_basis(NaN, knots), matrix(c(NaN, 0), 1))
  expect_identical(rcs_basis(NaN, knots, deriv = TRUE), matrix(c(1, 0), 1))
  expect_true(is.nan(rcs_basis(Inf, knots)[1, 2]))
  expect_identical(rcs_basis(-Inf, knots)[1, 2], 0)
  # Boundary knots only: the linear term alone.
  expect_identical(rcs_basis(c(0.3, 2), c(0, 1)), matrix(c(0.3, 2), 2))
  expect_identical(rcs_basis(c(0.3, 2), c(0, 1), deriv = TRUE), matrix(1, 2))
  # No points.
  expect_identical(dim(rcs_basis(numeric(0), c(0, 1, 2, 3))), c(0L, 3L))
  # Equal boundary knots give NaN interior columns, not an error.
  expect_true(all(is.nan(rcs_basis(c(0, 1), c(1, 1, 1))[, 2])))
  # NA for `deriv` converts to TRUE, as Rcpp converts logicals to bool.
  expect_identical(rcs_basis(3, knots, deriv = NA), matrix(c(1, -3), 1))
})

test_that("bad arguments are R errors", {
  expect_error(rcs_basis(1, 0.5), "`knots` must have at least two elements")
  expect_error(rcs_basis(1, numeric(0)), "not 0")
  expect_error(rcs_basis("a", c(0, 1)), "Not compatible with requested type")
  expect_error(rcs_basis(1, c(0, 1), deriv = c(TRUE, FALSE)),
               "Expecting a single value")
  # Integer and logical input is converted to double.
  expect_identical(rcs_basis(3L, c(0L, 1L, 2L)), matrix(c(3, -6), 1))
})

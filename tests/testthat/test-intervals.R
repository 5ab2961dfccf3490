test_that("row-wise quadratic forms are rowSums((G %*% V) * G)", {
  set.seed(5)
  G <- matrix(stats::rnorm(3000 * 7), 3000)
  G[17, 3] <- NA
  A <- matrix(stats::rnorm(49), 7)
  V <- crossprod(A)
  q <- tavrel:::row_quadform(G, V)
  ref <- rowSums((G %*% V) * G)
  expect_equal(q, ref, tolerance = 1e-13)
  expect_true(is.na(q[17]))
  expect_identical(tavrel:::row_quadform(G[0, ], V), numeric())
  expect_identical(tavrel:::row_quadform(matrix(0, 2, 0), matrix(0, 0, 0)), c(0, 0))
  expect_error(tavrel:::row_quadform(G, V[-1, ]), "`V` must be a 7 x 7 matrix")
})

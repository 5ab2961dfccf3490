# The compiled integrals of the registry measures on a life table of one
# constant rate, where the expected survival's integral is known exactly,
# and the ranges they refuse.

rate <- 0.01
gl <- tavrel:::gauss_legendre(16L)
gx <- (gl$x + 1) / 2
gw <- gl$w / 2
Pn <- tavrel:::legendre_table(gl$x, 15L)

own <- function(upper, lower = rep(-Inf, length(upper)), T = matrix(3, length(upper), 1L),
                quad_knots = c(0, 1), depth = 20, width = 1.5, mode = 2L) {
  m <- length(upper)
  .Call("_tavrel_rp_measure_own_cpp", matrix(0, m, 0), c(-1, 1, 0.1), c(0, 1, 2), integer(),
        list(), quad_knots, depth, width, gx, gw, Pn, lower, upper, rep(0, m), T, FALSE, mode,
        rate, 1L, 0L, 0, matrix(0, m, 1L), 1, 0L, TRUE, PACKAGE = "tavrel")
}

tail_call <- function(log_upper, log_lower = 1, width = 1.5) {
  m <- length(log_upper)
  .Call("_tavrel_rp_measure_tail_cpp", rep(-1, m), rep(1, m), rate, 1L, 0L, 0,
        matrix(0, m, 1L), 1, log_lower, log_upper, 0.5, width, gx, gw, 0L, PACKAGE = "tavrel")
}

test_that("the expected survival's integrals are those of a constant rate", {
  T <- matrix(c(3, 0.5, 4), 3L, 1L)
  r <- own(upper = log(c(5, 5, 7)), T = T)
  expect_equal(r$expected, (1 - exp(-rate * T)) / rate, tolerance = 1e-8)
  expect_identical(dim(r$G), c(0L, 0L))
  up <- c(2, 3.5)
  tl <- tail_call(up)
  expect_equal(tl$expected, (exp(-rate * exp(1)) - exp(-rate * exp(up))) / rate,
               tolerance = 1e-8)
})

test_that("ranges that need too many panels per row are refused, not laid out", {
  cases <- list(
    list(quote(own(upper = c(2, 1e308))), "`width` is too small .* row 2 would need more"),
    list(quote(own(upper = c(2, 3), quad_knots = c(-1e308, 1))), "row 1 would need more"),
    list(quote(own(upper = c(2, 3), lower = c(-1e308, 1))), "row 1 would need more"),
    list(quote(own(upper = c(2, 3), width = 1e-300)), "`width` is too small"),
    list(quote(own(upper = c(2, 3), depth = 1e300, width = 1e-10)), "too small for `depth`"),
    list(quote(tail_call(c(2, 1e308))), "`width` is too small .* row 2 would need more"),
    list(quote(tail_call(c(2, 3), width = 1e-300)), "row 1 would need more")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # An empty or infinite range is no panel at all: zero or NaN, as before.
  expect_identical(tail_call(c(0.5, Inf))$expected, c(0, NaN))
})

test_that("a gradient with more (row, time) points than an R matrix holds is refused", {
  # Rows x times was once multiplied in int, which wrapped around past
  # 2^31 - 1 and gave the gradient too few rows for the points written to
  # it. The times matrix alone takes 16 GB, so this runs only when asked.
  skip_if(Sys.getenv("TAVREL_TEST_LARGE_MEMORY") == "", "needs 17 GB of memory")
  T <- matrix(1, 2L, 2^30)
  expect_error(own(upper = log(c(5, 5)), T = T, mode = 0L), "more than an R matrix holds")
})

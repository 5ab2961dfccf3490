test_that("icss_weights() gives each age group its standard weight", {
  age <- c(15, 30, 44.999, 45, 50, 54.5, 55, 60, 64, 65, 74.9, 75, 80, 99, 100)
  group <- c(1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 5, 5, 5, 5)
  standards <- list(c(0.07, 0.12, 0.23, 0.29, 0.29), c(0.28, 0.17, 0.21, 0.20, 0.14),
                    c(0.60, 0.10, 0.10, 0.10, 0.10))
  for (s in 1:3) {
    w <- icss_weights(age, standard = s)
    # Each row's share is the group's weight over the group's size.
    expect_equal(w, standards[[s]][group] / tabulate(group)[group], tolerance = 1e-15)
    expect_equal(sum(w), 1, tolerance = 1e-15)
  }
  expect_identical(icss_weights(age), icss_weights(age, 1))
})

test_that("icss_weights() refuses ages it cannot weight", {
  ok <- c(20, 50, 60, 70, 80)
  cases <- list(
    list(age = c(ok, 14.9), msg = "start at 15 years, but 1 age is younger \\(first: element 6, age 14.9\\)"),
    list(age = c(ok, NA), msg = "must not be missing, but 1 is \\(first: element 6\\)"),
    list(age = c(20, 60, 70, 80), msg = "age group 45-54 has no patients"),
    list(age = ok * 365.241, msg = "groups 15-44, 45-54, 55-64, 65-74 have no patients.*look like days"),
    list(age = as.character(ok), msg = "`age` must be a numeric vector"),
    list(age = numeric(0), msg = "`age` must be a numeric vector")
  )
  for (cs in cases) expect_error(icss_weights(cs$age), cs$msg, info = cs$msg)
  expect_error(icss_weights(ok, standard = 4), "`standard` must be 1, 2 or 3, not 4")
})

# The Pohar Perme estimator: without population mortality it is the
# Kaplan-Meier (and Nelson-Aalen) estimate of survfit(); its population
# term is the exact integral, checked against a fine numerical one; and on
# relsurv's data it is relsurv's rs.surv() up to the error of rs.surv()'s
# integration in steps of one day (below 3e-3 in net survival over 15 years).

pp_fixture <- function() ratetable_fixture()

test_that("with no population mortality the estimate is survfit()'s", {
  d <- age_scale_data(400, seed = 7)
  d$w <- rep(c(1, 2, 0.5, 3), length.out = nrow(d))
  d$time <- round(d$age - 40, 1)           # ties
  d$entry <- pmin(round(d$age0 - 40, 1), d$time - 0.1)
  d$entry[1:100] <- 0
  zero <- function(rows, times) matrix(0, length(rows), length(times))
  S <- survival::Surv
  for (type in c("kaplan-meier", "fleming-harrington")) {
    pp <- tavrel:::pohar_perme(d$time, d$died, zero, entry = d$entry, weights = d$w,
                               group = d$x, type = type)
    sf <- survival::survfit(S(entry, time, died) ~ x, data = d, weights = w,
                            ctype = 1, stype = if (type == "kaplan-meier") 1 else 2)
    expect_equal(pp$time, sf$time, tolerance = 1e-15)
    expect_equal(pp$surv, sf$surv, tolerance = 1e-12, info = type)
    expect_equal(pp$n.risk, sf$n.risk, tolerance = 1e-12)
    expect_equal(pp$n.event, sf$n.event, tolerance = 1e-12)
    expect_identical(pp$group, rep(c("0", "1"), sf$strata))
  }
  # Unit weights: the standard error is that of the Nelson-Aalen estimate.
  pp <- tavrel:::pohar_perme(d$time, d$died, zero, entry = d$entry)
  sf <- survival::survfit(S(entry, time, died) ~ 1, data = d, ctype = 1)
  expect_equal(pp$std.err, sf$std.chaz, tolerance = 1e-12)
})

test_that("the population term is the exact integral over the cells", {
  fx <- pp_fixture()
  rd <- fx$rdata[fx$rdata$sex == 2, ][1:40, ]
  rt <- tavrel:::rt_table(fx$slopop)
  coords <- tavrel:::rt_coords(rt, list(age = rd$age * 365.241, year = rd$year, sex = rd$sex))
  expected <- tavrel:::rt_expected(rt, coords, scale = 1)
  est <- tavrel:::pp_group(rd$time, rd$cens > 0, numeric(nrow(rd)), rep(1, nrow(rd)),
                           expected, 1e6)
  # The longest gap between exit times, over birthdays and New Years: the
  # integral of sum Y h* / S* / sum Y / S* by the trapezoidal rule on a
  # grid of a hundredth of a day, whose own error from the jumps of the
  # rates at the cells' boundaries is about 1e-7.
  k <- which.max(diff(c(0, est$time)))
  a <- c(0, est$time)[k]
  b <- est$time[k]
  at_risk <- which(rd$time >= b)
  u <- seq(a, b, length.out = round((b - a) * 100) + 1)
  h <- tavrel:::ratetable_hazards(rt, coords[at_risk, ], u, scale = 1)
  inv_s <- exp(h$cumhaz)
  f <- colSums(h$hazard * inv_s) / colSums(inv_s)
  trapezoid <- sum((f[-1] + f[-length(f)]) / 2 * diff(u))
  expect_gt(b - a, 200)
  expect_equal(est$population[k], trapezoid, tolerance = 3e-7)
})

test_that("net survival by sex agrees with relsurv's rs.surv()", {
  fx <- pp_fixture()
  rd <- fx$rdata
  rt <- tavrel:::rt_table(fx$slopop)
  coords <- tavrel:::rt_coords(rt, list(age = rd$age * 365.241, year = rd$year, sex = rd$sex))
  pp <- tavrel:::pohar_perme(rd$time, rd$cens, tavrel:::rt_expected(rt, coords, 1),
                             group = rd$sex)
  ref <- fx$pp
  expect_identical(as.vector(table(pp$group)), unname(as.vector(ref$strata)))
  expect_equal(pp$time, ref$time)
  expect_equal(pp$n.risk, ref$n.risk)
  expect_equal(pp$n.event, ref$n.event)
  # rs.surv() integrates the population term numerically, in steps of one
  # day; the differences from the exact term add up over follow-up (2.5e-3
  # in net survival at 15 years, 6e-6 in the first year).
  expect_lt(max(abs(pp$surv - ref$surv)), 3e-3)
  early <- pp$time < 365.241
  expect_lt(max(abs(pp$surv - ref$surv)[early]), 1e-5)
  expect_lt(max(abs(pp$std.err - ref$std.err)), 5e-5)
})

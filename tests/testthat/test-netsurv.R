# The Pohar Perme estimator: without population mortality it is the
# Kaplan-Meier (and Nelson-Aalen) estimate of survfit(); its population
# term is the exact integral, checked against a fine numerical one; and on
# registry rows with a life table it is a plain-R estimate written time by
# time from the paper, with survexp()'s expected cumulative hazards, and
# relsurv's rs.surv() up to the error of rs.surv()'s integration in steps
# of one day.

pp_fixture <- function() ratetable_fixture()

# The Pohar Perme estimate (Pohar Perme, Stare and Esteve 2012) of one
# group without delayed entry, in plain R: the Nelson-Aalen estimate of the
# excess hazard with each row weighted by 1 / S*_i, minus the population
# term, the integral of sum Y_i h*_i / S*_i / sum Y_i / S*_i. Between
# consecutive exit times a < b the risk set is fixed and the integrand is
# d/du log sum Y_i / S*_i(u), so the integral is the difference of the
# logs at b and a. Net survival is prod (1 - dL_E) (relsurv's default);
# the variance of L_E sums 1 / S*_i^2 over the events, divided by
# (sum Y_i / S*_i)^2. `cumhaz(rows, t)` gives the expected cumulative
# hazards of the rows at their times t.
pp_oracle <- function(time, event, cumhaz) {
  tk <- sort(unique(time))
  K <- length(tk)
  pairs <- expand.grid(i = seq_along(time), k = seq_len(K))
  pairs <- pairs[time[pairs$i] >= tk[pairs$k], ]
  inv_b <- exp(cumhaz(pairs$i, tk[pairs$k]))
  a <- c(0, tk)[pairs$k]
  inv_a <- ifelse(a > 0, exp(cumhaz(pairs$i, pmax(a, 1))), 1)
  ev <- event[pairs$i] == 1 & time[pairs$i] == tk[pairs$k]
  A1 <- tapply(inv_b, pairs$k, sum)
  A0 <- tapply(inv_a, pairs$k, sum)
  D <- tapply(ifelse(ev, inv_b, 0), pairs$k, sum)
  V <- tapply(ifelse(ev, inv_b^2, 0), pairs$k, sum)
  dL <- D / A1 - (log(A1) - log(A0))
  list(time = tk, n.risk = as.vector(table(pairs$k)),
       n.event = as.vector(tapply(ev, pairs$k, sum)),
       surv = unname(cumprod(1 - dL)), std.err = unname(sqrt(cumsum(V / A1^2))))
}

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
  # grid of a thousandth of a day, whose own error from the jumps of the
  # rates at the cells' boundaries (up to 10% a year of age here) is about
  # 1e-7.
  k <- which.max(diff(c(0, est$time)))
  a <- c(0, est$time)[k]
  b <- est$time[k]
  at_risk <- which(rd$time >= b)
  u <- seq(a, b, length.out = round((b - a) * 1000) + 1)
  h <- tavrel:::ratetable_hazards(rt, coords[at_risk, ], u, scale = 1)
  inv_s <- exp(h$cumhaz)
  f <- colSums(h$hazard * inv_s) / colSums(inv_s)
  trapezoid <- sum((f[-1] + f[-length(f)]) / 2 * diff(u))
  expect_gt(b - a, 200)
  expect_equal(est$population[k], trapezoid, tolerance = 3e-7)
})

test_that("net survival by sex is the plain-R estimate of the paper", {
  fx <- pp_fixture()
  rd <- fx$rdata
  rt <- tavrel:::rt_table(fx$slopop)
  coords <- tavrel:::rt_coords(rt, list(age = rd$age * 365.241, year = rd$year, sex = rd$sex))
  pp <- tavrel:::pohar_perme(rd$time, rd$cens, tavrel:::rt_expected(rt, coords, 1),
                             group = rd$sex)
  expect_identical(pp$group, rep(c("1", "2"), as.vector(table(rd$sex[!duplicated(
    paste(rd$sex, rd$time))]))))
  for (sex in 1:2) {
    g <- rd[rd$sex == sex, ]
    cumhaz <- function(rows, t) {
      e <- data.frame(t = t, age = g$age[rows] * 365.241, year = g$year[rows],
                      sex = g$sex[rows])
      -log(survival::survexp(t ~ 1, data = e, ratetable = fx$slopop,
                             rmap = list(age = age, year = year, sex = sex),
                             method = "individual.s"))
    }
    ref <- pp_oracle(g$time, g$cens, cumhaz)
    ours <- pp[pp$group == as.character(sex), ]
    expect_equal(ours$time, ref$time)
    expect_equal(ours$n.risk, ref$n.risk)
    expect_equal(ours$n.event, ref$n.event)
    # The same sums in another order, and survexp()'s walk of the cells.
    expect_equal(ours$surv, ref$surv, tolerance = 1e-10)
    expect_equal(ours$std.err, ref$std.err, tolerance = 1e-10)
  }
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
  # day; the differences from the exact term add up over follow-up (1e-5
  # in net survival in the first year, 3e-3 at 15 years, 8.5e-3 at 19 years
  # with 13 patients of these older cohorts still at risk).
  diff <- abs(pp$surv - ref$surv)
  expect_lt(max(diff[pp$time < 365.241]), 2e-5)
  expect_lt(max(diff[pp$time < 15 * 365.241]), 3e-3)
  expect_lt(max(diff), 1e-2)
  expect_lt(max(abs(pp$std.err - ref$std.err)), 5e-5)
})

# The registry measures (expected and all-cause survival, crude
# probabilities of death, life expectancies) against an oracle in plain R:
# integrate() of the model's own predict() of net survival and excess
# density, piece by piece between the life table's cell boundaries, with
# survexp()'s individual expected survival at the boundaries (inside a cell
# the rate is constant, so S* is exactly exponential there). Standard
# errors against numerical Jacobians, standardised measures against the
# rows' measures, and rstpm2's all-cause survival and cuRe's crude
# probabilities and loss in life expectancy of the same model with the
# same knots, stored in fixtures/peer-measures.R.
#
# Tolerances: the rows' quadrature splits its panels at the table's cell
# boundaries, so that S* is smooth inside each piece; the rows' measures
# are held to 2e-7 in a probability and 1e-6 relative in a life expectancy
# (on the registry's rows up to 9e-8 is measured in the crude probabilities
# of the distant stage, whose excess density is steepest in the first
# months; elsewhere about 1e-12). The standardised measures' shared nodes
# do not see the rows' cells: see "standardised measures are the
# population's averages".

old_threads <- options(tavrel.threads = 1)

# The registry rows and poprates of the life-table tests
# (helper-registry-data.R).
measures_fixture <- function() ratetable_fixture()

# The registry rows of the fixture in years, censored at 10 years; with
# a period window from 2000 (delayed entry for earlier diagnoses) and case
# weights.
colon_years <- function(fx) {
  co <- fx$colon
  co$time <- pmin(co$years, 10)
  co$dead <- as.integer(co$status == 1 & co$years <= 10)
  co$entry <- pmax(0, as.numeric(as.Date("2000-01-01") - co$dx) / 365.241)
  co$w <- ifelse(co$age > 70, 2, 1)
  co
}

measure_fits <- local({
  fx <- measures_fixture()
  co <- colon_years(fx)
  tab <- as_ratetable(fx$popmort, by = "sex")
  period <- co[co$time > co$entry, ]
  S <- survival::Surv
  # df = 3: with df = 4 the registry's excess hazard, which falls to about
  # 0 within eight years, is fitted slightly negative late in follow-up.
  list(
    hazard = rp_fit(S(time, dead) ~ stage + age, data = co, df = 3, ratetable = tab,
                    rmap = list(age = age * 365.241, year = dx, sex = sex)),
    period_weighted = rp_fit(S(entry, time, dead) ~ stage + age, data = period, df = 3,
                             weights = w, ratetable = tab,
                             rmap = list(age = age * 365.241, year = dx, sex = sex)),
    odds_tvc = rp_fit(S(time, dead) ~ stage + age, data = co, df = 3, scale = "odds",
                      tvc = list(age = 1), ratetable = tab,
                      rmap = list(age = age * 365.241, year = dx, sex = sex)),
    normal = rp_fit(S(time, dead) ~ stage + age, data = co, df = 3, scale = "normal",
                    ratetable = tab, rmap = list(age = age * 365.241, year = dx, sex = sex))
  )
})

# Patterns to predict: stages, ages from 45 to 101, both sexes, diagnoses
# from 1996 to 2014.
measure_rows <- function() {
  data.frame(stage = factor(c("Localised", "Distant", "Regional", "Unknown"),
                            c("Unknown", "Localised", "Regional", "Distant")),
             age = c(45.5, 72.3, 81, 101), sex = c(2L, 1L, 2L, 1L),
             dx = as.Date(c("1996-02-10", "2003-09-30", "2014-12-01", "2010-06-15")))
}

# The oracle for one row `nd` (one-row data frame) of fit `fit`: the pieces
# between the cell boundaries that the row's age and calendar time cross
# from 0 to `upper` (years), the expected survival at their ends, and the
# integrals over them.
oracle_pieces <- function(fit, nd, upper) {
  tab <- fit$ratetable
  cuts <- attr(tab, "cutpoints")
  ages <- cuts[[1]] / 365.241 - nd$age
  years <- (as.numeric(cuts[[2]]) - as.numeric(nd$dx)) / 365.241
  pts <- sort(unique(c(0, ages[ages > 0 & ages < upper], years[years > 0 & years < upper],
                       upper)))
  d <- nd[rep(1, length(pts)), ]
  d$days <- pts * 365.241
  Sst <- as.numeric(survival::survexp(days ~ 1, data = d, ratetable = tab,
                                      method = "individual.s",
                                      rmap = list(age = age * 365.241, year = dx, sex = sex)))
  k <- length(pts) - 1
  list(a = pts[-(k + 1)], b = pts[-1], S = Sst[-(k + 1)],
       h = log(Sst[-(k + 1)] / Sst[-1]) / diff(pts))
}

# A piece from 0 is split geometrically towards 0, where the density of a
# fit whose log-time slope is below 1 (the registry's distant stage) is a
# singular power of t.
oracle_integral <- function(pc, f) {
  sum(vapply(seq_along(pc$a), function(j) {
    # A time on a cell's boundary ends in a piece of length 0 (up to
    # rounding), which integrate() refuses.
    if (pc$b[j] - pc$a[j] <= 1e-12 * pc$b[j]) return(0)
    g <- function(t) pc$S[j] * exp(-pc$h[j] * (t - pc$a[j])) * f(t)
    cuts <- if (pc$a[j] == 0) c(0, pc$b[j] * 10^(-12:0)) else c(pc$a[j], pc$b[j])
    sum(vapply(seq_len(length(cuts) - 1L), function(k) {
      stats::integrate(g, cuts[k], cuts[k + 1L], rel.tol = 1e-11, abs.tol = 0,
                       subdivisions = 200L)$value
    }, numeric(1)))
  }, numeric(1)))
}

oracle_measures <- function(fit, nd, times) {
  R <- function(t) as.vector(predict(fit, nd, times = t))
  f <- function(t) as.vector(predict(fit, nd, type = "density", times = t))
  one <- function(t) {
    pc <- oracle_pieces(fit, nd, t)
    Sst <- pc$S[length(pc$S)] * exp(-pc$h[length(pc$h)] * (t - pc$a[length(pc$a)]))
    c(expected = Sst, allcause = Sst * R(t),
      crude_disease = oracle_integral(pc, f),
      # From other causes directly: the rate of each cell times the
      # integral of S*R over it.
      crude_other = sum(vapply(seq_along(pc$a), function(j) {
        pc$h[j] * oracle_integral(lapply(pc, `[`, j), R)
      }, numeric(1))))
  }
  sapply(times, one)
}

oracle_lifeexp <- function(fit, nd, from) {
  end <- 106 - nd$age
  R <- function(t) as.vector(predict(fit, nd, times = pmax(t, 1e-300)))
  pc <- oracle_pieces(fit, nd, end)
  vapply(from, function(t) {
    keep <- pc$b > t
    sub <- lapply(pc, `[`, keep)
    # The piece that holds t starts there.
    j1 <- 1L
    sub$S[j1] <- sub$S[j1] * exp(-sub$h[j1] * (t - sub$a[j1]))
    sub$a[j1] <- t
    St <- sub$S[j1]
    pat <- oracle_integral(sub, R) / (St * if (t > 0) R(t) else 1)
    expd <- sum(sub$S * -expm1(-sub$h * (sub$b - sub$a)) / sub$h) / St
    c(lifeexp = pat, lifeexp_expected = expd, lel = expd - pat)
  }, numeric(3))
}

test_that("measures of a row equal integrals of its predictions between the table's cells", {
  nd <- measure_rows()
  times <- c(0.05, 1, 7.5)
  for (name in names(measure_fits)) {
    fit <- measure_fits[[name]]
    for (i in seq_len(nrow(nd))) {
      ref <- oracle_measures(fit, nd[i, ], times)
      for (type in rownames(ref)) {
        ours <- as.vector(predict(fit, nd[i, ], type = type, times = times))
        if (type %in% c("expected", "allcause")) {
          expect_equal(ours, unname(ref[type, ]), tolerance = 1e-10, info = paste(name, i, type))
        } else {
          expect_lt(max(abs(ours - ref[type, ])), 2e-7, label = paste(name, i, type))
        }
      }
      # The crude probabilities and all-cause survival add up to one.
      sums <- Reduce(`+`, lapply(c("allcause", "crude_disease", "crude_other"),
                                 function(type) predict(fit, nd[i, ], type = type,
                                                        times = times)))
      expect_equal(as.vector(sums), rep(1, 3), tolerance = 1e-14, info = name)
    }
    # Life expectancies to the end of the table's ages, from diagnosis and
    # later; the row aged 101 reaches the end at 5 years and has 0 beyond.
    from <- c(0, 2.5, 6)
    for (i in c(1, 4)) {
      ref <- oracle_lifeexp(fit, nd[i, ], from[from < 106 - nd$age[i]])
      for (type in rownames(ref)) {
        ours <- as.vector(predict(fit, nd[i, ], type = type, times = from))
        k <- seq_len(ncol(ref))
        expect_equal(ours[k], unname(ref[type, ]), tolerance = 1e-6,
                     info = paste(name, i, type))
        expect_identical(ours[-k], rep(0, length(from) - ncol(ref)))
      }
    }
  }
})

# The oracle's pieces for a row of any life table: every time at which the
# row's coordinate of a continuous dimension reaches a cutpoint (for a
# calendar dimension both from the date itself and from the coordinate the
# table is walked from, which for a US table starts at the last birthday's
# 1 January; pieces that no rate change bounds do no harm), with survexp()'s
# expected survival at their ends. `values` is the row's data in the
# table's dimensions and units.
table_pieces <- function(tab, values, upper) {
  rt <- tavrel:::rt_table(tab)
  x <- tavrel:::rt_coords(rt, values)
  at <- numeric(0)
  for (k in which(rt$type != 1L)) {
    cu <- rt$cuts[[k]]
    at <- c(at, (cu - x[1, k]) / 365.241)
    if (rt$type[k] >= 3L) at <- c(at, (cu - as.numeric(values[[rt$dimid[k]]])) / 365.241)
  }
  pts <- sort(unique(c(0, at[at > 0 & at < upper], upper)))
  d <- as.data.frame(values)[rep(1, length(pts)), , drop = FALSE]
  d$days <- pts * 365.241
  rm <- as.call(c(as.name("list"), lapply(stats::setNames(rt$dimid, rt$dimid), as.name)))
  Sst <- as.numeric(eval(bquote(survival::survexp(days ~ 1, data = d, ratetable = tab,
                                                  method = "individual.s", rmap = .(rm)))))
  k <- length(pts) - 1
  list(a = pts[-(k + 1)], b = pts[-1], S = Sst[-(k + 1)],
       h = log(Sst[-(k + 1)] / Sst[-1]) / diff(pts))
}

test_that("measures of a row are the piecewise integrals on survexp.us and five-year ages", {
  tables <- accuracy_tables()
  nd <- measure_rows()
  nd$age[4] <- 93.4
  # Times past the end of the table's ages for the oldest row (the last
  # cells go on).
  times <- c(0.05, 1, 7.5, 14)
  from <- c(0, 2.5, 6)
  for (tn in names(tables)) {
    tb <- tables[[tn]]
    for (name in c("hazard", "odds_tvc")) {
      fit <- measure_fits[[name]]
      R <- function(t, row) as.vector(predict(fit, row, times = pmax(t, 1e-300)))
      f <- function(t, row) as.vector(predict(fit, row, type = "density", times = t))
      pr <- function(row, type, t) {
        as.vector(eval(bquote(predict(fit, row, type = type, times = t,
                                      ratetable = tb$tab, rmap = .(tb$rmap)))))
      }
      for (i in seq_len(nrow(nd))) {
        row <- nd[i, ]
        vals <- tb$values(row)
        cd <- vapply(times, function(t) oracle_integral(table_pieces(tb$tab, vals, t),
                                                        function(u) f(u, row)), 0)
        expect_lt(max(abs(pr(row, "crude_disease", times) - cd)), 2e-7,
                  label = paste(tn, name, i, "crude_disease"))
        co <- vapply(times, function(t) {
          pc <- table_pieces(tb$tab, vals, t)
          sum(vapply(seq_along(pc$a), function(j) {
            pc$h[j] * oracle_integral(lapply(pc, `[`, j), function(u) R(u, row))
          }, 0))
        }, 0)
        expect_lt(max(abs(pr(row, "crude_other", times) - co)), 2e-7,
                  label = paste(tn, name, i, "crude_other"))
        # Life expectancies to the end of the table's ages.
        end <- tb$end - row$age
        fr <- from[from < end]
        pc <- table_pieces(tb$tab, vals, end)
        ref <- vapply(fr, function(t) {
          keep <- pc$b > t
          sub <- lapply(pc, `[`, keep)
          sub$S[1] <- sub$S[1] * exp(-sub$h[1] * (t - sub$a[1]))
          sub$a[1] <- t
          pat <- oracle_integral(sub, function(u) R(u, row)) /
            (sub$S[1] * if (t > 0) R(t, row) else 1)
          # (Pieces too short for survexp()'s survival to change have h = 0.)
          len <- sub$b - sub$a
          expd <- sum(sub$S * ifelse(sub$h * len > 0, -expm1(-sub$h * len) / sub$h, len)) /
            sub$S[1]
          c(lifeexp = pat, lifeexp_expected = expd, lel = expd - pat)
        }, numeric(3))
        for (type in rownames(ref)) {
          expect_equal(pr(row, type, fr), unname(ref[type, ]), tolerance = 1e-6,
                       info = paste(tn, name, i, type))
        }
      }
    }
  }
})

test_that("measures given survival to a time are ratios of those from diagnosis", {
  fit <- measure_fits$odds_tvc
  nd <- measure_rows()
  times <- c(2, 5)
  s <- c(0.5, 1, 1.5, 2)
  pr <- function(type, t, start = 0) predict(fit, nd, type = type, times = t, start = start)
  A <- pr("allcause", times)
  As <- diag(pr("allcause", s))
  expect_equal(pr("allcause", times, s), A / As, tolerance = 1e-12)
  expect_equal(pr("expected", times, s),
               pr("expected", times) / diag(pr("expected", s)), tolerance = 1e-12)
  # int_s^t S*R lambda / S*R(s).
  cd <- (pr("crude_disease", times) - diag(pr("crude_disease", s))) / As
  expect_lt(max(abs(pr("crude_disease", times, s) - cd)), 2e-7)
  total <- pr("allcause", times, s) + pr("crude_disease", times, s) +
    pr("crude_other", times, s)
  expect_equal(unname(total), matrix(1, 4, 2), tolerance = 1e-14)
  # At the start itself: survival 1, no deaths.
  for (i in seq_along(s)) {
    expect_equal(predict(fit, nd[i, ], type = "crude_other", times = s[i], start = s[i])[1],
                 0, tolerance = 1e-15)
  }
})

test_that("standard errors of the rows' and standardised measures equal numerical ones", {
  nd <- measure_rows()[1:3, ]
  pop <- colon_years(measures_fixture())[1:60, ]
  set.seed(4)
  w <- stats::runif(nrow(pop))
  for (name in c("period_weighted", "odds_tvc", "normal")) {
    fit <- measure_fits[[name]]
    for (type in c("allcause", "crude_disease", "crude_other", "lifeexp", "lel")) {
      times <- if (type %in% c("lifeexp", "lel")) c(0, 3) else c(0.3, 4)
      start <- if (type %in% c("lifeexp", "lel")) 0 else 0.1
      p <- predict(fit, nd, type = type, times = times, start = start, se.fit = TRUE)
      num <- numeric_se(fit, function(f) {
        as.vector(predict(f, nd, type = type, times = times, start = start))
      })
      expect_equal(as.vector(p$se.fit), num, tolerance = 1e-6, info = paste(name, type))
      st <- rp_standardise(fit, pop, type = type, times = times, weights = w)
      num <- numeric_se(fit, function(f) {
        rp_standardise(f, pop, type = type, times = times, weights = w)$estimate
      })
      expect_equal(st$std.error, num, tolerance = 1e-6, info = paste(name, type))
    }
  }
  # The life table is known: no standard error for the population's measures.
  fit <- measure_fits$hazard
  for (type in c("expected", "lifeexp_expected")) {
    p <- predict(fit, nd, type = type, times = 1, se.fit = TRUE)
    expect_identical(as.vector(p$se.fit), rep(0, 3))
    expect_identical(p$lower, p$fit)
  }
})

test_that("intervals are on the log cumulative hazard, logit and natural scales", {
  fit <- measure_fits$hazard
  nd <- measure_rows()[1:2, ]
  z <- stats::qnorm(0.975)
  a <- predict(fit, nd, type = "allcause", times = 3, se.fit = TRUE)
  H <- -log(a$fit)
  se <- a$se.fit / (a$fit * H)
  expect_equal(a$lower, exp(-H * exp(z * se)), tolerance = 1e-12)
  cd <- predict(fit, nd, type = "crude_disease", times = 3, se.fit = TRUE)
  se <- cd$se.fit / (cd$fit * (1 - cd$fit))
  expect_equal(cd$upper, stats::plogis(stats::qlogis(cd$fit) + z * se), tolerance = 1e-12)
  le <- predict(fit, nd, type = "lel", times = 0, se.fit = TRUE)
  expect_equal(le$upper, le$fit + z * le$se.fit, tolerance = 1e-12)
})

test_that("standardised measures are the population's averages", {
  fx <- measures_fixture()
  pop <- colon_years(fx)[1:300, ]
  # Very old patients: some reach the end of the table's ages within the
  # times, one before every time.
  pop$age[1:6] <- c(99, 101.5, 103, 104.8, 105.5, 100.2)
  set.seed(8)
  w <- stats::runif(nrow(pop))
  wm <- function(M, v = w) colSums(M * v) / sum(v)
  for (name in c("hazard", "odds_tvc")) {
    fit <- measure_fits[[name]]
    times <- c(0.5, 3, 9)
    pr <- function(type, t = times) predict(fit, pop, type = type, times = t)
    st <- function(type, t = times, ...) {
      rp_standardise(fit, pop, type = type, times = t, weights = w, ...)$estimate
    }
    A <- pr("allcause")
    E <- pr("expected")
    # Ederer I and the mean all-cause survival: sums in another order.
    expect_equal(st("expected"), unname(wm(E)), tolerance = 1e-12, info = name)
    expect_equal(st("allcause"), unname(wm(A)), tolerance = 1e-12, info = name)
    # Two quadratures, each within about 1e-7 of the integral on these
    # rows (whose distant stage's excess density is steep early on).
    for (type in c("crude_disease", "crude_other")) {
      expect_lt(max(abs(st(type) - wm(pr(type)))), 2e-7, label = paste(name, type))
    }
    # Life expectancy of the population alive at t:
    # sum w S*R(t) e(t) / sum w S*R(t), e the rows' life expectancies.
    from <- c(0, 2, 6, 9.5)
    A0 <- cbind(1, pr("allcause", from[-1]))
    E0 <- cbind(1, pr("expected", from[-1]))
    lp <- wm(pr("lifeexp", from) * A0) / wm(A0)
    le <- wm(pr("lifeexp_expected", from) * E0) / wm(E0)
    # The rows' measures and the shared nodes, each following the rows'
    # cells: what is left is a row near the steep cut-off's first-order
    # correction (up to about 2e-7 relative).
    expect_equal(st("lifeexp", from), unname(lp), tolerance = 1e-6, info = name)
    expect_equal(st("lifeexp_expected", from), unname(le), tolerance = 1e-6, info = name)
    expect_equal(st("lel", from), unname(le - lp), tolerance = 1e-6, info = name)
    # The parts that rp_standardise() integrates row by row follow the rows'
    # cells as the rows' measures do: the oldest rows (whose end of the
    # table comes before the last knot) from every time, and the others
    # beyond the last knot, here from a time past it. (The nodes shared
    # by the rows before the last knot keep the error above.)
    old <- pop[7:40, ]
    old$age <- seq(97, 105.5, length.out = nrow(old))
    wo <- w[7:40]
    for (part in list(list(d = old, v = wo, t = c(0, 2, 6)), list(d = pop, v = w, t = 12))) {
      A1 <- predict(fit, part$d, type = "allcause", times = pmax(part$t, 1e-300))
      A1[, part$t == 0] <- 1
      E1 <- predict(fit, part$d, type = "expected", times = pmax(part$t, 1e-300))
      E1[, part$t == 0] <- 1
      sp <- function(type) {
        rp_standardise(fit, part$d, type = type, times = part$t, weights = part$v)$estimate
      }
      lp <- wm(predict(fit, part$d, type = "lifeexp", times = part$t) * A1, part$v) /
        wm(A1, part$v)
      le <- wm(predict(fit, part$d, type = "lifeexp_expected", times = part$t) * E1, part$v) /
        wm(E1, part$v)
      expect_equal(sp("lifeexp"), unname(lp), tolerance = 1e-8, info = name)
      expect_equal(sp("lifeexp_expected"), unname(le), tolerance = 1e-8, info = name)
    }
    # The walk through the table gives the same bits on any number of threads.
    expect_identical(st("lel", from, threads = 2), st("lel", from))
    # Chunks of rows and the split of the integrals change the order of the
    # sums only.
    for (type in c("crude_other", "lel")) {
      t <- if (type == "lel") from else times
      life <- tavrel:::measure_life(fit, type)
      co <- tavrel:::measure_coords(fit, life, pop)
      Z <- tavrel:::prediction_data(fit, pop, FALSE)$Z
      big <- tavrel:::standardised_measure(fit, type, list(Z), list(co), w / sum(w), t,
                                           TRUE, life)
      small <- tavrel:::standardised_measure(fit, type, list(Z), list(co), w / sum(w), t,
                                             TRUE, life, cells = 500)
      expect_equal(small, big, tolerance = 1e-12, info = paste(name, type))
    }
    # The oldest rows' own integrals in calls of two rows each.
    tiny <- tavrel:::standardised_measure(fit, "lel", list(Z), list(co), w / sum(w), from,
                                          TRUE, life, cells = 8)
    expect_equal(tiny, big, tolerance = 1e-12, info = name)
  }
})

test_that("compiled sums of the standardised measures equal the vectorised R sums on any threads", {
  fx <- measures_fixture()
  pop <- colon_years(fx)[1:200, ]
  # Rows that reach the table's last age before, between and after the times.
  pop$age[1:4] <- c(99, 101.5, 104.8, 105.5)
  pop$stage[5:8] <- "Distant"
  set.seed(3)
  w <- stats::runif(nrow(pop))
  w <- w / sum(w)
  types <- c("expected", "allcause", "crude_disease", "crude_other", "lifeexp",
             "lifeexp_expected", "lel")
  for (name in c("hazard", "period_weighted", "odds_tvc", "normal")) {
    fit <- measure_fits[[name]]
    Z <- tavrel:::prediction_data(fit, pop, FALSE)$Z
    Zs <- list(Z, Z[rev(seq_len(nrow(Z))), , drop = FALSE])
    for (type in types) {
      life <- tavrel:::measure_life(fit, type)
      co <- tavrel:::measure_coords(fit, life, pop)
      t <- if (startsWith(type, "l")) c(0, 2, 6.5, 12) else c(0.25, 3, 9, 14)
      sm <- function(threads, reference = FALSE) {
        life$threads <- threads
        tavrel:::standardised_measure(fit, type, Zs, list(co, co), w, t, TRUE, life,
                                      reference = reference)
      }
      one <- sm(1L)
      ref <- sm(1L, reference = TRUE)
      info <- paste(name, type)
      # Largest difference relative to the value (absolute below 1).
      dev <- function(a, b) max(abs(a - b) / pmax(1, abs(b)))
      for (l in 1:2) {
        expect_lt(dev(one[[l]]$fit, ref[[l]]$fit), 1e-10, label = info)
        expect_lt(dev(one[[l]]$G, ref[[l]]$G), 1e-10, label = info)
      }
      expect_identical(sm(2L), one, info = info)
    }
  }
  # More rows than one summation block holds, split between the threads.
  big <- colon_years(fx)[rep(1:300, 15), ]
  big$age <- big$age + seq(0, 2, length.out = nrow(big))
  wb <- rep(1 / nrow(big), nrow(big))
  fit <- measure_fits$odds_tvc
  Z <- tavrel:::prediction_data(fit, big, FALSE)$Z
  for (type in c("allcause", "crude_other", "lel")) {
    life <- tavrel:::measure_life(fit, type)
    co <- tavrel:::measure_coords(fit, life, big)
    sm <- function(threads) {
      life$threads <- threads
      t <- if (type == "lel") c(0, 1, 5, 10) else c(0.5, 1, 5, 10)
      tavrel:::standardised_measure(fit, type, list(Z), list(co), wb, t, TRUE, life)
    }
    expect_identical(sm(2L), sm(1L), info = type)
  }
})

test_that("rows on a cutpoint of the table's ages have the same sums compiled and in R", {
  # A row whose age at diagnosis is a cutpoint has its later cell boundaries
  # at the pieces' ends (whole years) up to rounding; the compiled sums and
  # the R reference take them outside the piece alike (registry row 54, 83,
  # made the piece ending at 12 years steep in one and not in the other).
  fx <- measures_fixture()
  pop <- colon_years(fx)[1:60, ]
  pop$age <- round(pop$age)
  w <- rep(1 / nrow(pop), nrow(pop))
  fit <- measure_fits$hazard
  Z <- tavrel:::prediction_data(fit, pop, FALSE)$Z
  for (type in c("crude_disease", "lifeexp", "lel")) {
    life <- tavrel:::measure_life(fit, type)
    co <- tavrel:::measure_coords(fit, life, pop)
    t <- if (startsWith(type, "l")) c(0, 2, 6.5, 12) else c(0.25, 3, 9, 14)
    sm <- function(reference) {
      tavrel:::standardised_measure(fit, type, list(Z), list(co), w, t, FALSE, life,
                                    reference = reference)[[1]]$fit
    }
    ref <- sm(TRUE)
    expect_lt(max(abs(sm(FALSE) - ref) / pmax(1, abs(ref))), 1e-10, label = type)
  }
})

test_that("compiled per-row measures equal the R reference on any threads", {
  # The patterns, with rows that reach the table's last age before, between
  # and after the times.
  nd <- measure_rows()
  nd <- rbind(nd, nd[c(2, 4), ])
  nd$age[5:6] <- c(104.8, 105.5)
  n <- nrow(nd)
  types <- c("expected", "allcause", "crude_disease", "crude_other", "lifeexp",
             "lifeexp_expected", "lel")
  # Given survival to a time per row (0 for some), and from diagnosis.
  starts <- list(NULL, c(0, 0.5, 1.5, 0, 2, 0.25))
  dev <- function(a, b) max(abs(a - b) / pmax(1, abs(b)))
  # The fits' own table, and survival's US table (ages to 109, a calendar
  # coordinate from the last birthday) for two of the fits.
  cases <- c(lapply(names(measure_fits), function(nm) list(fit = nm)),
             lapply(c("hazard", "odds_tvc"), function(nm) {
               list(fit = nm, tab = survival::survexp.us,
                    rmap = quote(list(age = age * 365.241, year = dx,
                                      sex = c("male", "female")[sex])))
             }))
  for (case in cases) {
    name <- paste(case$fit, if (!is.null(case$tab)) "survexp.us")
    fit <- measure_fits[[case$fit]]
    V <- vcov(fit)
    Z <- tavrel:::prediction_data(fit, nd, FALSE)$Z
    for (type in types) {
      lifeexp <- type %in% c("lifeexp", "lifeexp_expected", "lel")
      life <- tavrel:::prediction_life(fit, type, case$tab, case$rmap, NULL, nd, n, 1L,
                                       environment())
      for (start in if (lifeexp) starts[1] else starts) {
        times <- if (lifeexp) c(0, 2.5, 6) else c(if (is.null(start)) 0.05, 2, 7.5, 14)
        rows <- rep(seq_len(n), times = length(times))
        life$coords <- life$all_coords[rows, , drop = FALSE]
        logs <- if (!is.null(start)) log(start[rows])
        # (The life expectancies of a row's times on one set of nodes.)
        one <- function(reference) {
          life$reference <- reference
          tavrel:::row_measure(fit, type, Z[rows, , drop = FALSE], rep(times, each = n),
                               logs, TRUE, life, rows)
        }
        own <- one(FALSE)
        ref <- one(TRUE)
        info <- paste(name, type, if (is.null(start)) "from 0" else "given survival")
        expect_lt(dev(own$fit, ref$fit), 1e-10, label = info)
        expect_lt(dev(own$G, ref$G), 1e-10, label = info)
        se <- function(r) sqrt(rowSums((r$G %*% V) * r$G))
        expect_lt(dev(se(own), se(ref)), 1e-10, label = info)
      }
    }
  }
  # Enough rows to be split between the threads: the same bits.
  big <- nd[rep(seq_len(n), 400), ]
  big$age <- pmin(big$age + seq(-3, 3, length.out = nrow(big)), 105.9)
  fit <- measure_fits$odds_tvc
  for (type in c("crude_disease", "crude_other", "lifeexp", "lel")) {
    t <- if (type %in% c("lifeexp", "lel")) c(0, 1, 5) else c(0.5, 5)
    pr <- function(threads) {
      predict(fit, big, type = type, times = t, se.fit = TRUE, threads = threads)
    }
    expect_identical(pr(2L), pr(1L), info = type)
  }
})

test_that("Ederer I expected survival is survexp()'s cohort survival", {
  fx <- measures_fixture()
  co <- colon_years(fx)
  fit <- measure_fits$hazard
  times <- c(0.5, 2, 5, 10, 20)
  st <- rp_standardise(fit, type = "expected", times = times)
  ref <- survival::survexp(~ 1, data = co, ratetable = fit$ratetable, times = times * 365.241,
                           rmap = list(age = age * 365.241, year = dx, sex = sex),
                           method = "ederer")
  expect_equal(st$estimate, ref$surv, tolerance = 1e-10)
})

test_that("levels of `at` set the rmap's variables too, and contrasts work", {
  fit <- measure_fits$hazard
  pop <- colon_years(measures_fixture())[1:200, ]
  at <- list(stage = c("Localised", "Distant"))
  st <- rp_standardise(fit, pop, at = at, type = "crude_disease", times = c(1, 5))
  for (lev in at$stage) {
    nd <- transform(pop, stage = factor(lev, levels(pop$stage)))
    # Two quadratures that follow the rows' cells (as in "standardised
    # measures are the population's averages").
    expect_equal(st$estimate[st$stage == lev],
                 unname(colMeans(predict(fit, nd, type = "crude_disease", times = c(1, 5)))),
                 tolerance = 2e-7)
  }
  d <- rp_standardise(fit, pop, at = at, type = "lel", times = 0, contrast = "difference")
  lel <- rp_standardise(fit, pop, at = at, type = "lel", times = 0)
  expect_equal(d$estimate, diff(lel$estimate), tolerance = 1e-12)
  # Age is both a covariate and the table's age: setting it moves both.
  st <- rp_standardise(fit, pop, at = list(age = c(60, 80)), type = "expected", times = 5)
  for (a in c(60, 80)) {
    nd <- transform(pop, age = a)
    expect_equal(st$estimate[st$age == a], mean(predict(fit, nd, type = "expected", times = 5)),
                 tolerance = 1e-12)
  }
  expect_lt(st$estimate[2], st$estimate[1])
  # Without newdata the fitted rows lack dx: a clear error.
  expect_error(rp_standardise(fit, at = list(age = 60), type = "expected", times = 5),
               "could not be evaluated in the fitted rows.*Give `newdata`")
})

test_that("a bhazard fit takes the life table in the call", {
  fx <- measures_fixture()
  co <- colon_years(fx)
  life <- measure_fits$hazard
  co$bh <- life$bhazard
  bh <- rp_fit(survival::Surv(time, dead) ~ stage + age, data = co, df = 3, bhazard = bh)
  nd <- measure_rows()
  for (type in c("allcause", "crude_other", "lel")) {
    expect_equal(predict(bh, nd, type = type, times = c(0, 3)[if (type == "lel") 1:2 else 2],
                         ratetable = life$ratetable, rmap = list(age = age * 365.241, year = dx,
                                                                  sex = sex)),
                 predict(life, nd, type = type, times = c(0, 3)[if (type == "lel") 1:2 else 2]),
                 tolerance = 1e-12, info = type)
  }
  st <- rp_standardise(bh, co[1:50, ], type = "allcause", times = 2,
                       ratetable = life$ratetable,
                       rmap = list(age = age * 365.241, year = dx, sex = sex))
  expect_equal(st$estimate, rp_standardise(life, co[1:50, ], type = "allcause",
                                           times = 2)$estimate, tolerance = 1e-12)
  # The fitted rows of a bhazard fit lack dx.
  expect_error(predict(bh, type = "allcause", times = 1, ratetable = life$ratetable,
                       rmap = list(age = age * 365.241, year = dx, sex = sex)),
               "could not be evaluated in the fitted rows")
  expect_error(predict(bh, nd, type = "allcause", times = 1),
               "needs a life table: fit with `ratetable`")
})

test_that("the measures agree with rstpm2's all-cause survival and cuRe's crude probabilities and loss in life expectancy", {
  peer <- eval(parse(test_path("fixtures", "peer-measures.R"), keep.source = FALSE))
  fx <- measures_fixture()
  co <- colon_years(fx)
  fit <- rp_fit(peer_formula(peer$formula), data = co, knots = peer$knots$internal,
                bknots = peer$knots$boundary, ratetable = as_ratetable(fx$popmort, by = "sex"),
                rmap = list(age = age * 365.241, year = dx, sex = sex))
  # Both at the maximum of the same likelihood.
  expect_equal(fit$loglik, peer$loglik, tolerance = 1e-10)
  nd <- as.data.frame(peer$newdata)
  nd$stage <- factor(nd$stage, levels(co$stage))
  nd$dx <- as.Date(nd$dx)
  at <- function(tab, M) M[cbind(tab$row, match(tab$time, sort(unique(tab$time))))]
  tot <- as.data.frame(peer$total)
  times <- sort(unique(tot$time))
  # rstpm2's S* is survexp()'s: all-cause survival to the optimiser's
  # tolerance.
  expect_equal(at(tot, predict(fit, nd, type = "expected", times = times)), tot$expected,
               tolerance = 1e-13)
  expect_equal(at(tot, predict(fit, nd, type = "allcause", times = times)), tot$estimate,
               tolerance = 1e-7)
  # cuRe integrates on 100 Gauss-Legendre nodes over [0, t] in time, across
  # the cells' kinks, and takes the rate of other causes as a numerical
  # derivative of -log S*, across its jumps: about 4e-5 for the disease and
  # 3e-4 for other causes (our own error is below 5e-6, first test).
  cr <- as.data.frame(peer$crude)
  for (cause in c("disease", "other")) {
    s <- cr[cr$type == cause, ]
    p <- predict(fit, nd, type = paste0("crude_", cause), times = times, se.fit = TRUE)
    tol <- if (cause == "disease") 5e-5 else 4e-4
    expect_lt(max(abs(at(s, p$fit) - s$estimate)), tol, label = cause)
    expect_equal(at(s, p$se.fit), s$se, tolerance = 2e-3, info = cause)
  }
  ll <- as.data.frame(peer$ll)
  from <- sort(unique(ll$time))
  for (type in c("ll", "mrl")) {
    s <- ll[ll$type == type, ]
    p <- predict(fit, nd, type = if (type == "ll") "lel" else "lifeexp", times = from,
                 se.fit = TRUE)
    expect_equal(at(s, p$fit), s$estimate, tolerance = 3e-4, info = type)
    expect_equal(at(s, p$se.fit), s$se, tolerance = 1e-3, info = type)
  }
})

test_that("the measures' arguments are checked", {
  fit <- measure_fits$hazard
  nd <- measure_rows()
  allcause_fit <- rp_fit(survival::Surv(time, dead) ~ age, data = colon_years(measures_fixture()))
  cases <- list(
    list(quote(predict(allcause_fit, nd, type = "crude_disease", times = 1)),
         "measure of relative survival and needs an excess-hazard fit"),
    list(quote(predict(allcause_fit, nd, type = "expected", times = 1)),
         "needs a life table"),
    list(quote(predict(fit, nd, type = "lifeexp", times = 1, start = 0.5)),
         '`start` does not apply to type = "lifeexp"'),
    list(quote(predict(fit, nd, type = "surv", times = 1, ratetable = fit$ratetable)),
         "`ratetable` is used only by the registry measures"),
    list(quote(rp_standardise(fit, nd, type = "rmst", times = 1, rmap = list(age = age))),
         "`rmap` is used only by the registry measures"),
    list(quote(predict(fit, nd, type = "allcause", times = 0)),
         "`times` must be positive and finite, but element 1 is 0"),
    list(quote(predict(fit, nd, type = "lel", times = -1)),
         "`times` must be 0 or more and finite, but element 1 is -1"),
    list(quote(predict(fit, nd, type = "allcause", times = 1, ratetable_scale = 0)),
         "`ratetable_scale` must be a positive number"),
    list(quote(predict(fit, nd[-3], type = "allcause", times = 1)),
         "`newdata` lacks the variable sex used by the life table's `rmap` \\(sex = sex\\)"),
    list(quote(predict(fit, transform(nd, dx = NA), type = "allcause", times = 1)),
         "`rmap\\$year` must not be missing")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = cs[[2]])
  # Labels of the measures.
  st <- rp_standardise(fit, nd, type = "crude_other", times = 1)
  expect_match(capture.output(print(st))[1],
               "Standardised probability of death from other causes")
})

test_that("plots of net survival overlay the Pohar Perme estimate; crude probabilities stack to one", {
  fx <- measures_fixture()
  co <- colon_years(fx)
  S <- survival::Surv
  tab <- as_ratetable(fx$popmort, by = "sex")
  fit <- rp_fit(S(time, dead) ~ stage, data = co, df = 3, weights = w, ratetable = tab,
                rmap = list(age = age * 365.241, year = dx, sex = sex))
  rt <- tavrel:::rt_table(tab)
  coords <- tavrel:::rt_coords(rt, fit$rmap_data)
  pp <- tavrel:::pohar_perme(co$time, co$dead, tavrel:::rt_expected(rt, coords, 365.241),
                             weights = co$w, group = co$stage)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  pd <- plot(fit)
  emp <- pd$empirical
  for (lev in levels(co$stage)) {
    e <- emp[emp$curve == paste("stage =", lev), ]
    p <- pp[pp$group == lev, ]
    expect_equal(e$time, c(0, p$time), info = lev)
    expect_equal(e$estimate, c(1, p$surv), tolerance = 1e-14, info = lev)
  }
  expect_match(capture.output(print(pd$curves[1, ])), "stage = Unknown", all = FALSE)
  cum <- plot(fit, type = "cumhaz")$empirical
  expect_equal(cum$estimate[cum$curve == "stage = Distant"],
               c(0, pp$cumhaz[pp$group == "Distant"]), tolerance = 1e-14)
  # Period analysis from 2000: the curves and the estimate start at the first
  # entry, given survival to it.
  period <- co[co$time > co$entry, ]
  pf <- rp_fit(S(entry, time, dead) ~ 1, data = period, df = 3, ratetable = tab,
               rmap = list(age = age * 365.241, year = dx, sex = sex))
  e <- plot(pf, start = 2)$empirical
  pc <- tavrel:::rt_coords(rt, pf$rmap_data)
  ref <- tavrel:::pohar_perme(period$time, period$dead, tavrel:::rt_expected(rt, pc, 365.241),
                              entry = period$entry)
  s2 <- ref$surv[max(which(ref$time <= 2))]
  expect_equal(e$estimate[-1], ref$surv[ref$time > 2] / s2, tolerance = 1e-14)

  # Crude probabilities: by stage, the averages over the stage's rows.
  cd <- plot(fit, type = "crude", times = c(1, 5))
  expect_equal(cd$disease + cd$other + cd$alive, rep(1, nrow(cd)), tolerance = 1e-14)
  loc <- co[co$stage == "Localised", ]
  st <- rp_standardise(fit, loc, type = "crude_disease", times = c(1, 5), weights = loc$w)
  sub <- cd[cd$panel == "stage = Localised", ]
  expect_equal(sub$disease, c(0, st$estimate), tolerance = 1e-12)
  expect_equal(sub$disease.low, c(0, st$conf.low), tolerance = 1e-12)
  nd <- data.frame(stage = "Distant", age = c(60, 80), sex = 1L, dx = as.Date("2005-01-01"))
  cn <- plot(fit, nd, type = "crude", times = 2, ci = FALSE)
  expect_identical(levels(cn$panel), c("age = 60", "age = 80"))
  expect_true(all(is.na(cn$alive.low[cn$time > 0])))
  expect_equal(cn$alive[cn$time > 0], as.vector(predict(fit, nd, type = "allcause", times = 2)),
               tolerance = 1e-12)
  expect_error(plot(fit, type = "crude", add = TRUE), "does not apply to type = \"crude\"")
  expect_error(plot(fit, type = "crude", col = "red"), "`col` must have 3 colours")
  g <- ggplot2::autoplot(fit, type = "crude", times = c(1, 5))
  expect_silent(ggplot2::ggplot_build(g))
  expect_equal(g$labels$y, "Probability")
  expect_match(ggplot2::autoplot(fit)$labels$caption, "Pohar Perme")
})

options(old_threads)

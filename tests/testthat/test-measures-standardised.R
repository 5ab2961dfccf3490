# The standardised registry measures of rp_standardise() (population
# averages of the crude probabilities of death and of the life
# expectancies) against an oracle in plain R: each row's integrals taken
# piece by piece between the boundaries of its cells in the life table
# (where its expected survival S* has kinks), each piece by a 20-point
# Gauss-Legendre rule in time (the first, from 0, halved 50 times towards 0
# for the power of time of the model there, the model's failure
# probability below the last half added to the density's integral, and
# any other cut into parts of at most a factor 2 in time), with survexp()'s individual
# expected survival at the pieces' ends and the model's own predict() of
# net survival and excess density at the nodes; then averaged over the rows
# as rp_standardise() defines the measures.
#
# Tolerances: 1e-8 absolute in a probability and 1e-6 relative in a life
# expectancy. The oracle's rules are exact to about 1e-13 on these smooth
# pieces; the shared nodes of rp_standardise() come out within about 5e-11
# of it (the rows whose cell changes inside a shared piece get weights of
# their own there).

old_threads <- options(tavrel.threads = 1)

# Simulated patients: ages 30-99 at diagnosis, diagnoses 1976-1994, both
# sexes, two stages; excess hazard Weibull by stage and age, other causes
# roughly Gompertz, censoring at 1-12 years.
std_data <- local({
  set.seed(3)
  n <- 400
  d <- data.frame(age = runif(n, 30, 99), sex = sample(1:2, n, TRUE),
                  dx = as.Date("1976-01-01") + runif(n, 0, 18 * 365.241),
                  stage = factor(sample(c("early", "late"), n, TRUE)))
  lp <- ifelse(d$stage == "late", -0.5, -2) + 0.02 * (d$age - 60)
  t_ex <- (-log(runif(n)) / exp(lp))^(1 / 0.8)
  t_pop <- log(1 - 0.095 * log(runif(n)) / (2e-5 * exp(0.095 * d$age) * 1.2)) / 0.095
  t_c <- runif(n, 1, 12)
  d$time <- pmin(t_ex, t_pop, t_c)
  d$dead <- as.integer(pmin(t_ex, t_pop) <= t_c)
  d
})

std_tables <- accuracy_tables()

std_fits <- function(tb) {
  S <- survival::Surv
  list(
    hazard = eval(bquote(rp_fit(S(time, dead) ~ stage + age, data = std_data, df = 3,
                                ratetable = tb$tab, rmap = .(tb$rmap)))),
    odds_tvc = eval(bquote(rp_fit(S(time, dead) ~ stage + age, data = std_data, df = 3,
                                  scale = "odds", tvc = list(age = 1), ratetable = tb$tab,
                                  rmap = .(tb$rmap)))))
}

# The population: rows of the data, some old enough to reach the end of the
# table's ages within the times, and some past the table's last age at
# diagnosis.
std_population <- function() {
  pop <- std_data[1:45, ]
  pop$age[1:7] <- c(93, 96.5, 99.2, 101, 104, 108.5, 112)
  pop
}

# The pieces of a row from 0 to `upper` (years): every time at which its
# coordinate of a continuous dimension reaches a cutpoint (for a calendar
# dimension both from the date and from the coordinate the table is walked
# from; pieces that no rate change bounds do no harm) and the times `at`,
# with survexp()'s expected survival S at their starts and the rate h in
# each.
std_pieces <- function(tab, values, upper, at) {
  rt <- tavrel:::rt_table(tab)
  x <- tavrel:::rt_coords(rt, values)
  cut_at <- numeric(0)
  for (k in which(rt$type != 1L)) {
    cu <- rt$cuts[[k]]
    cut_at <- c(cut_at, (cu - x[1, k]) / 365.241)
    if (rt$type[k] >= 3L) {
      cut_at <- c(cut_at, (cu - as.numeric(values[[rt$dimid[k]]])) / 365.241)
    }
  }
  cut_at <- c(cut_at, at)
  pts <- sort(unique(c(0, cut_at[cut_at > 0 & cut_at < upper], upper)))
  d <- as.data.frame(values)[rep(1, length(pts)), , drop = FALSE]
  d$days <- pts * 365.241
  rm <- as.call(c(as.name("list"), lapply(stats::setNames(rt$dimid, rt$dimid), as.name)))
  Sst <- as.numeric(eval(bquote(survival::survexp(days ~ 1, data = d, ratetable = tab,
                                                  method = "individual.s", rmap = .(rm)))))
  k <- length(pts) - 1
  h <- log(Sst[-(k + 1)] / Sst[-1]) / diff(pts)
  list(a = pts[-(k + 1)], b = pts[-1], S = Sst[-(k + 1)], h = ifelse(is.finite(h), h, 0))
}

std_gl20 <- local({
  i <- 1:19
  b <- i / sqrt(4 * i^2 - 1)
  J <- matrix(0, 20, 20)
  J[cbind(i, i + 1L)] <- b
  J[cbind(i + 1L, i)] <- b
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = 2 * e$vectors[1L, ]^2)
})

# One row's integrals at the crude probabilities' `times` and from the life
# expectancies' times `from` to the end of the table's ages `end`.
std_row_oracle <- function(fit, tb, row, times, from) {
  end <- max(tb$end - row$age, 0)
  pc <- std_pieces(tb$tab, tb$values(row), max(times, from, end), c(times, from, end))
  lo <- hi <- pj <- numeric(0)
  for (j in seq_along(pc$a)) {
    if (pc$a[j] == 0) {
      e <- pc$b[j] * 2^-(0:50)
      lo <- c(lo, e[-1])
      hi <- c(hi, e[-51])
      pj <- c(pj, rep(j, 50))
    } else {
      # Pieces of at most a factor 2 in time, where the model's power of
      # time still matters.
      e <- unique(c(pc$a[j] * 2^seq(0, max(0, floor(log2(pc$b[j] / pc$a[j])))), pc$b[j]))
      e <- e[e <= pc$b[j]]
      lo <- c(lo, e[-length(e)])
      hi <- c(hi, e[-1])
      pj <- c(pj, rep(j, length(e) - 1))
    }
  }
  t <- as.vector(outer((hi - lo) / 2, std_gl20$x) + (hi + lo) / 2)
  v <- rep((hi - lo) / 2, 20) * rep(std_gl20$w, each = length(lo))
  j <- rep(pj, 20)
  Sst <- pc$S[j] * exp(-pc$h[j] * (t - pc$a[j]))
  R <- as.vector(predict(fit, row, times = t))
  f <- as.vector(predict(fit, row, type = "density", times = t))
  at <- function(s) {
    if (s == 0) return(c(S = 1, R = 1))
    k <- max(which(pc$a < s))
    c(S = pc$S[k] * exp(-pc$h[k] * (s - pc$a[k])),
      R = as.vector(predict(fit, row, times = s)))
  }
  start <- vapply(from, at, numeric(2))
  # Below the last halving, e, S* is 1 within the table's rate times e
  # (about 1e-17 here), and the model's failure probability there is all
  # the density's integral (not small: the density is a power of time).
  below <- 1 - as.vector(predict(fit, row, times = min(lo[lo > 0])))
  list(crude_disease = vapply(times, function(s) below + sum((v * Sst * f)[t < s]), 0),
       crude_other = vapply(times, function(s) sum((pc$h[j] * v * Sst * R)[t < s]), 0),
       num = vapply(from, function(s) sum((v * Sst * R)[t > s & t < end]), 0),
       num_e = vapply(from, function(s) sum((v * Sst)[t > s & t < end]), 0),
       SR = start["S", ] * start["R", ], S = start["S", ])
}

test_that("standardised measures are the rows' cell-by-cell integrals averaged", {
  pop <- std_population()
  set.seed(8)
  w <- stats::runif(nrow(pop))
  times <- c(0.05, 0.5, 3, 9)
  from <- c(0, 2, 6, 9.5)
  for (tn in names(std_tables)) {
    tb <- std_tables[[tn]]
    fits <- std_fits(tb)
    for (name in names(fits)) {
      fit <- fits[[name]]
      ors <- lapply(seq_len(nrow(pop)), function(i) {
        std_row_oracle(fit, tb, pop[i, ], times, from)
      })
      avg <- function(part) colSums(do.call(rbind, lapply(ors, `[[`, part)) * w)
      st <- function(type, t) {
        eval(bquote(rp_standardise(fit, pop, type = type, times = t, weights = w,
                                   ratetable = tb$tab, rmap = .(tb$rmap))))$estimate
      }
      for (type in c("crude_disease", "crude_other")) {
        expect_lt(max(abs(st(type, times) - avg(type) / sum(w))), 1e-8,
                  label = paste(tn, name, type))
      }
      lp <- avg("num") / avg("SR")
      le <- avg("num_e") / avg("S")
      expect_equal(st("lifeexp", from), lp, tolerance = 1e-6, info = paste(tn, name))
      expect_equal(st("lifeexp_expected", from), le, tolerance = 1e-6, info = paste(tn, name))
      expect_equal(st("lel", from), le - lp, tolerance = 1e-6, info = paste(tn, name))
    }
  }
})

test_that("the shared nodes' own weights keep the sums' gradients and their reference", {
  tb <- std_tables$five
  fit <- std_fits(tb)$odds_tvc
  pop <- std_population()
  set.seed(9)
  w <- stats::runif(nrow(pop))
  life <- tavrel:::measure_life(fit, "lel")
  life$threads <- 1L
  co <- tavrel:::measure_coords(fit, life, pop)
  Z <- tavrel:::prediction_data(fit, pop, FALSE)$Z
  for (type in c("crude_disease", "crude_other", "lifeexp", "lifeexp_expected", "lel")) {
    t <- if (type %in% c("crude_disease", "crude_other")) c(0.3, 4, 9) else c(0, 3, 9.5)
    # The compiled sums against the same weights in vectorised R.
    ours <- tavrel:::standardised_measure(fit, type, list(Z), list(co), w / sum(w), t, TRUE,
                                          life)
    ref <- tavrel:::standardised_measure(fit, type, list(Z), list(co), w / sum(w), t, TRUE,
                                         life, reference = TRUE)
    strip <- function(x) lapply(x, function(l) lapply(l, unname))
    expect_equal(strip(ours), strip(ref), tolerance = 1e-10, info = type)
    # The weights do not depend on the coefficients: the standard errors
    # are those of the estimates' numerical derivatives.
    if (type != "lifeexp_expected") {
      st <- rp_standardise(fit, pop, type = type, times = t, weights = w)
      num <- numeric_se(fit, function(f) {
        rp_standardise(f, pop, type = type, times = t, weights = w)$estimate
      })
      expect_equal(st$std.error, num, tolerance = 1e-6, info = type)
    }
  }
  # Several summation blocks: the same bits on one and two threads.
  big <- pop[rep(seq_len(nrow(pop)), 120), ]
  for (type in c("crude_other", "lel")) {
    t <- if (type == "lel") c(0, 3, 9.5) else c(0.3, 4, 9)
    one <- rp_standardise(fit, big, type = type, times = t, threads = 1)
    two <- rp_standardise(fit, big, type = type, times = t, threads = 2)
    expect_identical(two$estimate, one$estimate)
    expect_identical(two$std.error, one$std.error)
  }
})

options(old_threads)

# Life tables: as_ratetable(), the mapping of data onto a table's cells, and
# the compiled walk through the cells, against survival::survexp() (which
# the tests run: survival is a dependency) on a table of poprates put
# together by hand (as other packages ship theirs), on poprates made a
# table by as_ratetable(), and on survexp.us, whose calendar
# year turns at each birthday. Expected survival is held to 1e-10: the walk
# visits the cells of survexp()'s own walk, so only the order of the
# additions differs.

rt_fixture <- function() ratetable_fixture()

# The rate of the cell that rows with table coordinates `coords` (from
# rt_coords()) reach after `day` table units, found by findInterval() on
# the table's cutpoints (the nearest cell outside them), times `scale`: an
# oracle for the hazard that does not walk.
cell_rate <- function(tab, coords, day, scale) {
  att <- attributes(tab)
  type <- att$type
  idx <- vapply(seq_along(att$dim), function(k) {
    if (type[k] == 1) return(as.integer(coords[, k]))
    cuts <- as.numeric(unclass(survival::ratetableDate(att$cutpoints[[k]])))
    pmax(1L, findInterval(coords[, k] + day, cuts))
  }, integer(nrow(coords)))
  unclass(tab)[matrix(idx, nrow(coords))] * scale
}

# Rows of data for survexp.us, some outside its ages (0-109) and years
# (1940-2014).
us_data <- function(n = 300, seed = 1) {
  set.seed(seed)
  data.frame(age = stats::runif(n, 0, 112) * 365.25,
             sex = sample(c("male", "female"), n, TRUE),
             year = as.Date("1930-01-01") + stats::runif(n, 0, 90 * 365.25),
             time = stats::runif(n, 0, 40 * 365.25))
}

test_that("expected survival and hazards equal survexp()'s and the cells' rates", {
  fx <- rt_fixture()
  S <- survival::Surv
  rd <- fx$rdata
  colon <- fx$colon
  colon$time <- colon$years
  us <- us_data()
  popmort <- as_ratetable(fx$popmort, by = "sex")
  cases <- list(
    slopop = list(tab = fx$slopop, data = rd, scale = 1, time = rd$time,
                  values = list(age = rd$age * 365.241, year = rd$year, sex = rd$sex)),
    popmort = list(tab = popmort, data = colon, scale = 365.241, time = colon$time,
                   values = list(age = colon$age * 365.241, year = colon$dx,
                                 sex = colon$sex)),
    us = list(tab = survival::survexp.us, data = us, scale = 1, time = us$time,
              values = us[c("age", "sex", "year")]),
    # by race too: four dimensions
    usr = list(tab = survival::survexp.usr, data = us, scale = 1, time = us$time,
               values = c(us[c("age", "sex", "year")],
                          list(race = rep(c("white", "black"), length.out = nrow(us)))))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    rt <- tavrel:::rt_table(cs$tab)
    coords <- tavrel:::rt_coords(rt, cs$values)
    d <- cs$data
    d$rm_age <- cs$values$age
    d$rm_year <- cs$values$year
    d$rm_sex <- cs$values$sex
    d$rm_race <- cs$values$race
    # Each row at its own exit and at two earlier horizons: per-row times.
    horizons <- cbind(pmin(cs$time, 365.241 / cs$scale), cs$time / 2, cs$time)
    ours <- tavrel:::ratetable_hazards(rt, coords, horizons, cs$scale)
    for (j in seq_len(ncol(horizons))) {
      d$h <- horizons[, j] * cs$scale
      ref <- if (name == "usr") {
        survival::survexp(h ~ 1, data = d, ratetable = cs$tab, method = "individual.s",
                          rmap = list(age = rm_age, year = rm_year, sex = rm_sex,
                                      race = rm_race))
      } else {
        survival::survexp(h ~ 1, data = d, ratetable = cs$tab, method = "individual.s",
                          rmap = list(age = rm_age, year = rm_year, sex = rm_sex))
      }
      expect_equal(exp(-ours$cumhaz[, j]), unname(ref), tolerance = 1e-10,
                   info = paste(name, j))
    }
    # The hazard at exit is the rate of the cell reached there. (The US
    # tables' year turns at the birthday: rt_coords() moves the date back,
    # and the oracle starts from the moved date.)
    expect_equal(ours$hazard[, 3L], cell_rate(cs$tab, coords, cs$time * cs$scale, cs$scale),
                 tolerance = 1e-15, info = name)
    # Ederer I cohort survival is the mean of the rows' expected survival.
    times <- c(0, 0.5, 2, 7, 15, 30) * 365.241 / cs$scale
    all <- tavrel:::ratetable_hazards(rt, coords, times, cs$scale, hazard = FALSE)
    if (name == "usr") next
    ref <- survival::survexp(~ 1, data = d, ratetable = cs$tab, times = times * cs$scale,
                             rmap = list(age = rm_age, year = rm_year, sex = rm_sex),
                             method = "ederer")
    expect_equal(colMeans(exp(-all$cumhaz)), ref$surv, tolerance = 1e-10, info = name)
  }
})

test_that("the walk takes shared or per-row times, restarts on earlier times and ignores threads", {
  rt <- tavrel:::rt_table(survival::survexp.us)
  d <- us_data(20000, seed = 2)
  coords <- tavrel:::rt_coords(rt, d[c("age", "sex", "year")])
  times <- c(0, 10, 200, 365.25, 2000, 5000, 20000)
  shared <- tavrel:::ratetable_hazards(rt, coords, times, scale = 1, threads = 1)
  per_row <- tavrel:::ratetable_hazards(rt, coords, matrix(times, nrow(d), length(times),
                                                           byrow = TRUE), scale = 1)
  expect_identical(per_row, shared)
  # Times out of order: each time below the last restarts the walk.
  perm <- c(5, 2, 7, 1, 3)
  back <- tavrel:::ratetable_hazards(rt, coords, times[perm], scale = 1)
  expect_equal(back$cumhaz, shared$cumhaz[, perm], tolerance = 1e-13)
  expect_identical(back$hazard, shared$hazard[, perm])
  # Scale: the same path in model units of years.
  years <- tavrel:::ratetable_hazards(rt, coords, times / 365.25, scale = 365.25)
  expect_equal(years$cumhaz, shared$cumhaz, tolerance = 1e-12)
  expect_equal(years$hazard, shared$hazard * 365.25, tolerance = 1e-15)
  # Two threads give the same bits.
  two <- tavrel:::ratetable_hazards(rt, coords, times, scale = 1, threads = 2)
  expect_identical(two, shared)
  # A negative or missing time gives NaN, and the walk goes on.
  odd <- tavrel:::ratetable_hazards(rt, coords[1:3, ], c(-1, NA, 10, Inf), scale = 1)
  expect_true(all(is.nan(odd$cumhaz[, c(1, 2, 4)])))
  expect_identical(odd$cumhaz[, 3], shared$cumhaz[1:3, 2])
})

test_that("the compiled routine refuses shapes that do not match", {
  rt <- tavrel:::rt_table(survival::survexp.us)
  co <- tavrel:::rt_coords(rt, us_data(5)[c("age", "sex", "year")])
  call <- function(rates = rt$rates, dims = rt$dims, factor = rt$factor,
                   cuts = rt$flat_cuts, coords = co, times = matrix(1, 1, 2), scale = 1) {
    .Call("_tavrel_ratetable_cumhaz_cpp", rates, dims, factor, cuts, coords, times,
          scale, TRUE, TRUE, PACKAGE = "tavrel")
  }
  bad <- list(
    list(args = list(rates = rt$rates[-1]),
         msg = sprintf("`rates` has %d elements but `dims` describes %d cells",
                       length(rt$rates) - 1L, length(rt$rates))),
    list(args = list(dims = rt$dims[-1]), msg = "one element per column"),
    list(args = list(cuts = rt$flat_cuts[-1]), msg = "`cuts` has"),
    list(args = list(cuts = rev(rt$flat_cuts)), msg = "non-decreasing"),
    list(args = list(times = matrix(1, 2, 2)), msg = "`times` must have 1 row"),
    list(args = list(scale = 0), msg = "`scale` must be a positive")
  )
  for (b in bad) expect_error(do.call(call, b$args), b$msg)
  # A level outside the table gives NaN rather than a read outside it.
  co[1, "sex"] <- 3
  expect_true(all(is.nan(call(coords = co)$cumhaz[1, ])))
})

test_that("a walk past the largest double ends in the last cells", {
  # Two continuous dimensions; row 1 starts beyond both cutpoints of the
  # first, so a step of 1e308 takes that coordinate to Inf while the second
  # still crosses its last cutpoint at 1e308. Row 2 starts at 1.5e308 on
  # the first dimension and reaches only the first cutpoint of the second.
  rates <- c(1, 2, 3, 4) * 1e-3
  r <- .Call("_tavrel_ratetable_cumhaz_cpp", rates, c(2L, 2L), c(0L, 0L),
             c(0, 10, 0, 1e308), rbind(c(1e308, -1), c(1.5e308, -1e308)), matrix(1e308, 1, 1),
             1, TRUE, TRUE, PACKAGE = "tavrel")
  # Row 1: one unit in cell (2, 1) up to the second dimension's first
  # cutpoint, then 1e308 - 1 units there until the second cutpoint.
  expect_equal(r$cumhaz[, 1], c(1 * 2e-3 + (1e308 - 1) * 2e-3, 1e308 * 2e-3))
  expect_identical(r$hazard[, 1], c(4e-3, 2e-3))
})

test_that("rows outside the table use its nearest cells and are counted", {
  rt <- tavrel:::rt_table(survival::survexp.us)
  d <- data.frame(age = c(30, 30, 108, 50) * 365.25, sex = "male",
                  year = as.Date(c("1935-06-01", "2000-01-01", "2000-01-01", "2012-01-01")))
  coords <- tavrel:::rt_coords(rt, d)
  exit <- c(1, 1, 5, 10) * 365.25
  out <- tavrel:::rt_outside(rt, coords, exit)
  # Row 1 starts before 1940, row 3 passes age 110, row 4 passes 2015.
  expect_identical(out$rows, 3L)
  expect_identical(out$by_dim, c(age = 1L, year = 2L))
  # Before the table: the rates of 1940 throughout the first year.
  h <- tavrel:::ratetable_hazards(rt, coords[1, , drop = FALSE], c(0.5, 1) * 365.25, 1)
  expect_identical(h$hazard[1, 1], survival::survexp.us["30", "male", "1940"])
})

test_that("as_ratetable() builds survival's table of the rates", {
  fx <- rt_fixture()
  pm <- fx$popmort
  tab <- as_ratetable(pm, by = "sex")
  expect_true(survival::is.ratetable(tab))
  expect_identical(attr(tab, "dimid"), c("age", "year", "sex"))
  expect_identical(attr(tab, "type"), c(2, 3, 1))
  expect_s3_class(attr(tab, "cutpoints")[[2]], "Date")
  expect_equal(attr(tab, "cutpoints")[[1]], sort(unique(pm$age)) * 365.241)
  # Every rate lands in its cell, per day.
  expect_identical(unclass(tab)[cbind(pm$age + 1, pm$year - 1994, pm$sex)],
                   pm$rate / 365.241)
  # Rows in another order, other column names, a days_per_year.
  shuffled <- pm[rev(seq_len(nrow(pm))), ]
  names(shuffled) <- c("gender", "alder", "aar", "q")
  other <- as_ratetable(shuffled, age = "alder", year = "aar", rate = "q", by = "gender")
  expect_identical(as.vector(other), as.vector(tab))
  expect_identical(attr(other, "dimid"), c("age", "year", "gender"))
  tab25 <- as_ratetable(pm, by = "sex", days_per_year = 365.25)
  expect_equal(attr(tab25, "cutpoints")[[1]][2], 365.25)
  # The survexp() summary of the mapped data.
  d <- data.frame(age = c(50, 60), sex = 1, dx = as.Date(c("2000-01-01", "2010-06-01")))
  e <- survival::survexp(~ 1, data = d, ratetable = tab, times = 365,
                         rmap = list(age = age * 365.241, year = dx, sex = sex))
  expect_match(e$summ, "age ranges from 50 to 60 years")
})

test_that("as_ratetable() refuses grids with gaps, duplicates or bad values", {
  g <- expand.grid(age = 0:3, year = 2000:2002, sex = 1:2)
  g$rate <- 0.01
  cases <- list(
    list(d = g[-5, ], by = "sex", msg = "1 of the 24 combinations .* missing \\(first: age 0, year 2001, sex 1\\)"),
    list(d = rbind(g, g[7, ]), by = "sex", msg = "more than one rate for age 2, year 2001, sex 1 \\(rows 7 and 25\\)"),
    list(d = transform(g, rate = replace(rate, 3, -1)), by = "sex", msg = "must not be negative, but row 3"),
    list(d = transform(g, rate = replace(rate, 4, NA)), by = "sex", msg = "rate column `rate` has 1 missing .* gap"),
    list(d = transform(g, year = year + 0.5), by = "sex", msg = "whole calendar years"),
    list(d = transform(g, age = -age), by = "sex", msg = "Ages must not be negative"),
    list(d = g, by = "region", msg = "no column region"),
    list(d = g, by = NULL, msg = "more than one rate"),
    list(d = as.list(g), by = "sex", msg = "must be a data frame"),
    list(d = g[0, ], by = "sex", msg = "no rows"),
    list(d = transform(g, sex = replace(sex, 2, NA)), by = "sex", msg = "`sex` of `by` has missing")
  )
  for (cs in cases) {
    expect_error(as_ratetable(cs$d, by = cs$by), cs$msg, info = cs$msg)
  }
  expect_error(as_ratetable(g, rate = 3), "`rate` must be the name of a column")
  expect_error(as_ratetable(g, by = "age"), "given twice")
})

test_that("data are mapped onto a table's cells as survexp() maps them", {
  rt <- tavrel:::rt_table(survival::survexp.us)
  base <- data.frame(age = c(40, 60) * 365.25, year = as.Date("1990-05-01"))
  by_code <- tavrel:::rt_coords(rt, c(base, list(sex = c(1, 2))))
  for (sex in list(c("male", "female"), factor(c("Male", "FEMALE")), c("m", "f"))) {
    expect_identical(tavrel:::rt_coords(rt, c(base, list(sex = sex))), by_code)
  }
  expect_identical(unname(by_code[, "sex"]), c(1, 2))
  bad <- list(
    list(v = list(sex = c("male", "x")), msg = "level \"x\", which matches none"),
    list(v = list(sex = c(1, 3)), msg = "or their positions 1 to 2, not 3"),
    list(v = list(sex = c(1, NA)), msg = "`rmap\\$sex` must not be missing, but 1 is \\(first: row 2\\)"),
    list(v = list(sex = 1:2, year = c(1990, 1991)), msg = "must be a date"),
    list(v = list(sex = 1:2, age = as.Date(c("1950-01-01", "1960-01-01"))), msg = "`rmap\\$age` must be numeric"),
    list(v = list(sex = 1), msg = "`rmap\\$sex` has 1 values, but `rmap\\$age` has 2")
  )
  for (b in bad) {
    v <- utils::modifyList(as.list(base), b$v)
    expect_error(tavrel:::rt_coords(rt, v), b$msg, info = b$msg)
  }
  expect_error(tavrel:::rt_coords(rt, base), "must give the table's dimension sex")
  # Ages in years for a table in days: a warning that says what to do.
  expect_warning(tavrel:::rt_coords(rt, list(age = c(40, 60), sex = 1:2,
                                             year = base$year)),
                 "ages are in days.*age \\* 365.241")
  # What is not a usable table.
  expect_error(tavrel:::rt_table(data.frame(age = 1)), "as_ratetable")
  expect_error(tavrel:::rt_table(list(1)), "class \"ratetable\"")
  old <- survival::survexp.us
  attr(old, "type") <- NULL
  attr(old, "factor") <- c(0, 1, 10)
  expect_error(tavrel:::rt_table(old), "interpolated")
  broken <- survival::survexp.us
  attr(broken, "cutpoints") <- attr(broken, "cutpoints")[1:2]
  expect_error(tavrel:::rt_table(broken), "attributes are not those of a rate table")
  attr(broken, "cutpoints") <- rev(attr(survival::survexp.us, "cutpoints"))
  expect_error(tavrel:::rt_table(broken), "class \"ratetable\".*cutpoint")
})

# The registry rows of the fixture in years, censored at 5 years, with a
# period window from 2005 (delayed entry for the rows diagnosed before) and
# case weights; the population rate of each row at exit merged by hand from
# the data frame of rates, by the completed age and the calendar year of
# the exit date (within the table's 0-105 and 1995-2016). (With longer
# follow-up the excess hazard of the late entrants is about 0, at the edge
# of the region where the excess-hazard likelihood is defined, and the
# period fit does not converge.)
colon_period <- function(fx) {
  co <- fx$colon
  co$time <- pmin(co$years, 5)
  co$dead <- as.integer(co$status == 1 & co$years <= 5)
  co$entry <- pmax(0, as.numeric(as.Date("2005-01-01") - co$dx) / 365.241)
  co <- co[co$time > co$entry, ]
  co$w <- ifelse(co$age > 70, 2, 1)
  pm <- fx$popmort
  age <- pmin(floor(co$age + co$time), 105)
  year <- pmin(pmax(as.integer(format(co$dx + co$time * 365.241, "%Y")), 1995), 2016)
  co$bh <- pm$rate[match(paste(co$sex, age, year), paste(pm$sex, pm$age, pm$year))]
  co
}

test_that("a fit with a life table is the fit with its rates merged by hand", {
  fx <- rt_fixture()
  S <- survival::Surv
  co <- colon_period(fx)
  expect_false(anyNA(co$bh))
  tab <- as_ratetable(fx$popmort, by = "sex")
  life <- rp_fit(S(entry, time, dead) ~ stage + age, data = co, weights = w,
                 ratetable = tab, rmap = list(age = age * 365.241, year = dx, sex = sex),
                 threads = 1)
  hand <- rp_fit(S(entry, time, dead) ~ stage + age, data = co, weights = w,
                 bhazard = bh, threads = 1)
  expect_equal(life$loglik, hand$loglik, tolerance = 1e-12)
  expect_equal(coef(life), coef(hand), tolerance = 1e-10)
  expect_equal(life$bhazard, ifelse(co$dead == 1, co$bh, 0), tolerance = 1e-14)
  expect_true(life$relative)
  # What the fit keeps for the measures of expected survival.
  expect_identical(life$ratetable, tab)
  expect_identical(life$ratetable_scale, 365.241)
  expect_identical(names(life$rmap), c("age", "year", "sex"))
  expect_identical(life$rmap_data$year, co$dx)
  expect_equal(life$rmap_data$age, co$age * 365.241)
  expect_identical(life$ratetable_outside$rows, 0L)
  expect_match(capture.output(print(life)), "no row left the table's range", all = FALSE)

  # Registry rows in days with the hand-made table, time in years, the odds scale, a subset and
  # sex taken from the variable of its name; rates by the cells' lookup.
  rd <- fx$rdata
  rd$ty <- rd$time / 365.241
  rd$bh <- cell_rate(fx$slopop, cbind(rd$age * 365.241, as.numeric(rd$year), rd$sex),
                     rd$time, 365.241)
  keep <- rd$agegr != "<54"
  life <- rp_fit(S(ty, cens) ~ sex + age, data = rd, subset = agegr != "<54",
                 scale = "odds", ratetable = fx$slopop,
                 rmap = list(age = age * 365.241, year = year), threads = 1)
  hand <- rp_fit(S(ty, cens) ~ sex + age, data = rd[keep, ], scale = "odds",
                 bhazard = bh, threads = 1)
  expect_equal(life$loglik, hand$loglik, tolerance = 1e-12)
  expect_identical(nrow(life$rmap_data), sum(keep))
  refit <- update(life, scale = "hazard")
  expect_equal(refit$loglik, update(hand, scale = "hazard")$loglik, tolerance = 1e-12)
})

test_that("life-table fits check their arguments and report rows outside the table", {
  S <- survival::Surv
  d <- lung_data()
  d$dx <- as.Date("1935-03-01") + d$time     # some diagnoses before 1940
  us <- survival::survexp.us
  rm <- quote(list(age = age * 365.25, sex = sex, year = dx))
  fit <- rp_fit(S(time, status) ~ ecog, data = d, ratetable = us,
                rmap = list(age = age * 365.25, sex = sex, year = dx),
                ratetable_scale = 1, threads = 1)
  before <- sum(as.numeric(d$dx) < as.numeric(as.Date("1940-01-01")))
  expect_gt(before, 0)
  expect_identical(fit$ratetable_outside$rows, before)
  out <- capture.output(print(fit))
  expect_match(out, sprintf("Background hazard from a life table .*; %d rows were outside", before),
               all = FALSE)
  expect_match(capture.output(summary(fit)), "Background hazard from a life table",
               all = FALSE)
  # A missing covariate drops the row as usual, with its rmap values.
  d2 <- d
  d2$ecog[3] <- NA
  na <- rp_fit(S(time, status) ~ ecog, data = d2, ratetable = us,
               rmap = list(age = age * 365.25, sex = sex, year = dx),
               ratetable_scale = 1, threads = 1)
  ref <- rp_fit(S(time, status) ~ ecog, data = d[-3, ], ratetable = us,
                rmap = list(age = age * 365.25, sex = sex, year = dx),
                ratetable_scale = 1, threads = 1)
  expect_identical(coef(na), coef(ref))
  expect_identical(na$rmap_data, ref$rmap_data)

  bad <- list(
    list(args = list(bhazard = quote(age)), msg = "either as `bhazard` or through a life table"),
    list(args = list(ratetable = NULL), msg = "`rmap` maps the data to a life table"),
    list(args = list(rmap = quote(list(age = age * 365.25, sex = sex, year = dx, race = 1))),
         msg = "`rmap` names race, which is not a dimension"),
    list(args = list(rmap = quote(list(age * 365.25))), msg = "must be named"),
    list(args = list(rmap = "age"), msg = "`rmap` must be a list"),
    list(args = list(rmap = quote(list(age = ifelse(seq_along(age) == 5, NA, age) * 365.25,
                                       sex = sex, year = dx))),
         msg = "`rmap\\$age` must not be missing, but 1 is \\(first: row 5\\)"),
    list(args = list(rmap = quote(list(age = 1:3, sex = sex, year = dx))),
         msg = "`rmap\\$age` must have one value per row"),
    list(args = list(rmap = quote(list(age = age * 365.25, year = dx))),
         msg = NA),
    list(args = list(rmap = quote(list(age = age * 365.25, sex = sex, year = time))),
         msg = "`rmap\\$year` must be a date"),
    list(args = list(ratetable_scale = -1), msg = "`ratetable_scale` must be a positive"),
    list(args = list(ratetable = d), msg = "as_ratetable")
  )
  for (b in bad) {
    args <- utils::modifyList(list(S(time, status) ~ ecog, data = d, ratetable = us,
                                   rmap = rm, ratetable_scale = 1, threads = 1),
                              b$args)
    if ("ratetable" %in% names(b$args) && is.null(b$args$ratetable)) args$ratetable <- NULL
    if (is.na(b$msg)) {
      # sex left out of rmap is the variable `sex`, as in survexp().
      expect_identical(coef(do.call(rp_fit, args)), coef(fit))
    } else {
      expect_error(do.call(rp_fit, args), b$msg, info = b$msg)
    }
  }
  expect_error(rp_fit(S(time, status) ~ ecog, data = d, ratetable_scale = 2),
               "`ratetable_scale` maps the data to a life table")
})

test_that("a fit's rmap rebuilds the mapped values of new data; ages end with the table", {
  fx <- rt_fixture()
  rd <- fx$rdata
  rd$ty <- rd$time / 365.241
  fit <- rp_fit(survival::Surv(ty, cens) ~ sex, data = rd, ratetable = fx$slopop,
                rmap = list(age = age * 365.241, year = year), threads = 1)
  again <- tavrel:::rmap_values(fit$rmap, rd)
  expect_identical(again, fit$rmap_data)
  expect_error(tavrel:::rmap_values(list(age = quote(1)), rd),
               "`rmap\\$age` must have one value per row of the data \\(1040\\), not 1")
  # The hand-made table's ages end at 100 years: the horizon of each row,
  # in years.
  rt <- tavrel:::rt_table(fx$slopop)
  coords <- tavrel:::rt_coords(rt, again)
  expect_equal(tavrel:::rt_age_horizon(rt, coords, 365.241), 100 - rd$age,
               tolerance = 1e-12)
  expect_error(tavrel:::rt_age_horizon(tavrel:::rt_table(survival::survexp.us["50", , ]),
                                       matrix(1, 1, 2), 1), "no continuous dimension called age")
})

test_that("as_ratetable() keeps ages that are not whole years exactly", {
  g <- expand.grid(age = c(0, 1 / 12, 0.5, 1, 5), year = 2001:2002)
  g$rate <- seq_len(nrow(g)) / 100
  tab <- as_ratetable(g)
  expect_identical(attr(tab, "cutpoints")[[1]], c(0, 1 / 12, 0.5, 1, 5) * 365.241)
  expect_identical(dimnames(tab)$age[2], as.character(1 / 12))
  expect_identical(as.vector(tab), g$rate / 365.241)
})

# A small excess-hazard fit to the registry rows with poprates as a table.
colon_small <- function(fx, n = 400) {
  co <- fx$colon[seq_len(n), ]
  co$time <- co$years
  co$dead <- co$status
  co$age_days <- co$age * 365.241
  co
}

test_that("rmap values must be finite and ages not negative, in fits and in new data", {
  fx <- rt_fixture()
  S <- survival::Surv
  co <- colon_small(fx)
  tab <- as_ratetable(fx$popmort, by = "sex")
  us <- survival::survexp.us
  base <- list(age = c(40, 60) * 365.25, year = as.Date(c("1990-05-01", "1991-02-03")),
               sex = 1:2)
  bad <- list(
    list(v = list(year = c(as.Date("1990-05-01"), as.Date(Inf))), msg = "`rmap$year` must be finite, but row 2 is Inf."),
    list(v = list(year = as.POSIXct(c(-Inf, 0), origin = "1970-01-01")), msg = "`rmap$year` must be finite, but row 1 is -Inf."),
    list(v = list(age = c(40 * 365.25, Inf)), msg = "`rmap$age` must be finite, but row 2 is Inf."),
    list(v = list(age = c(40, -40) * 365.25), msg = "`rmap$age` must not be negative (the age at time 0), but row 2 is -14610.")
  )
  for (rt in list(tavrel:::rt_table(us), tavrel:::rt_table(tab))) {
    for (b in bad) {
      expect_error(tavrel:::rt_coords(rt, utils::modifyList(base, b$v)), b$msg, fixed = TRUE)
    }
    # No rows map to no rows, without a warning (the US table's birthday
    # offset included).
    expect_identical(dim(expect_silent(tavrel:::rt_coords(rt, lapply(base, `[`, 0)))),
                     c(0L, 3L))
  }
  # In a fit, on a censored row as on an event (not blamed on `bhazard`).
  fit <- function(d) {
    rp_fit(S(time, dead) ~ age, data = d, df = 2, ratetable = tab,
           rmap = list(age = age * 365.241, year = dx, sex = sex))
  }
  for (row in c(which(co$dead == 0)[1], which(co$dead == 1)[1])) {
    d <- co
    d$dx[row] <- as.Date(Inf)
    expect_error(fit(d), sprintf("`rmap$year` must be finite, but row %d is Inf.", row),
                 fixed = TRUE)
  }
  d <- co
  d$age[3] <- -1
  expect_error(fit(d), "`rmap$age` must not be negative (the age at time 0), but row 3 is",
               fixed = TRUE)
  # In new data of predict() and rp_standardise().
  f <- fit(co)
  nd <- data.frame(age = c(60, 70), sex = 1:2, dx = c(as.Date("1990-01-01"), as.Date(Inf)))
  for (type in c("expected", "crude_disease", "lel")) {
    expect_error(predict(f, nd, type = type, times = 1), "`rmap$year` must be finite, but row 2",
                 fixed = TRUE)
  }
  expect_error(rp_standardise(f, nd, type = "allcause", times = 1),
               "`rmap$year` must be finite, but row 2", fixed = TRUE)
  expect_error(predict(f, transform(nd[1, ], age = -40), type = "lifeexp_expected", times = 0),
               "`rmap$age` must not be negative", fixed = TRUE)
  # No rows to predict: empty results, without a warning.
  for (type in c("expected", "allcause", "crude_other", "lifeexp")) {
    r <- expect_silent(predict(f, nd[0, ], type = type, times = c(0.5, 1), se.fit = TRUE))
    expect_identical(dim(r$fit), c(0L, 2L))
  }
  us_fit <- rp_fit(S(time, dead) ~ age, data = co, df = 2, ratetable = us,
                   rmap = list(age = age * 365.241, year = dx, sex = sex))
  expect_identical(dim(expect_silent(predict(us_fit, nd[0, ], type = "allcause", times = 1))),
                   c(0L, 1L))
})

test_that("rmap may be a list built beforehand; a variable it lacks is named", {
  fx <- rt_fixture()
  S <- survival::Surv
  co <- colon_small(fx)
  tab <- as_ratetable(fx$popmort, by = "sex")
  ref <- rp_fit(S(time, dead) ~ age, data = co, df = 2, ratetable = tab,
                rmap = list(age = age * 365.241, year = dx, sex = sex))
  as_names <- list(age = "age_days", year = "dx", sex = "sex")
  as_vector <- c(age = "age_days", year = "dx")
  as_calls <- list(age = quote(age * 365.241), year = quote(dx))
  as_call <- quote(list(age = age * 365.241, year = dx, sex = sex))
  as_formulas <- list(age = ~ age * 365.241, year = ~ dx)
  forms <- list(as_names = as_names, as_vector = as_vector, as_calls = as_calls,
                as_call = as_call, as_formulas = as_formulas)
  for (nm in names(forms)) {
    rmap <- forms[[nm]]
    f <- rp_fit(S(time, dead) ~ age, data = co, df = 2, ratetable = tab, rmap = rmap)
    expect_identical(coef(f), coef(ref), info = nm)
    expect_equal(f$rmap_data, ref$rmap_data, tolerance = 1e-15, info = nm)
    # predict() and rp_standardise() take the same forms.
    nd <- co[1:3, ]
    expect_equal(predict(ref, nd, type = "lel", times = 0, ratetable = tab, rmap = rmap),
                 predict(ref, nd, type = "lel", times = 0), tolerance = 1e-15, info = nm)
    expect_equal(rp_standardise(ref, nd, type = "crude_disease", times = 2, ratetable = tab,
                                rmap = rmap)$estimate,
                 rp_standardise(ref, nd, type = "crude_disease", times = 2)$estimate,
                 tolerance = 1e-15, info = nm)
  }
  # Inline strings name columns too; the fit's call refits with its variable.
  inline <- rp_fit(S(time, dead) ~ age, data = co, df = 2, ratetable = tab,
                   rmap = list(age = "age_days", year = "dx"))
  expect_identical(coef(inline), coef(ref))
  rmap <- as_names
  expect_identical(coef(update(rp_fit(S(time, dead) ~ age, data = co, df = 2, ratetable = tab,
                                      rmap = rmap), df = 2)), coef(ref))
  bad <- list(
    list(quote(rp_fit(S(time, dead) ~ age, data = co, ratetable = tab)),
         paste0("`rmap` does not give the life table's dimension year, and `data` has no ",
                "variable year to take it from (as survexp() does): give `rmap` with each ",
                "of the table's dimensions (age, year, sex)")),
    list(quote(rp_fit(S(time, dead) ~ age, data = co, ratetable = tab,
                      rmap = list(age = age * 365.241, year = diagdate))),
         "`data` lacks the variable diagdate used by `rmap$year` (diagdate)."),
    list(quote(rp_fit(S(time, dead) ~ age, data = co, ratetable = tab, rmap = c("age", "dx"))),
         "`rmap` must be a list naming the variables"),
    list(quote(rp_fit(S(time, dead) ~ age, data = co, ratetable = tab, rmap = no_such_list)),
         "`rmap` (no_such_list) could not be evaluated"),
    list(quote(predict(ref, co[1:2, c("age", "sex")], type = "expected", times = 1)),
         "`newdata` lacks the variable dx used by the life table's `rmap` (year = dx)."),
    list(quote(rp_standardise(ref, co[1:2, c("age", "dx")], type = "allcause", times = 1)),
         "`newdata` lacks the variable sex used by the life table's `rmap` (sex = sex)."),
    list(quote(predict(ref, co[1:2, ], type = "expected", times = 1, ratetable = tab,
                       rmap = list(age = "age_years", year = "dx"))),
         "`newdata` lacks the variable age_years used by the life table's `rmap` (age = age_years).")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, info = b[[2]])
})

test_that("numeric codes are matched by the table's labels where the labels are those numbers", {
  fx <- rt_fixture()
  S <- survival::Surv
  co <- colon_small(fx)
  # popEpi's coding: sex 0 and 1 (here 0 = the table's 1, 1 = its 2).
  pm0 <- transform(fx$popmort, sex = sex - 1L)
  tab0 <- as_ratetable(pm0, by = "sex")
  tab <- as_ratetable(fx$popmort, by = "sex")
  expect_identical(dimnames(tab0)$sex, c("0", "1"))
  co$sex0 <- co$sex - 1L
  ref <- rp_fit(S(time, dead) ~ age, data = co, df = 2, ratetable = tab,
                rmap = list(age = age * 365.241, year = dx, sex = sex))
  by_label <- expect_silent(rp_fit(S(time, dead) ~ age, data = co, df = 2, ratetable = tab0,
                                   rmap = list(age = age * 365.241, year = dx, sex = sex0)))
  expect_identical(by_label$bhazard, ref$bhazard)
  expect_identical(coef(by_label), coef(ref))
  # A single code is matched by label too (all women: code 1, the second level).
  rt0 <- tavrel:::rt_table(tab0)
  one <- list(age = 60 * 365.241, year = as.Date("1990-01-01"), sex = 1L)
  expect_identical(unname(tavrel:::rt_coords(rt0, one)[, "sex"]), 2)
  expect_identical(tavrel:::rt_coords(rt0, one), tavrel:::rt_coords(rt0, modifyList(one, list(sex = "1"))))
  # Codes that are not the labels keep survival's positional matching, with
  # one warning that says how to match by label.
  expect_warning(
    by_position <- rp_fit(S(time, dead) ~ age, data = co, df = 2, ratetable = tab0,
                          rmap = list(age = age * 365.241, year = dx, sex = sex)),
    paste0("`rmap$sex` is numeric, and its codes (1, 2) are not all among the table's ",
           "levels (\"0\", \"1\"), so they are taken as positions in the levels, as ",
           "survexp() takes them: 1 is \"0\", 2 is \"1\". To match codes to levels by ",
           "label, give a factor or text"), fixed = TRUE)
  expect_identical(coef(by_position), coef(ref))
  # Once per call: not again for the fitted rows, once for new data and for
  # the levels of rp_standardise().
  expect_silent(predict(by_position, type = "expected", times = 1))
  expect_silent(rp_standardise(by_position, type = "expected", times = 1))
  nd <- co[1:4, ]
  w <- 0
  withCallingHandlers(rp_standardise(by_position, nd, type = "allcause", times = 1,
                                     at = list(age = c(60, 70, 80))),
                      warning = function(cnd) {
                        w <<- w + 1
                        invokeRestart("muffleWarning")
                      })
  expect_identical(w, 1)
  # Tables whose levels are not numbers match numbers by position, silently.
  expect_silent(tavrel:::rt_coords(tavrel:::rt_table(survival::survexp.us),
                                   list(age = 3e4, year = as.Date("1990-01-01"), sex = 2)))
})

# Data of the registry, life-table, cure and interval-censored tests, all
# our own: rows drawn from the package's simulated `registry` and its life
# table `poprates` (tools/make-data-registry.R), or simulated here with a
# fixed seed. tools/make-fixtures*.R source this file, so that the peers'
# numbers stored in the fixtures are made from the rows the tests rebuild.

# `expr` evaluated after set.seed(seed), with the caller's random numbers
# left as they were.
with_seed <- function(seed, expr) {
  g <- globalenv()
  old <- if (exists(".Random.seed", g, inherits = FALSE)) get(".Random.seed", g)
  on.exit(if (is.null(old)) rm(".Random.seed", envir = g) else
    assign(".Random.seed", old, envir = g))
  set.seed(seed)
  expr
}

own_registry <- function() {
  d <- tavrel::registry
  # Unknown first, so that the known stages are the contrasts.
  d$stage <- factor(d$stage, c("Unknown", "Localised", "Regional", "Distant"))
  d
}

# poprates with sex coded 1 (Male) and 2 (Female), as registry's factor.
own_popmort <- function() {
  pm <- tavrel::poprates
  stopifnot(identical(levels(pm$sex), c("Male", "Female")))
  pm$sex <- as.integer(pm$sex)
  pm
}

# The rate of `pm` at each row's exit: sex, attained age floor(age + years)
# and the calendar year of the exit, both clamped to the table.
rate_at_exit <- function(pm, sex, age, dx, years) {
  clamp <- function(x, r) pmin(pmax(x, r[1L]), r[2L])
  attained <- clamp(floor(age + years), range(pm$age))
  calendar <- clamp(as.integer(format(dx + years * 365.241, "%Y")), range(pm$year))
  at <- match(paste(as.integer(sex), attained, calendar), paste(pm$sex, pm$age, pm$year))
  stopifnot(!anyNA(at))
  pm$rate[at]
}

# --- builders -----------------------------------------------------------------

# 2000 registry rows (seed 20240517): years, dead (any cause), stage, age,
# sex 1/2 and the population rate at exit. The data of the cure fixtures.
cure_data <- function() {
  r <- own_registry()
  d <- data.frame(years = r$years, dead = r$status, stage = r$stage, age = r$age,
                  sex = as.integer(r$sex))
  d$rate <- rate_at_exit(own_popmort(), r$sex, r$age, r$dx, r$years)
  d <- with_seed(20240517, d[sort(sample(nrow(d), 2000)), ])
  rownames(d) <- NULL
  d
}

# The whole registry with follow-up censored at 10 years and the rate at
# exit: years, died, age, stage, sex (the factor). The data of
# peer-colon.R.
registry_10y_data <- function() {
  r <- own_registry()
  years <- pmin(r$years, 10)
  d <- data.frame(years = years, died = as.integer(r$status == 1 & r$years <= 10),
                  age = r$age, stage = r$stage, sex = r$sex)
  d$rate <- rate_at_exit(own_popmort(), r$sex, r$age, r$dx, years)
  d
}

# 2000 registry rows drawn at random (seed 16): sex 1/2 (as in
# own_popmort()), age, stage, dx, years of follow-up and status (1 dead).
registry_sample <- function() {
  keep <- with_seed(16, sort(sample(nrow(tavrel::registry), 2000)))
  co <- own_registry()[keep, c("sex", "age", "stage", "dx", "years", "status")]
  co$sex <- as.integer(co$sex)
  rownames(co) <- NULL
  co
}

# 1040 other registry rows (seed 61) in days: time (whole days, at least
# one), cens (1 dead), age in years, sex 1/2, year of diagnosis (a Date)
# and four age groups.
registry_days <- function() {
  keep <- with_seed(61, sort(sample(nrow(tavrel::registry), 1040)))
  r <- tavrel::registry[keep, ]
  data.frame(time = pmax(1, round(r$years * 365.241)), cens = r$status,
             age = as.numeric(r$age), sex = as.integer(r$sex), year = r$dx,
             agegr = cut(r$age, c(-Inf, 53, 61, 70, Inf),
                         labels = c("<54", "54-61", "62-70", "70+")))
}

# poprates for ages 0-99 as a ratetable put together by hand in survival's
# layout, as other packages ship theirs: rates per day, ages in days, the
# years' cutpoints as Dates, and sexes labelled "male" and "female", which
# numeric codes 1 and 2 match by position.
hand_ratetable <- function() {
  pm <- tavrel::poprates
  pm <- pm[pm$age <= 99, ]
  ages <- sort(unique(pm$age))
  years <- sort(unique(pm$year))
  rates <- array(0, c(length(ages), length(years), 2L),
                 dimnames = list(age = ages, year = years, sex = c("male", "female")))
  rates[cbind(match(pm$age, ages), match(pm$year, years), as.integer(pm$sex))] <-
    pm$rate / 365.241
  jan1 <- as.Date(sprintf("%04d-01-01", years))
  structure(rates, dimid = c("age", "year", "sex"), type = c(2, 3, 1),
            cutpoints = list(ages * 365.241, jan1, NULL),
            class = "ratetable")
}

# The rows and tables of the life-table tests, named for the roles they
# play there (a colon-like cohort, a popmort-like data frame of rates, an
# rdata-like cohort in days and a slopop-like table): `colon`
# (registry_sample()), `popmort` (own_popmort()), `rdata` (registry_days())
# and `slopop` (hand_ratetable()), made when a test first uses them; and
# the numbers of peer-ratetable.rds (relsurv's Pohar Perme estimates `pp` of
# rdata with slopop).
ratetable_fixture <- function() {
  fx <- new.env(parent = emptyenv())
  list2env(readRDS(test_path("fixtures", "peer-ratetable.rds")), fx)
  delayedAssign("slopop", hand_ratetable(), assign.env = fx)
  delayedAssign("rdata", registry_days(), assign.env = fx)
  delayedAssign("popmort", own_popmort(), assign.env = fx)
  delayedAssign("colon", registry_sample(), assign.env = fx)
  fx
}

# Interval-censored visits of the shape of the breast cosmesis data
# (Finkelstein and Wolfe 1985): 94 patients in two arms (tr 0 and 1 of 46
# and 48), time in months to an event seen only at visits every 4 to 7
# months up to about four years; l = 0 for an event before the first
# visit (left-censored), r = NA after the last visit (right-censored).
# Weibull times, shape 1.6, whose scale 42 months is shortened by a
# factor 0.6 in arm 1.
cosmesis_data <- function() {
  with_seed(1985, {
    n <- 94L
    tr <- rep(0:1, c(46L, 48L))
    t <- stats::rweibull(n, 1.6, 42 * ifelse(tr == 1, 0.6, 1))
    gaps <- matrix(sample(4:7, 12L * n, replace = TRUE), n)
    visits <- t(apply(gaps, 1L, cumsum))
    last <- sample(36:60, n, replace = TRUE)
    l <- r <- numeric(n)
    for (i in seq_len(n)) {
      v <- visits[i, visits[i, ] <= last[i]]
      before <- v[v < t[i]]
      l[i] <- if (length(before)) max(before) else 0
      after <- v[v >= t[i]]
      r[i] <- if (length(after)) min(after) else NA
    }
    data.frame(l = l, r = r, tr = tr)
  })
}

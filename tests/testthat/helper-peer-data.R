# Rows of other packages' data sets. The fixtures keep only numbers derived
# from them (peers' fits, estimates, log-likelihoods), not the rows, whose
# licences are not tavrel's: the tests rebuild the rows at test time from
# the package that ships them, and are skipped without it. The builders
# below are also what tools/make-fixtures*.R use, so the tests see the rows
# the stored numbers were made from.

# Data set `name` of `package`; skips the test without the package.
package_data <- function(name, package) {
  testthat::skip_if_not_installed(package)
  e <- new.env(parent = emptyenv())
  utils::data(list = name, package = package, envir = e)
  e[[name]]
}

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

# --- builders (data in, rows out) -------------------------------------------------

# rstpm2's colon (years = surv_mm / 12, death from any cause) with popmort's
# rate per person-year merged at exit by sex, attained age floor(age + years)
# and calendar year floor(yydx + years), both capped at the table's largest;
# a sample of 2000 rows (seed 20240517). The data of the cure fixtures.
build_colon_cure <- function(colon, popmort) {
  d <- data.frame(years = colon$surv_mm / 12,
                  dead = as.integer(colon$status %in% c("Dead: cancer", "Dead: other")),
                  stage = colon$stage, age = colon$age,
                  sex = as.integer(colon$sex), yydx = colon$yydx)
  d$attage <- pmin(floor(d$age + d$years), max(popmort$age))
  d$attyear <- pmin(floor(d$yydx + d$years), max(popmort$year))
  key <- function(sex, age, year) paste(sex, age, year)
  d$rate <- popmort$rate[match(key(d$sex, d$attage, d$attyear),
                               key(popmort$sex, popmort$age, popmort$year))]
  stopifnot(!anyNA(d$rate))
  d <- d[d$years > 0, ]
  d <- with_seed(20240517, d[sort(sample(nrow(d), 2000)),
                             c("years", "dead", "stage", "age", "sex", "rate")])
  rownames(d) <- NULL
  d
}

# rstpm2's colon, follow-up censored at 120.5 months (years = months / 12),
# with popmort's rate at the exit (attained age and calendar year, clamped
# to the table). The data of peer-colon.R.
build_colon_popmort <- function(colon, popmort) {
  censor_months <- 120.5
  years <- pmin(colon$surv_mm, censor_months) / 12
  dead <- colon$status %in% c("Dead: cancer", "Dead: other")
  d <- data.frame(years = years,
                  died = as.integer(dead & colon$surv_mm <= censor_months),
                  age = colon$age, stage = colon$stage, sex = colon$sex)
  clamp <- function(x, r) pmin(pmax(x, r[1L]), r[2L])
  diagnosis_year <- 1970 + as.numeric(colon$dx) / 365.25
  attained <- clamp(floor(colon$age + years), range(popmort$age))
  calendar <- clamp(floor(diagnosis_year + years), range(popmort$year))
  # popmort codes sex 1 = male, 2 = female, as colon's factor levels.
  stopifnot(identical(levels(colon$sex), c("Male", "Female")))
  at <- match(paste(as.integer(colon$sex), attained, calendar),
              paste(popmort$sex, popmort$age, popmort$year))
  stopifnot(!anyNA(at))
  d$rate <- popmort$rate[at]
  d
}

# rstpm2's popmort for 1975-2000, which covers the diagnoses and follow-up of
# colon.
build_popmort_1975 <- function(popmort) {
  pm <- popmort[popmort$year >= 1975 & popmort$year <= 2000,
                c("sex", "age", "year", "rate")]
  rownames(pm) <- NULL
  pm
}

# 2000 rows of rstpm2's colon drawn at random (seed 16), sex as 1 (male) or
# 2 (female), as in popmort.
build_colon_sample <- function(colon) {
  keep <- with_seed(16, sort(sample(nrow(colon), 2000)))
  co <- colon[keep, c("sex", "age", "stage", "dx", "surv_mm", "status")]
  co$sex <- as.integer(co$sex)
  rownames(co) <- NULL
  co
}

# relsurv's rdata: time in days, cens, age in years, sex 1/2, year of
# diagnosis as a Date (older versions of relsurv store it in the class
# "date" of the date package, which counts days from 1960-01-01).
build_rdata <- function(rdata) {
  year <- rdata$year
  if (!inherits(year, "Date")) {
    year <- as.Date(as.numeric(unclass(year)), origin = "1960-01-01")
  }
  data.frame(
    time = as.numeric(rdata$time), cens = as.integer(rdata$cens),
    age = as.numeric(rdata$age), sex = as.integer(rdata$sex),
    year = year, agegr = rdata$agegr
  )
}

# MLEcens's breast cosmesis data: l = 0 for left-censored rows, r = NA for
# right-censored rows (100 stands for infinity there), treatment tr.
build_cosmesis <- function(cosmesis) {
  data.frame(l = cosmesis[, 1], r = ifelse(cosmesis[, 2] == 100, NA, cosmesis[, 2]),
             tr = cosmesis[, 3])
}

# --- what the tests read ----------------------------------------------------------

cure_colon_data <- function() {
  build_colon_cure(package_data("colon", "rstpm2"), package_data("popmort", "rstpm2"))
}

colon_popmort_data <- function() {
  build_colon_popmort(package_data("colon", "rstpm2"), package_data("popmort", "rstpm2"))
}

cosmesis_data <- function() build_cosmesis(package_data("cosmesis", "MLEcens"))

# The life-table fixture: the derived numbers stored in peer-ratetable.rds
# (relsurv's Pohar Perme estimates, `pp`) with the rows they were made from,
# each read from its package when a test first uses it (`slopop` and
# `rdata` from relsurv, `popmort` and `colon` from rstpm2), so that a test
# is skipped only for the package it needs.
ratetable_fixture <- function() {
  fx <- new.env(parent = emptyenv())
  list2env(readRDS(test_path("fixtures", "peer-ratetable.rds")), fx)
  delayedAssign("slopop", package_data("slopop", "relsurv"), assign.env = fx)
  delayedAssign("rdata", build_rdata(package_data("rdata", "relsurv")), assign.env = fx)
  delayedAssign("popmort", build_popmort_1975(package_data("popmort", "rstpm2")),
                assign.env = fx)
  delayedAssign("colon", build_colon_sample(package_data("colon", "rstpm2")),
                assign.env = fx)
  fx
}

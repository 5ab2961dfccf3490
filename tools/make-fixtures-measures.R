# Peer fixtures for the registry measures: all-cause survival from rstpm2,
# crude probabilities of death and loss in life expectancy from cuRe, of an
# stpm2 excess-hazard fit, with the knots of the fit stored so that the
# tests fit the same spline.
#
# Usage:  Rscript tools/make-fixtures-measures.R tests/testthat/fixtures
#
# Needs survival, rstpm2 and cuRe (which installs from CRAN; see the notes
# on relsurv's dependencies). Writes OUTDIR/peer-measures.R, one R
# expression (a list) that tests read without any peer. Takes about a
# minute.
#
# Data: the 2000 registry rows of the life-table tests (registry_sample() of
# tests/testthat/helper-registry-data.R) with poprates (1995-2016), follow-up
# in years censored at 10; the expected hazard at the exit looked up by hand
# in poprates (attained age floor(age + years), the calendar year of the
# exit date, sex; the last age and the table's years at its ends), which is
# the rate the life table made from poprates gives there. Model: stpm2(Surv(time, dead) ~ stage + age,
# df = 3, bhazard = rate), fitted with tight tolerances.
#
# Peers' numbers at the patterns `newdata` (stage, age, sex, date of
# diagnosis dx):
# - total: rstpm2's all-cause survival S*(t) R(t), predict(type = "surv",
#   type.relsurv = "total"), whose S* is survexp()'s individual expected
#   survival; with its delta-method standard errors (numerical gradient).
#   Called through rstpm2:::predict.stpm2.base: the S4 method passes `rmap`
#   on to survexp() as the symbol `rmap`, which survexp() refuses.
# - crude: cuRe::calc.Crude(type = "disease" and "other"), its numerical
#   integrals (100-point Gauss-Legendre over [0, t]) and numDeriv standard
#   errors (on the natural scale: link = "identity"), with the expected
#   survival given as `exp.fun` (survexp()'s exact individual survival,
#   rather than cuRe's default of survexp() on a grid of 0.1 years, a step
#   function).
# - ll: cuRe::calc.LL(type = "ll") and (type = "mrl") the loss in life
#   expectancy and the patients' mean residual lifetime from each time,
#   integrated to the end of the table's ages (tau = 106 - age), with the
#   same exp.fun.

suppressPackageStartupMessages({
  library(survival)
  library(tavrel)   # its registry and poprates are the data
  library(rstpm2)   # stpm2() works only with the package attached
  library(cuRe)
})

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
# The rows of the tests (tests/testthat/helper-registry-data.R).
source(file.path("tests", "testthat", "helper-registry-data.R"))
co <- registry_sample()
co$time <- pmin(co$years, 10)
co$dead <- as.integer(co$status == 1 & co$years <= 10)
pm <- own_popmort()
age <- pmin(floor(co$age + co$time), 105)
year <- pmin(pmax(as.integer(format(co$dx + co$time * 365.241, "%Y")), 1995), 2016)
co$rate <- pm$rate[match(paste(co$sex, age, year), paste(pm$sex, pm$age, pm$year))]
stopifnot(!anyNA(co$rate))

# The same table as as_ratetable(poprates, by = "sex") builds: ages in days,
# years as Dates, rates per day.
ages <- sort(unique(pm$age))
years <- sort(unique(pm$year))
rates <- array(0, c(length(ages), length(years), 2),
               dimnames = list(age = ages, year = years, sex = 1:2))
rates[cbind(match(pm$age, ages), match(pm$year, years), pm$sex)] <- pm$rate / 365.241
tab <- structure(rates, dimid = c("age", "year", "sex"), type = c(2, 3, 1),
                 cutpoints = list(ages * 365.241,
                                  as.Date(sprintf("%04d-01-01", years)), NULL),
                 class = "ratetable")
stopifnot(is.ratetable(tab))

tight <- list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000)
sfit <- stpm2(Surv(time, dead) ~ stage + age, data = co, df = 3, bhazard = co$rate,
              control = tight)
vars <- as.list(attr(terms(sfit@model.frame), "predvars"))[-1L]
ns <- Filter(function(v) is.call(v) && identical(v[[1L]], as.name("nsx")), vars)[[1L]]
knots <- list(internal = unname(eval(ns$knots)), boundary = unname(eval(ns$Boundary.knots)))
# stpm2's optimum against rp_fit()'s on the same knots: where stpm2 stops
# short, it is restarted from rp_fit()'s maximum mapped onto its basis. (With
# df = 4 or 5 on these data the excess hazard is negative at some events at
# the maximum, and stpm2 stops short of it even from there; with df = 3 it
# is positive and stpm2 reaches it.)
rp <- rp_fit(Surv(time, dead) ~ stage + age, data = co, knots = knots$internal,
             bknots = knots$boundary, bhazard = rate, threads = 1)
cat(sprintf("stpm2 %.10f, rp_fit %.10f\n", as.numeric(stats4::logLik(sfit)), rp$loglik))
if (rp$loglik > as.numeric(stats4::logLik(sfit)) + 1e-9) {
  sfit <- stpm2(Surv(time, dead) ~ stage + age, data = co, df = 3, bhazard = co$rate,
                init = qr.coef(qr(sfit@args$X), log(predict(rp, type = "cumhaz"))),
                control = tight)
  cat(sprintf("stpm2 restarted: %.10f\n", as.numeric(stats4::logLik(sfit))))
}

newdata <- data.frame(stage = factor(c("Localised", "Regional", "Distant", "Localised"),
                                     levels(co$stage)),
                      age = c(55, 68, 74, 82), sex = c(1L, 2L, 1L, 2L),
                      dx = as.Date(c("1996-03-15", "2001-07-01", "2006-11-20",
                                     "2012-05-05")))
times <- c(0.5, 1, 2, 5, 8)
from <- c(0, 2, 5)

# survexp()'s individual expected survival of one pattern at times in years.
expected_of <- function(row) {
  force(row)
  function(t) {
    d <- newdata[rep(row, length(t)), ]
    d$days <- t * 365.241
    as.numeric(survexp(days ~ 1, data = d, ratetable = tab, method = "individual.s",
                       rmap = list(age = age * 365.241, year = dx, sex = sex)))
  }
}
exp_funs <- lapply(seq_len(nrow(newdata)), expected_of)

# rstpm2: all-cause survival at each time, and the expected survival.
total <- lapply(times, function(t) {
  nd <- newdata
  nd$time <- t
  p <- rstpm2:::predict.stpm2.base(sfit, newdata = nd, type = "surv",
                                   type.relsurv = "total", ratetable = tab,
                                   rmap = list(age = age * 365.241, year = dx, sex = sex),
                                   scale = 365.241, se.fit = TRUE)
  e <- rstpm2:::predict.stpm2.base(sfit, newdata = nd, type = "surv",
                                   type.relsurv = "other", ratetable = tab,
                                   rmap = list(age = age * 365.241, year = dx, sex = sex),
                                   scale = 365.241)
  data.frame(row = seq_len(nrow(nd)), time = t, estimate = p$Estimate,
             lower = p$lower, upper = p$upper, expected = as.numeric(e))
})
total <- do.call(rbind, total)

crude <- do.call(rbind, lapply(c("disease", "other"), function(type) {
  do.call(rbind, lapply(seq_len(nrow(newdata)), function(i) {
    r <- calc.Crude(sfit, newdata = newdata[i, ], type = type, time = times,
                    exp.fun = list(exp_funs[[i]]), var.type = "se", link = "identity")
    data.frame(row = i, type = type, time = times, estimate = r[[1]]$Estimate,
               se = r[[1]]$SE)
  }))
}))

ll <- do.call(rbind, lapply(c("ll", "mrl"), function(type) {
  do.call(rbind, lapply(seq_len(nrow(newdata)), function(i) {
    tau <- 106 - newdata$age[i]
    r <- calc.LL(sfit, newdata = newdata[i, ], type = type, time = from, tau = tau,
                 exp.fun = list(exp_funs[[i]]), var.type = "se")
    data.frame(row = i, type = type, time = from, tau = tau,
               estimate = r[[1]]$Estimate, se = r[[1]]$SE)
  }))
}))

peer <- list(
  description = paste(
    "Registry measures of an stpm2 excess-hazard fit (Surv(time, dead) ~ stage +",
    "age, df = 3) to the 2000 registry rows of the life-table tests with poprates'",
    "rates (see tools/make-fixtures-measures.R): rstpm2's all-cause and expected",
    "survival (total), cuRe's crude probabilities of death from the disease and",
    "other causes (crude; standard errors `se`) and loss in life expectancy and",
    "mean residual lifetime from each time to the end of the table (ll)."),
  versions = c(R = paste(R.version$major, R.version$minor, sep = "."),
               survival = format(packageVersion("survival")),
               rstpm2 = format(packageVersion("rstpm2")),
               cuRe = format(packageVersion("cuRe"))),
  formula = "Surv(time, dead) ~ stage + age", knots = knots,
  loglik = as.numeric(stats4::logLik(sfit)), convergence = sfit@details$convergence,
  newdata = list(stage = as.character(newdata$stage), age = newdata$age,
                 sex = newdata$sex, dx = as.character(newdata$dx)),
  total = as.list(total), crude = as.list(crude), ll = as.list(ll))
stopifnot(peer$convergence == 0)
file <- file.path(out_dir, "peer-measures.R")
writeLines(c("# Registry measures of rstpm2 and cuRe; generated by make-fixtures-measures.R",
             deparse(peer, control = c("keepNA", "keepInteger", "niceNames", "digits17"))),
           file)
stopifnot(is.list(eval(parse(file))))
cat("wrote", file, "\n")
print(head(total))
print(head(crude))
print(ll)

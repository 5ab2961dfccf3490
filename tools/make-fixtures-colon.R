# Registry fixture for relative survival: tavrel's simulated registry with
# the expected (population) hazard of its poprates life table, and stpm2's
# excess-hazard fits of two models with time-varying effects.
#
# Usage:  Rscript tools/make-fixtures-colon.R tests/testthat/fixtures
#
# Writes OUTDIR/peer-colon.R (one R expression, a list: stpm2's knots,
# log-likelihoods and counts), which tests read without rstpm2. The data,
# one row per patient, are not stored: registry_10y_data() of
# tests/testthat/helper-registry-data.R makes them, here and in the tests.
#
# Data: the 14 000 patients of the registry, follow-up in years censored at
# 10 years; died = death from any cause within it. The expected hazard is
# poprates' rate at the exit: attained age floor(age + years), the calendar
# year of the exit date, sex; age and year clamped to the table's range
# (0-105, 1995-2016).
#
# Models (stpm2's default knots, read back from its model frame and stored,
# so that the tests fit the same spline):
#   age:      Surv(years, died) ~ age, df = 5, tvc = list(age = 1)
#   registry: Surv(years, died) ~ stage + age + sex, df = 5,
#             tvc = list(stage = 3, age = 2)
# stpm2 gives a factor in `tvc` one time-varying effect of its numeric codes
# (as.numeric(stage)); the registry model here gives each stage dummy its own,
# as rp_fit() does, through 0/1 columns. Both are fitted with stpm2's defaults
# and with tight tolerances; the better log-likelihood of the two is stored.
# stpm2 reports the log-likelihood on the time scale without the expected
# cumulative hazard; it is checked here against the same likelihood computed
# from stpm2's own predictions of the excess hazard and net survival,
#   sum(died * log(rate + h)) + sum(log S).
#
# Takes about 10 seconds.

suppressPackageStartupMessages({
  library(survival)
  library(tavrel)   # its registry and poprates are the data
  library(rstpm2)   # stpm2() only works with the package attached
})

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

source(file.path("tests", "testthat", "helper-registry-data.R"))
d <- registry_10y_data()

ctrl_tight <- list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000)

# The best of stpm2's default and tight fits and of a tight fit restarted
# from rp_fit()'s maximum on stpm2's knots, mapped onto stpm2's basis: from
# its own starts stpm2 stops short on these data (by 233 log-likelihood
# units on the age model and 12 on the registry model, reporting
# convergence). Restarted, it reaches rp_fit()'s maximum on the age model
# and stays 11 units below it on the registry model, whose excess hazard is
# negative at some events there.
fit_stpm2 <- function(formula, data, tvc) {
  fits <- list(
    default = stpm2(formula, data = data, df = 5, tvc = tvc, bhazard = data$rate),
    tight = stpm2(formula, data = data, df = 5, tvc = tvc, bhazard = data$rate,
                  control = ctrl_tight)
  )
  k <- stpm2_knots(fits$tight)$baseline
  rp <- tavrel::rp_fit(formula, data = data, tvc = tvc, bhazard = rate,
                       knots = k$internal, bknots = k$boundary, threads = 1)
  init <- qr.coef(qr(fits$tight@args$X), log(predict(rp, type = "cumhaz")))
  fits$restart <- stpm2(formula, data = data, df = 5, tvc = tvc, bhazard = data$rate,
                        init = init, control = ctrl_tight)
  ll <- vapply(fits, function(f) as.numeric(stats4::logLik(f)), numeric(1))
  list(fit = fits[[which.max(ll)]], loglik_default = ll[["default"]],
       loglik_tight = ll[["tight"]], loglik_restart = ll[["restart"]])
}

# Interior and boundary knots on log time of the nsx() terms of stpm2's
# fit: `baseline`, then `tvc_df<k>` for the time-varying effects with k
# degrees of freedom (stpm2 builds one term for all effects of the same k).
stpm2_knots <- function(fit) {
  vars <- as.list(attr(terms(fit@model.frame), "predvars"))[-1L]
  ns <- Filter(function(v) is.call(v) && identical(v[[1L]], as.name("nsx")), vars)
  k <- lapply(ns, function(v) list(internal = unname(eval(v$knots)),
                                   boundary = unname(eval(v$Boundary.knots))))
  df <- vapply(k, function(x) length(x$internal) + 1L, integer(1))
  stats::setNames(k, c("baseline", paste0("tvc_df", df[-1L])))
}

summarise <- function(res, data) {
  fit <- res$fit
  h <- predict(fit, newdata = data, type = "hazard")
  S <- predict(fit, newdata = data, type = "surv")
  ev <- data$died == 1
  list(
    loglik = as.numeric(stats4::logLik(fit)),
    loglik_default = res$loglik_default,
    loglik_tight = res$loglik_tight,
    loglik_restart = res$loglik_restart,
    loglik_from_predictions = sum(log(data$rate[ev] + h[ev])) + sum(log(S)),
    convergence = fit@details$convergence,
    npar = length(coef(fit)),
    negative_excess = sum(h[ev] <= 0),
    total_positive = all(data$rate[ev] + h[ev] > 0),
    knots = stpm2_knots(fit)
  )
}

age_res <- fit_stpm2(Surv(years, died) ~ age, d, list(age = 1))
dd <- d
dd$localised <- as.numeric(d$stage == "Localised")
dd$regional <- as.numeric(d$stage == "Regional")
dd$distant <- as.numeric(d$stage == "Distant")
dd$female <- as.numeric(d$sex == "Female")
registry_res <- fit_stpm2(Surv(years, died) ~ localised + regional + distant + age + female,
                          dd, list(localised = 3, regional = 3, distant = 3, age = 2))
# stpm2's own reading of a factor in tvc (numeric codes), for comparison only.
numeric_stage <- fit_stpm2(Surv(years, died) ~ stage + age + sex, d,
                           list(stage = 3, age = 2))

peer <- list(
  description = paste(
    "tavrel's simulated registry, 10-year follow-up, with poprates' expected hazard at",
    "the exit (see tools/make-fixtures-colon.R); stpm2 excess-hazard fits with",
    "its default knots (baseline, and tvc_df<k> for the time-varying effects",
    "with k degrees of freedom). loglik: time scale, expected cumulative hazard left out; the best",
    "of stpm2's default and tight-tolerance fits and of a tight fit restarted from rp_fit()'s",
    "maximum. negative_excess: events at",
    "which stpm2's fitted excess hazard is not positive. registry: stage dummies",
    "each with its own time-varying effect (rp_fit's reading of tvc = list(stage",
    "= 3)); registry_numeric_stage_loglik: stpm2's reading (one effect of the",
    "numeric stage code), a different model."),
  versions = c(R = paste(R.version$major, R.version$minor, sep = "."),
               survival = format(packageVersion("survival")),
               rstpm2 = format(packageVersion("rstpm2"))),
  n = nrow(d), events = sum(d$died),
  fits = list(
    age = c(list(formula = "Surv(years, died) ~ age", tvc = list(age = 1)),
            summarise(age_res, d)),
    registry = c(list(formula = "Surv(years, died) ~ stage + age + sex",
                      tvc = list(stage = 3, age = 2)),
                 summarise(registry_res, dd))
  ),
  registry_numeric_stage_loglik = as.numeric(stats4::logLik(numeric_stage$fit))
)
for (f in peer$fits) {
  # stpm2 differentiates its design in time numerically: its reported
  # value and the one from its predictions differ by up to 2e-6 relative.
  stopifnot(abs(f$loglik - f$loglik_from_predictions) < 1e-5 * abs(f$loglik),
            f$total_positive, f$convergence == 0)
}

writeLines(c("# stpm2 excess-hazard fits of tavrel's simulated registry; generated by make-fixtures-colon.R",
             deparse(peer, control = c("keepNA", "keepInteger", "niceNames", "digits17"))),
           file.path(out_dir, "peer-colon.R"))
stopifnot(is.list(eval(parse(file.path(out_dir, "peer-colon.R")))))

for (nm in names(peer$fits)) {
  f <- peer$fits[[nm]]
  cat(sprintf("%-9s stpm2 loglik %.6f (default %.6f, tight %.6f, from predictions %.6f); negative excess at %d events\n",
              nm, f$loglik, f$loglik_default, f$loglik_tight, f$loglik_from_predictions,
              f$negative_excess))
}
cat(sprintf("registry with stpm2's numeric stage code in tvc: loglik %.6f\n",
            peer$registry_numeric_stage_loglik))

# Peer fixture for life tables: relsurv's Pohar Perme estimates of net
# survival.
#
# Usage:  Rscript tools/make-fixtures-ratetable.R tests/testthat/fixtures
#
# Writes OUTDIR/peer-ratetable.rds, a list that tests read with readRDS()
# (through ratetable_fixture() of tests/testthat/helper-registry-data.R); no
# peer package is needed to read it. relsurv needs the archived Matrix and
# rms on R 4.2 (see the notes on installing the relative-survival peers).
#
# Contents
# - pp: relsurv::rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age *
#   365.241, year = year, sex = sex), ratetable = slopop, data = rdata), the
#   Pohar Perme estimator with its defaults (type "kaplan-meier", log
#   confidence limits, a population integral in steps of one day): time,
#   n.risk, n.event, surv, std.err (of the net cumulative hazard) and the
#   group sizes.
#
# The rows are not stored: ratetable_fixture() makes them from tavrel's
# registry and poprates with the builders of helper-registry-data.R, which
# this script uses too:
# - slopop: hand_ratetable(), poprates for ages 0-99 as a table put
#   together by hand (rates per day, sexes "male" and "female");
# - rdata: registry_days(), 1040 registry rows in days (time, cens, age in
#   years, sex 1/2, year the Date of diagnosis, agegr).

suppressPackageStartupMessages({
  library(survival)
  library(tavrel)    # its registry and poprates are the data
  library(relsurv)
})
source(file.path("tests", "testthat", "helper-registry-data.R"))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

versions <- c(
  R = paste(R.version$major, R.version$minor, sep = "."),
  survival = format(packageVersion("survival")),
  relsurv = format(packageVersion("relsurv"))
)

rdata <- registry_days()
slopop <- hand_ratetable()
pp <- rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age * 365.241, year = year, sex = sex),
              ratetable = slopop, data = rdata)
pp_out <- list(time = pp$time, n.risk = pp$n.risk, n.event = pp$n.event,
               surv = pp$surv, std.err = pp$std.err, strata = pp$strata,
               call = "rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age * 365.241, year = year, sex = sex), ratetable = slopop, data = rdata)")

fixture <- list(
  description = paste(
    "Life-table fixture: relsurv's Pohar Perme estimates of net survival by sex",
    "on 1040 rows of tavrel's simulated registry in days (rdata) with a table of",
    "poprates put together by hand (slopop). The rows are not stored: the tests",
    "rebuild them (tests/testthat/helper-registry-data.R); made by",
    "tools/make-fixtures-ratetable.R."),
  versions = versions, pp = pp_out)
file <- file.path(out_dir, "peer-ratetable.rds")
saveRDS(fixture, file, compress = "xz")
cat("wrote", file, format(file.size(file)), "bytes\n")

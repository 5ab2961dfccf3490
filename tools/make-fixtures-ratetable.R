# Peer fixture for life tables: relsurv's Pohar Perme estimates of net
# survival.
#
# Usage:  Rscript tools/make-fixtures-ratetable.R tests/testthat/fixtures
#
# Writes OUTDIR/peer-ratetable.rds, a list that tests read with readRDS()
# (through ratetable_fixture() of tests/testthat/helper-peer-data.R); no
# peer package is needed to read it.
#
# Contents
# - pp: relsurv::rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age *
#   365.241), ratetable = slopop, data = rdata), the Pohar Perme estimator
#   with its defaults (type "kaplan-meier", log confidence limits, a
#   population integral in steps of one day): time, n.risk, n.event,
#   surv, std.err (of the net cumulative hazard) and the group sizes.
#
# The rows the tests use with it are not stored, as their licences are not
# tavrel's: ratetable_fixture() reads them at test time from the packages
# that ship them, with the builders of helper-peer-data.R, which this
# script uses too:
# - slopop: relsurv's Slovene population table (age x year x sex, rates per
#   day);
# - rdata: relsurv's 1040 patients (time in days, cens, age in years, sex
#   1/2, agegr), the date of diagnosis `year` a Date;
# - popmort: rstpm2's Swedish rates per person-year (sex 1/2, age 0-105),
#   years 1975-2000, which cover the diagnoses and follow-up of colon;
# - colon: 2000 rows of rstpm2's colon data drawn at random (seed 16):
#   sex, age, stage, dx (Date of diagnosis), surv_mm (months), status.
#
# survexp() itself is not stored: survival is a dependency of tavrel, and
# the tests run it on these tables.

suppressPackageStartupMessages({
  library(survival)
  library(relsurv)
})
source(file.path("tests", "testthat", "helper-peer-data.R"))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

versions <- c(
  R = paste(R.version$major, R.version$minor, sep = "."),
  survival = format(packageVersion("survival")),
  relsurv = format(packageVersion("relsurv")),
  rstpm2 = format(packageVersion("rstpm2"))
)

data("rdata", package = "relsurv", envir = environment())
data("slopop", package = "relsurv", envir = environment())

pp <- rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age * 365.241),
              ratetable = slopop, data = rdata)
pp_out <- list(time = pp$time, n.risk = pp$n.risk, n.event = pp$n.event,
               surv = pp$surv, std.err = pp$std.err, strata = pp$strata,
               call = "rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age * 365.241), ratetable = slopop, data = rdata)")

fixture <- list(
  description = paste(
    "Life-table fixture: relsurv's Pohar Perme estimates of net survival by sex",
    "on relsurv's rdata with its slopop table (pp). The rows of rdata, slopop,",
    "and of rstpm2's popmort and colon are not stored: the tests rebuild them",
    "from those packages (tests/testthat/helper-peer-data.R); made by",
    "tools/make-fixtures-ratetable.R."),
  versions = versions, pp = pp_out)
file <- file.path(out_dir, "peer-ratetable.rds")
saveRDS(fixture, file, compress = "xz")
cat("wrote", file, format(file.size(file)), "bytes\n")

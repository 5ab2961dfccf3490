# Peer fixtures for life tables: the data and tables of relsurv and rstpm2
# that the tests use, and relsurv's Pohar Perme estimates of net survival.
#
# Usage:  Rscript tools/make-fixtures-ratetable.R tests/testthat/fixtures
#
# Writes OUTDIR/peer-ratetable.rds, a list that tests read with readRDS();
# no peer package is needed to read it (the tables are survival
# `ratetable` objects, the data plain data frames with Date columns).
#
# Contents
# - slopop: relsurv's Slovene population table (age x year x sex, rates per
#   day, calendar cutpoints of class "date") as relsurv ships it, but for
#   the enclosure of its `summary` function (see below).
# - rdata: relsurv's 1040 patients (time in days, cens, age in years, sex
#   1/2, agegr); the date of diagnosis `year` turned from class "date"
#   (days since 1960-01-01) into a Date.
# - popmort: rstpm2's Swedish rates per person-year (sex 1/2, age 0-105),
#   years 1975-2000, which cover the diagnoses and follow-up of colon.
# - colon: 2000 rows of rstpm2's colon data drawn at random (seed 16):
#   sex, age, stage, dx (Date of diagnosis), surv_mm (months), status.
# - pp: relsurv::rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age *
#   365.241), ratetable = slopop, data = rdata), the Pohar Perme estimator
#   with its defaults (type "kaplan-meier", log confidence limits, a
#   population integral in steps of one day): time, n.risk, n.event,
#   surv, std.err (of the net cumulative hazard) and the group sizes.
#
# survexp() itself is not stored: survival is a dependency of tavrel, and
# the tests run it on these tables.

suppressPackageStartupMessages({
  library(survival)
  library(relsurv)
})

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
rd <- data.frame(
  time = as.numeric(rdata$time), cens = as.integer(rdata$cens),
  age = as.numeric(rdata$age), sex = as.integer(rdata$sex),
  # class "date" counts days from 1960-01-01
  year = as.Date(as.numeric(unclass(rdata$year)), origin = "1960-01-01"),
  agegr = rdata$agegr
)

# The table's `summary` function was made inside relsurv's namespace and
# holds the raw data it was built from; the same function without that
# enclosure keeps the fixture small and loadable without relsurv.
environment(attr(slopop, "summary")) <- baseenv()

pp <- rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age * 365.241),
              ratetable = slopop, data = rdata)
pp_out <- list(time = pp$time, n.risk = pp$n.risk, n.event = pp$n.event,
               surv = pp$surv, std.err = pp$std.err, strata = pp$strata,
               call = "rs.surv(Surv(time, cens) ~ sex, rmap = list(age = age * 365.241), ratetable = slopop, data = rdata)")

data("popmort", package = "rstpm2", envir = environment())
data("colon", package = "rstpm2", envir = environment())
pm <- popmort[popmort$year >= 1975 & popmort$year <= 2000,
              c("sex", "age", "year", "rate")]
rownames(pm) <- NULL
set.seed(16)
keep <- sort(sample(nrow(colon), 2000))
co <- colon[keep, c("sex", "age", "stage", "dx", "surv_mm", "status")]
co$sex <- as.integer(co$sex)      # 1 male, 2 female, as in popmort
rownames(co) <- NULL

fixture <- list(
  description = paste(
    "Life-table fixtures: relsurv's slopop and rdata, rstpm2's popmort",
    "(1975-2000) and 2000 rows of colon, and relsurv's Pohar Perme",
    "estimates of net survival by sex on rdata; made by",
    "tools/make-fixtures-ratetable.R."),
  versions = versions,
  slopop = slopop, rdata = rd, popmort = pm, colon = co, pp = pp_out)
file <- file.path(out_dir, "peer-ratetable.rds")
saveRDS(fixture, file, compress = "xz")
cat("wrote", file, format(file.size(file)), "bytes\n")

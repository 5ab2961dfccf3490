# Timing of the walk through a life table's cells: the expected cumulative
# hazard and hazard of 10^6 rows at 50 times, on one thread and on all.
# Run by hand, never by the tests:
#
#   Rscript bench/ratetable.R              10^6 rows, 5 rounds per case
#   BENCH_N=200000 BENCH_ROUNDS=3 Rscript bench/ratetable.R
#
# The population: ages 20-90 at diagnosis, diagnoses from 1975 to 1995,
# both sexes, mapped onto survival::survexp.us (age x sex x year, the US
# calendar year that turns at birthdays); times in years (scale 365.25).
# Timed on one thread, two (the CI machines) and all.
# The 50 times run from 0.1 to 40 years, so that old rows walk to the end
# of the table's ages and years: about 2 cell boundaries per year of time.
# Prints medians (seconds) over the rounds, and the time of survexp()'s
# individual survival on the same rows at one time as a yardstick.

suppressPackageStartupMessages({
  library(tavrel)
  library(survival)
})

options(width = 120)
n <- as.integer(Sys.getenv("BENCH_N", "1000000"))
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "5"))
cores <- parallel::detectCores()

set.seed(1)
pop <- data.frame(age = runif(n, 20, 90) * 365.25,
                  sex = sample(1:2, n, TRUE),
                  year = as.Date("1975-01-01") + runif(n, 0, 20 * 365.25),
                  exit = rexp(n, 1 / 5))
rt <- tavrel:::rt_table(survexp.us)
coords <- tavrel:::rt_coords(rt, pop[c("age", "sex", "year")])
times <- seq(0.1, 40, length.out = 50)

cases <- list(
  "cumhaz + hazard, 50 times" = function(th)
    tavrel:::ratetable_hazards(rt, coords, times, 365.25, threads = th),
  "cumhaz only, 50 times" = function(th)
    tavrel:::ratetable_hazards(rt, coords, times, 365.25, hazard = FALSE, threads = th),
  "hazard at each row's exit (bhazard)" = function(th)
    tavrel:::ratetable_hazards(rt, coords, matrix(pop$exit, ncol = 1), 365.25,
                               cumhaz = FALSE, threads = th)
)

cat(sprintf("ratetable walk over %d rows; %s\n", n, R.version.string))
cat(sprintf("machine: %s, %s, %d cores; load average %s\n", Sys.info()[["sysname"]],
            Sys.info()[["machine"]], cores,
            tryCatch(paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                           collapse = " "), error = function(e) "unknown")))
time_it <- function(f) {
  el <- vapply(seq_len(rounds), function(r) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, numeric(1))
  stats::median(el)
}
res <- data.frame(case = names(cases), one_thread_s = NA_real_, two_threads_s = NA_real_,
                  all_threads_s = NA_real_)
for (i in seq_along(cases)) {
  res$one_thread_s[i] <- time_it(function() cases[[i]](1L))
  res$two_threads_s[i] <- time_it(function() cases[[i]](2L))
  res$all_threads_s[i] <- time_it(function() cases[[i]](cores))
}
res$speedup_all <- round(res$one_thread_s / res$all_threads_s, 1)
res[2:4] <- round(res[2:4], 3)
print(res, row.names = FALSE)

# Same results on every thread count (checked here on the timed call).
a <- cases[[1]](1L)
b <- cases[[1]](cores)
cat("identical on 1 and", cores, "threads:", identical(a, b), "\n")

pop$days <- pmax(pop$exit, 1e-3) * 365.25
sv <- system.time(survexp(days ~ 1, data = pop, ratetable = survexp.us,
                          rmap = list(age = age, sex = sex, year = year),
                          method = "individual.s"))[["elapsed"]]
cat(sprintf("survexp(method = \"individual.s\"), one time per row: %.2f s\n", sv))

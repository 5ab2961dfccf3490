# The registry data shipped in data/: a synthetic life table of population
# mortality (`poprates`) and a cancer registry simulated against it
# (`registry`). Neither is real: both come from the models written below,
# with the seed set here, so the files are reproduced exactly.
#
# Usage:  Rscript tools/make-data-registry.R data
#
# Needs only base R (stats). When tavrel and survival are installed, the
# script also checks that the expected survival it simulated from is the
# one that survival::survexp() gives with as_ratetable(poprates, by = "sex")
# and the rmap of the examples, so that the example is coherent with the
# data.
#
# Population mortality (poprates): rates per person-year by sex, age 0-105
# (the last age holds for all older ages) and calendar year 1995-2016, from
# a Siler-type model (a falling infant term, a Makeham constant, an accident
# hump of young adults and a Gompertz term rising with age) whose old-age
# and constant terms fall by 1.8% and 1% a year; rounded to 4 significant
# digits. Life expectancy at birth in 2005: 76.6 years for men, 82.6 for
# women.
#
# Patients (registry): n diagnoses of a cancer from 1995-01-01 to
# 2014-12-31, their number rising by 2% a year, followed to the closing
# date 2016-12-31 (administrative censoring only; nobody is lost).
# - sex: Male or Female with probability 1/2.
# - age at diagnosis in whole years, 18-99, with probability proportional
#   to an incidence rising as the fourth power of age times the population
#   alive at that age (the table of 2005, both sexes).
# - stage: a multinomial logit in age; Unknown becomes more common with age.
# - The hazard of death is the population's (the table's rate at the
#   patient's attained age and calendar year, the age at diagnosis taken as
#   exact whole years, as rmap = list(age = age * 365.241, ...) maps it)
#   plus an excess hazard from a mixture cure model of net survival,
#     S_net(t) = pi + (1 - pi) exp(-(t / sigma)^shape),
#   logit pi = cure_stage - 0.3 (age - 70) / 10 + 0.15 female,
#   sigma = median_stage / log(2)^(1 / shape), t in years. The excess hazard
#   falls to nearly zero within about eight years of diagnosis (cure).
# - Death times are simulated exactly: the cancer death from the mixture,
#   the death from other causes by inverting the cumulative population
#   hazard, walked through the table's cells (birthdays and new years).
#   The recorded follow-up is in whole days from diagnosis to death (a death
#   on the day of diagnosis counts half a day) or to the closing date,
#   in years of 365.241 days.

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "data"
set.seed(20240611)

days_per_year <- 365.241
sexes <- c("Male", "Female")

# --- Population mortality -------------------------------------------------
ages <- 0:105
years <- 1995:2016
population_rate <- function(age, year, male) {
  infant <- ifelse(male, 0.0045, 0.0036) * exp(-1.8 * age)
  makeham <- ifelse(male, 4e-4, 1.6e-4) * exp(-0.01 * (year - 2005))
  hump <- ifelse(male, 6e-4, 1.5e-4) * exp(-((age - 22) / 6)^2)
  gompertz <- ifelse(male, 2.6e-5, 1.6e-5) * exp(0.098 * age - 0.018 * (year - 2005))
  infant + makeham + hump + gompertz
}
poprates <- expand.grid(age = ages, year = years, sex = factor(sexes, sexes),
                        KEEP.OUT.ATTRS = FALSE)
poprates$age <- as.integer(poprates$age)
poprates$year <- as.integer(poprates$year)
poprates$rate <- signif(with(poprates, population_rate(age, year, sex == "Male")), 4)
poprates <- poprates[c("sex", "age", "year", "rate")]

# rates[age + 1, year - 1994, sex] per person-year
rates <- array(poprates$rate, c(length(ages), length(years), 2L))

# --- Patients -------------------------------------------------------------
n <- 14000L
start <- as.Date("1995-01-01")
last_dx <- as.Date("2014-12-31")
closing <- as.Date("2016-12-31")

# Date of diagnosis: a day drawn with weight rising by 2% a year.
days <- seq(start, last_dx, by = "day")
dx <- sort(sample(days, n, replace = TRUE,
                  prob = exp(0.02 * as.numeric(days - start) / days_per_year)))
sex <- factor(sample(sexes, n, replace = TRUE), sexes)

# Age: incidence times the population alive at each age (2005, both sexes).
alive <- exp(-cumsum(c(0, head((rates[, 11, 1] + rates[, 11, 2]) / 2, -1))))
age_support <- 18:99
age_prob <- (age_support / 70)^4 * alive[age_support + 1]
age <- sample(age_support, n, replace = TRUE, prob = age_prob)

# Stage against Localised: log odds at age 70 and change per 10 years.
stages <- c("Localised", "Regional", "Distant", "Unknown")
stage_logit <- cbind(0, log(0.30 / 0.32), log(0.23 / 0.32) - 0.05 * (age - 70) / 10,
                     log(0.15 / 0.32) + 0.40 * (age - 70) / 10)
stage_prob <- exp(stage_logit) / rowSums(exp(stage_logit))
stage <- factor(stages[apply(stage_prob, 1L, function(p) sample.int(4L, 1L, prob = p))],
                stages)

# Excess mortality: a mixture cure model by stage, age and sex.
cure_stage <- c(Localised = 2.0, Regional = 0.2, Distant = -2.75, Unknown = -0.4)
median_stage <- c(Localised = 2.5, Regional = 1.8, Distant = 0.6, Unknown = 1.0)
shape <- 1.4
cure_logit <- cure_stage[stage] - 0.3 * (age - 70) / 10 + 0.15 * (sex == "Female")
pi_cure <- unname(1 / (1 + exp(-cure_logit)))
sigma <- unname(median_stage[stage]) / log(2)^(1 / shape)
cured <- runif(n) < pi_cure
t_cancer <- ifelse(cured, Inf, sigma * rexp(n)^(1 / shape) * days_per_year)  # days

# Other causes: invert the population cumulative hazard, cell by cell. The
# patient's age cell changes at each birthday after diagnosis (age * 365.241
# days plus whole years) and the year cell on each 1 January.
end <- as.numeric(closing - dx)              # days to the closing date
year0 <- as.integer(format(dx, "%Y"))
jan1 <- as.numeric(as.Date(sprintf("%d-01-01", 1990:2030)))
target <- rexp(n)                            # cumulative hazard at death
t_other <- rep(Inf, n)
t <- numeric(n)                              # days since diagnosis
H <- numeric(n)
a <- age                                     # age cell (whole years)
y <- year0                                   # year cell
open <- seq_len(n)
while (length(open)) {
  i <- open
  next_birthday <- (a[i] + 1 - age[i]) * days_per_year
  next_year <- jan1[y[i] + 1L - 1989L] - as.numeric(dx[i])
  t_next <- pmin(next_birthday, next_year, end[i])
  r <- rates[cbind(pmin(a[i], 105L) + 1L, pmin(pmax(y[i], 1995L), 2016L) - 1994L,
                   as.integer(sex[i]))] / days_per_year
  dH <- r * (t_next - t[i])
  dies <- H[i] + dH >= target[i]
  t_other[i[dies]] <- t[i[dies]] + (target[i[dies]] - H[i[dies]]) / r[dies]
  H[i] <- H[i] + dH
  a[i] <- a[i] + (next_birthday <= t_next)
  y[i] <- y[i] + (next_year <= t_next)
  t[i] <- t_next
  open <- i[!dies & t_next < end[i]]
}

t_death <- pmin(t_cancer, t_other)
status <- as.integer(t_death <= end)
fu_days <- ifelse(status == 1L, floor(t_death), end)
fu_days[fu_days == 0] <- 0.5

registry <- data.frame(sex = sex, age = as.integer(age), dx = dx, stage = stage,
                       years = fu_days / days_per_year, status = status)
stopifnot(!anyNA(registry), all(registry$years > 0),
          all(registry$dx + floor(registry$years * days_per_year + 1e-6) <= closing))

# --- Checks ---------------------------------------------------------------
# The cumulative population hazard walked above, against survexp() with the
# table as the examples build it, at the closing date (or the death) of the
# first 200 patients.
if (requireNamespace("tavrel", quietly = TRUE) &&
    requireNamespace("survival", quietly = TRUE)) {
  tab <- tavrel::as_ratetable(poprates, by = "sex")
  k <- 1:200
  chk <- data.frame(age = age[k], dx = dx[k], sex = sex[k], days = pmin(t_other[k], end[k]))
  walked <- ifelse(is.finite(t_other[k]) & t_other[k] <= end[k], target[k], H[k])
  es <- survival::survexp(days ~ 1, data = chk, ratetable = tab,
                          rmap = list(age = age * 365.241, year = dx, sex = sex),
                          method = "individual.h")
  stopifnot(max(abs(es - walked) / walked) < 1e-8)
}

cause <- ifelse(status == 1L, ifelse(t_cancer <= t_other, "cancer", "other"), "alive")
print(addmargins(table(registry$stage, cause)))
print(round(prop.table(table(cut(registry$age, c(0, 15, 45, 55, 65, 75, Inf),
                                  right = FALSE))), 3))
# True net survival averaged over the patients of each stage.
net <- sapply(c(1, 5, 10), function(tt) {
  tapply(pi_cure + (1 - pi_cure) * exp(-(tt / sigma)^shape), stage, mean)
})
colnames(net) <- c("1 year", "5 years", "10 years")
print(round(net, 3))

rownames(poprates) <- NULL
save(registry, file = file.path(out_dir, "registry.rda"), compress = "xz")
save(poprates, file = file.path(out_dir, "poprates.rda"), compress = "xz")
print(file.size(file.path(out_dir, c("registry.rda", "poprates.rda"))))

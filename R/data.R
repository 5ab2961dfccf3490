#' A simulated population-based cancer registry
#'
#' Simulated data, not real patients: 14 000 patients diagnosed with a
#' cancer from 1995 to 2014, followed up to the closing date 31 December
#' 2016, the registry of the worked example of relative survival in the
#' vignette. Their deaths come from the population mortality of [poprates]
#' plus an excess mortality due to the cancer that falls to nearly zero
#' within about eight years of diagnosis, so that a proportion of the
#' patients is cured; the data suit excess-hazard models, net survival,
#' the registry measures and cure models alike.
#'
#' The hazard of death of a patient is the population rate of [poprates]
#' at the patient's sex, attained age and calendar year, taking the age at
#' diagnosis as exact whole years, as `rmap = list(age = age * 365.241,
#' year = dx, sex = sex)` maps it onto `as_ratetable(poprates, by = "sex")`,
#' plus the excess hazard of a mixture cure model of net survival,
#' \deqn{S_{net}(t) = \pi + (1 - \pi) \exp\{-(t / \sigma)^{1.4}\},}
#' with \eqn{t} in years, \eqn{\mathrm{logit}\,\pi = c_{stage} - 0.3 (age -
#' 70) / 10 + 0.15 \cdot female}, \eqn{c_{stage}} 2, 0.2, -2.75 and -0.4
#' (localised, regional, distant, unknown), and \eqn{\sigma} such that the
#' median survival of the uncured is 2.5, 1.8, 0.6 and 1 years. Ages follow
#' an incidence rising as the fourth power of age, unknown stage is more
#' common at older ages, and the number of diagnoses rises by 2% a year.
#' Follow-up ends at death or at the closing date; nobody is lost to
#' follow-up. The script `tools/make-data-registry.R` of the package's
#' source repository makes the data (with a fixed seed) and gives the
#' details.
#'
#' @format A data frame with 14 000 rows, one per patient, ordered by date
#'   of diagnosis, and 6 columns:
#' \describe{
#'   \item{sex}{Factor: `Male`, `Female`.}
#'   \item{age}{Age at diagnosis in completed years, 18 to 99.}
#'   \item{dx}{Date of diagnosis ([Date]), 1995-01-01 to 2014-12-31.}
#'   \item{stage}{Stage at diagnosis, a factor: `Localised`, `Regional`,
#'     `Distant`, `Unknown`.}
#'   \item{years}{Follow-up in years of 365.241 days: whole days from
#'     diagnosis to death or to the closing date, a death on the day of
#'     diagnosis counted as half a day.}
#'   \item{status}{Vital status at the end of follow-up: 1 dead (of any
#'     cause; the cause is not recorded), 0 alive at the closing date.}
#' }
#' @source Simulated by `tools/make-data-registry.R`; not real data.
#' @seealso [poprates]; [rp_fit()] (arguments `ratetable` and `rmap`);
#'   [icss_weights()]; the vignette, `vignette("tavrel")`.
#' @examples
#' library(survival)
#' # Ten years of follow-up from diagnosis
#' d <- transform(registry, died = as.integer(status == 1 & years <= 10),
#'                years = pmin(years, 10))
#' table(d$stage, d$died)
#' lifetable <- as_ratetable(poprates, by = "sex")
#' # Net survival by stage: an excess-hazard model on the life table
#' fit <- rp_fit(Surv(years, died) ~ stage, data = d, df = 4,
#'               tvc = list(stage = 2), ratetable = lifetable,
#'               rmap = list(age = age * 365.241, year = dx, sex = sex),
#'               threads = 1)
#' predict(fit, data.frame(stage = levels(d$stage)), times = c(1, 5))
#' # The model the data were simulated from: a Weibull mixture cure model,
#' # fitted to the whole follow-up
#' cured <- rp_fit(Surv(years, status) ~ stage, data = registry, df = 1,
#'                 cure = "mixture", cure_formula = ~ stage + age + sex,
#'                 ratetable = lifetable,
#'                 rmap = list(age = age * 365.241, year = dx, sex = sex),
#'                 threads = 1)
#' coef(cured)
"registry"

#' Synthetic population mortality rates by sex, age and calendar year
#'
#' A made-up life table, not the mortality of a real population: all-cause
#' mortality rates by sex, single year of age (0 to 105) and calendar year
#' (1995 to 2016), the population mortality against which the patients of
#' [registry] were simulated. [as_ratetable()] turns it into a life table
#' for [rp_fit()] and [survival::survexp()].
#'
#' The rates come from a Siler-type model: a falling infant term, a
#' constant (Makeham) term, an accident hump of young adults and a Gompertz
#' term rising by about 10% a year of age; the Gompertz term falls by 1.8%
#' and the Makeham term by 1% a year of calendar time. The rates are
#' rounded to 4 significant digits.
#' Life expectancy at birth is about 76.6 years for men and 82.6 for women
#' in 2005. The script `tools/make-data-registry.R` of the package's source
#' repository gives the model's constants.
#'
#' @format A data frame with 4664 rows (2 sexes, 106 ages, 22 years) and 4
#'   columns:
#' \describe{
#'   \item{sex}{Factor: `Male`, `Female`, as `registry$sex`.}
#'   \item{age}{Age in completed years, 0 to 105 (the last age holds for all
#'     older ages).}
#'   \item{year}{Calendar year, 1995 to 2016.}
#'   \item{rate}{Mortality rate (hazard) per person-year.}
#' }
#' @source Simulated by `tools/make-data-registry.R`; not real data.
#' @seealso [registry], [as_ratetable()].
#' @examples
#' lifetable <- as_ratetable(poprates, by = "sex")
#' summary(lifetable)
#' # Expected survival over ten years of women diagnosed at 50, 70 and 90
#' # on 1 July 2000
#' women <- data.frame(age = c(50, 70, 90), sex = "Female",
#'                     dx = as.Date("2000-07-01"), days = 10 * 365.241)
#' survival::survexp(days ~ 1, data = women, ratetable = lifetable,
#'                   rmap = list(age = age * 365.241, year = dx, sex = sex),
#'                   method = "individual.s")
"poprates"

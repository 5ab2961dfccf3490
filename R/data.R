#' Colon cancer patients of a population-based registry
#'
#' All 15 564 patients diagnosed with colon carcinoma in Finland from 1975
#' to 1994, followed up to the end of 1995: the registry data of the worked
#' example of relative survival in the vignette, with the population
#' mortality rates of [popmort_fi].
#'
#' @format A data frame with 15 564 rows and 7 columns:
#' \describe{
#'   \item{sex}{Factor: `Male`, `Female`.}
#'   \item{age}{Age at diagnosis, in completed years.}
#'   \item{stage}{Clinical stage at diagnosis, a factor: `Unknown`,
#'     `Localised`, `Regional`, `Distant`.}
#'   \item{subsite}{Anatomical subsite of the tumour, a factor.}
#'   \item{dx}{Date of diagnosis ([Date]).}
#'   \item{surv_mm}{Survival time in months (to death or the end of
#'     follow-up).}
#'   \item{status}{Vital status at the end of follow-up, a factor: `Alive`,
#'     `Dead: cancer`, `Dead: other`, `Lost to follow-up`.}
#' }
#' @source The data set `colon` of the R package rstpm2 (version 1.7.1,
#'   licence GPL-2 | GPL-3), here with 7 of its 13 columns; the same data
#'   serve the relative-survival tutorials of Paul Dickman (colon carcinoma,
#'   all stages, 1975-94, follow-up to 1995). Unlike survival's
#'   [survival::colon], these are registry data.
#' @seealso [popmort_fi]; [rp_fit()] (argument `ratetable`); the vignette,
#'   `vignette("tavrel")`.
#' @examples
#' d <- transform(colon_fi, years = pmin(surv_mm / 12, 10),
#'                died = as.integer(status %in% c("Dead: cancer", "Dead: other") &
#'                                    surv_mm <= 120))
#' table(d$stage, d$died)
"colon_fi"

#' Population mortality rates by age, sex and calendar year
#'
#' All-cause mortality rates of the general population, by sex, single year
#' of age (0 to 105) and calendar year (1975 to 2000), for the expected
#' survival of the patients of [colon_fi]. [as_ratetable()] turns them into
#' a life table.
#'
#' @format A data frame with 5512 rows and 4 columns:
#' \describe{
#'   \item{sex}{Factor: `Male`, `Female`, as `colon_fi$sex` (1 and 2 in
#'     rstpm2's `popmort`).}
#'   \item{age}{Age in completed years, 0 to 105 (the last age holds for all
#'     older ages).}
#'   \item{year}{Calendar year, 1975 to 2000.}
#'   \item{rate}{Mortality rate (hazard) per person-year.}
#' }
#' @source The data set `popmort` of the R package rstpm2 (version 1.7.1,
#'   licence GPL-2 | GPL-3), the years 1975 to 2000 of it, without its
#'   column of one-year survival probabilities.
#' @seealso [colon_fi], [as_ratetable()].
#' @examples
#' tab <- as_ratetable(popmort_fi, by = "sex")
#' summary(tab)
"popmort_fi"

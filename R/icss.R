#' Weights of the International Cancer Survival Standard age distribution
#'
#' Row weights that give a set of patients the age distribution of one of
#' the International Cancer Survival Standards (Corazziari, Quinn and
#' Capocaccia, 2004), for age-standardised net survival and the other
#' registry measures with `rp_standardise(weights = )`.
#'
#' The standards give weights to five age groups at diagnosis, 15-44,
#' 45-54, 55-64, 65-74 and 75 years or more:
#'
#' | standard | 15-44 | 45-54 | 55-64 | 65-74 | 75+ | for cancers |
#' |---|---|---|---|---|---|---|
#' | 1 | 0.07 | 0.12 | 0.23 | 0.29 | 0.29 | whose incidence rises with age |
#' | 2 | 0.28 | 0.17 | 0.21 | 0.20 | 0.14 | with broadly constant incidence by age |
#' | 3 | 0.60 | 0.10 | 0.10 | 0.10 | 0.10 | mainly of young adults |
#'
#' The weight of a row is the standard weight of its age group divided by
#' the number of rows in that group, so the weights of each group add up
#' to the group's standard weight and all weights add up to 1; a weighted
#' average over the rows is then the average of the group averages in the
#' standard's proportions. Ages are in years, whole or not: an age of 44.9
#' is in the group 15-44, an age of 45 in 45-54.
#'
#' @param age Age at diagnosis in years, one per row; none below 15 and
#'   none missing. Every age group must have at least one row.
#' @param standard The standard: 1 (default), 2 or 3.
#' @return A numeric vector of weights, one per element of `age`, summing
#'   to 1.
#' @references Corazziari I, Quinn M, Capocaccia R (2004). Standard cancer
#'   patient population for age standardising survival ratios. *European
#'   Journal of Cancer* 40, 2307-2316.
#' @seealso [rp_standardise()].
#' @examples
#' age <- c(30, 50, 52, 60, 70, 71, 80, 90)
#' w <- icss_weights(age)
#' w
#' tapply(w, cut(age, c(15, 45, 55, 65, 75, Inf), right = FALSE), sum)
#' @export
icss_weights <- function(age, standard = 1) {
  if (!is.numeric(standard) || length(standard) != 1L || !standard %in% 1:3) {
    stop(sprintf("`standard` must be 1, 2 or 3, not %s.", describe(standard)),
         call. = FALSE)
  }
  if (!is.numeric(age) || !length(age)) {
    stop(sprintf("`age` must be a numeric vector of ages in years, not %s.",
                 describe(age)), call. = FALSE)
  }
  bad <- which(is.na(age))
  if (length(bad)) {
    stop(sprintf("`age` must not be missing, but %d %s (first: element %d).",
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L]),
         call. = FALSE)
  }
  bad <- which(age < 15)
  if (length(bad)) {
    stop(sprintf(paste0("The standard's age groups start at 15 years, but %d %s ",
                        "younger (first: element %d, age %s). Leave the children out."),
                 length(bad), if (length(bad) == 1L) "age is" else "ages are",
                 bad[1L], format(age[bad[1L]])), call. = FALSE)
  }
  group <- findInterval(age, icss_breaks)
  count <- tabulate(group, length(icss_groups))
  empty <- icss_groups[count == 0L]
  if (length(empty)) {
    stop(sprintf(paste0("The age %s %s %s no patients, so the standard's weights ",
                        "cannot be given.%s"),
                 if (length(empty) == 1L) "group" else "groups",
                 paste(empty, collapse = ", "), if (length(empty) == 1L) "has" else "have",
                 if (max(age) > 130) " The ages look like days: give them in years." else ""),
         call. = FALSE)
  }
  w <- icss_standards[[standard]]
  w[group] / count[group]
}

icss_breaks <- c(15, 45, 55, 65, 75)
icss_groups <- c("15-44", "45-54", "55-64", "65-74", "75+")
icss_standards <- list(
  c(0.07, 0.12, 0.23, 0.29, 0.29),
  c(0.28, 0.17, 0.21, 0.20, 0.14),
  c(0.60, 0.10, 0.10, 0.10, 0.10)
)

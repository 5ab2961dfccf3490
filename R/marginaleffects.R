# Support of the marginaleffects package, which stays a suggestion: the
# methods below are registered when marginaleffects is loaded (delayed S3
# registration in NAMESPACE). marginaleffects computes its standard errors
# by the delta method with a numerical Jacobian: it perturbs the
# coefficients through set_coef(), predicts with get_predict() and combines
# the differences with get_vcov().

#' marginaleffects support
#'
#' [marginaleffects::predictions()], [marginaleffects::avg_predictions()],
#' [marginaleffects::comparisons()], [marginaleffects::avg_comparisons()]
#' and the other functions of the marginaleffects package work on fits from
#' [rp_fit()], with delta-method standard errors.
#'
#' @section Times:
#' marginaleffects predicts one value per row of its `newdata`, so the time
#' of each prediction is read from the row itself: the exit-time variable
#' of the response (`time` in `Surv(time, status)`, `stop` in
#' `Surv(start, stop, status)`), as [predict.rp_fit()] does without
#' `times`. Give the times through `newdata`:
#' \itemize{
#' \item `newdata = datagrid(time = c(365, 730), grid_type =
#'   "counterfactual")` repeats the fitted data at each time, so
#'   `avg_predictions(fit, newdata = ..., by = "time")` gives the
#'   standardised (marginal) survival at each time, and
#'   `avg_comparisons(fit, variables = "sex", newdata = ..., by = "time")`
#'   its contrast between levels;
#' \item `newdata = datagrid(sex = c("male", "female"), time = 365)` gives
#'   predictions for typical covariate patterns.
#' }
#' Without `newdata` each fitted row is predicted at its own exit time. The
#' `times` argument of [predict.rp_fit()] is not available here (an error
#' says so).
#'
#' @section Types:
#' `type` is one of the types of [predict.rp_fit()] other than
#' `"quantile"`: `"surv"`, `"cumhaz"`, `"hazard"`, `"density"`, `"lp"` or
#' `"rmst"` (the restricted mean survival time up to the row's time).
#' marginaleffects' default type, `"response"`, means `"surv"`.
#'
#' @section Standard errors:
#' The variance is `vcov(fit)`; marginaleffects' robust (`vcov = "HC0"` and
#' the like) variances are not available for these fits.
#'
#' @param model A fit from [rp_fit()].
#' @param newdata The rows to predict, from marginaleffects.
#' @param type The type of prediction (see Types).
#' @param coefs Coefficients to put into the fit.
#' @param ... Passed on by marginaleffects; see Times.
#' @return `get_predict()`: a data frame with the columns `rowid` and
#'   `estimate`. `get_coef()`: the coefficients. `set_coef()`: the fit with
#'   the coefficients `coefs`.
#' @examplesIf requireNamespace("marginaleffects", quietly = TRUE)
#' library(survival)
#' library(marginaleffects)
#' d <- transform(lung, sex = factor(sex, 1:2, c("male", "female")))
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = d, threads = 1)
#' # Standardised survival at one and two years, and the difference by sex
#' grid <- datagrid(model = fit, time = c(365, 730),
#'                  grid_type = "counterfactual")
#' avg_predictions(fit, newdata = grid, by = "time", type = "surv")
#' avg_comparisons(fit, variables = "sex", newdata = grid, by = "time",
#'                 type = "surv")
#' # Hazards of typical patients
#' predictions(fit, newdata = datagrid(sex = c("male", "female"), time = 365),
#'             type = "hazard")
#' @name rp_fit-marginaleffects
NULL

#' @rdname rp_fit-marginaleffects
#' @exportS3Method marginaleffects::get_predict
get_predict.rp_fit <- function(model, newdata, type = "surv", ...) {
  dots <- list(...)
  if (!is.null(dots$times)) {
    stop(paste0("marginaleffects reads the time of each prediction from the ",
                "exit-time variable of `newdata`, not from `times`: give, for ",
                "example, newdata = datagrid(time = 365, grid_type = ",
                "\"counterfactual\")."), call. = FALSE)
  }
  if (identical(type, "response")) type <- "surv"
  if (isTRUE(type %in% quantile_types)) {
    stop(sprintf(paste0('type = "%s" is not available through marginaleffects; ',
                        'use predict(fit, type = "%s").'), type, type), call. = FALSE)
  }
  newdata <- as.data.frame(newdata)
  estimate <- predict.rp_fit(model, newdata = newdata, type = type)
  out <- data.frame(estimate = unname(estimate))
  if ("rowid" %in% names(newdata)) out <- cbind(rowid = newdata$rowid, out)
  out
}

#' @rdname rp_fit-marginaleffects
#' @exportS3Method marginaleffects::get_coef
get_coef.rp_fit <- function(model, ...) model$coefficients

#' @rdname rp_fit-marginaleffects
#' @exportS3Method marginaleffects::set_coef
set_coef.rp_fit <- function(model, coefs, ...) {
  cf <- model$coefficients
  model$coefficients[] <- if (is.null(names(coefs))) coefs else coefs[names(cf)]
  model
}

# marginaleffects accepts a model class once it is named in this option; it
# is set when tavrel is loaded, keeping any classes the user named.
register_marginaleffects_class <- function() {
  classes <- getOption("marginaleffects_model_classes")
  if (!"rp_fit" %in% classes) {
    options(marginaleffects_model_classes = c(classes, "rp_fit"))
  }
}

.onLoad <- function(libname, pkgname) {
  register_marginaleffects_class()
}

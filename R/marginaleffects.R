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
#' @section Setting up:
#' marginaleffects works with a model class once it is named in its option
#' `marginaleffects_model_classes`. tavrel does not change another
#' package's options, so name the class yourself before the first call:
#' `options(marginaleffects_model_classes =
#' union(getOption("marginaleffects_model_classes"), "rp_fit"))`; without
#' it marginaleffects' functions stop with a message that says so.
#'
#' @section Variables:
#' The data marginaleffects builds (its `newdata` and [marginaleffects::datagrid()])
#' keep the variables of the model formula, of `cure_formula` (the
#' covariates of the cure proportion of a mixture cure model) and those
#' that `rmap` maps onto the life table of a fit with `ratetable`, so that
#' the registry measures (`type = "allcause"`, ...) can be predicted for a
#' grid. The cluster identifiers of a `frailty()` term are not needed.
#'
#' @section Frailty:
#' For a shared frailty model, `frailty = "marginal"` in the call (say
#' `avg_predictions(fit, newdata = ..., type = "surv", frailty =
#' "marginal")`) is passed to [predict.rp_fit()] and gives the predictions
#' averaged over the frailty distribution; the default, as for
#' [predict.rp_fit()], is `"conditional"`. marginaleffects warns that it does
#' not know the argument, but passes it on. The parameters marginaleffects
#' perturbs (`get_coef()`) include the log frailty variance (off the
#' boundary), so that the standard errors of the marginal predictions
#' include its variance, as those of [predict.rp_fit()] do.
#'
#' @section Standard errors:
#' The variance is `vcov(fit)` (with the log frailty variance, the full
#' variance `fit$frailty$var`); marginaleffects' robust (`vcov = "HC0"` and
#' the like) variances are not available for these fits (an error says so):
#' fit with `robust = TRUE` or `cluster` instead.
#'
#' @param model A fit from [rp_fit()].
#' @param newdata The rows to predict, from marginaleffects.
#' @param type The type of prediction (see Types).
#' @param coefs Coefficients to put into the fit.
#' @param ... Passed on by marginaleffects; see Times and Frailty.
#' @return `get_predict()`: a data frame with the columns `rowid` and
#'   `estimate`. `get_coef()`: the coefficients (and the log frailty
#'   variance, see Frailty). `set_coef()`: the fit with the parameters
#'   `coefs`. `get_vcov()`: their variance matrix.
#'   `sanitize_model_specific()`: the fit.
#' @examplesIf requireNamespace("marginaleffects", quietly = TRUE)
#' library(survival)
#' library(marginaleffects)
#' old <- options(marginaleffects_model_classes =
#'                  union(getOption("marginaleffects_model_classes"), "rp_fit"))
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
#' options(old)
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
  frailty <- dots$frailty %||% "conditional"
  newdata <- as.data.frame(newdata)
  estimate <- without_fit_problem(
    predict.rp_fit(model, newdata = newdata, type = type, frailty = frailty))
  out <- data.frame(estimate = unname(estimate))
  if ("rowid" %in% names(newdata)) out <- cbind(rowid = newdata$rowid, out)
  out
}

# The parameters marginaleffects perturbs: the coefficients and, for a
# frailty model off the boundary, the log frailty variance, on which the
# marginal predictions (frailty = "marginal") depend; the conditional ones
# do not, so their standard errors are the same either way.
me_frailty_par <- function(model) {
  fr <- model$frailty
  !is.null(fr) && !isTRUE(fr$boundary) && is.finite(fr$log_variance)
}

#' @rdname rp_fit-marginaleffects
#' @exportS3Method marginaleffects::get_coef
get_coef.rp_fit <- function(model, ...) {
  cf <- model$coefficients
  if (me_frailty_par(model)) {
    cf <- c(cf, stats::setNames(model$frailty$log_variance, frailty_par_name))
  }
  cf
}

#' @rdname rp_fit-marginaleffects
#' @exportS3Method marginaleffects::set_coef
set_coef.rp_fit <- function(model, coefs, ...) {
  own <- get_coef.rp_fit(model)
  new <- if (is.null(names(coefs))) coefs else coefs[names(own)]
  p <- length(model$coefficients)
  model$coefficients[] <- new[seq_len(p)]
  if (length(own) > p) {
    model$frailty$log_variance <- unname(new[[p + 1L]])
    model$frailty$variance <- exp(model$frailty$log_variance)
  }
  model
}

#' @rdname rp_fit-marginaleffects
#' @param vcov For `get_vcov()`: `TRUE` (or `NULL`) for the variance of the
#'   parameters of `get_coef()`, `FALSE` for none, or a matrix.
#' @exportS3Method marginaleffects::get_vcov
get_vcov.rp_fit <- function(model, vcov = NULL, ...) {
  if (isFALSE(vcov)) return(NULL)
  par <- names(get_coef.rp_fit(model))
  if (is.matrix(vcov)) {
    if (!identical(dim(vcov), rep(length(par), 2L))) {
      stop(sprintf(paste0("`vcov` must be a %d x %d matrix, the variance of the ",
                          "parameters %s, not %s."), length(par), length(par),
                   paste(par, collapse = ", "), paste(dim(vcov), collapse = " x ")),
           call. = FALSE)
    }
    dimnames(vcov) <- list(par, par)
    return(vcov)
  }
  if (!is.null(vcov) && !isTRUE(vcov)) {
    stop(sprintf(paste0("vcov = %s is not available for fits from rp_fit(): use ",
                        "vcov = TRUE (the fit's own variance), a matrix, or fit ",
                        "with robust = TRUE or `cluster` for a robust variance."),
                 if (is.character(vcov)) sprintf('"%s"', vcov[1L]) else describe(vcov)),
         call. = FALSE)
  }
  V <- if (length(par) > length(model$coefficients)) model$frailty$var else
    stats::vcov(model)
  V[par, par, drop = FALSE]
}

#' @rdname rp_fit-marginaleffects
#' @param calling_function Passed on by marginaleffects.
#' @exportS3Method marginaleffects::sanitize_model_specific
sanitize_model_specific.rp_fit <- function(model, calling_function = NULL, ...) {
  if (!"rp_fit" %in% getOption("marginaleffects_model_classes")) {
    stop(paste0("marginaleffects takes fits from rp_fit() once their class is ",
                "named in its option `marginaleffects_model_classes`, which tavrel ",
                "leaves to you: run options(marginaleffects_model_classes = ",
                "union(getOption(\"marginaleffects_model_classes\"), \"rp_fit\")) ",
                "first."), call. = FALSE)
  }
  # Once per call of marginaleffects, which runs this before anything else
  # (it keeps the warnings of get_predict() to itself).
  warn_fit_problem(model, "marginaleffects")
  model
}

# insight, which marginaleffects asks for the variables of a model, reads
# them from its formula: here the model formula with the covariates of the
# cure proportion (`cure_formula`) and the variables that `rmap` maps onto
# the life table, so that datagrid() and the data marginaleffects builds
# keep them. The clusters of a frailty are not needed by predictions.
#' @exportS3Method insight::find_formula
find_formula.rp_fit <- function(x, ...) {
  f <- x$formula
  extra <- setdiff(c(all.vars(x$cure$formula), rmap_variables(x$rmap)),
                   all.vars(f))
  for (v in extra) f[[3L]] <- call("+", f[[3L]], as.name(v))
  structure(list(conditional = f), class = c("insight_formula", "list"))
}

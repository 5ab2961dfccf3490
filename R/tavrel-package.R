#' tavrel: fast flexible parametric survival models
#'
#' Royston-Parmar models: a transform of the survival function (log
#' cumulative hazard, log cumulative odds or probit) is a restricted cubic
#' spline in log time plus covariate effects. The likelihood and its
#' gradient are computed in compiled code, in parallel over observations,
#' so that models can be fitted to data with millions of rows.
#'
#' @section Fitting:
#' [rp_fit()] fits a model from a [survival::Surv()] formula: right-censored
#' data or delayed entry (`Surv(start, stop, event)`), the `"hazard"`,
#' `"odds"` or `"normal"` scale, the spline's degrees of freedom (`df`) or
#' its knots, time-varying effects (`tvc`, which also give a baseline per
#' stratum). With `df = 1` the models are the Weibull, log-logistic and
#' log-normal models of [survival::survreg()]. [rp_control()] sets the
#' optimiser and the knot rule. `cure = TRUE` fits the non-mixture
#' (flexible parametric) cure model and `cure = "mixture"` the mixture cure
#' model, with the cure proportion, the survival of the uncured and the
#' probability of cure given survival among the predictions.
#'
#' @section Results:
#' [summary.rp_fit()], `coef()`, `vcov()`, `confint()`, `logLik()`,
#' `AIC()`, `BIC()` and `anova()` (see [rp_fit-methods]) report and compare
#' fits. [predict.rp_fit()] gives survival, cumulative hazard, hazard,
#' density, linear predictor, restricted mean survival time and
#' survival-time quantiles with delta-method confidence intervals, also
#' given survival to a time (`start`). [plot.rp_fit()] draws fitted curves
#' with confidence bands over the Kaplan-Meier or Nelson-Aalen estimate.
#'
#' @section Lower levels:
#' [rp_fitter()] fits design matrices directly, [rp_negloglik()] evaluates
#' the negative log-likelihood and its gradient, [rp_negloglik_mixture()]
#' that of the mixture cure model, and [rcs_basis()] the restricted cubic
#' spline basis.
#'
#' @section Threads:
#' The likelihood is summed with RcppParallel. `rp_fit(threads = )` or
#' `options(tavrel.threads = )` set the number of threads of a fit;
#' otherwise RcppParallel's own setting applies
#' ([RcppParallel::setThreadOptions()] or the environment variable
#' `RCPP_PARALLEL_NUM_THREADS`). Small data sets are summed on one thread.
#'
#' @references Royston P, Parmar MKB (2002). Flexible parametric
#'   proportional-hazards and proportional-odds models for censored survival
#'   data, with application to prognostic modelling and estimation of
#'   treatment effects. *Statistics in Medicine* 21, 2175-2197.
#' @examples
#' library(survival)
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = lung, threads = 1)
#' summary(fit)
#' predict(fit, data.frame(age = 60, sex = 1:2), times = 365, se.fit = TRUE)
#' @useDynLib tavrel, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom RcppParallel RcppParallelLibs
"_PACKAGE"

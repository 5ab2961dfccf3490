#' tavrel: fast flexible parametric survival models
#'
#' Royston-Parmar models: a transform of the survival function (log
#' cumulative hazard, log cumulative odds or probit) is a restricted cubic
#' spline in log time plus covariate effects. The likelihood and its
#' gradient are computed in compiled code, in parallel over observations.
#'
#' @keywords internal
#' @useDynLib tavrel, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom RcppParallel RcppParallelLibs
"_PACKAGE"

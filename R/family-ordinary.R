# The ordinary family: a Royston-Parmar model of right-censored data, with
# or without delayed entry, on any scale, with any background hazard and
# variance. Its design is that of fit_design() (matrices, or columns built
# row by row in the likelihood for large data) and its likelihood that of
# rp_negloglik_ext().

family_ordinary <- function() {
  rp_family(
    name = "ordinary",
    claims = function(kind) TRUE,
    start = ordinary_start,
    design = ordinary_design,
    prepare = ordinary_prepare,
    objective = ordinary_objective,
    starts = ordinary_starts,
    after = ordinary_after
  )
}

ordinary_start <- function(fd) {
  start_candidates(fd$basis, fd$logt, fd$resp$start, fd$resp$status, fd$scale,
                   fd$weights)
}

ordinary_design <- function(fd) {
  fit_design(fd$basis, fd$logt, fd$resp$start, fd$delayed, fd$Z, fd$control$design)
}

# The rows' score contributions of a fit (see fitted_scores()).
ordinary_scores <- function(object, Z, y, logt, X, dX, X0) {
  n <- length(logt)
  bhazard <- if (is.null(object$bhazard)) numeric(n) else object$bhazard
  negloglik_ext_call(object$coefficients, X, dX, X0, as.double(y$start), logt,
                     as.double(y$status), scale_code(object$scale), rep(1, n),
                     as.double(bhazard), FALSE, TRUE)$scores
}

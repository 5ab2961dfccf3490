# The mixture cure family (cure = "mixture"): S = pi + (1 - pi) S_u, with
# logit(pi) linear in the covariates of `cure_formula`; its likelihood is
# that of rp_negloglik_mixture(), its predictions those of the mixture
# (mixture_pointwise() and the others in cure.R).

family_mixture <- function() {
  rp_family(
    name = "mixture",
    claims = function(kind) kind$cure == "mixture",
    accepts = list(cure = "mixture"),
    matrices = TRUE,
    start = function(fd) {
      mixture_start_candidates(fd$basis, fd$cure$W, fd$logt, fd$resp$start,
                               fd$resp$status, fd$scale, fd$weights)
    },
    design = eta_design,
    prepare = mixture_prepare,
    objective = mixture_objective,
    starts = mixture_starts,
    complete = function(fit, fd) cure_fit_object(fit, fd$cure),
    net = mixture_family,
    pointwise = mixture_pointwise,
    rmst = mixture_rmst,
    quantile = mixture_quantile,
    fitted_parts = mixture_fitted_parts,
    covariates = cure_columns,
    standardised = cure_standardised,
    cure = mixture_cure(),
    title = function(x) cure_title(x, "mixture"),
    kind_label = "mixture cure",
    anova_line = mixture_anova_line
  )
}

# The design of the linear predictor eta at exit, its derivative in log
# time and the design at entry (a 1 x 1 matrix when no row has delayed
# entry, since rows without it are never read), built in R, for the
# fitters that take matrices.
eta_design <- function(fd) {
  X <- rp_design(fd$basis, fd$logt, fd$Z, eta_only = TRUE)
  dX <- rp_design(fd$basis, fd$logt, fd$Z, deriv = TRUE, eta_only = TRUE)
  X0 <- if (fd$delayed) {
    rp_design(fd$basis, ifelse(fd$resp$start > 0, log(fd$resp$start), fd$logt), fd$Z,
              eta_only = TRUE)
  } else matrix(0)
  list(X = X, dX = dX, X0 = X0)
}

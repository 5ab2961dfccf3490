# Delta-method standard errors and confidence limits, the same for every
# prediction, contrast and standardised estimate.

# The scales on which intervals are taken, each with its map from the
# estimate (`to`) and back (`back`), and the derivative of the way back,
# d fit / d g, which turns a standard error of the estimate into one on
# the scale.
interval_scales <- list(
  identity = list(to = identity, back = identity,
                  dback = function(g) rep(1, length(g))),
  log = list(to = log, back = exp, dback = exp),
  # log(-log S) = log H: keeps a survival probability inside (0, 1).
  cloglog = list(to = function(x) log(-log(x)), back = function(g) exp(-exp(g)),
                 dback = function(g) -exp(g - exp(g))),
  logit = list(to = stats::qlogis, back = stats::plogis, dback = stats::dlogis)
)

# Standard errors and limits of the estimates `fit` (length m) with the
# gradients G (m x p) in the coefficients, whose variance is V: the
# standard error of fit is sqrt(G V G'), the interval is taken on the
# scale `trans` and mapped back. `g` is the estimate on that scale when the
# caller has it more accurately than trans(fit) (log H for survival near
# 1). V = NULL (no usable variance) gives NA standard errors and limits.
# Where the standard error is 0 (a conditional survival at its own start,
# say) the limits are the estimate.
interval_table <- function(fit, G, V, trans, z, g = NULL) {
  na <- rep(NA_real_, length(fit))
  if (is.null(V)) return(list(fit = fit, se.fit = na, lower = na, upper = na))
  se <- sqrt(pmax(row_quadform(G, V), 0))
  sc <- interval_scales[[trans]]
  if (is.null(g)) g <- sc$to(fit)
  se_g <- se / abs(sc$dback(g))
  se_g[se == 0] <- 0
  lo <- sc$back(g - z * se_g)
  hi <- sc$back(g + z * se_g)
  list(fit = fit, se.fit = se, lower = pmin(lo, hi), upper = pmax(lo, hi))
}

# The variance matrix that standard errors use, vcov(object), or NULL with
# a warning that says why there is none: every function that gives
# intervals then returns its estimates with NA limits.
usable_vcov <- function(object, V = stats::vcov(object)) {
  if (is.null(V) || anyNA(V) || !all(is.finite(V))) {
    warning(paste0("The fit has no usable variance matrix (its Hessian was ",
                   "not positive definite at the estimates), so standard ",
                   "errors and confidence limits are NA."), call. = FALSE)
    return(NULL)
  }
  V
}

# The normal quantile of a confidence level.
level_quantile <- function(level) stats::qnorm((1 + level) / 2)

# rowSums((G %*% V) * G), the variances of estimates with gradients G (m x
# p), in compiled code threaded over rows (src/quadform.cpp).
row_quadform <- function(G, V) {
  G <- as.matrix(G)
  storage.mode(G) <- "double"
  V <- as.matrix(V)
  storage.mode(V) <- "double"
  .Call("_tavrel_rp_row_quadform_cpp", G, V, PACKAGE = "tavrel")
}

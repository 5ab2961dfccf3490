# The interval-censored family: a response Surv(l, r, type = "interval2")
# (or "interval", "left"), with any scale, weights, a robust variance and
# a life table (the expected survival at both ends of each interval); its
# likelihood is that of rp_negloglik_interval().

family_interval <- function() {
  rp_family(
    name = "interval",
    claims = function(kind) isTRUE(kind$interval),
    accepts = list(interval = TRUE, bhazard = FALSE),
    messages = list(
      cure = function(opts) cure_refusal("an interval-censored response"),
      frailty = function(opts) frailty_interval_refusal(),
      bhazard = function(opts) {
        paste0("`bhazard` cannot be used with an interval-censored response: ",
               "an excess-hazard model of an interval needs the expected ",
               "survival at both of its ends, not the hazard at one time.")
      }),
    matrices = TRUE,
    # Its `starts` fit a Weibull-type model of their own.
    start = function(fd) NULL,
    design = function(fd) {
      d <- eta_design(fd)
      d$XL <- interval_left_design(fd$basis, fd$resp, fd$Z)
      d
    },
    prepare = interval_prepare,
    objective = interval_objective,
    starts = interval_starts,
    infinite = interval_infinite,
    finish = interval_finish,
    scores = function(object, Z, y, logt, X, dX, X0) {
      interval_like(object$coefficients, X, dX, interval_left_design(object$basis, y, Z),
                    X0, as.double(y$start), logt, as.double(y$status),
                    scale_code(object$scale), rep(1, length(logt)),
                    fit_interval_background(object, y), FALSE, TRUE)$scores
    }
  )
}

# A frailty needs exact or right-censored times: its marginal likelihood
# is not available in closed form for intervals.
frailty_interval_refusal <- function() {
  paste0("A frailty() term cannot be combined with an interval-censored ",
         "response: the frailty models need exact or right-censored times.")
}

# Cure models are of right-censored or delayed-entry data without frailty.
cure_refusal <- function(what) {
  sprintf(paste0("Cure models (`cure`) cannot be fitted with %s: they take ",
                 "right-censored data, with or without delayed entry, and no ",
                 "frailty."), what)
}

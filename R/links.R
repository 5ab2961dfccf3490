# The three link scales of the R code, in one table, as stats::make.link()
# and survival::survreg.distributions hold theirs.
#
# On each scale the linear predictor eta is g(S) and H = -log S is a
# function of eta. Every prediction, its gradient and the starting values
# are built from these entries:
#   surv(eta)            S
#   cumhaz(eta)          H = -log S
#   log_cumhaz(eta)      log H
#   dcumhaz(eta)         dH/deta, the factor that turns eta' / t into the hazard
#   dlog_dcumhaz(eta)    d log(dH/deta) / deta
#   dens(eta)            q = -dS/deta = S dH/deta, so that the density is q eta' / t
#   dlog_dens(eta)       d log q / deta
#   eta_of_cumhaz(H)     the inverse of cumhaz()
#   eta_of_failure(p)    eta at S = 1 - p, the target of a quantile
# Each is written to keep its accuracy in the tails: no S is formed where
# 1 - S or log S is what is needed.

rp_links <- list(
  hazard = list(
    name = "hazard",
    surv = function(eta) exp(-exp(eta)),
    cumhaz = function(eta) exp(eta),
    log_cumhaz = function(eta) eta,
    dcumhaz = function(eta) exp(eta),
    dlog_dcumhaz = function(eta) rep(1, length(eta)),
    dens = function(eta) {
      H <- exp(eta)
      q <- exp(-H) * H
      # Beyond the largest double S = 0 and q = 0, not 0 * Inf.
      if (isTRUE(max(eta, na.rm = TRUE) > 709)) q[H == Inf] <- 0
      q
    },
    dlog_dens = function(eta) 1 - exp(eta),
    eta_of_cumhaz = function(H) log(H),
    eta_of_failure = function(p) log(-log1p(-p))
  ),
  odds = list(
    name = "odds",
    surv = function(eta) stats::plogis(-eta),
    # log(1 + e^eta) without overflow, and without a branch per element.
    cumhaz = function(eta) pmax(eta, 0) + log1p(exp(-abs(eta))),
    log_cumhaz = function(eta) log(pmax(eta, 0) + log1p(exp(-abs(eta)))),
    dcumhaz = function(eta) stats::plogis(eta),
    dlog_dcumhaz = function(eta) stats::plogis(-eta),
    dens = function(eta) stats::dlogis(eta),
    dlog_dens = function(eta) 2 * stats::plogis(-eta) - 1,
    eta_of_cumhaz = function(H) log(expm1(H)),
    eta_of_failure = function(p) stats::qlogis(p)
  ),
  normal = list(
    name = "normal",
    surv = function(eta) stats::pnorm(-eta),
    # R's log upper tail keeps its accuracy where S is near 1.
    cumhaz = function(eta) -stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE),
    log_cumhaz = function(eta) log(-stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE)),
    # The hazard of the standard normal (the inverse Mills ratio).
    dcumhaz = function(eta) {
      exp(stats::dnorm(eta, log = TRUE) -
            stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))
    },
    dlog_dcumhaz = function(eta) rp_links$normal$dcumhaz(eta) - eta,
    dens = function(eta) stats::dnorm(eta),
    dlog_dens = function(eta) -eta,
    eta_of_cumhaz = function(H) stats::qnorm(-H, lower.tail = FALSE, log.p = TRUE),
    eta_of_failure = function(p) stats::qnorm(p)
  )
)

# The link table of a scale name.
rp_link <- function(scale) rp_links[[scale]]

# S, H, log H, dH/deta and d log(dH/deta)/deta at eta: what the per-row
# predictions and their gradients need (and, for a link with a parameter,
# the derivatives of H and log(dH/deta) in it).
link_parts <- function(eta, link) {
  if (!is.null(link$parts)) return(link$parts(eta))
  list(S = link$surv(eta), H = link$cumhaz(eta), logH = link$log_cumhaz(eta),
       dH = link$dcumhaz(eta), dlog_dH = link$dlog_dcumhaz(eta))
}

# The marginal survival of a shared frailty model, S = E[exp(-Z H)] over
# the frailty Z, as a link of the conditional linear predictor eta = log H
# (the hazard scale), with the log frailty variance as its parameter: the
# parts gain the derivatives in it, dH_dpar and dlog_dH_dpar. At a variance
# of 0 it is the hazard scale's own link.
frailty_link <- function(fr) {
  if (is.null(fr) || isTRUE(fr$boundary) || fr$log_variance == -Inf) {
    return(rp_link("hazard"))
  }
  lv <- fr$log_variance
  dist <- fr$distribution
  nodes <- fr$nodes %||% default_frailty_nodes
  parts <- function(eta) {
    m <- frailty_marginal(eta, lv, dist, nodes)
    H <- -m$log_surv
    list(S = exp(m$log_surv), H = H, logH = log(H), dH = -m$dlog_surv_deta,
         dlog_dH = m$dlog_hazard_factor_deta + 1, dH_dpar = -m$dlog_surv_dphi,
         dlog_dH_dpar = m$dlog_hazard_factor_dphi)
  }
  # eta at marginal survival 1 - p: in closed form for the gamma frailty,
  # (1 + theta H)^(-1 / theta) = 1 - p; by a root search in eta otherwise.
  eta_of_failure <- function(p) {
    target <- -log1p(-p)
    if (dist == "gamma") return(log(expm1(exp(lv) * target) / exp(lv)))
    log_time_roots(function(e, rows) parts(e)$H - target[rows],
                   function(e, rows) parts(e)$dH, length(p), 0, 0)
  }
  list(name = "frailty", par = lv, parts = parts, eta_of_failure = eta_of_failure,
       dcumhaz = function(eta) parts(eta)$dH)
}

# Starting values.
#
# A marginal Nelson-Aalen estimate of the cumulative hazard, with risk sets
# that respect delayed entry, is transformed to the link scale and the spline
# [1, rcs(log t)] is fitted to it by least squares over the distinct event
# times, weighted by the number of events at each. Covariate and
# time-varying coefficients start at zero. That spline can fall somewhere
# outside the event times (for instance at an early entry age), which makes
# the likelihood undefined; the fit then falls back to the Weibull-type start
# in which eta is linear in log t with a positive slope: eta' > 0 everywhere
# and survival falls between entry and exit, so every row contributes a
# finite amount. Both steps cost one sort of the exit and entry times plus
# work proportional to the number of distinct event times.

# Cumulative hazard at the distinct log event times `u`: H(u_k) =
# sum_{j <= k} d_j / r_j with r_j the number at risk, entry < u_j <= exit.
nelson_aalen <- function(logt, logt0, event) {
  # One sort of the event times gives the distinct times and their counts.
  s <- sort.int(logt[event > 0], method = "radix")
  last <- c(which(diff(s) != 0), length(s))
  u <- s[last]
  d <- diff(c(0L, last))
  exited_before <- findInterval(u, sort.int(logt, method = "radix"), left.open = TRUE)
  entered_before <- findInterval(u, sort.int(logt0, method = "radix"), left.open = TRUE)
  list(u = u, d = d, H = cumsum(d / (entered_before - exited_before)))
}

# At most `m` points of the estimate for the least-squares fit: the last
# distinct time of each block of consecutive ones, weighted by the events in
# the block. The fit is then cheap whatever the number of events.
thin_cumhaz <- function(na, m = 2000L) {
  k <- length(na$u)
  if (k <= m) return(na)
  block <- ceiling(seq_len(k) * m / k)
  last <- c(which(diff(block) != 0), k)
  list(u = na$u[last], d = as.vector(rowsum(na$d, block)), H = na$H[last])
}

# Starting coefficients of the intercept and the df spline terms: the
# least-squares spline (type "spline") or the Weibull-type line (type
# "weibull"). `p` is the full number of coefficients; the rest are zero.
# `kind` is the kind of spline (see spline_basis()). The spline of a cure
# model has no linear column: its "line" is eta = a + b sum_j v_j(log t),
# with every column v_j increasing up to the last knot (and flat beyond),
# so that b > 0 gives a positive hazard at every event before the last knot.
spline_start <- function(na, knots, scale, p, type = c("spline", "weibull"),
                         kind = "rcs") {
  type <- match.arg(type)
  na <- thin_cumhaz(na)
  eta <- rp_link(scale)$eta_of_cumhaz(na$H)
  ok <- is.finite(eta)
  df <- spline_df(kind, knots)
  beta <- numeric(p)
  if (type == "spline" && sum(ok) > df + 1L) {
    B <- cbind(1, spline_basis(kind, na$u[ok], knots))
    fit <- stats::lm.wfit(B, eta[ok], w = na$d[ok])
    cf <- fit$coefficients
    cf[is.na(cf)] <- 0
    beta[seq_len(df + 1L)] <- cf
    return(beta)
  }
  cure <- identical(kind, "cure")
  line <- function(u) if (cure) rowSums(cure_basis(u, knots)) else u
  # The slope in log time of the line per unit of its coefficient, below
  # the first knot (1 for the rcs spline).
  unit <- if (cure) sum(cure_basis(knots[1L], knots, deriv = TRUE)) else 1
  slope <- NA_real_
  if (sum(ok) > 2L) {
    slope <- stats::lm.wfit(cbind(1, line(na$u[ok])), eta[ok],
                            w = na$d[ok])$coefficients[2L] * unit
  }
  # A slope of 1 is the exponential model on the hazard scale.
  if (!is.finite(slope) || slope <= 0.05) slope <- 1
  w <- na$d[ok] / sum(na$d[ok])
  beta[1L] <- if (any(ok)) sum(w * (eta[ok] - slope / unit * line(na$u[ok]))) else
    -mean(na$u)
  beta[seq_len(if (cure) df else 1L) + 1L] <- slope / unit
  beta
}

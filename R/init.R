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
  .Call("_tavrel_nelson_aalen_cpp", as.double(logt), as.double(logt0), as.double(event),
        PACKAGE = "tavrel")
}

# The same in R: the reference of the compiled estimate above (its tests).
nelson_aalen_r <- function(logt, logt0, event) {
  # Radix sorts pay a fixed cost per call that quicksort does not; the
  # sorted values are the same.
  method <- if (length(logt) > 1e5) "radix" else "quick"
  # One sort of the event times gives the distinct times and their counts.
  s <- sort.int(logt[event > 0], method = method)
  m <- length(s)
  last <- c(which(s[-1L] != s[-m]), m)
  u <- s[last]
  d <- diff(c(0L, last))
  exited_before <- findInterval(u, sort.int(logt, method = method), left.open = TRUE)
  # Without delayed entry every row entered before every event time.
  entered_before <- if (all(logt0 == -Inf)) length(logt0) else {
    findInterval(u, sort.int(logt0, method = method), left.open = TRUE)
  }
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
  # Called with one of the two types, or the default (the first).
  type <- type[1L]
  na <- thin_cumhaz(na)
  eta <- rp_link(scale)$eta_of_cumhaz(na$H)
  ok <- is.finite(eta)
  df <- spline_df(kind, knots)
  beta <- numeric(p)
  if (type == "spline" && sum(ok) > df + 1L) {
    B <- cbind(1, spline_basis(kind, na$u[ok], knots))
    cf <- wls_coef(B, eta[ok], na$d[ok])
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
    slope <- wls_coef(cbind(1, line(na$u[ok])), eta[ok], na$d[ok])[2L] * unit
  }
  # A slope of 1 is the exponential model on the hazard scale.
  if (!is.finite(slope) || slope <= 0.05) slope <- 1
  w <- na$d[ok] / sum(na$d[ok])
  beta[1L] <- if (any(ok)) sum(w * (eta[ok] - slope / unit * line(na$u[ok]))) else
    -mean(na$u)
  beta[seq_len(if (cure) df else 1L) + 1L] <- slope / unit
  beta
}

# The coefficients of the weighted least-squares fit of y on the columns of
# x (weights w > 0) as stats::lm.wfit() computes them, NA for aliased
# columns: the same QR decomposition (through stats::.lm.fit()), without
# the residuals, effects and names lm.wfit() adds.
wls_coef <- function(x, y, w) {
  s <- sqrt(w)
  z <- stats::.lm.fit(x * s, y * s)
  cf <- z$coefficients
  p <- ncol(x)
  if (z$rank < p) cf[(z$rank + 1L):p] <- NA
  if (z$pivoted) cf[z$pivot] <- cf
  cf
}

# Integrals over time and roots in log time: the quadrature behind
# restricted means (and every other integral of a prediction over time),
# and the root search behind quantiles.

# --- quadrature -----------------------------------------------------------------

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch).
gauss_legendre <- function(k) {
  i <- seq_len(k - 1L)
  b <- i / sqrt(4 * i^2 - 1)
  J <- matrix(0, k, k)
  J[cbind(i, i + 1L)] <- b
  J[cbind(i + 1L, i)] <- b
  e <- eigen(J, symmetric = TRUE)
  ord <- order(e$values)
  list(x = e$values[ord], w = 2 * e$vectors[1L, ord]^2)
}

# The 16-point rule every integral uses.
gl16 <- gauss_legendre(16L)

# Nodes and weights for integrals over time, taken in log time,
# int_a^b f(t) dt = int f(e^u) e^u du, one row per integral (m rows): from
# exp(log_lower) to exp(log_upper), where log_lower = -Inf means from 0.
#
# The range is cut at the knots (where the spline changes its cubic) and
# each piece into panels of width at most `width`, each with the rule `gl`.
# Below the lowest knot the linear predictor is linear in log time and an
# integrand bounded by 1 falls off like e^u, so an integral from 0 gets
# panels that double in width downwards from the lower of the lowest knot
# and `fine_from` (default log_upper), `start`, to `depth` log units below
# it: everything below adds at most e^(start - depth), e^-depth of the
# integral up to the lowest knot (or to the horizon, when that is lower),
# however far beyond the knots the horizon is. What is left below the last
# node, (0, e^tail), is the caller's to add: `tail` is its log upper end
# (NA for a row with a finite lower limit, which has none).
#
# Every row gets the same number of nodes (pieces outside a row's range
# have width and weight 0), so rows with different limits are integrated
# together. A piece is cut into as many panels as the widest row needs;
# with `own` each row cuts it into as many as it needs itself (the other
# panels of width 0 at its end), so that its nodes do not depend on the
# other rows. Returns the nodes `u` and the weights `w` (m x nodes; e^u is
# already in w), each node's panel start `a` and width `h`, and `tail`.
log_time_nodes <- function(log_upper, knots, log_lower = rep(-Inf, length(log_upper)),
                           fine_from = log_upper, gl = gl16, depth = 20,
                           width = 1.5, own = FALSE) {
  m <- length(log_upper)
  from0 <- is.infinite(log_lower)
  start <- ifelse(from0, pmin(min(knots), fine_from), log_lower)
  bottom <- ifelse(from0, start - depth, start)
  inner <- vapply(knots, function(k) pmin(pmax(k, start), log_upper), numeric(m))
  B <- cbind(start, matrix(inner, m), log_upper)
  # Doubling panels below `start`, as many as the deepest row needs.
  span <- max(c(start - bottom, 0))
  ngeo <- if (span > 0) max(1L, ceiling(log2(span / width + 1) - 1e-12)) else 0L
  if (ngeo) {
    geo <- vapply(ngeo:1, function(j) pmax(start - width * (2^j - 1), bottom),
                  numeric(m))
    B <- cbind(matrix(geo, m), B)
  }
  W <- B[, -1L, drop = FALSE] - B[, -ncol(B), drop = FALSE]
  fine <- W[, seq_len(ncol(W)) > ngeo, drop = FALSE]
  npan <- c(rep(1L, ngeo), pmax(1L, ceiling(apply(fine, 2L, max) / width - 1e-12)))
  cols <- rep(seq_along(npan), npan)
  within <- sequence(npan) - 1L
  if (own) {
    np <- cbind(matrix(1, m, ngeo), pmax(ceiling(fine / width - 1e-12), 1))[, cols,
                                                                          drop = FALSE]
    slot <- matrix(within, m, length(cols), byrow = TRUE)
    used <- slot < np
    H <- ifelse(used, W[, cols, drop = FALSE] / np, 0)
    A <- B[, cols, drop = FALSE] + ifelse(used, H * slot, W[, cols, drop = FALSE])
  } else {
    H <- W[, cols, drop = FALSE] / rep(npan[cols], each = m)
    A <- B[, cols, drop = FALSE] + H * rep(within, each = m)
  }
  nk <- length(gl$x)
  idx <- rep(seq_len(ncol(A)), each = nk)
  a <- A[, idx, drop = FALSE]
  h <- H[, idx, drop = FALSE]
  u <- a + h * rep(rep((gl$x + 1) / 2, ncol(A)), each = m)
  w <- h * rep(rep(gl$w / 2, ncol(A)), each = m) * exp(u)
  list(u = u, w = w, a = a, h = h, tail = ifelse(from0, bottom, NA_real_))
}

# One set of nodes for integrals from 0 to each of several horizons tau,
# as rp_standardise() needs: the nodes of the largest horizon, with their
# fine panels from the smallest (or the lowest knot) and the doubling
# panels below it. A horizon that falls inside a panel takes the integral,
# up to the horizon, of the polynomial that interpolates the integrand at
# the panel's nodes (exact for degree 15 with 16 nodes), so the number of
# nodes does not grow with the number of horizons. Returns the nodes `u`
# (the first is the tail point) and `W` (nodes x horizons), with
# int_0^tau_j f(t) dt ~ sum_i W[i, j] f(exp(u_i)) (f taken as constant
# below the tail point).
horizon_nodes <- function(tau, knots, gl = gl16) {
  lt <- log(tau)
  nodes <- log_time_nodes(max(lt), knots, fine_from = min(lt), gl = gl)
  u <- as.vector(nodes$u)
  a <- as.vector(nodes$a)
  h <- as.vector(nodes$h)
  full <- as.vector(nodes$w)
  pos <- rep_len(seq_along(gl$x), length(u))
  W <- matrix(0, length(u), length(lt))
  for (j in seq_along(lt)) {
    # Panel ends are sums of widths: within rounding of a horizon counts
    # as reaching it.
    eps <- 1e-12 * max(1, abs(lt[j]))
    below <- a + h <= lt[j] + eps
    W[below, j] <- full[below]
    inside <- which(!below & a < lt[j] - eps)
    if (length(inside)) {
      x <- 2 * (lt[j] - a[inside[1L]]) / h[inside[1L]] - 1
      W[inside, j] <- h[inside] / 2 * gauss_legendre_partial(gl, x)[pos[inside]] *
        exp(u[inside])
    }
  }
  keep <- rowSums(W != 0) > 0
  list(u = c(nodes$tail, u[keep]),
       W = rbind(exp(nodes$tail), W[keep, , drop = FALSE]))
}

# Integrals from -1 to each x of the Lagrange polynomials through the nodes
# of the Gauss-Legendre rule gl (length(x) x k): weights that integrate the
# interpolating polynomial over [-1, x]. In the Legendre basis, l_k(s) =
# w_k sum_{m < k} (2m + 1)/2 P_m(x_k) P_m(s) (Gauss-Legendre integrates
# the products exactly), and the integral of P_m from -1 to x is
# (P_{m+1}(x) - P_{m-1}(x)) / (2m + 1) for m >= 1.
gauss_legendre_partial <- function(gl, x) {
  k <- length(gl$x)
  Pn <- legendre_table(gl$x, k - 1L)
  Px <- legendre_table(x, k)
  I <- cbind((x + 1) / 2, (Px[, 3:(k + 1L), drop = FALSE] -
                             Px[, 1:(k - 1L), drop = FALSE]) / 2)
  (I %*% t(Pn)) * rep(gl$w, each = length(x))
}

# P_0, ..., P_m at x (length(x) x (m + 1)), by Bonnet's recursion.
legendre_table <- function(x, m) {
  P <- matrix(1, length(x), m + 1L)
  if (m >= 1L) P[, 2L] <- x
  for (j in seq_len(m - 1L) + 1L) {
    P[, j + 1L] <- ((2 * j - 1) * x * P[, j] - (j - 1) * P[, j - 1L]) / j
  }
  P
}

# --- roots ------------------------------------------------------------------------

# How far beyond the boundary knots (in log time) a root is looked for.
root_reach <- c(1, 2, 4, 8, 16, 32, 50)

# Roots in log time of m increasing functions: gap(u, rows) evaluates
# those of `rows` at u, slope(u, rows) their derivatives. Each is bracketed
# between kmin - d and kmax + d for the first d of root_reach at which the
# sign changes, then solved by Newton steps that stay inside the bracket
# (its ends included), bisecting where a step would leave it. A row stops
# when it hits its root exactly or its step is below 1e-12 relative, and
# keeps its last iterate. Returns the roots (NA where there is no sign
# change within 50 log units of the boundary knots).
log_time_roots <- function(gap, slope, m, kmin, kmax, iter_max = 100L) {
  lo <- rep(kmin - root_reach[1L], m)
  hi <- rep(kmax + root_reach[1L], m)
  all_rows <- seq_len(m)
  f_lo <- gap(lo, all_rows)
  f_hi <- gap(hi, all_rows)
  for (d in root_reach[-1L]) {
    wl <- which(f_lo > 0)
    wh <- which(f_hi < 0)
    if (!length(wl) && !length(wh)) break
    if (length(wl)) {
      lo[wl] <- kmin - d
      f_lo[wl] <- gap(lo[wl], wl)
    }
    if (length(wh)) {
      hi[wh] <- kmax + d
      f_hi[wh] <- gap(hi[wh], wh)
    }
  }
  found <- which(f_lo <= 0 & f_hi >= 0)
  u <- rep(NA_real_, m)
  if (length(found)) {
    u[found] <- bracketed_newton(function(x, r) gap(x, found[r]),
                                 function(x, r) slope(x, found[r]),
                                 lo[found], hi[found], iter_max)
  }
  u
}

bracketed_newton <- function(f, d, a, b, iter_max) {
  x <- (a + b) / 2
  active <- seq_along(x)
  for (iter in seq_len(iter_max)) {
    if (!length(active)) break
    xa <- x[active]
    fx <- f(xa, active)
    root <- fx == 0
    a[active] <- ifelse(fx < 0, xa, a[active])
    b[active] <- ifelse(fx > 0, xa, b[active])
    newton <- xa - fx / d(xa, active)
    inside <- is.finite(newton) & newton >= a[active] & newton <= b[active]
    x_new <- ifelse(root, xa, ifelse(inside, newton, (a[active] + b[active]) / 2))
    x[active] <- x_new
    done <- root | abs(x_new - xa) < 1e-12 * pmax(1, abs(xa)) |
      (b[active] - a[active]) < 1e-13
    active <- active[!done]
  }
  x
}

# The warnings of a quantile search: times that were not found, and times
# beyond the last event time, where the spline is extrapolated.
quantile_warnings <- function(q, last_event, what = "quantiles", cure = FALSE) {
  missing <- sum(is.na(q))
  if (missing) {
    warning(sprintf(paste0("For %d of %d %s no time with the requested ",
                           "survival was found within e^50 of the boundary ",
                           "knots; they are NA.%s"), missing, length(q), what,
                    if (cure) paste0(" In a cure model survival levels off at ",
                                     "the cure proportion, and never falls to ",
                                     "1 - p below it.") else ""),
            call. = FALSE)
  }
  beyond <- sum(q > last_event, na.rm = TRUE)
  if (beyond) {
    warning(sprintf(paste0("%d of %d %s lie beyond the last event time (%s): ",
                           "they extrapolate the spline beyond the data and ",
                           "are not supported by them."), beyond, length(q), what,
                    format(last_event, digits = 4)), call. = FALSE)
  }
  invisible(q)
}

# Per-row predictions and their gradients in the coefficients.
#
# Everything here is a function of the linear predictor eta = X beta and
# its derivative in log time eta' = dX beta, with X and dX the design rows
# that rp_design() builds from the fit's descriptor at covariate rows Z and
# log times. Row i of Z goes with element i of the log times, horizons or
# probabilities. Each quantity comes back as
#   fit    the estimate,
#   G      its gradient in beta (m x p; NULL unless asked for),
#   dlog   the gradient of log(fit), where fit is positive (NULL for "lp",
#          and for "rmst", whose callers form G / fit where they need it),
#   g      the estimate on the scale of its interval, computed directly
#          where that is more accurate than from fit (log H for survival),
#   trans  that scale, for interval_table().
# `logs`, when given, conditions on survival to exp(logs) (-Inf for rows
# without such a condition): S(t | T > s) = S(t) / S(s). `link` is the
# fit's scale, or the marginal survival of a frailty model (frailty_link()),
# whose parameter, the log frailty variance, adds a last column to every
# gradient.

# Design rows, eta and the link parts at covariate rows Z and log times
# logt; with `deriv`, also dX and eta'.
rp_evaluate <- function(object, Z, logt, deriv = FALSE, link = rp_link(object$scale)) {
  basis <- object$basis
  beta <- object$coefficients
  X <- rp_design(basis, logt, Z)
  out <- list(X = X, eta = as.vector(X %*% beta))
  out$L <- link_parts(out$eta, link)
  if (deriv) {
    out$dX <- rp_design(basis, logt, Z, deriv = TRUE)
    out$deta <- as.vector(out$dX %*% beta)
  }
  out
}

# A gradient in beta with, for a link with a parameter, the column of its
# derivative `dpar` in it.
with_par <- function(G, dpar) if (is.null(dpar)) G else cbind(G, dpar)

# The number of parameters of the gradients: the coefficients, and the
# link's parameter if it has one.
n_par <- function(object, link) length(object$coefficients) + !is.null(link$par)

# H(s) and its gradient dH/deta(s) X(s) at the conditioning times; zero
# for rows without one.
start_parts <- function(object, Z, logs, gradient, link = rp_link(object$scale)) {
  m <- nrow(Z)
  out <- list(H = numeric(m), G = if (gradient) matrix(0, m, n_par(object, link)))
  delayed <- which(is.finite(logs))
  if (length(delayed)) {
    ev <- rp_evaluate(object, Z[delayed, , drop = FALSE], logs[delayed], link = link)
    out$H[delayed] <- ev$L$H
    if (gradient) out$G[delayed, ] <- with_par(ev$X * ev$L$dH, ev$L$dH_dpar)
  }
  out
}

# "surv", "cumhaz", "hazard", "density" or "lp" at log times logt.
row_pointwise <- function(object, type, Z, logt, logs = NULL, gradient = TRUE,
                          link = rp_link(object$scale)) {
  own <- rp_family_of(object)$pointwise
  if (!is.null(own)) return(own(object, type, Z, logt, logs, gradient))
  ev <- rp_evaluate(object, Z, logt, deriv = type %in% c("hazard", "density"), link)
  L <- ev$L
  if (type == "lp") {
    G <- if (gradient) with_par(ev$X, if (!is.null(link$par)) 0 * ev$eta)
    return(list(fit = ev$eta, G = G, g = ev$eta, trans = "identity"))
  }
  conditional <- !is.null(logs) && type != "hazard"
  s <- if (conditional) start_parts(object, Z, logs, gradient, link) else list(H = 0, G = 0)
  switch(type,
    surv = , cumhaz = {
      Hc <- pmax(L$H - s$H, 0)
      g <- if (conditional) log(Hc) else L$logH
      dH <- if (gradient) with_par(ev$X * L$dH, L$dH_dpar) - s$G
      if (type == "surv") {
        fit <- exp(-Hc)
        dlog <- if (gradient) -dH
        trans <- "cloglog"
      } else {
        fit <- Hc
        dlog <- if (gradient) dH / Hc
        trans <- "log"
      }
    },
    hazard = , density = {
      h <- ev$deta * exp(-logt) * L$dH
      fit <- if (type == "hazard") h else h * exp(s$H - L$H)
      g <- log(fit)
      dlog <- if (gradient) {
        density <- type == "density"
        with_par(ev$dX / ev$deta + ev$X * (L$dlog_dH - if (density) L$dH else 0),
                 if (!is.null(link$par)) L$dlog_dH_dpar - if (density) L$dH_dpar else 0) +
          if (density) s$G else 0
      }
      trans <- "log"
    })
  # At t = s the design rows of t and s are the same, so a conditional
  # survival or cumulative hazard there has the gradient 0 exactly.
  G <- if (gradient) (if (type == "cumhaz") dH else dlog * fit)
  cure_flat(object, type, logt, list(fit = fit, G = G, dlog = dlog, g = g, trans = trans))
}

# Restricted mean survival to the horizons exp(log_tau), from 0 or, given
# survival to exp(logs), from there: int_s^tau S(t) / S(s) dt, by the
# quadrature of log_time_nodes(); below its last node S is taken as
# constant. The panels (laid out for all the rows together, as
# log_time_nodes() lays them out) and their nodes are formed and summed row
# by row in compiled code, threaded over rows (src/row_rmst.cpp), where the
# spline is the restricted cubic one and the link has no parameter;
# otherwise in R, the nodes of all rows together in chunks of about 2e5
# design rows.
row_rmst <- function(object, Z, log_tau, logs = NULL, gradient = TRUE,
                     link = rp_link(object$scale)) {
  own <- rp_family_of(object)$rmst
  if (!is.null(own)) return(own(object, Z, log_tau, logs, gradient))
  m <- length(log_tau)
  lower <- if (is.null(logs)) rep(-Inf, m) else logs
  compiled <- is.null(link$par) && identical(object$basis$spline %||% "rcs", "rcs")
  r <- if (compiled) row_rmst_sums(object, Z, log_tau, lower, gradient) else
    row_rmst_link(object, Z, log_tau, lower, gradient, link)
  area <- r$area
  G <- if (gradient) r$G
  if (!is.null(logs)) {
    # Divided by S(s) = exp(-H(s)), whose gradient adds G(s) times the mean.
    s <- start_parts(object, Z, logs, gradient, link)
    fit <- area * exp(s$H)
    if (gradient) G <- (G + s$G * area) * exp(s$H)
  } else fit <- area
  list(fit = fit, G = G, dlog = NULL, g = log(fit), trans = "log")
}

# row_rmst_sums() in R, for any link and spline.
row_rmst_link <- function(object, Z, upper, lower, gradient, link) {
  node_areas(object, Z, upper, lower, gradient, n_par(object, link), function(Zr, u, wt) {
    ev <- rp_evaluate(object, Zr, u, link = link)
    wS <- wt * ev$L$S
    # dS/dbeta = -S dH/deta X.
    list(wS = wS, wG = if (gradient) {
      -with_par(ev$X * (wS * ev$L$dH), if (!is.null(link$par)) wS * ev$L$dH_dpar)
    })
  })
}

# For each row of Z, the integral of S over log time from `lower` (-Inf:
# from 0, with the tail below the last node) to `upper` by the nodes of
# log_time_nodes(), and with `gradient` its gradient (m x P). The nodes of
# all rows are evaluated together, in chunks of about 2e5 design rows, in
# node-major order (element (i, node) of a chunk at i + nr (node - 1)):
# `surv(Zr, u, wt)` gives there the weighted survival wS = wt S and, with
# `gradient`, the weighted rows of its gradient wG.
node_areas <- function(object, Z, upper, lower, gradient, P, surv) {
  m <- length(upper)
  nodes <- log_time_nodes(upper, fit_knots(object), lower)
  from0 <- !is.na(nodes$tail)
  U <- cbind(nodes$u, ifelse(from0, nodes$tail, 0))
  Wt <- cbind(nodes$w, ifelse(from0, exp(nodes$tail), 0))
  nn <- ncol(U)
  area <- numeric(m)
  G <- if (gradient) matrix(0, m, P)
  chunk <- max(1L, floor(2e5 / nn))
  for (first in seq(1L, m, by = chunk)) {
    rows <- first:min(m, first + chunk - 1L)
    ev <- surv(Z[rep(rows, times = nn), , drop = FALSE], as.vector(U[rows, , drop = FALSE]),
               as.vector(Wt[rows, , drop = FALSE]))
    grp <- rep(seq_along(rows), times = nn)
    area[rows] <- rowsum(ev$wS, grp, reorder = TRUE)[, 1L]
    if (gradient) G[rows, ] <- rowsum(ev$wG, grp, reorder = TRUE)
  }
  list(area = area, G = G)
}

# For each row of Z, the integral of S over log time from `lower` (-Inf:
# from 0, with the tail below the last node) to `upper`, sum w S over the
# nodes of log_time_nodes(upper, fit_knots(object), lower), and with
# `gradient` its gradient -sum w q X (m x p). The compiled routine
# evaluates the design at each node itself: it takes the coefficients in
# the column order of rp_basis() (intercept, baseline spline, covariates,
# time-varying effects in the order of tvc_knots).
row_rmst_sums <- function(object, Z, upper, lower, gradient, depth = 20, width = 1.5) {
  basis <- object$basis
  tv <- basis_tvc(basis)
  storage.mode(Z) <- "double"
  .Call("_tavrel_rp_row_rmst_cpp", Z, as.double(object$coefficients),
        as.double(basis$knots), match(tv, basis$covariates) - 1L,
        unname(lapply(basis$tvc_knots[tv], as.double)), as.double(upper),
        as.double(lower), as.double(fit_knots(object)), depth, width,
        (gl16$x + 1) / 2, gl16$w / 2, scale_code(object$scale), gradient,
        PACKAGE = "tavrel")
}

# Survival-time quantiles: the time t_p with S(t_p) = 1 - p, or, given
# survival to s, with S(t_p) / S(s) = 1 - p (counted from 0), which is the
# unconditional quantile of 1 - (1 - p) S(s). The root of eta(log t) =
# eta_of_failure(p) in log t has the gradient -(X(t_p) - d target) /
# eta'(t_p) by the implicit-function theorem, where the target moves with
# H(s): d target / d beta = dH/deta(s) X(s) / dH/deta(target). Quantiles
# not found are NA.
row_quantile <- function(object, Z, p, logs = NULL, gradient = TRUE,
                         link = rp_link(object$scale)) {
  own <- rp_family_of(object)$quantile
  if (!is.null(own)) return(own(object, Z, p, logs, gradient))
  s <- if (!is.null(logs)) start_parts(object, Z, logs, gradient, link)
  if (!is.null(s)) p <- -expm1(log1p(-p) - s$H)   # accurate for small p
  target <- link$eta_of_failure(p)
  beta <- object$coefficients
  basis <- object$basis
  k <- object$knots
  at <- function(u, rows, deriv = FALSE) {
    as.vector(rp_design(basis, u, Z[rows, , drop = FALSE], deriv = deriv) %*% beta)
  }
  u <- log_time_roots(function(x, rows) at(x, rows) - target[rows],
                      function(x, rows) at(x, rows, deriv = TRUE),
                      length(p), k[1L], k[length(k)])
  fit <- exp(u)
  G <- NULL
  if (gradient) {
    G <- matrix(NA_real_, length(p), n_par(object, link))
    ok <- which(!is.na(u))
    if (length(ok)) {
      ev <- rp_evaluate(object, Z[ok, , drop = FALSE], u[ok], deriv = TRUE, link = link)
      dtarget <- quantile_target_gradient(object, link, target[ok], s, ok)
      # d t / d beta = t d log t / d beta.
      G[ok, ] <- -(with_par(ev$X, if (!is.null(link$par)) 0 * ok) - dtarget) /
        ev$deta * fit[ok]
    }
  }
  list(fit = fit, G = G, dlog = if (gradient) G / fit, g = u, trans = "log")
}

# The gradient of the target eta* of a quantile, H(eta*) = -log(1 - p) +
# H(s): with a condition on survival to s it moves with H(s), and with a
# link parameter with the link: d eta* = (dH(s) - dH/dpar(eta*)) /
# dH/deta(eta*).
quantile_target_gradient <- function(object, link, target, s, ok) {
  if (is.null(s) && is.null(link$par)) return(0)
  P <- n_par(object, link)
  moves <- if (!is.null(s)) s$G[ok, , drop = FALSE] else matrix(0, length(ok), P)
  L <- link_parts(target, link)
  if (!is.null(link$par)) moves[, P] <- moves[, P] - L$dH_dpar
  moves / L$dH
}

# All knots of the fit, baseline and time-varying, sorted: where the
# integrands of the quadrature change their cubic.
fit_knots <- function(object) {
  sort(unique(c(object$knots, unlist(object$tvc_knots))))
}

# The last event time of the fitted data, beyond which predictions
# extrapolate the spline.
last_event_time <- function(object) {
  object$last_event %||% {
    y <- fit_response_parts(object)
    max(y$stop[y$status > 0])
  }
}

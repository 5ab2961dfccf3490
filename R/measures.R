# The measures of relative survival that cancer registries report, per row
# (predict()) and averaged over a population (rp_standardise()): expected
# and all-cause survival, the crude probabilities of death from the disease
# and from other causes, and life expectancies with and without the
# disease.
#
# With S*(t) = exp(-L*(t)) a row's expected survival from its life table
# (the walk of ratetable_hazards() through the table's cells, h* = dL*/dt
# the table's rate), R(t) the model's net survival, lambda(t) its excess
# hazard and f = R lambda its net density (for cure models as
# measure-family.R takes them from each kind of fit):
#   expected          S*(t)
#   allcause          S*(t) R(t)
#   crude_disease     int_0^t S*(u) f(u) du
#   crude_other       int_0^t S*(u) R(u) h*(u) du = 1 - S*R(t) - crude_disease,
#                     since d(S*R)/du = -S*R (h* + lambda): only the disease
#                     integral is taken numerically, and its integrand is
#                     continuous (S* has kinks at the table's cell boundaries,
#                     h* has jumps there);
#   lifeexp           int_t^T S*(u) R(u) du / (S*(t) R(t))
#   lifeexp_expected  int_t^T S*(u) du / S*(t)
#   lel               lifeexp_expected - lifeexp, the loss in life expectancy,
# with T the time at which the row reaches the end of the table's ages
# (rt_age_horizon()). Given survival to s (predict(start = )), the
# probabilities are those of the people alive at s: S*(t)/S*(s),
# S*R(t)/S*R(s) and the integrals from s divided by S*R(s).
#
# The integrals use the layer's quadrature in log time (log_time_nodes(),
# horizon_nodes(); each row's nodes from its own limits). S* has a kink at
# each boundary of the table's cells (the rate jumps there), which a Gauss
# panel that straddles it integrates only to an error of order (panel
# width / nodes)^2: a few 1e-6 in a probability and up to 3e-4 relative in
# a life expectancy for tables of one-year cells. So the nodes of each row
# (the rows' measures, and in rp_standardise() the oldest rows and the long
# rows beyond the last knot) have their panels split at the times the row
# enters a new cell (split_nodes()), each piece with a rule of its own, and
# agree with the integral taken cell by cell to about 4e-10 (see the
# tests). The nodes that rp_standardise() shares between all rows up to
# the last knot cannot follow each row's cells and keep that error,
# averaged over the rows (about 1e-6 in a probability and 2e-5 relative in
# a life expectancy on the tests' population of 300). Gradients in the
# coefficients are exact derivatives of those sums; the life table is
# taken as known, so "expected" and "lifeexp_expected" have no standard
# error.

measure_types <- c("expected", "allcause", "crude_disease", "crude_other",
                   "lifeexp", "lifeexp_expected", "lel")

# Types measured from `times` on, which may be 0 (at diagnosis).
lifeexp_types <- c("lifeexp", "lifeexp_expected", "lel")

# Types that do not depend on the model.
table_only_types <- c("expected", "lifeexp_expected")

# The scale of each measure's confidence interval.
measure_trans <- function(type) {
  switch(type, expected = , allcause = "cloglog",
         crude_disease = , crude_other = "logit", "identity")
}

# --- the life table of a prediction ---------------------------------------------

# The life table, rmap expressions and scale of the measures of a fit: those
# kept by a fit with a life table, or given to the call (`ratetable`, the
# unevaluated `rmap`, `scale`; NULL when not given). `own` is TRUE when the
# fit's own mapped values of its rows can be used.
measure_life <- function(object, type, ratetable = NULL, rmap = NULL, scale = NULL) {
  if (!type %in% table_only_types && !isTRUE(object$relative)) {
    stop(sprintf(paste0('type = "%s" is a measure of relative survival and needs an ',
                        "excess-hazard fit (one with `bhazard` or `ratetable`); this ",
                        "fit is of all-cause survival."), type), call. = FALSE)
  }
  tab <- ratetable %||% object$ratetable
  if (is.null(tab)) {
    stop(sprintf(paste0('type = "%s" needs a life table: fit with `ratetable` and ',
                        "`rmap`, or give `ratetable` and `rmap` here for a fit with ",
                        "`bhazard`."), type), call. = FALSE)
  }
  rt <- rt_table(tab)
  if (!is.null(scale)) check_positive(scale, "ratetable_scale")
  own <- is.null(ratetable) && is.null(rmap) && !is.null(object$rmap)
  exprs <- if (!is.null(rmap)) {
    rmap_expressions(rmap, rt)
  } else if (is.null(ratetable) || !is.null(object$rmap)) {
    rmap_expressions(object$rmap, rt)
  } else rmap_expressions(NULL, rt)
  list(rt = rt, rmap = exprs, own = own,
       scale = as.double(scale %||% object$ratetable_scale %||% 365.241),
       env = if (!is.null(rmap) || is.null(object$terms)) NULL else
         environment(object$terms))
}

# The table coordinates (rt_coords()) of the rows of `data` (NULL: the
# fitted rows), with the variables of the one-row data frame `level` set
# (NULL: none). `env` is where variables that are not in the data are
# looked up.
measure_coords <- function(object, life, data = NULL, level = NULL, env = parent.frame(),
                           warn = TRUE) {
  env <- life$env %||% env
  sets_rmap <- length(level) && any(names(level) %in% rmap_variables(life$rmap))
  if (is.null(data)) {
    if (life$own && !sets_rmap) return(rt_coords(life$rt, object$rmap_data, warn = FALSE))
    data <- fitted_frame(object, "A measure of the fitted rows")
    values <- tryCatch(
      rmap_values(life$rmap, if (sets_rmap) set_at(data, level, object$xlevels) else data,
                  env, what = "The model frame"),
      error = function(e) {
        stop(sprintf(paste0("The life table's `rmap` (%s) could not be evaluated in the ",
                            "fitted rows (%s). Give `newdata` with the variables that ",
                            "`rmap` uses."), rmap_text(life$rmap), conditionMessage(e)),
             call. = FALSE)
      })
  } else {
    if (sets_rmap) data <- set_at(data, level, object$xlevels)
    values <- rmap_values(life$rmap, data, env)
  }
  rt_coords(life$rt, values, warn = warn)
}

rmap_text <- function(exprs) {
  paste(sprintf("%s = %s", names(exprs),
                vapply(exprs, function(e) paste(deparse(e), collapse = " "), "")),
        collapse = ", ")
}

# The expected cumulative hazards of rows of `coords` at model times
# (a vector shared by the rows, or one row of times per row).
life_cumhaz <- function(life, coords, times, hazard = FALSE) {
  r <- ratetable_hazards(life$rt, coords, times, life$scale, cumhaz = TRUE,
                         hazard = hazard, threads = life$threads)
  if (hazard) r else r$cumhaz
}

# --- the linear predictor at nodes of each row ------------------------------------

# eta (and eta') of row i of Z at the log times of row i of U (r x K),
# as vectors in node-major order (element (i, n) at i + r (n - 1)), with the
# basis parts that the gradients need. No design matrix is formed: the
# covariates enter through Z beta.
node_eval <- function(object, Z, U, deriv = FALSE) {
  basis <- object$basis
  beta <- object$coefficients
  role <- basis$role
  r <- nrow(U)
  K <- ncol(U)
  u <- as.vector(U)
  lp <- if (ncol(Z)) as.vector(Z %*% beta[role == "covariate"]) else numeric(r)
  B <- rcs_basis(u, basis$knots)
  eta <- beta[role == "intercept"] + as.vector(B %*% beta[role == "spline"]) +
    rep(lp, K)
  out <- list(r = r, K = K, B = B)
  if (deriv) {
    out$dB <- rcs_basis(u, basis$knots, deriv = TRUE)
    deta <- as.vector(out$dB %*% beta[role == "spline"])
  }
  out$tvc <- list()
  for (v in basis_tvc(basis)) {
    cols <- which(basis$tvc_of == v)
    z <- Z[, match(v, basis$covariates)]
    zz <- rep(z, K)
    Bv <- rcs_basis(u, basis$tvc_knots[[v]])
    eta <- eta + zz * as.vector(Bv %*% beta[cols])
    tv <- list(cols = cols, z = z, B = Bv)
    if (deriv) {
      tv$dB <- rcs_basis(u, basis$tvc_knots[[v]], deriv = TRUE)
      deta <- deta + zz * as.vector(tv$dB %*% beta[cols])
    }
    out$tvc[[v]] <- tv
  }
  out$eta <- eta
  if (deriv) out$deta <- deta
  out$Z <- Z
  out
}

# Per-row gradients sum_n C[i, n] X_i(u_in) + D[i, n] dX_i(u_in) (r x p)
# for the coefficients C and D (node-major vectors as in node_eval(); D =
# NULL for none), from the basis parts of `ne`.
node_gradient <- function(object, ne, C, D = NULL) {
  basis <- object$basis
  role <- basis$role
  r <- ne$r
  K <- ne$K
  rs <- function(v) rowSums(matrix(v, r, K))
  G <- matrix(0, r, length(role))
  total <- rs(C)
  G[, role == "intercept"] <- total
  sp <- which(role == "spline")
  for (l in seq_along(sp)) {
    G[, sp[l]] <- rs(C * ne$B[, l]) + if (!is.null(D)) rs(D * ne$dB[, l]) else 0
  }
  if (any(role == "covariate")) G[, role == "covariate"] <- ne$Z * total
  for (tv in ne$tvc) {
    for (l in seq_along(tv$cols)) {
      G[, tv$cols[l]] <- tv$z * (rs(C * tv$B[, l]) +
                                   if (!is.null(D)) rs(D * tv$dB[, l]) else 0)
    }
  }
  G
}

# The excess cumulative hazard H = -log R at a log time per row (finite)
# and, with gradient, its gradient, from the fit's family (net_family()).
row_cumhaz <- function(object, Z, logt, gradient) {
  net_family(object)$cumhaz(object, Z, logt, gradient)
}

# --- per-row measures (the layer's row_* functions) --------------------------------

# One measure at matched rows of Z and times `at` (for the life
# expectancies the times from which they are measured); `logs` the log
# start times or NULL; `life` the table with `coords`, one row per row of
# Z. Returns list(fit, G, dlog, g, trans).
row_measure <- function(object, type, Z, at, logs, gradient, life, rows = NULL) {
  switch(type,
    expected = row_expected(object, Z, at, logs, gradient, life),
    allcause = row_allcause(object, Z, at, logs, gradient, life),
    crude_disease = , crude_other = row_crude(object, type, Z, at, logs, gradient, life),
    row_lifeexp(object, type, Z, at, gradient, life, rows))
}

# L*(t) - L*(s): the expected cumulative hazard from the start (0 without
# one).
expected_increment <- function(life, at, logs) {
  m <- length(at)
  pair <- function(t) {
    out <- numeric(m)
    ok <- which(t > 0)
    if (length(ok)) {
      out[ok] <- life_cumhaz(life, life$coords[ok, , drop = FALSE],
                             matrix(t[ok], ncol = 1L))[, 1L]
    }
    out
  }
  d <- pair(at)
  if (!is.null(logs)) d <- d - pair(exp(logs))
  pmax(d, 0)
}

row_expected <- function(object, Z, at, logs, gradient, life) {
  d <- expected_increment(life, at, logs)
  G <- if (gradient) matrix(0, length(at), length(object$coefficients))
  list(fit = exp(-d), G = G, dlog = G, g = log(d), trans = "cloglog")
}

# All-cause survival exp(-(L* + H)) from the start, with H the excess
# cumulative hazard; its gradient is that of the net survival.
row_allcause <- function(object, Z, at, logs, gradient, life) {
  parts <- allcause_parts(object, Z, at, logs, gradient, life)
  fit <- exp(-parts$total)
  list(fit = fit, G = if (gradient) -parts$dH * fit, dlog = if (gradient) -parts$dH,
       g = log(parts$total), trans = "cloglog")
}

# The total cumulative hazard L* + H from the start to `at` and the
# gradient dH of its model part.
allcause_parts <- function(object, Z, at, logs, gradient, life) {
  now <- row_cumhaz(object, Z, log(at), gradient)
  s <- if (!is.null(logs)) net_start(object, Z, logs, gradient) else list(H = 0, G = 0)
  total <- pmax(expected_increment(life, at, logs) + now$H - s$H, 0)
  list(total = total, dH = if (gradient) now$G - s$G)
}

# The crude probabilities of death by `at`: from the disease by the
# quadrature of int S* f, from other causes as the rest of 1 - S*R.
row_crude <- function(object, type, Z, at, logs, gradient, life) {
  m <- length(at)
  lower <- if (is.null(logs)) rep(-Inf, m) else logs
  disease <- node_integral(object, Z, log(at), lower, life, "density", gradient)
  # Given survival to s: divided by S*(s) R(s).
  s <- if (!is.null(logs)) net_start(object, Z, logs, gradient) else list(H = 0, G = 0)
  if (!is.null(logs)) {
    scale <- exp(s$H + expected_increment(life, exp(logs), NULL))
    if (gradient) disease$G <- (disease$G + disease$value * s$G) * scale
    disease$value <- disease$value * scale
  }
  fit <- disease$value
  G <- disease$G
  if (type == "crude_other") {
    parts <- allcause_parts(object, Z, at, logs, gradient, life)
    # 1 - S*R without the cancellation of 1 - exp(-x) for small x.
    fit <- -expm1(-parts$total) - disease$value
    if (gradient) G <- parts$dH * exp(-parts$total) - disease$G
  }
  list(fit = fit, G = G, dlog = if (gradient) G / fit, g = stats::qlogis(fit),
       trans = "logit")
}

# Life expectancies from `at` (0 for none) to the end of the table's ages,
# given survival to `at`: the patients' (all-cause), the population's, and
# the loss. Rows already past the end of the table at `at` have 0. `rows`
# (or NULL: each point its own) says which points are times of the same
# row, whose integrals share one set of nodes (lifeexp_integrals()).
row_lifeexp <- function(object, type, Z, at, gradient, life, rows = NULL) {
  m <- length(at)
  p <- length(object$coefficients)
  end <- rt_age_horizon(life$rt, life$coords, life$scale)
  fit <- numeric(m)
  G <- if (gradient) matrix(0, m, p)
  ok <- which(at < end)
  if (length(ok)) {
    sub <- life
    sub$coords <- life$coords[ok, , drop = FALSE]
    Zo <- Z[ok, , drop = FALSE]
    lower <- log(at[ok])
    need_model <- type != "lifeexp_expected"
    I <- lifeexp_integrals(object, Zo, at[ok], if (is.null(rows)) ok else rows[ok],
                           end[ok], sub, need_model, gradient && need_model)
    # Divided by S*(t) (and R(t)) at the start of the integral.
    late <- at[ok] > 0
    Lt <- expected_increment(sub, at[ok], NULL)
    exp_part <- I$expected * exp(Lt)
    if (need_model) {
      Ht <- list(H = numeric(length(ok)), G = if (gradient) matrix(0, length(ok), p))
      if (any(late)) {
        h <- row_cumhaz(object, Zo[late, , drop = FALSE], lower[late], gradient)
        Ht$H[late] <- h$H
        if (gradient) Ht$G[late, ] <- h$G
      }
      fac <- exp(Lt + Ht$H)
      pat <- I$value * fac
      gpat <- if (gradient) (I$G + I$value * Ht$G) * fac
    }
    fit[ok] <- switch(type, lifeexp = pat, lifeexp_expected = exp_part,
                      lel = exp_part - pat)
    if (gradient && need_model) G[ok, ] <- if (type == "lel") -gpat else gpat
  }
  list(fit = fit, G = G, dlog = if (gradient) G / fit, g = fit, trans = "identity")
}

# The integrals from each point's time `at` to its row's end of the table
# `end` of S* R (`value`, with its gradient G when asked for; `model`
# FALSE: none) and of S* (`expected`), the points of one row (equal `key`)
# on one set of nodes: from the row's smallest time (from 0 when it is 0)
# to its end, split at its cells and at its times, each time's integral the
# pieces above it (as the oldest rows of rp_standardise() have them,
# short_prepare()). The compiled routine where the fit's design is one it
# evaluates, else (and with life$reference TRUE) the same in R; a cure fit
# takes the integrals of its link model, as node_integral() does.
lifeexp_integrals <- function(object, Z, at, key, end, life, model, gradient) {
  fam <- net_family(object)
  if (!fam$own) {
    link_integral <- function(link_model, Zm, wh, g) {
      lifeexp_integrals(link_model, Zm, at, key, end, life, wh != "expected", g)
    }
    return(net_node_integral(fam$split(object, Z), if (model) "both" else "expected",
                             gradient, link_integral))
  }
  g <- match(key, unique(key))
  ng <- max(g)
  cnt <- tabulate(g, ng)
  pos <- integer(length(g))
  pos[order(g, method = "radix")] <- sequence(cnt)
  first <- match(seq_len(ng), g)
  Zg <- Z[first, , drop = FALSE]
  co <- life$coords[first, , drop = FALSE]
  eg <- end[first]
  p <- length(object$coefficients)
  m <- length(at)
  value <- expected <- numeric(m)
  G <- if (gradient) matrix(0, m, p)
  if (!isTRUE(life$reference) && !is.null(design_table(object$basis))) {
    T <- matrix(NA_real_, ng, max(cnt))
    T[cbind(g, pos)] <- at
    cols <- function(M) lapply(seq_len(ncol(M)), function(j) M[, j])
    tmin <- do.call(pmin, c(cols(T), na.rm = TRUE))
    Tp <- T
    Tp[!is.na(Tp) & Tp <= 0] <- NA
    tpos <- do.call(pmin, c(cols(Tp), na.rm = TRUE))
    tpos[is.na(tpos)] <- Inf
    res <- measure_own_integrals(object, Zg, life, co, ifelse(tmin > 0, log(tmin), -Inf),
                                 log(eg), log(pmin(tpos, eg)), T, TRUE,
                                 if (model) "surv" else "expected", gradient = gradient)
    at_g <- cbind(g, pos)
    expected <- res$expected[at_g]
    if (model) value <- res$value[at_g]
    if (gradient) G <- res$G[g + ng * (pos - 1L), , drop = FALSE]
    return(list(value = value, expected = expected, G = G))
  }
  for (r in seq_len(ng)) {
    idx <- which(g == r)
    pre <- short_prepare(object, 1L, eg[r], at[idx], life, co[r, , drop = FALSE])
    expected[idx] <- as.vector(crossprod(pre$W, pre$Sst))
    if (!model) next
    res <- short_apply(object, Zg[r, , drop = FALSE], 1, pre, gradient)
    value[idx] <- res$value
    if (gradient) G[idx, ] <- t(res$G)
  }
  list(value = value, expected = expected, G = G)
}

# Integrals over time of one row per element of the limits (log times;
# log_lower -Inf for integrals from 0), by the quadrature of
# log_time_nodes() split at the row's cells (split_nodes()), of
#   "density"   S* f (the crude probability of death from the disease),
#   "both"      S* R (`value`) and S* (`expected`),
#   "expected"  S* alone (`expected`),
# with the gradient G of `value` (m x p) when asked for. The nodes of all
# rows are evaluated together, in chunks of about 2e5 nodes. Below the last
# node of an integral from 0, (0, e^tail), S* is taken as 1 and the model
# as R = 1 (for "both") or the whole failure probability F there (for
# "density": its integral of f).
#
# Where the fit's design is the restricted cubic spline layout that the
# compiled routine evaluates (design_table()), the integrals come from
# measure_own_integrals() on the same nodes, each row threaded and summed
# in compiled code; the vectorised R below is the reference (used for
# other designs, and with life$reference TRUE). A cure fit takes the
# integrals of its link model (net_node_integral()).
node_integral <- function(object, Z, log_upper, log_lower, life, what, gradient) {
  fam <- net_family(object)
  if (!fam$own) {
    link_integral <- function(model, Zm, wh, g) {
      node_integral(model, Zm, log_upper, log_lower, life, wh, g)
    }
    return(net_node_integral(fam$split(object, Z), what, gradient, link_integral))
  }
  if (!isTRUE(life$reference) && !is.null(design_table(object$basis))) {
    return(node_integral_own(object, Z, log_upper, log_lower, life, what, gradient))
  }
  m <- length(log_upper)
  nodes <- split_nodes(log_time_nodes(log_upper, fit_knots(object), log_lower,
                                      width = measure_width, own = TRUE),
                       life, life$coords)
  value <- expected <- numeric(m)
  G <- if (gradient && what != "expected") matrix(0, m, length(object$coefficients))
  chunk <- max(1L, floor(2e5 / (ncol(nodes$u) + 1L)))
  for (first in seq(1L, m, by = chunk)) {
    rows <- first:min(m, first + chunk - 1L)
    pre <- node_prepare(nodes, rows, life)
    expected[rows] <- pre$expected
    if (what == "expected") next
    res <- node_apply(object, Z[rows, , drop = FALSE], pre, what, gradient)
    value[rows] <- res$value
    if (gradient) G[rows, ] <- res$G
  }
  list(value = value, expected = expected, G = G)
}

# node_integral() on the compiled routine: each row's integral from its
# lower to its upper limit on the nodes log_time_nodes() lays out for it
# alone (fine panels from its upper limit, as above), the upper limit as
# the row's one time.
node_integral_own <- function(object, Z, log_upper, log_lower, life, what, gradient) {
  mode <- switch(what, density = "density", both = "surv", expected = "expected")
  model <- what != "expected"
  res <- measure_own_integrals(object, Z, life, life$coords, log_lower, log_upper,
                               log_upper, matrix(exp(log_upper), ncol = 1L), FALSE, mode,
                               gradient = gradient && model)
  list(value = res$value[, 1L], expected = res$expected[, 1L],
       G = if (gradient && model) res$G)
}

# The nodes of rows `rows` of `nodes` (from log_time_nodes()) with the
# tail point as a first node (a copy of the first node, of weight 0, where
# there is none, so that each row's times increase along the walk), the
# weights, the expected survival at the nodes (r x (K + 1)) and the integral
# of S* alone (below the tail point S* = 1).
node_prepare <- function(nodes, rows, life) {
  tl <- !is.na(nodes$tail[rows])
  tail <- nodes$tail[rows]
  U <- cbind(ifelse(tl, tail, nodes$u[rows, 1L]), nodes$u[rows, , drop = FALSE])
  Sst <- exp(-life_cumhaz(life, life$coords[rows, , drop = FALSE], exp(U)))
  wt <- as.vector(nodes$w[rows, , drop = FALSE]) * as.vector(Sst[, -1L, drop = FALSE])
  r <- length(rows)
  nn <- ncol(nodes$u)
  list(U = U, r = r, nn = nn, tl = tl, tail = tail, wt = wt, Sst_tail = Sst[, 1L],
       expected = rowSums(matrix(wt, r, nn)) + ifelse(tl, exp(tail), 0))
}

# The model part of node_integral() on prepared nodes: the integral of
# S* f ("density") or S* R ("both") of each row of Z, and its gradient.
node_apply <- function(object, Z, pre, what, gradient) {
  link <- rp_link(object$scale)
  r <- pre$r
  nn <- pre$nn
  tl <- pre$tl
  wt <- pre$wt
  ne <- node_eval(object, Z, pre$U, deriv = what == "density")
  tail_at <- seq_len(r)
  body <- r + seq_len(r * nn)
  eta <- ne$eta
  G <- NULL
  if (what == "density") {
    # f = q eta' / t; df/deta = f r, df/deta' = q / t.
    q <- link$dens(eta)
    qt <- q[body] * exp(-as.vector(pre$U[, -1L, drop = FALSE]))
    f <- qt * ne$deta[body]
    Ftail <- -expm1(-link$cumhaz(eta[tail_at]))
    value <- rowSums(matrix(wt * f, r, nn)) + ifelse(tl, pre$Sst_tail * Ftail, 0)
    if (gradient) {
      C <- c(ifelse(tl, pre$Sst_tail * q[tail_at], 0), wt * f * link$dlog_dens(eta[body]))
      D <- c(numeric(r), wt * qt)
      G <- node_gradient(object, ne, C, D)
    }
  } else {
    R <- link$surv(eta[body])
    value <- rowSums(matrix(wt * R, r, nn)) + ifelse(tl, exp(pre$tail), 0)
    if (gradient) {
      # dR/dbeta = -q X.
      C <- c(numeric(r), -wt * link$dens(eta[body]))
      G <- node_gradient(object, ne, C)
    }
  }
  list(value = value, G = G)
}

# The widest panel (in log time) of the measures' quadrature.
measure_width <- 1.5

# --- panels split at the cells of the life table ----------------------------------

# Inside a cell of the life table the rate is constant and S* is smooth,
# but at a cell boundary the rate jumps and S* has a kink, which no rule of
# polynomial degree integrates to better than about (panel / nodes)^2. So
# each panel of a row's nodes is split at the boundaries of the row's cells
# and at its times (`cut_at`), and each piece gets a rule of its own: the
# fewest nodes n (2 to 16) whose error for an integrand e^(c u) over the
# piece's width d, (n!)^4 / ((2n + 1) ((2n)!)^3) (c d)^2n relative, is
# below 1e-8, with c = 2 + lambda t the rate of change per unit of log time
# of S* (lambda t, lambda the table's rate in the piece, read at its
# midpoint, and t its end) plus an allowance for the model and e^u (against
# the integrals taken cell by cell the rows' measures come out within about
# 4e-10; see the tests). piece_reach[n - 1] is the largest c d for n nodes
# (n = 2, ..., 16). src/measures.cpp lays the pieces out in the same
# arithmetic.
piece_reach <- c(0.0811, 0.522, 1.43, 2.76, 4.4, 6.3, 8.38, 10.6, 12.9, 15.4, 17.9,
                 20.4, 23.0, 25.7, 28.4)
piece_model_rate <- 2

piece_nodes <- function(cd, ng) {
  n <- vapply(cd, function(x) {
    hit <- which(x <= piece_reach[seq_len(max(0L, ng - 2L))])
    if (length(hit)) hit[1L] + 1L else ng
  }, integer(1))
  n
}

# The log model times in (lo, hi) at which a row with table coordinates
# `x` (one row) enters a new cell: the cutpoints after the first of each
# continuous dimension above its coordinate, sorted.
row_kinks <- function(rt, x, scale, lo, hi) {
  u <- unlist(lapply(which(rt$type != 1L), function(k) {
    cu <- rt$cuts[[k]]
    j <- which(cu > x[k])
    j <- j[j >= 2L]
    log((cu[j] - x[k]) / scale)
  }))
  sort(u[u > lo & u < hi])
}

# The nodes of log_time_nodes() (`nodes`, own panels; rows of `coords`)
# with each row's panels split at the boundaries of its cells and at the
# log times `cut_at` (shared by the rows), each piece with its own rule, as
# above: u and w (m x K, each
# row's nodes in increasing order and padded with nodes of weight 0 at its
# last), each node's piece start `a`, and `tail` as given.
split_nodes <- function(nodes, life, coords, cut_at = numeric(0), gl = gl16) {
  m <- nrow(nodes$u)
  ng <- length(gl$x)
  rules <- lapply(seq_len(ng), function(n) {
    r <- if (n == ng) gl else gauss_legendre(n)
    list(x = (r$x + 1) / 2, w = r$w / 2)
  })
  eps_at <- function(u) 1e-12 * pmax(1, abs(u))
  rows <- lapply(seq_len(m), function(i) {
    first <- seq(1L, ncol(nodes$u), by = ng)
    A <- nodes$a[i, first]
    H <- nodes$h[i, first]
    keep <- H > 0
    A <- A[keep]
    H <- H[keep]
    if (!length(A)) return(list(u = numeric(0), w = numeric(0), a = numeric(0)))
    lo <- A[1L]
    hi <- A[length(A)] + H[length(H)]
    pts <- sort(c(row_kinks(life$rt, coords[i, ], life$scale, lo, hi),
                  cut_at[cut_at > lo & cut_at < hi]))
    pa <- ph <- numeric(0)
    nxt <- 1L
    for (b in seq_along(A)) {
      E <- A[b] + H[b]
      while (nxt <= length(pts) && pts[nxt] <= A[b] + eps_at(pts[nxt])) nxt <- nxt + 1L
      if (nxt > length(pts) || pts[nxt] >= E - eps_at(pts[nxt])) {
        pa <- c(pa, A[b])
        ph <- c(ph, H[b])
        next
      }
      prev <- A[b]
      while (nxt <= length(pts) && pts[nxt] < E - eps_at(pts[nxt])) {
        if (pts[nxt] - prev > eps_at(pts[nxt])) {
          pa <- c(pa, prev)
          ph <- c(ph, pts[nxt] - prev)
          prev <- pts[nxt]
        }
        nxt <- nxt + 1L
      }
      pa <- c(pa, prev)
      ph <- c(ph, E - prev)
    }
    # The table's rate at each piece's midpoint (0 where the row is not
    # usable), as the walk of the compiled routine reads it.
    rate <- as.vector(life_cumhaz(list(rt = life$rt, scale = life$scale,
                                       threads = life$threads),
                                  coords[i, , drop = FALSE], matrix(exp(pa + ph / 2), 1L),
                                  hazard = TRUE)$hazard)
    rate[is.na(rate)] <- 0
    cc <- piece_model_rate + ifelse(rate > 0, rate * exp(pa + ph), 0)
    pn <- piece_nodes(cc * ph, ng)
    u <- w <- a <- numeric(0)
    for (b in seq_along(pa)) {
      r <- rules[[pn[b]]]
      ub <- pa[b] + ph[b] * r$x
      u <- c(u, ub)
      w <- c(w, ph[b] * r$w * exp(ub))
      a <- c(a, rep(pa[b], pn[b]))
    }
    list(u = u, w = w, a = a)
  })
  K <- max(1L, vapply(rows, function(r) length(r$u), integer(1)))
  pad <- function(part, last) {
    t(vapply(seq_len(m), function(i) {
      v <- rows[[i]][[part]]
      fill <- if (length(v)) if (last) v[length(v)] else 0 else
        if (last) nodes$u[i, ncol(nodes$u)] else 0
      c(v, rep(fill, K - length(v)))
    }, numeric(K)))
  }
  U <- pad("u", TRUE)
  dim(U) <- c(m, K)
  Wm <- pad("w", FALSE)
  dim(Wm) <- c(m, K)
  Am <- pad("a", TRUE)
  dim(Am) <- c(m, K)
  list(u = U, w = Wm, a = Am, tail = nodes$tail)
}

# --- arguments of predict() and rp_standardise() ----------------------------------

# The life-table arguments are for the registry measures only.
check_measure_args <- function(type, ratetable_given, rmap_given, scale_given) {
  if (type %in% measure_types) return(invisible())
  given <- c("ratetable", "rmap", "ratetable_scale")[c(ratetable_given, rmap_given,
                                                       scale_given)]
  if (length(given)) {
    stop(sprintf(paste0("`%s` is used only by the registry measures (type = %s), ",
                        'not by type = "%s".'), given[1L],
                 or_list(measure_types), type), call. = FALSE)
  }
}

# The life table of predict(): measure_life() with the coordinates of the
# n rows to predict (`newdata`, or the fitted rows when NULL).
prediction_life <- function(object, type, ratetable, rmap, scale, newdata, n, threads,
                            env) {
  life <- measure_life(object, type, ratetable, rmap, scale)
  life$threads <- resolve_threads(threads)
  life$all_coords <- measure_coords(object, life, if (!is.null(newdata))
    as_newdata(newdata), env = env)
  if (nrow(life$all_coords) != n) {
    stop(sprintf(paste0("The life table's `rmap` gives %d rows, but there are %d ",
                        "rows to predict."), nrow(life$all_coords), n), call. = FALSE)
  }
  life
}

# --- standardised measures --------------------------------------------------------

# rp_standardise() of a measure over the rows with weights w (summing to
# one): for each level, with covariate matrix Zs[[l]] and table
# coordinates coords[[l]] of the rows, the estimate at each time and its
# gradient (k x p; NULL without `gradient`). Levels whose coordinates are
# the same (`at` leaves the rmap's variables alone) share the walks
# through the table.
#
#   expected          sum_i w_i S*_i(t) (Ederer I)
#   allcause          sum_i w_i S*_i(t) R_i(t) = Sbar(t)
#   crude_*           the averages of the rows' crude probabilities
#   lifeexp           int_t^T Sbar(u) du / Sbar(t), each row's integrand
#                     ending at its own end of the table T_i
#   lifeexp_expected  the same of sum_i w_i S*_i
#   lel               their difference
#
# The sums over rows are taken at shared times (the times, the nodes of
# horizon_nodes() for the integrals from 0 to each time, and those of
# between_nodes() for the integrals from each time to `split`, the larger
# of the last time and the last knot), where the spline parts of the linear
# predictor are the same for every row, so that a gradient needs only
# column sums and one cross-product with the covariates. The life
# expectancies' integrals go on from `split` to each row's end of the table
# on nodes of the row's own, and the oldest rows, whose end comes before
# `split`, are integrated from each time on nodes of their own. The sums
# come from the compiled routines (measure_sums()); with `reference` from
# the same sums in vectorised R (measure_sums_r()). `cells` bounds the
# (row, time) cells of a chunk of rows, `tick` (or NULL) is called with
# the cells done. A cure fit's sums are those of its link model
# (net_measure_sums()).
standardised_measure <- function(object, type, Zs, coords, w, times, gradient, life,
                                 cells = NULL, reference = FALSE, tick = NULL) {
  nlev <- length(Zs)
  p <- length(object$coefficients)
  k <- length(times)
  out <- vector("list", nlev)
  first_same <- vapply(seq_len(nlev), function(l) {
    for (j in seq_len(l)) if (identical(coords[[j]], coords[[l]])) return(j)
  }, integer(1))
  for (g in unique(first_same)) {
    levels <- which(first_same == g)
    sums <- function(model, type, Zs, w, gradient, ticks = TRUE) {
      if (reference) {
        measure_sums_r(model, type, Zs, coords[[g]], w, times, gradient, life,
                       cells %||% 2^18)
      } else {
        measure_sums(model, type, Zs, coords[[g]], w, times, gradient, life,
                     cells %||% 2^26, if (ticks) tick)
      }
    }
    acc <- net_measure_sums(object, type, Zs[levels], w, gradient, sums)
    out[levels] <- lapply(acc, measure_result, type = type, times = times, p = p,
                          gradient = gradient)
  }
  out
}

# The sums over rows of one group of levels sharing `coords`:
#   E, A, F    sum w S*, sum w S*R and sum w (1 - S*R) at the times (gA the
#              gradient of A);
#   CD         sum w S* f at the nodes of horizon_nodes() (the integrals from
#              0 to each time; gCD its gradient);
#   B, BE      sum w S*R and sum w S* at the nodes of between_nodes() (the
#              integrals from each time to `split`, the larger of the last
#              time and the last knot), over the rows whose end of the table
#              is beyond `split` ("long" rows; gB);
#   N, NE      the rest of the numerators of the life expectancies: the
#              integrals of the long rows from `split` to their ends, and
#              those of the other rows from each time to their ends (gN).
# Beyond the last knot the linear predictor of every row is linear in log
# time, eta_i(u) = a_i + b_i (u - kmax), so the integrals of the long rows
# from `split` on need no spline and their gradients only the design rows
# at the last knot.
measure_sums_r <- function(object, type, Zs, coords, w, times, gradient, life, cells) {
  pl <- measure_plan(object, type, coords, times, gradient, life)
  n <- nrow(coords)
  k <- pl$k
  pos <- pl$pos
  nodes <- pl$nodes
  Kn <- pl$Kn
  # The shared times of the walk, sorted (it restarts at a time below the
  # last).
  walk_times <- sort(unique(c(times[pos], exp(nodes))))
  at_t <- match(times[pos], walk_times)
  at_n <- match(exp(nodes), walk_times)
  acc <- lapply(Zs, function(Z) {
    list(E = numeric(k), A = numeric(k), F = numeric(k), gA = pl$zero(k),
         CD = numeric(Kn), gCD = pl$zero(Kn), B = numeric(Kn), BE = numeric(Kn),
         gB = pl$zero(Kn), N = numeric(k), NE = numeric(k), gN = pl$zero(k))
  })
  sub_life <- function(rows) {
    list(rt = life$rt, scale = life$scale, threads = life$threads,
         coords = coords[rows, , drop = FALSE])
  }
  chunk <- max(1L, floor(cells / max(1L, length(walk_times))))
  for (first in seq(1L, n, by = chunk)) {
    idx <- first:min(n, first + chunk - 1L)
    ch <- list(w = w[idx], Lt = matrix(0, length(idx), k), Sn = NULL)
    if (length(walk_times)) {
      Ls <- life_cumhaz(life, coords[idx, , drop = FALSE], walk_times)
      if (length(pos)) ch$Lt[, pos] <- Ls[, at_t]
      if (Kn) ch$Sn <- exp(-Ls[, at_n, drop = FALSE])
      rm(Ls)
    }
    ch$St <- exp(-ch$Lt)
    E <- as.vector(crossprod(ch$w, ch$St))
    if (pl$lifeexp) {
      ch$wl <- ch$w * pl$long_row[idx]
      ch$long <- which(pl$long_row[idx])
      ch$tail <- if (length(ch$long)) {
        linear_tail_prepare(log(pl$end[idx][ch$long]), log(pl$split),
                            sub_life(idx[ch$long]))
      }
    }
    for (l in seq_along(Zs)) {
      a <- acc[[l]]
      a$E <- a$E + E
      if (pl$lifeexp) {
        a$BE <- a$BE + as.vector(crossprod(ch$wl, ch$Sn))
        if (length(ch$long)) a$NE <- a$NE + sum(ch$wl[ch$long] * ch$tail$expected)
      }
      if (pl$model) {
        Zc <- Zs[[l]][idx, , drop = FALSE]
        ch$M <- if (gradient) cbind(ch$w, ch$w * Zc)
        ch$lp <- if (ncol(Zc)) as.vector(Zc %*% pl$beta_cov) else numeric(nrow(Zc))
        if (pl$need_A) a <- ref_time_sums(pl, a, Zc, ch)
        if (pl$crude) a <- ref_crude_sums(pl, a, Zc, ch)
        if (pl$lifeexp) a <- ref_lifeexp_sums(pl, a, Zc, ch)
      }
      acc[[l]] <- a
    }
  }
  if (pl$lifeexp) {
    acc <- short_row_sums(object, acc, Zs, w, times, life, coords, pl$end, pl$long_row,
                          gradient, pl$model, cells, one_row = TRUE)
  }
  lapply(acc, function(a) c(a, list(hn = pl$hn, bn = pl$bn)))
}

# The reference's sums of one chunk at the times: S*R (and 1 - S*R for the
# other causes) with the gradient of S*R; `ch` holds the chunk's weights
# w, expected cumulative hazards Lt and survival St at the times, M =
# cbind(w, w Z) and the linear predictor lp of the covariates.
ref_time_sums <- function(pl, a, Zc, ch) {
  pos <- pl$pos
  at0 <- pl$times == 0
  a$A[at0] <- a$A[at0] + sum(ch$w)
  if (!length(pos)) return(a)
  other <- pl$type == "crude_other"
  ev <- measure_link(pl$object, pl$tp_t, ch$lp, Zc, H = other)
  Stp <- ch$St[, pos, drop = FALSE]
  a$A[pos] <- a$A[pos] + as.vector(crossprod(ch$w, Stp * ev$R))
  if (other) {
    # 1 - S*R without the cancellation of 1 - exp(-x) for small x.
    a$F[pos] <- a$F[pos] +
      as.vector(crossprod(ch$w, -expm1(-(ch$Lt[, pos, drop = FALSE] + ev$H))))
  }
  if (pl$gradient) {
    a$gA[, pos] <- a$gA[, pos] + grid_gradient(pl$basis, pl$tp_t, -crossprod(ch$M, Stp * ev$q))
  }
  a
}

# The reference's sums of one chunk for the crude probability of death
# from the disease at the nodes of the horizons (Sn the expected survival
# there).
ref_crude_sums <- function(pl, a, Zc, ch) {
  gradient <- pl$gradient
  M <- ch$M
  ev <- measure_link(pl$object, pl$tp_n, ch$lp, Zc, R = FALSE, r = gradient, deta = TRUE)
  inv_t <- exp(-pl$nodes)
  SQ <- ch$Sn * ev$q
  # The density f = q eta' / t; the tail point (node 1) has the
  # failure probability F below it, with dF/deta = q.
  F1 <- -expm1(-rp_link(pl$object$scale)$cumhaz(measure_eta1(pl$tp_n, ch$lp, Zc)))
  if (is.null(ev$deta)) {
    g <- pl$tp_n$dbase * inv_t
    cd <- as.vector(crossprod(ch$w, SQ)) * g
    if (gradient) {
      MA <- crossprod(M, SQ * ev$r) * rep(g, each = ncol(M))
      MC <- crossprod(M, SQ) * rep(inv_t, each = ncol(M))
    }
  } else {
    SQd <- SQ * ev$deta
    cd <- as.vector(crossprod(ch$w, SQd)) * inv_t
    if (gradient) {
      MA <- crossprod(M, SQd * ev$r) * rep(inv_t, each = ncol(M))
      MC <- crossprod(M, SQ) * rep(inv_t, each = ncol(M))
    }
  }
  cd[1L] <- sum(ch$w * ch$Sn[, 1L] * F1)
  a$CD <- a$CD + cd
  if (gradient) {
    MA[, 1L] <- crossprod(M, SQ[, 1L])
    MC[, 1L] <- 0
    a$gCD <- a$gCD + grid_gradient(pl$basis, pl$tp_n, MA, MC)
  }
  a
}

# The reference's sums of one chunk for the life expectancies' numerators
# over the long rows: at the shared nodes to `split`, and on along the
# linear tail (ch$tail) to their ends.
ref_lifeexp_sums <- function(pl, a, Zc, ch) {
  gradient <- pl$gradient
  wl <- ch$wl
  long <- ch$long
  ev <- measure_link(pl$object, pl$tp_n, ch$lp, Zc, q = gradient)
  a$B <- a$B + as.vector(crossprod(wl, ch$Sn * ev$R))
  if (gradient) {
    ML <- cbind(wl, wl * Zc)
    a$gB <- a$gB + grid_gradient(pl$basis, pl$tp_n, -crossprod(ML, ch$Sn * ev$q))
  }
  if (length(long)) {
    res <- linear_tail_apply(pl$object, pl$tp_k, ch$lp[long], Zc[long, , drop = FALSE],
                             ch$tail, pl$kmax, gradient)
    a$N <- a$N + sum(wl[long] * res$value)
    if (gradient) {
      ML <- cbind(wl, wl * Zc)[long, , drop = FALSE]
      a$gN <- a$gN + as.vector(grid_gradient(pl$basis, pl$tp_k, crossprod(ML, res$c0),
                                             crossprod(ML, res$c1)))
    }
  }
  a
}

# The integrals from each time to the end of the table of the rows whose
# end comes before `split` (few, the oldest) added to the sums `acc` of
# each level, in chunks of their own or, with `one_row`, one row at a time,
# so that each row has the nodes of its own range (as
# short_row_sums_own() in measure-sums.R, the compiled path, lays them
# out); rows that reach the end before every time add nothing.
short_row_sums <- function(object, acc, Zs, w, times, life, coords, end, long_row,
                           gradient, model, cells, one_row = FALSE) {
  k <- length(times)
  short <- which(!long_row & end > min(times))
  per <- if (one_row) 1L else max(1L, floor(cells / (100L * k)))
  for (first in if (length(short)) seq(1L, length(short), by = per) else integer(0)) {
    rows <- short[first:min(length(short), first + per - 1L)]
    pre <- short_prepare(object, rows, end, times, life, coords)
    ws <- rep(w[rows], times = ncol(pre$u))
    for (l in seq_along(Zs)) {
      acc[[l]]$NE <- acc[[l]]$NE + as.vector(crossprod(pre$W, ws * pre$Sst))
      if (!model) next
      res <- short_apply(object, Zs[[l]][rows, , drop = FALSE], w[rows], pre, gradient)
      acc[[l]]$N <- acc[[l]]$N + res$value
      if (gradient) acc[[l]]$gN <- acc[[l]]$gN + res$G
    }
  }
  acc
}

# eta at the first time of `tp` of rows with covariate part lp.
measure_eta1 <- function(tp, lp, Z) {
  eta <- lp + tp$base[1L]
  for (tv in tp$tvc) eta <- eta + Z[, tv$col] * tv$lp[1L]
  eta
}

# The nodes, weights and expected survival of integrals from exp(log_lower)
# (one value) to each row's exp(log_upper), all beyond the last knot, and
# the integrals of S* alone.
linear_tail_prepare <- function(log_upper, log_lower, life) {
  m <- length(log_upper)
  nodes <- split_nodes(log_time_nodes(log_upper, numeric(0), rep(log_lower, m),
                                      width = measure_width, own = TRUE),
                       life, life$coords)
  Sst <- exp(-life_cumhaz(life, life$coords, exp(nodes$u)))
  wt <- nodes$w * Sst
  list(u = nodes$u, wt = wt, expected = rowSums(wt))
}

# The integrals of S* R of linear_tail_prepare() for rows with covariate
# part lp (and covariates Z), eta_i(u) = a_i + b_i (u - kmax), and the
# coefficients of the gradient: sum_n C_in X_i(u_in) = c0_i X_i(kmax) +
# c1_i dX_i(kmax) with C = -w S* q.
linear_tail_apply <- function(object, tp_k, lp, Z, tail, kmax, gradient) {
  a <- lp + tp_k$base
  b <- rep(tp_k$dbase, length(lp))
  for (tv in tp_k$tvc) {
    z <- Z[, tv$col]
    a <- a + z * tv$lp
    b <- b + z * tv$dlp
  }
  du <- tail$u - kmax
  eta <- a + b * du
  link <- rp_link(object$scale)
  out <- list(value = rowSums(tail$wt * link$surv(eta)))
  if (gradient) {
    C <- -tail$wt * link$dens(eta)
    out$c0 <- rowSums(C)
    out$c1 <- rowSums(C * du)
  }
  out
}

# Nodes for the integrals from each of `times` (0 or more) up to `upper`
# (at least the largest), as the life expectancies of rp_standardise()
# need: one set of log-time nodes from the smallest time (from 0, with the
# tail point as node 1, when a time is 0) to `upper`, and weights W (nodes
# x times) with int_{t_j}^{upper} f(t) dt ~ sum_n W[n, j] f(exp(u_n)). A time inside
# a panel takes the integral, from it to the panel's end, of the polynomial
# through the panel's nodes, as horizon_nodes() does below a horizon.
between_nodes <- function(times, knots, upper = max(times), gl = gl16) {
  tmax <- upper
  tmin <- min(times)
  from0 <- tmin == 0
  first <- min(c(times[times > 0], tmax))
  nodes <- log_time_nodes(log(tmax), knots, if (from0) -Inf else log(tmin),
                          fine_from = log(first), gl = gl, width = measure_width, own = TRUE)
  u <- as.vector(nodes$u)
  a <- as.vector(nodes$a)
  h <- as.vector(nodes$h)
  full <- as.vector(nodes$w)
  pos <- rep_len(seq_along(gl$x), length(u))
  W <- matrix(0, length(u), length(times))
  for (j in seq_along(times)) {
    if (times[j] == tmin) {
      W[, j] <- full
      next
    }
    lt <- log(times[j])
    eps <- 1e-12 * max(1, abs(lt))
    above <- a >= lt - eps
    W[above, j] <- full[above]
    inside <- which(!above & a + h > lt + eps)
    if (length(inside)) {
      x <- 2 * (lt - a[inside[1L]]) / h[inside[1L]] - 1
      part <- gauss_legendre_partial(gl, x)[pos[inside]]
      W[inside, j] <- h[inside] / 2 * (gl$w[pos[inside]] - part) * exp(u[inside])
    }
  }
  keep <- rowSums(W != 0) > 0
  u <- u[keep]
  W <- W[keep, , drop = FALSE]
  if (from0) {
    # Below the tail point S*R is taken as 1.
    u <- c(nodes$tail, u)
    W <- rbind(ifelse(times == 0, exp(nodes$tail), 0), W)
  }
  list(u = u, W = W)
}

# The integrals from each time to the end of the table of the rows whose
# end comes before `split` ("short" rows): one set of nodes per row, from
# the smallest time (from 0 when a time is 0) to the row's end, its panels
# split at its cells' boundaries and at the times (split_nodes()), and
# weights W[, j] (node-major over rows and nodes) for the integral from
# each time t_j: the pieces that start at or above it (0 for a time past the
# row's end). `rows` index `coords` and `end`.
short_prepare <- function(object, rows, end, times, life, coords, gl = gl16) {
  k <- length(times)
  m <- length(rows)
  tmin <- min(times)
  first <- min(c(times[times > 0], end[rows]))
  co <- coords[rows, , drop = FALSE]
  pos <- times[times > 0]
  nodes <- split_nodes(log_time_nodes(log(end[rows]), fit_knots(object),
                                      rep(if (tmin > 0) log(tmin) else -Inf, m),
                                      fine_from = rep(log(first), m), gl = gl,
                                      width = measure_width, own = TRUE),
                       life, co, cut_at = log(pos), gl = gl)
  from0 <- tmin == 0
  u <- nodes$u
  if (from0) u <- cbind(nodes$tail, u)
  K <- ncol(u)
  a <- as.vector(nodes$a)
  full <- as.vector(nodes$w)
  W <- matrix(0, m * K, k)
  body <- if (from0) m + seq_len(length(full)) else seq_along(full)
  for (j in seq_len(k)) {
    if (times[j] == 0) {
      W[body, j] <- full
      W[seq_len(m), j] <- exp(nodes$tail)
      next
    }
    lt <- log(times[j])
    eps <- 1e-12 * max(1, abs(lt))
    above <- a >= lt - eps
    W[body[above], j] <- full[above]
  }
  Sst <- exp(-life_cumhaz(list(rt = life$rt, scale = life$scale, threads = life$threads),
                          co, exp(u)))
  list(u = u, W = W, Sst = as.vector(Sst), m = m)
}

# The model part of short_prepare()'s integrals for rows with covariates Z
# (one per short row) and weights w: sum_i w_i int_{t_j}^{T_i} S* R for each
# time, and its gradient (p x k), from the design at the nodes.
short_apply <- function(object, Z, w, pre, gradient) {
  K <- ncol(pre$u)
  ev <- rp_evaluate(object, Z[rep(seq_len(pre$m), times = K), , drop = FALSE],
                    as.vector(pre$u))
  ws <- rep(w, times = K) * pre$Sst
  out <- list(value = as.vector(crossprod(pre$W, ws * ev$L$S)))
  # dR/dbeta = -q X with q = R dH/deta.
  if (gradient) out$G <- crossprod(ev$X, pre$W * (-ws * ev$L$S * ev$L$dH))
  out
}

# The estimates and gradients (k x p) of one level from its sums.
measure_result <- function(a, type, times, p, gradient) {
  k <- length(times)
  hn <- a$hn
  tr <- function(G) if (gradient) t(G)
  crude <- function() {
    list(fit = as.vector(crossprod(hn$Wd, a$CD)),
         G = if (gradient) crossprod(hn$Wd, t(a$gCD)))
  }
  switch(type,
    expected = list(fit = a$E, G = if (gradient) matrix(0, k, p)),
    allcause = list(fit = a$A, G = tr(a$gA)),
    crude_disease = crude(),
    crude_other = {
      cd <- crude()
      list(fit = a$F - cd$fit, G = if (gradient) -t(a$gA) - cd$G)
    },
    {
      # The long rows' integrals from each time to the last, at shared
      # nodes, and the rest.
      bn <- a$bn
      num <- a$N
      num_e <- a$NE
      gnum <- a$gN
      if (!is.null(bn)) {
        num <- num + as.vector(crossprod(bn$W, a$B))
        num_e <- num_e + as.vector(crossprod(bn$W, a$BE))
        if (gradient) gnum <- gnum + a$gB %*% bn$W
      }
      life_e <- num_e / a$E
      if (type == "lifeexp_expected") {
        return(list(fit = life_e, G = if (gradient) matrix(0, k, p)))
      }
      life_p <- num / a$A
      G <- if (gradient) t(gnum - a$gA * rep(life_p, each = p)) / a$A
      if (type == "lifeexp") list(fit = life_p, G = G) else
        list(fit = life_e - life_p, G = if (gradient) -G)
    })
}

# The parts of the linear predictor that depend on time only, at the log
# times u (length K): the baseline b(u)'gamma and b'(u)'gamma with the
# basis rows B and dB, and for each time-varying effect its covariate's
# column, its coefficients' columns, its basis and s_v(u)'delta_v,
# s_v'(u)'delta_v.
measure_time_parts <- function(basis, beta, u) {
  role <- basis$role
  sp <- role == "spline"
  B <- rcs_basis(u, basis$knots)
  dB <- rcs_basis(u, basis$knots, deriv = TRUE)
  out <- list(B = B, dB = dB,
              base = beta[role == "intercept"] + as.vector(B %*% beta[sp]),
              dbase = as.vector(dB %*% beta[sp]), tvc = list())
  for (v in basis_tvc(basis)) {
    cols <- which(basis$tvc_of == v)
    Bv <- rcs_basis(u, basis$tvc_knots[[v]])
    dBv <- rcs_basis(u, basis$tvc_knots[[v]], deriv = TRUE)
    out$tvc[[v]] <- list(col = match(v, basis$covariates), cols = cols, B = Bv,
                         dB = dBv, lp = as.vector(Bv %*% beta[cols]),
                         dlp = as.vector(dBv %*% beta[cols]))
  }
  out
}

# Net survival R, the excess cumulative hazard H, q = -dR/deta = R dH/deta,
# r = d log q / deta and eta', as asked, of rows with covariate part `lp`
# (and covariates Z, for the time-varying effects) at the shared times of
# `tp`: r x K matrices (eta' NULL without time-varying effects: it is then
# tp$dbase for every row). On the hazard and odds scales everything is a
# function of e = exp(eta), one exponential per cell, or none where eta has
# no time-varying effects: e = exp(lp - c) exp(base + c).
measure_link <- function(object, tp, lp, Z, R = TRUE, H = FALSE, q = TRUE, r = FALSE,
                         deta = FALSE) {
  nr <- length(lp)
  K <- length(tp$base)
  scale <- object$scale
  tvc <- length(tp$tvc) > 0L
  out <- list()
  # eta and eta' as one matrix product each: cbind(lp, 1, z_v) times
  # rbind(1, base, s_v'delta_v).
  zt <- vapply(tp$tvc, function(tv) Z[, tv$col], numeric(nr))
  tv_rows <- function(part) t(vapply(tp$tvc, function(tv) tv[[part]], numeric(K)))
  if (deta && tvc) {
    out$deta <- cbind(1, zt) %*% rbind(tp$dbase, tv_rows("dlp"))
  }
  if (scale != "normal" && !tvc && nr && diff(range(lp)) < 300) {
    c0 <- max(lp)
    e <- tcrossprod(exp(lp - c0), exp(tp$base + c0))
  } else {
    eta <- if (tvc) {
      cbind(lp, 1, zt) %*% rbind(1, tp$base, tv_rows("lp"))
    } else {
      matrix(lp, nr, K) + rep(tp$base, each = nr)
    }
    if (scale == "normal") {
      if (R) out$R <- stats::pnorm(-eta)
      if (H) out$H <- -stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE)
      if (q) out$q <- stats::dnorm(eta)
      if (r) out$r <- -eta
      for (nm in names(out)) dim(out[[nm]]) <- c(nr, K)
      return(out)
    }
    e <- exp(eta)
  }
  inf <- is.infinite(e)
  if (scale == "hazard") {
    S <- exp(-e)
    if (H) out$H <- e
    if (r) out$r <- 1 - e
  } else {
    S <- 1 / (1 + e)
    if (H) out$H <- log1p(e)
    if (r) out$r <- 2 * S - 1
  }
  if (q) {
    out$q <- if (scale == "hazard") S * e else S * S * e
    # Beyond the largest double: S = 0 and q = 0, not Inf * 0.
    if (any(inf)) out$q[inf] <- 0
  }
  if (R) out$R <- S
  out
}

# The table coordinates of the population of rp_standardise() at each level
# of `grid`: one matrix for all levels (the same object), unless `at` sets a
# variable that the rmap uses, such as age; `data` the population (NULL: the
# fitted rows).
standardise_coords <- function(object, life, data, grid, env) {
  sets <- intersect(names(grid), rmap_variables(life$rmap))
  if (!length(sets)) {
    co <- measure_coords(object, life, data, env = env)
    return(rep(list(co), nrow(grid)))
  }
  # The same data at every level: a warning about them once.
  lapply(seq_len(nrow(grid)), function(l) {
    measure_coords(object, life, data, grid[l, , drop = FALSE], env = env,
                   warn = l == 1L)
  })
}

# Axis labels (`noun = FALSE`) and nouns of the measures.
measure_label <- function(type, noun = FALSE) {
  label <- switch(type,
    expected = "Expected survival",
    allcause = "All-cause survival",
    crude_disease = "Probability of death from the disease",
    crude_other = "Probability of death from other causes",
    lifeexp = "Life expectancy",
    lifeexp_expected = "Expected life expectancy",
    lel = "Loss in life expectancy")
  if (noun) paste0(tolower(substr(label, 1L, 1L)), substring(label, 2L)) else label
}

# The variables that the rmap expressions use.
rmap_variables <- function(exprs) unique(unlist(lapply(exprs, all.vars), use.names = FALSE))

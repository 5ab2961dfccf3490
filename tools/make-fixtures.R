# Peer fixtures for relative survival (excess hazard) fits and for
# standardised survival / hazard-ratio predictions.
#
# Usage:  Rscript tools/make-fixtures.R tests/testthat/fixtures
#
# Writes OUTDIR/peer-relsurv.R and OUTDIR/peer-standardise.R.  Each file holds
# one R expression (a list) that tests read with eval(parse(file)); no peer
# package is needed to read them.
#
# Peers: flexsurv::flexsurvspline and rstpm2::stpm2.  Both fit the
# Royston-Parmar model
#     g(S(t | z)) = eta(t, z) = gamma0 + s(log t; knots) + z'beta,
# s a natural cubic spline in log time.  The two packages use different
# spline bases, so only basis-invariant quantities are stored: the maximised
# log-likelihood, covariate coefficients whose columns do not interact with
# time, their standard errors, and predictions.
#
# Knots follow tavrel's default rule, computed here and passed to both peers:
# interior knots at quantile(log(t[event]), (1:(df-1))/df, type = 7),
# boundary knots at range(log(t[event])).
#
# Each fit is polished: the peers are run with tight tolerances and each is
# refitted from the other's optimum (mapped exactly between the bases by least
# squares on the linear predictor, which is exact because both bases span the
# same space).  A third, independent check is a plain-R log-likelihood with an
# analytic gradient, written below: Newton steps polish the better optimum, and
# a Hessian from Richardson-extrapolated differences of that gradient
# (numDeriv) gives standard errors stored under `reference` next to the peers'
# own (flexsurv: optim's finite-difference Hessian; stpm2: finite differences
# of its analytic gradient).  Predictions get the same plain-R treatment.
#
# Takes about 20 seconds.

suppressPackageStartupMessages({
  library(survival)
  library(flexsurv)
  library(rstpm2)   # stpm2() only works with the package attached
  library(numDeriv)
})

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

versions <- c(
  R = paste(R.version$major, R.version$minor, sep = "."),
  survival = format(packageVersion("survival")),
  flexsurv = format(packageVersion("flexsurv")),
  rstpm2 = format(packageVersion("rstpm2")),
  numDeriv = format(packageVersion("numDeriv"))
)

# ---------------------------------------------------------------------------
# Data: Rotterdam breast cancer, recurrence-free survival in years.  The
# recipe follows the example in ?survival::rotterdam (time of recurrence if
# there was one, otherwise time of death or censoring), with 365.25 days per
# year.  The background (population) hazard is a deterministic Gompertz-type
# hazard evaluated at the exit time: 1e-4 * exp(0.09 * (age + time)).
# The recipe is stored as text so that tests rebuild the same data frame.
data_code <- paste(
  "local({",
  "  r <- survival::rotterdam",
  "  d <- data.frame(",
  "    time = ifelse(r$recur == 1, r$rtime, r$dtime) / 365.25,",
  "    status = pmax(r$recur, r$death),",
  "    hormon = r$hormon, age = r$age, nodes = r$nodes",
  "  )",
  "  d$bhaz <- 1e-4 * exp(0.09 * (d$age + d$time))",
  "  d",
  "})",
  sep = "\n"
)
d <- eval(parse(text = data_code))

default_knots <- function(time, status, df) {
  lt <- log(time[status == 1])
  list(
    internal = if (df > 1) unname(quantile(lt, probs = seq_len(df - 1) / df, type = 7)) else numeric(0),
    boundary = range(lt)
  )
}

# ---------------------------------------------------------------------------
# Independent plain-R log-likelihood (time scale) for checking the optimum.
# Royston-Parmar restricted cubic spline basis on x = log t: columns
# x, v_j(x) with v_j = (x-k_j)_+^3 - l_j (x-kmin)_+^3 - (1-l_j)(x-kmax)_+^3,
# l_j = (kmax-k_j)/(kmax-kmin); intercept kept separately.
rcs_basis <- function(x, internal, boundary) {
  kmin <- boundary[1]; kmax <- boundary[2]
  p3 <- function(u) pmax(u, 0)^3
  p2 <- function(u) pmax(u, 0)^2
  B <- cbind(x); dB <- cbind(rep(1, length(x)))
  for (k in internal) {
    l <- (kmax - k) / (kmax - kmin)
    B <- cbind(B, p3(x - k) - l * p3(x - kmin) - (1 - l) * p3(x - kmax))
    dB <- cbind(dB, 3 * (p2(x - k) - l * p2(x - kmin) - (1 - l) * p2(x - kmax)))
  }
  list(B = unname(B), dB = unname(dB))
}

# Design of eta and of d eta / d log t: intercept, baseline spline, covariates,
# then optional time-varying columns var * (x, v_j(x)) with their own knots.
ref_design <- function(time, X, knots, tvc = NULL) {
  x <- log(time)
  bs <- rcs_basis(x, knots$internal, knots$boundary)
  D <- cbind(1, bs$B, X)
  DD <- cbind(0, bs$dB, matrix(0, nrow(X), ncol(X)))
  if (!is.null(tvc)) {
    tb <- rcs_basis(x, tvc$knots$internal, tvc$knots$boundary)
    D <- cbind(D, tvc$z * tb$B)
    DD <- cbind(DD, tvc$z * tb$dB)
  }
  list(D = unname(D), DD = unname(DD), x = x)
}

# Log-likelihood on the time scale and its analytic gradient, theta in the
# order of the columns of ref_design().  With a background hazard b the
# contribution of an event is log(h + b) (expected cumulative hazard left out).
make_loglik <- function(des, status, scale, bhaz = NULL) {
  D <- des$D; DD <- des$DD; x <- des$x
  b <- if (is.null(bhaz)) 0 else bhaz
  parts <- function(theta) {
    eta <- drop(D %*% theta)
    deta <- drop(DD %*% theta)
    if (!all(is.finite(deta)) || any(deta <= 0)) return(NULL)
    if (scale == "hazard") {
      logS <- -exp(eta); dlogS <- -exp(eta)
      logh <- eta + log(deta) - x; dlogh_eta <- rep(1, length(eta))
    } else if (scale == "odds") {
      p <- plogis(eta)
      logS <- -log1p(exp(eta)); dlogS <- -p
      logh <- eta - log1p(exp(eta)) + log(deta) - x; dlogh_eta <- 1 - p
    } else {
      logS <- pnorm(eta, lower.tail = FALSE, log.p = TRUE)
      m <- exp(dnorm(eta, log = TRUE) - logS)
      dlogS <- -m
      logh <- dnorm(eta, log = TRUE) - logS + log(deta) - x
      dlogh_eta <- m - eta
    }
    h <- exp(logh)
    list(eta = eta, deta = deta, logS = logS, dlogS = dlogS, h = h,
         dlogh_eta = dlogh_eta)
  }
  ll <- function(theta) {
    p <- parts(theta)
    if (is.null(p)) return(-Inf)
    sum(status * log(p$h + b) + p$logS)
  }
  gr <- function(theta) {
    p <- parts(theta)
    w <- status * p$h / (p$h + b)
    drop(crossprod(D, w * p$dlogh_eta + p$dlogS) + crossprod(DD, w / p$deta))
  }
  list(ll = ll, gr = gr)
}

# Polish an optimum with Newton steps (analytic gradient, Hessian by
# Richardson-extrapolated differences of the gradient) and return the
# inverse observed information at the end.
newton_ref <- function(lik, th, steps = 5) {
  hess <- function(th) {
    H <- numDeriv::jacobian(lik$gr, th)
    (H + t(H)) / 2
  }
  for (i in seq_len(steps)) {
    step <- solve(hess(th), lik$gr(th))
    if (!all(is.finite(step)) || !(lik$ll(th - step) >= lik$ll(th))) break
    th <- th - step
  }
  list(theta = th, vcov = solve(-hess(th)), loglik = lik$ll(th),
       max_abs_gradient = max(abs(lik$gr(th))))
}

# Map a linear predictor onto a design matrix (exact when both span the same space).
map_coef <- function(design, eta) {
  q <- qr(design)
  stopifnot(q$rank == ncol(design),
            max(abs(qr.resid(q, eta))) < 1e-8 * max(1, abs(eta)))
  qr.coef(q, eta)
}

rel_diff <- function(a, b) abs(a - b) / max(abs(a), abs(b))

# ---------------------------------------------------------------------------
# One model fitted by both peers and checked.
#   covs: covariate names; df; scale in c("hazard", "odds"); relsurv: use bhaz.
fit_both <- function(d, covs, df, scale, relsurv) {
  knots <- default_knots(d$time, d$status, df)
  kn <- knots$internal; bk <- knots$boundary
  rhs <- paste(covs, collapse = " + ")
  X <- as.matrix(d[covs])
  bh <- if (relsurv) d$bhaz else NULL
  rdes <- ref_design(d$time, X, knots)
  lik <- make_loglik(rdes, d$status, scale, bh)

  # flexsurv: gamma0..gamma_{df}, then covariates
  fs_fit <- function(inits = NULL) {
    cl <- list(
      formula = as.formula(paste("Surv(time, status) ~", rhs)),
      data = d, k = df - 1, knots = if (df > 1) kn else NULL, bknots = bk,
      scale = scale, method = "BFGS",
      control = list(reltol = 1e-14, maxit = 20000)
    )
    if (relsurv) cl$bhazard <- d$bhaz
    if (!is.null(inits)) cl$inits <- inits
    do.call(flexsurvspline, cl)
  }
  # stpm2: (Intercept), covariates, spline columns
  st_fit <- function(init = NULL) {
    sf <- as.formula(sprintf(
      "~ nsx(log(time), knots = c(%s), Boundary.knots = c(%s))",
      paste(sprintf("%.17g", kn), collapse = ", "),
      paste(sprintf("%.17g", bk), collapse = ", ")))
    cl <- list(
      formula = as.formula(paste("Surv(time, status == 1) ~", rhs)),
      data = d, smooth.formula = sf,
      link.type = c(hazard = "PH", odds = "PO", normal = "probit")[[scale]],
      control = list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000)
    )
    if (relsurv) cl$bhazard <- d$bhaz
    if (!is.null(init)) cl$init <- init
    do.call(stpm2, cl)
  }

  fs <- fs_fit()
  st <- st_fit()

  # bases for exact mapping of optima between the peers
  fs_design <- cbind(flexsurv::basis(c(bk[1], kn, bk[2]), log(d$time)), X)
  st_design <- predict(st, newdata = d, type = "lpmatrix")
  fs_eta <- function(f) drop(fs_design %*% f$res[, "est"])
  st_eta <- function(f) drop(st_design %*% coef(f))
  fs_ll <- function(f) f$loglik
  st_ll <- function(f) as.numeric(stats4::logLik(f))

  # refit each peer from the other's optimum; keep the better of each
  fs2 <- fs_fit(inits = map_coef(fs_design, st_eta(st)))
  st2 <- st_fit(init = map_coef(st_design, fs_eta(fs)))
  if (fs_ll(fs2) > fs_ll(fs)) fs <- fs2
  if (st_ll(st2) > st_ll(st)) st <- st2

  # independent check: our own likelihood at each peer's optimum, in our basis
  th_fs <- map_coef(rdes$D, fs_eta(fs))
  th_st <- map_coef(rdes$D, st_eta(st))
  ll_at_fs <- lik$ll(th_fs); ll_at_st <- lik$ll(th_st)
  ref <- newton_ref(lik, if (ll_at_fs >= ll_at_st) th_fs else th_st)
  th <- ref$theta; V <- ref$vcov
  icov <- length(th) - length(covs) + seq_along(covs)

  fs_beta <- fs$res[covs, "est"]; fs_se <- fs$res[covs, "se"]
  st_beta <- coef(st)[covs]; st_se <- sqrt(diag(vcov(st)))[covs]

  list(
    formula = paste("Surv(time, status) ~", rhs),
    df = df, scale = scale, bhazard = if (relsurv) "bhaz" else NULL,
    knots = list(internal = kn, boundary = bk),
    flexsurv = list(
      loglik = fs_ll(fs), coef = fs_beta, se = fs_se,
      convergence = fs$opt$convergence
    ),
    stpm2 = list(
      loglik = st_ll(st), coef = st_beta, se = st_se,
      convergence = st@details$convergence
    ),
    reference = list(
      loglik = ref$loglik, coef = setNames(th[icov], covs),
      se = setNames(sqrt(diag(V))[icov], covs),
      loglik_at_flexsurv = ll_at_fs, loglik_at_stpm2 = ll_at_st,
      max_abs_gradient = ref$max_abs_gradient
    ),
    agreement = list(
      loglik_rel = rel_diff(fs_ll(fs), st_ll(st)),
      higher = if (fs_ll(fs) >= st_ll(st)) "flexsurv" else "stpm2",
      coef_max_abs = max(abs(fs_beta - st_beta)),
      se_max_rel = max(abs(fs_se - st_se) / st_se)
    )
  )
}

# ---------------------------------------------------------------------------
# 1. Relative survival fits
relsurv <- list(
  description = paste(
    "Rotterdam recurrence-free survival in years; excess-hazard fits with",
    "background hazard 1e-4 * exp(0.09 * (age + time)) at the exit time.",
    "Log-likelihoods are on the time scale and, with a background hazard,",
    "leave out the expected cumulative hazard (a constant).",
    "Coefficients are basis-invariant; se are the peers' own (flexsurv: optim's",
    "finite-difference Hessian; stpm2: finite differences of its analytic",
    "gradient). reference = a plain-R likelihood with analytic gradient,",
    "maximised by Newton steps from the better peer; its se from a Hessian by",
    "Richardson-extrapolated differences of the analytic gradient.",
    "loglik_at_flexsurv / loglik_at_stpm2: the plain-R likelihood at each",
    "peer's optimum. stpm2 differentiates its design matrix in time by",
    "central differences, so its reported log-likelihood differs from the",
    "exact one in about the 12th digit."),
  peer_calls = c(
    flexsurv = paste(
      "flexsurvspline(Surv(time, status) ~ <covariates>, data = d, k = df - 1,",
      "knots = <internal>, bknots = <boundary>, scale = <scale>, bhazard = d$bhaz,",
      "method = 'BFGS', control = list(reltol = 1e-14, maxit = 20000))"),
    stpm2 = paste(
      "stpm2(Surv(time, status == 1) ~ <covariates>, data = d,",
      "smooth.formula = ~ nsx(log(time), knots = <internal>, Boundary.knots = <boundary>),",
      "link.type = 'PH' | 'PO', bhazard = d$bhaz,",
      "control = list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000))"),
    note = "each peer refitted from the other's optimum; the better fit of each kept"
  ),
  versions = versions,
  data_code = data_code,
  fits = list(
    hazard_df3_relsurv = fit_both(d, c("hormon", "age"), 3, "hazard", TRUE),
    odds_df2_relsurv = fit_both(d, c("hormon", "age"), 2, "odds", TRUE),
    hazard_df3_allcause = fit_both(d, c("hormon", "age"), 3, "hazard", FALSE)
  )
)

# ---------------------------------------------------------------------------
# 2. Standardisation and hazard ratios (stpm2 only)
std_covs <- c("hormon", "age", "nodes")
kn3 <- default_knots(d$time, d$status, 3)
kn_tvc <- default_knots(d$time, d$status, 2)   # one interior knot: the median
stopifnot(all.equal(kn3$boundary, kn_tvc$boundary))
nsx_txt <- function(k) sprintf(
  "nsx(log(time), knots = c(%s), Boundary.knots = c(%s))",
  paste(sprintf("%.17g", k$internal), collapse = ", "),
  paste(sprintf("%.17g", k$boundary), collapse = ", "))
ctrl <- list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000)

std_fit <- stpm2(Surv(time, status == 1) ~ hormon + age + nodes, data = d,
                 smooth.formula = as.formula(paste("~", nsx_txt(kn3))),
                 link.type = "PH", control = ctrl)
# same model by flexsurv, to confirm the optimum
std_fs <- flexsurvspline(Surv(time, status) ~ hormon + age + nodes, data = d,
                         k = 2, knots = kn3$internal, bknots = kn3$boundary,
                         scale = "hazard", method = "BFGS",
                         control = list(reltol = 1e-14, maxit = 20000))

times <- c(2, 5, 10)
z <- qnorm(0.975)
stack_times <- function(nd, times) {
  do.call(rbind, lapply(times, function(tt) transform(nd, time = tt)))
}
# predict() returns Estimate/lower/upper; with link "I" the standard error is
# (upper - lower) / (2 z), with link "log" it is log(upper / lower) / (2 z).
ms <- function(h) {
  p <- predict(std_fit, type = "meansurv",
               newdata = stack_times(transform(d, hormon = h), times),
               grid = FALSE, se.fit = TRUE)
  list(estimate = p$Estimate, se = (p$upper - p$lower) / (2 * z))
}
ms0 <- ms(0); ms1 <- ms(1)
msd_p <- predict(std_fit, type = "meansurvdiff",
                 newdata = stack_times(transform(d, hormon = 0), times),
                 exposed = function(nd) transform(nd, hormon = 1),
                 grid = FALSE, se.fit = TRUE)
msd <- list(estimate = msd_p$Estimate, se = (msd_p$upper - msd_p$lower) / (2 * z))
# Independent reference: the same model maximised with the plain-R likelihood
# (started from stpm2's optimum), then mean survival and its delta-method
# standard error with analytic gradients:  S_i = exp(-exp(eta_i)),
# dS_i / dtheta = -S_i exp(eta_i) D_i.
Xs <- as.matrix(d[std_covs])
std_lik <- make_loglik(ref_design(d$time, Xs, kn3), d$status, "hazard")
std_st_design <- predict(std_fit, newdata = d, type = "lpmatrix")
std_ref <- newton_ref(std_lik, map_coef(ref_design(d$time, Xs, kn3)$D,
                                         drop(std_st_design %*% coef(std_fit))))
ref_meansurv <- function(h, theta, V) {
  res <- lapply(times, function(tt) {
    Xh <- Xs; Xh[, "hormon"] <- h
    D <- ref_design(rep(tt, nrow(d)), Xh, kn3)$D
    eta <- drop(D %*% theta); S <- exp(-exp(eta))
    list(est = mean(S), grad = colMeans(-S * exp(eta) * D))
  })
  G <- sapply(res, `[[`, "grad")
  list(estimate = sapply(res, `[[`, "est"), G = G,
       se = sqrt(diag(t(G) %*% V %*% G)))
}
r0 <- ref_meansurv(0, std_ref$theta, std_ref$vcov)
r1 <- ref_meansurv(1, std_ref$theta, std_ref$vcov)
Gd <- r1$G - r0$G
ref_std <- list(
  loglik = std_ref$loglik,
  coef = setNames(std_ref$theta[length(std_ref$theta) - 2:0], std_covs),
  se = setNames(sqrt(diag(std_ref$vcov))[length(std_ref$theta) - 2:0], std_covs),
  hormon0 = r0[c("estimate", "se")], hormon1 = r1[c("estimate", "se")],
  diff = list(estimate = r1$estimate - r0$estimate,
              se = sqrt(diag(t(Gd) %*% std_ref$vcov %*% Gd)))
)

# time-varying effect of hormon: hormon x natural spline in log time with one
# interior knot at the median log event time and the same boundary knots
tvc_fit <- stpm2(Surv(time, status == 1) ~ hormon + age, data = d,
                 smooth.formula = as.formula(paste("~", nsx_txt(kn3), "+ hormon:", nsx_txt(kn_tvc))),
                 link.type = "PH", control = ctrl)
hr_times <- c(1, 2, 5, 10)
hr_pattern <- data.frame(hormon = 0, age = 55)
hr_nd <- stack_times(hr_pattern, hr_times)
hr_p <- predict(tvc_fit, type = "hr", newdata = hr_nd, var = "hormon",
                exposed = function(nd) transform(nd, hormon = 1), se.fit = TRUE)
# difference in eta (log cumulative hazard) between hormon = 1 and 0: basis-invariant
lp <- function(nd) drop(predict(tvc_fit, newdata = nd, type = "lpmatrix") %*% coef(tvc_fit))
eta_diff <- lp(transform(hr_nd, hormon = 1)) - lp(hr_nd)

# Independent reference for the tvc model: design with hormon * (x, v(x)),
# one interior knot at the median log event time.  On the hazard scale
# h = exp(eta) (d eta / d log t) / t, so
#   log hr = eta1 - eta0 + log(deta1) - log(deta0),
#   d log hr / dtheta = D1 - D0 + DD1 / deta1 - DD0 / deta0.
Xt <- as.matrix(d[c("hormon", "age")])
tvc_des <- function(time, Xm) ref_design(time, Xm, kn3, tvc = list(z = Xm[, "hormon"], knots = kn_tvc))
tvc_lik <- make_loglik(tvc_des(d$time, Xt), d$status, "hazard")
tvc_st_design <- predict(tvc_fit, newdata = d, type = "lpmatrix")
tvc_th0 <- map_coef(tvc_des(d$time, Xt)$D, drop(tvc_st_design %*% coef(tvc_fit)))
tvc_ref <- newton_ref(tvc_lik, tvc_th0)
hr_ref <- local({
  X0 <- cbind(hormon = rep(0, length(hr_times)), age = 55); X1 <- X0; X1[, "hormon"] <- 1
  d0 <- tvc_des(hr_times, X0); d1 <- tvc_des(hr_times, X1)
  th <- tvc_ref$theta
  e0 <- drop(d0$D %*% th); e1 <- drop(d1$D %*% th)
  de0 <- drop(d0$DD %*% th); de1 <- drop(d1$DD %*% th)
  G <- d1$D - d0$D + d1$DD / de1 - d0$DD / de0
  list(loglik = tvc_ref$loglik,
       # columns: intercept, 3 baseline spline terms, hormon, age, 2 tvc terms
       age = unname(th[6]), se_age = sqrt(tvc_ref$vcov[6, 6]),
       estimate = exp(e1 - e0 + log(de1) - log(de0)),
       se_log = sqrt(rowSums((G %*% tvc_ref$vcov) * G)),
       eta_diff = e1 - e0)
})

standardise <- list(
  description = paste(
    "Rotterdam recurrence-free survival in years, hazard scale, df = 3,",
    "covariates hormon + age + nodes. meansurv: average over all rows of the",
    "data of S(t | row with hormon set) at each time; meansurvdiff: hormon = 1",
    "minus hormon = 0. se from stpm2: delta method with the analytic gradient",
    "of S and stpm2's vcov (inverse of a finite-difference Hessian of its",
    "analytic gradient); here they agree with the reference to about 1e-7",
    "relative, but tolerances of about 1e-3 relative are safer for them.",
    "reference: the same quantities from a plain-R likelihood with analytic",
    "gradient (Newton from stpm2's optimum), analytic dS/dtheta and a Hessian",
    "by Richardson-extrapolated differences of the gradient.",
    "hr: tvc model (hormon x spline in log time, one interior knot at the median",
    "log event time), hazard ratio hormon = 1 vs 0 for the pattern age = 55;",
    "hr includes the ratio of d eta / d t, so it depends on the pattern. se of",
    "log hr by stpm2's numerical delta method (finite differences in the",
    "coefficients). The hormon coefficient of the tvc model depends on the",
    "spline basis; eta_diff (difference in log cumulative hazard) does not."),
  versions = versions,
  data_code = data_code,
  meansurv = list(
    formula = "Surv(time, status) ~ hormon + age + nodes",
    df = 3, scale = "hazard",
    knots = list(internal = kn3$internal, boundary = kn3$boundary),
    loglik = as.numeric(stats4::logLik(std_fit)),
    loglik_flexsurv = std_fs$loglik,
    coef = coef(std_fit)[std_covs],
    se = sqrt(diag(vcov(std_fit)))[std_covs],
    coef_flexsurv = std_fs$res[std_covs, "est"],
    times = times,
    hormon0 = ms0, hormon1 = ms1, diff = msd,
    reference = ref_std
  ),
  hr = list(
    formula = "Surv(time, status) ~ hormon + age",
    df = 3, scale = "hazard", tvc = list(hormon = 2),
    knots = list(internal = kn3$internal, boundary = kn3$boundary),
    tvc_knots = list(internal = kn_tvc$internal, boundary = kn_tvc$boundary),
    loglik = as.numeric(stats4::logLik(tvc_fit)),
    coef = coef(tvc_fit)[c("hormon", "age")],
    se = sqrt(diag(vcov(tvc_fit)))[c("hormon", "age")],
    pattern = list(hormon = 0, age = 55),
    times = hr_times,
    estimate = hr_p$Estimate,
    se_log = log(hr_p$upper / hr_p$lower) / (2 * z),
    eta_diff = unname(eta_diff),
    reference = hr_ref
  )
)

# ---------------------------------------------------------------------------
# Writer: one readable R expression, numbers to 15 significant digits.
fmt <- function(x, indent = 0) {
  pad <- strrep("  ", indent)
  if (is.null(x)) return("NULL")
  if (is.list(x)) {
    nms <- names(x)
    items <- vapply(seq_along(x), function(i) {
      lab <- if (!is.null(nms) && nzchar(nms[i])) paste0(nms[i], " = ") else ""
      paste0(pad, "  ", lab, fmt(x[[i]], indent + 1))
    }, "")
    return(paste0("list(\n", paste(items, collapse = ",\n"), "\n", pad, ")"))
  }
  vals <- if (is.character(x)) {
    encodeString(x, quote = "\"")
  } else if (is.logical(x)) {
    as.character(x)
  } else if (is.numeric(x)) {
    ifelse(is.na(x), "NA", formatC(as.numeric(x), digits = 15, format = "g"))
  } else stop("cannot format ", class(x))
  vals <- trimws(vals)
  if (!is.null(names(x))) vals <- paste0(encodeString(names(x), quote = "`"), " = ", vals)
  if (length(x) == 1L && is.null(names(x))) return(vals)
  paste0("c(", paste(vals, collapse = ", "), ")")
}

write_fixture <- function(obj, file, header) {
  txt <- c(paste("#", header), fmt(obj))
  writeLines(txt, file)
  back <- eval(parse(file))
  stopifnot(is.list(back))
  invisible(back)
}

write_fixture(relsurv, file.path(out_dir, "peer-relsurv.R"),
              "Peer fits (flexsurvspline, stpm2) of excess-hazard Royston-Parmar models; generated by make-fixtures.R")
write_fixture(standardise, file.path(out_dir, "peer-standardise.R"),
              "stpm2 standardised survival and hazard ratios; generated by make-fixtures.R")

# summary on the console
for (nm in names(relsurv$fits)) {
  f <- relsurv$fits[[nm]]
  cat(sprintf("%-22s ll fs %.10f st %.10f ref %.10f  rel %.2e (%s)  coef diff %.2e  se rel %.2e\n",
              nm, f$flexsurv$loglik, f$stpm2$loglik, f$reference$loglik,
              f$agreement$loglik_rel, f$agreement$higher,
              f$agreement$coef_max_abs, f$agreement$se_max_rel))
  cat("   se fs ", format(f$flexsurv$se, digits = 8), " st ", format(f$stpm2$se, digits = 8),
      " ref ", format(f$reference$se, digits = 8), "\n")
}
m <- standardise$meansurv
cat(sprintf("meansurv fit: ll st %.10f fs %.10f ref %.10f\n", m$loglik, m$loglik_flexsurv, m$reference$loglik))
for (k in c("hormon0", "hormon1", "diff")) {
  cat(sprintf("  %-8s est rel %.2e  se rel %.2e\n", k,
              max(abs(m[[k]]$estimate / m$reference[[k]]$estimate - 1)),
              max(abs(m[[k]]$se / m$reference[[k]]$se - 1))))
}
h <- standardise$hr
cat(sprintf("hr fit: ll st %.10f ref %.10f; hr rel %.2e; se_log rel %.2e; eta_diff abs %.2e\n",
            h$loglik, h$reference$loglik, max(abs(h$estimate / h$reference$estimate - 1)),
            max(abs(h$se_log / h$reference$se_log - 1)), max(abs(h$eta_diff - h$reference$eta_diff))))
print(cbind(hr = h$estimate, ref = h$reference$estimate, se = h$se_log, se_ref = h$reference$se_log))

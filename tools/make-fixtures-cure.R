# Peer fixtures for cure models: non-mixture (flexible parametric cure)
# and mixture cure models of relative survival.
#
# Usage:  Rscript tools/make-fixtures-cure.R tests/testthat/fixtures [peer_lib]
#
# Writes OUTDIR/peer-cure.R (one R expression, a list, that tests read with
# eval(parse(file))). Its data, a sample of tavrel's simulated registry with
# the rates of poprates merged by hand, are not stored: cure_data() of
# tests/testthat/helper-registry-data.R makes them, here and in the tests. `peer_lib`
# is an optional library holding cuRe and the versions of its dependencies
# it needs; without cuRe its fixture is left out. Tests need no peer.
#
# Models and peers:
# * Non-mixture: log H(t) = gamma0 + s(log t) + z'beta with s constant from
#   the last knot on (a natural cubic spline with zero first and second
#   derivatives at the last knot), so pi = exp(-exp(gamma0 + z'beta)).
#   - rstpm2::stpm2 with nsx(log t, cure = TRUE) on the same knots.
#   - flexsurvcure(mixture = FALSE, link = "loglog") with a base
#     distribution F(t) = exp(s(log t)) (s written below; F reaches 1 at the
#     last knot): S = pi^F(t), H = -log(pi) F(t), the same model, with the
#     covariates on theta, log(-log pi) = x'beta.
# * Mixture: S = pi + (1 - pi) S_u, logit pi = w'alpha, S_u a
#   Royston-Parmar model on the hazard scale.
#   - df = 1 (Weibull): flexsurvcure(dist = "weibullPH", mixture = TRUE)
#     with the uncured covariates on the scale parameter.
#   - df = 3: cuRe::GenFlexCureModel (natural spline of log t on the same
#     knots, cure formula for logit pi), when cuRe is available.
# Every fit is checked against a plain-R log-likelihood written below from
# the formulas, maximised by optim() from the peer's optimum and polished
# by Newton steps on a Hessian from Richardson-extrapolated differences of
# the numerical gradient (numDeriv); its standard errors come from that
# Hessian. Stored are basis-invariant quantities: log-likelihoods (time
# scale, without the expected cumulative hazard), covariate and cure
# coefficients, standard errors, cure proportions and survival of the
# uncured; the plain-R reference also stores all its coefficients, in
# tavrel's basis.
#
# Takes about a minute.

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
peer_lib <- if (length(args) >= 2L) args[[2L]] else NULL
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

suppressPackageStartupMessages({
  library(survival)
  library(tavrel)     # its registry and poprates are the data
  library(rstpm2)      # stpm2() only works with the package attached
  library(flexsurv)
  library(flexsurvcure)
  library(numDeriv)
})
have_cure <- !is.null(peer_lib) &&
  requireNamespace("cuRe", lib.loc = peer_lib, quietly = TRUE)
if (have_cure) {
  .libPaths(c(peer_lib, .libPaths()))
  suppressPackageStartupMessages(library(cuRe))
}

versions <- c(
  R = paste(R.version$major, R.version$minor, sep = "."),
  survival = format(packageVersion("survival")),
  rstpm2 = format(packageVersion("rstpm2")),
  flexsurv = format(packageVersion("flexsurv")),
  flexsurvcure = format(packageVersion("flexsurvcure")),
  numDeriv = format(packageVersion("numDeriv")),
  cuRe = if (have_cure) format(packageVersion("cuRe")) else "not installed"
)

# ---------------------------------------------------------------------------
# Data: 2000 rows of tavrel's simulated registry (years, death from any
# cause), with poprates' rate (per person-year) merged at exit by sex,
# attained age floor(age + years) and the calendar year of the exit, both
# clamped to the table. The builder is the tests' own
# (tests/testthat/helper-registry-data.R): the rows are not stored.
source(file.path("tests", "testthat", "helper-registry-data.R"))
d <- cure_data()

# ---------------------------------------------------------------------------
# Splines, written from the formulas. Truncated-power restricted cubic
# spline on knots k (boundaries included): columns x and
# v_j(x) = (x - k_j)+^3 - l_j (x - kmin)+^3 - (1 - l_j)(x - kmax)+^3.
rcs <- function(x, k, deriv = FALSE) {
  kmin <- k[1]; kmax <- k[length(k)]
  p <- function(u, e) ifelse(u > 0, u^e, 0)
  B <- matrix(if (deriv) 1 else x, length(x), 1)
  for (kj in k[-c(1, length(k))]) {
    l <- (kmax - kj) / (kmax - kmin)
    B <- cbind(B, if (deriv) {
      3 * (p(x - kj, 2) - l * p(x - kmin, 2) - (1 - l) * p(x - kmax, 2))
    } else {
      p(x - kj, 3) - l * p(x - kmin, 3) - (1 - l) * p(x - kmax, 3)
    })
  }
  B
}
# The cure spline: rcs of -x on the reversed knots without its linear
# column, zero from the last knot on.
cure_rcs <- function(x, k, deriv = FALSE) {
  B <- rcs(-x, rev(-k), deriv)[, -1, drop = FALSE]
  if (deriv) -B else B
}

# Knots of tavrel's rules, on the log event times.
quant <- function(lt, p) unname(quantile(lt, p, type = 7))
lt_ev <- log(d$years[d$dead == 1])
cure_knots <- function(df) c(min(lt_ev), quant(lt_ev, c(seq_len(df - 1) / df, 0.95)), max(lt_ev))
rcs_knots <- function(df) c(min(lt_ev), quant(lt_ev, seq_len(df - 1) / df), max(lt_ev))
inner <- function(k) k[-c(1, length(k))]
bound <- function(k) k[c(1, length(k))]

Z <- model.matrix(~ stage + age, d)[, -1]
Zs <- model.matrix(~ stage, d)[, -1]
lt <- log(d$years)

# ---------------------------------------------------------------------------
# Plain-R log-likelihoods (time scale, the expected cumulative hazard left
# out) and their maximisation.
nonmixture_loglik <- function(X, dX, bh = d$rate) {
  function(b) {
    eta <- drop(X %*% b)
    deta <- drop(dX %*% b)
    h <- deta / d$years * exp(eta)
    ev <- d$dead == 1
    if (any(bh[ev] + h[ev] <= 0)) return(-1e10)
    sum(log(bh[ev] + h[ev])) - sum(exp(eta))
  }
}
mixture_loglik <- function(X, dX, W, bh = d$rate) {
  p <- ncol(X)
  function(th) {
    b <- th[seq_len(p)]
    a <- th[-seq_len(p)]
    eta <- drop(X %*% b)
    deta <- drop(dX %*% b)
    pi <- plogis(drop(W %*% a))
    Su <- exp(-exp(eta))
    S <- pi + (1 - pi) * Su
    h <- (1 - pi) * Su * exp(eta) * deta / d$years / S
    ev <- d$dead == 1
    if (any(bh[ev] + h[ev] <= 0)) return(-1e10)
    sum(log(bh[ev] + h[ev])) + sum(log(S))
  }
}
# Maximised and differentiated in coordinates phi in which each design
# block (X, and W of a mixture model) is orthonormal, theta = T phi: the
# truncated-power spline columns are nearly collinear, and numerical
# Hessians in theta itself are off by percents.
orthonormal <- function(...) {
  blocks <- lapply(list(...), function(M) solve(qr.R(qr(M))) * sqrt(nrow(M)))
  p <- sum(vapply(blocks, ncol, 1L))
  T <- matrix(0, p, p)
  at <- 0L
  for (B in blocks) {
    i <- at + seq_len(ncol(B))
    T[i, i] <- B
    at <- at + ncol(B)
  }
  T
}
reference <- function(ll, start, T) {
  f <- function(phi) ll(drop(T %*% phi))
  o <- optim(solve(T, start), f, method = "BFGS",
             control = list(fnscale = -1, reltol = 1e-15, maxit = 10000))
  phi <- o$par
  for (i in 1:8) {
    g <- numDeriv::grad(f, phi)
    H <- numDeriv::hessian(f, phi)
    step <- solve(H, g)
    if (!(f(phi - step) >= f(phi) - 1e-12)) break
    phi <- phi - step
  }
  th <- drop(T %*% phi)
  V <- T %*% solve(-numDeriv::hessian(f, phi)) %*% t(T)
  list(theta = th, loglik = ll(th), se = sqrt(diag(V)),
       max_abs_gradient = max(abs(numDeriv::grad(ll, th))))
}
rel <- function(a, b) max(abs(a - b) / pmax(abs(a), abs(b)))

nd <- data.frame(stage = factor(c("Localised", "Regional", "Distant"),
                                levels = levels(d$stage)), age = c(60, 70, 80))
times <- c(0.5, 2, 5, 10)
ll_of <- function(f) as.numeric(stats4::logLik(f))

# ---------------------------------------------------------------------------
# Non-mixture, df = 4, stage + age, relative survival. The upper knot is
# the largest exit time, beyond the last event: flexsurv's relative-survival
# likelihood, log f + log(1 + h* / h), is NaN where the excess hazard h is
# 0, as it is for an event at the last knot.
k4 <- cure_knots(4)
stopifnot(max(d$years) > max(d$years[d$dead == 1]))
k4[length(k4)] <- log(max(d$years))
Xnm <- cbind(1, cure_rcs(lt, k4), Z)
dXnm <- cbind(0, cure_rcs(lt, k4, TRUE), 0 * Z)
s2 <- stpm2(Surv(years, dead == 1) ~ stage + age, data = d,
            smooth.formula = ~ nsx(log(years), knots = inner(k4),
                                   Boundary.knots = bound(k4), cure = TRUE),
            bhazard = d$rate,
            control = list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000))
s2_coef <- coef(s2)[colnames(Z)]
# The peer's linear predictor mapped onto tavrel's basis (the same space).
s2_eta <- predict(s2, newdata = d, type = "link")
start <- qr.coef(qr(Xnm), s2_eta)
ll_nm <- nonmixture_loglik(Xnm, dXnm)
ref_nm <- reference(ll_nm, start, orthonormal(Xnm))
names(ref_nm$theta) <- names(ref_nm$se) <-
  c("(Intercept)", paste0("rcs", 1:4), colnames(Z))
# From its own start stpm2 stops several log-likelihood units short on
# these data, where its excess hazard is negative at some events; restarted
# from the plain-R maximum, mapped onto its basis, it stays there.
s2_own_loglik <- ll_of(s2)
s2 <- stpm2(Surv(years, dead == 1) ~ stage + age, data = d,
            smooth.formula = ~ nsx(log(years), knots = inner(k4),
                                   Boundary.knots = bound(k4), cure = TRUE),
            bhazard = d$rate, init = qr.coef(qr(s2@args$X), drop(Xnm %*% ref_nm$theta)),
            control = list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000))
stopifnot(ll_of(s2) > s2_own_loglik)
s2_coef <- coef(s2)[colnames(Z)]
s2_eta <- predict(s2, newdata = d, type = "link")
# rstpm2's predictions: survival beyond the last knot (the cure
# proportion), "probcure" (pi / S(t)) and "uncured" (S_u(t)) at `times`.
at_times <- function(tt) data.frame(nd[rep(seq_len(nrow(nd)), length(tt)), ],
                                    years = rep(tt, each = nrow(nd)))
s2_cure <- predict(s2, newdata = at_times(100), type = "surv")
s2_probcure <- matrix(predict(s2, newdata = at_times(times), type = "probcure"), nrow(nd))
s2_uncured <- matrix(predict(s2, newdata = at_times(times), type = "uncured"), nrow(nd))

# flexsurvcure with F(t) = exp(s(log t)), s = sum_j g_j v_j(log t).
curespline_s <- function(t, g) drop(cure_rcs(log(t), k4) %*% g)
# flexsurv also asks for F at 0 and at Inf.
pcurespline <- function(q, g1, g2, g3, g4, lower.tail = TRUE, log.p = FALSE) {
  g <- cbind(g1, g2, g3, g4)
  if (nrow(g) == 1L) g <- g[rep(1, length(q)), , drop = FALSE]
  lq <- pmin(pmax(log(q), -700), 700)
  s <- rowSums(cure_rcs(lq, k4) * g)
  p <- ifelse(q <= 0, 0, exp(s))
  if (!lower.tail) p <- 1 - p
  if (log.p) log(p) else p
}
dcurespline <- function(x, g1, g2, g3, g4, log = FALSE) {
  g <- cbind(g1, g2, g3, g4)
  if (nrow(g) == 1L) g <- g[rep(1, length(x)), , drop = FALSE]
  lx <- pmin(pmax(log(x), -700), 700)
  s <- rowSums(cure_rcs(lx, k4) * g)
  ds <- rowSums(cure_rcs(lx, k4, TRUE) * g)
  f <- ifelse(x <= 0 | is.infinite(x), 0, exp(s) * ds / x)
  if (log) log(f) else f
}
qcurespline <- function(p, g1, g2, g3, g4, lower.tail = TRUE, log.p = FALSE) {
  stop("not needed")
}
assign("pcurespline", pcurespline, envir = globalenv())
assign("dcurespline", dcurespline, envir = globalenv())
assign("qcurespline", qcurespline, envir = globalenv())
# flexsurvcure starts from rstpm2's optimum (its own starts are for other
# distributions); theta is given as the cure proportion at z = 0.
curespline <- list(name = "curespline", pars = c("g1", "g2", "g3", "g4"), location = "g1",
                   transforms = rep(list(identity), 4),
                   inv.transforms = rep(list(identity), 4),
                   inits = function(t) unname(start[2:5]))
fc_inits <- function(b) c(theta = exp(-exp(b[1])), g1 = b[2], g2 = b[3], g3 = b[4], g4 = b[5], b[-(1:5)])
fc_nm <- flexsurvcure(Surv(years, dead) ~ stage + age, data = d, dist = curespline,
                      link = "loglog", mixture = FALSE, bhazard = rate,
                      inits = fc_inits(unname(ref_nm$theta)), method = "BFGS",
                      control = list(reltol = 1e-14, maxit = 20000))
# flexsurvcure's log-likelihood at the plain-R reference: the same function.
fc_nm_at_ref <- flexsurvcure(Surv(years, dead) ~ stage + age, data = d, dist = curespline,
                             link = "loglog", mixture = FALSE, bhazard = rate,
                             inits = fc_inits(unname(ref_nm$theta)), fixedpars = TRUE)$loglik
fc_nm_coef <- coef(fc_nm)
# flexsurvcure's theta is log(-log pi) = gamma0 + z'beta: the intercept and
# the covariate coefficients.
fc_nm_beta <- fc_nm_coef[colnames(Z)]
fc_nm_se <- sqrt(diag(vcov(fc_nm)))[colnames(Z)]
fc_nm_cure <- summary(fc_nm, newdata = nd, type = "survival", t = 100, ci = FALSE)

nonmixture <- list(
  formula = "Surv(years, dead) ~ stage + age",
  df = 4, knots = k4, bhazard = "rate",
  rstpm2 = list(
    call = "stpm2(Surv(years, dead == 1) ~ stage + age, data = d, smooth.formula = ~ nsx(log(years), knots = <interior>, Boundary.knots = <boundary>, cure = TRUE), bhazard = d$rate, control = list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000))",
    loglik = ll_of(s2), coef = s2_coef,
    se = sqrt(diag(vcov(s2)))[colnames(Z)],
    cure = unname(as.vector(s2_cure)), times = times,
    cure_conditional = unname(s2_probcure), surv_uncured = unname(s2_uncured),
    loglik_reference_at_peer = ll_nm(qr.coef(qr(Xnm), s2_eta)),
    loglik_from_own_start = s2_own_loglik),
  flexsurvcure = list(
    call = "flexsurvcure(Surv(years, dead) ~ stage + age, data = d, dist = <F(t) = exp(s(log t)), the cure spline on the same knots>, link = 'loglog', mixture = FALSE, bhazard = rate, method = 'BFGS', control = list(reltol = 1e-14, maxit = 20000))",
    loglik = fc_nm$loglik, coef = fc_nm_beta, se = fc_nm_se,
    loglik_at_reference = fc_nm_at_ref,
    intercept = unname(fc_nm_coef["theta"]),
    cure = unname(sapply(fc_nm_cure, function(x) x$est))),
  reference = list(loglik = ref_nm$loglik, coef = ref_nm$theta, se = ref_nm$se,
                   max_abs_gradient = ref_nm$max_abs_gradient,
                   cure = unname(exp(-exp(drop(cbind(1, matrix(0, 3, 4),
                     model.matrix(~ stage + age, nd)[, -1]) %*% ref_nm$theta)))))
)

# rstpm2's default knots of a cure model with df = 4 (the knots of
# tavrel's default rule: quantiles 1/4, 2/4, 3/4 and 0.95 of the log event
# times, boundaries at the extreme log event times).
s2_default <- stpm2(Surv(years, dead == 1) ~ 1, data = d, df = 4, cure = TRUE,
                    bhazard = d$rate)
pv <- attr(terms(s2_default@model.frame), "predvars")
nsx_call <- as.list(pv)[[3L]]
nonmixture$rstpm2_default_knots <- unname(c(eval(nsx_call$Boundary.knots)[1],
                                            eval(nsx_call$knots),
                                            eval(nsx_call$Boundary.knots)[2]))

# Non-mixture with a time-varying effect of age (1 df: one interior knot at
# the 95th centile, the baseline's boundary knots), rstpm2 only.
ktv <- c(k4[1], quant(lt_ev, 0.95), k4[length(k4)])
Xtv <- cbind(Xnm, d$age * cure_rcs(lt, ktv))
dXtv <- cbind(dXnm, d$age * cure_rcs(lt, ktv, TRUE))
s2tv <- stpm2(Surv(years, dead == 1) ~ stage + age, data = d,
              smooth.formula = ~ nsx(log(years), knots = inner(k4),
                                     Boundary.knots = bound(k4), cure = TRUE),
              tvc.formula = ~ age:nsx(log(years), knots = inner(ktv),
                                      Boundary.knots = bound(ktv), cure = TRUE),
              bhazard = d$rate,
              control = list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000))
ll_tv <- nonmixture_loglik(Xtv, dXtv)
ref_tv <- reference(ll_tv, qr.coef(qr(Xtv), predict(s2tv, newdata = d, type = "link")),
                    orthonormal(Xtv))
names(ref_tv$theta) <- names(ref_tv$se) <-
  c("(Intercept)", paste0("rcs", 1:4), colnames(Z), "age:rcs1")
# As above: restarted from the plain-R maximum where that is better.
s2tv_own_loglik <- ll_of(s2tv)
s2tv_b <- stpm2(Surv(years, dead == 1) ~ stage + age, data = d,
                smooth.formula = ~ nsx(log(years), knots = inner(k4),
                                       Boundary.knots = bound(k4), cure = TRUE),
                tvc.formula = ~ age:nsx(log(years), knots = inner(ktv),
                                        Boundary.knots = bound(ktv), cure = TRUE),
                bhazard = d$rate,
                init = qr.coef(qr(s2tv@args$X), drop(Xtv %*% ref_tv$theta)),
                control = list(reltol.search = 1e-14, reltol.final = 1e-14, maxit = 20000))
if (ll_of(s2tv_b) > s2tv_own_loglik) s2tv <- s2tv_b
nonmixture_tvc <- list(
  formula = "Surv(years, dead) ~ stage + age", df = 4, tvc = list(age = 1),
  knots = k4, tvc_knots = ktv, bhazard = "rate",
  rstpm2 = list(loglik = ll_of(s2tv),
                coef = coef(s2tv)[c("stageLocalised", "stageRegional", "stageDistant")],
                se = sqrt(diag(vcov(s2tv)))[c("stageLocalised", "stageRegional",
                                                "stageDistant")]),
  reference = list(loglik = ref_tv$loglik, coef = ref_tv$theta, se = ref_tv$se,
                   max_abs_gradient = ref_tv$max_abs_gradient)
)

# ---------------------------------------------------------------------------
# Mixture, df = 1 (Weibull), stage in both parts, relative survival.
k1 <- rcs_knots(1)
Xw <- cbind(1, lt, Zs)
dXw <- cbind(0, 1, 0 * Zs)
W <- cbind(1, Zs)
fc_w <- flexsurvcure(Surv(years, dead) ~ stage, data = d, dist = "weibullPH",
                     anc = list(scale = ~ stage), mixture = TRUE, bhazard = rate,
                     method = "BFGS", control = list(reltol = 1e-14, maxit = 20000))
cw <- coef(fc_w)
# theta = logit pi (intercept, then the stage terms on theta), shape and
# scale on the log scale; H_u = scale t^shape.
fc_w_theta <- c(cw["scale"], exp(cw["shape"]),
                cw[paste0("scale(", colnames(Zs), ")")], cw["theta"], cw[colnames(Zs)])
names(fc_w_theta) <- c("(Intercept)", "rcs1", colnames(Zs), "cure:(Intercept)",
                       paste0("cure:", colnames(Zs)))
ll_w <- mixture_loglik(Xw, dXw, W)
ref_w <- reference(ll_w, unname(fc_w_theta), orthonormal(Xw, W))
names(ref_w$theta) <- names(ref_w$se) <- names(fc_w_theta)
fc_w_se <- sqrt(diag(vcov(fc_w)))
mixture_weibull <- list(
  formula = "Surv(years, dead) ~ stage", cure_formula = "~ stage", df = 1,
  scale = "hazard", bhazard = "rate",
  flexsurvcure = list(
    call = "flexsurvcure(Surv(years, dead) ~ stage, data = d, dist = 'weibullPH', anc = list(scale = ~ stage), mixture = TRUE, bhazard = rate, method = 'BFGS', control = list(reltol = 1e-14, maxit = 20000))",
    loglik = fc_w$loglik, coef = fc_w_theta,
    se_cure = fc_w_se[c("theta", colnames(Zs))],
    se_uncured = fc_w_se[paste0("scale(", colnames(Zs), ")")],
    loglik_reference_at_peer = ll_w(unname(fc_w_theta))),
  reference = list(loglik = ref_w$loglik, coef = ref_w$theta, se = ref_w$se,
                   max_abs_gradient = ref_w$max_abs_gradient)
)

# ---------------------------------------------------------------------------
# Mixture, df = 3, stage for the uncured, stage + age for the cure
# proportion, relative survival.
kr3 <- rcs_knots(3)
Xs <- cbind(1, rcs(lt, kr3), Zs)
dXs <- cbind(0, rcs(lt, kr3, TRUE), 0 * Zs)
Wa <- cbind(1, Z)
ll_s <- mixture_loglik(Xs, dXs, Wa)
start_s <- c(ref_w$theta[1:2], 0, 0, ref_w$theta[3:5], ref_w$theta[6:9], 0)
ref_s <- reference(ll_s, unname(start_s), orthonormal(Xs, Wa))
names(ref_s$theta) <- names(ref_s$se) <-
  c("(Intercept)", paste0("rcs", 1:3), colnames(Zs), "cure:(Intercept)",
    paste0("cure:", colnames(Z)))
mixture_spline <- list(
  formula = "Surv(years, dead) ~ stage", cure_formula = "~ stage + age", df = 3,
  knots = kr3, scale = "hazard", bhazard = "rate",
  reference = list(loglik = ref_s$loglik, coef = ref_s$theta, se = ref_s$se,
                   max_abs_gradient = ref_s$max_abs_gradient)
)
if (have_cure) {
  gf <- GenFlexCureModel(Surv(years, dead) ~ stage, data = d,
                         smooth.formula = ~ nsx(log(years), knots = inner(kr3),
                                                Boundary.knots = bound(kr3)),
                         cr.formula = ~ stage + age, bhazard = "rate",
                         type = "mixture", link.type.cr = "logit", link.type = "PH",
                         method = "BFGS", verbose = FALSE,
                         control = list(maxit = 20000, reltol = 1e-14))
  # coefs: logit pi; coefs.spline: the uncured model; the covariance in
  # that order.
  gcr <- gf$coefs
  gun <- gf$coefs.spline
  gse <- sqrt(diag(gf$covariance))
  ncr <- length(gcr)
  mixture_spline$cuRe <- list(
    call = "GenFlexCureModel(Surv(years, dead) ~ stage, data = d, smooth.formula = ~ nsx(log(years), knots = <interior>, Boundary.knots = <boundary>), cr.formula = ~ stage + age, bhazard = 'rate', type = 'mixture', link.type.cr = 'logit', link.type = 'PH', method = 'BFGS', control = list(maxit = 20000, reltol = 1e-14))",
    loglik = gf$NegMaxLik * -1,
    cure_coef = stats::setNames(unname(gcr), c("cure:(Intercept)", paste0("cure:", colnames(Z)))),
    uncured_coef = stats::setNames(unname(gun[colnames(Zs)]), colnames(Zs)),
    cure_se = stats::setNames(unname(gse[seq_len(ncr)]),
                              c("cure:(Intercept)", paste0("cure:", colnames(Z)))),
    cure = vapply(predict(gf, newdata = nd, type = "curerate", var.type = "n"),
                  function(x) x$Estimate, numeric(1)))
}

# Cure proportions and survival of the uncured of the reference fits at nd.
pat_s <- model.matrix(~ stage, nd)[, -1]
pat_a <- model.matrix(~ stage + age, nd)
ref_pred <- function(th) {
  b <- th[1:7]
  a <- th[8:12]
  pi <- plogis(drop(pat_a %*% a))
  Su <- sapply(times, function(t) {
    eta <- drop(cbind(1, rcs(rep(log(t), 3), kr3), pat_s) %*% b)
    exp(-exp(eta))
  })
  list(cure = pi, surv_uncured = Su)
}
mixture_spline$reference$predictions <- c(ref_pred(ref_s$theta), list(times = times))

agreement <- list(
  nonmixture_rstpm2_loglik = rel(nonmixture$rstpm2$loglik, ref_nm$loglik),
  nonmixture_flexsurvcure_loglik = rel(fc_nm$loglik, ref_nm$loglik),
  mixture_weibull_flexsurvcure_loglik = rel(fc_w$loglik, ref_w$loglik),
  mixture_spline_cuRe_loglik = if (have_cure) rel(mixture_spline$cuRe$loglik, ref_s$loglik)
)
print(agreement)

fixture <- list(
  description = paste(
    "Cure models of relative survival on a sample of 2000 rows of tavrel's simulated",
    "registry (years, all-cause death) with poprates' rate merged at exit",
    "(sex, floor(age + years), calendar year of the exit); the rows are not stored",
    "(the tests rebuild them: cure_data() of tests/testthat/helper-registry-data.R).",
    "Log-likelihoods on the time scale without the expected cumulative hazard.",
    "`reference`: a plain-R likelihood maximised by optim() from the peer's",
    "optimum and polished by Newton steps; its se from a numerical Hessian",
    "(numDeriv), its coefficients in tavrel's basis. Peers' se are their own.",
    "Cure proportions (`cure`, at the rows of `newdata`) are the peers' survival",
    "at t = 100, beyond the last knot; rstpm2's predict types probcure and",
    "uncured at `times` are stored as cure_conditional and surv_uncured (rows of",
    "newdata by times): rstpm2 takes pi there as S at the last event time, the",
    "cure proportion only when the last knot is there. The non-mixture fits' upper knot",
    "is the largest exit time (flexsurv's relative-survival likelihood is NaN at",
    "an event of zero excess hazard); `rstpm2_default_knots` are stpm2's own of",
    "df = 4, cure = TRUE."),
  versions = versions,
  newdata = list(stage = as.character(nd$stage), age = nd$age),
  nonmixture = nonmixture, nonmixture_tvc = nonmixture_tvc,
  mixture_weibull = mixture_weibull, mixture_spline = mixture_spline,
  agreement = agreement
)

out <- file.path(out_dir, "peer-cure.R")
writeLines(c("# Peer fits of cure models (rstpm2, flexsurvcure, cuRe) and plain-R references; generated by make-fixtures-cure.R",
             paste(deparse(fixture, control = c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17"), width.cutoff = 100L), collapse = "\n")),
           out)
cat("wrote", out, "\n")

# Peer fixtures for shared frailty fits.
#
# Usage:  Rscript tools/make-fixtures-frailty.R tests/testthat/fixtures
#
# Writes OUTDIR/peer-frailty.R: one R expression (a list) that
# tests/testthat/test-frailty.R reads with eval(parse(file)); no peer
# package is needed to read it.
#
# Data: survival's rats (litters; time in units of 100 days, since parfm's
# numerical Hessian fails with time in days), kidney (patients, female =
# sex == 2) and diabetic (the two eyes of a patient), and a simulated data
# set with delayed entry whose recipe is stored as text.
#
# Peers and references, all on the hazard scale:
# - parfm::parfm(dist = "weibull", frailty = "gamma"): the df = 1 model with
#   a gamma frailty (its lambda and rho are exp(intercept) and the log-time
#   coefficient).
# - rstpm2::stpm2(cluster =, RandDist = "Gamma" or "LogN") with the knots of
#   tavrel's default rule (quantiles of the log event times, type 7), given
#   through smooth.formula = ~ nsx(log(time), knots =, Boundary.knots =);
#   its natural-spline basis differs from the Royston-Parmar one, so the
#   log-likelihood, the covariate coefficients and log theta are stored.
#   LogN uses 30 adaptive Gauss-Hermite nodes.
# - plain R: the marginal likelihood written below (gamma in closed form,
#   gaussian by integrate() around the mode of each cluster's integrand), maximised by optim(BFGS) from the peer's
#   estimates mapped to the Royston-Parmar basis, then by Newton steps on a
#   numerical Hessian; its standard errors from that Hessian.
#
# Takes about two minutes (the gaussian integrals).

suppressPackageStartupMessages({
  library(survival)
  library(parfm)
  library(rstpm2)   # stpm2() only works with the package attached
  library(numDeriv)
})

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

versions <- c(
  R = paste(R.version$major, R.version$minor, sep = "."),
  survival = format(packageVersion("survival")),
  parfm = format(packageVersion("parfm")),
  rstpm2 = format(packageVersion("rstpm2")),
  numDeriv = format(packageVersion("numDeriv"))
)

data_code <- list(
  rats = "transform(survival::rats, time = time / 100)",
  kidney = "transform(survival::kidney, female = as.numeric(sex == 2))",
  diabetic = "survival::diabetic",
  simulated = paste(
    "local({",
    "  set.seed(42)",
    "  K <- 300",
    "  size <- sample(1:6, K, replace = TRUE)",
    "  id <- rep(seq_len(K), size)",
    "  n <- length(id)",
    "  z <- rgamma(K, shape = 2, rate = 2)[id]",
    "  x <- rbinom(n, 1, 0.5)",
    "  # Weibull, H(t) = z exp(-2 + 0.5 x) t^1.3; entry uniform on (0, 1), kept",
    "  # only when every row of the cluster survives to its entry.",
    "  t <- (-log(runif(n)) / (z * exp(-2 + 0.5 * x)))^(1 / 1.3)",
    "  entry <- ifelse(runif(n) < 0.5, runif(n), 0)",
    "  alive <- tapply(t > entry, id, all)[as.character(id)]",
    "  cens <- entry + rexp(n, 0.15)",
    "  d <- data.frame(id = id, x = x, entry = entry, time = pmin(t, cens),",
    "                  status = as.numeric(t <= cens))[alive, ]",
    "  rownames(d) <- NULL",
    "  d",
    "})", sep = "\n")
)
datasets <- lapply(data_code, function(code) eval(parse(text = code)))

# --- plain-R pieces -----------------------------------------------------------------
rcs <- function(x, k, deriv = FALSE) {
  K <- length(k)
  B <- matrix(if (deriv) 1 else x, length(x), K - 1)
  for (j in seq_len(K - 2)) {
    lam <- (k[K] - k[j + 1]) / (k[K] - k[1])
    p <- function(u, e) ifelse(u > 0, u^e, 0)
    B[, j + 1] <- if (deriv) {
      3 * (p(x - k[j + 1], 2) - lam * p(x - k[1], 2) - (1 - lam) * p(x - k[K], 2))
    } else {
      p(x - k[j + 1], 3) - lam * p(x - k[1], 3) - (1 - lam) * p(x - k[K], 3)
    }
  }
  B
}
default_knots <- function(d, df) {
  lt <- log(d$time[d$status > 0])
  c(min(lt), if (df > 1) unname(quantile(lt, seq_len(df - 1) / df, type = 7)), max(lt))
}
design <- function(d, covs, k) {
  Z <- as.matrix(d[, covs, drop = FALSE])
  lt <- log(d$time)
  X <- cbind(1, rcs(lt, k), Z)
  dX <- cbind(0, rcs(lt, k, TRUE), 0 * Z)
  entry <- if (is.null(d$entry)) numeric(nrow(d)) else d$entry
  X0 <- cbind(1, rcs(log(pmax(entry, 1e-300)), k), Z)
  list(X = X, dX = dX, X0 = X0, entry = entry, logt = lt, status = d$status,
       id = d[[attr(d, "cluster")]])
}
# Marginal log-likelihood: per cluster sum d log h + log E[Z^D e^{-Z A}]
# - log E[e^{-Z A0}].
frailty_loglik <- function(par, des, dist) {
  p <- ncol(des$X)
  beta <- par[seq_len(p)]
  th <- exp(par[p + 1])
  eta <- drop(des$X %*% beta)
  etap <- drop(des$dX %*% beta)
  if (any(etap[des$status > 0] <= 0)) return(-1e10)
  H <- exp(eta)
  H0 <- ifelse(des$entry > 0, exp(drop(des$X0 %*% beta)), 0)
  lh <- ifelse(des$status > 0, log(etap) - des$logt + eta, 0)
  D <- tapply(des$status > 0, des$id, sum)
  A <- tapply(H, des$id, sum)
  A0 <- tapply(H0, des$id, sum)
  F <- if (dist == "gamma") {
    vapply(seq_along(D), function(i) sum(log1p((seq_len(D[i]) - 1) * th)), 0) -
      (1 / th + D) * log1p(th * A) + log1p(th * A0) / th
  } else {
    # integrate() over 40 posterior standard deviations either side of the
    # mode of the integrand, scaled by its value there.
    li_raw <- function(Di, Ai) {
      g <- function(b) Di * b - Ai * exp(b) + dnorm(b, 0, sqrt(th), log = TRUE)
      mode <- optimize(g, c(-50, 50), maximum = TRUE, tol = 1e-10)$maximum
      sd <- 1 / sqrt(Ai * exp(mode) + 1 / th)
      top <- g(mode)
      v <- integrate(function(b) exp(g(b) - top), mode - 40 * sd, mode + 40 * sd,
                     rel.tol = 1e-12, subdivisions = 1000L)$value
      top + log(v)
    }
    li <- function(Di, Ai) tryCatch(li_raw(Di, Ai), error = function(e) -Inf)
    mapply(li, D, A) - ifelse(A0 > 0, mapply(li, 0, A0), 0)
  }
  ll <- sum(lh) + sum(F)
  if (is.finite(ll)) ll else -1e10
}
# Maximised in coordinates u with par = T u, T making the columns of X
# orthonormal (the truncated-power spline columns are nearly collinear and
# of very different sizes, which numerical derivatives do not survive).
reference_fit <- function(start, des, dist) {
  p <- ncol(des$X)
  R <- chol(crossprod(des$X) / nrow(des$X))
  T <- diag(p + 1)
  T[seq_len(p), seq_len(p)] <- backsolve(R, diag(p))
  f <- function(u) -frailty_loglik(drop(T %*% u), des, dist)
  u <- solve(T, start)
  o <- optim(u, f, method = "BFGS", control = list(reltol = 1e-14, maxit = 5000))
  u <- o$par
  for (i in 1:10) {
    g <- numDeriv::grad(f, u)
    H <- numDeriv::hessian(f, u)
    step <- solve(H, g)
    if (!(f(u - step) <= f(u) + 1e-12)) break
    u <- u - step
    if (max(abs(step)) < 1e-10) break
  }
  H <- numDeriv::hessian(f, u)
  V <- T %*% solve(H) %*% t(T)
  list(loglik = -f(u), par = drop(T %*% u), se = sqrt(diag(V)),
       max_gradient = max(abs(numDeriv::grad(f, u))), optim_loglik = -o$value)
}
# The Royston-Parmar coefficients of the spline from another basis of the
# same space: least squares on the linear predictor at the data's times.
map_spline <- function(eta, des) {
  unname(qr.coef(qr(des$X), eta))
}

cases <- list(
  rats_df1_gamma = list(data = "rats", covs = "rx", cluster = "litter", df = 1, dist = "gamma"),
  kidney_df1_gamma = list(data = "kidney", covs = c("age", "female"), cluster = "id", df = 1, dist = "gamma"),
  diabetic_df1_gamma = list(data = "diabetic", covs = c("trt", "risk"), cluster = "id", df = 1, dist = "gamma"),
  rats_df3_gamma = list(data = "rats", covs = "rx", cluster = "litter", df = 3, dist = "gamma"),
  kidney_df3_gamma = list(data = "kidney", covs = c("age", "female"), cluster = "id", df = 3, dist = "gamma"),
  diabetic_df3_gamma = list(data = "diabetic", covs = c("trt", "risk"), cluster = "id", df = 3, dist = "gamma"),
  rats_df1_gaussian = list(data = "rats", covs = "rx", cluster = "litter", df = 1, dist = "gaussian"),
  kidney_df3_gaussian = list(data = "kidney", covs = c("age", "female"), cluster = "id", df = 3, dist = "gaussian"),
  simulated_df3_gamma = list(data = "simulated", covs = "x", cluster = "id", df = 3, dist = "gamma"),
  simulated_df3_gaussian = list(data = "simulated", covs = "x", cluster = "id", df = 3, dist = "gaussian")
)

fits <- list()
for (nm in names(cases)) {
  cs <- cases[[nm]]
  d <- datasets[[cs$data]]
  attr(d, "cluster") <- cs$cluster
  k <- default_knots(d, cs$df)
  des <- design(d, cs$covs, k)
  surv <- if (is.null(d$entry)) "Surv(time, status)" else "Surv(entry, time, status)"
  f_cov <- stats::as.formula(paste(surv, "~", paste(cs$covs, collapse = " + ")))
  out <- list(data = cs$data, formula = paste(surv, "~", paste(cs$covs, collapse = " + "),
                                              sprintf("+ frailty(%s, distribution = \"%s\")", cs$cluster, cs$dist)),
              df = cs$df, distribution = cs$dist, knots = k)
  start <- NULL
  if (cs$df == 1 && cs$dist == "gamma") {
    pf <- parfm(f_cov, cluster = cs$cluster, data = d, dist = "weibull", frailty = "gamma")
    est <- pf[, "ESTIMATE"]
    se <- pf[, "SE"]
    out$parfm <- list(loglik = attr(pf, "loglik"), theta = est[["theta"]], se_theta = se[["theta"]],
                      rho = est[["rho"]], lambda = est[["lambda"]],
                      coef = est[cs$covs], se = se[cs$covs])
    start <- c(log(est[["lambda"]]), est[["rho"]], est[cs$covs], log(est[["theta"]]))
  }
  if (cs$df == 3 || cs$data == "simulated") {
    sf <- stats::as.formula(sprintf("~ nsx(log(time), knots = c(%s), Boundary.knots = c(%s))",
                                    paste(format(k[2:3], digits = 17), collapse = ", "),
                                    paste(format(k[c(1, 4)], digits = 17), collapse = ", ")))
    st <- tryCatch(
      stpm2(f_cov, data = d, smooth.formula = sf, cluster = d[[cs$cluster]],
            RandDist = if (cs$dist == "gamma") "Gamma" else "LogN",
            control = list(nodes = 30, reltol.search = 1e-12, reltol.final = 1e-12, maxit = 5000)),
      error = function(e) NULL)
    if (!is.null(st)) {
      cf <- coef(st)
      V <- vcov(st)
      eta <- drop(predict(st, newdata = d, type = "link"))
      out$stpm2 <- list(loglik = -st@min, coef = cf[cs$covs], se = sqrt(diag(V))[cs$covs],
                        log_theta = cf[["logtheta"]], se_log_theta = sqrt(V["logtheta", "logtheta"]))
      # stpm2's linear predictor includes the covariates; the spline part
      # in the Royston-Parmar basis starts the reference.
      start <- c(map_spline(eta, des), cf[["logtheta"]])
    }
  }
  # Without a peer, from the gamma fit of the same data and df.
  same <- sprintf("%s_df%d_gamma", cs$data, cs$df)
  if (is.null(start)) start <- unname(fits[[same]]$reference$par)
  ref <- reference_fit(start, des, cs$dist)
  p <- ncol(des$X)
  nms <- c("(Intercept)", paste0("rcs", seq_len(cs$df)), cs$covs, "log(frailty variance)")
  out$reference <- list(loglik = ref$loglik, par = setNames(ref$par, nms), se = setNames(ref$se, nms),
                        max_gradient = ref$max_gradient, optim_loglik = ref$optim_loglik)
  fits[[nm]] <- out
  cat(sprintf("%-22s ref %.8f (optim %.8f, max grad %.1e)%s%s\n", nm, ref$loglik, ref$optim_loglik,
              ref$max_gradient,
              if (!is.null(out$parfm)) sprintf("  parfm %.8f", out$parfm$loglik) else "",
              if (!is.null(out$stpm2)) sprintf("  stpm2 %.8f", out$stpm2$loglik) else ""))
}

fixture <- list(
  description = paste(
    "Shared frailty fits on the hazard scale. data_code rebuilds each data set;",
    "formula, df and knots (log time, boundaries included) define the model.",
    "parfm: Weibull with gamma frailty (lambda, rho, theta and covariate",
    "coefficients; loglik on the time scale). stpm2: natural-spline fits with the",
    "same knots (LogN: 30 adaptive Gauss-Hermite nodes); loglik, covariate",
    "coefficients, log theta and standard errors. reference: a plain-R marginal",
    "likelihood (gamma closed form, gaussian by integrate()) maximised by",
    "optim(BFGS) and Newton steps on a numerical Hessian, in the Royston-Parmar",
    "basis with log theta last; se from that Hessian."),
  versions = versions,
  data_code = data_code,
  fits = fits
)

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
file <- file.path(out_dir, "peer-frailty.R")
writeLines(c("# Peer fits (parfm, stpm2) and plain-R references of shared frailty models; generated by make-fixtures-frailty.R",
             fmt(fixture)), file)
stopifnot(is.list(eval(parse(file))))

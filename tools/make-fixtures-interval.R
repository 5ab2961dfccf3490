# Peer fixtures for interval-censored fits.
#
# Usage:  Rscript tools/make-fixtures-interval.R tests/testthat/fixtures
#
# Writes OUTDIR/peer-interval.R: one R expression (a list) that
# tests/testthat/test-interval.R reads with eval(parse(file)); no peer
# package is needed to read it.
#
# Data: 94 simulated patients seen at visits, of the shape of the breast
# cosmesis data (Finkelstein and Wolfe 1985), time in months, the arm `tr`;
# l = 0 for left-censored rows, r = NA for right-censored rows.
# cosmesis_data() of tests/testthat/helper-registry-data.R simulates them,
# here and in the tests; they are not stored. (The df = 1 fits are checked
# against survival::survreg() in the tests themselves.)
#
# Peer:
# - flexsurv::flexsurvspline(..., k = df - 1, knots =, bknots =) for df = 2
#   and 3 on the three scales, with the knots of tavrel's default rule for
#   interval-censored data (quantiles of the log midpoints of the intervals,
#   type 7; boundary knots at their range), computed here. flexsurvspline
#   uses the same spline basis, so all coefficients are comparable.
#   Left-censored rows are given to it with l = NA (it takes log(0)
#   otherwise).
#
# Each flexsurv fit is refitted from its own optimum with tight tolerances,
# and then polished by Newton steps on a plain-R likelihood written below
# (its gradient by central differences): stored under `reference`, with
# flexsurv's own numbers next to it (flexsurv's standard errors come from a
# numerical Hessian).
#
# Takes a few seconds.

suppressPackageStartupMessages({
  library(survival)
  library(flexsurv)
  library(numDeriv)
})

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

versions <- c(
  R = paste(R.version$major, R.version$minor, sep = "."),
  survival = format(packageVersion("survival")),
  flexsurv = format(packageVersion("flexsurv")),
  numDeriv = format(packageVersion("numDeriv"))
)

# The simulation the tests use: the rows are not stored.
source(file.path("tests", "testthat", "helper-registry-data.R"))
d <- cosmesis_data()

# --- the default knots: quantiles of the log midpoints -------------------------
left <- is.na(d$r) == FALSE & d$l == 0
interval <- !is.na(d$r) & d$l > 0 & d$l < d$r
exact <- !is.na(d$r) & d$l == d$r
mid <- ifelse(exact, d$l, (d$l + d$r) / 2)
lmid <- log(mid[left | interval | exact])
knots_for <- function(df) {
  list(internal = if (df > 1) unname(quantile(lmid, seq_len(df - 1) / df, type = 7)) else numeric(0),
       boundary = range(lmid))
}

# --- plain-R likelihood in the Royston-Parmar basis ----------------------------
rcs <- function(x, k) {
  K <- length(k)
  B <- matrix(x, length(x), K - 1)
  for (j in seq_len(K - 2)) {
    lam <- (k[K] - k[j + 1]) / (k[K] - k[1])
    p3 <- function(u) ifelse(u > 0, u^3, 0)
    B[, j + 1] <- p3(x - k[j + 1]) - lam * p3(x - k[1]) - (1 - lam) * p3(x - k[K])
  }
  B
}
log_surv <- function(eta, scale) {
  switch(scale, hazard = -exp(eta), odds = -log1p(exp(eta)),
         normal = pnorm(eta, lower.tail = FALSE, log.p = TRUE))
}
ref_loglik <- function(par, kn, scale) {
  k <- c(kn$boundary[1], kn$internal, kn$boundary[2])
  p <- length(k)
  gam <- par[seq_len(p)]
  b <- par[p + 1]
  eta_at <- function(t) drop(cbind(1, rcs(log(t), k)) %*% gam) + b * d$tr
  r <- ifelse(is.na(d$r), d$l, d$r)
  vr <- log_surv(eta_at(r), scale)
  vl <- log_surv(eta_at(pmax(d$l, 1e-300)), scale)
  vl[d$l == 0] <- 0
  ll <- ifelse(is.na(d$r), vl, vl + log(-expm1(vr - vl)))
  sum(ll)
}
polish <- function(par, kn, scale) {
  f <- function(p) -ref_loglik(p, kn, scale)
  for (i in 1:20) {
    g <- numDeriv::grad(f, par)
    H <- numDeriv::hessian(f, par)
    step <- solve(H, g)
    par <- par - step
    if (max(abs(step)) < 1e-12) break
  }
  # The Hessian again in coordinates in which it is about the identity:
  # numDeriv's steps in the nearly collinear spline coefficients leave
  # errors of about 1e-3 in the standard errors of the df = 3 fits.
  T <- solve(chol(numDeriv::hessian(f, par)))
  Hphi <- numDeriv::hessian(function(phi) f(par + drop(T %*% phi)), rep(0, length(par)))
  V <- T %*% solve(Hphi) %*% t(T)
  list(par = par, loglik = -f(par), se = sqrt(diag(V)),
       max_gradient = max(abs(numDeriv::grad(f, par))))
}

dists <- c(hazard = "weibull", odds = "loglogistic", normal = "lognormal")

# --- flexsurvspline, df = 2 and 3 ----------------------------------------------------
spline_fits <- list()
for (df in 2:3) {
  kn <- knots_for(df)
  for (scale in names(dists)) {
    fit <- function(inits = NULL) {
      args <- list(Surv(ifelse(l == 0, NA, l), r, type = "interval2") ~ tr, data = d,
                   k = df - 1, knots = kn$internal, bknots = kn$boundary, scale = scale,
                   method = "BFGS", control = list(reltol = 1e-14, maxit = 20000))
      if (!is.null(inits)) args$inits <- inits
      suppressWarnings(do.call(flexsurvspline, args))
    }
    f1 <- fit()
    f2 <- fit(f1$res[, "est"])
    fs <- if (f2$loglik > f1$loglik) f2 else f1
    ref <- polish(unname(fs$res[, "est"]), kn, scale)
    p <- df + 1
    nm <- c("(Intercept)", paste0("rcs", seq_len(df)), "tr")
    spline_fits[[sprintf("%s_df%d", scale, df)]] <- list(
      scale = scale, df = df, knots = kn,
      flexsurv = list(loglik = fs$loglik, coef = setNames(unname(fs$res[, "est"]), nm),
                      se = setNames(unname(fs$res[, "se"]), nm)),
      reference = list(loglik = ref$loglik, coef = setNames(ref$par, nm),
                       se = setNames(ref$se, nm), max_gradient = ref$max_gradient,
                       loglik_at_flexsurv = ref_loglik(unname(fs$res[, "est"]), kn, scale)))
  }
}

fixture <- list(
  description = paste(
    "Simulated visits of the shape of the breast cosmesis data (cosmesis_data() of",
    "tests/testthat/helper-registry-data.R, not stored), time in months:",
    "l = 0 is left-censored, r = NA right-censored. splines: flexsurvspline fits with the",
    "stored knots (log time; tavrel's default rule for interval data) and the",
    "reference, a plain-R likelihood polished by Newton steps from flexsurv's",
    "optimum, with se from its numerical Hessian."),
  versions = versions,
  splines = spline_fits
)

# --- writer (as tools/make-fixtures.R) ------------------------------------------------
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
file <- file.path(out_dir, "peer-interval.R")
writeLines(c("# Peer fits (flexsurvspline) of interval-censored Royston-Parmar models; generated by make-fixtures-interval.R",
             fmt(fixture)), file)
stopifnot(is.list(eval(parse(file))))

for (nm in names(spline_fits)) {
  f <- spline_fits[[nm]]
  cat(sprintf("%-12s ll flexsurv %.10f ref %.10f (at flexsurv %.10f)  max|coef diff| %.2e  max grad %.1e\n",
              nm, f$flexsurv$loglik, f$reference$loglik, f$reference$loglik_at_flexsurv,
              max(abs(f$flexsurv$coef - f$reference$coef)), f$reference$max_gradient))
}

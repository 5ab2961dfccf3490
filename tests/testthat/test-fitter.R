# rp_fitter() on designs built by hand from the exported rcs_basis(): the
# same numbers as rp_fit() from a formula, and survreg's for df = 1.

# The design of rp_fit()'s documented columns: intercept, spline, covariates.
hand_design <- function(logt, knots, Z) {
  list(X = cbind("(Intercept)" = 1, rcs_basis(logt, knots), Z),
       dX = cbind(0, rcs_basis(logt, knots, deriv = TRUE), 0 * Z))
}

test_that("rp_fitter() on a hand-built design gives rp_fit()'s estimates", {
  d <- age_scale_data(n = 600)
  fit <- rp_fit(survival::Surv(age0, age, died) ~ x, data = d, df = 3,
                scale = "odds", threads = 1)
  des <- hand_design(log(d$age), fit$knots, cbind(x = d$x))
  X0 <- hand_design(log(d$age0), fit$knots, cbind(x = d$x))$X
  colnames(des$X)[2:4] <- paste0("rcs", 1:3)
  # From the same start the two follow the same path to the same estimates.
  # rp_fit() builds its design in compiled blocks and rcs_basis() column by
  # column: the same expressions, the same bits unless the compiler fuses
  # multiplications and additions (arm64's default), which moves elements
  # by an ulp; the iterations then carry that to about 1e-11 of the
  # estimates (their variances are of order 1e3 to 1e4 here).
  start <- round(coef(fit), 1)
  a <- rp_fit(survival::Surv(age0, age, died) ~ x, data = d, df = 3,
              scale = "odds", init = start, threads = 1)
  b <- rp_fitter(des$X, des$dX, X0, d$age0, log(d$age), d$died, "odds",
                 init = unname(start))
  expect_equal(b$coefficients, a$coefficients, tolerance = 1e-10)
  expect_equal(b$var, a$var, tolerance = 1e-9)
  expect_equal(b$loglik, a$loglik, tolerance = 1e-13)
  expect_identical(b$convergence$code, 0L)
  # From its own default start it reaches the same maximum.
  c <- rp_fitter(des$X, des$dX, X0, d$age0, log(d$age), d$died, "odds")
  expect_equal(c$coefficients, fit$coefficients, tolerance = 1e-6)
  expect_equal(c$loglik_logtime, fit$loglik_logtime, tolerance = 1e-10)
})

test_that("rp_fitter() with a linear spline is survreg's model on every scale", {
  d <- lung_data()
  logt <- log(d$time)
  des <- hand_design(logt, range(logt), cbind(age = d$age, female = d$female))
  event <- as.numeric(d$status == 2)
  dists <- c(hazard = "weibull", odds = "loglogistic", normal = "lognormal")
  for (s in names(dists)) {
    fit <- rp_fitter(des$X, des$dX, matrix(0), numeric(nrow(d)), logt, event, s)
    sr <- survival::survreg(survival::Surv(time, status) ~ age + female, data = d,
                            dist = dists[[s]],
                            control = survival::survreg.control(rel.tolerance = 1e-12))
    expect_equal(fit$loglik, as.numeric(logLik(sr)), tolerance = 1e-9, info = s)
    b <- coef(sr)
    expect_equal(unname(fit$coefficients), unname(c(-b[1], 1, -b[-1]) / sr$scale),
                 tolerance = 1e-5, info = s)
    expect_equal(fit$loglik_logtime, fit$loglik + sum(logt[event > 0]), info = s)
  }
})

test_that("rp_fitter() needs init for a design without intercept or log time", {
  d <- lung_data()
  logt <- log(d$time)
  X <- cbind(a = 1 + 0 * logt, b = logt^2)
  expect_error(rp_fitter(X, cbind(0, 2 * logt), matrix(0), numeric(nrow(d)), logt,
                         as.numeric(d$status == 2)),
               "no default start; give `init`")
})

test_that("rp_fitter() says what is wrong with its design, starts and settings", {
  d <- lung_data()
  n <- nrow(d)
  logt <- log(d$time)
  X <- cbind("(Intercept)" = 1, rcs1 = logt, age = d$age)
  dX <- cbind(0, rep(1, n), 0)
  ev <- as.numeric(d$status == 2)
  fitter <- function(x = X, dx = dX, x0 = matrix(0), entry = numeric(n), lt = logt,
                     event = ev, ...) {
    rp_fitter(x, dx, x0, entry, lt, event, ...)
  }
  Xna <- replace(X, cbind(3, 3), NA)
  dXinf <- replace(dX, cbind(5, 2), Inf)
  cases <- list(
    list(quote(fitter(x = Xna)), "`X` must be finite .* row 3, column 3 \\(age\\) is NA"),
    list(quote(fitter(x = unname(Xna))), "`X` must be finite .* row 3, column 3 is NA"),
    list(quote(fitter(dx = dXinf)), "`dX` must be finite .* row 5, column 2 is Inf"),
    list(quote(fitter(x0 = Xna, entry = replace(numeric(n), 3, 1))),
         "`X0` must be finite .* row 3, column 3 \\(age\\) is NA"),
    list(quote(fitter(x = X[0, ], dx = dX[0, ], entry = numeric(0), lt = numeric(0),
                      event = numeric(0))), "`X` has no rows, so there is nothing to fit"),
    list(quote(fitter(x = as.data.frame(X))), "`X` must be a numeric matrix, not an object of class data.frame"),
    list(quote(fitter(lt = logt[-1])), "`logt` must be a numeric vector of 226 values, one per row of `X`"),
    list(quote(fitter(lt = replace(logt, 2, -Inf))), "`logt` must be finite, but 1 is not \\(first: row 2"),
    list(quote(fitter(event = replace(ev, 4, NA))), "`event` must be free of missing values.*row 4"),
    list(quote(fitter(event = 0 * ev)), "no events"),
    list(quote(fitter(init = c(1, 2))), "`init` must be 3 finite numbers, one per column of `X`"),
    list(quote(fitter(init = list(c(1, 2, 3), c(1, NA, 3)))), "`init\\[\\[2\\]\\]` is an object of class numeric and length 3"),
    list(quote(fitter(init = list())), "the list is empty"),
    list(quote(fitter(control = list())), "`control` must be made by rp_control\\(\\), not an object of class list"),
    list(quote(fitter(scale = "weibull")), "`scale` must be one of")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
  # Starting values in a list: the first with a defined likelihood is used.
  fit <- fitter()
  from <- fitter(init = list(function() unname(fit$coefficients)))
  expect_equal(from$coefficients, fit$coefficients, tolerance = 1e-8)
})

test_that("a Hessian too large for memory is an error that gives its size", {
  # A million coefficients: 8e12 bytes of p x p sums for one block of rows,
  # more than any machine has.
  p <- 1e6
  expect_error(rp_negloglik_ext(numeric(p), matrix(0, 1, p), matrix(0, 1, p), matrix(0),
                                0, 0, 1, hessian = TRUE),
               "needs at least [0-9.]+ Tb of memory for the Hessian of its 1000000 coefficients")
  # Without the Hessian the same call is fine (the one event is penalised: eta' = 0).
  expect_identical(rp_negloglik_ext(numeric(p), matrix(0, 1, p), matrix(0, 1, p), matrix(0),
                                    0, 0, 1)$penalised, 1)
  size <- tavrel:::hessian_bytes(2e6, 300)
  expect_equal(size, 8 * (1954 * (300^2 + 302) + 2 * 300^2))
})

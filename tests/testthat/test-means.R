# The compiled sums over a population (population_means()) against the R
# reference grid_means(), a plain-R oracle for weights per row and time,
# and the same bits for every thread count, backend and grouping of times.

means_data <- local({
  d <- lung_data()
  set.seed(21)
  d$w <- stats::runif(nrow(d), 0.2, 3)
  d
})
means_entry <- age_scale_data(n = 500, seed = 8)

# Every path of the compiled cells: exp(eta) as a product of a row and a
# time part (hazard, odds), the direct path (time-varying effects, the
# normal scale), two time-varying effects, delayed entry, no covariates.
means_cases <- list(
  hazard = list(rp_fit(survival::Surv(time, status) ~ age + female + ecog,
                       data = means_data, df = 3, threads = 1), means_data),
  odds = list(rp_fit(survival::Surv(time, status) ~ age + female, data = means_data,
                     df = 2, scale = "odds", threads = 1), means_data),
  odds_tvc = list(rp_fit(survival::Surv(time, status) ~ age + female, data = means_data,
                         df = 3, scale = "odds", tvc = list(female = 1), threads = 1),
                  means_data),
  normal = list(rp_fit(survival::Surv(time, status) ~ age + female + ecog,
                       data = means_data, df = 2, scale = "normal", threads = 1),
                means_data),
  two_tvc = list(rp_fit(survival::Surv(time, status) ~ age + female, data = means_data,
                        df = 3, tvc = list(female = 2, age = 1), threads = 1), means_data),
  entry_tvc = list(rp_fit(survival::Surv(age0, age, died) ~ x, data = means_entry,
                          df = 3, tvc = list(x = 1), threads = 1), means_entry),
  none = list(rp_fit(survival::Surv(time, status) ~ 1, data = means_data, df = 3,
                     threads = 1), means_data)
)

covariates_of <- function(fit, data) {
  tavrel:::prediction_data(fit, data, need_time = FALSE)$Z
}

test_that("compiled sums over rows equal the R reference to 1e-12", {
  for (nm in names(means_cases)) {
    fit <- means_cases[[nm]][[1]]
    d <- means_cases[[nm]][[2]]
    Z <- covariates_of(fit, d)
    w <- stats::runif(nrow(Z))
    w <- w / sum(w)
    u <- log(seq(min(d[[2]]), 1.5 * max(d[[2]]), length.out = 23))
    if (nm == "entry_tvc") u <- log(seq(41, 99, length.out = 23))
    ref <- tavrel:::grid_means(fit, Z, w, u, density = TRUE, slope = TRUE)
    for (gradient in c(TRUE, FALSE)) {
      got <- tavrel:::population_means(fit, Z, w, u, density = TRUE, slope = TRUE,
                                       gradient = gradient)
      for (part in names(got)) {
        expect_lt(col_rel(t(got[[part]]), t(ref[[part]])), 1e-12)
      }
      expect_setequal(names(got), if (gradient) names(ref) else c("S", "f", "dS_du"))
    }
  }
})

test_that("rows far apart and beyond the range of doubles take the direct path", {
  # Linear predictors spanning more than 300 (no product of a row and a
  # time part), one row whose exp(eta) overflows (S = 0, q = 0 and q r = 0,
  # not NaN), and a row of weight 0.
  for (nm in c("hazard", "odds")) {
    fit <- means_cases[[nm]][[1]]
    d <- means_cases[[nm]][[2]][1:40, ]
    d$age[1:3] <- c(-4e4, 2e4, 8e4) * sign(coef(fit)[["age"]])
    Z <- covariates_of(fit, d)
    w <- c(0, rep(1 / 39, 39))
    u <- log(c(5, 100, 800, 3000))
    ref <- tavrel:::grid_means(fit, Z, w, u, density = TRUE, slope = TRUE)
    got <- tavrel:::population_means(fit, Z, w, u, density = TRUE, slope = TRUE)
    expect_false(anyNA(unlist(got)), info = nm)
    for (part in names(got)) expect_lt(col_rel(t(got[[part]]), t(ref[[part]])), 1e-12)
    # Without the extreme rows the sums are those of the other rows.
    kept <- tavrel:::population_means(fit, Z[-(1:3), , drop = FALSE], w[-(1:3)], u,
                                      density = TRUE)
    S_extreme <- w[2:3] %*% predict(fit, d[2:3, ], times = exp(u))
    expect_equal(got$S, kept$S + as.vector(S_extreme), tolerance = 1e-14)
  }
})

test_that("weights per row and time average S and f times them", {
  # With cellw the averages are sum_i w_i c_ij S_i(t_j) and the same for
  # the density; the gradients those of the rows' own predictions.
  for (nm in c("hazard", "odds_tvc", "normal", "entry_tvc")) {
    fit <- means_cases[[nm]][[1]]
    d <- means_cases[[nm]][[2]][1:60, ]
    Z <- covariates_of(fit, d)
    times <- if (nm == "entry_tvc") c(55, 70, 85) else c(60, 300, 700)
    set.seed(4)
    w <- stats::runif(60)
    cw <- matrix(stats::runif(60 * 3), 60)
    got <- tavrel:::population_means(fit, Z, w, log(times), density = TRUE, cellw = cw)
    S <- predict(fit, d, times = times)
    f <- predict(fit, d, type = "density", times = times)
    expect_equal(got$S, unname(colSums(w * cw * S)), tolerance = 1e-13, info = nm)
    expect_equal(got$f, unname(colSums(w * cw * f)), tolerance = 1e-13, info = nm)
    # The weights may come from a function of the log times.
    by_time <- function(u) cw[, match(u, log(times)), drop = FALSE]
    expect_identical(tavrel:::population_means(fit, Z, w, log(times), density = TRUE,
                                               cellw = by_time), got)
    rows <- rep(seq_len(60), 3)
    logt <- rep(log(times), each = 60)
    a <- as.vector(w * cw)
    for (type in c("surv", "density")) {
      G <- tavrel:::row_pointwise(fit, type, Z[rows, , drop = FALSE], logt)$G
      oracle <- rowsum(G * a, rep(1:3, each = 60), reorder = FALSE)
      expect_lt(col_rel(oracle, t(got[[if (type == "surv") "gS" else "gf"]])), 1e-12)
    }
  }
})

test_that("groups of times, thread counts and backends give the same bits", {
  fit <- means_cases$two_tvc[[1]]
  set.seed(9)
  big <- means_data[sample(nrow(means_data), 6000, replace = TRUE), ]
  big$age <- big$age + stats::rnorm(6000)
  Z <- covariates_of(fit, big)
  w <- rep(1 / 6000, 6000)
  u <- log(seq(10, 900, length.out = 40))
  one <- tavrel:::population_means(fit, Z, w, u, density = TRUE, slope = TRUE)
  seen <- 0
  grouped <- tavrel:::population_means(fit, Z, w, u, density = TRUE, slope = TRUE,
                                       tick = function(n) seen <<- seen + n)
  expect_identical(grouped, one)
  expect_equal(seen, 6000 * 40)
  # Children with 1 and 2 threads of each backend: three blocks of rows and
  # three blocks of times, split among the threads in different ways.
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(paste0(path, c("", "-ref"))))
  saveRDS(list(fit = fit, Z = Z, w = w, u = u), path)
  code <- c(
    "library(tavrel)",
    "a <- readRDS(Sys.getenv('TEST_IN'))",
    "m <- tavrel:::population_means(a$fit, a$Z, a$w, a$u, density = TRUE, slope = TRUE)",
    "r <- tavrel:::row_rmst_sums(a$fit, a$Z, a$u[seq_len(nrow(a$Z)) %% 40 + 1],",
    "                            rep(c(-Inf, 1), length.out = nrow(a$Z)), TRUE)",
    "saveRDS(list(m, r), Sys.getenv('TEST_OUT'))",
    "cat('ok\\n')")
  run <- function(threads, backend) {
    out <- paste0(path, "-", threads, backend)
    res <- run_child(code, env = c(sprintf("TEST_IN=%s", path), sprintf("TEST_OUT=%s", out),
                                   sprintf("RCPP_PARALLEL_NUM_THREADS=%d", threads),
                                   sprintf("RCPP_PARALLEL_BACKEND=%s", backend)))
    on.exit(unlink(out))
    if (!identical(res, "ok")) {
      fail(paste(res, collapse = "\n"))
      return(NULL)
    }
    readRDS(out)
  }
  ref <- run(1, "tbb")
  expect_identical(ref[[1]], one)
  for (backend in c("tbb", "tinythread")) {
    expect_identical(run(2, backend), ref, info = backend)
  }
})

test_that("the compiled routine refuses arguments of the wrong shape", {
  call <- function(Z = matrix(1, 3, 2), w = rep(1, 3), cw = matrix(0, 0, 0),
                   beta = c(0.1, 0.2), tvc_col = integer(), tl = matrix(0, 0, 2)) {
    .Call("_tavrel_rp_population_sums_cpp", Z, w, cw, beta, c(-1, 0), c(1, 1),
          tvc_col, tl, tl, 0L, TRUE, TRUE, TRUE, PACKAGE = "tavrel")
  }
  expect_equal(dim(call()$Q), c(3, 2))
  expect_error(call(w = 1:2 + 0), "`w` has 2 elements")
  expect_error(call(beta = 0.1), "`beta` has 1 elements")
  expect_error(call(cw = matrix(1, 3, 3)), "`cellw` must be a 3 x 2 matrix")
  expect_error(call(tvc_col = 2L, tl = matrix(0, 1, 2)), "`tvc_col` must hold 0-based")
  expect_error(call(tvc_col = 0L), "`tvc_lp` must be a 1 x 2 matrix")
})

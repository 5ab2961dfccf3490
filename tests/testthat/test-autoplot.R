# plot() returns what it draws as data frames; autoplot() draws the same
# data with ggplot2.

old_threads <- options(tavrel.threads = 1)

lung_p <- lung_data()
fit_ecog <- rp_fit(survival::Surv(time, status) ~ ecog, data = lung_p, df = 2)
layer_geoms <- function(g) vapply(g$layers, function(l) class(l$geom)[1L], "",
                                  USE.NAMES = FALSE)

test_that("plot() returns the curves and the empirical estimate it draws", {
  tt <- c(100, 300, 600)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  out <- plot(fit_ecog, type = "cumhaz", times = tt)
  expect_named(out, c("curves", "empirical", "type"))
  cv <- out$curves
  expect_named(cv, c("curve", "time", "estimate", "conf.low", "conf.high"))
  expect_equal(levels(cv$curve), paste("ecog =", c("good", "fair", "poor")))
  nd <- data.frame(ecog = c("good", "fair", "poor"))
  ref <- predict(fit_ecog, nd, type = "cumhaz", times = tt, se.fit = TRUE)
  # Each curve starts at H(0) = 0.
  expect_equal(cv$time, rep(c(0, tt), 3))
  expect_equal(cv$estimate, as.vector(rbind(0, t(unname(ref$fit)))))
  expect_equal(cv$conf.high, as.vector(rbind(0, t(unname(ref$upper)))))
  # The Nelson-Aalen estimate of each level, from time 0.
  km <- survival::survfit(survival::Surv(time, status) ~ ecog, data = lung_p)
  em <- out$empirical
  for (j in 1:3) {
    lev <- levels(lung_p$ecog)[j]
    sel <- em$curve == paste("ecog =", lev)
    ref_j <- km[j]
    expect_equal(em$time[sel], c(0, ref_j$time), info = lev)
    expect_equal(em$estimate[sel], c(0, ref_j$cumhaz), info = lev)
  }
  # No bands and no empirical estimate.
  out <- plot(fit_ecog, type = "hazard", times = tt, ci = FALSE)
  expect_null(out$empirical)
  expect_true(all(is.na(out$curves$conf.low)))
})

test_that("autoplot() draws the plotted data", {
  skip_if_not_installed("ggplot2")
  g <- ggplot2::autoplot(fit_ecog, times = c(100, 300, 600))
  expect_s3_class(g, "ggplot")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  out <- plot(fit_ecog, times = c(100, 300, 600))
  expect_equal(g$data, out$curves)
  geoms <- layer_geoms(g)
  expect_equal(geoms, c("GeomRibbon", "GeomStep", "GeomLine"))
  expect_equal(g$layers[[2L]]$data, out$empirical)
  # Renders without error; a single curve needs no legend.
  fit1 <- rp_fit(survival::Surv(time, status) ~ age, data = lung_p, df = 2)
  g1 <- ggplot2::autoplot(fit1, type = "hazard", ci = FALSE)
  expect_equal(layer_geoms(g1), "GeomLine")
  expect_silent(ggplot2::ggplot_build(g1))
  expect_error(ggplot2::autoplot(fit1, type = "density"), "`type` must be one of")
})

test_that("autoplot() draws contrasts and standardised estimates by group", {
  skip_if_not_installed("ggplot2")
  tt <- c(100, 200, 400)
  fit <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = lung_p, df = 2,
                tvc = list(age = 1))
  st <- rp_standardise(fit, lung_p, at = list(ecog = c("good", "poor")), times = tt)
  g <- ggplot2::autoplot(st)
  expect_equal(levels(g$data$curve), c("ecog = good", "ecog = poor"))
  expect_equal(g$data$estimate, st$estimate)
  expect_equal(layer_geoms(g), c("GeomRibbon", "GeomLine"))
  expect_equal(g$labels$y, "Standardised survival")

  # A difference: one curve, named in the subtitle, and the line at 0.
  sd <- rp_standardise(fit, lung_p, at = list(ecog = c("good", "poor")),
                       times = tt, contrast = "difference")
  g <- ggplot2::autoplot(sd, ci = FALSE)
  expect_equal(layer_geoms(g), c("GeomHline", "GeomLine"))
  expect_equal(g$layers[[1L]]$data$yintercept, 0)
  expect_equal(g$labels$subtitle, "ecog = poor vs ecog = good")

  # Hazard ratios of two patterns, on a log scale, with the line at 1.
  nd <- data.frame(age = c(50, 70), ecog = "good")
  hr <- rp_contrast(fit, nd, function(d) transform(d, age = age + 10),
                    type = "hr", times = tt, format = "long")
  g <- ggplot2::autoplot(hr)
  expect_equal(levels(g$data$curve), c("age = 60 vs age = 50", "age = 80 vs age = 70"))
  expect_equal(g$data$estimate, hr$estimate)
  expect_equal(g$layers[[1L]]$data$yintercept, 1)
  expect_true(g$scales$get_scales("y")$trans$name == "log-10")
  expect_silent(ggplot2::ggplot_build(g))
  hr$time <- NULL
  expect_error(ggplot2::autoplot(hr), "need the column time")
})

test_that("plot() and autoplot() draw conditional or marginal curves of a frailty model", {
  d <- survival::kidney
  fit <- rp_fit(survival::Surv(time, status) ~ age + sex + frailty(id), data = d, df = 2)
  nd <- data.frame(age = 45, sex = 1:2)
  tt <- c(20, 100, 300)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (fr in c("conditional", "marginal")) {
    ref <- predict(fit, nd, times = tt, se.fit = TRUE, frailty = fr)
    # No warning that `frailty` is not a graphical parameter.
    expect_no_warning(out <- plot(fit, newdata = nd, times = tt, frailty = fr))
    cv <- out$curves[out$curves$time > 0, ]
    expect_equal(cv$estimate, as.vector(t(unname(ref$fit))), info = fr)
    expect_equal(cv$conf.low, as.vector(t(unname(ref$lower))), info = fr)
    skip_if_not_installed("ggplot2")
    g <- ggplot2::autoplot(fit, newdata = nd, times = tt, frailty = fr)
    gd <- g$data[g$data$time > 0, ]
    expect_equal(gd$estimate, cv$estimate, info = fr)
  }
  expect_error(plot(fit, newdata = nd, frailty = "average"), "`frailty`")
})

test_that("autoplot() takes xlab, ylab and main and refuses other arguments", {
  skip_if_not_installed("ggplot2")
  g <- ggplot2::autoplot(fit_ecog, xlab = "Days since entry", ylab = "S", main = "Lung")
  expect_identical(g$labels$x, "Days since entry")
  expect_identical(g$labels$y, "S")
  expect_identical(g$labels$title, "Lung")
  # The default label is the time variable.
  expect_identical(ggplot2::autoplot(fit_ecog)$labels$x, "time")
  st <- rp_standardise(fit_ecog, times = c(100, 300))
  expect_identical(ggplot2::autoplot(st, xlab = "Days")$labels$x, "Days")
  expect_error(ggplot2::autoplot(fit_ecog, colour = "red"), "not `colour`")
  expect_error(ggplot2::autoplot(fit_ecog, xlab = 1:2), "`xlab` must be one string")
})

options(old_threads)

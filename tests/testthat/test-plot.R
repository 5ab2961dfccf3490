# plot() draws what plot_data() computes; the curves are checked against
# predict() and the Kaplan-Meier estimate against survfit().

old_threads <- options(tavrel.threads = 1)

lung3 <- stats::na.omit(within(survival::lung[, c("time", "status", "age", "sex")], {
  sex <- factor(sex, levels = 1:2, labels = c("male", "female"))
}))
fit_sex <- rp_fit(survival::Surv(time, status) ~ sex, data = lung3, df = 2)
fit_two <- rp_fit(survival::Surv(time, status) ~ age + sex, data = lung3, df = 2)
fit_none <- rp_fit(survival::Surv(time, status) ~ 1, data = lung3, df = 2)

test_that("the curves are the predictions of the patterns they label", {
  tt <- c(100, 300, 600)
  pd <- plot_data(fit_sex, NULL, "surv", tt, 0.95)
  ref <- predict(fit_sex, data.frame(sex = c("male", "female")), times = tt,
                 se.fit = TRUE)
  expect_equal(pd$labels, c("sex = male", "sex = female"))
  expect_equal(pd$times, c(0, tt))
  expect_equal(pd$fit, rbind(1, t(unname(ref$fit))))
  expect_equal(pd$lower, rbind(1, t(unname(ref$lower))))
  # Kaplan-Meier by the levels of the factor.
  expect_equal(pd$km$n, as.vector(table(lung3$sex)))
  km <- survival::survfit(survival::Surv(time, status) ~ sex, data = lung3)
  expect_equal(pd$km$surv, km$surv)

  # Reference pattern: mean age, first level of sex; no Kaplan-Meier.
  pd <- plot_data(fit_two, NULL, "hazard", tt, 0.9)
  nd <- data.frame(age = mean(lung3$age), sex = "male")
  expect_equal(pd$fit[, 1], unname(predict(fit_two, nd, type = "hazard", times = tt)[1, ]))
  expect_match(pd$labels, "^age = 62.*, sex = male$")
  expect_true(pd$reference)
  expect_null(pd$km)

  pd <- plot_data(fit_none, NULL, "cumhaz", tt, 0.95)
  expect_equal(pd$fit[-1, 1], unname(predict(fit_none, type = "cumhaz", times = tt)[1, ]))
  expect_equal(pd$km_values, survival::survfit(fit_none$y ~ 1)$cumhaz)

  pd <- plot_data(fit_two, data.frame(age = c(50, 70), sex = "female"), "surv", tt, 0.95)
  expect_equal(pd$labels, c("age = 50", "age = 70"))
  expect_equal(ncol(pd$fit), 2L)
})

test_that("plot() draws every kind of plot and returns its data invisibly", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (type in c("surv", "cumhaz", "hazard")) {
    expect_invisible(plot(fit_sex, type = type))
    expect_named(plot(fit_two, type = type, ci = FALSE), c("curves", "empirical", "type"))
    expect_invisible(plot(fit_none, type = type, main = "no covariates",
                          ylab = "y", legend = "topright"))
  }
  plot(fit_two, newdata = data.frame(age = c(50, 70), sex = "female"),
       col = c("red", "blue"), lwd = 1)
  expect_invisible(plot(fit_two, newdata = data.frame(age = 60, sex = "male"),
                        add = TRUE, col = "black", times = c(10, 500)))
})

test_that("bad arguments to plot() give informative errors", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  bad <- fit_sex
  bad$var[] <- NA
  cases <- list(
    list(quote(plot(fit_sex, type = "density")), '`type` must be one of "surv"'),
    list(quote(plot(fit_sex, ci = NA)), "`ci` must be TRUE or FALSE"),
    list(quote(plot(fit_sex, col = c("red", "blue", "green"))),
         "`col` must have 1 or 2 elements"),
    list(quote(plot(fit_none, col = c("red", "blue"))),
         "`col` must have 1 element (there is one curve), not 2"),
    list(quote(plot(fit_sex, start = 2000)), "must be before the largest observed time"),
    list(quote(plot(fit_sex, start = 100, times = c(50, 200))),
         "`times` must not be before `start` (100)"),
    list(quote(plot(fit_sex, add = TRUE, xlab = "t")),
         "only col, lty and lwd are used, not xlab"),
    list(quote(plot(fit_sex, times = -1)), "`times` must be positive"),
    list(quote(plot(fit_two, newdata = data.frame(age = 1))), "lacks the variable sex"),
    list(quote(plot(fit_two, newdata = data.frame(age = 1, sex = "male")[0, ])),
         "`newdata` has no rows"),
    list(quote(plot(fit_two, newdata = data.frame(age = NA_real_, sex = "male"))),
         "Row 1 of `newdata` has a missing covariate value"),
    list(quote(plot(fit_sex, times = 1e300)), "more than a million times")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
  expect_invisible(plot(bad, ci = FALSE))
  # Without a usable variance the curves come without bands, and a warning.
  expect_warning(pd <- plot(bad), "no usable variance matrix")
  expect_true(all(is.na(pd$curves$conf.low)))
})

test_that("the legend labels the nonparametric estimate by what it is", {
  labels <- function(type) {
    pd <- plot_data(fit_sex, NULL, type, NULL, 0.95)
    legend_items(pd, curve_style(list(), 2L), type)$labels
  }
  expect_identical(labels("surv"), c("sex = male", "sex = female", "Kaplan-Meier"))
  expect_identical(labels("cumhaz"), c("sex = male", "sex = female", "Nelson-Aalen"))
  # The steps are survfit()'s estimates, one per level.
  pd <- plot_data(fit_sex, NULL, "cumhaz", NULL, 0.95)
  km <- survival::survfit(survival::Surv(time, status) ~ sex, data = lung3)
  expect_equal(pd$steps[[2]]$y[-1], km$cumhaz[-seq_len(km$strata[1])])
  expect_equal(pd$last_event, max(lung3$time[lung3$status == 2]))
})

test_that("the chosen legend position covers no curve, band or step", {
  grDevices::pdf(NULL, width = 6, height = 5)
  on.exit(grDevices::dev.off(), add = TRUE)
  many <- data.frame(age = seq(40, 80, by = 5), sex = "male")
  cases <- list(
    list(fit_two, many[c(1, 5, 9), ], "surv"),
    list(fit_two, many[c(1, 5, 9), ], "cumhaz"),
    list(fit_two, many[c(1, 5, 9), ], "hazard"),
    list(fit_two, many, "surv"),
    list(fit_two, many, "hazard"),
    list(fit_sex, NULL, "surv"),
    list(fit_sex, NULL, "cumhaz")
  )
  for (case in cases) {
    nd <- case[[2]]
    if (is.null(nd)) plot(case[[1]], type = case[[3]]) else
      plot(case[[1]], newdata = nd, type = case[[3]])
    pd <- plot_data(case[[1]], nd, case[[3]], NULL, 0.95)
    items <- legend_items(pd, curve_style(list(), ncol(pd$fit)), case[[3]])
    expect_identical(legend_layout(pd, items, case[[3]], TRUE)$hits, 0,
                     info = paste(case[[3]], NROW(nd)))
  }
  # Curves everywhere: no free position, so the y axis makes room on top.
  pd <- list(times = seq(0, 1, length.out = 50), steps = list(),
             fit = sapply(1:5, function(j) (sin(seq(0, 1, length.out = 50) * 20 + j) + 1) / 2))
  items <- list(labels = paste("curve", 1:5), col = 1:5, lty = 1, lwd = 2)
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1))
  expect_gt(legend_layout(pd, items, "surv", FALSE)$hits, 0)
  room <- legend_headroom(pd, items, "surv", FALSE, c(0, 1))
  expect_gt(room$ylim[2], 1)
  graphics::plot.window(c(0, 1), room$ylim)
  expect_identical(legend_layout(pd, items, "surv", FALSE, room$ncol)$hits, 0)
  # A probability axis keeps to 0-1: the legend goes above the plot, in the
  # empty margin of the title, within the width of the figure.
  graphics::plot.window(c(0, 1), c(0, 1))
  above <- legend_above(pd, items, "surv", FALSE)
  expect_false(is.null(above))
  rect <- legend_box(above$above, items, above$ncol)$rect
  usr <- graphics::par("usr")
  expect_gt(rect$top - rect$h, usr[4])
  side <- min(graphics::par("mai")[c(2, 4)]) * diff(usr[1:2]) / graphics::par("pin")[1]
  expect_gte(rect$left, usr[1] - side)
  expect_lte(rect$left + rect$w, usr[2] + side)
  # Net survival by stage over the Pohar Perme estimates leaves no place
  # free (the axis went to 1.4 to make one): it stays at 0-1.
  d <- registry[seq(1, nrow(registry), by = 4), ]
  d$died <- as.integer(d$status == 1 & d$years <= 10)
  d$years <- pmin(d$years, 10)
  fit <- rp_fit(survival::Surv(years, died) ~ stage, data = d, df = 3,
                ratetable = as_ratetable(poprates, by = "sex"),
                rmap = list(age = age * 365.241, year = dx, sex = sex))
  plot(fit)
  expect_equal(graphics::par("usr")[3:4], c(-0.04, 1.04))
  # With a title there is no room above: the axis grows.
  plot(fit, main = "Net survival")
  expect_gt(graphics::par("usr")[4], 1.04)
})

test_that("curves added to a plot do not redraw the nonparametric estimate", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # Count the step functions each call draws.
  seen <- new.env()
  seen$steps <- integer()
  suppressMessages(trace("draw_curves", where = asNamespace("tavrel"), print = FALSE,
                         tracer = bquote(assign("steps", c(.(seen)$steps, length(pd$steps)),
                                                envir = .(seen)))))
  on.exit(suppressMessages(untrace("draw_curves", where = asNamespace("tavrel"))), add = TRUE)
  plot(fit_sex)
  plot(fit_sex, add = TRUE, col = "black")
  plot(fit_sex, add = TRUE, km = TRUE)
  expect_identical(seen$steps, c(2L, 0L, 2L))
})

test_that("a delayed-entry fit is drawn from the earliest entry, given survival to it", {
  d <- age_scale_data(n = 400)
  fit <- rp_fit(survival::Surv(age0, age, died) ~ x, data = transform(d, x = factor(x)),
                df = 2)
  tt <- c(60, 75, 90)
  pd <- plot_data(fit, NULL, "surv", tt, 0.95)
  s0 <- min(d$age0)
  expect_equal(pd$start, s0)
  expect_equal(pd$times, c(s0, tt))
  expect_equal(pd$fit[1, ], c(1, 1))
  ref <- predict(fit, data.frame(x = c("0", "1")), times = tt, start = s0, se.fit = TRUE)
  expect_equal(pd$fit[-1, ], t(unname(ref$fit)))
  expect_equal(pd$upper[-1, ], t(unname(ref$upper)))
  km <- survival::survfit(survival::Surv(age0, age, died) ~ x, data = d, start.time = s0)
  expect_equal(pd$km$surv, km$surv)
  # The default times run from the start, and `start` moves it.
  expect_equal(min(plot_data(fit, NULL, "hazard", NULL, 0.95)$times), s0)
  pd60 <- plot_data(fit, NULL, "cumhaz", tt[-1], 0.95, start = 60)
  expect_equal(pd60$fit[-1, ],
               t(unname(predict(fit, data.frame(x = c("0", "1")), type = "cumhaz",
                                times = tt[-1], start = 60))))
  # Right-censored data start at 0 as before.
  expect_identical(plot_data(fit_sex, NULL, "surv", tt, 0.95)$start, 0)
})

test_that("the empirical curve is weighted for weighted fits and absent for net survival", {
  d <- lung_data()
  d$w <- ifelse(d$female == 1, 3, 1)
  fit <- rp_fit(survival::Surv(time, status) ~ 1, data = d, weights = w, df = 2)
  km <- survival::survfit(survival::Surv(time, status) ~ 1, data = d, weights = w)
  pd <- plot(fit)
  expect_equal(pd$empirical$estimate, c(1, km$surv))
  d$rate <- 1e-4
  rel <- rp_fit(survival::Surv(time, status) ~ ecog, data = d, bhazard = rate, df = 2)
  expect_message(pd <- plot(rel), "all-cause survival, not of the net survival")
  expect_null(pd$empirical)
  g <- ggplot2::autoplot(rel)
  expect_equal(g$labels$y, "Net survival")
  expect_equal(g$labels$x, "time")
  expect_match(g$labels$caption, "not drawn")
  expect_equal(ggplot2::autoplot(rel, type = "hazard")$labels$y, "Excess hazard")
})

test_that("a single reference curve is named in the subtitle, not a legend", {
  d <- lung_data()
  d$years <- d$time / 365.25
  fit <- rp_fit(survival::Surv(years, status) ~ age + ecog, data = d, df = 2)
  g <- ggplot2::autoplot(fit)
  expect_equal(g$labels$subtitle,
               sprintf("age = %s, ecog = good", format(mean(d$age), digits = 4)))
  expect_equal(g$labels$x, "years")
  expect_silent(ggplot2::ggplot_build(g))
})

options(old_threads)

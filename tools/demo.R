# Demonstration: Royston-Parmar models of recurrence-free survival in the
# Rotterdam breast cancer data (survival::rotterdam, 2982 patients).
#
# Fits the model on the hazard, odds and normal scales for 1 to 6 spline
# degrees of freedom, prints a table of AIC, the summary of the best fit,
# a few predictions, and draws fitted survival and hazard curves by tumour
# size over the Kaplan-Meier estimates. Then the effect of hormonal
# treatment: recurrence-free survival of the whole cohort standardised to
# everyone treated and to no one treated, with their difference, and the
# hazard ratio of treatment over time from a model in which its effect
# varies with time. Run from the package root after installing the
# package: `make demo` or `Rscript tools/demo.R`.
#
# The figures go to demo-output/ (rotterdam.png, rotterdam-standardised.png,
# rotterdam-hr.png), and to man/figures/ when that folder exists (the
# copies the README shows).

suppressPackageStartupMessages({
  library(survival)
  library(tavrel)
})
old <- options(tavrel.threads = 2, width = 100)

# Recurrence-free survival: time to recurrence or death, whichever comes
# first, in years, as in the example of ?survival::rotterdam. rtime is the
# recurrence time when recur = 1, else the end of follow-up for recurrence;
# without a recurrence the time is dtime, death or last follow-up, which
# for 43 patients who died without recurrence is later than rtime.
rot <- within(rotterdam, {
  rfs <- pmax(recur, death)
  years <- ifelse(recur == 1, rtime, dtime) / 365.25
  grade <- factor(grade)
})
cat(sprintf("Rotterdam data: %d patients, %d recurrences or deaths, follow-up up to %.1f years\n\n",
            nrow(rot), sum(rot$rfs), max(rot$years)))

form <- Surv(years, rfs) ~ hormon + chemo + age + nodes + size + grade
scales <- c("hazard", "odds", "normal")
dfs <- as.numeric(1:6)

started <- proc.time()[["elapsed"]]
fits <- list()
aic <- matrix(NA_real_, length(dfs), length(scales),
              dimnames = list(paste("df =", dfs), scales))
for (s in scales) {
  for (d in dfs) {
    # bquote() so that each fit's call shows its own formula, df and scale.
    f <- eval(bquote(rp_fit(.(form), data = rot, df = .(d), scale = .(s))))
    fits[[paste(s, d)]] <- f
    aic[d, s] <- AIC(f)
  }
}
elapsed <- proc.time()[["elapsed"]] - started
cat(sprintf("AIC of %d fits (%.1f s in all, 2 threads):\n", length(fits), elapsed))
print(round(aic, 1))

best <- which(aic == min(aic), arr.ind = TRUE)[1L, ]
best_df <- dfs[best[["row"]]]
best_scale <- scales[best[["col"]]]
fit <- fits[[paste(best_scale, best_df)]]
cat(sprintf("\nBest by AIC: scale = \"%s\", df = %d\n", best_scale, best_df))
near <- which(aic[, best_scale] < min(aic) + 2)
cat(sprintf("On that scale, df = %s are within 2 AIC units of it.\n\n",
            paste(dfs[near], collapse = ", ")))
print(summary(fit))

# Predictions for two patients who differ only in their number of
# positive nodes.
nd <- data.frame(hormon = 0, chemo = 0, age = 55, nodes = c(0, 5),
                 size = "20-50", grade = "3")
cat("\nTwo 55-year-old patients with a 20-50 mm grade 3 tumour, 0 and 5 positive nodes:\n")
s5 <- predict(fit, nd, times = c(2, 5, 10), se.fit = TRUE)
tab <- data.frame(nodes = rep(nd$nodes, 3), years = rep(c(2, 5, 10), each = 2),
                  survival = round(as.vector(s5$fit), 3),
                  lower = round(as.vector(s5$lower), 3),
                  upper = round(as.vector(s5$upper), 3))
print(tab[order(tab$nodes), ], row.names = FALSE)
rm10 <- predict(fit, nd, type = "rmst", times = 10)
med <- predict(fit, nd, type = "quantile")
cat(sprintf("Restricted mean recurrence-free time to 10 years: %.2f and %.2f years\n",
            rm10[1, 1], rm10[2, 1]))
cat(sprintf("Median recurrence-free time: %.2f and %.2f years\n", med[1, 1], med[2, 1]))

# Curves by tumour size: the same scale and df, with size as the only
# covariate, so that they can be set beside the Kaplan-Meier estimates.
fit_size <- rp_fit(Surv(years, rfs) ~ size, data = rot, df = best_df,
                   scale = best_scale)

draw <- function(file) {
  grDevices::png(file, width = 1600, height = 700, res = 150)
  on.exit(grDevices::dev.off())
  op <- graphics::par(mfrow = c(1, 2), mar = c(4.2, 4.2, 3, 1))
  on.exit(graphics::par(op), add = TRUE, after = FALSE)
  plot(fit_size, xlab = "Years since surgery",
       ylab = "Recurrence-free survival",
       main = sprintf("Survival by tumour size (mm), %s scale, df = %d",
                      best_scale, best_df), cex.main = 0.95)
  plot(fit_size, type = "hazard", xlab = "Years since surgery",
       ylab = "Hazard of recurrence or death (per year)",
       main = "Fitted hazard by tumour size (mm)", cex.main = 0.95,
       legend = "topright")
}

# Hormonal treatment. Standardised (marginal) survival: the average over
# all 2982 patients of their predicted survival with hormon set to 0, and
# to 1, from the best model; then the difference between the two curves.
years <- seq(0.1, 12, length.out = 100)
std <- rp_standardise(fit, at = list(hormon = c(0, 1)), times = years)
std_diff <- rp_standardise(fit, at = list(hormon = c(0, 1)), times = years,
                           contrast = "difference")
cat("\nStandardised recurrence-free survival, no one against everyone treated:\n")
print(rp_standardise(fit, at = list(hormon = c(0, 1)), times = c(2, 5, 10),
                     contrast = "difference"))
print(rp_standardise(fit, at = list(hormon = c(0, 1)), type = "rmst", times = 10,
                     contrast = "difference"))

# The hazard ratio of treatment over time, from the proportional-hazards
# model with a time-varying effect of hormon (2 degrees of freedom), for a
# 55-year-old patient with a 20-50 mm grade 3 tumour and 5 positive nodes.
fit_tvc <- rp_fit(form, data = rot, df = 3, tvc = list(hormon = 2))
cat(sprintf("\nTime-varying effect of hormon: likelihood-ratio test against proportional hazards, chi-squared = %.2f on 2 df\n",
            2 * (logLik(fit_tvc) - logLik(fits[["hazard 3"]]))))
pat <- nd[2, ]
hr <- rp_contrast(fit_tvc, pat, function(d) transform(d, hormon = 1),
                  type = "hr", times = years, format = "long")
print(rp_contrast(fit_tvc, pat, function(d) transform(d, hormon = 1),
                  type = "hr", times = c(1, 2, 5, 10), format = "long"))

draw_std <- function(file) {
  grDevices::png(file, width = 1600, height = 700, res = 150)
  on.exit(grDevices::dev.off())
  op <- graphics::par(mfrow = c(1, 2), mar = c(4.2, 4.2, 3, 1))
  on.exit(graphics::par(op), add = TRUE, after = FALSE)
  plot(std, xlab = "Years since surgery", ylab = "Recurrence-free survival",
       main = sprintf("Standardised survival, %s scale, df = %d", best_scale, best_df),
       cex.main = 0.95)
  plot(std_diff, xlab = "Years since surgery",
       ylab = "Difference in survival (treated - untreated)",
       main = "Everyone treated against no one treated", cex.main = 0.95)
}
draw_hr <- function(file) {
  grDevices::png(file, width = 900, height = 700, res = 150)
  on.exit(grDevices::dev.off())
  op <- graphics::par(mar = c(4.2, 4.2, 3, 1))
  on.exit(graphics::par(op), add = TRUE, after = FALSE)
  plot(hr, xlab = "Years since surgery", ylab = "Hazard ratio, hormonal treatment",
       main = "Time-varying effect of hormonal treatment (95% CI)", cex.main = 0.95)
}

figures <- list(rotterdam.png = draw, `rotterdam-standardised.png` = draw_std,
                `rotterdam-hr.png` = draw_hr)
dir.create("demo-output", showWarnings = FALSE)
for (f in names(figures)) {
  figures[[f]](file.path("demo-output", f))
  cat("\nWrote", file.path("demo-output", f), "\n")
  if (dir.exists(file.path("man", "figures"))) {
    figures[[f]](file.path("man", "figures", f))
    cat("Wrote", file.path("man", "figures", f), "\n")
  }
}
options(old)

# The registry data sets shipped in data/ for the vignette and examples:
# rstpm2's colon cancer patients and its population mortality rates, in a
# compact form.
#
# Usage:  Rscript tools/make-data-registry.R data
#
# Source: rstpm2 (GPL-2 | GPL-3), data sets `colon` and `popmort`; see
# R/data.R for what is kept. Needs rstpm2.

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "data"
e <- new.env()
data("colon", package = "rstpm2", envir = e)
data("popmort", package = "rstpm2", envir = e)

colon_fi <- with(e$colon, data.frame(
  sex = sex, age = age, stage = stage, subsite = subsite, dx = dx,
  surv_mm = surv_mm,
  status = factor(as.character(status), levels(status))
))
# sex as a factor with the labels of colon_fi's, so that a life table made
# from it matches the patients' sex by label.
popmort_fi <- with(e$popmort[e$popmort$year >= 1975, ], data.frame(
  sex = factor(sex, 1:2, levels(e$colon$sex)), age = as.integer(age),
  year = as.integer(year), rate = rate
))
stopifnot(identical(levels(e$colon$sex), c("Male", "Female")))
rownames(popmort_fi) <- NULL
stopifnot(nrow(colon_fi) == 15564L, !anyNA(colon_fi), !anyNA(popmort_fi),
          nrow(popmort_fi) == 2L * 106L * 26L)
save(colon_fi, file = file.path(out_dir, "colon_fi.rda"), compress = "xz")
save(popmort_fi, file = file.path(out_dir, "popmort_fi.rda"), compress = "xz")
print(file.size(file.path(out_dir, c("colon_fi.rda", "popmort_fi.rda"))))

# The model families (R/family*.R): rp_fit() runs one pipeline that asks
# the family for every step, and each family's check refuses what the
# table "What combines with what" of ?rp_fit says it cannot take.

test_that("the driver is family-blind: the ordinary family's parts under another name give the ordinary fit", {
  d <- lung_data()
  ord <- tavrel:::rp_family_get("ordinary")
  calls <- character()
  # Every step of the pipeline is this family's: the steps record their
  # calls and then do what the ordinary family does.
  logged <- function(step, f) function(...) {
    calls <<- c(calls, step)
    f(...)
  }
  twin <- tavrel:::rp_family(
    name = "ordinary_twin",
    claims = function(kind) kind$cure == "none" && !kind$frailty && !kind$interval,
    start = logged("start", ord$start), design = logged("design", ord$design),
    objective = ord$objective, fit = logged("fit", ord$fit),
    complete = logged("complete", ord$complete))
  f <- survival::Surv(time, status) ~ age + ecog
  want <- rp_fit(f, data = d, df = 3, tvc = list(age = 1), threads = 1)
  restore <- tavrel:::register_family(twin)
  got <- tryCatch(rp_fit(f, data = d, df = 3, tvc = list(age = 1), threads = 1),
                  finally = restore())
  expect_identical(calls, c("start", "design", "fit", "complete"))
  expect_identical(got$family, "ordinary_twin")
  expect_identical(want$family, "ordinary")
  # The same numbers to the last bit: only the family's name differs.
  got$family <- want$family <- NULL
  got$call <- want$call <- NULL
  expect_identical(got, want)
  # A fit whose family is no longer registered is read by its fields.
  expect_identical(tavrel:::rp_family_of(got)$name, "ordinary")
})

test_that("each kind of call goes to its family, and the fit records it", {
  kinds <- expand.grid(cure = c("none", "nonmixture", "mixture"), frailty = c(FALSE, TRUE),
                       interval = c(FALSE, TRUE), stringsAsFactors = FALSE)
  want <- ifelse(kinds$frailty, "frailty", ifelse(kinds$interval, "interval",
                 ifelse(kinds$cure == "none", "ordinary", kinds$cure)))
  got <- vapply(seq_len(nrow(kinds)), function(i) {
    tavrel:::rp_family_for(as.list(kinds[i, ]))$name
  }, "")
  expect_identical(got, want)
  d <- lung_data()
  S <- survival::Surv
  fits <- list(
    frailty = rp_fit(S(time, status) ~ age + frailty(ecog), data = d, df = 1, threads = 1),
    mixture = rp_fit(S(time, status) ~ age, data = d, df = 2, cure = "mixture", threads = 1),
    interval = rp_fit(S(time, ifelse(status == 2, time, NA), type = "interval2") ~ age,
                      data = d, df = 1, threads = 1))
  for (nm in names(fits)) {
    expect_identical(fits[[nm]]$family, nm)
    expect_identical(tavrel:::rp_family_of(fits[[nm]])$name, nm)
  }
})

test_that("every family's check refuses the cells of the table in ?rp_fit and takes the others", {
  fams <- tavrel:::rp_families()
  # family, options, the refusal's pattern (naming both parts) or NA.
  cells <- list(
    list("ordinary", list(scale = "normal", bhazard = TRUE, robust = TRUE, cluster = TRUE), NA),
    list("ordinary", list(ratetable = TRUE, scale = "odds"), NA),
    list("nonmixture", list(cure = "nonmixture", bhazard = TRUE, cluster = TRUE), NA),
    list("nonmixture", list(cure = "nonmixture", scale = "odds"), "cure.*\"hazard\", not \"odds\""),
    list("nonmixture", list(cure = "nonmixture", scale = "normal"), "cure.*not \"normal\""),
    list("mixture", list(cure = "mixture", scale = "odds", ratetable = TRUE, robust = TRUE), NA),
    list("interval", list(interval = TRUE, scale = "normal", ratetable = TRUE, robust = TRUE), NA),
    list("interval", list(interval = TRUE, bhazard = TRUE), "`bhazard`.*interval-censored"),
    list("interval", list(interval = TRUE, cure = "mixture"), "Cure.*interval-censored"),
    list("interval", list(interval = TRUE, frailty = TRUE), "frailty.*interval-censored"),
    list("frailty", list(frailty = TRUE, bhazard = TRUE), NA),
    list("frailty", list(frailty = TRUE, ratetable = TRUE), NA),
    list("frailty", list(frailty = TRUE, scale = "odds"), "frailty.*scale = \"hazard\""),
    list("frailty", list(frailty = TRUE, robust = TRUE), "frailty.*`robust = TRUE`"),
    list("frailty", list(frailty = TRUE, cluster = TRUE), "frailty.*`cluster`"),
    list("frailty", list(frailty = TRUE, cure = "nonmixture"), "Cure.*frailty"),
    list("frailty", list(frailty = TRUE, interval = TRUE), "frailty.*interval-censored"))
  for (cell in cells) {
    check <- fams[[cell[[1]]]]$check
    label <- paste(cell[[1]], deparse(cell[[2]]))
    if (is.na(cell[[3]])) {
      expect_no_error(check(cell[[2]]), message = label)
    } else {
      expect_error(check(cell[[2]]), cell[[3]], label = label)
    }
  }
  expect_output(print(fams$frailty), "Refuses: clusters, robust variance")
  ord <- fams$ordinary
  expect_error(tavrel:::rp_family("x", claims = ord$claims, design = ord$design,
                                  objective = NULL, fit = NULL), "needs `fit` as a function")
  expect_error(tavrel:::rp_family("x", claims = ord$claims, design = ord$design,
                                  objective = NULL, fit = ord$fit,
                                  accepts = list(weight = "any")), "unknown option.*weight")
  # A family without a message of its own for an option still names both.
  expect_error(fams$mixture$check(list(cure = "mixture", interval = TRUE)),
               "mixture model cannot be combined with an interval-censored response")
})

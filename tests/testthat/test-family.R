# The model families (R/family*.R): rp_fit() runs one pipeline that asks
# the family for every step, and each family's check refuses what the
# table "What combines with what" of ?rp_fit says it cannot take.

test_that("the driver is family-blind: each family's parts under another name give its fit", {
  d <- lung_data()
  set.seed(5)
  t <- stats::rexp(40)
  pairs <- data.frame(id = rep(1:40, each = 2), time = rep(t, each = 2) * c(1, 1.05),
                      status = rep(c(1, 0), 40), x = stats::rnorm(80))
  S <- survival::Surv
  calls <- character()
  # Every step of the pipeline is the twin's: the steps record their calls
  # and then do what the family does.
  logged <- function(step, f) function(...) {
    calls <<- c(calls, step)
    f(...)
  }
  steps <- c("start", "design", "prepare", "objective", "starts", "after", "boundary",
             "infinite", "finish", "complete")
  twin_of <- function(fam) {
    parts <- fam[setdiff(names(fam), "check")]
    parts[steps] <- lapply(stats::setNames(nm = steps), function(step) logged(step, fam[[step]]))
    parts$name <- paste0(fam$name, "_twin")
    do.call(tavrel:::rp_family, parts)
  }
  cases <- list(
    list(quote(rp_fit(S(time, status) ~ age + ecog, data = d, df = 3, tvc = list(age = 1),
                      threads = 1)), "ordinary"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, df = 2, cure = "mixture",
                      threads = 1)), "mixture"),
    # The knots follow the family's spline.
    list(quote(rp_fit(S(time, status) ~ age, data = d, df = 3, cure = TRUE,
                      bhazard = rep(1e-4, nrow(d)), threads = 1)), "nonmixture"),
    list(quote(rp_fit(S(time, ifelse(status == 2, time, NA), type = "interval2") ~ age,
                      data = d, df = 1, threads = 1)), "interval"),
    list(quote(rp_fit(S(time, status) ~ rx + frailty(litter), data = survival::rats,
                      df = 1, threads = 1)), "frailty"),
    # A frailty variance at the boundary (pairs of an event and a row
    # censored just after it): the fit of the model without it.
    list(quote(rp_fit(S(time, status) ~ x + frailty(id), data = pairs, df = 1,
                      threads = 1)), "frailty"))
  seen <- list()
  for (case in cases) {
    want <- eval(case[[1]])
    restore <- tavrel:::register_family(twin_of(tavrel:::rp_family_get(case[[2]])))
    calls <- character()
    got <- tryCatch(eval(case[[1]]), finally = restore())
    label <- deparse(case[[1]])[1]
    seen[[length(seen) + 1L]] <- calls
    expect_identical(got$family, paste0(case[[2]], "_twin"), label = label)
    expect_identical(want$family, case[[2]], label = label)
    # The same numbers to the last bit: only the family's name differs.
    got$family <- want$family <- NULL
    got$call <- want$call <- NULL
    expect_identical(got, want, label = label)
  }
  expect_identical(seen[[1]], setdiff(steps, "boundary"))
  expect_true(isTRUE(want$frailty$boundary))
  expect_identical(seen[[6]], c("start", "design", "prepare", "objective", "starts", "after",
                                "boundary", "complete"))
  # A fit whose family is no longer registered is read by its fields.
  expect_identical(tavrel:::rp_family_of(got)$name, "frailty")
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
                                  prepare = ord$prepare, objective = NULL),
               "needs `objective` as a function")
  expect_error(tavrel:::rp_family("x", claims = ord$claims, design = ord$design,
                                  prepare = ord$prepare, objective = ord$objective,
                                  accepts = list(weight = "any")), "unknown option.*weight")
  # The rule for case weights, applied once the data are read: one weight
  # per cluster of a frailty, the same message from rp_fit(), rp_fitter()
  # and rp_negloglik_frailty().
  w <- c(1, 1, 2, 3)
  id <- c("a", "a", "b", "b")
  one_per_cluster <- "row 4 has weight 3 and another row of its cluster 2"
  expect_error(fams$frailty$check(list(frailty = TRUE, weights = w, frailty_id = id)),
               one_per_cluster)
  expect_no_error(fams$frailty$check(list(frailty = TRUE, weights = c(1, 1, 2, 2),
                                          frailty_id = id)))
  expect_no_error(fams$ordinary$check(list(weights = w, frailty_id = id)))
  X <- cbind("(Intercept)" = 1, rcs1 = log(1:4))
  dX <- cbind(0, rep(1, 4))
  expect_error(rp_fitter(X, dX, matrix(0), numeric(4), log(1:4), c(1, 0, 1, 1),
                         weights = w, frailty = id), one_per_cluster)
  expect_error(rp_negloglik_frailty(c(0, 1, 0), X, dX, matrix(0), numeric(4), log(1:4),
                                    c(1, 0, 1, 1), cluster = id, weights = w),
               one_per_cluster)
  expect_error(tavrel:::rp_family("x", claims = ord$claims, design = ord$design,
                                  prepare = ord$prepare, objective = ord$objective,
                                  spline = "ns"), "`spline` \"rcs\" or \"cure\"")
  expect_error(tavrel:::rp_family("x", claims = ord$claims, design = ord$design,
                                  prepare = ord$prepare, objective = ord$objective,
                                  accepts = list(weights = "cluster_mean")),
               "`accepts\\$weights` \"any\" or \"cluster\"")
  # A family without a message of its own for an option still names both.
  expect_error(fams$mixture$check(list(cure = "mixture", interval = TRUE)),
               "mixture model cannot be combined with an interval-censored response")
})

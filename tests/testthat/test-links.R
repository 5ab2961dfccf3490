# The link table against the likelihood's own link terms and finite
# differences, on each scale, into the tails.

test_that("every entry of the link table agrees with the others", {
  eta <- c(-30, -8, -2, -1e-3, 0, 0.7, 3, 8, 30)
  for (scale in c("hazard", "odds", "normal")) {
    link <- rp_link(scale)
    ref <- oracle_link(eta, scale)
    # H = -log S, accurate where S is near 1 (the oracles: log1p on the odds
    # scale, R's log upper tail on the normal scale).
    H <- switch(scale, hazard = exp(eta), odds = log1p(exp(eta)),
                normal = -pnorm(eta, lower.tail = FALSE, log.p = TRUE))
    expect_equal(link$cumhaz(eta), H, tolerance = 1e-14, info = scale)
    expect_equal(link$log_cumhaz(eta), log(H), tolerance = 1e-14, info = scale)
    expect_equal(link$surv(eta), exp(-H), tolerance = 1e-14, info = scale)
    expect_equal(log(link$dcumhaz(eta)), ref$log_hslope, tolerance = 1e-10, info = scale)
    expect_equal(link$dlog_dcumhaz(eta), ref$dlog_hslope, tolerance = 1e-10, info = scale)
    mid <- eta[abs(eta) < 4]
    h <- 1e-6
    fd <- function(f) (f(mid + h) - f(mid - h)) / (2 * h)
    expect_equal(link$dcumhaz(mid), fd(link$cumhaz), tolerance = 1e-7, info = scale)
    expect_equal(link$dens(mid), -fd(link$surv), tolerance = 1e-7, info = scale)
    expect_equal(link$dlog_dens(mid), fd(function(e) log(link$dens(e))),
                 tolerance = 1e-6, info = scale)
    # The inverses.
    H <- link$cumhaz(mid)
    expect_equal(link$eta_of_cumhaz(H), mid, tolerance = 1e-10, info = scale)
    p <- c(1e-12, 0.1, 0.5, 0.9)
    expect_equal(link$surv(link$eta_of_failure(p)), 1 - p, tolerance = 1e-12,
                 info = scale)
  }
  # Beyond the largest double the hazard scale's density is 0, not NaN.
  expect_identical(rp_link("hazard")$dens(800), 0)
})

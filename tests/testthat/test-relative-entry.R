# Delayed entry in the excess-hazard likelihoods: at an event with a
# background hazard the excess hazard may be negative, but on every row,
# such events included, net survival may not rise from entry to exit.

test_that("a mixture cure event with a background hazard may not have net survival rising after entry", {
  # One event at t = 1 on the hazard scale: eta = b0, eta' = s, entry at
  # eta0 = 2 b0, cured fraction pi = plogis(a). Net survival falls from
  # entry to exit for b0 < 0 and rises for b0 > 0.
  one <- function(s, b0, hstar = 0.5, a = -0.5) {
    rp_negloglik_mixture(c(b0, s, a), cbind(1, 0), cbind(0, 1), cbind(2, 0), cbind(1),
                         1, 0, 1, bhazard = hstar)
  }
  plain <- function(s, b0, hstar = 0.5, a = -0.5) {
    pi <- plogis(a)
    surv <- function(eta) pi + (1 - pi) * exp(-exp(eta))
    h <- (1 - pi) * exp(b0) * s * exp(-exp(b0)) / surv(b0)
    -(log(hstar + h) + log(surv(b0)) - log(surv(2 * b0)))
  }
  cases <- list(
    # s, b0, defined
    list(0.3, -0.2, TRUE),
    list(-0.1, -0.2, TRUE),    # a negative excess hazard at the event
    list(-0.1, 0.2, FALSE),    # net survival rising from entry
    list(0.3, 0.2, FALSE)
  )
  for (case in cases) {
    r <- one(case[[1]], case[[2]])
    info <- paste(case[1:2], collapse = " ")
    if (case[[3]]) {
      expect_identical(r$penalised, 0, info = info)
      expect_equal(r$value, plain(case[[1]], case[[2]]), tolerance = 1e-13, info = info)
    } else {
      expect_identical(c(r$value, r$penalised, r$gradient), c(1e10, 1, 0, 0, 0), info = info)
    }
  }
})

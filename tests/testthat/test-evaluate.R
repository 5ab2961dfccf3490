# Per-row restricted means from the compiled quadrature against the same
# quadrature in vectorised R: the nodes of log_time_nodes() and the design
# rows of rp_evaluate() at every node.

# sum w S over the nodes of log_time_nodes(upper, knots, lower) for each
# row, and -sum w q X, with S below the last node taken as constant.
rmst_reference <- function(fit, Z, upper, lower) {
  m <- length(upper)
  nodes <- tavrel:::log_time_nodes(upper, tavrel:::fit_knots(fit), lower)
  from0 <- !is.na(nodes$tail)
  U <- cbind(nodes$u, ifelse(from0, nodes$tail, 0))
  W <- cbind(nodes$w, ifelse(from0, exp(nodes$tail), 0))
  ev <- tavrel:::rp_evaluate(fit, Z[rep(seq_len(m), times = ncol(U)), , drop = FALSE],
                             as.vector(U))
  grp <- rep(seq_len(m), times = ncol(U))
  w <- as.vector(W)
  list(area = rowsum(w * ev$L$S, grp)[, 1L],
       G = -unname(rowsum(ev$X * (w * ev$L$S * ev$L$dH), grp)))
}

eval_data <- lung_data()
eval_entry <- age_scale_data(n = 300, seed = 6)

test_that("compiled restricted means and gradients equal the R quadrature to 1e-12", {
  cases <- list(
    hazard = rp_fit(survival::Surv(time, status) ~ age + female + ecog, data = eval_data,
                    df = 3, threads = 1),
    odds = rp_fit(survival::Surv(time, status) ~ age + female, data = eval_data, df = 4,
                  scale = "odds", threads = 1),
    normal = rp_fit(survival::Surv(time, status) ~ age + ecog, data = eval_data, df = 2,
                    scale = "normal", threads = 1),
    two_tvc = rp_fit(survival::Surv(time, status) ~ age + female, data = eval_data,
                     df = 3, tvc = list(female = 2, age = 1), threads = 1),
    entry_tvc = rp_fit(survival::Surv(age0, age, died) ~ x, data = eval_entry, df = 3,
                       tvc = list(x = 2), threads = 1),
    none = rp_fit(survival::Surv(time, status) ~ 1, data = eval_data, df = 1, threads = 1)
  )
  for (nm in names(cases)) {
    fit <- cases[[nm]]
    d <- if (nm == "entry_tvc") eval_entry else eval_data
    Z <- tavrel:::prediction_data(fit, d, need_time = FALSE)$Z
    m <- nrow(Z)
    k <- exp(tavrel:::fit_knots(fit))
    # Horizons far below the lowest knot to far beyond the highest, some on
    # knots; lower limits from 0, below the horizons, and at them (an
    # integral of 0).
    set.seed(2)
    tau <- exp(stats::runif(m, log(k[1]) - 3, log(max(k)) + 2))
    tau[1:length(k)] <- k
    lower <- ifelse(seq_len(m) %% 3 == 0, -Inf, log(tau) - stats::runif(m, 0, 4))
    lower[4] <- log(tau[4])
    for (lo in list(rep(-Inf, m), lower)) {
      got <- tavrel:::row_rmst_sums(fit, Z, log(tau), lo, TRUE)
      ref <- rmst_reference(fit, Z, log(tau), lo)
      # Relative to the area, allowing more in the far tail: there S =
      # exp(-H) with H in the hundreds, and a last-bit change of eta (which
      # a build with fused multiply-adds makes) moves S by H times as much,
      # relatively (2.8e-12 at an area of 2e-171, H about 390).
      rel <- abs(got$area - ref$area) / ref$area
      expect_lt(max(rel / pmax(1, -log(ref$area)), na.rm = TRUE), 1e-12)
      expect_lt(col_rel(got$G, ref$G), 1e-12)
      expect_identical(tavrel:::row_rmst_sums(fit, Z, log(tau), lo, FALSE)$area, got$area)
    }
    expect_equal(got$area[4], 0)
  }
})

test_that("the compiled quadrature refuses ranges it cannot integrate", {
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = eval_data, df = 2, threads = 1)
  Z <- matrix(c(60, 70), 2, dimnames = list(NULL, "age"))
  sums <- function(upper, lower) tavrel:::row_rmst_sums(fit, Z, upper, lower, TRUE)
  expect_error(sums(c(5, 6), c(-Inf, 7)), "Row 2 has no range to integrate over")
  expect_error(sums(c(5, Inf), c(-Inf, -Inf)), "Row 2 has no range")
  expect_error(sums(5, -Inf), "one element per row of `Z`")
  expect_error(.Call("_tavrel_rp_row_rmst_cpp", Z, 1, c(0, 1, 2), integer(), list(),
                     c(5, 6), c(-Inf, -Inf), 1, 20, 1.5, 0.5, 1, 0L, TRUE,
                     PACKAGE = "tavrel"), "`beta` has 1 elements; the design has 4")
  # Ranges that would need more panels than a row can be walked through
  # (their counts beyond the range of int) are refused, not walked.
  rmst <- function(upper, lower, depth = 20, width = 1.5) {
    .Call("_tavrel_rp_row_rmst_cpp", Z, c(0, 1, 0.5, 0.01), c(0, 1, 2), integer(), list(),
          upper, lower, c(0, 1, 2), depth, width, 0.5, 1, 0L, TRUE, PACKAGE = "tavrel")
  }
  expect_error(rmst(c(5, 1e308), c(-Inf, -Inf)), "`width` is too small .* panels per row")
  expect_error(rmst(c(5, 6), c(-1e308, -Inf)), "`width` is too small")
  expect_error(rmst(c(5, 6), c(-Inf, -Inf), width = 1e-300), "`width` is too small")
  expect_error(rmst(c(5, 6), c(-Inf, -Inf), depth = 1e300, width = 1e-10),
               "infinitely many panels")
  expect_length(rmst(c(5, 6), c(-Inf, 0))$area, 2L)
})

# The compiled design and the likelihood that builds its rows as it sums.
#
# Both are exact replacements: every element of X, dX and X0 is computed by
# the expressions of rcs_basis_cpp(), which rp_design() uses in R, and the
# row-built likelihood then performs the extended routine's operations on
# the same values. Where the compiler fuses multiplications and additions
# (arm64's default, or -ffp-contract=fast with -mfma) the design built in
# blocks and the one built column by column in R may round differently in
# the last bit, so those two are held to 1e-13 relative (the spline columns
# are cubics of log times of order 1: no cancellation to speak of); so are
# the row-built likelihood and the extended routine on the compiled design's
# matrices, two instances of one worker that a compiler may fuse
# differently. The compiled design on any thread count, and the row-built
# likelihood on any thread count and chunks, are the same code on the same
# numbers: identical().

ns <- asNamespace("tavrel")

with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit(for (v in names(vars)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  do.call(Sys.setenv, as.list(vars))
  code
}

# A design with every kind of column: the baseline spline, covariates (one
# of them integer-valued), and time-varying effects of two of them with
# knots of their own, given in an order other than the covariates'.
design_problem <- function(n = 3000, seed = 1, df = 4) {
  set.seed(seed)
  logt <- rnorm(n, 0, 0.8)
  Z <- cbind(a = rnorm(n), b = rbinom(n, 1, 0.5), c = runif(n))
  k <- c(-2, if (df > 1) seq(-0.8, 0.8, length.out = df - 1), 2.2)
  basis <- ns$rp_basis(k, list(c = c(-2, 0.1, 2.2), a = c(-2, -0.5, 0.5, 2.2)), colnames(Z))
  entry <- ifelse(runif(n) < 0.3, exp(logt - runif(n, 0.1, 2)), 0)
  list(basis = basis, logt = logt, Z = Z, entry = entry, n = n)
}

test_that("the compiled design is rp_design()'s, element for element", {
  cases <- list(
    list(df = 4, tvc = TRUE, cov = TRUE),
    list(df = 1, tvc = FALSE, cov = TRUE),
    list(df = 6, tvc = FALSE, cov = FALSE),
    list(df = 2, tvc = TRUE, cov = TRUE)
  )
  for (case in cases) {
    pr <- design_problem(df = case$df)
    Z <- if (case$cov) pr$Z else NULL
    basis <- if (case$tvc) pr$basis else ns$rp_basis(pr$basis$knots, list(), colnames(Z))
    X <- ns$rp_design(basis, pr$logt, Z)
    dX <- ns$rp_design(basis, pr$logt, Z, deriv = TRUE)
    X0 <- ns$rp_design(basis, ifelse(pr$entry > 0, log(pr$entry), pr$logt), Z)
    tab <- ns$design_table(basis)
    info <- paste(names(case), case, collapse = ", ")
    one <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "1"),
                    ns$compiled_design(tab, pr$logt, Z, pr$entry, c("X", "dX", "X0")))
    expect_equal(one, list(X = X, dX = dX, X0 = X0), tolerance = 1e-13, info = info)
    got <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "2"),
                    ns$compiled_design(tab, pr$logt, Z, pr$entry, c("X", "dX", "X0")))
    expect_identical(got, one, info = info)
    # The covariates as a list of columns (read in place), a subset of rows
    # in any order, and one matrix alone.
    if (case$cov) {
      zl <- lapply(seq_len(ncol(Z)), function(j) Z[, j])
      names(zl) <- colnames(Z)
      zl$b <- as.integer(zl$b)   # integers are read as they are
      rows <- c(7L, 1L, pr$n, 7L, 2000L)
      got <- ns$compiled_design(tab, pr$logt, zl, pr$entry, c("dX", "X0"), rows)
      expect_equal(got$dX, dX[rows, , drop = FALSE], tolerance = 1e-13, info = info)
      expect_equal(got$X0, X0[rows, , drop = FALSE], tolerance = 1e-13, info = info)
      expect_null(got$X)
    }
  }
})

test_that("the row-built likelihood gives the extended routine's bits", {
  pr <- design_problem(n = 5000)
  des <- ns$compiled_design(ns$design_table(pr$basis), pr$logt, pr$Z, pr$entry,
                            c("X", "dX", "X0"))
  X <- des$X
  dX <- des$dX
  X0 <- des$X0
  set.seed(2)
  event <- sample(c(0, 1, 1, 2), pr$n, TRUE)
  w <- sample(c(0, 1, 2.5), pr$n, TRUE)
  bh <- ifelse(runif(pr$n) < 0.5, 0, runif(pr$n, 0, 0.2))
  # Steep enough in log time that most events are defined, but falling in
  # log time for large a (a:rcs1 = -1.2), so that some rows are penalised
  # (survival rising after entry, or eta' <= 0) or are excess events of a
  # negative model hazard.
  beta <- c(-1, 1.1, 0.05, -0.03, 0.02, 0.3, -0.2, 0.1, 0.1, -0.05, -1.2, 0.1, -0.1)
  rd <- ns$row_design(pr$basis, pr$logt, pr$entry, pr$Z)
  for (code in 0:2) {
    ext <- ns$negloglik_ext_call(beta, X, dX, X0, pr$entry, pr$logt, event, code, w, bh,
                                 TRUE, TRUE)
    rows <- ns$negloglik_rows_call(beta, rd, event, code, w, bh, TRUE, TRUE)
    expect_equal(rows, ext, tolerance = 1e-13, info = paste("scale", code))
    expect_gt(ext$penalised, 0)
    # No weights and no background hazard: all 1 and all 0.
    expect_equal(
      ns$negloglik_rows_call(beta, rd, event, code, numeric(0), numeric(0), TRUE, FALSE),
      ns$negloglik_ext_call(beta, X, dX, X0, pr$entry, pr$logt, event, code,
                            rep(1, pr$n), numeric(pr$n), TRUE, FALSE),
      tolerance = 1e-13, info = paste("scale", code))
  }
  # Without delayed entry X0 is never built, and the rows agree too.
  rd0 <- ns$row_design(pr$basis, pr$logt, NULL, pr$Z)
  expect_equal(ns$negloglik_rows_call(beta, rd0, event, 1L, w, bh, TRUE, TRUE),
               ns$negloglik_ext_call(beta, X, dX, matrix(0), numeric(pr$n), pr$logt,
                                     event, 1L, w, bh, TRUE, TRUE), tolerance = 1e-13)
})

test_that("the row-built likelihood has the same bits on any threads and chunks", {
  pr <- design_problem(n = 60000, seed = 3)
  set.seed(4)
  event <- as.double(rbinom(pr$n, 1, 0.5))
  w <- runif(pr$n)
  beta <- c(-1, 1.1, 0.05, -0.03, 0.02, 0.3, -0.2, 0.1, 0.1, -0.05, 0.2, 0.1, -0.1)
  rd <- ns$row_design(pr$basis, pr$logt, pr$entry, pr$Z)
  call <- function() ns$negloglik_rows_call(beta, rd, event, 2L, w, numeric(0), TRUE, FALSE)
  one <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "1"), call())
  for (env in list(c(RCPP_PARALLEL_NUM_THREADS = "2"),
                   c(RCPP_PARALLEL_NUM_THREADS = "2", RCPP_PARALLEL_GRAIN_SIZE = "3000"))) {
    expect_identical(with_env(env, call()), one, info = paste(env, collapse = " "))
  }
})

test_that("fits on rows and on matrices are the same to the last bit", {
  d <- age_scale_data(n = 3000, seed = 11)
  d$g <- factor(sample(c("u", "v", "w"), nrow(d), TRUE))
  d$w <- runif(nrow(d), 0.5, 2)
  d$bh <- 1e-3 * exp(0.05 * (d$age - 60))
  fits <- list(
    quote(rp_fit(survival::Surv(age0, age, died) ~ x + g, data = d, df = 3,
                 tvc = list(x = 2), threads = 2)),
    quote(rp_fit(survival::Surv(age, died) ~ x + age0, data = d, df = 4, weights = w,
                 bhazard = bh, scale = "odds", threads = 2)),
    quote(rp_fit(survival::Surv(age, died) ~ x, data = d, df = 2, robust = TRUE,
                 scale = "normal", threads = 2)),
    quote(rp_fit(survival::Surv(age, died) ~ x + g, data = d, entry = age0, df = 3,
                 threads = 2))
  )
  for (cl in fits) {
    # Evaluated here, so that both formulas have this environment.
    get <- function(design) {
      cl$control <- rp_control(design = design)
      fit <- eval(cl, parent.frame())
      fit$call <- NULL
      fit
    }
    expect_identical(get("rows"), get("matrices"), info = deparse(cl)[1])
  }
})

test_that("fits with fitters of their own take matrices whatever `design` asks", {
  # Cure models (a spline of their own, a mixture routine), frailty and
  # interval-censored fits: "rows" gives the fit of the design matrices.
  cd <- subset(survival::colon, etype == 2)
  cd$years <- cd$time / 365.25
  cd$bh <- 0.005 * exp(0.08 * (cd$age - 60 + cd$years))
  ic <- data.frame(l = c(1, 2, 0.5, 3, 1.5, 2.5, 4, 0.8) * rep(1:5, each = 8) / 3,
                   x = rep(0:1, 20))
  ic$r <- ifelse(seq_len(40) %% 4 == 0, NA, ic$l + 1)
  fits <- list(
    quote(rp_fit(survival::Surv(years, status) ~ rx + nodes, data = cd, bhazard = bh,
                 cure = TRUE, threads = 2)),
    quote(rp_fit(survival::Surv(years, status) ~ rx, data = cd, bhazard = bh,
                 cure = "mixture", cure_formula = ~ rx, threads = 2)),
    quote(rp_fit(survival::Surv(time, status) ~ rx + frailty(litter), data = survival::rats,
                 df = 1, threads = 2)),
    quote(rp_fit(survival::Surv(l, r, type = "interval2") ~ x, data = ic, df = 1,
                 threads = 2))
  )
  for (cl in fits) {
    get <- function(design) {
      cl$control <- rp_control(design = design)
      fit <- eval(cl, parent.frame())
      fit$call <- NULL
      fit
    }
    expect_identical(get("rows"), get("matrices"), info = deparse(cl)[1])
  }
})

test_that("the conditioning in chunks matches the one of the whole design", {
  pr <- design_problem(n = 4000, seed = 5)
  rd <- ns$row_design(pr$basis, pr$logt, NULL, pr$Z)
  X <- ns$rp_design(pr$basis, pr$logt, pr$Z)
  w <- rep(c(0, 1, 2), length.out = pr$n)
  for (weights in list(NULL, w)) {
    whole <- ns$conditioning(X, weights)
    chunked <- ns$row_conditioning(rd, weights, whole = 0)
    # Cross-products summed in another order: equal to rounding.
    expect_equal(chunked$T, whole$T, tolerance = 1e-10)
    expect_equal(chunked$Tinv, whole$Tinv, tolerance = 1e-10)
  }
  # The errors are those of the whole design.
  zero <- pr$Z
  zero[, "b"] <- 0
  rz <- ns$row_design(pr$basis, pr$logt, NULL, zero)
  expect_error(ns$row_conditioning(rz, whole = 0), "design column b is zero")
  twice <- pr$Z
  twice[, "c"] <- 2 * twice[, "a"]
  expect_error(ns$row_conditioning(ns$row_design(ns$rp_basis(pr$basis$knots, list(),
                                                             colnames(twice)),
                                                 pr$logt, NULL, twice), whole = 0),
               "collinear: c is a linear combination")
})

test_that("the routines refuse descriptions they cannot read", {
  pr <- design_problem(n = 50)
  tab <- ns$design_table(pr$basis)
  call <- function(logt = pr$logt, entry = numeric(0), Z = pr$Z, knots = tab$knots,
                   columns = tab$columns, rows = integer(0)) {
    .Call("_tavrel_rp_design_cpp", logt, entry, Z, knots, columns, rows,
          c(TRUE, TRUE, FALSE), NULL, PACKAGE = "tavrel")
  }
  bad_col <- tab$columns
  bad_col[3, "bcol"] <- 9L
  cases <- list(
    list(quote(call(knots = list(c(0, 1), c(1, 0)))), "knots\\[\\[2\\]\\]` must be finite and strictly increasing"),
    list(quote(call(knots = list(1))), "knots\\[\\[1\\]\\]` must be a numeric vector of at least two"),
    list(quote(call(columns = bad_col)), "Row 3 of `columns` does not describe a column"),
    list(quote(call(columns = tab$columns[, 1:3])), "`columns` must have 4 columns"),
    list(quote(call(Z = pr$Z[1:10, ])), "`Z` has 10 rows; it needs 50"),
    list(quote(call(Z = list(a = as.character(1:50)))),
         "`Z\\[\\[1\\]\\]` must be a double or integer vector"),
    list(quote(call(rows = c(1L, 51L))), "`rows` must be row numbers from 1 to 50, but element 2 is 51"),
    list(quote(call(rows = NA_integer_)), "element 1 is NA"),
    list(quote(call(entry = 1:3 + 0)), "`entry` must have one element per element of `logt`")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  rd <- ns$row_design(pr$basis, pr$logt, NULL, pr$Z)
  expect_error(ns$negloglik_rows_call(1:3 + 0, rd, numeric(50), 0L, numeric(0), numeric(0),
                                      FALSE, FALSE),
               "`beta` has 3 elements, but the design has 13 columns")
  expect_error(ns$negloglik_rows_call(numeric(13), rd, numeric(50), 0L, c(1, 2),
                                      numeric(0), FALSE, FALSE),
               "`weights` has 2 elements; it needs at least 50")
  # A descriptor of another layout is left to rp_design().
  odd <- pr$basis
  odd$constraint <- diag(2)
  expect_null(ns$design_table(odd))
  expect_error(rp_control(design = "columns"), "`design` must be one of")
})

test_that("a column table in any order, with repeated columns, gives the columns it names", {
  # The baseline's spline columns appear once as a run (written in place)
  # and again elsewhere, as does a covariate; every column must be the one
  # its row of the table describes, never memory left unwritten.
  pr <- design_problem(n = 700)
  tab <- ns$design_table(pr$basis)
  base <- .Call("_tavrel_rp_design_cpp", pr$logt, pr$entry, pr$Z, tab$knots, tab$columns,
                integer(0), c(TRUE, TRUE, TRUE), NULL, PACKAGE = "tavrel")
  picks <- list(c(1:5, 2L, 6L, 3L, 6L), c(4L, 2:5, 1L, 9L, 9L, 3L), c(3L, 3L), integer(0))
  for (pick in picks) {
    d <- .Call("_tavrel_rp_design_cpp", pr$logt, pr$entry, pr$Z, tab$knots,
               tab$columns[pick, , drop = FALSE], integer(0), c(TRUE, TRUE, TRUE), NULL,
               PACKAGE = "tavrel")
    for (m in c("X", "dX", "X0")) {
      expect_identical(unname(d[[m]]), unname(base[[m]][, pick, drop = FALSE]),
                       info = paste(m, toString(pick)))
    }
  }
})

test_that("plain numeric covariates are read in place and give model.matrix()'s columns", {
  d <- lung_data()
  d$agei <- as.integer(round(d$age / 10))
  d$`wt loss` <- (seq_len(nrow(d)) * 7) %% 11
  fits <- list(
    list(survival::Surv(time, status) ~ age + agei + log(age) + I(age^2) + `wt loss`, TRUE),
    list(survival::Surv(time, status) ~ 1, TRUE),
    list(survival::Surv(time, status) ~ ecog + age, FALSE),
    list(survival::Surv(time, status) ~ age:female, FALSE),
    list(survival::Surv(time, status) ~ poly(age, 2), FALSE),
    list(survival::Surv(time, status) ~ I(age > 60), FALSE)
  )
  for (case in fits) {
    mf <- stats::model.frame(case[[1]], d)
    covs <- ns$frame_covariates(mf)
    expect_identical(is.list(covs$Z), case[[2]], info = deparse(case[[1]]))
    mm <- stats::model.matrix(attr(mf, "terms"), mf)
    keep <- attr(mm, "assign") != 0L
    ref <- mm[, keep, drop = FALSE]
    attributes(ref) <- list(dim = dim(ref), dimnames = list(NULL, colnames(mm)[keep]))
    if (!any(keep)) dimnames(ref) <- list(NULL, NULL)
    expect_identical(ns$as_covariate_matrix(covs$Z, nrow(mf)), ref, info = deparse(case[[1]]))
    expect_identical(covs$xlevels, stats::.getXlevels(attr(mf, "terms"), mf),
                     info = deparse(case[[1]]))
  }
  fit <- rp_fit(fits[[1]][[1]], data = d, df = 2, x = TRUE, threads = 1)
  expect_identical(colnames(fit$x), c("age", "agei", "log(age)", "I(age^2)", "`wt loss`"))
  expect_identical(unname(fit$x[, "agei"]), as.double(d$agei))
})

test_that("the start's shortcuts compute what the functions they replace compute", {
  set.seed(6)
  for (n in c(1, 2, 7, 100, 1001)) {
    x <- round(rnorm(n), if (n > 50) 1 else 8)   # ties where n is large
    p <- c(0.1, 1 / 3, 0.5, 2 / 3, 0.999)
    expect_identical(ns$quantile7(x, p), stats::quantile(x, p, names = FALSE), info = n)
  }
  u <- sort(runif(40))
  B <- cbind(1, u, u^2, 2 * u)   # the last column is aliased
  y <- rnorm(40)
  w <- rpois(40, 3) + 1
  expect_identical(ns$wls_coef(B, y, w), unname(stats::lm.wfit(B, y, w)$coefficients))
  expect_identical(ns$wls_coef(B[, 1:3], y, w),
                   unname(stats::lm.wfit(B[, 1:3], y, w)$coefficients))
  # The compiled Nelson-Aalen estimate: ties, delayed entry (with entries
  # tied to exits), no delayed entry, a single row.
  for (case in 1:40) {
    n <- c(1, 3, 40, 400)[case %% 4 + 1]
    lt <- round(rnorm(n), case %% 3)
    ev <- rbinom(n, 1, 0.6)
    ev[1] <- 1
    l0 <- if (case %% 2) rep(-Inf, n) else ifelse(runif(n) < 0.5, round(lt - runif(n), 1), -Inf)
    expect_identical(ns$nelson_aalen(lt, l0, ev), ns$nelson_aalen_r(lt, l0, ev), info = case)
  }
})

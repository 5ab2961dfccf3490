# Tolerances: the compiled sum and the oracle add the same terms in a
# different order, and exp/log differ from R's vectorised forms by at most
# an ulp, so 1e-10 relative is ample for values of order 1-100.

worked <- list(
  beta = c(0.5, -0.2),
  X = rbind(c(1, 0.3), c(0.5, 1), c(1.5, 0.3)),
  dX = rbind(c(1.2, 0), c(0.8, 0), c(1, 0)),
  X0 = rbind(c(0, 0), c(0, 0), c(0.2, 0.3)),
  entry = c(0, 0, 1), logt = c(0.1, 0, 0.7), event = c(1, 0, 1)
)

test_that("worked three-observation cases", {
  cases <- list(
    list(scale = "hazard", dX1 = c(1.2, 0), value = 4.43085587826,
         gradient = c(-1.63924608827, 1.20295468964)),
    list(scale = "odds", dX1 = c(1.2, 0), value = 4.94642472419,
         gradient = c(-3.13133219339, 0.524033370919)),
    list(scale = "hazard", dX1 = c(-1, 0), value = 1e10 + 2.707323,
         gradient = c(-0.191953306786, 1.03714252409))
  )
  for (case in cases) {
    prob <- worked
    prob$dX[1, ] <- case$dX1
    res <- call_negloglik(prob, case$scale)
    expect_named(res, c("value", "gradient"))
    expect_equal(res$value, case$value, tolerance = 1e-11)
    expect_equal(res$gradient, case$gradient, tolerance = 1e-11)
    expect_equal(res, oracle_negloglik(prob$beta, prob$X, prob$dX, prob$X0,
                                       prob$entry, prob$logt, prob$event,
                                       case$scale), tolerance = 1e-12)
  }
})

test_that("value and gradient match the plain-R likelihood on all scales", {
  for (seed in 1:3) {
    prob <- random_problem(n = 80, p = 4, seed = seed)
    for (scale in c("hazard", "odds", "normal")) {
      res <- call_negloglik(prob, scale)
      ref <- with(prob, oracle_negloglik(beta, X, dX, X0, entry, logt, event, scale))
      expect_equal(res, ref, tolerance = 1e-10, info = paste(scale, seed))
    }
  }
  # The fixture does exercise both penalties.
  prob <- random_problem(n = 80, p = 4, seed = 1)
  expect_gt(call_negloglik(prob, "hazard", beta = -prob$beta)$value, 1e10)
})

test_that("the gradient is the derivative of the value", {
  prob <- random_problem(n = 50, p = 3, seed = 7)
  prob$beta <- c(0.5, 0.3, 0.2)   # eta' > 0 at every event
  prob$entry[prob$entry > 0] <- 0.5
  prob$X0 <- prob$X - 2           # entry well before exit: no entry penalty
  for (scale in c("hazard", "odds", "normal")) {
    res <- call_negloglik(prob, scale)
    expect_lt(res$value, 1e9)
    h <- 1e-6
    fd <- vapply(seq_along(prob$beta), function(k) {
      e <- replace(numeric(length(prob$beta)), k, h)
      (call_negloglik(prob, scale, prob$beta + e)$value -
         call_negloglik(prob, scale, prob$beta - e)$value) / (2 * h)
    }, numeric(1))
    expect_equal(res$gradient, fd, tolerance = 1e-7, info = scale)
  }
})

test_that("link-scale quantities at single points", {
  # Row 1 is censored, so value = -log S and gradient[1] = -dlog S/deta. Row 2
  # is an event with eta' = 1 at log t = 0, so it adds log_hslope + log S.
  one <- function(eta, scale, event = 0) {
    rp_negloglik(c(eta, 1), cbind(1, 0), cbind(0, 1), matrix(0), 0, 0, event, scale)
  }
  cases <- data.frame(
    scale = c("hazard", "odds", "odds", "odds", "odds", "normal"),
    eta = c(0, 0, 2, -2, 800, 0),
    log_surv = c(-1, -0.6931471805599453, -2.1269280110429727,
                 -0.1269280110429725, -800, -0.693147180559945),
    dlog_surv = c(-1, -0.5, -0.8807970779778824, -0.1192029220221176, -1,
                  -0.797884560802865),
    log_hslope = c(0, -0.6931471805599453, -0.1269280110429727,
                   -2.1269280110429727, 0, -0.225791352644727),
    dlog_hslope = c(1, 0.5, 0.11920292202211753, 0.8807970779778824, 0,
                    0.797884560802865)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    cens <- one(cs$eta, cs$scale)
    expect_equal(cens$value, -cs$log_surv, tolerance = 1e-14, info = i)
    expect_equal(cens$gradient[1], -cs$dlog_surv, tolerance = 1e-14, info = i)
    ev <- one(cs$eta, cs$scale, event = 1)
    expect_equal(ev$value, -(cs$log_hslope + cs$log_surv), tolerance = 1e-14, info = i)
    expect_equal(ev$gradient[1], -(cs$dlog_hslope + cs$dlog_surv),
                 tolerance = 1e-14, info = i)
  }
  # Codes other than 0 and 1 all mean the normal scale.
  ref <- .Call("_tavrel_rp_negloglik_grad_cpp", c(0.3, 1), cbind(1, 0),
               cbind(0, 1), matrix(0), 0, 0, 1, 2L, PACKAGE = "tavrel")
  for (code in c(-1L, 7L)) {
    expect_identical(.Call("_tavrel_rp_negloglik_grad_cpp", c(0.3, 1), cbind(1, 0),
                           cbind(0, 1), matrix(0), 0, 0, 1, code,
                           PACKAGE = "tavrel"), ref)
  }
  expect_identical(one(0.3, "normal", event = 1), ref)
})

test_that("penalties, event weights and delayed-entry rules", {
  # An event with eta' = 0 or below adds 1e10 and no gradient.
  for (slope in c(0, -0.5)) {
    r <- rp_negloglik(c(0.2, slope), cbind(1, 0), cbind(0, 1), matrix(0), 0, 0, 1)
    expect_identical(r$value, 1e10)
    expect_identical(r$gradient, c(0, 0))
  }
  # Survival rising after entry: penalised beyond 1e-8 on the log scale only,
  # for events and censored rows alike.
  eta <- 0
  for (ev in c(0, 1)) {
    for (d in c(2e-8, 0.5e-8)) {
      eta0 <- log(exp(eta) + d)   # log S - log S0 = d: survival rose by d
      r <- rp_negloglik(c(1, 1), cbind(eta, 0), cbind(0, 1), cbind(eta0, 0),
                        entry = 1, logt = 0, event = ev)
      if (d > 1e-8) {
        expect_identical(r$value, 1e10)
        expect_identical(r$gradient, c(0, 0))
      } else {
        expect_lt(r$value, 10)
      }
    }
  }
  # Event weight 2 doubles the event term but not log S; -1 is censored.
  prob <- worked
  w <- sapply(c(0, 1, 2, -1), function(e) {
    prob$event[1] <- e
    call_negloglik(prob, "odds")$value
  })
  expect_equal(w[3], 2 * w[2] - w[1], tolerance = 1e-12)
  expect_identical(w[4], w[1])
  # Rows without delayed entry (entry 0, negative, or NaN for the routine
  # itself) never read X0.
  r <- rp_negloglik(c(0.5, -0.2), worked$X, worked$dX, matrix(NaN),
                    c(0, -1, -2), worked$logt, worked$event)
  expect_true(is.finite(r$value))
  r <- .Call("_tavrel_rp_negloglik_grad_cpp", c(0.5, -0.2), worked$X, worked$dX,
             matrix(NaN), c(0, -1, NaN), worked$logt, worked$event, 0L, PACKAGE = "tavrel")
  expect_true(is.finite(r$value))
  # NaN eta' at an event gives NaN, not the penalty; a NaN entry-exit
  # difference does not trigger the entry penalty.
  r <- rp_negloglik(c(0.1, NaN), cbind(1, 0), cbind(0, 1), matrix(0), 0, 0, 1)
  expect_true(is.nan(r$value))
  r <- rp_negloglik(1, cbind(NaN), cbind(1), cbind(0), 1, 0, 1)
  expect_false(identical(r$value, 1e10))
})

test_that("a missing event or entry is an error of the wrappers, as of rp_fitter()", {
  # The routine reads an NA event as censored and a NaN entry as no delayed
  # entry; the wrappers and rp_fitter() refuse both in the same words.
  X1 <- cbind(1, c(0.3, 1, 0.3, 0.5))
  dX1 <- cbind(c(1.2, 0.8, 1, 0.9), 0)
  for (case in list(list(entry = c(0, NaN, 0, 0), event = c(1, 0, 1, 1), arg = "entry", v = "NaN"),
                    list(entry = numeric(4), event = c(1, NA, 1, 0), arg = "event", v = "NA"))) {
    msg <- sprintf("^`%s` must be free of missing values, but 1 is not \\(first: row 2, %s\\)\\.$",
                   case$arg, case$v)
    lt <- c(0.1, 0, 0.7, 0.2)
    expect_error(rp_negloglik(c(0.5, -0.2), X1, dX1, matrix(0), case$entry, lt, case$event), msg)
    expect_error(rp_negloglik_ext(c(0.5, -0.2), X1, dX1, matrix(0), case$entry, lt, case$event),
                 msg)
    expect_error(rp_fitter(X1, dX1, matrix(0), case$entry, lt, case$event), msg)
    expect_error(rp_negloglik_frailty(c(0.5, -0.2, 0), X1, dX1, matrix(0), case$entry, lt,
                                      case$event, cluster = c(1, 1, 2, 2)), msg)
    expect_error(rp_negloglik_frailty(c(0.5, -0.2, 0), X1, dX1, matrix(0), case$entry, lt,
                                      case$event, cluster = c(1, 1, 2, 2),
                                      distribution = "gaussian", bhazard = rep(0.1, 4)), msg)
    # The interval routine's status codes: the same words, for `status`.
    expect_error(rp_negloglik_interval(c(0.5, -0.2), X1, dX1, matrix(0), matrix(0),
                                       case$entry, lt, case$event),
                 sub("`event`", "`status`", msg))
  }
})

test_that("empty problems", {
  # No observations: -0 for the value and every gradient element.
  r <- rp_negloglik(c(1, 2), matrix(0, 0, 2), matrix(0, 0, 2), matrix(0),
                    numeric(0), numeric(0), numeric(0))
  expect_identical(1 / r$value, -Inf)
  expect_identical(1 / r$gradient, c(-Inf, -Inf))
  # No coefficients: events are penalised, a censored row adds log S at
  # eta = 0 (-1 on the hazard scale), a delayed censored row adds 0.
  r <- rp_negloglik(numeric(0), matrix(0, 3, 0), matrix(0, 3, 0),
                    matrix(0, 3, 0), c(0, 0, 1), c(0, 0, 0), c(1, 0, 0))
  expect_identical(r$value, 1e10 + 1)
  expect_identical(r$gradient, numeric(0))
  # All censored on the hazard scale: sum(exp(eta)) and its gradient.
  X <- cbind(1, c(-0.5, 0.2, 1))
  b <- c(0.1, 0.4)
  r <- rp_negloglik(b, X, X * 0, matrix(0), numeric(3), numeric(3), numeric(3))
  expect_equal(r$value, sum(exp(X %*% b)), tolerance = 1e-14)
  expect_equal(r$gradient, drop(crossprod(X, exp(X %*% b))), tolerance = 1e-14)
})

test_that("arguments of the wrong size or type are R errors", {
  w <- worked
  call <- function(beta = w$beta, X = w$X, dX = w$dX, X0 = w$X0,
                   entry = w$entry, logt = w$logt, event = w$event) {
    rp_negloglik(beta, X, dX, X0, entry, logt, event)
  }
  cases <- list(
    list(quote(call(beta = c(1, 2, 3))), "`X` has 2 columns; it needs at least 3"),
    list(quote(call(dX = w$dX[, 1, drop = FALSE])), "`dX` has 1 columns; it needs at least 2"),
    list(quote(call(dX = w$dX[1:2, ])), "`dX` has 2 rows; it needs at least 3"),
    list(quote(call(entry = c(0, 0))), "`entry` has 2 elements; it needs at least 3"),
    list(quote(call(logt = 1)), "`logt` has 1 elements"),
    list(quote(call(event = numeric(0))), "`event` has 0 elements"),
    list(quote(call(X0 = matrix(0))), "`X0` has 1 rows; it needs at least 3.*delayed entry"),
    list(quote(call(X0 = w$X0[, 1, drop = FALSE])), "`X0` has 1 columns"),
    list(quote(call(X = 1:3)), "Not a matrix"),
    list(quote(call(X0 = NULL)), "Not compatible with requested type"),
    list(quote(call(logt = "a")), "Not compatible with requested type"),
    list(quote(call(beta = list(1, 2))), "Not compatible with requested type")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # Longer vectors and wider matrices are allowed: only what is needed is read.
  expect_equal(call(dX = rbind(w$dX, 9), entry = c(w$entry, 1), X = cbind(w$X, 7)),
               call(), tolerance = 0)
  expect_error(rp_negloglik(1, cbind(1), cbind(1), matrix(0), 0, 0, 1, scale = "cox"),
               '`scale` must be one of "hazard", "odds" or "normal", not "cox"')
  expect_error(rp_negloglik(1, cbind(1), cbind(1), matrix(0), 0, 0, 1, scale = 1),
               "`scale` must be one of")
  expect_error(.Call("_tavrel_rp_negloglik_grad_cpp", 1, cbind(1), cbind(1), matrix(0),
                     0, 0, 1, 1:2, PACKAGE = "tavrel"), "Expecting a single value")
})

test_that("only the package's routines are registered", {
  routines <- getDLLRegisteredRoutines("tavrel")
  # Every routine of the table, with its number of arguments; the first
  # three are the core's.
  expect_identical(vapply(routines$.Call, `[[`, integer(1), "numParameters"),
                   c(`_tavrel_rcs_basis_cpp` = 3L, `_tavrel_rp_negloglik_grad_cpp` = 8L,
                     `_tavrel_rp_negloglik_ext_cpp` = 12L,
                     `_tavrel_ratetable_cumhaz_cpp` = 9L,
                     `_tavrel_rp_negloglik_rows_cpp` = 12L,
                     `_tavrel_rp_design_cpp` = 8L, `_tavrel_any_missing_cpp` = 1L,
                     `_tavrel_matrix_columns_cpp` = 1L, `_tavrel_order_stats_cpp` = 2L,
                     `_tavrel_event_sums_cpp` = 4L, `_tavrel_nelson_aalen_cpp` = 3L,
                     `_tavrel_rp_negloglik_interval_cpp` = 12L,
                     `_tavrel_rp_negloglik_interval_rel_cpp` = 15L,
                     `_tavrel_rp_frailty_negloglik_cpp` = 13L,
                     `_tavrel_rp_frailty_excess_negloglik_cpp` = 14L,
                     `_tavrel_rp_negloglik_mixture_cpp` = 13L,
                     `_tavrel_rp_population_sums_cpp` = 13L,
                     `_tavrel_rp_row_rmst_cpp` = 14L, `_tavrel_rp_row_quadform_cpp` = 2L,
                     `_tavrel_rp_population_table_sums_cpp` = 17L,
                     `_tavrel_rp_population_piece_sums_cpp` = 18L,
                     `_tavrel_rp_measure_own_cpp` = 25L,
                     `_tavrel_rp_measure_tail_cpp` = 15L,
                     `_tavrel_thread_limit_cpp` = 0L, `_tavrel_thread_plan_cpp` = 4L))
  expect_length(routines$.C, 0)
  expect_error(.Call("rcs_basis_cpp", 1, c(0, 1), FALSE, PACKAGE = "tavrel"),
               "not available")
  expect_error(.Call("_tavrel_rcs_basis_cpp", 1, c(0, 1), PACKAGE = "tavrel"),
               "Incorrect number of arguments")
})

test_that("thread counts, backends and grain sizes give the same answer", {
  # One child process per backend (the backend cannot change in a process
  # that has used the other), in which the routine reads the thread count
  # and the grain from the environment on every call, as RcppParallel does.
  # Each setting prints one line: its label, then the value and gradient.
  grains <- c("0", "-1", "-7", "abc", "", "99999999999999999999", "3000000000",
              "1", "7", "5000")
  code <- function(backend) c(
    "library(tavrel)",
    "problem <- function(n, p = 5) {",
    "  set.seed(3)",
    "  X <- matrix(rnorm(n * p, sd = 0.3), n); dX <- matrix(runif(n * p), n)",
    "  list(X = X, dX = dX, entry = rep(c(0, 1), length.out = n), X0 = X - 1,",
    "       logt = rnorm(n), event = rep(c(1, 0, 2), length.out = n))",
    "}",
    "value <- function(pr) {",
    "  r <- rp_negloglik(rep(0.2, ncol(pr$X)), pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event)",
    "  c(r$value, r$gradient)",
    "}",
    "say <- function(label, v) cat(label, sprintf('%.17g', v), '\\n'); flush(stdout())",
    sprintf("grains <- %s", paste(deparse(grains), collapse = "")),
    "for (n in c(3L, 60000L)) {  # one chunk, and enough rows to split",
    "  pr <- problem(n)",
    "  Sys.unsetenv('RCPP_PARALLEL_GRAIN_SIZE')",
    "  for (th in 1:2) { Sys.setenv(RCPP_PARALLEL_NUM_THREADS = th); say(paste(n, th, 'unset'), value(pr)) }",
    "  for (g in grains) { Sys.setenv(RCPP_PARALLEL_GRAIN_SIZE = g); say(paste(n, 2, shQuote(g)), value(pr)) }",
    "}",
    if (backend == "tinythread") c(
      # TinyThread's splitter never advances with a grain of 0 and more
      # threads than rows plus one; this must finish (three threads, briefly).
      "Sys.setenv(RCPP_PARALLEL_NUM_THREADS = 3, RCPP_PARALLEL_GRAIN_SIZE = '0')",
      "say('1 3 grain0', value(problem(1L)))"
    )
  )
  results <- list()
  for (backend in c("tbb", "tinythread")) {
    out <- run_child(code(backend), env = sprintf("RCPP_PARALLEL_BACKEND=%s", backend),
                     timeout = 120)
    if (!is.null(attr(out, "status"))) {
      fail(paste(c(backend, out), collapse = "\n"))
      next
    }
    # A line is "n threads grain value gradient...".
    for (line in grep("^[0-9]+ [0-9]+ ", out, value = TRUE)) {
      parts <- strsplit(trimws(line), " +")[[1]]
      results[[paste(backend, parts[1], parts[2], parts[3])]] <-
        suppressWarnings(as.numeric(parts[-(1:3)]))
    }
  }
  # Every setting ran: 2 sizes x (2 thread counts + the grains) per backend,
  # and the TinyThread case of one row.
  expect_length(results, 2 * 2 * (2 + length(grains)) + 1)
  # The sums are formed in fixed blocks of rows and added in a fixed order,
  # so every setting gives the same bits as one thread with TBB.
  for (label in names(results)) {
    n <- strsplit(label, " ")[[1]][2]
    expect_false(anyNA(results[[label]]), info = label)
    if (n != "1") {
      expect_identical(results[[label]], results[[paste("tbb", n, "1 unset")]], info = label)
    }
  }
  # The same with a design so wide that one row looks like work for several
  # threads: the routine's own chunks never fall below its minimum, so the
  # variable is never consulted for them.
  wide <- c(
    "library(tavrel)",
    "p <- 1e6; X <- matrix(0.001, 1, p)",
    "r <- rp_negloglik(rep(0.1, p), X, X, matrix(0), 0, 0, 1)",
    "cat(sprintf('%.17g', r$value), sep = '\\n')"
  )
  out <- run_child(wide, env = c("RCPP_PARALLEL_NUM_THREADS=3",
                                 "RCPP_PARALLEL_BACKEND=tinythread",
                                 "RCPP_PARALLEL_GRAIN_SIZE=0"),
                   timeout = 60, mem_mb = 4000)
  expect(is.null(attr(out, "status")) && !anyNA(suppressWarnings(as.numeric(out))),
         paste(out, collapse = "\n"))
})

# The threading library cannot be used after fork(); in a forked child
# (parallel::mclapply) the likelihood is summed on the calling thread. These
# cases must finish and agree with the parent. They run in a child R process
# with a time limit, so a hang fails the test instead of stalling the run.
#
# The parent uses the thread pool before forking in one order and not at all
# in the other: a pool that exists in the parent but whose threads are gone
# in the child is the state that deadlocks a threading library.

test_that("the likelihood finishes in mclapply children, whether or not the parent used threads", {
  skip_on_os("windows")
  code <- c(
    "library(tavrel)",
    "set.seed(11); n <- 6000L; p <- 4L",
    "X <- matrix(rnorm(n * p, sd = 0.3), n); dX <- matrix(runif(n * p), n)",
    "X0 <- X - 1; entry <- rep(c(0, 1), length.out = n); lt <- rnorm(n)",
    "ev <- rep(c(1, 0, 2), length.out = n)",
    "f <- function(b) unlist(rp_negloglik(b, X, dX, X0, entry, lt, ev, 'odds'))",
    "b <- rep(0.2, p)",
    "parent_first <- Sys.getenv('ORDER') == 'parent-first'",
    "if (parent_first) ref <- f(b)",
    "kids <- parallel::mclapply(1:4, function(i) f(b * i), mc.cores = 2)",
    "if (!parent_first) ref <- f(b)",
    "stopifnot(all(vapply(kids, is.numeric, logical(1))))",
    "again <- f(b * 3)",                       # the parent still works afterwards
    "stopifnot(isTRUE(all.equal(kids[[1]], ref, tolerance = 1e-12)),",
    "          isTRUE(all.equal(kids[[3]], again, tolerance = 1e-12)))",
    "cat('fork-ok\\n')"
  )
  for (backend in c("tbb", "tinythread")) {
    for (order in c("parent-first", "children-only")) {
      # A grain of 1 forces the threaded path even where rows are few.
      for (grain in c("", "1")) {
        env <- c(sprintf("RCPP_PARALLEL_BACKEND=%s", backend), "RCPP_PARALLEL_NUM_THREADS=2",
                 sprintf("ORDER=%s", order),
                 if (nzchar(grain)) sprintf("RCPP_PARALLEL_GRAIN_SIZE=%s", grain))
        out <- run_child(code, env = env, timeout = 90)
        expect(identical(attr(out, "status"), NULL) && "fork-ok" %in% out,
               paste(c(env, tail(out, 15)), collapse = "\n"))
      }
    }
  }
})

test_that("rp_fit() finishes in mclapply children after a threaded fit in the parent", {
  skip_on_os("windows")
  code <- c(
    "library(tavrel)",
    "set.seed(4); n <- 5000",
    "d <- data.frame(x = rnorm(n)); d$time <- rweibull(n, 1.5, exp(0.4 * d$x))",
    "d$status <- rbinom(n, 1, 0.7)",
    "f <- function(data) coef(rp_fit(survival::Surv(time, status) ~ x, data = data,",
    "                                df = 3, threads = 2))",
    "ref <- f(d)",                                   # threads in use in the parent
    "halves <- split(d, rep(1:2, length.out = n))",
    "kids <- parallel::mclapply(c(list(d), halves), f, mc.cores = 2)",
    "stopifnot(all(vapply(kids, is.numeric, logical(1))),",
    "          isTRUE(all.equal(kids[[1]], ref, tolerance = 1e-6)),",
    "          isTRUE(all.equal(kids[[2]], f(halves[[1]]), tolerance = 1e-6)))",
    "cat('fork-ok\\n')"
  )
  for (backend in c("tbb", "tinythread")) {
    env <- c(sprintf("RCPP_PARALLEL_BACKEND=%s", backend))
    out <- run_child(code, env = env, timeout = 120)
    expect(identical(attr(out, "status"), NULL) && "fork-ok" %in% out,
           paste(c(env, tail(out, 15)), collapse = "\n"))
  }
})

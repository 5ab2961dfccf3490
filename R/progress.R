# Progress bars of long computations, drawn by the cli package.
#
# A computation expected to take longer than about two seconds reports its
# progress, in interactive sessions only unless the option tavrel.progress
# asks for it:
#   NULL (default)  in interactive sessions, not under testthat or knitr;
#   TRUE            in every session, for computations expected to take
#                   longer than about two seconds;
#   FALSE           never;
#   a number        in every session, for computations expected to take
#                   longer than that many seconds.
# cli's own options (cli.progress_show_after, the delay before a bar
# appears, 2 seconds by default; cli.progress_bar_style; ...) apply too.

# The seconds above which a computation shows its progress, or Inf for
# none in this session.
progress_after <- function() {
  opt <- getOption("tavrel.progress")
  if (is.null(opt)) {
    quiet <- !interactive() || identical(Sys.getenv("TESTTHAT"), "true") ||
      isTRUE(getOption("knitr.in.progress"))
    return(if (quiet) Inf else 2)
  }
  if (isTRUE(opt)) return(2)
  if (is.numeric(opt) && length(opt) == 1L && !is.na(opt) && opt >= 0) return(opt)
  if (isFALSE(opt)) return(Inf)
  stop(sprintf(paste0('The option "tavrel.progress" must be TRUE, FALSE, NULL or a ',
                      "number of seconds, not %s."), describe(opt)), call. = FALSE)
}

# A function that advances a progress bar of `total` units by its argument,
# for a computation expected to take `seconds`; NULL when no bar is to be
# shown. The bar belongs to the frame `envir` and closes when it exits.
progress_ticker <- function(label, total, seconds, envir = parent.frame()) {
  if (!(seconds > progress_after())) return(NULL)
  id <- cli::cli_progress_bar(label, total = total, .envir = envir)
  function(units) {
    cli::cli_progress_update(inc = units, id = id, .envir = envir)
    invisible()
  }
}

# The threads that compiled routines may use.
available_threads <- function() {
  cap <- suppressWarnings(as.integer(Sys.getenv("RCPP_PARALLEL_NUM_THREADS", "")))
  if (!is.na(cap) && cap > 0L) return(cap)
  max(1L, RcppParallel::defaultNumThreads(), na.rm = TRUE)
}

# Expected seconds of a standardisation of `levels` populations of n rows
# with `cells` (row, time) cells in all: the sums at the single-thread costs
# per cell measured in bench/ over the threads, at three quarters of linear
# speed-up, and the covariate matrix of each level at 0.3 microseconds a
# row.
population_seconds <- function(object, cells, levels, n) {
  q <- sum(object$basis$role == "covariate")
  ns <- switch(object$scale, normal = 100, if (length(object$basis$tvc_knots)) 30 else 20) +
    2 * (q + 1)
  cells * ns * 1e-9 / max(1, 0.75 * available_threads()) + levels * n * 3e-7
}

# Progress of a long fit: the step it is in (the model frame, the knots,
# the design, each evaluation of the likelihood, the variance) and the time
# so far, on a bar without a total.

# Whether a fit expected to take `seconds` shows a bar. `seconds` is not
# evaluated when no bar is to be shown in this session (the common case
# outside interactive sessions), so that small fits do not pay for the
# expectation.
progress_wanted <- function(seconds) {
  after <- progress_after()
  after < Inf && isTRUE(seconds > after)
}

# A rough expectation of a fit's time on this kind of machine: the front
# end's work per row (model frame, response, knots; one thread), and about
# six evaluations of the likelihood with its Hessian on the threads. The
# constants are the order of what bench/run.R measures; only whether the
# result is above two seconds matters.
expected_fit_seconds <- function(n, p, scale = "hazard", threads = NULL) {
  if (!is.finite(n) || n <= 0) return(0)
  th <- if (is.null(threads)) available_threads() else threads
  link <- c(hazard = 1, odds = 1.8, normal = 3.5)[[scale]]
  row_ns <- (25 + 4 * p) * link + p^2
  n * (250 + 6 * row_ns / max(1, 0.6 * th)) * 1e-9
}

# A bar for a fit expected to take `seconds`, or NULL. `.envir` is the
# frame the bar belongs to.
fit_progress <- function(seconds, status, .envir = parent.frame()) {
  if (!progress_wanted(seconds)) return(NULL)
  id <- cli::cli_progress_bar(
    format = "{cli::pb_spin} Fitting the model: {cli::pb_status}[{cli::pb_elapsed}]",
    total = NA, clear = TRUE, .envir = .envir)
  bar <- list(id = id, envir = .envir)
  progress_step(bar, status)
  bar
}

# Shows `status` on the bar (no bar: nothing).
progress_step <- function(bar, status) {
  if (is.null(bar)) return(invisible())
  cli::cli_progress_update(id = bar$id, status = paste0(status, " "), force = TRUE,
                           .envir = bar$envir)
  invisible()
}

progress_done <- function(bar) {
  if (!is.null(bar)) cli::cli_progress_done(id = bar$id, .envir = bar$envir)
  invisible()
}

# The rows of `data` given as a name of a data frame, for the expected time
# before the model frame exists; NA otherwise (an expression is not
# evaluated twice).
data_rows <- function(data_expr, env) {
  if (!is.name(data_expr)) return(NA_real_)
  d <- get0(as.character(data_expr), envir = env)
  if (is.data.frame(d)) nrow(d) else NA_real_
}

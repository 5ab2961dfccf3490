# Progress of a long fit.
#
# A fit expected to take more than getOption("tavrel.progress_after", 2)
# seconds shows a progress bar (the cli package's): the step it is in and
# the time so far. By default only in interactive sessions;
# options(tavrel.progress = FALSE) never shows one and TRUE shows one in
# any session, and cli's own options apply (a bar appears only after
# cli.progress_show_after seconds, 2 by default, so
# options(cli.progress_show_after = Inf) silences it too). The bar belongs
# to the frame of the function that made it and closes when that returns
# or fails.

# Whether a fit expected to take `seconds` shows a bar.
progress_wanted <- function(seconds) {
  opt <- getOption("tavrel.progress")
  if (isFALSE(opt)) return(FALSE)
  if (!isTRUE(opt) && !interactive()) return(FALSE)
  after <- getOption("tavrel.progress_after", 2)
  isTRUE(seconds >= after)
}

# A rough expectation of a fit's time on this kind of machine: the front
# end's work per row (model frame, response, knots; one thread), and about
# six evaluations of the likelihood with its Hessian on the threads. The
# constants are the order of what bench/run.R measures; only whether the
# result is above two seconds matters.
expected_fit_seconds <- function(n, p, scale = "hazard", threads = NULL) {
  if (!is.finite(n) || n <= 0) return(0)
  th <- threads
  if (is.null(th)) th <- suppressWarnings(as.integer(Sys.getenv("RCPP_PARALLEL_NUM_THREADS")))
  if (is.na(th) || th < 1L) th <- RcppParallel::defaultNumThreads()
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

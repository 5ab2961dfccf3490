# Where a fit's time goes: the mean wall time of back-to-back calls (no
# garbage collection forced before each) split into the fit's steps by an
# Rprof profile of further calls. Each profile sample is charged to the
# innermost function on its stack that belongs to a step; samples taken
# while R collects garbage ("<GC>") are charged to "gc" whichever step
# allocated. Sourced by bench/run.R.

fit_steps <- list(
  frame = c("fit_model_frame", "frame_cluster_term"),
  covariates = "frame_covariates",
  response = c("frame_response", "check_weights", "check_bhazard", "check_cluster"),
  design = c("fit_basis", "rp_design", "fit_design", "row_design", "compiled_design"),
  conditioning = c("conditioning", "row_conditioning"),
  start = c("start_candidates", "default_start", "sample_start", "fitter_start"),
  optimiser = "rp_optimise",
  `checks, variance` = c("curvature_suspects", "infinite_coefficients", "fit_variance",
                         "robust_variance", "fit_convergence")
)

# Mean wall time in seconds of `reps` back-to-back calls of f after one
# untimed call.
mean_time <- function(f, reps) {
  f()
  t0 <- as.numeric(bench::hires_time())
  for (i in seq_len(reps)) f()
  (as.numeric(bench::hires_time()) - t0) / reps
}

# Medians over `rounds` interleaved rounds of the mean time of `reps[i]`
# back-to-back calls of each function in `fs` (in random order within a
# round): list(median = named seconds, times = rounds x functions matrix).
interleaved <- function(fs, rounds = 9L, reps = rep(1L, length(fs))) {
  for (f in fs) f()
  times <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds)) {
    for (j in sample(seq_along(fs))) {
      t0 <- as.numeric(bench::hires_time())
      for (i in seq_len(reps[j])) fs[[j]]()
      times[r, j] <- (as.numeric(bench::hires_time()) - t0) / reps[j]
    }
  }
  list(median = apply(times, 2, stats::median), times = times)
}

# Shares of the steps (and "gc", "other") in an Rprof profile of `reps`
# calls of f.
profile_shares <- function(f, reps, interval = 0.002) {
  out <- tempfile(fileext = ".prof")
  on.exit(unlink(out))
  Rprof(out, interval = interval, gc.profiling = TRUE)
  for (i in seq_len(reps)) f()
  Rprof(NULL)
  stacks <- readLines(out)[-1L]
  stacks <- stacks[!grepl("^#", stacks)]
  owner <- unlist(lapply(names(fit_steps), function(s) {
    stats::setNames(rep(s, length(fit_steps[[s]])), fit_steps[[s]])
  }))
  step <- vapply(strsplit(stacks, " ", fixed = TRUE), function(fr) {
    fr <- gsub('"', "", fr, fixed = TRUE)
    if (length(fr) && fr[1L] == "<GC>") return("gc")
    hit <- fr[fr %in% names(owner)]
    if (length(hit)) owner[[hit[1L]]] else "other"
  }, "")
  levels <- c(names(fit_steps), "gc", "other")
  tab <- table(factor(step, levels = levels))
  as.numeric(tab) / max(1, sum(tab)) * 1
}

# One row of the profile table: n, df, mean time, evaluations and the
# milliseconds of each step.
fit_profile_row <- function(f, n, df, reps_time, reps_prof) {
  fit <- f()
  total <- mean_time(f, reps_time)
  shares <- profile_shares(f, reps_prof)
  levels <- c(names(fit_steps), "gc", "other")
  row <- data.frame(n = format(n, scientific = TRUE), df = df,
                    `mean s` = sprintf("%.3f", total),
                    evals = fit$evaluations, check.names = FALSE)
  for (i in seq_along(levels)) row[[levels[i]]] <- sprintf("%.0f", 1000 * total * shares[i])
  list(row = row, total = total, shares = stats::setNames(shares, levels),
       evaluations = fit$evaluations)
}

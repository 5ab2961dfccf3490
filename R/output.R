# The long form of results, the same for predict(), rp_contrast() and
# augment(): one row per (row, time) pair, ordered by row and then time,
# with the columns
#   row        the integer row number in `newdata` (or the fitted data),
#   time       the time (the column is `p` for quantiles),
#   estimate, std.error, conf.low, conf.high
# (the last three NA when no standard errors were asked for).
# rp_standardise() has the same columns after those of its levels.

long_columns <- c("estimate", "std.error", "conf.low", "conf.high")

# `res`: list(fit[, se.fit, lower, upper]) of n x k matrices (rows by
# times) or, when `own` (each row at its own time), of vectors of n; `at`
# the k times (or probabilities), or the n own times.
long_estimates <- function(res, at, at_name = "time", own = FALSE) {
  fit <- res$fit
  n <- NROW(fit)
  k <- if (own) 1L else NCOL(fit)
  row <- rep(seq_len(n), each = k)
  # Element (i, j) of the n x k matrices, row by row.
  idx <- row + n * (rep(seq_len(k), times = n) - 1L)
  out <- data.frame(row = row)
  out[[at_name]] <- unname(if (own) at else rep(at, times = n))
  pick <- function(v) if (is.null(v)) rep(NA_real_, n * k) else unname(as.vector(v)[idx])
  out$estimate <- pick(fit)
  out$std.error <- pick(res$se.fit)
  out$conf.low <- pick(res$lower)
  out$conf.high <- pick(res$upper)
  out
}

# A result data frame of class `class` with the attributes that describe
# it (type, level, ...).
result_frame <- function(df, class, ...) {
  structure(df, class = c(class, "data.frame"), ...)
}

# For the `[` methods of result frames: a subset with the estimates keeps
# the class and the describing attributes, so that it prints and plots;
# one without them is a plain data frame.
keep_result_attributes <- function(out, x) {
  if (!is.data.frame(out)) return(out)
  if (!"estimate" %in% names(out)) return(unclass_df(out))
  a <- attributes(x)
  for (nm in setdiff(names(a), c("names", "row.names", "class"))) attr(out, nm) <- a[[nm]]
  out
}

# The plain data frame of a result, without its class and attributes.
unclass_df <- function(x) {
  out <- x
  class(out) <- "data.frame"
  for (a in setdiff(names(attributes(out)), c("names", "row.names", "class"))) {
    attr(out, a) <- NULL
  }
  out
}

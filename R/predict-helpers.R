# What predict() and the other prediction functions share: the checks of
# their arguments, the evaluation of many (row, time) points in blocks, and
# the shapes of the results.

predict_types <- c("surv", "cumhaz", "hazard", "density", "lp", "rmst", "quantile",
                   "cure", "surv_uncured", "quantile_uncured", "cure_conditional",
                   measure_types)

# Arguments in `...` of a method that takes none are an error, not ignored.
check_no_dots <- function(dots, what) {
  if (!length(dots)) return(invisible())
  nm <- names(dots) %||% rep("", length(dots))
  stop(sprintf("%s has no argument %s.", what,
               paste(ifelse(nm == "", "(unnamed)", nm), collapse = ", ")),
       call. = FALSE)
}

# Quantiles take probabilities `p` and no `times`; every other type takes
# times and no `p`. `times` is NULL when it was not given.
check_times_or_p <- function(type, times, p, p_missing) {
  if (type %in% quantile_types) {
    if (!is.null(times)) {
      stop(sprintf(paste0('`times` is not used when type = "%s": give the ',
                          "probabilities in `p`."), type), call. = FALSE)
    }
    check_probs(p)
    return(invisible())
  }
  if (!p_missing) {
    stop(sprintf('`p` is used only when type = "quantile", not "%s".', type),
         call. = FALSE)
  }
  if (!is.null(times)) check_times(times, type)
}

check_times <- function(times, type) {
  what <- if (type %in% c("rmst", "rmstdiff")) {
    "`times` (the horizons of the restricted mean)"
  } else "`times`"
  # Life expectancies are measured from a time, which may be 0 (diagnosis).
  from <- type %in% lifeexp_types
  if (!is.numeric(times) || !length(times)) {
    stop(sprintf("%s must be a numeric vector of %s times, not %s.",
                 what, if (from) "non-negative" else "positive", describe(times)),
         call. = FALSE)
  }
  bad <- which(is.na(times) | !is.finite(times) | times < 0 | (!from & times == 0))
  if (length(bad)) {
    stop(sprintf("%s must be %s and finite, but element %d is %s.",
                 what, if (from) "0 or more" else "positive", bad[1L],
                 format(times[bad[1L]])), call. = FALSE)
  }
}

# TRUE when `start` asks for conditional predictions (some start after 0).
check_start <- function(start, type) {
  if (!is.numeric(start) || !length(start) || anyNA(start) ||
      !all(is.finite(start)) || any(start < 0)) {
    stop(sprintf("`start` must be times of 0 or more, not %s.", describe(start)),
         call. = FALSE)
  }
  if (all(start == 0)) return(FALSE)
  if (type == "lp") {
    stop(paste0('`start` conditions on survival to a time, which does not ',
                'apply to type = "lp".'), call. = FALSE)
  }
  if (type %in% lifeexp_types) {
    stop(sprintf(paste0('`start` does not apply to type = "%s": a life expectancy ',
                        "is of those alive at each of `times`, from there on."), type),
         call. = FALSE)
  }
  TRUE
}

# One start per row to predict: one for all, one per row, or, for the
# fitted rows of a fit with na.exclude(), one per row of the original data
# (predict() gives one result per such row).
start_per_row <- function(start, n, object, fitted_rows) {
  omit <- object$na.action
  if (fitted_rows && inherits(omit, "exclude") && length(start) == n + length(omit)) {
    start <- start[-omit]
  }
  if (!length(start) %in% c(1L, n)) {
    stop(sprintf(paste0("`start` must be one time or one per row of the ",
                        "predictions (%d), not %d times."), n, length(start)),
         call. = FALSE)
  }
  rep_len(as.double(start), n)
}

# Conditional predictions are of times from their start on.
check_after_start <- function(times, start) {
  if (is.null(start) || is.null(times)) return(invisible())
  bad <- which(!is.na(times) & times < start)
  if (length(bad)) {
    stop(sprintf(paste0("Predictions given survival to `start` are for times ",
                        "from `start` on, but a time %s is before its start %s."),
                 format(times[bad[1L]]), format(start[bad[1L]])), call. = FALSE)
  }
}

# The prediction of `type` at m points: row zrow[i] of Z at at[i], a time
# (a horizon for "rmst", a probability for "quantile"), given survival to
# start[i] when `start` is not NULL. Rows with missing values give NA. The
# points are taken in blocks, so that no design matrix has more than about
# `block` rows. V = NULL for no standard errors, z the normal quantile of
# the limits. `life`: for the registry measures, the life table with the
# table coordinates `coords` of the rows of Z (see measure_life()).
# Returns list(fit) or list(fit, se.fit, lower, upper). The compiled
# routines use `threads` threads (NULL: RcppParallel's setting), by default
# getOption("tavrel.threads") when it is set.
predict_points <- function(object, type, Z, zrow, at, V, z, start = NULL,
                           block = 65536L, link = rp_link(object$scale),
                           life = NULL, threads = resolve_threads(NULL)) {
  with_threads(threads,
               block_points(object, type, Z, zrow, at, V, z, start, block, link, life))
}

block_points <- function(object, type, Z, zrow, at, V, z, start, block, link, life) {
  m <- length(at)
  ok <- which(!is.na(at) & stats::complete.cases(Z)[zrow])
  # The times of one row in one block: its life expectancies share nodes.
  if (type %in% lifeexp_types) ok <- ok[order(zrow[ok], method = "radix")]
  na <- rep(NA_real_, m)
  out <- if (is.null(V)) list(fit = na) else
    list(fit = na, se.fit = na, lower = na, upper = na)
  se <- !is.null(V)
  for (b in seq_len(ceiling(length(ok) / block))) {
    idx <- ok[seq.int((b - 1L) * block + 1L, min(length(ok), b * block))]
    logs <- if (!is.null(start)) log(start[idx])
    rows <- zrow[idx]
    if (!is.null(life)) life$coords <- life$all_coords[rows, , drop = FALSE]
    # Each row of Z once, in order (each row at its own time): no copy.
    same <- length(rows) == nrow(Z) && rows[1L] == 1L && !is.unsorted(rows, strictly = TRUE)
    r <- row_quantity(object, type, if (same) Z else Z[rows, , drop = FALSE], at[idx],
                      logs, se, link, life, rows)
    out$fit[idx] <- r$fit
    if (se) {
      it <- interval_table(r$fit, r$G, V, r$trans, z, r$g)
      for (nm in c("se.fit", "lower", "upper")) out[[nm]][idx] <- it[[nm]]
    }
  }
  if (type %in% quantile_types) {
    quantile_warnings(out$fit[ok], last_event_time(object),
                      cure = cure_type(object) != "none")
  }
  out
}

# One type at matched rows of Z and times (horizons, probabilities); logs
# the log start times or NULL; `life` the life table of the measures.
row_quantity <- function(object, type, Z, at, logs, gradient,
                         link = rp_link(object$scale), life = NULL, rows = NULL) {
  if (type %in% measure_types) {
    return(row_measure(object, type, Z, at, logs, gradient, life, rows))
  }
  switch(type,
    rmst = row_rmst(object, Z, log(at), logs, gradient, link),
    quantile = row_quantile(object, Z, at, logs, gradient, link),
    cure = row_cure(object, Z, gradient),
    surv_uncured = row_surv_uncured(object, Z, log(at), gradient),
    cure_conditional = row_cure_conditional(object, Z, log(at), gradient),
    quantile_uncured = row_quantile_uncured(object, Z, at, gradient),
    row_pointwise(object, type, Z, log(at), logs, gradient, link))
}

# The link of predictions: the fit's scale, or, for a frailty model with
# frailty = "marginal", the marginal survival over the frailty
# distribution (for other fits the two are the same).
prediction_link <- function(object, frailty) {
  if (frailty == "marginal" && !is.null(object$frailty)) {
    frailty_link(object$frailty)
  } else rp_link(object$scale)
}

# The variance of the parameters of the gradients of `link`: vcov(), or
# with the log frailty variance among them, the frailty model's full one.
prediction_vcov <- function(object, link) {
  usable_vcov(object, if (is.null(link$par)) stats::vcov(object) else object$frailty$var)
}

frailty_choices <- c("conditional", "marginal")

# The results of n rows at k times (or probabilities) `at`, from vectors
# in which the rows vary fastest: n x k matrices named by row and time, or,
# with at = NULL (each row at its own time), named vectors.
shape_predictions <- function(res, n, at, row_names) {
  if (is.null(at)) return(lapply(res, function(v) stats::setNames(v, row_names)))
  lapply(res, function(v) {
    matrix(v, n, length(at), dimnames = list(row_names, as.character(at)))
  })
}

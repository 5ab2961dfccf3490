# Knot placement for the spline in log time.
#
# Default rule ("quantile"): the df - 1 interior knots sit at the quantiles
# j / df, j = 1, ..., df - 1, of the log event times (R's default quantile
# type 7; weighted by the case weights of a weighted fit), the boundary
# knots at the smallest and largest log event time.
# Rule "stata" reproduces Stata's stpm2: the same proportions rounded to whole
# percents (half up, as Stata's round() does) and quantile type 2, the
# inverse of the empirical distribution function with averaging at
# discontinuities, which is what Stata's _pctile computes.

# Interior knots for `df` degrees of freedom from log event times. The
# spline of a non-mixture cure model (`cure`) has one column per interior
# knot: the df - 1 knots of the rule and one more at the 95th centile, as
# Stata's stpm2 and rstpm2 place them, so that the curve can still bend
# late before it turns flat at the last knot. `weights` (NULL for none) are
# the case weights of the event times: the quantiles are then weighted
# (see weighted_quantile()).
interior_knots <- function(logt_event, df, rule = "quantile", cure = FALSE,
                           weights = NULL) {
  probs <- if (df > 1L) seq_len(df - 1L) / df else numeric(0)
  if (cure) probs <- c(probs, 0.95)
  if (!length(probs)) return(numeric(0))
  stata <- identical(rule, "stata")
  if (stata) probs <- floor(100 * probs + 0.5) / 100
  if (!is.null(weights)) return(weighted_quantile(logt_event, weights, probs, stata))
  if (stata) {
    return(unname(stats::quantile(logt_event, probs = probs, type = 2L, names = FALSE)))
  }
  quantile7(logt_event, probs)
}

# Weighted quantiles, type 7 (or type 2 with `type2`), of x with positive
# weights w. Whole-number weights are frequency weights: the quantiles are
# those of the data with each value repeated w times, exactly (the same
# order statistics, combined by the same steps as stats::quantile()).
# Other weights are first rescaled to sum to the number of values, as
# Stata's analytic weights are, so that multiplying them by a constant
# leaves the quantiles unchanged; equal weights then give the unweighted
# quantiles.
weighted_quantile <- function(x, w, probs, type2 = FALSE) {
  whole <- all(w == round(w))
  if (!whole && all(w == w[1L])) {
    w <- NULL
  }
  if (is.null(w) || (whole && all(w == 1))) {
    return(if (type2) unname(stats::quantile(x, probs, type = 2L, names = FALSE)) else
      quantile7(x, probs))
  }
  o <- order(x)
  x <- x[o]
  cw <- cumsum(w[o])
  n <- length(x)
  total <- cw[n]
  # In rows of the rescaled weights the cumulative sums carry rounding, so
  # that a position equal to one of them is found within a tolerance.
  tol <- 0
  if (!whole) {
    cw <- cw * (n / total)
    total <- n
    tol <- 1e-9
  }
  # The k-th order statistic of the repeated data: the first value whose
  # cumulative weight reaches k (the first or last beyond the ends).
  at <- function(k) {
    x[pmin(pmax(findInterval(k - tol, cw, left.open = TRUE) + 1L, 1L), n)]
  }
  if (type2) {
    # stats::quantile(type = 2): the order statistic above n p, or the
    # mean of the two around it where n p is a whole number.
    nppm <- total * probs
    j <- floor(nppm + if (whole) 4 * .Machine$double.eps else tol)
    h <- ((nppm > j) + 1) / 2
    lo <- at(j)
    hi <- at(j + 1)
    qs <- lo
    qs[h == 1] <- hi[h == 1]
    other <- h > 0 & h < 1 & lo != hi
    qs[other] <- ((1 - h) * lo + h * hi)[other]
    return(qs)
  }
  index <- 1 + max(total - 1, 0) * probs
  lo <- floor(index)
  qs <- at(lo)
  x_hi <- at(ceiling(index))
  i <- which(index > lo & x_hi != qs)
  h <- (index - lo)[i]
  qs[i] <- (1 - h) * qs[i] + h * x_hi[i]
  qs
}

# stats::quantile(x, probs, type = 7) for x without missing values and
# probs in [0, 1], by its own steps (the order statistics at the positions
# below and above each, then the interpolation), without its checks and
# names. The order statistics come from a compiled selection, which on
# large data takes a fraction of the partial sort's time.
quantile7 <- function(x, probs) {
  n <- length(x)
  index <- 1 + max(n - 1, 0) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  at <- .Call("_tavrel_order_stats_cpp", as.double(x), as.integer(c(lo, hi)),
              PACKAGE = "tavrel")
  qs <- at[seq_along(lo)]
  x_hi <- at[length(lo) + seq_along(hi)]
  i <- which(index > lo & x_hi != qs)
  h <- (index - lo)[i]
  qs[i] <- (1 - h) * qs[i] + h * x_hi[i]
  qs
}

# The case weights of the knots' log times (those of fit.R's `knot_logt`):
# of the events of positive weight, or of the rows whose intervals give a
# midpoint (see interval_knot_logt()); NULL without weights.
knot_weights <- function(resp, weights, used, interval) {
  if (is.null(weights)) return(NULL)
  if (interval) weights[resp$status != ic_right & weights > 0] else weights[used]
}

# Full knot vector (boundaries included) on the log-time scale. `knots` and
# `bknots` are user overrides on the log-time scale, already checked for
# type; this checks their order against each other. `what` names the
# argument in messages; `logt_max`, the log of the largest observed time,
# lets the messages recognise knots given as times rather than log times.
# `cure` asks for the knots of a cure model's spline (see interior_knots()),
# and `upper`, when given, is the default upper boundary knot in place of
# the largest log event time.
make_knots <- function(logt_event, df, rule, knots = NULL, bknots = NULL,
                       what = "df", logt_max = max(logt_event), cure = FALSE,
                       upper = NULL, weights = NULL) {
  user_bknots <- !is.null(bknots)
  user_knots <- !is.null(knots)
  if (!user_bknots) bknots <- c(min(logt_event), upper %||% max(logt_event))
  if (!user_knots) knots <- interior_knots(logt_event, df, rule, cure, weights)
  all_knots <- c(bknots[1L], knots, bknots[2L])
  if (!(bknots[1L] < bknots[2L])) {
    stop(sprintf(paste0(
      "The boundary knots must be increasing, but they are %s and %s%s.%s"),
      format(bknots[1L]), format(bknots[2L]),
      if (user_bknots) "" else " (all events happen at the same time)",
      if (user_bknots) log_hint(bknots, "bknots", logt_max) else ""),
      call. = FALSE)
  }
  if (user_knots) {
    if (any(diff(knots) <= 0)) {
      stop(sprintf("`knots` must be strictly increasing, not %s.",
                   paste(format(knots, digits = 4), collapse = ", ")), call. = FALSE)
    }
    out <- knots <= bknots[1L] | knots >= bknots[2L]
    if (any(out)) {
      stop(sprintf(paste0(
        "`knots` must lie strictly between the boundary knots, %s and %s on ",
        "the log-time scale (times %s and %s), but %s %s outside.%s"),
        format(bknots[1L], digits = 4), format(bknots[2L], digits = 4),
        format(exp(bknots[1L]), digits = 4), format(exp(bknots[2L]), digits = 4),
        paste(format(knots[out], digits = 4, trim = TRUE), collapse = ", "),
        if (sum(out) == 1L) "is" else "are",
        log_hint(knots, "knots", logt_max)), call. = FALSE)
    }
  } else if (user_bknots && length(knots) &&
             (knots[1L] <= bknots[1L] || knots[length(knots)] >= bknots[2L])) {
    stop(sprintf(paste0(
      "The interior knots for `%s` (log-time scale: %s) are not strictly ",
      "inside `bknots` (%s and %s).%s Widen `bknots` or give the interior ",
      "knots with `knots`."), what,
      paste(format(knots, digits = 4), collapse = ", "),
      format(bknots[1L], digits = 4), format(bknots[2L], digits = 4),
      log_hint(bknots, "bknots", logt_max)), call. = FALSE)
  }
  if (any(diff(all_knots) <= 0)) {
    # Quantiles of tied event times coincide: too many knots for the data.
    stop(structure(class = c("tavrel_tied_knots", "error", "condition"), list(
      message = sprintf(paste0(
        "The knots for `%s` (log-time scale: %s) are not distinct: many event ",
        "times are tied, so reduce `%s` or give the interior knots with ",
        "`knots`."), what, paste(format(all_knots, digits = 4), collapse = ", "),
        what),
      call = NULL, what = what)))
  }
  all_knots
}

# When every knot given exceeds the log of the largest observed time, the
# knots are most likely times: suggest their logarithms.
log_hint <- function(k, arg, logt_max) {
  if (!all(k > logt_max)) return("")
  sprintf(paste0(" Knots are on the log-time scale, and all of these exceed ",
                 "the log of the largest time (%s): for knots at times %s, ",
                 "give `%s = log(c(%s))`."),
          format(logt_max, digits = 4), paste(format(k, trim = TRUE), collapse = ", "),
          arg, paste(format(k, trim = TRUE), collapse = ", "))
}

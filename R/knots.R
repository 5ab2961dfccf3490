# Knot placement for the spline in log time.
#
# Default rule ("quantile"): the df - 1 interior knots sit at the quantiles
# j / df, j = 1, ..., df - 1, of the log event times (R's default quantile
# type 7), the boundary knots at the smallest and largest log event time.
# Rule "stata" reproduces Stata's stpm2: the same proportions rounded to whole
# percents (half up, as Stata's round() does) and quantile type 2, the
# inverse of the empirical distribution function with averaging at
# discontinuities, which is what Stata's _pctile computes.

# Interior knots for `df` degrees of freedom from log event times.
interior_knots <- function(logt_event, df, rule = "quantile") {
  if (df <= 1L) return(numeric(0))
  probs <- seq_len(df - 1L) / df
  if (identical(rule, "stata")) {
    probs <- floor(100 * probs + 0.5) / 100
    type <- 2L
  } else {
    type <- 7L
  }
  unname(stats::quantile(logt_event, probs = probs, type = type, names = FALSE))
}

# Full knot vector (boundaries included) on the log-time scale. `knots` and
# `bknots` are user overrides on the log-time scale, already checked for
# type; this checks their order against each other. `what` names the
# argument in messages.
make_knots <- function(logt_event, df, rule, knots = NULL, bknots = NULL,
                       what = "df") {
  user_bknots <- !is.null(bknots)
  if (!user_bknots) bknots <- range(logt_event)
  if (is.null(knots)) knots <- interior_knots(logt_event, df, rule)
  all_knots <- c(bknots[1L], knots, bknots[2L])
  if (!(bknots[1L] < bknots[2L])) {
    stop(sprintf(paste0(
      "The boundary knots must be increasing, but they are %s and %s%s."),
      format(bknots[1L]), format(bknots[2L]),
      if (user_bknots) "" else " (all events happen at the same time)"),
      call. = FALSE)
  }
  if (any(diff(all_knots) <= 0)) {
    stop(sprintf(paste0(
      "The knots (log-time scale: %s) are not strictly increasing between ",
      "the boundary knots; %s."),
      paste(format(all_knots, digits = 4), collapse = ", "),
      if (what == "knots") "give distinct interior knots strictly inside `bknots`"
      else sprintf(paste0("many event times are tied, so reduce `%s` or ",
                          "give the interior knots with `knots`"), what)),
      call. = FALSE)
  }
  all_knots
}

# The Pohar Perme estimator of net survival (Pohar Perme, Stare and Esteve,
# 2012), computed from a life table's expected cumulative hazards.
#
# With case weights w_i, at-risk indicators Y_i(u) (entry < u <= exit),
# event counts N_i and expected survival S*_i(u) = exp(-L*_i(u)) from the
# time origin, the net cumulative hazard is
#
#   L_E(t) = int_0^t sum_i w_i dN_i(u) / S*_i(u) / sum_i w_i Y_i(u) / S*_i(u)
#          - int_0^t sum_i w_i Y_i(u) h*_i(u) / S*_i(u) / sum_i w_i Y_i(u) / S*_i(u) du.
#
# Between consecutive times of the data (exits and entries) the risk set
# R is fixed, and since d/du (1 / S*_i) = h*_i / S*_i the second integrand
# is d/du log A(u) with A(u) = sum_{i in R} w_i exp(L*_i(u)). Its integral
# over (t_{k-1}, t_k] is therefore exactly log A(t_k) - log A(t_{k-1}):
# the estimator needs the expected cumulative hazards at the data's
# distinct times only, with no numerical integration (relsurv's rs.surv()
# integrates in steps of one day). The variance of L_E(t) is
# sum_k sum_{events at t_k} w_i^2 / S*_i(t_k)^2 / A(t_k)^2 (the same paper),
# and net survival is prod_k (1 - dL_E(t_k)) (relsurv's "kaplan-meier"
# type, its default) or exp(-L_E(t)) ("fleming-harrington").

# Net survival by group from exit `time`, event indicator `status` (> 0 an
# event), optional `entry` times (delayed entry), case `weights` and
# `group`. `expected(rows, times)` returns the expected cumulative hazards
# of those rows (indices into the data) at the shared `times`, a
# length(rows) x length(times) matrix, in the units of `time` (see
# rt_expected()). Returns a data frame with one row per group and distinct
# exit time: the weighted number at risk and of events, the estimate, the
# net cumulative hazard, the standard error of the net cumulative hazard (that of log net survival, as
# survfit's `std.err`), and log-scale confidence limits. `cells` bounds the
# size of the matrices of one chunk of rows (rows x distinct times).
pohar_perme <- function(time, status, expected, entry = NULL, weights = NULL,
                        group = NULL, type = c("kaplan-meier", "fleming-harrington"),
                        conf.int = 0.95, cells = 4e6) {
  type <- match_choice(type, c("kaplan-meier", "fleming-harrington"), "type")
  n <- length(time)
  if (is.null(entry)) entry <- numeric(n)
  if (is.null(weights)) weights <- rep(1, n)
  group <- if (is.null(group)) factor(rep("all", n)) else factor(group)
  z <- stats::qnorm((1 + conf.int) / 2)
  pieces <- lapply(levels(group), function(lev) {
    rows <- which(group == lev & weights > 0)
    if (!length(rows)) return(NULL)
    est <- pp_group(time[rows], status[rows] > 0, entry[rows], weights[rows],
                    function(j, times) expected(rows[j], times), cells)
    dL <- est$event - est$population
    surv <- if (type == "kaplan-meier") cumprod(1 - dL) else exp(-cumsum(dL))
    se <- sqrt(cumsum(est$var))
    keep <- est$exit
    data.frame(group = lev, time = est$time[keep], n.risk = est$n_risk[keep],
               n.event = est$n_event[keep], surv = surv[keep],
               cumhaz = cumsum(dL)[keep], std.err = se[keep],
               lower = surv[keep] * exp(-z * se[keep]),
               upper = surv[keep] * exp(z * se[keep]), stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, pieces)
  rownames(out) <- NULL
  out
}

# The terms of the estimator at the distinct times t_1 < ... < t_K of one
# group (its exits and positive entries): for each k the event part
# sum w / S* over the events at t_k divided by A(t_k), the population part
# log A(t_k) - log A(t_{k-1}), the variance term, the weighted numbers at
# risk and of events, and whether t_k is an exit time.
pp_group <- function(time, event, entry, w, expected, cells) {
  grid <- sort(unique(c(time, entry[entry > 0])))
  K <- length(grid)
  at <- c(0, grid)
  # Positions in `at` (0 = the origin): at risk in (t_{k-1}, t_k] for
  # lo < k <= hi.
  lo <- match(entry, at) - 1L
  hi <- match(time, at) - 1L
  A1 <- A0 <- D <- V <- n_risk <- numeric(K)
  per_chunk <- max(1L, floor(cells / (K + 1)))
  k <- seq_len(K)
  for (first in seq(1L, length(time), by = per_chunk)) {
    j <- first:min(length(time), first + per_chunk - 1L)
    # w_i / S*_i at every time, 0 outside the row's risk intervals.
    u <- w[j] * exp(expected(j, at))
    risk <- outer(lo[j], k, "<") & outer(hi[j], k, ">=")
    A1 <- A1 + colSums(ifelse(risk, u[, -1L, drop = FALSE], 0))
    A0 <- A0 + colSums(ifelse(risk, u[, -(K + 1L), drop = FALSE], 0))
    n_risk <- n_risk + colSums(risk * w[j])
    ev <- event[j]
    u_exit <- u[cbind(seq_along(j), hi[j] + 1L)]
    D <- D + sum_at(hi[j][ev], u_exit[ev], K)
    V <- V + sum_at(hi[j][ev], u_exit[ev]^2, K)
  }
  n_event <- sum_at(hi[event], w[event], K)
  ok <- A1 > 0
  list(time = grid,
       event = ifelse(ok, D / A1, 0),
       population = ifelse(ok, log(A1) - log(A0), 0),
       var = ifelse(ok, V / A1^2, 0),
       n_risk = n_risk, n_event = n_event,
       exit = grid %in% time)
}

# Sums of `value` by position `pos` in 1..K.
sum_at <- function(pos, value, K) {
  out <- numeric(K)
  if (!length(pos)) return(out)
  s <- rowsum(value, pos, reorder = FALSE)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

# expected(rows, times) for pohar_perme() from a life table: the expected
# cumulative hazards of rows of `coords` (from rt_coords()) at model times,
# `scale` table units per model time unit.
rt_expected <- function(rt, coords, scale, threads = NULL) {
  force(rt)
  force(coords)
  function(rows, times) {
    ratetable_hazards(rt, coords[rows, , drop = FALSE], times, scale,
                      hazard = FALSE, threads = threads)$cumhaz
  }
}

# The Pohar Perme estimate of the net survival of a fit's rows (by
# `group`, a factor, when given) from its life table, from `start` on
# (given survival to it), as plot() draws it over the fitted curves: a
# list with the parts of a survfit object that the plots read (time,
# surv, cumhaz, and strata, the number of times of each level). Weighted
# fits get the weighted estimate; delayed entry is taken into account.
net_survival_steps <- function(x, group, start) {
  rt <- rt_table(x$ratetable)
  coords <- rt_coords(rt, x$rmap_data, warn = FALSE)
  y <- surv_parts(x$y)
  levels <- if (is.null(group)) "all" else levels(group)
  pp <- pohar_perme(y$stop, y$status, rt_expected(rt, coords, x$ratetable_scale),
                    entry = y$start, weights = x$weights, group = group)
  pieces <- lapply(levels, function(lev) {
    g <- pp[pp$group == lev, , drop = FALSE]
    before <- g$time <= start
    s0 <- if (any(before)) g$surv[max(which(before))] else 1
    h0 <- if (any(before)) g$cumhaz[max(which(before))] else 0
    g <- g[!before, , drop = FALSE]
    g$surv <- g$surv / s0
    g$cumhaz <- g$cumhaz - h0
    g
  })
  out <- do.call(rbind, pieces)
  list(time = out$time, surv = out$surv, cumhaz = out$cumhaz,
       strata = if (!is.null(group)) stats::setNames(vapply(pieces, nrow, 1L), levels))
}

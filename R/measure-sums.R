# The registry measures on the compiled routines: the thin wrappers of the
# population sums with the rows' expected survival as cell weights
# (src/population.cpp) and of each row's integrals on its own nodes and
# beyond the last knot (src/measures.cpp), and the standardised measures'
# sums on them (measure_sums(); measure_sums_r() in measures.R is the same
# in vectorised R, kept as the reference the tests hold these to). The
# rows' measures of predict() call the same routine on the nodes the R
# reference lays out: each (row, time) point of a crude probability on its
# own, the times of a row's life expectancies on one set (split at the
# row's cells in the table, see split_nodes()).
#
# The expected survival S*_i(t) = exp(-L*_i(t)) of every row at every node
# is walked through the life table inside the routines, so no row x node
# matrix of it is formed, and the walk of a row through increasing times is
# one pass.

# --- thin wrappers ------------------------------------------------------------------

# Rows of the time parts `tp` of the time-varying effects (nt x K) and their
# 0-based covariate columns.
tvc_rows <- function(tp, part, K) {
  if (!length(tp$tvc)) return(matrix(0, 0L, K))
  do.call(rbind, lapply(tp$tvc, function(tv) as.double(tv[[part]])))
}
tvc_columns <- function(tp) vapply(tp$tvc, function(tv) as.integer(tv$col), integer(1)) - 1L

# Sums over the rows of Z (covariate part beta_cov), weights w and table
# coordinates `coords` at the times `times` (model units, ascending; `tp`
# the time parts at their logs) of the cells a_ij = w_i S*_ij (life: the
# life table `rt`, its `scale` and `threads`): S = sum a S and, as asked,
# Q = sum a q (1, z) (gradient), QD = sum a q eta', QR = sum a q eta' r
# (1, z) (curvature), E = sum a (expected), EC = sum w (1 - S*)
# (complement) and F = sum a (1 - S) (failure). model = FALSE: E and EC
# only. The sums do not depend on the threads.
table_population_sums <- function(Z, w, beta_cov, tp, scale, life, coords, times,
                                  model = TRUE, gradient = FALSE, deta = FALSE,
                                  curvature = FALSE, expected = FALSE, complement = FALSE,
                                  failure = FALSE, pieces = NULL) {
  rt <- life$rt
  K <- length(times)
  storage.mode(Z) <- "double"
  storage.mode(coords) <- "double"
  args <- list(Z, as.double(w), as.double(beta_cov), as.double(tp$base), as.double(tp$dbase),
               tvc_columns(tp), tvc_rows(tp, "lp", K), tvc_rows(tp, "dlp", K),
               scale_code(scale), rt$rates, rt$dims, rt$factor, rt$flat_cuts, coords,
               as.double(times), as.double(life$scale),
               c(model, gradient, deta, curvature, expected, complement, failure))
  with_threads(life$threads, if (is.null(pieces)) {
    do.call(.Call, c(list("_tavrel_rp_population_table_sums_cpp"), args,
                     list(PACKAGE = "tavrel")))
  } else {
    do.call(.Call, c(list("_tavrel_rp_population_piece_sums_cpp"), args,
                     list(pieces, PACKAGE = "tavrel")))
  })
}

# The pieces of the shared nodes `u` (shared_pieces() for those of `pc`,
# the first `lead` nodes in no piece) as the compiled sums take them.
piece_arguments <- function(pc, lead = 0L) {
  rules <- piece_rules()
  ng <- length(rules)
  rx <- rw <- matrix(0, ng, ng)
  for (n in seq_len(ng)) {
    rx[seq_len(n), n] <- rules[[n]]$x
    rw[seq_len(n), n] <- rules[[n]]$w
  }
  pad <- function(v, fill) c(rep(fill, lead), v)
  list(a = pad(as.double(pc$a), 0), h = pad(as.double(pc$h), 0),
       w = pad(as.double(pc$w), 0), n = pad(as.integer(pc$n), 0L),
       k = pad(as.integer(pc$k), 0L), t0 = pad(exp(pc$a), 0), t1 = pad(exp(pc$a + pc$h), 0),
       rule_x = rx, rule_w = rw)
}

# Each row's integrals on its own nodes (those of log_time_nodes() for the
# row alone, from exp(lower) to exp(upper), lower = -Inf from 0, with
# `fine_from` as there, split at the row's cells and at its times as
# split_nodes() splits them), for its times T (m x k; NA for none): from
# lower to each time, or with `from` from each time to upper. `mode` "surv"
# integrates S* R, "density" S* f (the tail point of an integral from 0
# adding S* (1 - R) below it), "expected" S* alone. Returns value and
# expected (m x k) and G (m k x p, points (i, j) at i + m (j - 1); the
# gradient of value).
measure_own_integrals <- function(object, Z, life, coords, lower, upper, fine_from, T,
                                  from, mode, gradient = TRUE, depth = 20, gl = gl16) {
  basis <- object$basis
  rt <- life$rt
  tv <- basis_tvc(basis)
  storage.mode(Z) <- "double"
  storage.mode(coords) <- "double"
  storage.mode(T) <- "double"
  with_threads(life$threads,
    .Call("_tavrel_rp_measure_own_cpp", Z, as.double(object$coefficients),
          as.double(basis$knots), match(tv, basis$covariates) - 1L,
          unname(lapply(basis$tvc_knots[tv], as.double)), as.double(fit_knots(object)),
          depth, measure_width, (gl$x + 1) / 2, gl$w / 2,
          legendre_table(gl$x, length(gl$x) - 1L), as.double(lower), as.double(upper),
          as.double(fine_from), T, isTRUE(from),
          match(mode, c("surv", "density", "expected")) - 1L, rt$rates, rt$dims,
          rt$factor, rt$flat_cuts, coords, as.double(life$scale),
          scale_code(object$scale), isTRUE(gradient), PACKAGE = "tavrel"))
}

# The integrals of S* R and S* from exp(log_lower) to each row's
# exp(log_upper), all beyond the last knot kmax, where eta_i(u) = a_i + b_i
# (u - kmax), with the nodes of log_time_nodes(log_upper, numeric(0),
# log_lower, own = TRUE) split at the row's cells (split_nodes()); value,
# expected, and c0, c1 with gradient
# c0 X(kmax) + c1 dX(kmax) of value, per row.
measure_tail_integrals <- function(object, a, b, life, coords, log_lower, log_upper, kmax,
                                   gl = gl16) {
  rt <- life$rt
  storage.mode(coords) <- "double"
  with_threads(life$threads,
    .Call("_tavrel_rp_measure_tail_cpp", as.double(a), as.double(b), rt$rates, rt$dims,
          rt$factor, rt$flat_cuts, coords, as.double(life$scale), as.double(log_lower),
          as.double(log_upper), as.double(kmax), measure_width, (gl$x + 1) / 2, gl$w / 2,
          scale_code(object$scale), PACKAGE = "tavrel"))
}

# --- standardised measures -------------------------------------------------------

# The sums of measure_sums_r() (measures.R, where they are described) from
# the compiled routines: the sums at the times, at the nodes of
# horizon_pieces() and at those of between_pieces() over all rows, with the
# expected survival walked in the routine (and each row's own weights in
# the pieces where its cell changes, piece_cell_weights()), and the long
# rows' integrals
# beyond `split` per row. The rows are taken in chunks of at most `cells`
# (row, time) cells per call, so that an interrupt is noticed between
# calls; `tick` (or NULL) is called with the cells of each call. The oldest
# rows, whose end of the table comes before `split`, are integrated on
# nodes of their own (short_row_sums_own()).
measure_sums <- function(object, type, Zs, coords, w, times, gradient, life, cells = 2^26,
                         tick = NULL) {
  pl <- measure_plan(object, type, coords, times, gradient, life)
  n <- nrow(coords)
  acc <- lapply(Zs, function(Z) {
    list(E = numeric(pl$k), A = numeric(pl$k), F = numeric(pl$k), gA = pl$zero(pl$k),
         CD = numeric(pl$Kn), gCD = pl$zero(pl$Kn), B = numeric(pl$Kn),
         BE = numeric(pl$Kn), gB = pl$zero(pl$Kn), N = numeric(pl$k),
         NE = numeric(pl$k), gN = pl$zero(pl$k))
  })
  chunk <- max(1L, floor(cells / max(1L, pl$per_row)))
  for (first in seq(1L, max(n, 1L), by = chunk)) {
    if (!n) break
    idx <- first:min(n, first + chunk - 1L)
    one <- length(idx) == n
    ch <- list(co = if (one) coords else coords[idx, , drop = FALSE],
               w = if (one) w else w[idx])
    if (pl$lifeexp) {
      ch$wl <- ch$w * pl$long_row[idx]
      ch$long <- which(pl$long_row[idx])
      ch$end <- pl$end[idx]
    }
    for (l in seq_along(Zs)) {
      ch$first_level <- l == 1L
      Zc <- if (one) Zs[[l]] else Zs[[l]][idx, , drop = FALSE]
      a <- chunk_time_sums(pl, acc[[l]], Zc, ch)
      if (pl$crude) a <- chunk_crude_sums(pl, a, Zc, ch)
      if (pl$lifeexp) a <- chunk_lifeexp_sums(pl, a, Zc, ch)
      acc[[l]] <- a
    }
    if (!is.null(tick)) tick(length(idx) * pl$per_row * length(Zs))
  }
  # The expected sums do not depend on the level.
  if (length(Zs) > 1L) {
    for (l in seq_along(Zs)[-1L]) {
      acc[[l]]$E <- acc[[1L]]$E
      acc[[l]]$BE <- acc[[1L]]$BE
      acc[[l]]$NE <- acc[[1L]]$NE
    }
  }
  if (pl$lifeexp) {
    # The compiled routine evaluates the restricted cubic spline itself;
    # other splines (the cure models') stay in R.
    acc <- if (identical(object$basis$spline %||% "rcs", "rcs")) {
      short_row_sums_own(object, acc, Zs, w, times, life, coords, pl$end, pl$long_row,
                         gradient, pl$model, min(cells, 2^20))
    } else {
      short_row_sums(object, acc, Zs, w, times, life, coords, pl$end, pl$long_row,
                     gradient, pl$model, 2^22)
    }
  }
  lapply(acc, function(a) c(a, list(hn = pl$hn, bn = pl$bn)))
}

# What measure_sums() needs of the fit, the type and the times, made once:
# the nodes, the time parts of the design at the times and nodes, and the
# ends of the rows in the life table.
measure_plan <- function(object, type, coords, times, gradient, life) {
  basis <- object$basis
  beta <- object$coefficients
  knots <- fit_knots(object)
  kmax <- max(knots)
  pos <- which(times > 0)
  model <- !type %in% table_only_types
  crude <- type %in% c("crude_disease", "crude_other")
  lifeexp <- type %in% lifeexp_types
  hn <- if (crude) horizon_pieces(times, knots)
  if (crude) {
    hn$Wd <- hn$W
    hn$Wd[1L, ] <- 1
  }
  split <- max(times, exp(kmax))
  bn <- if (lifeexp) between_pieces(times, knots, split)
  nodes <- if (crude) hn$u else if (lifeexp) bn$u else numeric(0)
  Kn <- length(nodes)
  end <- if (lifeexp) rt_age_horizon(life$rt, coords, life$scale)
  p <- length(beta)
  list(object = object, basis = basis, type = type, life = life, times = times,
       gradient = gradient, kmax = kmax, pos = pos, k = length(times), model = model,
       crude = crude, lifeexp = lifeexp, need_A = model && type != "crude_disease",
       need_E = type %in% c("expected", "lifeexp_expected", "lel"), hn = hn, bn = bn,
       split = split, nodes = nodes, Kn = Kn,
       pieces_c = if (crude) piece_arguments(hn$piece),
       pieces_l = if (lifeexp) piece_arguments(bn$piece, as.integer(bn$tail)),
       tp_t = if (length(pos)) measure_time_parts(basis, beta, log(times[pos])),
       tp_n = if (Kn) measure_time_parts(basis, beta, nodes),
       tp_1 = if (crude) measure_time_parts(basis, beta, nodes[1L]),
       tp_c = if (crude) measure_time_parts(basis, beta, nodes[-1L]),
       tp_k = if (lifeexp) measure_time_parts(basis, beta, kmax),
       end = end, long_row = if (lifeexp) end > split,
       beta_cov = beta[basis$role == "covariate"],
       zero = function(m) if (gradient) matrix(0, p, m),
       # Cells of one row in all calls, for the size of the chunks (as
       # measure_cells() counts them).
       per_row = length(pos) + Kn + if (lifeexp) 32L else 0L)
}

# One chunk's sums at the times: S*, S*R and 1 - S*R, with the gradient
# of S*R; `ch` holds the chunk's coordinates co, weights w and whether
# this is the first level (the expected sums are made only there).
chunk_time_sums <- function(pl, a, Zc, ch) {
  expected <- pl$need_E && ch$first_level
  if (!pl$need_A && !expected) return(a)
  pos <- pl$pos
  if (length(pos)) {
    s <- table_population_sums(Zc, ch$w, pl$beta_cov, pl$tp_t, pl$object$scale, pl$life,
                               ch$co, pl$times[pos], model = pl$need_A,
                               gradient = pl$gradient, expected = expected,
                               complement = pl$type == "crude_other",
                               failure = pl$type == "crude_other")
    if (expected) a$E[pos] <- a$E[pos] + s$E
    if (pl$need_A) {
      a$A[pos] <- a$A[pos] + s$S
      if (pl$type == "crude_other") a$F[pos] <- a$F[pos] + s$EC + s$F
      if (pl$gradient) a$gA[, pos] <- a$gA[, pos] + grid_gradient(pl$basis, pl$tp_t, -s$Q)
    }
  }
  at0 <- pl$times == 0
  if (expected) a$E[at0] <- a$E[at0] + sum(ch$w)
  if (pl$need_A) a$A[at0] <- a$A[at0] + sum(ch$w)
  a
}

# One chunk's sums of the crude probability of death from the disease at
# the nodes of the horizons.
chunk_crude_sums <- function(pl, a, Zc, ch) {
  nodes <- pl$nodes
  # The tail point: the failure probability below it, dF/deta = q.
  s1 <- table_population_sums(Zc, ch$w, pl$beta_cov, pl$tp_1, pl$object$scale, pl$life,
                              ch$co, exp(nodes[1L]), gradient = pl$gradient,
                              failure = TRUE)
  # The density f = q eta' / t at the other nodes.
  s <- table_population_sums(Zc, ch$w, pl$beta_cov, pl$tp_c, pl$object$scale, pl$life,
                             ch$co, exp(nodes[-1L]), gradient = pl$gradient,
                             deta = TRUE, curvature = pl$gradient, pieces = pl$pieces_c)
  inv_t <- exp(-nodes[-1L])
  a$CD <- a$CD + c(s1$F, s$QD * inv_t)
  if (pl$gradient) {
    per_t <- rep(inv_t, each = nrow(s$Q))
    MA <- cbind(s1$Q, s$QR * per_t)
    MC <- cbind(0, s$Q * per_t)
    a$gCD <- a$gCD + grid_gradient(pl$basis, pl$tp_n, MA, MC)
  }
  a
}

# One chunk's sums of the life expectancies' numerators over the long rows
# (those whose end of the table lies beyond `split`): from each time to
# `split` at shared nodes, and on from `split` to their ends, each on its
# own nodes; `ch` holds also their weights wl, positions long and ends.
chunk_lifeexp_sums <- function(pl, a, Zc, ch) {
  model <- pl$model
  if (!model && !ch$first_level) return(a)
  s <- table_population_sums(Zc, ch$wl, pl$beta_cov, pl$tp_n, pl$object$scale, pl$life,
                             ch$co, exp(pl$nodes), model = model, gradient = pl$gradient,
                             expected = ch$first_level, pieces = pl$pieces_l)
  if (ch$first_level) a$BE <- a$BE + s$E
  if (model) {
    a$B <- a$B + s$S
    if (pl$gradient) a$gB <- a$gB + grid_gradient(pl$basis, pl$tp_n, -s$Q)
  }
  long <- ch$long
  if (!length(long)) return(a)
  Zl <- Zc[long, , drop = FALSE]
  ab <- tail_line(pl$tp_k, Zl, pl$beta_cov)
  res <- measure_tail_integrals(pl$object, ab$a, ab$b, pl$life, ch$co[long, , drop = FALSE],
                                log(pl$split), log(ch$end[long]), pl$kmax)
  wlong <- ch$wl[long]
  if (ch$first_level) a$NE <- a$NE + sum(wlong * res$expected)
  if (model) {
    a$N <- a$N + sum(wlong * res$value)
    if (pl$gradient) {
      ML <- cbind(wlong, wlong * Zl)
      a$gN <- a$gN + as.vector(grid_gradient(pl$basis, pl$tp_k, crossprod(ML, res$c0),
                                             crossprod(ML, res$c1)))
    }
  }
  a
}

# The (row, time) cells of one row in measure_sums(): its times and nodes,
# as its chunks count them for the progress bar.
measure_cells <- function(object, type, times) {
  knots <- fit_knots(object)
  pos <- sum(times > 0)
  if (type %in% c("crude_disease", "crude_other")) {
    return(pos + length(horizon_pieces(times, knots)$u))
  }
  if (type %in% lifeexp_types) {
    split <- max(times, exp(max(knots)))
    return(pos + length(between_pieces(times, knots, split)$u) + 32L)
  }
  pos
}

# eta_i(u) = a_i + b_i (u - kmax) beyond the last knot of rows with
# covariates Z, from the time parts at kmax.
tail_line <- function(tp_k, Z, beta_cov) {
  lp <- if (ncol(Z)) as.vector(Z %*% beta_cov) else numeric(nrow(Z))
  a <- lp + tp_k$base
  b <- rep(tp_k$dbase, nrow(Z))
  for (tv in tp_k$tvc) {
    z <- Z[, tv$col]
    a <- a + z * tv$lp
    b <- b + z * tv$dlp
  }
  list(a = a, b = b)
}

# short_row_sums() (measures.R) on the compiled routine: the integrals from
# each time to the end of the table of the rows whose end comes before
# `split`, each row on its own nodes (those short_row_sums() lays out for a
# chunk of one row), added to the sums `acc` of each level. The rows go to
# the routine in chunks of at most `cells` (row, time) points, which bounds
# the memory of its per-point gradient (points x coefficients) and keeps
# the points of one call within what an R matrix holds.
short_row_sums_own <- function(object, acc, Zs, w, times, life, coords, end, long_row,
                               gradient, model, cells = 2^20) {
  short <- which(!long_row & end > min(times))
  if (!length(short)) return(acc)
  k <- length(times)
  p <- length(object$coefficients)
  tmin <- min(times)
  per <- max(1L, floor(cells / k))
  for (first in seq(1L, length(short), by = per)) {
    rows <- short[first:min(length(short), first + per - 1L)]
    m <- length(rows)
    lower <- rep(if (tmin > 0) log(tmin) else -Inf, m)
    upper <- log(end[rows])
    fine_from <- log(pmin(min(c(times[times > 0], Inf)), end[rows]))
    T <- matrix(rep(times, each = m), m, k)
    co <- coords[rows, , drop = FALSE]
    ws <- w[rows]
    for (l in seq_along(Zs)) {
      if (!model && l > 1L) next
      res <- measure_own_integrals(object, Zs[[l]][rows, , drop = FALSE], life, co, lower,
                                   upper, fine_from, T, TRUE,
                                   if (model) "surv" else "expected",
                                   gradient = gradient && model)
      if (l == 1L) acc[[l]]$NE <- acc[[l]]$NE + as.vector(crossprod(ws, res$expected))
      if (!model) next
      acc[[l]]$N <- acc[[l]]$N + as.vector(crossprod(ws, res$value))
      if (gradient) {
        acc[[l]]$gN <- acc[[l]]$gN + t(matrix(crossprod(ws, matrix(res$G, m)), k, p))
      }
    }
  }
  # The expected sums do not depend on the level.
  for (l in seq_along(Zs)[-1L]) acc[[l]]$NE <- acc[[1L]]$NE
  acc
}

# --- the shared nodes of the standardised measures ------------------------------

# The nodes that rp_standardise() shares between all rows for the integrals
# from `log_lower` (-Inf: from 0) to `log_upper`: the panels of
# log_time_nodes() for that one range (fine panels from `fine_from`), split
# at the log times `cut_at` (so that every time is the end of a piece and
# no row needs weights of its own for a part of a piece), each piece with
# the fewest Gauss-Legendre nodes whose error bound for e^(c u) is below
# 1e-8 (piece_nodes(), as split_nodes() chooses them) with c = 2, which
# allows for the model and e^u only. A row whose cell changes inside a
# piece has a kink there, and a row whose S* falls faster than the rule
# allows for (c = 2 + lambda t) is steep there; the routines give
# such a row, in such a piece, weights of its own that integrate S*
# against the polynomial through the piece's nodes (piece_cell_weights(),
# and piece_weights() in src/population.cpp). Returns the nodes u and their weights w (e^u
# included), each node's piece start a, width h, rule size n and place k
# in its piece (0-based), and `tail`.
shared_pieces <- function(log_lower, log_upper, knots, fine_from, cut_at, gl = gl16) {
  nodes <- log_time_nodes(log_upper, knots, log_lower, fine_from = fine_from, gl = gl,
                          width = measure_width, own = TRUE)
  ng <- length(gl$x)
  first <- seq(1L, ncol(nodes$u), by = ng)
  A <- nodes$a[1L, first]
  H <- nodes$h[1L, first]
  keep <- H > 0
  A <- A[keep]
  H <- H[keep]
  eps_at <- function(u) 1e-12 * pmax(1, abs(u))
  pa <- ph <- numeric(0)
  if (length(A)) {
    lo <- A[1L]
    hi <- A[length(A)] + H[length(H)]
    pts <- sort(unique(cut_at[cut_at > lo + eps_at(cut_at) & cut_at < hi - eps_at(cut_at)]))
    for (b in seq_along(A)) {
      E <- A[b] + H[b]
      inner <- pts[pts > A[b] + eps_at(pts) & pts < E - eps_at(pts)]
      ends <- c(A[b], inner, E)
      pa <- c(pa, ends[-length(ends)])
      ph <- c(ph, diff(ends))
    }
  }
  pn <- piece_nodes(piece_model_rate * ph, ng)
  rules <- piece_rules(ng)
  u <- w <- a <- h <- numeric(0)
  n <- k <- integer(0)
  for (b in seq_along(pa)) {
    r <- rules[[pn[b]]]
    ub <- pa[b] + ph[b] * r$x
    u <- c(u, ub)
    w <- c(w, ph[b] * r$w * exp(ub))
    a <- c(a, rep(pa[b], pn[b]))
    h <- c(h, rep(ph[b], pn[b]))
    n <- c(n, rep(pn[b], pn[b]))
    k <- c(k, seq_len(pn[b]) - 1L)
  }
  list(u = u, w = w, a = a, h = h, n = n, k = k, tail = nodes$tail[1L])
}

# Gauss-Legendre rules of 1 to ng nodes on (0, 1) (nodes and weights), the
# last the shared 16-point rule.
piece_rules <- function(ng = length(gl16$x)) {
  lapply(seq_len(ng), function(n) {
    r <- if (n == ng) gl16 else gauss_legendre(n)
    list(x = (r$x + 1) / 2, w = r$w / 2)
  })
}

# The shared nodes for the integrals from 0 to each time (crude
# probabilities): the tail point first (its weight e^tail), then the pieces
# of shared_pieces() up to the largest time, and W (nodes x times) with the
# full weights of the pieces that end at or below each time. `piece` holds
# the nodes' pieces as shared_pieces() gives them (tail point excluded).
horizon_pieces <- function(times, knots) {
  lt <- log(times)
  pc <- shared_pieces(-Inf, max(lt), knots, min(lt), lt)
  W <- vapply(lt, function(l) {
    ifelse(pc$a + pc$h <= l + 1e-12 * max(1, abs(l)), pc$w, 0)
  }, numeric(length(pc$u)))
  dim(W) <- c(length(pc$u), length(lt))
  list(u = c(pc$tail, pc$u), W = rbind(exp(pc$tail), W), piece = pc)
}

# The shared nodes for the integrals from each time (0 or more) to `upper`
# (life expectancies): from the smallest time (from 0 with the tail point
# first, when a time is 0), with W (nodes x times) the full weights of the
# pieces that start at or above each time.
between_pieces <- function(times, knots, upper) {
  tmin <- min(times)
  from0 <- tmin == 0
  pos <- times[times > 0]
  first <- min(c(pos, upper))
  pc <- shared_pieces(if (from0) -Inf else log(tmin), log(upper), knots, log(first),
                      log(pos))
  W <- vapply(times, function(t) {
    if (t == tmin) return(pc$w)
    l <- log(t)
    ifelse(pc$a >= l - 1e-12 * max(1, abs(l)), pc$w, 0)
  }, numeric(length(pc$u)))
  dim(W) <- c(length(pc$u), length(times))
  if (from0) {
    list(u = c(pc$tail, pc$u), W = rbind(ifelse(times == 0, exp(pc$tail), 0), W),
         piece = pc, tail = TRUE)
  } else {
    list(u = pc$u, W = W, piece = pc, tail = FALSE)
  }
}

# The rows' weights at the shared nodes in R, the reference of the compiled
# sums' pieces mode (src/population.cpp, piece_weights(), where the method
# is described): S* at the nodes (Sn, rows x nodes, from node `lead` + 1
# on in the pieces `pc` of shared_pieces()), and in each piece inside which
# a row's cell changes, either the first-order error of each kink added
# (pieces of at most piece_first_order nodes) or omega_k / w_k, omega_k =
# int S* e^u l_k(u) du over the piece (l_k the Lagrange polynomials of its
# nodes), each stretch between the row's cell boundaries by the piece's own
# rule.
piece_first_order <- 3L

# A row's S* is steep in a piece where (2 + lambda t) d is beyond the reach
# of its rule for a bound of 1e-7 relative (one piece of one row; the
# measures sum many): piece_steep_reach[n - 1] for n nodes.
piece_steep_reach <- c(0.144, 0.766, 1.91, 3.47, 5.34, 7.42, 9.67, 12.1, 14.5, 17.1,
                       19.7, 22.3, 25.0, 27.7, 30.5)

# A cell boundary within piece_kink_edge of a piece's width from either of
# its ends is taken as outside the piece: a row that sits on a cutpoint has
# boundaries at the pieces' ends up to rounding, and whether one falls
# inside must not depend on that rounding (it decides whether the next
# cell's rate counts towards the piece's steepness). Outside, the boundary
# costs the shared rule an error of order its distance squared.
piece_kink_edge <- 1e-10

piece_cell_weights <- function(pc, life, coords, Sn, lead = 0L) {
  if (!length(pc$u)) return(Sn)
  rules <- piece_rules()
  first <- which(pc$k == 0L)
  lo <- pc$a[1L]
  hi <- pc$a[length(pc$a)] + pc$h[length(pc$h)]
  lagrange <- function(x, nodes) {
    matrix(vapply(seq_along(nodes), function(k) {
      o <- nodes[-k]
      apply(outer(x, o, `-`) / rep(nodes[k] - o, each = length(x)), 1L, prod)
    }, numeric(length(x))), length(x))
  }
  sub_life <- list(rt = life$rt, scale = life$scale, threads = life$threads)
  for (i in seq_len(nrow(coords))) {
    co <- coords[i, , drop = FALSE]
    kinks <- row_kinks(life$rt, coords[i, ], life$scale, lo, hi)
    # Each piece's stretches between the row's cell boundaries and the
    # table's rate on each (per model time unit, at its midpoint).
    ends <- lapply(first, function(f) {
      a <- pc$a[f]
      h <- pc$h[f]
      edge <- piece_kink_edge * h
      c(a, kinks[kinks > a + edge & kinks < a + h - edge], a + h)
    })
    mids <- unlist(lapply(ends, function(e) (e[-1L] + e[-length(e)]) / 2))
    rates <- as.vector(life_cumhaz(sub_life, co, matrix(exp(mids), 1L), hazard = TRUE)$hazard)
    rates[is.na(rates)] <- 0
    by_piece <- split(rates, rep(seq_along(first), lengths(ends) - 1L))
    for (b in seq_along(first)) {
      f <- first[b]
      a <- pc$a[f]
      h <- pc$h[f]
      n <- pc$n[f]
      e <- ends[[b]]
      rate <- by_piece[[b]]
      steep <- (piece_model_rate + max(rate) * exp(a + h)) * h > piece_steep_reach[n - 1L]
      kinked <- any(diff(rate) != 0)
      if (!kinked && !steep) next
      r <- rules[[n]]
      at <- f - 1L + seq_len(n)
      if (!steep && n <= piece_first_order) {
        # S* at the kinks and the first-order error of each.
        inner <- e[-c(1L, length(e))]
        ts <- exp(inner)
        Sk <- exp(-as.vector(life_cumhaz(sub_life, co, matrix(ts, 1L))))
        sg <- (inner - a) / h
        err <- (1 - sg)^2 / 2 - vapply(sg, function(x) sum(r$w * pmax(r$x - x, 0)), 0)
        K <- -diff(rate) * ts^2 * Sk * h^2 * err
        Sn[i, lead + at] <- Sn[i, lead + at] + as.vector(crossprod(lagrange(sg, r$x), K)) /
          pc$w[at]
        next
      }
      # Each stretch by a rule of its own, by the row's rate there.
      m <- piece_nodes((piece_model_rate + rate * exp(e[-1L])) * diff(e), length(rules))
      u <- unlist(lapply(seq_along(m), function(s) e[s] + diff(e)[s] * rules[[m[s]]]$x))
      v <- unlist(lapply(seq_along(m), function(s) diff(e)[s] * rules[[m[s]]]$w))
      S <- exp(-life_cumhaz(sub_life, co, matrix(exp(u), 1L)))
      wt <- v * exp(u) * as.vector(S)
      Sn[i, lead + at] <- as.vector(crossprod(lagrange((u - a) / h, r$x), wt)) / pc$w[at]
    }
  }
  Sn
}

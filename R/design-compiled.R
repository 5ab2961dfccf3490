# The design of a fit built by compiled code.
#
# rp_design() builds X, dX or X0 in R from the descriptor rp_basis(). For a
# fit, the registered routine "_tavrel_rp_design_cpp" builds the same
# matrices in place, on several threads, from the log times, the entry
# times and the covariate matrix (every element the same double as
# rp_design()'s). For large data a fit need not build them at all:
# "_tavrel_rp_negloglik_rows_cpp" evaluates the likelihood of the extended
# routine while it builds each block's rows from the same inputs, so that
# the design never exists as a whole (a "row design", below). Both read the
# descriptor through design_table().

# The descriptor's columns as the compiled routines take them: an integer
# matrix with a row per column (kind, knot set, spline column, covariate
# column; 0-based) and the knot sets (the baseline's first, then those of
# the time-varying effects in the descriptor's order). `zcols` are the
# columns of the covariate matrix that hold basis$covariates, in order.
# NULL for a descriptor of another layout than rp_basis() makes for a
# restricted cubic spline (a cure model's spline, a mixture model's cure
# columns), which rp_design() builds.
design_table <- function(basis, zcols = seq_along(basis$covariates)) {
  # Only restricted cubic splines without the columns of a mixture cure
  # model (the cure model's constrained spline is built by rp_design()).
  known <- c("knots", "tvc_knots", "covariates", "columns", "role", "tvc_of")
  if (!inherits(basis, "rp_basis") ||
      !all(known %in% names(unclass(basis))) ||
      !all(names(unclass(basis)) %in% c(known, "spline", "cure_covariates")) ||
      !identical(basis$spline %||% "rcs", "rcs") || !is.null(basis$cure_covariates)) {
    return(NULL)
  }
  df <- length(basis$knots) - 1L
  q <- length(basis$covariates)
  tvc <- as.character(names(basis$tvc_knots))
  tdf <- lengths(basis$tvc_knots) - 1L
  # rp_basis() orders the columns: the intercept, the spline, the
  # covariates, then each time-varying effect's block.
  if (!identical(basis$role, rep.int(c("intercept", "spline", "covariate", "tvc"),
                                     c(1L, df, q, sum(tdf)))) ||
      !identical(basis$tvc_of[basis$role == "tvc"], rep.int(tvc, tdf))) {
    return(NULL)
  }
  zcols <- as.integer(zcols)
  list(columns = cbind(kind = rep.int(0:3, c(1L, df, q, sum(tdf))),
                       set = c(integer(1L + df + q), rep.int(seq_along(tvc), tdf)),
                       bcol = c(0L, seq_len(df) - 1L, integer(q), sequence(tdf) - 1L),
                       zcol = c(integer(1L + df), zcols - 1L,
                                rep.int(zcols[match(tvc, basis$covariates)] - 1L, tdf))),
       knots = c(list(basis$knots), unname(basis$tvc_knots)),
       names = basis$columns)
}

# X, dX and X0 of the rows `rows` (all when NULL) at log exit times `logt`
# and entry times `entry` (NULL without delayed entry; X0 is then not
# built), with the covariates in the columns `zcols` of Z. `which` names the
# matrices wanted. Returns list(X, dX, X0), NULL for those not built; X0
# holds the design at the log entry time on rows with delayed entry and at
# the exit time elsewhere. The threads are those of RcppParallel (the
# caller's with_threads()).
compiled_design <- function(table, logt, Z, entry = NULL, which = c("X", "dX"),
                            rows = NULL) {
  flags <- c("X", "dX", "X0") %in% which
  if (is.null(entry)) flags[3L] <- FALSE
  .Call("_tavrel_rp_design_cpp", as.double(logt),
        if (is.null(entry)) numeric(0) else as.double(entry), design_z(Z),
        table$knots, table$columns, if (is.null(rows)) integer(0) else as.integer(rows),
        flags, table$names, PACKAGE = "tavrel")
}

# The covariates as the routines read them: a double matrix or a list of
# double or integer columns (frame_covariates()); a 0 x 0 matrix for none.
design_z <- function(Z) {
  if (is.null(Z) || !length(Z)) return(matrix(0, 0L, 0L))
  if (is.list(Z)) {
    ok <- vapply(Z, function(z) is.double(z) || is.integer(z), logical(1))
    if (!all(ok)) Z[!ok] <- lapply(Z[!ok], as.double)
    return(Z)
  }
  if (!is.double(Z)) storage.mode(Z) <- "double"
  Z
}

# A design that a fit evaluates row by row: the descriptor's table, the log
# exit times, the entry times (NULL without delayed entry) and the
# covariate matrix with the columns `zcols` holding the covariates.
row_design <- function(basis, logt, entry, Z, zcols = seq_along(basis$covariates)) {
  table <- design_table(basis, zcols)
  structure(list(table = table, logt = as.double(logt),
                 entry = if (is.null(entry)) NULL else as.double(entry),
                 Z = design_z(Z), n = length(logt), p = length(basis$columns),
                 intercept = which(basis$role == "intercept")),
            class = "rp_row_design")
}

is_row_design <- function(X) inherits(X, "rp_row_design")

# Column names and number of rows of a design given as a matrix or as a
# row design.
design_names <- function(X) if (is_row_design(X)) X$table$names else colnames(X)
design_nrow <- function(X) if (is_row_design(X)) X$n else nrow(X)

# The rows `rows` of a design as matrices: list(X, dX, X0), X0 the 1 x 1
# matrix when no row has delayed entry (as the fitter passes it).
design_rows <- function(X, dX, X0, rows) {
  if (!is_row_design(X)) {
    sub <- function(M) M[rows, , drop = FALSE]
    return(list(X = sub(X), dX = sub(dX),
                X0 = if (nrow(X0) >= nrow(X)) sub(X0) else X0))
  }
  d <- compiled_design(X$table, X$logt, X$Z, X$entry, c("X", "dX", "X0"), rows)
  if (is.null(d$X0)) d$X0 <- matrix(0)
  d
}

# Calls of the likelihood on a row design, as negloglik_ext_call() on
# matrices; `weights` and `bhazard` may be numeric(0) for all 1 and all 0.
negloglik_rows_call <- function(beta, design, event, code, weights, bhazard, hessian,
                                scores) {
  .Call("_tavrel_rp_negloglik_rows_cpp", beta, design$logt,
        if (is.null(design$entry)) numeric(0) else design$entry, event, design$Z,
        design$table$knots, design$table$columns, code, weights, bhazard, hessian,
        scores, PACKAGE = "tavrel")
}

# Rows of a row design in chunks: calls f(X, rows) for consecutive chunks of
# at most `chunk` rows of `keep` (all rows when NULL), X the chunk's rows of
# the matrix `which` ("X" or "dX").
design_chunks <- function(design, f, which = "X", keep = NULL, chunk = 65536L) {
  n <- design$n
  for (from in seq(1L, n, by = chunk)) {
    rows <- from:min(n, from + chunk - 1L)
    if (!is.null(keep)) rows <- rows[keep[rows]]
    if (!length(rows)) next
    f(compiled_design(design$table, design$logt, design$Z, NULL, which, rows)[[which]],
      rows)
  }
  invisible()
}

# --- what the fitter needs of a row design --------------------------------

# The largest X and dX that a fit with rp_control(design = "auto") builds
# (bytes; bench/design.R compares the two ways).
small_design_bytes <- 2^24

# The largest design that row_conditioning() builds whole (bytes).
whole_design_bytes <- 2^28

# The conditioning of conditioning() for a row design: from the sample
# `rows` when it gives one, else from all rows of positive weight, built
# whole when that is small and otherwise in chunks (two passes: the means,
# then the exactly centred cross-products), with the same checks.
row_conditioning <- function(design, weights = NULL, rows = NULL,
                             whole = whole_design_bytes) {
  if (!is.null(rows)) {
    keep <- if (is.null(weights)) rows else rows[weights[rows] > 0]
    trans <- tryCatch(conditioning(row_design_x(design, keep)),
                      error = function(e) NULL)
    if (!is.null(trans)) {
      trans$sampled <- TRUE
      return(trans)
    }
  }
  keep <- if (is.null(weights)) NULL else weights > 0
  m <- if (is.null(keep)) design$n else sum(keep)
  if (8 * m * design$p <= whole) {
    return(conditioning(row_design_x(design, if (!is.null(keep)) which(keep))))
  }
  p <- design$p
  sums <- numeric(p)
  design_chunks(design, function(X, rows) sums <<- sums + colSums(X), keep = keep)
  icpt <- design$intercept
  shift <- replace(sums / m, icpt, 0)
  M <- matrix(0, p, p, dimnames = list(design$table$names, design$table$names))
  design_chunks(design, function(X, rows) {
    M <<- M + crossprod(X - rep(shift, each = nrow(X)))
  }, keep = keep)
  conditioning_transform(M / m, shift, icpt, 1)
}

# X of the rows `rows` (all when NULL) of a row design.
row_design_x <- function(design, rows = NULL) {
  compiled_design(design$table, design$logt, design$Z, NULL, "X", rows)$X
}

# The column of dX that is 1 on every row: the baseline spline's first.
row_design_slope <- function(design) {
  cols <- design$table$columns
  which(cols[, "kind"] == 1L & cols[, "set"] == 0L & cols[, "bcol"] == 0L)
}

# The number of rows `ev` at which eta' = dX beta is not positive, from dX
# built in chunks.
negative_slopes <- function(design, beta, ev) {
  count <- 0L
  design_chunks(design, function(D, rows) {
    count <<- count + sum(drop(D %*% beta) <= 0)
  }, which = "dX", keep = ev)
  count
}

# The design of the ordinary family's steps: a row design (`mode` "rows"),
# or X, dX and X0 built by the compiled routine ("matrices"); "auto" is
# "matrices" for designs of at most `small_design_bytes` (X and dX), where
# reading the matrices costs less than building the rows in every
# evaluation, and "rows" beyond; by rp_design() in R for a descriptor the
# routines do not know. X0 is the 1 x 1 matrix without delayed entry, whose
# rows are never read.
fit_design <- function(basis, logt, entry, delayed, Z, mode = "auto") {
  table <- design_table(basis)
  if (identical(mode, "auto")) {
    mode <- if (16 * length(logt) * length(basis$columns) <= small_design_bytes) {
      "matrices"
    } else "rows"
  }
  if (!is.null(table) && !identical(mode, "matrices")) {
    return(list(X = row_design(basis, logt, if (delayed) entry, Z), dX = NULL, X0 = NULL))
  }
  if (!is.null(table)) {
    d <- compiled_design(table, logt, Z, if (delayed) entry, c("X", "dX", "X0"))
    if (is.null(d$X0)) d$X0 <- matrix(0)
    return(d)
  }
  Z <- as_covariate_matrix(Z, length(logt))
  list(X = rp_design(basis, logt, Z), dX = rp_design(basis, logt, Z, deriv = TRUE),
       X0 = if (delayed) rp_design(basis, ifelse(entry > 0, log(entry), logt), Z)
            else matrix(0))
}

# Over the events of positive weight (weights NULL: all): their number,
# their largest `time` and the sum of weight * event * logt, in one
# compiled pass without vectors of flags or subsets.
event_sums <- function(event, weights, logt, time) {
  .Call("_tavrel_event_sums_cpp", as.double(event),
        if (is.null(weights)) numeric(0) else as.double(weights), as.double(logt),
        as.double(time), PACKAGE = "tavrel")
}

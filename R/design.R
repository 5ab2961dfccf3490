# The design of a Royston-Parmar model.
#
# The linear predictor is eta = gamma0 + s(log t; knots) + z'beta
# + sum_v z_v s_v(log t; tvc_knots[[v]]), with s() the restricted cubic
# spline of rcs_basis(). rp_basis() describes its columns once per fit: their
# names in order, the role of each (intercept, spline, covariate or
# time-varying effect) and, for a time-varying column, the covariate it
# multiplies. rp_design() builds X (deriv = FALSE), dX = d X / d log t
# (deriv = TRUE) or the entry-time X0 from the descriptor. Fitting,
# prediction and the methods read roles from the descriptor, never from the
# column names.

# Descriptor of the design columns. `knots`: the baseline knots on the
# log-time scale, boundaries included; `tvc_knots`: a list of knot vectors
# named by covariate column; `covariates`: the names of the columns of the
# covariate matrix Z, in order. `spline`: the kind of every spline of the
# design, "rcs" (rcs_basis()) or "cure" (cure_basis(), the spline of a
# non-mixture cure model, constant from the last knot on). `cure_covariates`:
# for a mixture cure model, the columns (without the intercept) of the
# covariate matrix of logit(cure proportion), whose coefficients follow the
# others under the role "cure" (NULL: not a mixture model); they take no
# part in eta, so their columns of X are zero.
rp_basis <- function(knots, tvc_knots = list(), covariates = character(),
                     spline = "rcs", cure_covariates = NULL) {
  covariates <- as.character(covariates)
  tvc_names <- names(tvc_knots)
  if (length(tvc_knots) && (is.null(tvc_names) || !all(tvc_names %in% covariates))) {
    stop("Every name of `tvc_knots` must be a covariate column.", call. = FALSE)
  }
  df <- spline_df(spline, knots)
  tvc_df <- vapply(tvc_knots, function(k) spline_df(spline, k), integer(1))
  tvc <- unlist(lapply(seq_along(tvc_knots), function(j) {
    paste0(tvc_names[j], ":rcs", seq_len(tvc_df[j]))
  }))
  cure <- if (!is.null(cure_covariates)) {
    paste0("cure:", c("(Intercept)", as.character(cure_covariates)))
  }
  columns <- c("(Intercept)", paste0("rcs", seq_len(df)), covariates, tvc, cure)
  role <- rep(c("intercept", "spline", "covariate", "tvc", "cure"),
              c(1L, df, length(covariates), length(tvc), length(cure)))
  check_distinct_columns(columns, role)
  structure(list(knots = as.double(knots),
                 tvc_knots = lapply(tvc_knots, as.double),
                 covariates = covariates, columns = columns, role = role,
                 tvc_of = c(rep(NA_character_, 1L + df + length(covariates)),
                            rep(tvc_names, tvc_df), rep(NA_character_, length(cure))),
                 spline = spline,
                 cure_covariates = if (!is.null(cure)) as.character(cure_covariates)),
            class = "rp_basis")
}

# Two columns of one name would make coef() ambiguous and prediction pick
# the wrong one; say which terms clash.
check_distinct_columns <- function(columns, role) {
  dup <- unique(columns[duplicated(columns)])
  if (!length(dup)) return(invisible())
  name <- dup[1L]
  roles <- role[columns == name]
  if (any(roles %in% c("intercept", "spline"))) {
    stop(sprintf(paste0("The covariate column %s has the name of a spline term; ",
                        "rename the variable."), name), call. = FALSE)
  }
  if (any(roles == "tvc")) {
    stop(sprintf(paste0("The design column %s is both a covariate column of ",
                        "`formula` and a time-varying effect from `tvc`; drop ",
                        "the term from `formula` (the `tvc` effect adds it) or ",
                        "rename the variable."), name), call. = FALSE)
  }
  stop(sprintf("The design has two columns named %s; rename one of them.", name),
       call. = FALSE)
}

# Names of the columns with any of the roles `role`.
basis_columns <- function(basis, role) basis$columns[basis$role %in% role]

# Covariates with a time-varying effect.
basis_tvc <- function(basis) names(basis$tvc_knots)

#' @export
print.rp_basis <- function(x, ...) {
  cat("Royston-Parmar design with", length(x$columns), "columns\n")
  print(data.frame(column = x$columns, role = x$role, tvc_of = x$tvc_of),
        row.names = FALSE)
  invisible(x)
}

# Design matrix at log times `logt` (n) for the covariate matrix Z (n x q,
# its columns those of basis$covariates, in order; for a mixture cure model
# followed by those of basis$cure_covariates, which X does not use). Filled
# column block by column block so that the only n x p allocation is the
# result itself. `eta_only`: leave out the (zero) columns of the cure
# proportion of a mixture model, as its fitter takes X.
rp_design <- function(basis, logt, Z = NULL, deriv = FALSE, eta_only = FALSE) {
  n <- length(logt)
  q <- length(basis$covariates)
  qc <- q + length(basis$cure_covariates)
  if (is.null(Z)) Z <- matrix(0, n, 0L)
  if (nrow(Z) != n || !ncol(Z) %in% c(q, qc)) {
    stop(sprintf("`Z` must be a %d x %d matrix, not %d x %d.", n, qc, nrow(Z),
                 ncol(Z)), call. = FALSE)
  }
  logt <- as.double(logt)
  role <- basis$role
  columns <- basis$columns
  if (eta_only) {
    columns <- columns[role != "cure"]
    role <- role[role != "cure"]
  }
  kind <- basis$spline
  X <- matrix(0, n, length(columns), dimnames = list(NULL, columns))
  if (!deriv) X[, role == "intercept"] <- 1
  X[, role == "spline"] <- spline_basis(kind, logt, basis$knots, deriv)
  if (q > 0L && !deriv) {
    X[, role == "covariate"] <- if (ncol(Z) == q) Z else Z[, seq_len(q), drop = FALSE]
  }
  for (v in basis_tvc(basis)) {
    B <- spline_basis(kind, logt, basis$tvc_knots[[v]], deriv)
    X[, which(basis$tvc_of[seq_along(role)] == v)] <- Z[, match(v, basis$covariates)] * B
  }
  X
}

# The net survival of a fit as the registry measures (measures.R) evaluate
# it, one description per kind of model, which the model's family holds
# (its `net`, read by net_family() alone).
#
# Every fit's net survival is R(t) = pi + (1 - pi) S_u(t), with S_u the
# survival of a link model, a fit on the restricted cubic spline whose S_u
# is the link function of its linear predictor eta (what node_eval(),
# measure_link() and the compiled routines evaluate), and pi a cure
# proportion that does not depend on time:
#   no cure model        pi = 0; the link model is the fit itself;
#   non-mixture cure     pi = 0 as well: the cure is in eta, whose spline
#                        (the cure basis) is constant from the last knot on.
#                        That spline is a restricted cubic spline on the same
#                        knots (cure_rcs_map()), so the link model is the
#                        same fit on the restricted cubic spline, with the
#                        coefficients J theta;
#   mixture cure         logit pi = W alpha, the link model the uncured
#                        model (uncured_model()) at the covariates of eta,
#                        its coefficients J theta the fit's own of the
#                        uncured model.
# The excess hazard is then lambda = (1 - pi) f_u / R and the net density
# f = R lambda = (1 - pi) f_u, with f_u the density of the link model, so
# that every integral the measures take is linear in pi and S_u:
#   int S* R = pi int S* + (1 - pi) int S* S_u,   int S* f = (1 - pi) int S* f_u,
# and a sum over rows with weights w is the link model's sum with weights
# w (1 - pi) plus the expected survival's sum with weights w pi. With
# dpi/dalpha = pi (1 - pi) W, the gradient in alpha_j of a sum of S* R is
# the sum of S* (1 - S_u) with the weights c_j = w pi (1 - pi) W_j, and that
# of a sum of S* f is minus the sum of S* f_u with those weights: sums of
# the link model too, two more per column of W. A gradient G in the link
# model's coefficients is G J in the fit's.

# The family of a fit: `own`, whether the fit is its own link model;
# `cumhaz(object, Z, logt, gradient)`, the excess cumulative hazard H =
# -log R at covariate rows Z and log times logt (one per row) with its
# gradient G (m x p) in all coefficients; `split(object, Z)`, the link
# model `model` at its covariate rows `Z` with the Jacobian `J` of its
# coefficients in the fit's (p_link x p) and, for a cure proportion outside
# the link model, `pi` per row with its gradient `dpi` (m x p) and the
# matrix W of logit(pi) (pi NULL for none).
net_family <- function(object) rp_family_of(object)$net

link_family <- list(
  own = TRUE,
  cumhaz = function(object, Z, logt, gradient) {
    ev <- rp_evaluate(object, Z, logt)
    list(H = ev$L$H, G = if (gradient) ev$X * ev$L$dH)
  },
  split = function(object, Z) {
    list(model = object, Z = Z, J = diag(length(object$coefficients)), pi = NULL)
  }
)

nonmixture_family <- list(
  own = FALSE,
  # The cure basis itself, constant from the last knot on.
  cumhaz = link_family$cumhaz,
  split = function(object, Z) c(rcs_link_model(object), list(Z = Z, pi = NULL))
)

mixture_family <- list(
  own = FALSE,
  cumhaz = function(object, Z, logt, gradient) {
    mp <- mixture_parts(object, Z, logt, gradient = gradient)
    list(H = mp$H, G = if (gradient) mp$GH)
  },
  split = function(object, Z) {
    W <- cure_matrix(object, Z)
    role <- object$basis$role
    pi <- stats::plogis(as.vector(W %*% object$coefficients[role == "cure"]))
    list(model = uncured_model(object),
         Z = Z[, seq_along(object$basis$covariates), drop = FALSE],
         J = diag(length(role))[role != "cure", , drop = FALSE],
         pi = pi, W = W, dpi = cure_gradient(object, W * (pi * (1 - pi))))
  }
)

# The columns of the cure basis as restricted cubic splines on the same
# knots k (m of them): column j of cure_basis(x, k) is column m - j of
# rcs_basis(x, k) plus a_j + b_j x. The cure basis is the restricted cubic
# spline of y = -x on the reversed knots, whose truncated powers of
# (y - k')_+ are (k - x)_+^3 = (k - x)^3 + (x - k)_+^3; the truncated parts
# are those of the column of knot k_c of rcs_basis() (its lambda_c becomes
# 1 - lambda_c on the reversed axis), and the cubics add up to
#   (k_c - x)^3 - (1 - lambda_c) (k_max - x)^3 - lambda_c (k_min - x)^3,
# whose x^3 and x^2 terms cancel.
cure_rcs_map <- function(k) {
  m <- length(k)
  j <- seq_len(max(m - 2L, 0L))
  kc <- k[m - j]
  lam <- (k[m] - kc) / (k[m] - k[1L])
  list(col = m - j, a = kc^3 - (1 - lam) * k[m]^3 - lam * k[1L]^3,
       b = -3 * (kc^2 - (1 - lam) * k[m]^2 - lam * k[1L]^2))
}

# A non-mixture cure fit as the same model on the restricted cubic spline:
# the link model and the Jacobian J of its coefficients (J theta) in the
# fit's. The constant parts of the cure columns go to the intercept and,
# for a time-varying effect, to its covariate's coefficient.
rcs_link_model <- function(object) {
  b <- object$basis
  basis <- rp_basis(b$knots, b$tvc_knots, b$covariates, spline = "rcs")
  J <- matrix(0, length(basis$role), length(b$role))
  J[basis$role == "intercept", b$role == "intercept"] <- 1
  cov_rows <- which(basis$role == "covariate")
  J[cbind(cov_rows, which(b$role == "covariate"))] <- 1
  place <- function(rows, cols, knots, const_row) {
    mp <- cure_rcs_map(knots)
    J[const_row, cols] <<- J[const_row, cols] + mp$a
    J[rows[1L], cols] <<- mp$b
    J[cbind(rows[mp$col], cols)] <<- 1
  }
  place(which(basis$role == "spline"), which(b$role == "spline"), b$knots,
        which(basis$role == "intercept"))
  for (v in basis_tvc(b)) {
    place(which(basis$tvc_of == v), which(b$tvc_of == v), b$tvc_knots[[v]],
          cov_rows[match(v, b$covariates)])
  }
  model <- structure(list(coefficients = as.vector(J %*% object$coefficients),
                          basis = basis, scale = object$scale, knots = object$knots,
                          tvc_knots = object$tvc_knots), class = "rp_fit")
  list(model = model, J = J)
}

# H(s) and its gradient at the start times of conditional measures; zero
# for rows without one (logs -Inf).
net_start <- function(object, Z, logs, gradient) {
  m <- nrow(Z)
  out <- list(H = numeric(m), G = if (gradient) matrix(0, m, length(object$coefficients)))
  at <- which(is.finite(logs))
  if (length(at)) {
    s <- net_family(object)$cumhaz(object, Z[at, , drop = FALSE], logs[at], gradient)
    out$H[at] <- s$H
    if (gradient) out$G[at, ] <- s$G
  }
  out
}

# node_integral() of a fit with a cure proportion outside its link model:
# the link model's integrals combined as the header says. `integral(model,
# Z, what, gradient)` is node_integral() at the limits of the call.
net_node_integral <- function(sp, what, gradient, integral) {
  if (what == "expected") return(integral(sp$model, sp$Z, what, FALSE))
  u <- integral(sp$model, sp$Z, what, gradient)
  G <- if (gradient) u$G %*% sp$J
  if (is.null(sp$pi)) return(list(value = u$value, expected = u$expected, G = G))
  pi <- sp$pi
  if (what == "density") {
    value <- (1 - pi) * u$value
    if (gradient) G <- (1 - pi) * G - sp$dpi * u$value
  } else {
    value <- pi * u$expected + (1 - pi) * u$value
    if (gradient) G <- (1 - pi) * G + sp$dpi * (u$expected - u$value)
  }
  list(value = value, expected = u$expected, G = G)
}

# The sums of standardised_measure() (those of measure_sums_r(), listed
# there) of one group of levels Zs sharing their table coordinates, with
# weights w. `sums(model, type, Zs, w, gradient, ticks)` takes the sums of
# a link model (measure_sums() or measure_sums_r() at the group's
# coordinates and times; `ticks` FALSE to leave the progress bar alone).
# A fit that is its own link model has those sums, and one whose link
# model holds all of it (non-mixture) the same with the gradients J'G.
# With a cure proportion outside the link model each level is the link
# model's sums with the weights w (1 - pi), the expected survival's with
# w pi, and for the gradient in alpha the same two with the weights
# w pi (1 - pi) W_j: 2 + 2 ncol(W) calls of `sums` per level.
net_measure_sums <- function(object, type, Zs, w, gradient, sums) {
  fam <- net_family(object)
  if (fam$own) return(sums(object, type, Zs, w, gradient))
  # The gradients (p_link x k) in the fit's coefficients.
  to_fit <- function(a, J) {
    for (nm in c("gA", "gCD", "gB", "gN")) {
      if (!is.null(a[[nm]])) a[[nm]] <- crossprod(J, a[[nm]])
    }
    a
  }
  sp <- fam$split(object, Zs[[1L]])
  if (is.null(sp$pi)) {
    # The link model does not depend on the level.
    Zl <- lapply(Zs, function(Z) fam$split(object, Z)$Z)
    return(lapply(sums(sp$model, type, Zl, w, gradient), to_fit, J = sp$J))
  }
  # The expected sums on the same nodes: E at the times, and for the life
  # expectancies BE and NE.
  etype <- if (type %in% lifeexp_types) "lifeexp_expected" else "expected"
  lapply(Zs, function(Z) {
    sp <- fam$split(object, Z)
    if (type %in% table_only_types) {
      return(to_fit(sums(sp$model, type, list(sp$Z), w, gradient)[[1L]], sp$J))
    }
    model <- function(v, g, ticks = FALSE) {
      sums(sp$model, type, list(sp$Z), v, g, ticks)[[1L]]
    }
    expected <- function(v) sums(sp$model, etype, list(sp$Z), v, FALSE, FALSE)[[1L]]
    a <- model(w * (1 - sp$pi), gradient, TRUE)
    e <- expected(w * sp$pi)
    crude <- type %in% c("crude_disease", "crude_other")
    life <- type %in% lifeexp_types
    # E, A and F where the type's own sums hold them (measure_result()
    # reads no others).
    out <- to_fit(a, sp$J)
    out$E <- a$E + e$E
    out$A <- a$A + e$E
    out$F <- a$F + sum(w * sp$pi) - e$E
    if (life) {
      out$B <- a$B + e$BE
      out$BE <- a$BE + e$BE
      out$N <- a$N + e$NE
      out$NE <- a$NE + e$NE
    }
    if (!gradient) return(out)
    rows <- which(object$basis$role == "cure")
    for (j in seq_len(ncol(sp$W))) {
      cj <- w * sp$pi * (1 - sp$pi) * sp$W[, j]
      aj <- model(cj, FALSE)
      ej <- expected(cj)
      out$gA[rows[j], ] <- ej$E - aj$A
      if (crude) out$gCD[rows[j], ] <- -aj$CD
      if (life) {
        out$gB[rows[j], ] <- ej$BE - aj$B
        out$gN[rows[j], ] <- ej$NE - aj$N
      }
    }
    out
  })
}

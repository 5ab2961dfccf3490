# The net survival of a fit as the registry measures (measures.R) evaluate
# it, one description per kind of model, chosen from the fit's cure type in
# net_family() alone.
#
# Every fit's net survival is R(t) = pi + (1 - pi) S_u(t), with S_u the
# survival of a link model, one whose S_u is the link function of its
# linear predictor eta (what node_eval(), measure_link() and the compiled
# sums evaluate), and pi a cure proportion that does not depend on time:
#   no cure model        pi = 0; the link model is the fit itself;
#   non-mixture cure     pi = 0 as well: the cure is in eta, whose spline
#                        (the cure basis) is constant from the last knot on,
#                        so R = exp(-exp(eta)) levels off at its own cure
#                        proportion;
#   mixture cure         logit pi = W alpha, the link model the uncured
#                        model (uncured_model()) at the covariates of eta.
# The excess hazard is then lambda = (1 - pi) f_u / R and the net density
# f = R lambda = (1 - pi) f_u, with f_u the density of the link model, so
# that every integral the measures take is linear in pi and S_u:
#   int S* R = pi int S* + (1 - pi) int S* S_u,   int S* f = (1 - pi) int S* f_u,
# and a sum over rows with weights w is the link model's sum with weights
# w (1 - pi) plus the expected survival's sum with weights w pi. With
# dpi/dalpha = pi (1 - pi) W, the gradient in alpha_j of a sum of S* R is
# the sum of S* (1 - S_u) with the weights c_j = w pi (1 - pi) W_j, and that
# of a sum of S* f is minus the sum of S* f_u with those weights: sums of
# the link model too, two more per column of W. The gradients in the
# coefficients of the link model come from its own sums.

# The family of a fit: `outside`, whether it has a cure proportion outside
# its link model; `cumhaz(object, Z, logt, gradient)`, the excess
# cumulative hazard H = -log R at covariate rows Z and log times logt (one
# per row) with its gradient G (m x p) in all coefficients; `split(object,
# Z)`, the link model `model` at its covariate rows `Z` and, for a cure
# proportion outside the link model, `pi` per row with its gradient `dpi`
# (m x p) and the columns `cols` of the link model's coefficients among
# the fit's (pi NULL for none).
net_family <- function(object) {
  switch(cure_type(object), mixture = mixture_family, link_family)
}

link_family <- list(
  outside = FALSE,
  cumhaz = function(object, Z, logt, gradient) {
    ev <- rp_evaluate(object, Z, logt)
    list(H = ev$L$H, G = if (gradient) ev$X * ev$L$dH)
  },
  split = function(object, Z) list(model = object, Z = Z, pi = NULL)
)

mixture_family <- list(
  outside = TRUE,
  cumhaz = function(object, Z, logt, gradient) {
    mp <- mixture_parts(object, Z, logt, gradient = gradient)
    list(H = mp$H, G = if (gradient) mp$GH)
  },
  split = function(object, Z) {
    W <- cure_matrix(object, Z)
    role <- object$basis$role
    pi <- stats::plogis(as.vector(W %*% object$coefficients[role == "cure"]))
    list(model = uncured_model(object), Z = Z[, seq_along(object$basis$covariates),
                                              drop = FALSE],
         pi = pi, W = W, dpi = cure_gradient(object, W * (pi * (1 - pi))),
         cols = which(role != "cure"), p = length(role))
  }
)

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

# A gradient of the link model (m x p_u) in the columns of all the fit's
# coefficients.
net_embed <- function(sp, G) {
  out <- matrix(0, nrow(G), sp$p)
  out[, sp$cols] <- G
  out
}

# node_integral() of a fit with a cure proportion outside its link model:
# the link model's integrals combined as the header says. `integral(model,
# Z, what, gradient)` is node_integral() at the limits of the call.
net_node_integral <- function(sp, what, gradient, integral) {
  if (what == "expected") return(integral(sp$model, sp$Z, what, FALSE))
  u <- integral(sp$model, sp$Z, what, gradient)
  pi <- sp$pi
  if (what == "density") {
    value <- (1 - pi) * u$value
    G <- if (gradient) (1 - pi) * net_embed(sp, u$G) - sp$dpi * u$value
  } else {
    value <- pi * u$expected + (1 - pi) * u$value
    G <- if (gradient) (1 - pi) * net_embed(sp, u$G) + sp$dpi * (u$expected - u$value)
  }
  list(value = value, expected = u$expected, G = G)
}

# The sums of standardised_measure() (those of measure_sums_r(), listed
# there) of one group of levels Zs sharing their table coordinates, with
# weights w. `sums(model, type, Zs, w, gradient, ticks)` takes the sums of
# a link model (measure_sums() or measure_sums_r() at the group's
# coordinates and times; `ticks` FALSE to leave the progress bar alone).
# Without a cure proportion outside the link model those are the fit's
# sums; otherwise each level is the link model's sums with the weights
# w (1 - pi), the expected survival's with w pi, and for the gradient in
# alpha the same two with the weights w pi (1 - pi) W_j. The mixture's
# cost is therefore 2 + 2 ncol(W) calls of `sums` per level.
net_measure_sums <- function(object, type, Zs, w, gradient, sums) {
  fam <- net_family(object)
  if (!fam$outside) return(sums(object, type, Zs, w, gradient))
  # The expected sums on the same nodes: E at the times, and for the life
  # expectancies BE and NE.
  etype <- if (type %in% lifeexp_types) "lifeexp_expected" else "expected"
  lapply(Zs, function(Z) {
    sp <- fam$split(object, Z)
    if (type %in% table_only_types) {
      return(sums(sp$model, type, list(sp$Z), w, gradient)[[1L]])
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
    out <- a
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
    embed <- function(G) {
      full <- matrix(0, sp$p, ncol(G))
      full[sp$cols, ] <- G
      full
    }
    for (nm in c("gA", "gCD", "gB", "gN")) out[[nm]] <- embed(a[[nm]])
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

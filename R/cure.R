# Cure models: the front end of rp_fit(cure = ), the mixture fitter, and the
# cure proportion and the survival of the uncured for predictions.
#
# Non-mixture ("flexible parametric cure", Andersson et al. 2011): the
# Royston-Parmar model on the hazard scale whose splines (baseline and
# time-varying) are constrained to be constant in log time from the last
# knot on (cure_basis()), so that the (excess) hazard is exactly zero there
# and every row's survival levels off at its cure proportion
# pi = exp(-exp(eta_inf)), eta_inf its linear predictor at and beyond the
# last knot. The likelihood is the ordinary one of the design; only the
# design differs.
#
# Mixture: S(t) = pi + (1 - pi) S_u(t), with logit(pi) = W alpha linear in
# the covariates of `cure_formula` and S_u a Royston-Parmar model of the
# uncured on the fit's scale. Its coefficients are (beta, alpha): the
# design descriptor gives the alpha columns the role "cure" (and zero
# columns in X, so eta = X beta is unchanged); the covariate matrix Z of
# predictions then holds the covariates of eta followed by those of W
# (without its intercept).

# --- arguments -----------------------------------------------------------------

# The kind of cure model, "none", "nonmixture" or "mixture", and the cure
# formula of a mixture model. (The scales each kind takes are its family's
# to check.)
check_cure <- function(cure, cure_formula, scale) {
  kind <- if (isFALSE(cure)) "none" else if (isTRUE(cure)) "nonmixture" else {
    if (!is.character(cure) || length(cure) != 1L ||
        !cure %in% c("nonmixture", "mixture")) {
      stop(sprintf(paste0('`cure` must be FALSE, TRUE (the non-mixture cure ',
                          'model), "nonmixture" or "mixture", not %s.'),
                   describe(cure)), call. = FALSE)
    }
    cure
  }
  if (kind != "mixture" && !is.null(cure_formula)) {
    stop(paste0("`cure_formula` gives the covariates of the cure proportion ",
                'of a mixture cure model: use it with cure = "mixture".'),
         call. = FALSE)
  }
  out <- list(kind = kind)
  if (kind == "mixture") out$formula <- check_cure_formula(cure_formula)
  out
}

# A one-sided formula of the covariates of logit(cure proportion); ~ 1 by
# default. survival's special terms and offsets have no meaning there.
check_cure_formula <- function(f) {
  if (is.null(f)) return(~1)
  if (!inherits(f, "formula") || length(f) != 2L) {
    stop(sprintf(paste0("`cure_formula` must be a one-sided formula of the ",
                        "covariates of the cure proportion, such as ~ age + ",
                        "stage, not %s."),
                 if (inherits(f, "formula")) paste(deparse(f), collapse = " ")
                 else describe(f)), call. = FALSE)
  }
  Terms <- stats::terms(f, specials = special_terms)
  found <- names(Filter(Negate(is.null), attr(Terms, "specials")))
  vars <- as.list(attr(Terms, "variables"))[-1L]
  found <- intersect(special_terms, c(found, vapply(vars, special_name, character(1))))
  if (length(found)) {
    stop(sprintf("%s() terms are not supported in `cure_formula`.", found[1L]),
         call. = FALSE)
  }
  if (!is.null(attr(Terms, "offset"))) {
    stop("Offsets are not supported in `cure_formula`.", call. = FALSE)
  }
  if (attr(Terms, "intercept") == 0L) {
    stop(paste0("logit(cure proportion) always has an intercept: remove `- 1` ",
                "or `+ 0` from `cure_formula`."), call. = FALSE)
  }
  f
}

# The call that builds the model frame: for a mixture model, one frame holds
# the variables of `formula` and of `cure_formula`, so that `subset` and
# the missing values act on both alike. The formula is quoted so that it
# keeps its environment.
cure_frame_call <- function(call, formula, cure) {
  if (cure$kind != "mixture" || length(cure$formula) < 2L ||
      !length(attr(stats::terms(cure$formula), "term.labels"))) {
    return(call)
  }
  both <- formula
  both[[3L]] <- call("+", formula[[3L]], cure$formula[[2L]])
  call$formula <- call("quote", both)
  call
}

# The terms of eta (those of `formula`) and of the cure proportion in the
# model frame of both, and the covariate matrix W of the cure proportion
# (with its intercept).
cure_frame <- function(cure, mf, formula) {
  mt <- attr(mf, "terms")
  labels <- attr(mt, "term.labels")
  main_labels <- attr(stats::terms(formula, specials = special_terms), "term.labels")
  cure_labels <- attr(stats::terms(cure$formula), "term.labels")
  only_cure <- which(labels %in% setdiff(cure_labels, main_labels))
  main_terms <- if (length(only_cure)) mt[-only_cure] else mt
  not_cure <- which(!labels %in% cure_labels)
  cure_terms <- stats::delete.response(if (length(not_cure)) mt[-not_cure] else mt)
  W <- stats::model.matrix(cure_terms, mf)
  contrasts <- attr(W, "contrasts")
  W <- W[, c(1L, which(attr(W, "assign") != 0L)), drop = FALSE]
  dimnames(W) <- list(NULL, colnames(W))
  bad <- if (is.finite(sum(W))) NULL else which(!is.finite(W), arr.ind = TRUE)
  if (length(bad)) {
    stop(sprintf(paste0("The covariates of `cure_formula` must be finite, but ",
                        "column %s is %s in row %d."), colnames(W)[bad[1L, 2L]],
                 format(W[bad[1L, 1L], bad[1L, 2L]]), bad[1L, 1L]), call. = FALSE)
  }
  c(cure, list(main_terms = main_terms, terms = cure_terms, W = W,
               covariates = colnames(W)[-1L], contrasts = contrasts,
               xlevels = stats::.getXlevels(mt, mf),
               frame_terms = mt))
}

# The default upper boundary knot of the cure spline (the non-mixture cure
# model's) without a background hazard: the hazard is zero from the last
# knot on, so every event must come before it; the largest exit time (NULL:
# the largest event time, as for other fits and as stpm2 places it, where
# an event has only its background hazard).
cure_upper_knot <- function(spline, relative, logt_max) {
  if (spline == "cure" && !relative) logt_max
}

# In a non-mixture cure model an event at or after the last knot has an
# excess hazard of zero, and so a likelihood only through its background
# hazard.
check_cure_events <- function(basis, logt, status, bhazard, weights) {
  kmax <- basis$knots[length(basis$knots)]
  late <- status > 0 & logt >= kmax
  if (!is.null(weights)) late <- late & weights > 0
  if (!is.null(bhazard)) late <- late & !(bhazard > 0)
  if (!any(late)) return(invisible())
  stop(sprintf(paste0("In the non-mixture cure model the hazard is 0 from the ",
                      "last knot on (time %s), so an event there needs a ",
                      "positive background hazard, but %d %s none (the first at ",
                      "time %s). %s"),
               format(exp(kmax), digits = 4), sum(late),
               if (sum(late) == 1L) "has" else "have",
               format(exp(min(logt[late])), digits = 4),
               if (is.null(bhazard)) {
                 paste0("Without `bhazard` the last knot must be after the last ",
                        "event: give `bknots` with a larger upper knot.")
               } else "Give `bknots` with a larger upper knot."),
       call. = FALSE)
}

# The cure model's part of the fitted object.
cure_fit_object <- function(fit, cure) {
  if (cure$kind == "mixture") {
    fit$cure <- list(type = "mixture", formula = stats::formula(cure$terms),
                     terms = cure$terms, contrasts = cure$contrasts)
    fit$frame_terms <- cure$frame_terms
    extra <- setdiff(names(cure$xlevels), names(fit$xlevels))
    fit$xlevels <- c(fit$xlevels, cure$xlevels[extra])
    # The kept covariate matrix is that of predictions: eta's, then W's.
    if (!is.null(fit$x)) {
      Wc <- cure$W[, -1L, drop = FALSE]
      colnames(Wc) <- paste0("cure:", colnames(Wc))
      fit$x <- cbind(fit$x, Wc)
    }
  } else {
    fit$cure <- list(type = "nonmixture")
  }
  fit
}

# The kind of cure model of a fit: "none", "nonmixture" or "mixture".
cure_type <- function(object) object$cure$type %||% "none"

# --- the mixture likelihood and the steps of its fit ---------------------------------------

#' Negative log-likelihood of a mixture cure model
#'
#' The objective of [rp_fit()] with `cure = "mixture"`, for users who build
#' their own design matrices: the negative log-likelihood of the mixture
#' cure model with its gradient and, on request, its Hessian and the rows'
#' score contributions, summed in parallel over the rows with the threads of
#' [rp_negloglik()] (and, as there, the same result to the last bit for any
#' number of threads).
#'
#' Row \eqn{i} has the survival \eqn{S(t) = \pi + (1 - \pi) S_u(t)}, with
#' the cure proportion \eqn{\pi = 1/(1 + e^{-W_i\alpha})} and \eqn{S_u} the
#' Royston-Parmar survival of the uncured at \eqn{\eta = X_i\beta} on the
#' link scale, whose hazard is \eqn{h = (1 - \pi) f_u / S} with \eqn{f_u}
#' the density of the uncured. With case weight \eqn{w_i}, event weight
#' \eqn{d_i} and background hazard \eqn{h^*_i} it contributes
#' \deqn{w_i [d_i \log(h^*_i + h(t_i)) + \log S(t_i) - \log S(t_{0i})],}
#' the entry term only for rows with `entry > 0`. The rules of
#' [rp_negloglik_ext()] apply: a row of weight 0 adds nothing, and an
#' undefined row (an event without background hazard whose \eqn{\eta' \le
#' 0}, an event whose total hazard \eqn{h^* + h} is not positive, or
#' survival that rises from entry to exit at any row) adds the
#' penalty `1e10` to the value and nothing to the derivatives, and is
#' counted in `penalised`.
#'
#' @inheritParams rp_negloglik_ext
#' @param theta Coefficients: the \eqn{p} of `X` (the uncured model), then
#'   the \eqn{p_w} of `W` (logit of the cure proportion).
#' @param X,dX Design of the uncured model's linear predictor at the exit
#'   times and its derivative in log time, \eqn{n \times p}.
#' @param X0 The design at the entry times, \eqn{n \times p}; read only for
#'   rows with `entry > 0` and may be a `1 x 1` matrix when there are none.
#' @param W Design of the logit of the cure proportion, \eqn{n \times p_w},
#'   usually with a column of ones.
#' @return A list with `value`, `gradient` (in `theta`), `hessian` (or
#'   `NULL`), `scores` (the \eqn{n \times (p + p_w)} matrix of the rows'
#'   weighted score contributions to the log-likelihood, or `NULL`) and
#'   `penalised`, as for [rp_negloglik_ext()].
#' @seealso [rp_fit()] with `cure = "mixture"`.
#' @examples
#' # A Weibull mixture cure model with an intercept-only cure proportion.
#' logt <- log(c(0.5, 1, 2, 3, 4))
#' X <- cbind(1, logt)
#' r <- rp_negloglik_mixture(c(-0.5, 1.2, 0.3), X, dX = cbind(0, rep(1, 5)),
#'                           X0 = matrix(0), W = matrix(1, 5, 1),
#'                           entry = numeric(5), logt = logt,
#'                           event = c(1, 1, 0, 1, 0), hessian = TRUE)
#' r$value
#' r$gradient
#' @export
rp_negloglik_mixture <- function(theta, X, dX, X0, W, entry, logt, event,
                                 scale = "hazard", weights = NULL, bhazard = NULL,
                                 hessian = FALSE, scores = FALSE) {
  code <- scale_code(scale)
  check_flag(hessian, "hessian")
  check_flag(scores, "scores")
  check_not_missing(entry, "entry")
  check_not_missing(event, "event")
  n <- if (is.matrix(X)) nrow(X) else 0L
  weights <- if (is.null(weights)) rep(1, n) else double_storage(weights)
  bhazard <- if (is.null(bhazard)) numeric(n) else double_storage(bhazard)
  mixture_call(double_storage(theta), double_storage(X), double_storage(dX),
               double_storage(X0), double_storage(W), double_storage(entry),
               double_storage(logt), double_storage(event), code, weights, bhazard,
               hessian, scores)
}

# The routine without checks, for the fitter: arguments as the routine
# takes them (double storage, `code` the integer scale code).
mixture_call <- function(theta, X, dX, X0, W, entry, logt, event, code, weights,
                         bhazard, hessian, scores) {
  .Call("_tavrel_rp_negloglik_mixture_cpp", theta, X, dX, X0, W, entry, logt,
        event, code, weights, bhazard, hessian, scores, PACKAGE = "tavrel")
}

# The mixture family's likelihood in beta, for conditioned_objective().
mixture_objective <- function(prob) {
  X <- prob$X
  dX <- prob$dX
  X0 <- prob$X0
  W <- prob$W
  function(beta, hessian, scores) {
    mixture_call(beta, X, dX, X0, W, prob$entry, prob$logt, prob$event, prob$code,
                 prob$w, prob$bh, hessian, scores)
  }
}

# The mixture family's problem, fitted as the ordinary one is: Newton steps
# on the analytic Hessian in coordinates in which X and W are each
# orthonormal (their blocks conditioned separately, both having an
# intercept), the same fallback, variance, robust variance and convergence
# checks.
mixture_prepare <- function(design, init, fd) {
  X <- design$X
  W <- fd$cure$W
  weights <- fd$weights
  bhazard <- fd$bhazard
  entry <- as.double(fd$resp$start)
  logt <- as.double(fd$logt)
  event <- as.double(fd$resp$status)
  n <- length(logt)
  cols <- c(colnames(X), paste0("cure:", colnames(W)))
  check_hessian_size(n, ncol(X) + ncol(W), "The fit")
  tX <- conditioning(X, weights)
  tW <- tryCatch(conditioning(W, weights), tavrel_collinear = function(e) {
    stop(sprintf(paste0("The covariates of the cure proportion are collinear: %s ",
                        "%s a linear combination of the others; remove %s from ",
                        "`cure_formula`."),
                 paste(e$columns, collapse = ", "),
                 if (length(e$columns) == 1L) "is" else "are",
                 if (length(e$columns) == 1L) "it" else "them"), call. = FALSE)
  })
  p <- ncol(X)
  pw <- ncol(W)
  block <- function(A, B) {
    M <- matrix(0, p + pw, p + pw)
    M[seq_len(p), seq_len(p)] <- A
    M[p + seq_len(pw), p + seq_len(pw)] <- B
    M
  }
  storage.mode(W) <- "double"
  ev <- event > 0
  dX <- design$dX
  list(X = X, dX = dX, X0 = design$X0, W = W, entry = entry, logt = logt, event = event,
       code = scale_code(fd$scale), scale = fd$scale,
       w = if (is.null(weights)) rep(1, n) else weights,
       bh = if (is.null(bhazard)) numeric(n) else bhazard,
       T = block(tX$T, tW$T), Tinv = block(tX$Tinv, tW$Tinv), sampled = FALSE, cols = cols,
       weights = weights, bhazard = bhazard, cluster = fd$cluster, robust = fd$robust,
       wlogt = sum((if (is.null(weights)) event[ev] else weights[ev] * event[ev]) *
                     logt[ev]),
       # Events whose excess hazard (1 - pi) f_u / S is not positive:
       # eta' <= 0.
       negative = if (!is.null(bhazard)) function(beta) {
         negative_excess(dX, beta[seq_len(p)], event, weights)
       })
}

# The automatic starts (mixture_start_candidates()), with a start from the
# non-mixture cure model first, ranked by their log-likelihood; or the
# start given.
mixture_starts <- function(obj, prob, init) {
  if (isTRUE(attr(init, "rank"))) {
    init <- structure(c(list(function() {
      nonmixture_start(prob$X, prob$W, prob$entry, prob$logt, prob$event, prob$scale,
                       prob$weights, prob$bhazard, prob$control)
    }), init), rank = TRUE, fallback = attr(init, "fallback"))
  }
  fitter_start(obj, prob, rank_starts(obj, prob, init))
}

# Starting values of a mixture model: for each of a few cure proportions
# pi0, the uncured model's spline fitted to the cumulative hazard of the
# uncured that the marginal (Nelson-Aalen) survival S implies,
# -log((S - pi0) / (1 - pi0)), where it is defined; and the Weibull-type
# line on the same estimate. The mixture likelihood is not concave, and
# Newton steps from a poor start can stall where the Hessian is indefinite,
# so mixture_starts() ranks these starts by their log-likelihood.
mixture_start_candidates <- function(basis, W, logt, entry, event, scale,
                                     weights = NULL) {
  na <- marginal_cumhaz(logt, entry, event, weights)
  p <- sum(basis$role != "cure")
  pw <- ncol(W)
  S <- exp(-na$H)
  at <- function(pi0, type) {
    uncured <- na
    uncured$H <- suppressWarnings(-log((S - pi0) / (1 - pi0)))
    c(spline_start(uncured, basis$knots, scale, p, type), stats::qlogis(pi0),
      numeric(pw - 1L))
  }
  # Ranked: splines at a few cure proportions; then, only where every
  # ranked start is undefined, Weibull-type lines.
  pis <- c(0.1, 0.4, 0.7)
  structure(lapply(pis, at, type = "spline"), rank = TRUE,
            fallback = lapply(c(0.05, 0.4), function(pi0) function() at(pi0, "weibull")))
}

# The starts of `init` ordered by their log-likelihood (best first), when
# they are automatic starts that ask for it, followed by their fallbacks.
rank_starts <- function(obj, trans, init) {
  if (!is.list(init) || !isTRUE(attr(init, "rank"))) return(init)
  fallback <- attr(init, "fallback")
  init <- lapply(init, function(beta) if (is.function(beta)) beta() else beta)
  init <- Filter(function(beta) length(beta) && all(is.finite(beta)), init)
  value <- vapply(init, function(beta) {
    e <- obj$eval(as.vector(trans$Tinv %*% beta))
    if (e$penalised == 0 && is.finite(e$value)) e$value else Inf
  }, numeric(1))
  c(init[order(value)], fallback)
}

# A start of the mixture model from the non-mixture cure model with the
# covariates of W, a fit of its own whose likelihood is far better behaved:
# logit(pi) regressed on W gives alpha, and the uncured model's linear
# predictor regressed on X at the events, where the non-mixture model's
# S_u = (S - pi) / (1 - pi) is defined, gives beta. For more than 10^5 rows
# a systematic sample of 5 x 10^4 is enough for a start. NULL where that
# fit fails; the other starts remain.
nonmixture_start <- function(X, W, entry, logt, event, scale, weights, bhazard,
                             control) {
  n <- length(logt)
  if (n > 1e5) {
    rows <- sample_rows(n, 5e4)
    sub <- function(v) if (is.null(v)) NULL else v[rows]
    return(nonmixture_start(X[rows, , drop = FALSE], W[rows, , drop = FALSE],
                            entry[rows], logt[rows], event[rows], scale,
                            sub(weights), sub(bhazard), control))
  }
  w <- if (is.null(weights)) rep(1, length(logt)) else weights
  ev <- event > 0 & w > 0
  out <- tryCatch({
    upper <- if (is.null(bhazard)) max(logt)
    k <- make_knots(logt[ev], 3L, control$knot_rule, cure = TRUE, upper = upper)
    if (is.null(bhazard) && any(logt[ev] >= k[length(k)])) stop("no cure knot")
    Wc <- W[, -1L, drop = FALSE]
    B <- cure_basis(logt, k)
    Xc <- cbind(1, B, Wc)
    dXc <- cbind(0, cure_basis(logt, k, deriv = TRUE), 0 * Wc)
    colnames(Xc) <- colnames(dXc) <- c("(Intercept)", paste0("rcs", seq_len(ncol(B))),
                                      colnames(Wc))
    delayed <- entry > 0
    X0c <- if (any(delayed)) {
      l0 <- ifelse(delayed, log(pmax(entry, .Machine$double.xmin)), logt)
      cbind(1, cure_basis(l0, k), Wc)
    } else matrix(0)
    na <- marginal_cumhaz(logt, entry, event, weights)
    p <- ncol(Xc)
    starts <- list(spline_start(na, k, "hazard", p, "spline", "cure"),
                   spline_start(na, k, "hazard", p, "weibull", "cure"))
    ctrl <- control
    ctrl$trace <- FALSE
    nm <- suppressWarnings(fitter_core(Xc, dXc, X0c, entry, logt, event, "hazard",
                                       starts, ctrl, weights, bhazard))
    theta <- nm$coefficients
    eta_inf <- as.vector(cbind(1, Wc) %*% theta[c(1L, ncol(B) + 1L + seq_len(ncol(Wc)))])
    pi <- pmin(pmax(exp(-exp(eta_inf)), 0.01), 0.99)
    alpha <- stats::lm.wfit(W, stats::qlogis(pi), w)$coefficients
    H <- exp(as.vector(Xc %*% theta))
    # S_u = (S - pi) / (1 - pi) at the events before the last knot.
    Su <- (exp(-H) - pi) / (1 - pi)
    target <- rp_link(scale)$eta_of_cumhaz(-log(pmax(Su, 0)))
    ok <- ev & is.finite(target) & Su > 0
    beta <- stats::lm.wfit(X[ok, , drop = FALSE], target[ok], w[ok])$coefficients
    c(beta, alpha)
  }, error = function(e) NULL)
  if (is.null(out) || anyNA(out)) NULL else unname(out)
}

# --- rows of a cure model ----------------------------------------------------------

# The prediction types that only cure models have, and those that take
# probabilities rather than times.
cure_types <- c("cure", "surv_uncured", "quantile_uncured", "cure_conditional")
quantile_types <- c("quantile", "quantile_uncured")

# A cure type asked of a fit without a cure model, or with a start time.
check_cure_type <- function(object, type, conditional = FALSE) {
  if (!type %in% cure_types) return(invisible())
  if (cure_type(object) == "none") {
    stop(sprintf(paste0('type = "%s" is a quantity of a cure model; fit one with ',
                        'rp_fit(cure = TRUE) or rp_fit(cure = "mixture").'), type),
         call. = FALSE)
  }
  if (conditional) {
    stop(sprintf(paste0('`start` conditions on survival to a time, which does ',
                        'not apply to type = "%s" ("cure_conditional" is the ',
                        'probability of cure given survival to each time).'),
                 type), call. = FALSE)
  }
}

# The covariate matrix W of logit(pi), with its intercept, from the rows of
# Z of a mixture fit (the covariates of eta, then those of W).
cure_matrix <- function(object, Z) {
  q <- length(object$basis$covariates)
  cbind(1, Z[, q + seq_along(object$basis$cure_covariates), drop = FALSE])
}

# A matrix with the columns of W in the positions of the cure coefficients
# and zeros elsewhere: the gradient of logit(pi) in all coefficients.
cure_gradient <- function(object, W) {
  G <- matrix(0, nrow(W), length(object$coefficients))
  G[, object$basis$role == "cure"] <- W
  G
}

# 1 - S at eta, accurate where S is near 1.
link_failure <- function(eta, scale) {
  switch(scale, hazard = -expm1(-exp(eta)), odds = stats::plogis(eta),
         normal = stats::pnorm(eta))
}

# The survival of a mixture model at covariate rows Z and log times logt:
# the uncured model's evaluation `ev` (rp_evaluate()), the cure proportion
# `pi` and its logit `a`, S_u and 1 - S_u (`Su`, `Fu`), S and H = -log S,
# q = -dS_u/deta, and with `gradient` the gradients (m x p) of pi, of S_u
# and of H.
mixture_parts <- function(object, Z, logt, deriv = FALSE, gradient = TRUE) {
  ev <- rp_evaluate(object, Z, logt, deriv)
  W <- cure_matrix(object, Z)
  a <- as.vector(W %*% object$coefficients[object$basis$role == "cure"])
  pi <- stats::plogis(a)
  Su <- ev$L$S
  Fu <- link_failure(ev$eta, object$scale)
  # S = 1 - (1 - pi) Fu near 1, pi + (1 - pi) Su near pi.
  H <- ifelse(Fu < 0.5, -log1p(-(1 - pi) * Fu), -log(pi + (1 - pi) * Su))
  S <- exp(-H)
  q <- rp_link(object$scale)$dens(ev$eta)
  out <- list(ev = ev, W = W, a = a, pi = pi, Su = Su, Fu = Fu, S = S, H = H, q = q)
  if (gradient) {
    out$Gpi <- cure_gradient(object, W * (pi * (1 - pi)))
    out$GSu <- -ev$X * q
    # dS = (1 - pi) dSu + (1 - Su) dpi, and dH = -dS / S.
    out$GH <- -((1 - pi) * out$GSu + Fu * out$Gpi) / S
  }
  out
}

# H and its gradient at the start times of a mixture fit (0 where logs is
# -Inf), for conditional predictions.
mixture_start <- function(object, Z, logs, gradient) {
  m <- nrow(Z)
  out <- list(H = numeric(m), G = if (gradient) matrix(0, m, length(object$coefficients)))
  at <- which(is.finite(logs))
  if (length(at)) {
    mp <- mixture_parts(object, Z[at, , drop = FALSE], logs[at], gradient = gradient)
    out$H[at] <- mp$H
    if (gradient) out$G[at, ] <- mp$GH
  }
  out
}

# row_pointwise() of a mixture fit: S = pi + (1 - pi) S_u, H = -log S, the
# hazard (1 - pi) f_u / S and the density (1 - pi) f_u, with f_u = q eta' / t,
# and the linear predictor of the uncured model.
mixture_pointwise <- function(object, type, Z, logt, logs = NULL, gradient = TRUE) {
  mp <- mixture_parts(object, Z, logt, deriv = type %in% c("hazard", "density"),
                      gradient = gradient)
  ev <- mp$ev
  if (type == "lp") {
    return(list(fit = ev$eta, G = if (gradient) ev$X, g = ev$eta, trans = "identity"))
  }
  conditional <- !is.null(logs) && type != "hazard"
  s <- if (conditional) mixture_start(object, Z, logs, gradient) else list(H = 0, G = 0)
  if (type %in% c("surv", "cumhaz")) {
    Hc <- pmax(mp$H - s$H, 0)
    g <- log(if (conditional) Hc else mp$H)
    dH <- if (gradient) mp$GH - s$G
    if (type == "surv") {
      fit <- exp(-Hc)
      return(list(fit = fit, G = if (gradient) -dH * fit, dlog = if (gradient) -dH,
                  g = g, trans = "cloglog"))
    }
    return(list(fit = Hc, G = dH, dlog = if (gradient) dH / Hc, g = g, trans = "log"))
  }
  L <- ev$L
  fu <- mp$q * ev$deta * exp(-logt)
  fit <- (1 - mp$pi) * fu * if (type == "hazard") 1 / mp$S else exp(s$H)
  dlog <- if (gradient) {
    base <- ev$dX / ev$deta + ev$X * (L$dlog_dH - L$dH) -
      cure_gradient(object, mp$W * mp$pi)
    if (type == "hazard") base + mp$GH else base + s$G
  }
  list(fit = fit, G = if (gradient) dlog * fit, dlog = dlog, g = log(fit),
       trans = "log")
}

# row_rmst() of a mixture fit: the quadrature of row_rmst() over the
# mixture survival.
mixture_rmst <- function(object, Z, log_tau, logs = NULL, gradient = TRUE) {
  m <- length(log_tau)
  lower <- if (is.null(logs)) rep(-Inf, m) else logs
  a <- node_areas(object, Z, log_tau, lower, gradient, length(object$coefficients),
                  function(Zr, u, wt) {
    mp <- mixture_parts(object, Zr, u, gradient = gradient)
    wS <- wt * mp$S
    list(wS = wS, wG = if (gradient) -(mp$GH * wS))
  })
  area <- a$area
  G <- a$G
  if (!is.null(logs)) {
    s <- mixture_start(object, Z, logs, gradient)
    fit <- area * exp(s$H)
    if (gradient) G <- (G + s$G * area) * exp(s$H)
  } else fit <- area
  list(fit = fit, G = G, dlog = if (gradient) G / fit, g = log(fit), trans = "log")
}

# Log times at which the linear predictor eta of each row reaches its
# target, with the gradient of the root in the coefficients by the
# implicit-function theorem, d u / d beta = -(X(u) - d target) / eta'(u)
# (`dtarget`: the gradient of the target, m x p, or 0). Returns the times
# exp(u) and their gradient; NA where the target is not finite or is not
# reached within e^50 of the boundary knots.
eta_root <- function(object, Z, target, dtarget = 0, gradient = TRUE) {
  beta <- object$coefficients
  basis <- object$basis
  k <- object$knots
  m <- length(target)
  u <- rep(NA_real_, m)
  ok <- which(is.finite(target))
  at <- function(x, rows, deriv = FALSE) {
    as.vector(rp_design(basis, x, Z[ok[rows], , drop = FALSE], deriv = deriv) %*% beta)
  }
  if (length(ok)) {
    u[ok] <- log_time_roots(function(x, rows) at(x, rows) - target[ok[rows]],
                            function(x, rows) at(x, rows, deriv = TRUE),
                            length(ok), k[1L], k[length(k)])
  }
  fit <- exp(u)
  G <- NULL
  if (gradient) {
    G <- matrix(NA_real_, m, length(beta))
    found <- which(!is.na(u))
    if (length(found)) {
      ev <- rp_evaluate(object, Z[found, , drop = FALSE], u[found], deriv = TRUE)
      dt <- if (is.matrix(dtarget)) dtarget[found, , drop = FALSE] else 0
      G[found, ] <- -(ev$X - dt) / ev$deta * fit[found]
    }
  }
  list(fit = fit, G = G, dlog = if (gradient) G / fit, g = u, trans = "log")
}

# row_quantile() of a mixture fit: S(t) = 1 - p, or S(t) / S(s) = 1 - p,
# is S_u(t) = (T - pi) / (1 - pi) with T = 1 - p or (1 - p) S(s): eta
# reaches eta_of_failure(p_u), p_u = (1 - T) / (1 - pi), which moves with
# pi and S(s). No time has survival T <= pi: NA.
mixture_quantile <- function(object, Z, p, logs = NULL, gradient = TRUE) {
  link <- rp_link(object$scale)
  mp <- mixture_parts(object, Z, rep(0, nrow(Z)), gradient = gradient)
  pi <- mp$pi
  s <- if (!is.null(logs)) mixture_start(object, Z, logs, gradient)
  # 1 - T, accurate for small p.
  fail <- if (is.null(s)) p else -expm1(log1p(-p) - s$H)
  pu <- fail / (1 - pi)
  target <- ifelse(pu < 1, link$eta_of_failure(pmin(pu, 1)), NA_real_)
  dtarget <- 0
  if (gradient) {
    # d p_u = (-d T + p_u d pi) / (1 - pi), d T = -(1 - p) S(s) dH(s).
    dT <- if (is.null(s)) 0 else -(1 - fail) * s$G
    dpu <- (-dT + pu * mp$Gpi) / (1 - pi)
    dtarget <- dpu / link$dens(target)
  }
  eta_root(object, Z, target, dtarget, gradient)
}

# The cure model of a fit: the functions of its family that the cure types
# read (the family's `cure`: mixture_cure or nonmixture_cure).
cure_model <- function(object) rp_family_of(object)$cure

# The parts of the new cure types at covariate rows Z and log times logt:
# pi, S and their logs, and with `gradient` the gradients (m x p) of
# log pi and of log S; `flat` marks the rows of a non-mixture fit at or
# beyond the last knot, where S = pi exactly.
cure_parts <- function(object, Z, logt, gradient = TRUE) {
  cure_model(object)$parts(object, Z, logt, gradient)
}

mixture_cure_parts <- function(object, Z, logt, gradient) {
  mp <- mixture_parts(object, Z, logt, gradient = gradient)
  list(pi = mp$pi, log_pi = stats::plogis(mp$a, log.p = TRUE),
       S = mp$S, log_S = -mp$H, Su = mp$Su, log_Hu = mp$ev$L$logH,
       flat = rep(FALSE, length(logt)),
       dlog_pi = if (gradient) cure_gradient(object, mp$W * (1 - mp$pi)),
       dlog_S = if (gradient) -mp$GH, GSu = mp$GSu)
}

nonmixture_cure_parts <- function(object, Z, logt, gradient) {
  kmax <- object$knots[length(object$knots)]
  ev <- rp_evaluate(object, Z, logt)
  inf <- rp_evaluate(object, Z, rep(kmax, length(logt)))
  H <- exp(ev$eta)
  Hinf <- exp(inf$eta)
  flat <- logt >= kmax
  # S - pi = S (1 - exp(H - Hinf)) and 1 - pi, without cancellation.
  Su <- ifelse(flat, 0, exp(-H) * -expm1(H - Hinf) / -expm1(-Hinf))
  out <- list(pi = exp(-Hinf), log_pi = -Hinf, S = exp(-H), log_S = -H, Su = Su,
              log_Hu = log(-(-H + log(-expm1(H - Hinf)) - log(-expm1(-Hinf)))),
              flat = flat)
  if (gradient) {
    out$dlog_pi <- -inf$X * Hinf
    out$dlog_S <- -ev$X * H
    # dSu = (dS - (1 - Su) dpi) / (1 - pi)
    out$GSu <- (out$dlog_S * out$S - (1 - Su) * out$dlog_pi * out$pi) / (-expm1(-Hinf))
    out$GSu[flat, ] <- 0
  }
  out
}

# "cure": pi of each row, on the scale on which it is linear in the
# coefficients (logit for the mixture, log(-log) for the non-mixture model).
row_cure <- function(object, Z, gradient = TRUE) {
  cp <- cure_parts(object, Z, rep(object$knots[length(object$knots)], nrow(Z)),
                   gradient)
  G <- if (gradient) cp$dlog_pi * cp$pi
  trans <- cure_model(object)$link
  g <- if (trans == "logit") stats::qlogis(cp$log_pi, log.p = TRUE) else log(-cp$log_pi)
  list(fit = cp$pi, G = G, dlog = if (gradient) cp$dlog_pi, g = g, trans = trans)
}

# "surv_uncured": S_u(t) = (S(t) - pi) / (1 - pi); exactly 0 from the last
# knot on in a non-mixture model, where its interval is 0 too.
row_surv_uncured <- function(object, Z, logt, gradient = TRUE) {
  cp <- cure_parts(object, Z, logt, gradient)
  list(fit = cp$Su, G = if (gradient) cp$GSu, dlog = if (gradient) cp$GSu / cp$Su,
       g = cp$log_Hu, trans = "cloglog")
}

# "cure_conditional": pi / S(t), the probability of being cured given
# survival to t; 1 from the last knot on in a non-mixture model.
row_cure_conditional <- function(object, Z, logt, gradient = TRUE) {
  cp <- cure_parts(object, Z, logt, gradient)
  lr <- pmin(cp$log_pi - cp$log_S, 0)
  fit <- exp(lr)
  dlog <- if (gradient) cp$dlog_pi - cp$dlog_S
  if (gradient) dlog[cp$flat, ] <- 0
  list(fit = fit, G = if (gradient) dlog * fit, dlog = dlog,
       g = lr - log(-expm1(lr)), trans = "logit")
}

# "quantile_uncured": the time by which a fraction p of the uncured has
# died, S_u(t) = 1 - p. Mixture: eta = eta_of_failure(p). Non-mixture:
# S(t) = T = 1 - p (1 - pi), eta = log(-log T), a target that moves with pi.
row_quantile_uncured <- function(object, Z, p, gradient = TRUE) {
  cure_model(object)$quantile_uncured(object, Z, p, gradient)
}

mixture_quantile_uncured <- function(object, Z, p, gradient) {
  eta_root(object, Z, rp_link(object$scale)$eta_of_failure(p), 0, gradient)
}

nonmixture_quantile_uncured <- function(object, Z, p, gradient) {
  cp <- cure_parts(object, Z, rep(object$knots[length(object$knots)], nrow(Z)),
                   gradient)
  logT <- log1p(-p * (1 - cp$pi))
  target <- log(-logT)
  # d target = d T / (T log T), d T = p dpi.
  dtarget <- if (gradient) p * cp$dlog_pi * cp$pi / (exp(logT) * logT) else 0
  eta_root(object, Z, target, dtarget, gradient)
}

# The terms of all covariates of a fit: those of eta and, for a mixture
# model, those of the cure proportion (without the response).
model_terms <- function(object) {
  stats::delete.response(object$frame_terms %||% object$terms)
}

# The covariate columns of logit(pi) of a mixture fit (without the
# intercept) in a model frame that holds their variables; the covariate
# matrix Z of predictions carries them after those of eta.
cure_columns <- function(object, mf) {
  W <- stats::model.matrix(object$cure$terms, mf, contrasts.arg = object$cure$contrasts)
  W <- W[, attr(W, "assign") != 0L, drop = FALSE]
  expected <- object$basis$cure_covariates
  if (nrow(W) != nrow(mf) || !identical(as.character(colnames(W)), expected)) {
    stop(sprintf(paste0("The covariates of the cure proportion in `newdata` give ",
                        "the columns %s, but the model has %s."),
                 paste(colnames(W), collapse = ", "),
                 paste(expected, collapse = ", ")), call. = FALSE)
  }
  if (ncol(W)) colnames(W) <- paste0("cure:", colnames(W))
  W
}

# --- standardised estimates -------------------------------------------------------

# The uncured model of a mixture fit as a plain fit: its coefficients,
# design and scale, for grid_means().
uncured_model <- function(object) {
  b <- object$basis
  keep <- b$role != "cure"
  structure(list(coefficients = object$coefficients[keep],
                 basis = rp_basis(b$knots, b$tvc_knots, b$covariates,
                                  spline = b$spline %||% "rcs"),
                 scale = object$scale, knots = object$knots,
                 tvc_knots = object$tvc_knots), class = "rp_fit")
}

# grid_means() with non-negative weights v of any sum: the sums over rows
# of v_i S_i, v_i f_i, ... (all zero for weights that are all zero).
weighted_means <- function(object, Z, v, logt, density = FALSE, slope = FALSE,
                           gradient = TRUE) {
  total <- sum(v)
  k <- length(logt)
  p <- length(object$coefficients)
  if (!(total > 0)) {
    return(list(S = numeric(k), f = if (density) numeric(k),
                dS_du = if (slope) numeric(k), gS = if (gradient) matrix(0, p, k),
                gf = if (gradient && density) matrix(0, p, k)))
  }
  m <- grid_means(object, Z, v / total, logt, density = density, slope = slope,
                  gradient = gradient)
  lapply(m, function(x) x * total)
}

# grid_means() of a mixture fit: with weights w (summing to one) and the
# rows' cure proportions pi_i,
#   mean S = sum w pi + sum w (1 - pi) S_u,   mean f = sum w (1 - pi) f_u,
# so the uncured parts are grid_means() of the uncured model with the
# weights w (1 - pi), which also give the gradients in beta. The gradient
# in alpha is sum_i w_i pi_i (1 - pi_i) W_i (1 - S_u,i) for S and minus
# the same sum of f_u,i for f: one more average per column of W (two for a
# column with negative values, split into its positive and negative parts).
mixture_means <- function(object, Z, w, logt, density = FALSE, slope = FALSE,
                          gradient = TRUE) {
  role <- object$basis$role
  q <- length(object$basis$covariates)
  Zm <- Z[, seq_len(q), drop = FALSE]
  W <- cure_matrix(object, Z)
  pi <- stats::plogis(as.vector(W %*% object$coefficients[role == "cure"]))
  u <- uncured_model(object)
  m0 <- weighted_means(u, Zm, w * (1 - pi), logt, density, slope, gradient)
  out <- list(S = sum(w * pi) + m0$S)
  if (density) out$f <- m0$f
  if (slope) out$dS_du <- m0$dS_du
  if (!gradient) return(out)
  k <- length(logt)
  out$gS <- matrix(0, length(role), k)
  out$gS[role != "cure", ] <- m0$gS
  if (density) {
    out$gf <- matrix(0, length(role), k)
    out$gf[role != "cure", ] <- m0$gf
  }
  c1 <- w * pi * (1 - pi)
  rows <- which(role == "cure")
  for (j in seq_len(ncol(W))) {
    v <- c1 * W[, j]
    sums <- weighted_means(u, Zm, pmax(v, 0), logt, density, gradient = FALSE)
    if (any(v < 0)) {
      neg <- weighted_means(u, Zm, pmax(-v, 0), logt, density, gradient = FALSE)
      sums$S <- sums$S - neg$S
      if (density) sums$f <- sums$f - neg$f
    }
    out$gS[rows[j], ] <- sum(v) - sums$S
    if (density) out$gf[rows[j], ] <- -sums$f
  }
  out
}

# The standardised cure proportion, the weighted mean of the rows' pi, and
# its gradient (a vector). Non-mixture: the mean survival at the last knot,
# where every row's survival has reached its pi.
mean_cure <- function(object, Z, w, gradient) {
  cure_model(object)$mean_cure(object, Z, w, gradient)
}

nonmixture_mean_cure <- function(object, Z, w, gradient) {
  m <- grid_means(object, Z, w, object$knots[length(object$knots)], gradient = gradient)
  list(pi = m$S, G = if (gradient) m$gS[, 1L])
}

mixture_mean_cure <- function(object, Z, w, gradient) {
  role <- object$basis$role
  W <- cure_matrix(object, Z)
  pi <- stats::plogis(as.vector(W %*% object$coefficients[role == "cure"]))
  G <- NULL
  if (gradient) {
    G <- numeric(length(role))
    G[role == "cure"] <- crossprod(W, w * pi * (1 - pi))
  }
  list(pi = sum(w * pi), G = G)
}

# standardised() for mixture fits (every type) and for the types of cure
# models: the same functions of the mean survival, from mixture_means() or
# grid_means(), and of the mean cure proportion pi:
#   "cure"              pi,
#   "surv_uncured"      (S - pi) / (1 - pi), the survival of the uncured of
#                       the population (the mean of S_u weighted by 1 - pi),
#   "cure_conditional"  pi / S, the probability of cure given survival,
#   "quantile_uncured"  the time with S = pi + (1 - pi)(1 - p).
cure_standardised <- function(object, type, Z, w, times, p, gradient) {
  model <- cure_model(object)
  means <- function(logt, ...) model$means(object, Z, w, logt, ...)
  if (type %in% c("surv", "cumhaz", "density", "hazard", "rmst")) {
    return(mean_quantity(object, type, means, times, gradient))
  }
  kmax <- object$knots[length(object$knots)]
  # Times from the last knot on, where a non-mixture model is flat.
  flat <- if (model$flat && !is.null(times)) log(times) >= kmax else rep(FALSE, length(times))
  switch(type,
    quantile = mean_root(object, means, 1 - p, 0, gradient),
    cure = {
      cm <- mean_cure(object, Z, w, gradient)
      list(fit = rep(cm$pi, length(times)),
           G = if (gradient) matrix(cm$G, length(times), length(cm$G), byrow = TRUE))
    },
    surv_uncured = {
      m <- means(log(times), gradient = gradient)
      cm <- mean_cure(object, Z, w, gradient)
      fit <- ifelse(flat, 0, (m$S - cm$pi) / (1 - cm$pi))
      G <- if (gradient) (t(m$gS) - outer(1 - fit, cm$G)) / (1 - cm$pi)
      if (gradient) G[flat, ] <- 0
      list(fit = fit, G = G)
    },
    cure_conditional = {
      m <- means(log(times), gradient = gradient)
      cm <- mean_cure(object, Z, w, gradient)
      fit <- ifelse(flat, 1, pmin(cm$pi / m$S, 1))
      G <- if (gradient) fit * (rep(cm$G, each = length(times)) / cm$pi - t(m$gS) / m$S)
      if (gradient) G[flat, ] <- 0
      list(fit = fit, G = G)
    },
    quantile_uncured = {
      cm <- mean_cure(object, Z, w, gradient)
      # S = pi + (1 - pi)(1 - p) = 1 - p (1 - pi), whose gradient is p dpi.
      mean_root(object, means, 1 - p * (1 - cm$pi),
                if (gradient) outer(p, cm$G) else 0, gradient)
    })
}

# Times at which the mean survival falls to `target` (one per element),
# solved in log time by log_time_roots(); by the implicit-function theorem
# du/dtheta = -(dS/dtheta - dtarget) / (dS/du). `means(u, ...)` gives the
# mean survival; `dtarget` is the gradient of the target (m x p) or 0.
mean_root <- function(object, means, target, dtarget, gradient) {
  k <- object$knots
  m <- length(target)
  u <- log_time_roots(function(x, rows) target[rows] - means(x, gradient = FALSE)$S,
                      function(x, rows) -means(x, slope = TRUE, gradient = FALSE)$dS_du,
                      m, k[1L], k[length(k)])
  fit <- exp(u)
  G <- NULL
  if (gradient) {
    G <- matrix(NA_real_, m, length(object$coefficients))
    ok <- which(!is.na(u))
    if (length(ok)) {
      mm <- means(u[ok], slope = TRUE)
      dt <- if (is.matrix(dtarget)) dtarget[ok, , drop = FALSE] else 0
      G[ok, ] <- -(t(mm$gS) - dt) / mm$dS_du * fit[ok]
    }
  }
  list(fit = fit, G = G)
}

# Axis labels of the types of cure models (net survival with a background
# hazard).
cure_label <- function(type, relative = FALSE) {
  net <- if (isTRUE(relative)) "net " else ""
  switch(type,
    cure = "Cure proportion",
    surv_uncured = paste0(if (nzchar(net)) "Net s" else "S", "urvival of the uncured"),
    quantile_uncured = paste0("Survival time of the uncured",
                              if (nzchar(net)) " (net)" else ""),
    cure_conditional = "Probability of cure given survival",
    NULL)
}

# From the last knot on, the hazard and the density of a non-mixture cure
# model are 0 by construction (eta' = 0), with a gradient of 0 and so an
# interval of 0, where the formulas divide 0 by 0.
cure_flat <- function(object, type, logt, r) {
  if (!identical(object$basis$spline, "cure") || !type %in% c("hazard", "density")) {
    return(r)
  }
  flat <- logt >= object$knots[length(object$knots)]
  if (!any(flat)) return(r)
  r$fit[flat] <- 0
  r$g[flat] <- -Inf
  if (!is.null(r$G)) {
    r$G[flat, ] <- 0
    r$dlog[flat, ] <- 0
  }
  r
}

# --- plots and summaries ---------------------------------------------------------

# The level at which each curve of plot() levels off: the cure proportion
# of each row of Z, or given survival to `start`, pi / S(start). NULL for
# fits without a cure model.
cure_levels <- function(object, Z, start) {
  if (cure_type(object) == "none") return(NULL)
  n <- nrow(Z)
  if (start > 0) {
    predict_points(object, "cure_conditional", Z, seq_len(n), rep(start, n), NULL, 1)$fit
  } else {
    predict_points(object, "cure", Z, seq_len(n), rep(1, n), NULL, 1)$fit
  }
}

# The cure proportions as dashed lines in the colours of their curves.
draw_cure_levels <- function(pd, style) {
  if (is.null(pd$cure)) return(invisible())
  for (j in seq_along(pd$cure)) {
    graphics::segments(pd$start, pd$cure[j], max(pd$times), pd$cure[j],
                       col = style$col[j], lty = 2, lwd = 1.5)
  }
}

# The first line of print() and summary() of a cure fit.
cure_title <- function(x, kind) {
  sprintf("Royston-Parmar %s cure model%s", kind,
          if (isTRUE(x$relative)) " (relative survival)" else "")
}

# The cure proportion at the reference pattern of the fitted data (numeric
# covariates at their means, factors at their first level), with its
# confidence limits, for summary(); NULL for fits without a cure model, a
# note when the fit kept no model frame.
cure_summary <- function(object, conf.int) {
  if (cure_type(object) == "none") return(NULL)
  if (!length(attr(model_terms(object), "term.labels"))) {
    Z <- matrix(0, 1L, 0L)
    label <- "no covariates"
  } else if (is.null(object$model)) {
    return(list(note = paste0("(the fit kept no model frame: predict(type = ",
                              "\"cure\") gives the cure proportion of any pattern)")))
  } else {
    mf <- object$model
    ref <- reference_pattern(object, mf, covariate_columns(object, mf))
    mf1 <- ref$frame
    attr(mf1, "terms") <- attr(mf, "terms")
    Z <- covariate_matrix(object, stats::delete.response(object$terms), mf1)
    label <- ref$label
  }
  V <- if (!anyNA(object$var)) object$var
  r <- predict_points(object, "cure", Z, 1L, 1, V, level_quantile(conf.int))
  list(label = label, estimate = r$fit, lower = r$lower, upper = r$upper,
       level = conf.int, type = object$cure$type,
       explain = cure_model(object)$note(isTRUE(object$relative)))
}

print_cure_summary <- function(cs, digits) {
  if (is.null(cs)) return(invisible())
  if (!is.null(cs$note)) {
    cat("\nCure proportion ", cs$note, "\n", sep = "")
    return(invisible())
  }
  cat(sprintf("\nCure proportion at the reference pattern (%s): %s", cs$label,
              format(cs$estimate, digits = digits)))
  if (!is.null(cs$lower)) {
    cat(sprintf(" (%s%% CI %s to %s)", format(100 * cs$level),
                format(cs$lower, digits = digits), format(cs$upper, digits = digits)))
  }
  cat("\n", cs$explain, "\n", sep = "")
  invisible()
}

# The cure models of the mixture and non-mixture cure families (their field
# `cure`): the parts of the cure types at rows (cure_parts()), the scale on
# which pi is linear in the coefficients, the uncured's quantile, the
# standardised cure proportion and mean survival, whether survival is flat
# from the last knot on, and the note of summary().
mixture_cure <- function() {
  list(parts = mixture_cure_parts, link = "logit",
       quantile_uncured = mixture_quantile_uncured, mean_cure = mixture_mean_cure,
       means = mixture_means, flat = FALSE,
       note = function(relative) {
         paste("The cure:* coefficients are of logit(cure proportion); the others, and",
               "their ratios,\n  are of the uncured.")
       })
}

nonmixture_cure <- function() {
  list(parts = nonmixture_cure_parts, link = "cloglog",
       quantile_uncured = nonmixture_quantile_uncured, mean_cure = nonmixture_mean_cure,
       means = grid_means, flat = TRUE,
       note = function(relative) {
         sprintf("The spline is constant from the last knot on, where the %shazard is 0.",
                 if (relative) "excess " else "")
       })
}

# fitted_parts() of residuals() for a mixture fit: the uncured model's
# linear predictor, the mixture's cumulative hazard between entry and exit
# and the rows' score contributions from the mixture routine.
mixture_fitted_parts <- function(object, score) {
  rows <- fitted_data(object, need_time = FALSE, "residuals()")
  y <- surv_parts(object$y)
  logt <- log(y$stop)
  mp <- mixture_parts(object, rows$Z, logt, gradient = FALSE)
  logs <- ifelse(y$start > 0, log(y$start), -Inf)
  H0 <- mixture_start(object, rows$Z, logs, gradient = FALSE)$H
  out <- list(eta = mp$ev$eta, cumhaz = mp$H - H0, status = y$status,
              row_names = rows$row_names)
  if (score) {
    basis <- object$basis
    Zm <- rows$Z[, seq_along(basis$covariates), drop = FALSE]
    X <- rp_design(basis, logt, Zm, eta_only = TRUE)
    dX <- rp_design(basis, logt, Zm, deriv = TRUE, eta_only = TRUE)
    delayed <- y$start > 0
    X0 <- if (any(delayed)) {
      rp_design(basis, ifelse(delayed, logs, logt), Zm, eta_only = TRUE)
    } else matrix(0)
    n <- length(logt)
    bhazard <- if (is.null(object$bhazard)) numeric(n) else object$bhazard
    W <- cure_matrix(object, rows$Z)
    storage.mode(W) <- "double"
    out$score <- mixture_call(object$coefficients, X, dX, X0, W, as.double(y$start),
                              logt, as.double(y$status), scale_code(object$scale),
                              rep(1, n), as.double(bhazard), FALSE, TRUE)$scores
  }
  out
}

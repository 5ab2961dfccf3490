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
# formula of a mixture model.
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
  if (kind == "nonmixture" && scale != "hazard") {
    stop(sprintf(paste0("The non-mixture cure model (cure = TRUE) makes the log ",
                        "cumulative hazard constant beyond the last knot, so it ",
                        'needs scale = "hazard", not "%s"; the mixture cure ',
                        'model (cure = "mixture") takes any scale.'), scale),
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

# The default upper boundary knot of a non-mixture cure model without a
# background hazard: the hazard is zero from the last knot on, so every
# event must come before it; the largest exit time (NULL: the largest event
# time, as for other fits and as stpm2 places it, where an event has only
# its background hazard).
cure_upper_knot <- function(cure, relative, logt_max) {
  if (cure$kind == "nonmixture" && !relative) logt_max
}

# In a non-mixture cure model an event at or after the last knot has an
# excess hazard of zero, and so a likelihood only through its background
# hazard.
check_cure_events <- function(basis, logt, status, bhazard, weights) {
  kmax <- basis$knots[length(basis$knots)]
  late <- status > 0 & logt >= kmax & (is.null(weights) | weights > 0)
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
  } else {
    fit$cure <- list(type = "nonmixture")
  }
  fit
}

# The kind of cure model of a fit: "none", "nonmixture" or "mixture".
cure_type <- function(object) object$cure$type %||% "none"

is_mixture <- function(object) identical(object$cure$type, "mixture")

# --- the mixture likelihood and its fitter ---------------------------------------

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
#' survival that rises after entry at a row without such an event) adds the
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

# The objective of the mixture fitter in the conditioned coordinates, with
# the interface of fitter_objective() (the last evaluation kept, since the
# optimisers ask for the value and the gradient at one point separately).
mixture_objective <- function(X, dX, X0, W, entry, logt, event, code, weights,
                              bhazard, T) {
  calls <- 0L
  ext <- function(beta, hessian = FALSE, scores = FALSE) {
    calls <<- calls + 1L
    mixture_call(beta, X, dX, X0, W, entry, logt, event, code, weights, bhazard,
                 hessian, scores)
  }
  last_theta <- NULL
  last <- NULL
  eval_at <- function(theta, hessian = FALSE) {
    if (!identical(theta, last_theta) || (hessian && is.null(last$H))) {
      r <- ext(as.vector(T %*% theta), hessian)
      last_theta <<- theta
      last <<- list(value = r$value,
                    gradient = as.vector(crossprod(T, r$gradient)),
                    beta_gradient = r$gradient, penalised = r$penalised,
                    H = if (hessian) crossprod(T, r$hessian %*% T) else NULL)
    }
    last
  }
  list(eval = eval_at,
       fn = function(theta) eval_at(theta)$value,
       gr = function(theta) eval_at(theta)$gradient,
       negloglik = function(beta) ext(beta)$value,
       scores = function(beta) ext(beta, scores = TRUE)$scores,
       count = function() calls)
}

# The mixture model's fit to design matrices, as fitter_core() fits the
# others: Newton steps on the analytic Hessian in coordinates in which X
# and W are each orthonormal (their blocks conditioned separately, both
# having an intercept), the same fallback, variance, robust variance and
# convergence checks. Checked arguments as for fitter_core().
mixture_fitter <- function(X, dX, X0, W, entry, logt, event, scale, init, control,
                           weights = NULL, bhazard = NULL, cluster = NULL,
                           robust = FALSE) {
  code <- scale_code(scale)
  entry <- as.double(entry)
  logt <- as.double(logt)
  event <- as.double(event)
  n <- length(logt)
  cols <- c(colnames(X), paste0("cure:", colnames(W)))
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
  trans <- list(T = block(tX$T, tW$T), Tinv = block(tX$Tinv, tW$Tinv), sampled = FALSE)
  w <- if (is.null(weights)) rep(1, n) else weights
  bh <- if (is.null(bhazard)) numeric(n) else bhazard
  storage.mode(W) <- "double"
  obj <- mixture_objective(X, dX, X0, W, entry, logt, event, code, w, bh, trans$T)
  theta0 <- fitter_start(obj, trans, rank_starts(obj, trans, init))
  est <- rp_optimise(obj, theta0, control)
  beta <- stats::setNames(as.vector(trans$T %*% est$theta), cols)
  naive <- fit_variance(est, trans$T, cols)
  last <- obj$eval(est$theta)
  gradient <- last$beta_gradient
  n_undefined <- last$penalised
  infinite <- if (est$hessian_ok && n_undefined == 0L) {
    infinite_coefficients(obj$negloglik, beta, naive, est$value,
                          curvature_suspects(est, trans$T))
  } else character()
  rob <- if (robust) robust_variance(obj, beta, naive, cluster) else NULL
  loglik <- -est$value
  ev <- event > 0
  wlogt <- sum((if (is.null(weights)) event[ev] else weights[ev] * event[ev]) * logt[ev])
  list(coefficients = beta, var = if (robust) rob$var else naive,
       naive.var = naive, robust = robust,
       clusters = if (robust) rob$clusters else NULL,
       scores = if (robust) rob$scores else NULL,
       loglik = loglik, loglik_logtime = loglik + wlogt,
       gradient = stats::setNames(gradient, cols),
       evaluations = obj$count(),
       convergence = fit_convergence(est, n_undefined, infinite, gradient, control))
}

# Starting values of a mixture model: for each of a few cure proportions
# pi0, the uncured model's spline fitted to the cumulative hazard of the
# uncured that the marginal (Nelson-Aalen) survival S implies,
# -log((S - pi0) / (1 - pi0)), where it is defined; and the Weibull-type
# line on the same estimate. The mixture likelihood is not concave, and
# Newton steps from a poor start can stall where the Hessian is indefinite,
# so mixture_fitter() ranks these starts by their log-likelihood.
mixture_start_candidates <- function(basis, W, logt, logt0, event, scale,
                                     weights = NULL) {
  na <- marginal_cumhaz(logt, logt0, event, weights)
  p <- sum(basis$role != "cure")
  pw <- ncol(W)
  S <- exp(-na$H)
  at <- function(pi0, type) {
    uncured <- na
    uncured$H <- suppressWarnings(-log((S - pi0) / (1 - pi0)))
    c(spline_start(uncured, basis$knots, scale, p, type), stats::qlogis(pi0),
      numeric(pw - 1L))
  }
  pis <- c(0.05, 0.2, 0.4, 0.6, 0.8)
  structure(c(lapply(pis, at, type = "spline"), lapply(pis, at, type = "weibull")),
            rank = TRUE)
}

# The starts of `init` ordered by their log-likelihood (best first), when
# they are automatic starts that ask for it; undefined ones last.
rank_starts <- function(obj, trans, init) {
  if (!is.list(init) || !isTRUE(attr(init, "rank"))) return(init)
  value <- vapply(init, function(beta) {
    e <- obj$eval(as.vector(trans$Tinv %*% beta))
    if (e$penalised == 0 && is.finite(e$value)) e$value else Inf
  }, numeric(1))
  init[order(value)]
}

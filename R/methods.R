# Methods for fitted Royston-Parmar models. They read only the fitted object.

# Label of exp(coef) on each scale; NULL where it is not a ratio. In an
# excess-hazard model it is a ratio of excess hazards (or odds).
ratio_label <- function(scale, relative = FALSE) {
  label <- switch(scale, hazard = "hazard ratio", odds = "odds ratio", normal = NULL)
  if (isTRUE(relative) && !is.null(label)) paste("excess", label) else label
}

# The kind of model, for the first line of print() and summary().
model_title <- function(x) {
  own <- rp_family_of(x)$title
  if (!is.null(own)) return(own(x))
  if (isTRUE(x$relative)) {
    "Royston-Parmar excess-hazard (relative survival) model"
  } else "Royston-Parmar model"
}

# Which variance vcov() and the standard errors of summary() are.
variance_description <- function(x) {
  if (isTRUE(x$robust)) {
    sprintf("robust (sandwich over %d %s)", x$clusters,
            if (is.null(x$cluster)) "observations" else "clusters")
  } else "model-based (inverse of the observed information)"
}

# The note of an excess-hazard fit whose fitted excess hazard is negative
# at some events (NULL when there are none): a valid fit, since the
# likelihood needs only the total hazard to be positive at an event.
negative_excess_note <- function(convergence, events) {
  k <- convergence$negative_excess
  if (is.null(k) || k == 0L) return(NULL)
  sprintf("Note: the fitted excess hazard is negative at %s of %s events%s.",
          format(k, big.mark = ","), format(events, big.mark = ","),
          if (identical(convergence$undefined, 0L)) {
            " (the total hazard, expected plus excess, is positive at all of them)"
          } else "")
}

# What is wrong with the estimates of a fit, or NULL: the fit did not
# converge (its convergence message says how), or some estimates may be
# infinite. The methods that use the estimates say it again, once per call,
# through warn_fit_problem(); print() and summary() print it.
fit_problem <- function(object) {
  cv <- object$convergence
  if (is.null(cv)) return(NULL)
  if (!identical(cv$code, 0L)) {
    detail <- sub("^not converged \\((.*)\\)$", "\\1", cv$message)
    return(sprintf(paste0("the fit did not converge (%s): its estimates may not ",
                          "be at the maximum of the likelihood"), detail))
  }
  inf <- cv$infinite
  if (length(inf)) {
    many <- length(inf) > 1L
    return(sprintf(paste0("the estimate%s of %s may be infinite (the log-likelihood ",
                          "keeps rising along %s): %s standard error%s not meaningful"),
                   if (many) "s" else "", paste(inf, collapse = ", "),
                   if (many) "them" else "it", if (many) "their" else "its",
                   if (many) "s are" else " is"))
  }
  NULL
}

# The warning of a method that uses the estimates of a fit with a problem
# (see fit_problem()), naming the method: `what` is, say, "predict()". Its
# class lets a method that calls another muffle the second one.
warn_fit_problem <- function(object, what) {
  problem <- fit_problem(object)
  if (!is.null(problem)) {
    warning(warningCondition(sprintf("%s: %s.", what, problem),
                             class = "tavrel_fit_problem"))
  }
  invisible(problem)
}

# `expr` without the warnings of warn_fit_problem(), for a method that has
# given its own.
without_fit_problem <- function(expr) {
  withCallingHandlers(expr, tavrel_fit_problem = function(w) {
    invokeRestart("muffleWarning")
  })
}

scale_description <- function(scale) {
  switch(scale,
         hazard = "hazard (log cumulative hazard; proportional hazards)",
         odds = "odds (log cumulative odds; proportional odds)",
         normal = "normal (probit of the failure probability)")
}

#' Methods for fitted Royston-Parmar models
#'
#' Print, summarise and compare fits from [rp_fit()], and extract their
#' parts with the usual generics.
#'
#' `logLik()` gives the log-likelihood on the time scale, with attributes
#' `df` (the number of coefficients) and `nobs` (the number of observations),
#' so [stats::AIC()] and [stats::BIC()] work; `BIC()` uses the number of
#' observations, not the number of events, as `flexsurv` does. `summary()`
#' also reports the log-likelihood on the log-time scale, which adds the sum
#' of the log event times and is what Stata's `stpm2` prints.
#'
#' `summary()` shows exp(coef) with confidence intervals for the covariates
#' as hazard ratios (`scale = "hazard"`) or odds ratios (`scale = "odds"`);
#' on the `"normal"` scale exp(coef) is not a meaningful ratio and only the
#' coefficients are shown. A covariate with a time-varying effect has no
#' single ratio and is left out of that table.
#'
#' With case weights (`weights` of [rp_fit()]) the log-likelihood is the
#' weighted sum, and `nobs()`, the `nobs` attribute of `logLik()` and so
#' `BIC()` count the observations of positive weight, as for [stats::lm()].
#'
#' With `robust = TRUE` or clusters, `vcov()` and the standard errors of
#' `summary()` are the robust (sandwich) variance, and the model-based one,
#' the inverse of the observed information, is `$naive.var` of the fit;
#' `summary()` says which it shows.
#'
#' A fit with `bhazard` is an excess-hazard (relative survival) model:
#' `print()` and `summary()` say so, and exp(coef) is an excess hazard ratio
#' (excess odds ratio on the `"odds"` scale), a ratio of the hazards in
#' excess of the expected (population) hazard. When the fitted excess hazard
#' is negative at some events (which the likelihood allows where the total
#' hazard is positive, see [rp_fit()]), both say at how many.
#'
#' A fit with a `frailty()` term counts its variance among the parameters
#' of `logLik()` (so `AIC()`, `BIC()` and `anova()` do), and `print()` and
#' `summary()` show the variance with the likelihood-ratio test against the
#' model without frailty, whose p-value is from the 50:50 mixture of
#' \eqn{\chi^2_0} and \eqn{\chi^2_1} that a variance on the boundary
#' calls for; `anova()` of the two fits does the same (and says so in a
#' note), with the mixture of \eqn{\chi^2_{k-1}} and \eqn{\chi^2_k} when the
#' fit with frailty has \eqn{k > 1} more parameters. For an interval-censored
#' response they show the numbers of exact, interval-, left- and
#' right-censored rows.
#'
#' A fit that did not converge, or whose estimates may be infinite (a
#' covariate category without events), warns when it is fitted, and
#' `print()` and `summary()` say so. The methods that use its estimates say
#' it again, with a warning that names the method and the problem, once per
#' call: [predict.rp_fit()] (and so the registry measures), [rp_standardise()],
#' [rp_contrast()], [plot.rp_fit()], `autoplot()`, `tidy()`, `augment()` and
#' the functions of marginaleffects; `glance()` has it in its column
#' `converged`.
#'
#' `anova()` compares nested fits of the same data by likelihood-ratio tests,
#' in increasing order of the number of parameters. Fits of different
#' observations, case weights or background hazards are refused, with a
#' message that says which differ. Fits that cannot be nested (on different
#' scales, with frailties of different distributions, or of different kinds
#' of cure model) are compared with a warning that says so. The lines above
#' the table show each model: its formula with the `frailty()` term, the
#' scale, the spline df, the time-varying effects and the cure model with
#' its `cure_formula`. It cannot check that
#' the fits are nested (a spline with more knots nests one with fewer only
#' when the knots are nested or the smaller model is the `df = 1` one): that
#' is up to the user.
#'
#' @param object,x A fit from [rp_fit()] (or its summary for the print
#'   method).
#' @param formula A fit from [rp_fit()] (`formula()` and `model.frame()`
#'   name their first argument so).
#' @param conf.int Confidence level of the intervals of the ratios in
#'   `summary()`; default 0.95.
#' @param digits Significant digits to print.
#' @param signif.stars Whether to show significance stars, as
#'   [stats::printCoefmat()].
#' @param ... Further fits for `anova()`; arguments of [rp_fit()] to change for
#'   `update()`; arguments of [stats::model.frame()]
#'   (such as `data`) for `model.frame()`; unused otherwise.
#' @return `print()` methods return their argument invisibly. `summary()`
#'   returns an object of class `"summary.rp_fit"` with `coefficients` (a
#'   matrix of estimates, standard errors, z values and p-values), `ratios`
#'   (exp(coef) with confidence limits, or `NULL`), `loglik`,
#'   `loglik_logtime`, `aic`, `bic`, the knots and the convergence
#'   information. `vcov()` returns the variance matrix, `logLik()` an
#'   object of class `"logLik"`, `nobs()` the number of observations,
#'   `anova()` an `"anova"` table, `update()` the fit of the updated call
#'   (or the call, with `evaluate = FALSE`), `formula()` the model formula and
#'   `model.frame()` the model frame kept with the fit (see `model` in
#'   [rp_fit()]); for a fit without one, the same frame rebuilt from the
#'   data of the call (with the columns `(weights)`, `(bhazard)`, `(entry)`,
#'   `(cluster)` and those of `rmap` that the fit had); with arguments such
#'   as `data`, the frame of the model's variables in those.
#' @examples
#' library(survival)
#' fit1 <- rp_fit(Surv(time, status) ~ age, data = lung, df = 1, threads = 1)
#' fit3 <- update(fit1, . ~ . + sex, df = 3)
#' summary(fit3)
#' coef(fit3)
#' confint(fit3)
#' c(AIC = AIC(fit3), BIC = BIC(fit3), nobs = nobs(fit3))
#' anova(fit1, fit3)
#' @name rp_fit-methods
#' @importFrom stats anova formula logLik model.frame nobs update vcov
NULL

#' @rdname rp_fit-methods
#' @export
print.rp_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(model_title(x), "on the", x$scale, "scale, spline df =", x$df, "\n")
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("\nCoefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L,
                quote = FALSE)
  cat(sprintf("\nn = %d, events = %s, log-likelihood = %s (df = %d)\n",
              x$n, format(x$events), format(x$loglik, digits = digits + 3L),
              attr(stats::logLik(x), "df")))
  if (!is.null(x$weights)) cat("Fitted with case weights\n")
  if (!is.null(note <- life_table_note(x))) cat(note, "\n", sep = "")
  if (!is.null(x$interval)) cat(interval_description(x$interval), "\n", sep = "")
  if (!is.null(x$frailty)) cat(frailty_lines(x$frailty, digits), sep = "\n")
  if (isTRUE(x$robust)) cat("Standard errors: ", variance_description(x), "\n", sep = "")
  if (length(x$na.action)) cat("(", stats::naprint(x$na.action), ")\n", sep = "")
  if (x$convergence$code != 0L || length(x$convergence$infinite)) {
    cat("Warning: ", x$convergence$message, "\n", sep = "")
  }
  note <- negative_excess_note(x$convergence, x$events)
  if (!is.null(note)) cat(note, "\n", sep = "")
  invisible(x)
}

#' @rdname rp_fit-methods
#' @export
summary.rp_fit <- function(object, conf.int = 0.95, ...) {
  check_level(conf.int, "conf.int")
  beta <- object$coefficients
  se <- sqrt(diag(object$var))
  z <- beta / se
  coefs <- cbind(Estimate = beta, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  label <- ratio_label(object$scale, object$relative)
  tvc_main <- basis_tvc(object$basis)
  ratio_cols <- setdiff(basis_columns(object$basis, "covariate"), tvc_main)
  ratios <- NULL
  if (!is.null(label) && length(ratio_cols)) {
    q <- stats::qnorm((1 + conf.int) / 2)
    b <- beta[ratio_cols]
    s <- se[ratio_cols]
    ratios <- cbind(exp(b), exp(b - q * s), exp(b + q * s))
    pct <- format(100 * conf.int, trim = TRUE)
    colnames(ratios) <- c(label, paste0("lower ", pct, "%"), paste0("upper ", pct, "%"))
    rownames(ratios) <- ratio_cols
  }
  ll <- stats::logLik(object)
  structure(list(
    call = object$call, scale = object$scale, df = object$df,
    title = model_title(object), relative = isTRUE(object$relative),
    variance = variance_description(object),
    weights = if (is.null(object$weights)) NULL else sum(object$weights),
    n = object$n, events = object$events, coefficients = coefs,
    ratios = ratios, ratio_label = label, tvc_main = tvc_main,
    loglik = object$loglik, loglik_logtime = object$loglik_logtime,
    npar = attr(ll, "df"), aic = stats::AIC(ll), bic = stats::BIC(ll),
    knots = object$knots, tvc_knots = object$tvc_knots,
    convergence = object$convergence, na.action = object$na.action,
    life_table = life_table_note(object),
    interval = object$interval, frailty = object$frailty,
    cure = cure_summary(object, conf.int)),
    class = "summary.rp_fit")
}

#' @rdname rp_fit-methods
#' @export
print.summary.rp_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"),
                                 ...) {
  cat(if (is.null(x$title)) "Royston-Parmar model" else x$title, "\n", sep = "")
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("\nScale: ", scale_description(x$scale), "\n", sep = "")
  if (isTRUE(x$relative)) {
    cat("Relative survival: the model is of the hazard in excess of the expected",
        "hazard `bhazard`;\n  predictions are of net survival and the excess hazard\n")
  }
  if (!is.null(x$life_table)) cat(x$life_table, "\n", sep = "")
  cat(sprintf("Spline: df = %d; knots at log time %s (time %s)\n", x$df,
              paste(signif(x$knots, digits), collapse = ", "),
              paste(signif(exp(x$knots), digits), collapse = ", ")))
  for (v in names(x$tvc_knots)) {
    cat(sprintf("Time-varying effect of %s: knots at log time %s\n", v,
                paste(signif(x$tvc_knots[[v]], digits), collapse = ", ")))
  }
  cat(sprintf("n = %d, events = %s", x$n, format(x$events)))
  if (length(x$na.action)) cat(" (", stats::naprint(x$na.action), ")", sep = "")
  if (!is.null(x$weights)) {
    cat(sprintf("; case weights summing to %s", format(x$weights, digits = digits)))
  }
  if (!is.null(x$interval)) cat("\n", interval_description(x$interval), sep = "")
  cat("\nStandard errors: ", x$variance, "\n", sep = "")
  if (!is.null(x$frailty)) cat(frailty_lines(x$frailty, digits), sep = "\n")
  cat("\nCoefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits,
                      signif.stars = signif.stars, na.print = "NA", ...)
  if (!is.null(x$ratios)) {
    cat("\n")
    print(x$ratios, digits = digits)
  } else if (is.null(x$ratio_label)) {
    cat("\nOn the normal scale exp(coef) is not a ratio of hazards or odds;",
        "the coefficients shift the probit of the failure probability.\n")
  }
  if (length(x$tvc_main) && !is.null(x$ratio_label)) {
    cat("(", paste(x$tvc_main, collapse = ", "),
        if (length(x$tvc_main) == 1L) " has" else " have",
        " a time-varying effect: no single ratio)\n", sep = "")
  }
  cat(sprintf("\nLog-likelihood: %s on the time scale, %s on the log-time scale (df = %d)\n",
              format(x$loglik, digits = digits + 4L),
              format(x$loglik_logtime, digits = digits + 4L), x$npar))
  cat(sprintf("AIC = %s, BIC = %s (BIC with n = %d)\n",
              format(x$aic, digits = digits + 4L), format(x$bic, digits = digits + 4L),
              x$n))
  print_cure_summary(x$cure, digits)
  if (x$convergence$code != 0L || length(x$convergence$infinite)) {
    cat("Warning: ", x$convergence$message, "\n", sep = "")
  }
  note <- negative_excess_note(x$convergence, x$events)
  if (!is.null(note)) cat(note, "\n", sep = "")
  invisible(x)
}

#' @rdname rp_fit-methods
#' @export
vcov.rp_fit <- function(object, ...) object$var

#' @rdname rp_fit-methods
#' @export
logLik.rp_fit <- function(object, ...) {
  # A frailty adds its variance to the estimated parameters.
  structure(object$loglik, df = length(object$coefficients) + !is.null(object$frailty),
            nobs = object$n, class = "logLik")
}

#' @rdname rp_fit-methods
#' @export
nobs.rp_fit <- function(object, ...) object$n

#' @rdname rp_fit-methods
#' @export
formula.rp_fit <- function(x, ...) x$formula

#' @rdname rp_fit-methods
#' @param formula. For `update()`: changes to the formula, as in
#'   [stats::update.formula()]; they apply to the formula of the call, with
#'   its `frailty()` and `cluster()` terms.
#' @param evaluate For `update()`: if `FALSE`, the updated call instead of
#'   the fit.
#' @export
update.rp_fit <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) {
    stop("The fit has no call to update.", call. = FALSE)
  }
  if (!missing(formula.)) {
    # formula() is the model formula without the frailty() and cluster()
    # terms, which stats::update() would drop: update the formula as
    # written in the call instead.
    written <- tryCatch(eval(call$formula, environment(object$formula)),
                        error = function(e) NULL)
    if (!inherits(written, "formula")) written <- stats::formula(object)
    call$formula <- stats::update.formula(written, formula.)
  }
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras)) {
    existing <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  }
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname rp_fit-methods
#' @export
model.frame.rp_fit <- function(formula, ...) {
  dots <- list(...)
  # As for lm(): the kept frame, unless arguments ask for another.
  if (!length(dots) && !is.null(formula$model)) return(formula$model)
  if (!length(dots)) {
    return(fit_frame_again(formula, environment(formula$terms) %||% parent.frame()))
  }
  fcall <- formula$call
  fcall <- fcall[c(1L, match(c("formula", "data", "subset", "na.action"),
                             names(fcall), 0L))]
  fcall[[1L]] <- quote(stats::model.frame)
  fcall$formula <- formula$terms
  fcall$drop.unused.levels <- TRUE
  fcall$xlev <- formula$xlevels
  fcall[names(dots)] <- dots
  env <- environment(formula$terms)
  if (is.null(env)) env <- parent.frame()
  eval(fcall, env)
}

# The model frame of a fit made with `model = FALSE`, rebuilt from its call
# (evaluated in `env`) as rp_fit() builds it: with the columns of the
# weights, background hazard, entry times, clusters, frailty and life-table
# variables, the frailty() and cure parts, and the same missing values
# left out, so that it is the frame that `model = TRUE` keeps.
fit_frame_again <- function(object, env) {
  call <- object$call
  f <- eval(call$formula, env)
  fr <- frailty_term(f)
  cluster_term <- check_specials(if (is.null(fr)) f else fr$formula)
  cure <- check_cure(if (is.null(call$cure)) FALSE else eval(call$cure, env),
                     if (!is.null(call$cure_formula)) eval(call$cure_formula, env),
                     object$scale)
  na_action <- if (is.null(call$na.action)) getOption("na.action") else
    eval(call$na.action, env)
  rp_model_frame(call, f, fr, cure, na_action, env, cluster_term, object$rmap)$mf
}

# What makes the likelihood of fit `f` (argument i of anova()) one of other
# data than that of `ref` (argument 1), or NULL: the observations (response,
# rows, missing values), the case weights or the background hazard (for
# interval-censored data the life table). Weights of 1 are no weights, and
# a background hazard of 0 none.
fit_data_difference <- function(f, ref, i) {
  same <- function(a, b) isTRUE(all.equal(a, b, check.attributes = FALSE))
  # nobs() differs only by weights of zero, which the weights below report.
  if (nrow(f$y) != nrow(ref$y) || !same(unclass(f$y), unclass(ref$y))) {
    return(sprintf(paste0("fit %d and fit 1 are of different observations (the ",
                          "response, the rows or the handling of missing values)"), i))
  }
  n <- nrow(f$y)
  w <- lapply(list(f, ref), function(x) if (is.null(x$weights)) rep(1, n) else x$weights)
  if (!same(w[[1L]], w[[2L]])) {
    has <- !vapply(list(f, ref), function(x) is.null(x$weights), logical(1))
    return(if (has[1L] != has[2L]) {
      sprintf("fit %d has case weights and fit %d has none", c(i, 1L)[has][1L],
              c(i, 1L)[!has][1L])
    } else sprintf("fit %d and fit 1 have different case weights", i))
  }
  bh <- lapply(list(f, ref), function(x) if (is.null(x$bhazard)) numeric(n) else x$bhazard)
  if (!same(bh[[1L]], bh[[2L]])) {
    has <- vapply(bh, function(b) any(b > 0), logical(1))
    return(if (has[1L] != has[2L]) {
      sprintf(paste0("fit %d is an excess-hazard model (with a background ",
                     "hazard, `bhazard`) and fit %d is not"), c(i, 1L)[has][1L],
              c(i, 1L)[!has][1L])
    } else sprintf("fit %d and fit 1 have different background hazards (`bhazard`)", i))
  }
  # Interval-censored rows take the expected survival between the ends of
  # their intervals from the life table, which `bhazard` (the hazard at
  # the exact events) does not show.
  if (!is.null(f$interval) || !is.null(ref$interval)) {
    tables <- lapply(list(f, ref), function(x) {
      list(x$ratetable, x$rmap_data, x$ratetable_scale)
    })
    if (!same(tables[[1L]], tables[[2L]])) {
      return(sprintf(paste0("fit %d and fit 1 take the expected survival of their ",
                            "intervals from different life tables (or only one from ",
                            "a table)"), i))
    }
  }
  NULL
}

#' @rdname rp_fit-methods
#' @export
anova.rp_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) {
    stop("anova() needs at least two fits from rp_fit() to compare.", call. = FALSE)
  }
  if (!all(vapply(fits, inherits, logical(1), what = "rp_fit"))) {
    stop("Every argument of anova() must be a fit from rp_fit().", call. = FALSE)
  }
  for (i in seq_along(fits)[-1L]) {
    differs <- fit_data_difference(fits[[i]], object, i)
    if (!is.null(differs)) {
      stop(sprintf(paste0("The fits in anova() must be of the same data, ",
                          "but %s, so their log-likelihoods are not comparable."),
                   differs), call. = FALSE)
    }
  }
  if (length(unique(vapply(fits, `[[`, "", "scale"))) > 1L) {
    warning(paste0("The fits in anova() are on different scales, so they are ",
                   "not nested and the likelihood-ratio tests are not valid; ",
                   "compare them by AIC() instead."), call. = FALSE)
  }
  not_nested <- non_nested_kinds(fits)
  if (!is.null(not_nested)) {
    warning(sprintf(paste0("The fits in anova() %s, so they are not nested and ",
                           "the likelihood-ratio tests are not valid; compare ",
                           "them by AIC() instead."), not_nested), call. = FALSE)
  }
  npar <- vapply(fits, function(f) as.integer(attr(stats::logLik(f), "df")), integer(1))
  ord <- order(npar)
  fits <- fits[ord]
  npar <- npar[ord]
  ll <- vapply(fits, `[[`, numeric(1), "loglik")
  chisq <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(npar))
  p <- ifelse(ddf > 0, stats::pchisq(chisq, ddf, lower.tail = FALSE), NA)
  # A frailty added to a fit without one: its variance is 0 under the null,
  # on the boundary, where the statistic follows the 50:50 mixture of
  # chi-squared(Df - 1) and chi-squared(Df) (Self and Liang 1987); with
  # Df = 1 that halves the p-value, as the fit's own test against no frailty.
  has_frailty <- vapply(fits, function(f) !is.null(f$frailty), logical(1))
  boundary <- c(FALSE, !has_frailty[-length(fits)] & has_frailty[-1L]) & ddf > 0
  boundary[is.na(boundary)] <- FALSE
  p[boundary] <- boundary_pvalue(chisq[boundary], ddf[boundary])
  tab <- data.frame(npar = npar, logLik = ll, AIC = -2 * ll + 2 * npar,
                    Chisq = chisq, Df = ddf, `Pr(>Chisq)` = p,
                    check.names = FALSE)
  rownames(tab) <- paste("Model", seq_along(fits))
  models <- vapply(seq_along(fits), function(i) {
    sprintf("Model %d: %s", i, model_line(fits[[i]]))
  }, character(1))
  note <- if (any(boundary)) {
    sprintf(paste0("Model %s adds a frailty variance, which is 0 (on the boundary) ",
                   "under the null: %s p-value is from the 50:50 mixture of ",
                   "chi-squared(Df - 1) and chi-squared(Df)\n"),
            paste(which(boundary), collapse = ", "),
            if (sum(boundary) > 1L) "their" else "its")
  }
  structure(tab, heading = c("Likelihood-ratio tests of Royston-Parmar models\n",
                             paste0(paste(models, collapse = "\n"), "\n"), note),
            class = c("anova", "data.frame"))
}

# P(X >= stat) for the 50:50 mixture of chi-squared(df - 1) and
# chi-squared(df), chi-squared(0) being the point mass at 0: 1 for a
# statistic of 0 or less.
boundary_pvalue <- function(stat, df) {
  p <- 0.5 * stats::pchisq(stat, df, lower.tail = FALSE) +
    0.5 * ifelse(df > 1, stats::pchisq(stat, pmax(df - 1, 1), lower.tail = FALSE), 0)
  ifelse(stat > 0, p, 1)
}

# What makes fits of different kinds not nested, or NULL: frailties of
# different distributions, or cure models of different kinds (a fit with a
# cure proportion does not reduce to one without in the interior of its
# parameter space, nor a mixture to a non-mixture cure model).
non_nested_kinds <- function(fits) {
  dist <- unique(unlist(lapply(fits, function(f) f$frailty$distribution)))
  if (length(dist) > 1L) {
    return(sprintf("have frailties of different distributions (%s)",
                   paste(dist, collapse = " and ")))
  }
  kinds <- unique(vapply(fits, function(f) rp_family_of(f)$kind_label, ""))
  if (length(kinds) > 1L) {
    return(sprintf("are of different kinds (%s)", paste(kinds, collapse = " and ")))
  }
  NULL
}

# The line of anova() that says what model a fit is: its formula with what
# its family adds to it (the frailty() term), the scale, the spline df, the
# time-varying effects and what its family adds at the end (the cure model
# with the formula of its cure proportion).
model_line <- function(f) {
  form <- paste(deparse(f$formula, width.cutoff = 500L), collapse = " ")
  line <- rp_family_of(f)$anova_line
  parts <- if (!is.null(line)) line(f)
  sprintf("%s%s, scale = %s, df = %d%s%s", form, parts$term %||% "", f$scale, f$df,
          if (length(f$tvc_knots)) {
            paste0(", tvc = ", paste(names(f$tvc_knots), collapse = ", "))
          } else "", parts$kind %||% "")
}

# The parts of the line of model_line() of the frailty and cure families.
frailty_anova_line <- function(f) {
  call_formula <- f$call$formula
  term <- if (is.call(call_formula) && identical(call_formula[[1L]], as.name("~"))) {
    frailty_term_text(call_formula)
  }
  list(term = paste0(" + ", term %||% "frailty(...)", ", ", f$frailty$distribution,
                     " frailty"))
}

mixture_anova_line <- function(f) {
  list(kind = paste0(", mixture cure, cure_formula = ",
                     paste(deparse(f$cure$formula %||% ~1, width.cutoff = 500L),
                           collapse = " ")))
}

# The frailty() term of a formula as written, or NULL.
frailty_term_text <- function(formula) {
  found <- NULL
  walk <- function(e) {
    if (!is.null(found) || !is.call(e)) return(invisible())
    if (frailty_call_name(e) != "") {
      found <<- paste(deparse(e, width.cutoff = 500L), collapse = " ")
      return(invisible())
    }
    for (a in as.list(e)[-1L]) walk(a)
  }
  walk(formula[[length(formula)]])
  found
}

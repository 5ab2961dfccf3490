# Model families: each kind of model rp_fit() fits is a list of functions
# and constants, as survival's survreg.distributions and stats' family
# objects are, which one driver (rp_fit()) and the methods call without
# knowing which kind they have.
#
# What a family supplies (rp_family() fills the defaults):
#   name       its name, recorded in a fit as `$family`;
#   claims     function(kind): whether it fits a call of this kind, a list
#              of `cure` ("none", "nonmixture", "mixture"), `frailty` and
#              `interval` (flags). The first family of the registry that
#              claims a call fits it, so a family may claim a kind it then
#              refuses with a message (the frailty family claims every call
#              with a frailty() term, and refuses an interval response);
#   accepts    what it combines with: `scales`, `cure` (the kinds), and the
#              flags `frailty`, `interval`, `bhazard`, `ratetable`,
#              `cluster`, `robust`; `weights`, the rule for case weights
#              ("any", or "cluster": equal within a frailty's cluster,
#              which `check` applies once it is given the data);
#   messages   for each option it refuses, function(opts) giving the
#              message, which names both parts; a generic one otherwise;
#   check      function(opts): refuses the first option of the call that
#              `accepts` does not allow (built from `accepts` and
#              `messages`; the one place where combinations are refused),
#              and, given the `weights` and `frailty_id` of the data,
#              weights that break its rule;
#   matrices   TRUE when its steps take design matrices built in R (the
#              entry times then a vector, the covariates a matrix); FALSE
#              for the design of fit_design(), which may be built row by row;
#   spline     the spline of its baseline and time-varying effects, which
#              the knots follow (fit_basis()): "rcs" (restricted cubic
#              splines), or "cure" (cure_basis(): constant in log time from
#              the last knot on, one column per interior knot, the last knot
#              at the largest time without a background hazard);
#   start      function(fd): the automatic starting values (a list of
#              candidates, or NULL for those of `starts`), from the fit data
#              `fd` that rp_fit() assembles: the design descriptor `basis`,
#              `logt`, the response `resp` (start, stop, status, ...), the
#              covariates `Z`, `delayed`, the checked `cure` (with W for a
#              mixture) and `frailty` term, `frailty_id`, `scale`,
#              `control`, `weights`, `bhazard`, `cluster`, `robust`, the life
#              table's `background` (interval data) and the `progress` bar;
#   design     function(fd): its design (a list of matrices);
#   and the steps of its fit, which the driver's fit_steps() (fitter.R)
#   runs: prepare -> objective -> starts -> rp_optimise() -> after ->
#   fit_result(), with infinite and finish inside the tail:
#   prepare    function(design, init, fd): its problem, a list with the
#              data in the layout of its routine and what the driver and
#              the tail read: `T` and `Tinv` (the conditioning, beta =
#              T theta), `cols` (the parameters' names), `bounds` (NULL, or
#              the constraints of rp_optimise()), `weights`, `cluster` and
#              `robust` (the robust variance), `wlogt` (the weighted sum of
#              the log event times), `negative` (NULL, or function(beta):
#              the events of non-positive excess hazard), `keep` (the
#              parameters that are coefficients; NULL: all),
#              `evaluations` (those made by fits inside prepare) and
#              `scores` (FALSE when its routine gives no row scores); the
#              driver adds `control` and `progress`. Fits that the family
#              needs first (the frailty family's model without frailty)
#              are made here;
#   objective  function(prob): its likelihood in beta, function(beta,
#              hessian, scores) returning the value, gradient, Hessian, row
#              scores and count of penalised rows from its registered
#              routine, of which the driver makes the objective in the
#              conditioned coordinates (conditioned_objective());
#   starts     function(obj, prob, init): theta of the first Newton step,
#              from `init` (the candidates of `start`, those given, or NULL
#              for the family's own) and the family's own refinements (the
#              ordinary family's fit to a sample of rows, the mixture
#              family's ranking); NULL for no optimisation (the frailty
#              family's variance at the boundary). The default is
#              fitter_start() of `init`;
#   after      function(obj, est, theta0, prob): the optimum the tail reads,
#              from rp_optimise()'s result `est` (NULL when `starts` gave
#              none): the ordinary family's restart from the model without
#              time-varying effects; NULL when the estimate lies on the
#              boundary of the parameter space, where the fit is
#              `boundary`'s. The default is `est`;
#   boundary   function(prob): the fit on the boundary (the frailty
#              family's: the model without frailty);
#   infinite   function(opt, est, prob): the coefficients that may be
#              infinite, from optimum()'s reading `opt` (the default, its
#              own; the interval family adds the limit of a survival curve
#              that steps from 1 to 0);
#   finish     function(fit, opt, prob): its part of the tail's result
#              (the frailty record, the interval family's narrow
#              intervals);
#   complete   function(fit, fd): its part of the fitted object;
#   title      function(fit): the first line of print() and summary(), or
#              NULL for the ordinary one;
#   kind_label the words for its kind of model in anova(), which warns that
#              fits of different kinds are not nested ("no cure", the
#              default: a fit with a cure proportion does not reduce to one
#              without in the interior of its parameter space, nor a
#              mixture to a non-mixture cure model);
#   anova_line function(fit): what anova()'s line of a model adds to its
#              formula (`term`: the frailty() term) and at its end
#              (`kind`: the cure model), or NULL for nothing;
#   cure       for a family with a cure proportion, its cure model: the
#              functions that the cure types of predictions, standardised
#              estimates and summary() read (cure.R: mixture_cure(),
#              nonmixture_cure()); NULL for none;
#   net        the description of its net survival for the registry
#              measures (measure-family.R);
#   and, for predictions of fits whose survival is not the link function of
#   one linear predictor, `pointwise`, `rmst`, `quantile` (evaluate.R:
#   row_pointwise(), row_rmst(), row_quantile(), with their arguments),
#   `fitted_parts` and `scores` (the rows' score contributions, for the
#   "score" and "dfbeta" residuals; residuals.R), `covariates` (the extra
#   columns of the covariate matrix, newdata.R) and `standardised`
#   (standardise.R; its NULL for a type leaves that type to the ordinary
#   means); NULL for the ordinary evaluation.
#
# The driver, rp_fit(): the family from `cure` and the frailty() term
# (fit_family(), which checks the options), the model frame, the family
# again when the response is interval-censored, the case columns and the
# knots, then fd <- the fit data, fam$start(fd) (or `init`),
# fam$design(fd), fit_steps(fam, design, init, fd), rp_fit_object() and
# fam$complete(fit, fd); `$family` records the family's name, and
# rp_family_of() gives the methods the family of a fit. rp_fitter() runs
# the same fit_steps() of the ordinary, interval and frailty families on
# the matrices it is given (fit data without a design descriptor `basis`).
# Every objective is a conditioned_objective() of a routine's likelihood,
# every optimisation rp_optimise() (Newton steps with the quasi-Newton
# fallback), every tail fit_result().
#
# A new family is one file, R/family-<name>.R, with a function
# family_<name>() that returns rp_family(...), its name in `family_names`
# below (before the families whose calls it takes over), and one
# registered routine for its likelihood (a wrapper in R that calls it, and
# the `objective` that gives it in beta); its steps are hooks, not a
# fitter of its own.

# The families in the order in which they are asked to claim a call: the
# ordinary family, last, claims every call.
family_names <- c("frailty", "interval", "mixture", "nonmixture", "ordinary")

# The options of a call that a family checks, with the values that every
# family accepts.
family_options <- list(scale = "hazard", cure = "none", frailty = FALSE,
                       interval = FALSE, bhazard = FALSE, ratetable = FALSE,
                       cluster = FALSE, robust = FALSE)

rp_family <- function(name, claims, accepts = list(), messages = list(),
                      matrices = FALSE, spline = "rcs", start = function(fd) NULL,
                      design, prepare,
                      objective, starts = family_starts, after = family_after,
                      boundary = family_boundary, infinite = family_infinite,
                      finish = family_finish, complete = function(fit, fd) fit,
                      net = link_family, pointwise = NULL, rmst = NULL, quantile = NULL,
                      fitted_parts = NULL, covariates = NULL, standardised = NULL,
                      scores = NULL, title = NULL, kind_label = "no cure",
                      anova_line = NULL, cure = NULL) {
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    stop(sprintf("A family's `name` must be one string, not %s.", describe(name)),
         call. = FALSE)
  }
  steps <- list(claims = claims, start = start, design = design, prepare = prepare,
                objective = objective, starts = starts, after = after,
                boundary = boundary, infinite = infinite, finish = finish,
                complete = complete)
  bad <- names(steps)[!vapply(steps, is.function, logical(1))]
  if (length(bad)) {
    stop(sprintf("The family \"%s\" needs `%s` as a function.", name, bad[1L]),
         call. = FALSE)
  }
  unknown <- setdiff(names(accepts), c("scales", names(family_options)[-1L], "weights"))
  if (length(unknown)) {
    stop(sprintf("The family \"%s\" names an unknown option in `accepts`: %s.", name,
                 unknown[1L]), call. = FALSE)
  }
  accepts <- utils::modifyList(list(scales = scale_names, cure = "none", frailty = FALSE,
                                    interval = FALSE, bhazard = TRUE, ratetable = TRUE,
                                    cluster = TRUE, robust = TRUE, weights = "any"),
                               accepts)
  if (!identical(accepts$weights, "any") && !identical(accepts$weights, "cluster")) {
    stop(sprintf(paste0("The family \"%s\" needs `accepts$weights` \"any\" or ",
                        "\"cluster\", not %s."), name, describe(accepts$weights)),
         call. = FALSE)
  }
  if (!identical(spline, "rcs") && !identical(spline, "cure")) {
    stop(sprintf("The family \"%s\" needs `spline` \"rcs\" or \"cure\", not %s.", name,
                 describe(spline)), call. = FALSE)
  }
  fam <- c(list(name = name, claims = claims, accepts = accepts, messages = messages,
                matrices = matrices, spline = spline), steps,
           list(net = net, pointwise = pointwise, rmst = rmst, quantile = quantile,
                fitted_parts = fitted_parts, covariates = covariates,
                standardised = standardised, scores = scores, title = title,
                kind_label = kind_label, anova_line = anova_line, cure = cure))
  fam$check <- function(opts) family_check(fam, opts)
  structure(fam, class = "rp_family")
}

# The defaults of the driver's steps: the first usable start of `init`, the
# optimiser's result as it is, the coefficients that optimum() finds
# infinite and nothing added to the tail's result. A family whose `after`
# can find the estimate on the boundary of its parameter space gives the
# fit there as `boundary`.
family_starts <- function(obj, prob, init) fitter_start(obj, prob, init)
family_after <- function(obj, est, theta0, prob) est
family_infinite <- function(opt, est, prob) opt$infinite
family_finish <- function(fit, opt, prob) fit
family_boundary <- function(prob) {
  stop("The fit found no optimum inside the parameter space.", call. = FALSE)
}

# The option check of a family: the first option of `opts` (a list with
# the elements of family_options, missing ones taking those values) that
# the family does not accept is refused. Once the data are read, `opts` may
# also hold the case `weights` and the frailty's clusters `frailty_id`, to
# which the family's rule for weights applies.
family_check <- function(fam, opts) {
  family_check_weights(fam, opts$weights, opts$frailty_id)
  opts <- utils::modifyList(family_options, opts[names(opts) %in% names(family_options)])
  a <- fam$accepts
  ok <- list(scale = opts$scale %in% a$scales, cluster = !opts$cluster || a$cluster,
             robust = !opts$robust || a$robust, cure = opts$cure %in% a$cure,
             frailty = !opts$frailty || a$frailty,
             interval = !opts$interval || a$interval,
             bhazard = !opts$bhazard || a$bhazard,
             ratetable = !opts$ratetable || a$ratetable)
  bad <- names(ok)[!unlist(ok)]
  if (!length(bad)) return(invisible(opts))
  what <- bad[1L]
  msg <- fam$messages[[what]]
  stop(if (is.null(msg)) family_message(fam, what, opts) else msg(opts), call. = FALSE)
}

# The rule `accepts$weights` on the case weights: "cluster" asks for one
# weight per cluster of the frailty, since the frailty's likelihood is a
# product over clusters.
family_check_weights <- function(fam, weights, frailty_id) {
  if (fam$accepts$weights != "cluster" || is.null(weights) || is.null(frailty_id)) {
    return(invisible())
  }
  id <- match(frailty_id, unique(frailty_id))
  w <- weights[match(seq_len(max(id, 0L)), id)]
  bad <- which(weights != w[id])
  if (length(bad)) {
    stop(sprintf(paste0("With a frailty, `weights` must be the same for all ",
                        "rows of a cluster (a weight per cluster), but row %d ",
                        "has weight %s and another row of its cluster %s."),
                 bad[1L], format(weights[bad[1L]]), format(w[id[bad[1L]]])),
         call. = FALSE)
  }
  invisible()
}

family_message <- function(fam, what, opts) {
  part <- switch(what, scale = sprintf('scale = "%s"', opts$scale),
                 cure = sprintf('cure = "%s"', opts$cure), frailty = "a frailty() term",
                 interval = "an interval-censored response", bhazard = "`bhazard`",
                 ratetable = "a life table (`ratetable`)", cluster = "clusters",
                 robust = "robust = TRUE")
  sprintf("The %s model cannot be combined with %s.", fam$name, part)
}

# The registry, built on first use.
family_registry <- new.env(parent = emptyenv())

rp_families <- function() {
  if (is.null(family_registry$families)) {
    family_registry$families <- stats::setNames(lapply(family_names, function(nm) {
      get(paste0("family_", nm), mode = "function")()
    }), family_names)
  }
  family_registry$families
}

# Adds `fam` to the front of the registry (so that it claims before the
# others) and returns a function that restores the registry: for a family
# made outside the package, and for tests.
register_family <- function(fam) {
  if (!inherits(fam, "rp_family")) {
    stop(sprintf("`fam` must be a family made by rp_family(), not %s.", describe(fam)),
         call. = FALSE)
  }
  old <- rp_families()
  family_registry$families <- c(stats::setNames(list(fam), fam$name),
                                old[names(old) != fam$name])
  function() family_registry$families <- old
}

# The family of a call of this kind (see rp_family()'s `claims`).
rp_family_for <- function(kind) {
  for (fam in rp_families()) if (fam$claims(kind)) return(fam)
  stop("No model family fits this call.", call. = FALSE)
}

rp_family_get <- function(name) {
  fam <- rp_families()[[name]]
  if (is.null(fam)) stop(sprintf("There is no model family \"%s\".", name), call. = FALSE)
  fam
}

# The family of a fitted model: the one it records, or, for fits (and the
# internal models of the measures) that record none, the one of its
# fields.
rp_family_of <- function(fit) {
  name <- fit$family
  fams <- rp_families()
  if (is.character(name) && !is.null(fams[[name]])) return(fams[[name]])
  fams[[fit_family_name(fit)]]
}

fit_family_name <- function(fit) {
  type <- fit$cure$type
  if (!is.null(type)) return(type)
  if (!is.null(fit$frailty)) return("frailty")
  if (!is.null(fit$interval)) return("interval")
  "ordinary"
}

#' @export
print.rp_family <- function(x, ...) {
  cat(sprintf("Royston-Parmar model family \"%s\"\n", x$name))
  a <- x$accepts
  cat("Scales:", paste(a$scales, collapse = ", "), "\n")
  flags <- c(bhazard = "bhazard", ratetable = "life table", cluster = "clusters",
             robust = "robust variance")
  takes <- vapply(names(flags), function(f) isTRUE(a[[f]]), logical(1))
  cat("Takes:", paste(flags[takes], collapse = ", "), "\n")
  if (any(!takes)) cat("Refuses:", paste(flags[!takes], collapse = ", "), "\n")
  invisible(x)
}

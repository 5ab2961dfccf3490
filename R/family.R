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
#              checked with the clusters);
#   messages   for each option it refuses, function(opts) giving the
#              message, which names both parts; a generic one otherwise;
#   check      function(opts): refuses the first option of the call that
#              `accepts` does not allow (built from `accepts` and
#              `messages`; the one place where combinations are refused);
#   matrices   TRUE when its fitter takes design matrices built in R (the
#              entry times then a vector, the covariates a matrix); FALSE
#              for the design of fit_design(), which may be built row by row;
#   start      function(fd): the automatic starting values (a list of
#              candidates, or NULL for the fitter's own), from the fit data
#              `fd` that rp_fit() assembles: the design descriptor `basis`,
#              `logt`, the response `resp` (start, stop, status, ...), the
#              covariates `Z`, `delayed`, the checked `cure` (with W for a
#              mixture) and `frailty` term, `frailty_id`, `scale`,
#              `control`, `weights`, `bhazard`, `cluster`, `robust`, the life
#              table's `background` (interval data) and the `progress` bar;
#   design     function(fd): its design (a list of matrices);
#   objective  the constructor of its objective in the conditioned
#              coordinates (value, gradient, Hessian and scores from its
#              registered routine, through conditioned_objective());
#   fit        function(design, init, fd): the fit, through its fitter, whose
#              tail (optimum, variance, robust variance, convergence, the
#              result) is fit_result();
#   complete   function(fit, fd): its part of the fitted object;
#   title      function(fit): the first line of print() and summary(), or
#              NULL for the ordinary one;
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
# fam$design(fd), fam$fit(design, init, fd), rp_fit_object() and
# fam$complete(fit, fd); `$family` records the family's name, and
# rp_family_of() gives the methods the family of a fit. Inside the
# families' fitters the steps are shared as well: every objective is a
# conditioned_objective() of its routine, every optimisation rp_optimise()
# (Newton steps with the quasi-Newton fallback), every tail fit_result().
#
# A new family is one file, R/family-<name>.R, with a function
# family_<name>() that returns rp_family(...), its name in `family_names`
# below (before the families whose calls it takes over), and one
# registered routine for its likelihood (a wrapper in R that calls it, and
# an objective through conditioned_objective()); its fitter ends in
# fit_result().

# The families in the order in which they are asked to claim a call: the
# ordinary family, last, claims every call.
family_names <- c("frailty", "interval", "mixture", "nonmixture", "ordinary")

# The options of a call that a family checks, with the values that every
# family accepts.
family_options <- list(scale = "hazard", cure = "none", frailty = FALSE,
                       interval = FALSE, bhazard = FALSE, ratetable = FALSE,
                       cluster = FALSE, robust = FALSE)

rp_family <- function(name, claims, accepts = list(), messages = list(),
                      matrices = FALSE, start = function(fd) NULL, design, objective,
                      fit, complete = function(fit, fd) fit, net = link_family,
                      pointwise = NULL, rmst = NULL, quantile = NULL,
                      fitted_parts = NULL, covariates = NULL, standardised = NULL,
                      scores = NULL, title = NULL) {
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    stop(sprintf("A family's `name` must be one string, not %s.", describe(name)),
         call. = FALSE)
  }
  steps <- list(claims = claims, start = start, design = design, fit = fit,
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
  fam <- list(name = name, claims = claims, accepts = accepts, messages = messages,
              matrices = matrices, start = start, design = design, objective = objective,
              fit = fit, complete = complete, net = net, pointwise = pointwise,
              rmst = rmst, quantile = quantile, fitted_parts = fitted_parts,
              covariates = covariates, standardised = standardised, scores = scores,
              title = title)
  fam$check <- function(opts) family_check(fam, opts)
  structure(fam, class = "rp_family")
}

# The option check of a family: the first option of `opts` (a list with
# the elements of family_options, missing ones taking those values) that
# the family does not accept is refused.
family_check <- function(fam, opts) {
  opts <- utils::modifyList(family_options, opts)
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

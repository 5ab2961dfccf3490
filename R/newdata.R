# The covariate rows (and, when asked, the exit times) that predictions,
# contrasts, standardisation, plots and residuals are computed for: the rows
# of `newdata`, rebuilt the way predict.lm() rebuilds them, or the rows the
# model was fitted to, from the model frame kept with the fit (never from
# the data of the call, which may have changed since).

# Covariate matrix Z (without intercept) of the rows to predict, their row
# names and, when `need_time`, each row's own exit time. newdata = NULL:
# the fitted rows.
prediction_data <- function(object, newdata, need_time, doing = "predict()") {
  if (is.null(newdata)) fitted_data(object, need_time, doing) else
    new_data(object, newdata, need_time)
}

# The rows the model was fitted to.
fitted_data <- function(object, need_time, doing = "predict()") {
  Z <- fitted_covariates(object, doing)
  mf <- object$model
  list(Z = Z, time = if (need_time) fit_response_parts(object)$stop,
       row_names = if (!is.null(mf)) rownames(mf))
}

# The covariate matrix of the fitted rows: the one kept with the fit
# (`x = TRUE`), else rebuilt from its model frame.
fitted_covariates <- function(object, doing) {
  if (!is.null(object$x)) return(object$x)
  Terms <- stats::delete.response(object$terms)
  if (!length(attr(model_terms(object), "term.labels"))) {
    return(matrix(0, nrow(object$y), 0L))
  }
  covariate_matrix(object, Terms, fitted_frame(object, doing))
}

# The model frame of the fitted rows, kept with the fit; `doing` names the
# caller in the error of a fit made without it.
fitted_frame <- function(object, doing) {
  if (is.null(object$model)) {
    stop(sprintf(paste0("%s needs the data the model was fitted to, but the fit ",
                        "was made with `model = FALSE`: give `newdata`, or fit ",
                        "with `model = TRUE`."), doing), call. = FALSE)
  }
  object$model
}

# The rows of `newdata`, checked against the variables and classes of the fit.
# Each row's own exit time comes from the time of the response alone where
# the response is Surv(time, event) or Surv(start, stop, event), so that
# newdata needs no event indicator; else from the whole response.
new_data <- function(object, newdata, need_time) {
  newdata <- as_newdata(newdata)
  time_expr <- if (need_time) exit_time_expression(object)
  check_newdata_variables(object, newdata, need_time, time_expr)
  Terms <- stats::delete.response(object$terms)
  frame_terms <- object$frame_terms %||% object$terms
  whole_response <- need_time && is.null(time_expr)
  mf <- newdata_frame(object, if (whole_response) frame_terms else model_terms(object),
                      newdata)
  Z <- covariate_matrix(object, Terms, mf)
  time <- NULL
  if (whole_response) {
    y <- stats::model.response(mf)
    if (!inherits(y, "Surv")) {
      stop("The response in `newdata` is not a survival object.", call. = FALSE)
    }
    time <- if (attr(y, "type") %in% c("interval", "left")) {
      interval_response(y, NULL)$stop
    } else surv_parts(y)$stop
  } else if (need_time) {
    time <- newdata_exit_time(object, time_expr, newdata)
  }
  if (need_time) time[!is.na(time) & time <= 0] <- NA_real_
  list(Z = Z, time = time, row_names = rownames(newdata))
}

# The expression of the exit time in the fit's response: `time` of
# Surv(time, event), `stop` of Surv(start, stop, event). NULL for other
# responses (interval-censored ones, or a Surv object that is a variable
# of the data), whose exit time needs the whole response.
exit_time_expression <- function(object) {
  lhs <- if (length(object$terms) == 3L) object$terms[[2L]]
  type <- attr(object$y, "type")
  if (!is.call(lhs) || special_name(lhs) != "Surv" || is.null(type) ||
      !type %in% c("right", "counting")) {
    return(NULL)
  }
  args <- tryCatch(match.call(survival::Surv, lhs), error = function(e) NULL)
  if (is.null(args)) return(NULL)
  if (type == "counting") args$time2 else args$time
}

# The exit time `expr` evaluated in newdata (and the formula's environment,
# as model.frame() evaluates the response).
newdata_exit_time <- function(object, expr, newdata) {
  env <- environment(object$terms) %||% globalenv()
  time <- tryCatch(eval(expr, newdata, env), error = function(e) {
    stop(sprintf("The exit time %s of the response could not be evaluated in `newdata`: %s",
                 paste(deparse(expr), collapse = ""), conditionMessage(e)), call. = FALSE)
  })
  if (!is.numeric(time) || length(time) != nrow(newdata)) {
    stop(sprintf(paste0("The exit time %s of the response must give one number per ",
                        "row of `newdata` (%d), not %s."),
                 paste(deparse(expr), collapse = ""), nrow(newdata), describe(time)),
         call. = FALSE)
  }
  as.double(time)
}

as_newdata <- function(newdata) {
  if (is.data.frame(newdata)) return(newdata)
  if (is.list(newdata)) return(as.data.frame(newdata, stringsAsFactors = FALSE))
  stop(sprintf("`newdata` must be a data frame, not %s.", describe(newdata)),
       call. = FALSE)
}

# Variables of the formula's environment (constants such as a centring
# value) may be absent from newdata; data variables may not. Without
# `times` the variables of the exit time `time_expr` (NULL: of the whole
# response) are needed too.
check_newdata_variables <- function(object, newdata, need_time, time_expr = NULL) {
  Terms <- model_terms(object)
  need <- all.vars(Terms)
  env <- environment(Terms) %||% globalenv()
  lacking <- need[!need %in% names(newdata) &
                    !vapply(need, env_has_variable, logical(1), env = env)]
  if (length(lacking)) {
    stop(sprintf("`newdata` lacks the variable%s %s used by the model.",
                 if (length(lacking) > 1L) "s" else "",
                 paste(lacking, collapse = ", ")), call. = FALSE)
  }
  if (!need_time) return(invisible())
  resp <- if (is.null(time_expr)) all.vars(object$terms) else all.vars(time_expr)
  lacking <- setdiff(setdiff(resp, need), names(newdata))
  if (length(lacking)) {
    lhs <- paste(deparse(object$terms[[2L]]), collapse = "")
    stop(sprintf(paste0("Without `times`, each row is predicted at its own ",
                        "exit time, read from %sthe response %s of the model, ",
                        "so `newdata` needs the variable%s %s; or give `times`."),
                 if (is.null(time_expr)) "" else
                   sprintf("%s in ", paste(deparse(time_expr), collapse = "")),
                 lhs, if (length(lacking) > 1L) "s" else "",
                 paste(lacking, collapse = ", ")), call. = FALSE)
  }
}

# Whether `name` is a variable of `env` or of its enclosures, as a constant
# of the formula's environment (a centring value, say) is found by
# model.frame(). Functions do not count: no data value is a function, and a
# column called `t` missing from the data must not be found as base::t().
env_has_variable <- function(name, env) {
  while (!identical(env, emptyenv())) {
    if (exists(name, envir = env, inherits = FALSE) &&
        !is.function(get(name, envir = env, inherits = FALSE))) {
      return(TRUE)
    }
    env <- parent.env(env)
  }
  FALSE
}

# model.frame() of newdata with the fit's factor levels, rows with missing
# values kept (they become NA predictions), and the classes checked.
newdata_frame <- function(object, terms, newdata) {
  mf <- tryCatch(
    withCallingHandlers(
      stats::model.frame(terms, newdata, na.action = stats::na.pass,
                         xlev = object$xlevels),
      # The error below says what a mismatch of rows means.
      warning = function(w) {
        if (startsWith(conditionMessage(w), "'newdata' had")) {
          invokeRestart("muffleWarning")
        }
      }),
    error = function(e) {
      if (grepl("variable lengths differ", conditionMessage(e), fixed = TRUE)) {
        outside_variables(NA, nrow(newdata))
      }
      stop(sprintf("The covariates in `newdata` do not fit the model: %s",
                   conditionMessage(e)), call. = FALSE)
    })
  cl <- attr(stats::delete.response(object$terms), "dataClasses")
  if (!is.null(cl)) {
    tryCatch(stats::.checkMFClasses(cl, mf), error = function(e) {
      stop(sprintf("In `newdata`, %s.", conditionMessage(e)), call. = FALSE)
    })
  }
  if (nrow(mf) != nrow(newdata)) outside_variables(nrow(mf), nrow(newdata))
  mf
}

# model.frame() takes a variable it does not find in newdata from the
# formula's environment, with the length of the fitted data.
outside_variables <- function(n_found, n_new) {
  stop(sprintf(paste0("The variables of the model give %s for the %d rows of ",
                      "`newdata`: `formula` uses variables that are not columns ",
                      "of the data (such as d$age, or a Surv object made outside ",
                      "`data`), which predict() cannot take from `newdata`. Fit ",
                      "with the variables in `data`, as in ",
                      "rp_fit(Surv(time, status) ~ age, data = d)."),
               if (is.na(n_found)) "other numbers of rows" else
                 sprintf("%d rows", n_found), n_new), call. = FALSE)
}

# model.matrix() of a frame with the fit's contrasts, without the intercept.
covariate_matrix <- function(object, Terms, mf) {
  n <- nrow(mf)
  Z <- stats::model.matrix(Terms, mf, contrasts.arg = object$contrasts)
  Z <- Z[, attr(Z, "assign") != 0L, drop = FALSE]
  expected <- object$basis$covariates
  # A model without covariates gives a matrix without columns or colnames.
  if (nrow(Z) != n || !identical(as.character(colnames(Z)), expected)) {
    stop(sprintf(paste0("The covariates of `newdata` give the design columns %s, ",
                        "but the model has %s."),
                 paste(colnames(Z), collapse = ", "),
                 paste(expected, collapse = ", ")), call. = FALSE)
  }
  # A family with covariates of its own (those of a mixture model's cure
  # proportion) adds their columns.
  more <- rp_family_of(object)$covariates
  if (!is.null(more)) Z <- cbind(Z, more(object, mf))
  Z
}

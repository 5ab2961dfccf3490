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
new_data <- function(object, newdata, need_time) {
  newdata <- as_newdata(newdata)
  check_newdata_variables(object, newdata, need_time)
  Terms <- stats::delete.response(object$terms)
  frame_terms <- object$frame_terms %||% object$terms
  mf <- newdata_frame(object, if (need_time) frame_terms else model_terms(object),
                      newdata)
  Z <- covariate_matrix(object, Terms, mf)
  time <- NULL
  if (need_time) {
    y <- stats::model.response(mf)
    if (!inherits(y, "Surv")) {
      stop("The response in `newdata` is not a survival object.", call. = FALSE)
    }
    time <- if (attr(y, "type") %in% c("interval", "left")) {
      interval_response(y, NULL)$stop
    } else surv_parts(y)$stop
    time[!is.na(time) & time <= 0] <- NA_real_
  }
  list(Z = Z, time = time, row_names = rownames(newdata))
}

as_newdata <- function(newdata) {
  if (is.data.frame(newdata)) return(newdata)
  if (is.list(newdata)) return(as.data.frame(newdata, stringsAsFactors = FALSE))
  stop(sprintf("`newdata` must be a data frame, not %s.", describe(newdata)),
       call. = FALSE)
}

# Variables of the formula's environment (constants such as a centring
# value) may be absent from newdata; data variables may not. Without
# `times` the response variables are needed too.
check_newdata_variables <- function(object, newdata, need_time) {
  Terms <- model_terms(object)
  need <- all.vars(Terms)
  env <- environment(Terms) %||% globalenv()
  lacking <- need[!need %in% names(newdata) &
                    !vapply(need, exists, logical(1), envir = env)]
  if (length(lacking)) {
    stop(sprintf("`newdata` lacks the variable%s %s used by the model.",
                 if (length(lacking) > 1L) "s" else "",
                 paste(lacking, collapse = ", ")), call. = FALSE)
  }
  if (!need_time) return(invisible())
  lacking <- setdiff(setdiff(all.vars(object$terms), need), names(newdata))
  if (length(lacking)) {
    lhs <- paste(deparse(object$terms[[2L]]), collapse = "")
    stop(sprintf(paste0("Without `times`, each row is predicted at its own ",
                        "exit time, read from the response %s of the model, ",
                        "so `newdata` needs the variable%s %s; or give `times`."),
                 lhs, if (length(lacking) > 1L) "s" else "",
                 paste(lacking, collapse = ", ")), call. = FALSE)
  }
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
  if (is_mixture(object)) Z <- cbind(Z, cure_columns(object, mf))
  Z
}

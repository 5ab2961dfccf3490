# Model frame, response and covariates of a fit.

# Columns the model frame gains for the arguments evaluated in `data`, as
# lm() and coxph() evaluate `weights`.
frame_extras <- c(weights = "(weights)", bhazard = "(bhazard)", cluster = "(cluster)",
                  entry = "(entry)", frailty = "(frailty)")

# Builds the model frame from rp_fit()'s call (the glm() idiom). Surv() turns
# rows with start >= stop into NA with a warning, which na.omit() would then
# drop; such rows are an error. With `weights`, `bhazard` or `cluster`
# (argument or cluster() term) the frame is built with na.pass and the
# missing values are handled by frame_missing() before `na_action`. `rmap`
# (the expressions of a life table's dimensions, named by dimension) adds
# the columns "(rmap.<dimension>)".
fit_model_frame <- function(call, na_action, env, cluster_term = FALSE,
                            rmap = NULL) {
  mf <- call[c(1L, match(c("formula", "data", "subset", names(frame_extras),
                           "na.action"), names(call), 0L))]
  if (is.null(mf$formula)) {
    stop("`formula` is missing: give a formula such as Surv(time, status) ~ x.",
         call. = FALSE)
  }
  if (length(rmap)) mf[paste0("rmap.", names(rmap))] <- rmap
  check_na_action(na_action, env)
  if (!is.null(mf$subset) && !is.null(mf$data)) {
    # Evaluated once, here, so that a subset beyond the rows of `data` is
    # named; model.frame() then takes its value.
    data <- eval(mf$data, env)
    if (is.data.frame(data)) {
      mf$subset <- check_subset(eval(mf$subset, data, env), nrow(data))
    }
  }
  extras <- cluster_term || length(rmap) > 0L ||
    any(names(frame_extras) %in% names(mf))
  mf$drop.unused.levels <- TRUE
  mf$na.action <- if (extras) quote(stats::na.pass) else lean_na_action(na_action)
  mf[[1L]] <- quote(stats::model.frame)
  # Warnings are held back until the frame exists: on data without rows
  # Surv() warns about the maximum of nothing, which only obscures the
  # error that follows.
  held <- list()
  frame <- withCallingHandlers(
    tryCatch(eval(mf, env), error = function(e) {
      if (!grepl("variable lengths differ", conditionMessage(e), fixed = TRUE)) stop(e)
      for (arg in names(frame_extras)) {
        if (grepl(sprintf("'%s'", frame_extras[[arg]]), conditionMessage(e), fixed = TRUE)) {
          stop(sprintf(paste0("`%s` must have one value per row of `data` ",
                              "(before `subset`), but its length differs."), arg),
               call. = FALSE)
        }
      }
      for (dim in names(rmap)) {
        if (grepl(sprintf("'%s'", rmap_column(dim)), conditionMessage(e), fixed = TRUE)) {
          stop(sprintf(paste0("`rmap$%s` must have one value per row of `data` ",
                              "(before `subset`), but its length differs."), dim),
               call. = FALSE)
        }
      }
      stop(sprintf(paste0("The variables of `formula` have different lengths%s: ",
                          "some come from `data` and some from elsewhere, such as ",
                          "a Surv object made outside `data`. Build them from the ",
                          "columns of `data`: Surv(time, status) ~ x, data = d."),
                   sub("^.*variable lengths differ", "", conditionMessage(e))),
           call. = FALSE)
    }),
    warning = function(w) {
      if (grepl("Stop time must be > start time", conditionMessage(w), fixed = TRUE)) {
        stop(paste0("In the response Surv(start, stop, event), every start ",
                    "time must be smaller than its stop time."), call. = FALSE)
      }
      if (grepl("Invalid interval: start > stop", conditionMessage(w), fixed = TRUE)) {
        stop(paste0("In an interval-censored response Surv(l, r, type = ",
                    "\"interval2\"), every left end l must be at most its ",
                    "right end r."), call. = FALSE)
      }
      held[[length(held) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  if (nrow(frame) == 0L) no_rows_error(frame)
  for (w in held) warning(w)
  if (extras) frame_missing(frame, na_action) else frame
}

# `na.action`: NULL, a function or the name of one.
check_na_action <- function(na_action, env) {
  if (is.null(na_action) || is.function(na_action)) return(invisible())
  if (is.character(na_action) && length(na_action) == 1L && !is.na(na_action) &&
      !is.null(get0(na_action, envir = env, mode = "function"))) {
    return(invisible())
  }
  stop(sprintf(paste0("`na.action` must be a function such as na.omit or ",
                      "na.exclude, or the name of one, not %s."), describe(na_action)),
       call. = FALSE)
}

# `subset` of a data frame of n rows: a logical vector of n values or row
# numbers within 1 ... n (all negative to leave rows out), or row names.
check_subset <- function(subset, n) {
  if (is.logical(subset)) {
    if (length(subset) != n) {
      stop(sprintf(paste0("`subset` is a logical vector of %d values, but `data` ",
                          "has %d rows: give one value per row."), length(subset), n),
           call. = FALSE)
    }
  } else if (is.numeric(subset)) {
    bad <- which(is.na(subset) | subset != round(subset) | abs(subset) > n)
    if (length(bad)) {
      stop(sprintf(paste0("`subset` must be row numbers of `data`, from 1 to %d ",
                          "(or their negatives), but it has %s."), n,
                   format(subset[bad[1L]])), call. = FALSE)
    }
    if (any(subset > 0) && any(subset < 0)) {
      stop(paste0("`subset` mixes positive and negative row numbers: give the rows ",
                  "to keep, or the negatives of the rows to leave out."), call. = FALSE)
    }
  } else if (!is.character(subset) && !is.factor(subset)) {
    stop(sprintf(paste0("`subset` must be a logical vector or row numbers, not %s."),
                 describe(subset)), call. = FALSE)
  }
  subset
}

# Missing values of a frame built with na.pass. A missing weight or cluster
# in a row that is otherwise complete is an error rather than a silently
# dropped row; rows with other missing values are left to `na_action`. A
# background hazard is used on events of positive weight only: there
# check_bhazard() (the rule of rp_fitter() too) refuses an NA in a row that
# is otherwise complete, and elsewhere an NA is set to 0 and does not drop
# the row.
frame_missing <- function(frame, na_action) {
  mt <- attr(frame, "terms")
  status <- stats::model.response(frame)
  status <- if (survival::is.Surv(status)) status[, ncol(status)] else NULL
  rmap_cols <- grep("^\\(rmap\\.", names(frame), value = TRUE)
  extra_cols <- c(intersect(frame_extras, names(frame)),
                  names(frame)[cluster_variable(mt)], rmap_cols)
  complete <- stats::complete.cases(frame[setdiff(names(frame), extra_cols)])
  for (arg in c("weights", "cluster", "entry", "frailty")) {
    v <- frame[[frame_extras[[arg]]]]
    if (arg == "cluster" && is.null(v) && length(cluster_variable(mt))) {
      v <- frame[[cluster_variable(mt)]]
    }
    bad <- which(is.na(v) & complete)
    if (length(bad)) {
      stop(sprintf(paste0("%s must not be missing, but %d %s (first: row %d)."),
                   if (arg == "frailty") "The cluster identifiers of frailty()"
                   else sprintf("`%s`", arg), length(bad),
                   if (length(bad) == 1L) "is" else "are", bad[1L]), call. = FALSE)
    }
  }
  for (col in rmap_cols) {
    bad <- which(is.na(frame[[col]]) & complete)
    if (length(bad)) {
      stop(sprintf("`rmap$%s` must not be missing, but %d %s (first: row %d).",
                   sub("^\\(rmap\\.(.*)\\)$", "\\1", col), length(bad),
                   if (length(bad) == 1L) "is" else "are", bad[1L]), call. = FALSE)
    }
  }
  if (!is.null(bh <- frame[["(bhazard)"]]) && !is.null(status)) {
    w <- frame[["(weights)"]]
    check_bhazard(bh, status, w, length(bh), rows = complete)
    bh[is.na(bh) & !bhazard_used(status, w)] <- 0
    frame[["(bhazard)"]] <- bh
  }
  if (is.null(na_action)) na_action <- stats::na.omit
  if (is.character(na_action)) na_action <- get(na_action, mode = "function")
  out <- na_action(frame)
  attr(out, "terms") <- mt
  out
}

# Position among the frame's variables of a cluster() term (survival's
# special), integer(0) when there is none.
cluster_variable <- function(mt) {
  vars <- as.list(attr(mt, "variables"))[-1L]
  which(vapply(vars, special_name, character(1)) == "cluster")
}

# The name of the function of a call, "pkg::f" read as "f"; "" otherwise.
special_name <- function(v) {
  if (!is.call(v)) return("")
  f <- v[[1L]]
  if (is.call(f) && as.character(f[[1L]]) %in% c("::", ":::")) {
    return(as.character(f[[3L]]))
  }
  if (is.name(f)) as.character(f) else ""
}

# The cluster() term of the frame, as coxph() takes it: its variable gives
# the clusters and the term leaves the design. The frame loses it and its
# column, so that the columns stay the variables of its terms, in order
# (simple_covariates() reads them by position).
frame_cluster_term <- function(mf) {
  mt <- attr(mf, "terms")
  k <- cluster_variable(mt)
  if (!length(k)) return(list(mf = mf, cluster = NULL))
  if (length(k) > 1L) {
    stop("`formula` may have only one cluster() term.", call. = FALSE)
  }
  fac <- attr(mt, "factors")
  term <- which(fac[k, ] > 0)
  if (length(term) != 1L || sum(fac[, term] > 0) != 1L) {
    stop("A cluster() term cannot be part of an interaction in `formula`.",
         call. = FALSE)
  }
  cluster <- mf[[k]]
  na_action <- attr(mf, "na.action")
  mf <- mf[-k]
  attr(mf, "na.action") <- na_action
  attr(mf, "terms") <- mt[-term]
  list(mf = mf, cluster = cluster)
}

no_rows_error <- function(frame) {
  omitted <- length(attr(frame, "na.action"))
  stop(if (omitted) {
    sprintf(paste0("There are no observations to fit: all %d rows have a ",
                   "missing value in a variable of `formula`."), omitted)
  } else {
    paste0("There are no observations to fit: `data` (after `subset`) has ",
           "no rows.")
  }, call. = FALSE)
}

# stats::na.omit() copies the whole model frame even when no row has a
# missing value; on large data that copy is the biggest allocation of the
# fit. Where na.omit is the action, skip it when there is nothing to omit.
lean_na_action <- function(na_action) {
  f <- if (is.character(na_action) && length(na_action) == 1L) {
    get0(na_action, envir = asNamespace("stats"), mode = "function")
  } else {
    na_action
  }
  if (identical(f, stats::na.omit)) na_omit_frame else na_action
}

na_omit_frame <- function(object, ...) {
  if (!frame_has_missing(object)) return(object)
  stats::na.omit(object, ...)
}

# anyNA() of a model frame. Columns of plain numbers, factors and Surv
# matrices are read in place by a compiled loop (anyNA() itself calls
# is.na() on classed columns, which copies a Surv matrix twice); others
# are left to anyNA().
frame_has_missing <- function(frame) {
  for (col in frame) {
    raw <- (is.double(col) || is.integer(col) || is.logical(col)) &&
      (!is.object(col) || is.factor(col) || survival::is.Surv(col))
    miss <- if (raw) .Call("_tavrel_any_missing_cpp", col, PACKAGE = "tavrel") else
      anyNA(col)
    if (miss) return(TRUE)
  }
  FALSE
}

# survival's special terms other than cluster() mean models this likelihood
# does not have. They are found as coxph() finds them, by terms(specials =),
# so that a data column that happens to be called `strata` or `cluster` is
# an ordinary covariate; a call written survival::strata(x) is a special
# too. Returns whether the formula has a cluster() term.
special_terms <- c("strata", "cluster", "frailty", "tt", "pspline", "ridge")

check_specials <- function(formula) {
  if (!inherits(formula, "formula")) return(invisible(FALSE))
  Terms <- stats::terms(formula, specials = special_terms, allowDotAsName = TRUE)
  found <- names(Filter(Negate(is.null), attr(Terms, "specials")))
  vars <- as.list(attr(Terms, "variables"))[-1L]
  # terms() does not see survival::strata(x); special_name() reads it.
  found <- intersect(special_terms, c(found, vapply(vars, special_name, character(1))))
  has_cluster <- "cluster" %in% found
  found <- setdiff(found, "cluster")
  if (!length(found)) return(invisible(has_cluster))
  hint <- switch(found[1L],
    strata = strata_hint(vars),
    "")
  stop(sprintf("%s() terms are not supported in `formula`.%s", found[1L], hint),
       call. = FALSE)
}

# A stratified baseline is a time-varying effect of the stratum: the
# stratum as a factor in `formula` and in `tvc`, which gives each stratum
# its own spline (with as many degrees of freedom as `tvc` says).
strata_hint <- function(vars) {
  args <- NULL
  for (v in vars) {
    if (is.call(v) && identical(utils::tail(as.character(v[[1L]]), 1L), "strata")) {
      args <- vapply(as.list(v)[-1L], function(a) paste(deparse(a), collapse = ""),
                     character(1))
      break
    }
  }
  g <- if (length(args) == 1L && grepl("^[.[:alpha:]][._[:alnum:]]*$", args)) args else "g"
  paste0(" A baseline per stratum is a time-varying effect of the stratum: ",
         sprintf("put the stratum in `formula` as a factor, `~ ... + %s`, and ", g),
         sprintf("give it time-varying effects, `tvc = list(%s = 3)`, which ", g),
         "gives each stratum its own spline in log time.")
}

# start, stop and status of a right-censored or counting-process Surv
# object, without the row names (a million of them would be converted to
# strings by later arithmetic). `start` is 0 for right-censored data, or
# NULL with `zero_start = FALSE`.
surv_parts <- function(y, zero_start = TRUE) {
  counting <- attr(y, "type") == "counting"
  # The columns copied in one pass each, without the Surv method's copies
  # or names.
  cols <- if (is.double(y)) .Call("_tavrel_matrix_columns_cpp", y, PACKAGE = "tavrel") else
    lapply(seq_len(ncol(y)), function(j) as.double(y[, j]))
  names(cols) <- colnames(y)
  stop <- cols[[if (counting) "stop" else "time"]]
  start <- if (counting) cols[["start"]] else if (zero_start) numeric(length(stop))
  list(start = start, stop = stop, status = cols[["status"]])
}

# What kind of censoring a Surv object of another type describes, and how
# to get the event indicator this model needs. Surv() makes a multi-state
# response when the status is a factor (or type = "mstate" is given), which
# is easy to do by accident with a status coded as text.
unsupported_surv <- function(Y) {
  type <- attr(Y, "type")
  fits <- paste0("use right-censored Surv(time, event), Surv(start, stop, ",
                 "event) for delayed entry, or interval-censored Surv(l, r, ",
                 "type = \"interval2\")")
  if (type %in% c("mright", "mcounting")) {
    states <- attr(Y, "states")
    stop(sprintf(paste0(
      "The response of `formula` is a multi-state (competing risks) Surv ",
      "object of type \"%s\", with the events %s: Surv() makes one when the ",
      "status is a factor or with type = \"mstate\". This model has one kind ",
      "of event: give Surv() an event indicator (0/1, FALSE/TRUE or 1/2), such ",
      "as Surv(time, status == \"%s\")."),
      type, paste0('"', states, '"', collapse = ", "), states[1L]), call. = FALSE)
  }
  what <- switch(type, left = "left-censored",
                 interval = , interval2 = "interval-censored", "not supported")
  stop(sprintf("The response of `formula` is %s (Surv() type \"%s\"): %s.",
               what, type, fits), call. = FALSE)
}

# The checked response of the model frame: the Surv object and its parts.
frame_response <- function(mf) {
  mt <- attr(mf, "terms")
  if (attr(mt, "response") == 0L) {
    stop("`formula` needs a response: Surv(time, event) ~ covariates.",
         call. = FALSE)
  }
  # The frame's first variable, as model.response() returns it but without
  # the frame's row names as its row names: a million strings that every
  # later garbage collection of the session would walk, for the fit's `y`.
  Y <- mf[[attr(mt, "response")]]
  if (!survival::is.Surv(Y)) {
    stop(sprintf(paste0("The response of `formula` must be a survival object ",
                        "made by Surv(), not %s."), describe(Y)), call. = FALSE)
  }
  type <- attr(Y, "type")
  if (type %in% c("interval", "left")) return(interval_response(Y, mf[["(entry)"]]))
  if (!type %in% c("right", "counting")) unsupported_surv(Y)
  if (nrow(Y) == 0L) stop("There are no observations to fit.", call. = FALSE)
  parts <- response_entry(surv_parts(Y, zero_start = FALSE), mf[["(entry)"]], type)
  bad <- if (isTRUE(min(parts$stop) > 0 && max(parts$stop) < Inf)) integer() else
    which(!is.finite(parts$stop) | parts$stop <= 0)
  if (length(bad)) {
    stop(sprintf(paste0("Survival times must be positive and finite, but %d ",
                        "%s not (first: row %d, time %s)."),
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(parts$stop[bad[1L]])), call. = FALSE)
  }
  bad <- if (is.null(parts$start) ||
              isTRUE(min(parts$start) >= 0 && max(parts$start) < Inf)) integer() else
    which(!is.finite(parts$start) | parts$start < 0)
  if (length(bad)) {
    stop(sprintf(paste0("Entry (start) times must be 0 or positive and finite, ",
                        "but %d %s not (first: row %d, start %s)."),
                 length(bad), if (length(bad) == 1L) "is" else "are", bad[1L],
                 format(parts$start[bad[1L]])), call. = FALSE)
  }
  # The largest status clears the common case without a vector of flags.
  if (!isTRUE(max(parts$status) > 0) && !isTRUE(any(parts$status > 0))) {
    stop("There are no events in the data, so the model cannot be fitted.",
         call. = FALSE)
  }
  c(list(y = Y), parts)
}

# The covariates Z (model.matrix() without the intercept column) and what
# prediction needs to rebuild it. Where every term is a numeric variable
# of its own (no factors, interactions or matrix terms), Z is the list of
# those variables, in double storage, named as model.matrix() names its
# columns: the design routines read them in place, and no n x q matrix is
# made (as_covariate_matrix() makes the matrix when one is needed).
# Otherwise Z is the matrix from model.matrix().
frame_covariates <- function(mf) {
  mt <- attr(mf, "terms")
  if (!is.null(attr(mt, "offset"))) {
    stop("Offsets are not supported in `formula`.", call. = FALSE)
  }
  if (attr(mt, "intercept") == 0L) {
    stop(paste0("The model always has an intercept (the spline's constant ",
                "term): remove `- 1` or `+ 0` from `formula`."), call. = FALSE)
  }
  Z <- simple_covariates(mt, mf)
  if (!is.null(Z)) {
    contrasts <- NULL
    assign <- seq_along(Z)
  } else {
    # model.matrix() names its rows by the frame's row names, converted to
    # strings: blank ones (all the same string) cost no allocation per row.
    blank <- mf
    attr(blank, "row.names") <- character(nrow(mf))
    Z <- stats::model.matrix(mt, blank)
    rm(blank)
    contrasts <- attr(Z, "contrasts")
    rownames(Z) <- NULL
    assign <- attr(Z, "assign")
    Z <- Z[, assign != 0L, drop = FALSE]
    assign <- assign[assign != 0L]
  }
  check_finite_covariates(Z)
  columns <- if (is.list(Z)) names(Z) else colnames(Z)
  # Numeric variables have no levels: what .getXlevels() returns for them.
  xlevels <- if (is.list(Z) && length(Z)) stats::setNames(list(), character()) else
    stats::.getXlevels(mt, mf)
  list(Z = Z, columns = columns, terms = mt, xlevels = xlevels,
       contrasts = contrasts, na.action = attr(mf, "na.action"),
       term_columns = term_columns(mt, columns, assign))
}

# The frame's covariates as a named list of double or integer vectors, one
# per term, when each term is a plain numeric variable of the frame (a
# double or integer vector without a class other than "AsIs": what
# model.matrix() copies into a column as it is); else NULL.
simple_covariates <- function(mt, mf) {
  labels <- attr(mt, "term.labels")
  if (!length(labels)) return(stats::setNames(list(), character()))
  if (any(attr(mt, "order") != 1L)) return(NULL)
  fac <- attr(mt, "factors")
  vars <- rownames(fac)
  out <- vector("list", length(labels))
  for (j in seq_along(labels)) {
    v <- which(fac[, j] > 0)
    if (length(v) != 1L || vars[v] != labels[j]) return(NULL)
    # The frame's columns are the terms' variables, in order (its names
    # lose the backticks of non-syntactic names).
    x <- mf[[v]]
    if (!(is.double(x) || is.integer(x)) || !is.null(dim(x)) ||
        !(is.null(oldClass(x)) || identical(oldClass(x), "AsIs"))) {
      return(NULL)
    }
    # Integers are kept as they are: the design routines convert them.
    out[[j]] <- if (is.null(attributes(x))) x else as.vector(x, typeof(x))
  }
  names(out) <- labels
  out
}

# An infinite covariate would otherwise surface as a misleading "collinear"
# error from the conditioning of the design. A finite sum (one pass, no
# allocation) clears the common case.
check_finite_covariates <- function(Z) {
  cols <- if (is.list(Z)) seq_along(Z) else if (ncol(Z)) list(NULL) else list()
  for (j in cols) {
    x <- if (is.null(j)) Z else Z[[j]]
    # Integers are finite unless missing (and their sum may overflow).
    if (if (is.integer(x)) !anyNA(x) else is.finite(sum(x))) next
    bad <- which(!is.finite(x))[1L]
    col <- if (is.null(j)) (bad - 1L) %/% nrow(Z) + 1L else j
    row <- if (is.null(j)) (bad - 1L) %% nrow(Z) + 1L else bad
    stop(sprintf(paste0("Covariates must be finite, but column %s is %s in ",
                        "row %d."), if (is.null(j)) colnames(Z)[col] else names(Z)[j],
                 format(x[bad]), row), call. = FALSE)
  }
  invisible()
}

# The covariate matrix of frame_covariates()'s Z: Z itself, or the columns
# of the list bound as model.matrix() would have them (no row names).
as_covariate_matrix <- function(Z, n) {
  if (!is.list(Z)) return(Z)
  if (!length(Z)) return(matrix(0, n, 0L, dimnames = list(NULL, NULL)))
  M <- do.call(cbind, Z)
  storage.mode(M) <- "double"
  M
}

# The columns of Z (`columns`, with the term index of each in `assign`) of
# each term of `formula`, by term label ("celltype",
# "factor(sex)"), and by variable name too for a term of one variable
# ("sex" for factor(sex)) where that name is no other term's.
term_columns <- function(mt, columns, assign) {
  labels <- attr(mt, "term.labels")
  by_term <- lapply(seq_along(labels), function(j) columns[assign == j])
  names(by_term) <- labels
  one_var <- lapply(labels, function(l) all.vars(str2lang(l)))
  single <- lengths(one_var) == 1L
  vars <- unlist(one_var[single])
  keep <- !vars %in% labels & !vars %in% vars[duplicated(vars)]
  by_var <- by_term[single][keep]
  names(by_var) <- vars[keep]
  c(by_term, by_var)
}

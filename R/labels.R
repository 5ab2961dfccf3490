# Words for axes, legends and titles: the names of the quantities (net
# survival and excess hazard for relative-survival fits), the time
# variable, and the covariate patterns and levels of curves.

# The axis label of a per-row quantity of predict() and plot().
quantity_label <- function(type, relative = FALSE) {
  if (type %in% measure_types) return(measure_label(type))
  if (isTRUE(relative)) {
    switch(type, surv = "Net survival", cumhaz = "Excess cumulative hazard",
           hazard = "Excess hazard", density = "Excess density",
           rmst = "Restricted mean of net survival", lp = "Linear predictor",
           quantile = "Quantile of net survival time",
           cure_label(type, TRUE))
  } else {
    switch(type, surv = "Survival probability", cumhaz = "Cumulative hazard",
           hazard = "Hazard", density = "Density", rmst = "Restricted mean survival",
           lp = "Linear predictor", quantile = "Survival time",
           cure_label(type, FALSE))
  }
}

# The noun of a standardised quantity: "survival", "net survival", ...
standardised_noun <- function(type, relative = FALSE) {
  if (type %in% measure_types) return(measure_label(type, noun = TRUE))
  base <- switch(type, surv = "survival", hazard = "hazard",
                 cumhaz = "cumulative hazard", rmst = "restricted mean survival",
                 quantile = "survival time", density = "density",
                 cure = "cure proportion", surv_uncured = "survival of the uncured",
                 quantile_uncured = "survival time of the uncured",
                 cure_conditional = "probability of cure given survival",
                 "estimate")
  if (!isTRUE(relative)) return(base)
  switch(type, surv = "net survival", hazard = "excess hazard",
         cumhaz = "excess cumulative hazard",
         rmst = "restricted mean of net survival",
         quantile = "net survival time", density = "excess density",
         surv_uncured = "net survival of the uncured",
         quantile_uncured = "net survival time of the uncured", base)
}

# The axis label of a contrast of rp_contrast().
contrast_label <- function(type, relative = FALSE) {
  ex <- if (isTRUE(relative)) "excess " else ""
  net <- if (isTRUE(relative)) "net " else ""
  switch(type %||% "",
    hr = paste0(if (nzchar(ex)) "Excess h" else "H", "azard ratio"),
    hdiff = paste0(if (nzchar(ex)) "Excess h" else "H", "azard difference"),
    sdiff = paste0("Difference in ", net, "survival"),
    sratio = paste0(if (nzchar(net)) "Net s" else "S", "urvival ratio"),
    rmstdiff = paste0("Difference in restricted mean ", if (nzchar(net)) "of net " else "",
                      "survival"),
    cumhazratio = paste0("Ratio of ", ex, "cumulative hazards"),
    "Contrast")
}

# The name of the exit-time variable of the model's response, as written
# in Surv(): `years` in Surv(years, died), `stop` in Surv(start, stop,
# event); the default label of every time axis.
time_variable <- function(object) {
  lhs <- object$terms[[2L]]
  if (!is.call(lhs)) return("Time")
  args <- as.list(lhs)[-1L]
  nm <- names(args) %||% rep("", length(args))
  counting <- identical(attr(object$y, "type"), "counting")
  wanted <- if (counting) "time2" else "time"
  pick <- if (wanted %in% nm) args[[wanted]] else {
    pos <- args[nm == ""]
    i <- if (counting) 2L else 1L
    if (length(pos) >= i) pos[[i]] else NULL
  }
  if (is.null(pick)) return("Time")
  paste(deparse(pick, width.cutoff = 500L), collapse = "")
}

# "age = 50, sex = female" for each row of newdata. With several rows and
# `varying_only`, only the variables that tell them apart (the others are
# the same in every label and only make the labels long).
pattern_labels <- function(newdata, vars, varying_only = TRUE) {
  vars <- intersect(vars, names(newdata))
  if (varying_only && nrow(newdata) > 1L) {
    varies <- vapply(vars, function(v) {
      length(unique(as.character(newdata[[v]]))) > 1L
    }, logical(1))
    if (any(varies)) vars <- vars[varies]
  }
  if (!length(vars)) return(paste("row", seq_len(nrow(newdata))))
  value_labels(newdata[vars])
}

# "sex = female, age = 60" for each row of a data frame of values.
value_labels <- function(grid) {
  parts <- lapply(names(grid), function(v) {
    val <- grid[[v]]
    paste0(v, " = ", if (is.numeric(val)) format(val, digits = 4L, trim = TRUE)
                     else as.character(val))
  })
  do.call(paste, c(parts, sep = ", "))
}

# "hormon = 1, grade = 3" for each row of a grid of levels of
# rp_standardise().
level_labels <- function(grid) {
  if (!ncol(grid)) return(rep("all rows as they are", nrow(grid)))
  value_labels(grid)
}

# The first line of print() of an rp_standardise() result.
standardised_title <- function(x) {
  what <- standardised_noun(attr(x, "type") %||% "estimate", attr(x, "relative"))
  if (isTRUE(attr(x, "type") %in% quantile_types)) what <- paste0(what, " quantiles")
  what <- sub("survival time quantiles", "survival-time quantiles", what, fixed = TRUE)
  ref <- attr(x, "reference")
  switch(attr(x, "contrast") %||% "none",
    difference = sprintf("Differences in standardised %s against %s", what, ref),
    ratio = sprintf("Ratios of standardised %s against %s", what, ref),
    sprintf("Standardised %s", what))
}

# Life tables: survival's `ratetable` objects, the conversion of a long
# data frame of rates into one, the mapping of data to a table's cells, and
# the thin wrapper of the compiled walk through the cells.
#
# A ratetable (see ?survival::ratetable and survival::survexp.us) is an
# array of hazard rates per unit of table time (days) with attributes
# `dimnames` (named, or with `dimid`), `cutpoints` (for each continuous
# dimension the lower limits of its cells, NULL for a categorical one) and
# `type` (1 categorical, 2 continuous, 3 calendar date, 4 the calendar date
# of the US decennial tables, whose year turns at each birthday). Older
# tables have a `factor` attribute instead of `type`.
#
# The measures of expected survival work on a fit's table in three steps:
# rt_table(fit$ratetable) once; rt_coords() of the rows' mapped values
# (fit$rmap_data, or rmap_values(fit$rmap, newdata)) once, an n x d matrix;
# then ratetable_hazards() on chunks of rows at the times or quadrature
# nodes needed (shared by the rows, or one row of times per row), which
# returns the expected cumulative hazards and hazards of the chunk as
# rows x times matrices. rt_age_horizon() gives the time at which each row
# reaches the end of the table's ages.

#' Life table from a data frame of rates
#'
#' Turns a long data frame of population mortality rates, one row per age,
#' calendar year and level of any other variables (such as rstpm2's
#' `popmort`), into a [survival::ratetable] object, which
#' [survival::survexp()] and [rp_fit()] accept.
#'
#' The table has the dimensions `age` (continuous, type 2), `year` (a
#' calendar date, type 3) and one categorical dimension (type 1) for each
#' column of `by`, named after the column, in that order. Its units are
#' those of survival's tables: ages and times in days and rates per day. An
#' age in years becomes the cutpoint age times `days_per_year` days, a year
#' the date 1 January of that year, and a rate per person-year that rate
#' divided by `days_per_year`, a rate per day. A row of the data is the rate from its age
#' up to the next age of the table and from its year up to the next year of
#' the table; the last age and the last year extend without end, as in
#' [survival::survexp()], which uses the nearest cell for ages and dates
#' outside the table. Ages and years need not be evenly spaced (five-year
#' age groups, say), but every combination of them and of the levels of
#' `by` must have exactly one rate: a missing combination, a duplicate or a
#' missing or negative rate is an error. The rows may come in any order.
#'
#' To use the table, map a data set's variables onto its dimensions in the
#' table's units, as for [survival::survexp()]: the age in days and the date
#' at the start of follow-up, e.g. `rmap = list(age = age * 365.241, year =
#' dx, sex = sex)` with `dx` a [Date]. A level of a `by` variable is matched
#' by its label (ignoring case, and partially, as survexp() does) when the
#' data's variable is a factor or text. A numeric variable is matched by
#' label too where its codes are among the levels (sex coded 0 and 1 against
#' the levels "0" and "1"); otherwise [rp_fit()] takes its codes as
#' positions in the levels (1, 2, ...), as survexp() does, and warns.
#'
#' @param data A data frame with one row per age, year and level of `by`.
#' @param age,year,rate Names of the columns of `data` holding the age at
#'   the start of each age interval (in years), the calendar year (a whole
#'   number) and the rate (hazard) per person-year. Defaults `"age"`,
#'   `"year"` and `"rate"`.
#' @param by Names of further columns of `data` (such as `"sex"`) that
#'   become categorical dimensions, or `NULL` (default) for none. The levels
#'   are those of a factor, else the sorted distinct values.
#' @param days_per_year Days in a year, for the conversion of ages and
#'   rates to days; default 365.241, the value relsurv and the
#'   `ratetable_scale` of [rp_fit()] use.
#' @return A `ratetable` object: an array of rates per day with attributes
#'   `dimid`, `dimnames`, `cutpoints` (ages in days, years as [Date]s),
#'   `type` and `summary`.
#' @seealso [rp_fit()] (argument `ratetable`); [survival::survexp()].
#' @examples
#' library(survival)
#' # A small made-up table: rates per person-year by age, year and sex
#' rates <- expand.grid(age = 0:100, year = 2000:2005, sex = 1:2)
#' rates$rate <- with(rates, 5e-5 * exp(0.09 * age) * (1 - 0.01 * (year - 2000)) *
#'                      ifelse(sex == 1, 1.3, 1))
#' tab <- as_ratetable(rates, by = "sex")
#' summary(tab)
#'
#' # Expected survival over five years (in days) of two women aged 60 and 70
#' d <- data.frame(age = c(60, 70), sex = 2, dx = as.Date("2001-07-01"),
#'                 days = 5 * 365.241)
#' survexp(days ~ 1, data = d, ratetable = tab,
#'         rmap = list(age = age * 365.241, year = dx, sex = sex),
#'         method = "individual.s")
#' @export
as_ratetable <- function(data, age = "age", year = "year", rate = "rate",
                         by = NULL, days_per_year = 365.241) {
  cols <- rate_columns(data, age, year, rate, by)
  check_positive(days_per_year, "days_per_year")
  a <- rate_values(data, cols, "age")
  y <- rate_values(data, cols, "year")
  r <- rate_values(data, cols, "rate")
  if (any(a < 0)) {
    stop(sprintf("Ages must not be negative, but row %d has age %s.",
                 which(a < 0)[1L], format(a[a < 0][1L])), call. = FALSE)
  }
  if (any(y != round(y))) {
    stop(sprintf("Years must be whole calendar years, but row %d has year %s.",
                 which(y != round(y))[1L], format(y[y != round(y)][1L])),
         call. = FALSE)
  }
  if (any(r < 0)) {
    stop(sprintf("Rates must not be negative, but row %d has rate %s.",
                 which(r < 0)[1L], format(r[r < 0][1L])), call. = FALSE)
  }
  # Ages and years index their sorted distinct values (not factor labels,
  # which would round ages such as 1/12 when read back).
  ages <- sort(unique(a))
  years <- sort(unique(y))
  keys <- c(list(age = factor(match(a, ages), seq_along(ages),
                              make.unique(as.character(ages))),
                 year = factor(match(y, years), seq_along(years), as.character(years))),
            rate_by_keys(data, by))
  out <- rate_grid(keys, r / days_per_year)
  attr(out, "dimid") <- names(keys)
  attr(out, "type") <- c(2, 3, rep(1, length(by)))
  attr(out, "cutpoints") <- c(list(ages * days_per_year,
                                   as.Date(sprintf("%04d-01-01", as.integer(years)))),
                              rep(list(NULL), length(by)))
  attr(out, "summary") <- ratetable_summary
  class(out) <- "ratetable"
  out
}

# The checked column names of as_ratetable(), named by their role.
rate_columns <- function(data, age, year, rate, by) {
  if (!is.data.frame(data)) {
    stop(sprintf("`data` must be a data frame of rates, not %s.", describe(data)),
         call. = FALSE)
  }
  if (!nrow(data)) stop("`data` has no rows.", call. = FALSE)
  named <- list(age = age, year = year, rate = rate)
  for (arg in names(named)) {
    v <- named[[arg]]
    if (!is.character(v) || length(v) != 1L || is.na(v)) {
      stop(sprintf("`%s` must be the name of a column of `data`, not %s.", arg,
                   describe(v)), call. = FALSE)
    }
  }
  if (!is.null(by) && (!is.character(by) || anyNA(by))) {
    stop(sprintf("`by` must be column names of `data`, not %s.", describe(by)),
         call. = FALSE)
  }
  cols <- c(age = age, year = year, rate = rate, stats::setNames(by, by))
  gone <- setdiff(cols, names(data))
  if (length(gone)) {
    stop(sprintf("`data` has no column %s; its columns are: %s.", gone[1L],
                 paste(names(data), collapse = ", ")), call. = FALSE)
  }
  if (anyDuplicated(cols)) {
    stop(sprintf("The column %s is given twice among `age`, `year`, `rate` and `by`.",
                 cols[duplicated(cols)][1L]), call. = FALSE)
  }
  if (any(c("age", "year") %in% by)) {
    stop("`by` cannot name columns called \"age\" or \"year\": those are the names of the table's age and year dimensions.",
         call. = FALSE)
  }
  cols
}

# The finite numeric values of the column of role `arg`.
rate_values <- function(data, cols, arg) {
  v <- data[[cols[[arg]]]]
  if (!is.numeric(v)) {
    stop(sprintf("The %s column `%s` must be numeric, not %s.", arg, cols[[arg]],
                 describe(v)), call. = FALSE)
  }
  bad <- which(!is.finite(v))
  if (length(bad)) {
    stop(sprintf(paste0("The %s column `%s` has %d missing or infinite %s ",
                        "(first: row %d): the table would have a gap there."),
                 arg, cols[[arg]], length(bad),
                 if (length(bad) == 1L) "value" else "values", bad[1L]),
         call. = FALSE)
  }
  as.double(v)
}

# The factors of the `by` dimensions.
rate_by_keys <- function(data, by) {
  keys <- list()
  for (b in by) {
    v <- data[[b]]
    if (anyNA(v)) {
      stop(sprintf("The column `%s` of `by` has missing values (first: row %d).",
                   b, which(is.na(v))[1L]), call. = FALSE)
    }
    keys[[b]] <- if (is.factor(v)) droplevels(v) else factor(v)
  }
  keys
}

# The array of `rates` indexed by the factors `keys`, which must give each
# cell of their grid exactly once.
rate_grid <- function(keys, rates) {
  levs <- lapply(keys, levels)
  dims <- lengths(levs)
  cell <- rep(0, length(rates))
  stride <- 1
  for (k in seq_along(keys)) {
    cell <- cell + (as.integer(keys[[k]]) - 1) * stride
    stride <- stride * dims[[k]]
  }
  describe_cell <- function(j) {
    at <- arrayInd(j, dims)
    paste(sprintf("%s %s", names(keys), vapply(seq_along(keys), function(k) {
      levs[[k]][at[k]]
    }, character(1))), collapse = ", ")
  }
  dup <- which(duplicated(cell))
  if (length(dup)) {
    stop(sprintf("`data` has more than one rate for %s (rows %s).",
                 describe_cell(cell[dup[1L]] + 1),
                 paste(which(cell == cell[dup[1L]]), collapse = " and ")),
         call. = FALSE)
  }
  if (length(rates) != prod(dims)) {
    miss <- setdiff(seq_len(prod(dims)), cell + 1)
    stop(sprintf(paste0("The rates do not fill a complete grid: %d of the %s ",
                        "combinations of %s are missing (first: %s)."),
                 length(miss), format(prod(dims)), paste(names(keys), collapse = ", "),
                 describe_cell(miss[1L])), call. = FALSE)
  }
  out <- numeric(length(rates))
  out[cell + 1] <- rates
  array(out, dim = unname(dims), dimnames = levs)
}

# The `summary` attribute of a table from as_ratetable(): survexp() calls it
# on the matrix of mapped data (age in days, then the date) and stores the
# text. Defined at the top level so that it holds no data.
ratetable_summary <- function(R) {
  paste0("  age ranges from ", format(round(min(R[, 1]) / 365.241, 1)), " to ",
         format(round(max(R[, 1]) / 365.241, 1)), " years\n",
         "  date of entry from ", format(as.Date(min(R[, 2]), origin = "1970-01-01")),
         " to ", format(as.Date(max(R[, 2]), origin = "1970-01-01")), "\n")
}

date_classes <- c("Date", "POSIXt", "date", "chron", "dates", "rtabledate")

# A checked life table in the form the walk reads: the ratetable as given
# (`table`), its dimension names, types and levels, the rates as plain
# doubles, and the cutpoints as numbers (dates as days since 1970-01-01, as
# survival::ratetableDate() gives them).
rt_table <- function(ratetable, arg = "ratetable") {
  if (inherits(ratetable, "rt_table")) return(ratetable)
  if (is.data.frame(ratetable)) {
    stop(sprintf(paste0("`%s` is a data frame; make a life table of it with ",
                        "as_ratetable(), e.g. as_ratetable(%s, by = \"sex\")."),
                 arg, arg), call. = FALSE)
  }
  if (!survival::is.ratetable(ratetable)) {
    why <- if (inherits(ratetable, "ratetable")) {
      # survival's own diagnosis, which can itself fail on a broken table.
      msg <- tryCatch(suppressWarnings(survival::is.ratetable(ratetable, verbose = TRUE)),
                      error = function(e) NULL)
      paste0(": ", if (is.character(msg)) paste(msg, collapse = "; ") else
        "its attributes are not those of a rate table")
    } else sprintf(", not %s", describe(ratetable))
    stop(sprintf("`%s` must be a life table of class \"ratetable\" (see survival::survexp.us)%s.",
                 arg, why), call. = FALSE)
  }
  att <- attributes(ratetable)
  dimid <- names(att$dimnames)
  if (is.null(dimid)) dimid <- att$dimid
  cuts <- att$cutpoints
  is_date <- vapply(cuts, function(x) inherits(x, date_classes), logical(1))
  type <- att$type
  if (is.null(type)) {
    fac <- att$factor
    if (any(fac > 1)) {
      stop(sprintf(paste0("`%s` is an old-style rate table whose %s dimension ",
                          "is interpolated between decennial tables (`factor` > 1); ",
                          "use a table with a `type` attribute, such as survival::survexp.us."),
                   arg, dimid[fac > 1][1L]), call. = FALSE)
    }
    type <- ifelse(fac == 1, 1, ifelse(is_date, 3, 2))
  }
  rates <- as.double(unclass(ratetable))
  if (anyNA(rates) || any(rates < 0) || !all(is.finite(rates))) {
    stop(sprintf("`%s` has missing, infinite or negative rates.", arg), call. = FALSE)
  }
  num_cuts <- lapply(seq_along(cuts), function(k) {
    if (type[k] == 1) return(NULL)
    x <- cuts[[k]]
    as.double(unclass(if (is_date[k]) survival::ratetableDate(x) else x))
  })
  structure(list(
    table = ratetable, dimid = dimid, type = as.integer(type),
    levels = unname(att$dimnames), dims = as.integer(att$dim), rates = rates,
    cuts = num_cuts, flat_cuts = as.double(unlist(num_cuts[type != 1])),
    factor = as.integer(type == 1)),
    class = "rt_table")
}

# The table units of each row at time 0 (an n x d matrix in the table's
# dimension order, as survival's match.ratetable() makes it): the 1-based
# level of a categorical dimension, the value (dates as days since
# 1970-01-01) of a continuous one; for a US decennial table (type 4) the
# calendar coordinate is moved back to the last birthday's 1 January, as
# survexp() does, so that the table's year changes at each birthday.
# `values` is a list or data frame named by dimension; `what` names it in
# messages. Every value must be finite, and an age not negative. `warn`
# FALSE silences the warning of numeric codes matched by position (for
# values that were mapped, and warned about, before: a fit's own rows).
rt_coords <- function(rt, values, what = "rmap", warn = TRUE) {
  gone <- setdiff(rt$dimid, names(values))
  if (length(gone)) {
    stop(sprintf("`%s` must give the table's dimension %s (the dimensions are: %s).",
                 what, gone[1L], paste(rt$dimid, collapse = ", ")), call. = FALSE)
  }
  n <- length(values[[rt$dimid[1L]]])
  out <- matrix(0, n, length(rt$dimid), dimnames = list(NULL, rt$dimid))
  for (k in seq_along(rt$dimid)) {
    dim <- rt$dimid[k]
    v <- values[[dim]]
    name <- sprintf("`%s$%s`", what, dim)
    if (length(v) != n) {
      stop(sprintf("%s has %d values, but `%s$%s` has %d.", name, length(v), what,
                   rt$dimid[1L], n), call. = FALSE)
    }
    if (anyNA(v)) {
      stop(sprintf("%s must not be missing, but %d %s (first: row %d).", name,
                   sum(is.na(v)), if (sum(is.na(v)) == 1L) "is" else "are",
                   which(is.na(v))[1L]), call. = FALSE)
    }
    if (rt$type[k] == 1L) {
      out[, k] <- rt_levels(v, rt$levels[[k]], name, warn)
      next
    }
    x <- if (rt$type[k] >= 3L) {
      if (!inherits(v, date_classes)) {
        stop(sprintf(paste0("%s must be a date (class Date, POSIXct or date) for ",
                            "the table's calendar dimension, not %s; e.g. ",
                            "as.Date(\"1995-03-01\")."), name, describe(v)),
             call. = FALSE)
      }
      as.double(unclass(survival::ratetableDate(v)))
    } else {
      if (inherits(v, date_classes) || !is.numeric(v)) {
        stop(sprintf("%s must be numeric (the table's %s in its own units), not %s.",
                     name, dim, describe(v)), call. = FALSE)
      }
      as.double(v)
    }
    # An infinite date or age would walk no cell: NaN rates and measures.
    if (!is.finite(sum(x))) {
      bad <- which(!is.finite(x))[1L]
      stop(sprintf("%s must be finite, but row %d is %s.", name, bad, format(x[bad])),
           call. = FALSE)
    }
    if (dim == "age" && length(x) && min(x) < 0) {
      bad <- which(x < 0)[1L]
      stop(sprintf("%s must not be negative (the age at time 0), but row %d is %s.",
                   name, bad, format(x[bad])), call. = FALSE)
    }
    out[, k] <- x
  }
  age_in_years_warning(rt, out, what)
  us <- which(rt$type == 4L)
  if (length(us)) {
    cols <- match(c("age", "year"), rt$dimid)
    if (anyNA(cols)) {
      stop("A US-style table (type 4) needs dimensions called age and year.",
           call. = FALSE)
    }
    # survival's survexp.fit(): birth date, and the days since 1 January of
    # the birth year, with the 1 January from the day of the year (no
    # character round trip, which fails on zero rows) and the difference
    # taken in seconds as `-.Date` takes it, to the same bits.
    bdate <- as.Date("1970-01-01") + (out[, cols[2L]] - out[, cols[1L]])
    b <- unclass(bdate)
    jan1 <- floor(b) - as.POSIXlt(bdate)$yday
    out[, cols[2L]] <- out[, cols[2L]] - (b * 86400 - jan1 * 86400) / 86400
  }
  out
}

# Levels of a categorical dimension: a factor or text by its labels,
# matched to the table's without regard to case and partially
# (charmatch()), as survival's match.ratetable() finds them. A number is
# matched by label where the table's levels are numbers among which are all
# the data's codes (sex coded 0/1 against levels "0" and "1"), else by its
# position, as survival does; where the levels are numbers that is easily
# a mistake, and a warning (unless `warn` is FALSE) says so.
rt_levels <- function(v, table_levels, name, warn = TRUE) {
  if (is.character(v) || is.logical(v)) v <- factor(v)
  if (is.factor(v)) {
    lev <- levels(v)
    hit <- charmatch(casefold(lev), casefold(table_levels))
    if (anyNA(hit) || any(hit == 0L)) {
      bad <- lev[is.na(hit) | hit == 0L][1L]
      stop(sprintf(paste0("%s has the level \"%s\", which %s of the table's levels ",
                          "(%s)."), name, bad,
                   if (is.na(hit[match(bad, lev)])) "matches none" else "matches more than one",
                   paste0('"', table_levels, '"', collapse = ", ")), call. = FALSE)
    }
    return(as.double(hit[as.integer(v)]))
  }
  numbered <- suppressWarnings(as.numeric(table_levels))
  if (is.numeric(v) && !anyNA(numbered)) {
    codes <- unique(v)
    if (all(codes %in% numbered)) return(as.double(match(v, numbered)))
    if (warn && all(codes == round(codes) & codes >= 1 & codes <= length(table_levels))) {
      codes <- sort(codes)
      warning(sprintf(paste0("%s is numeric, and its codes (%s) are not all among the ",
                             "table's levels (%s), so they are taken as positions in ",
                             "the levels, as survexp() takes them: %s. To match codes ",
                             "to levels by label, give a factor or text, e.g. ",
                             "as.character()."), name,
                      paste(utils::head(codes, 5L), collapse = ", "),
                      paste0('"', table_levels, '"', collapse = ", "),
                      paste(sprintf('%s is "%s"', utils::head(codes, 5L),
                                    table_levels[utils::head(codes, 5L)]), collapse = ", ")),
              call. = FALSE)
    }
  }
  if (!is.numeric(v) || any(v != round(v)) || any(v < 1) ||
      any(v > length(table_levels))) {
    stop(sprintf(paste0("%s must be a factor or text with the table's levels (%s), ",
                        "or their positions 1 to %d, not %s."), name,
                 paste0('"', table_levels, '"', collapse = ", "),
                 length(table_levels),
                 if (is.numeric(v)) format(v[v != round(v) | v < 1 |
                                               v > length(table_levels)][1L])
                 else describe(v)), call. = FALSE)
  }
  as.double(v)
}

# survival's tables hold ages in days; an age that looks like years is the
# commonest mistake with them.
age_in_years_warning <- function(rt, coords, what) {
  k <- match("age", rt$dimid)
  if (is.na(k) || rt$type[k] != 2L || !nrow(coords)) return(invisible())
  cuts <- rt$cuts[[k]]
  if (length(cuts) > 1L && max(cuts) > 3650 && max(coords[, k]) < 130) {
    warning(sprintf(paste0("`%s$age` is at most %s, but the table's ages are in ",
                           "days (up to %s): give the age in days, e.g. ",
                           "age * 365.241."), what, format(max(coords[, k])),
                    format(max(cuts))), call. = FALSE)
  }
  invisible()
}

# Rows whose path through the table leaves its range: a continuous
# coordinate below the first cutpoint at time 0, or beyond the end of the
# last cell (taken to be as long as the cell before it) at the exit time
# `exit` (table units). Such rows use the nearest cells, as survexp()
# does. Returns the number of rows outside each continuous dimension and of
# rows outside any.
rt_outside <- function(rt, coords, exit) {
  cont <- which(rt$type != 1L)
  any_out <- logical(nrow(coords))
  by_dim <- integer()
  for (k in cont) {
    cuts <- rt$cuts[[k]]
    out <- coords[, k] < cuts[1L]
    m <- length(cuts)
    if (m >= 2L) out <- out | coords[, k] + exit > cuts[m] + (cuts[m] - cuts[m - 1L])
    by_dim[rt$dimid[k]] <- sum(out)
    any_out <- any_out | out
  }
  list(rows = sum(any_out), by_dim = by_dim)
}

# For life expectancy to the end of the table: the model time at which
# each row's attained age reaches the end of the table's ages (the last age
# cutpoint plus the width of the cell before it), 0 for rows already past
# it. `scale` as for ratetable_hazards().
rt_age_horizon <- function(rt, coords, scale) {
  k <- match("age", rt$dimid)
  if (is.na(k) || rt$type[k] != 2L) {
    stop("The life table has no continuous dimension called age.", call. = FALSE)
  }
  cuts <- rt$cuts[[k]]
  m <- length(cuts)
  end <- if (m >= 2L) cuts[m] + (cuts[m] - cuts[m - 1L]) else cuts[m]
  pmax(end - coords[, k], 0) / scale
}

# The rmap values of new data for a fit with a life table: the fit's rmap
# expressions evaluated in `data` (a data frame; `env` for variables that
# are not in it), as a data frame with one column per dimension, ready for
# rt_coords().
rmap_values <- function(rmap, data, env = parent.frame(), what = "`newdata`") {
  gone <- rmap_lacking(rmap, names(data), env)
  if (!is.null(gone)) {
    stop(sprintf("%s lacks the variable %s used by the life table's `rmap` (%s = %s).",
                 what, gone$variable, gone$dim,
                 paste(deparse(rmap[[gone$dim]]), collapse = " ")), call. = FALSE)
  }
  values <- lapply(rmap, function(e) eval(e, data, env))
  for (d in names(values)) {
    if (length(values[[d]]) != nrow(data)) {
      stop(sprintf("`rmap$%s` must have one value per row of the data (%d), not %d.",
                   d, nrow(data), length(values[[d]])), call. = FALSE)
    }
  }
  as.data.frame(values, stringsAsFactors = FALSE, optional = TRUE)
}

# Expected cumulative hazard and hazard of each row at `times` (model
# units; `scale` table units per model unit): `times` is a vector shared by
# all rows or a matrix with one row of times per row of `coords`. Returns
# list(cumhaz, hazard) of n x m matrices (NULL when not asked for): the
# cumulative hazard is dimensionless, the hazard per model time unit.
# Thin wrapper of the compiled walk; `coords` from rt_coords(). Rows are
# walked in parallel (`threads` as for rp_fit(); NULL leaves RcppParallel's
# setting), with results that do not depend on the threads. A negative or
# non-finite time gives NaN.
ratetable_hazards <- function(rt, coords, times, scale = 365.241, cumhaz = TRUE,
                              hazard = TRUE, threads = NULL) {
  if (!is.matrix(times)) times <- matrix(as.double(times), nrow = 1L)
  storage.mode(times) <- "double"
  storage.mode(coords) <- "double"
  with_threads(threads,
    .Call("_tavrel_ratetable_cumhaz_cpp", rt$rates, rt$dims, rt$factor,
          rt$flat_cuts, coords, times, as.double(scale), isTRUE(cumhaz),
          isTRUE(hazard), PACKAGE = "tavrel"))
}

# The first variable of the rmap expressions that is neither one of
# `columns` (the names of the data) nor a variable of `env` (functions do
# not count; see env_has_variable()), as list(dim, variable); NULL when
# every variable is found.
rmap_lacking <- function(rmap, columns, env) {
  for (dim in names(rmap)) {
    for (v in all.vars(rmap[[dim]])) {
      if (!v %in% columns && !env_has_variable(v, env)) {
        return(list(dim = dim, variable = v))
      }
    }
  }
  NULL
}

# --- fits with a life table ---------------------------------------------------

# The `rmap` argument of rp_fit(), predict() and rp_standardise() as a list
# of expressions named by dimension. `expr` is the unevaluated argument:
# survexp()'s unquoted list(age = age * 365.241, ...), or (a name, or a
# call other than list()) a value built beforehand, evaluated in `env`: a
# list or named character vector whose elements are names of columns
# ("age_days"), quoted expressions (quote(age * 365.241)) or one-sided
# formulas, or a quoted call to list(). A string names a column in either
# form. NULL when `rmap` was not given.
rmap_argument <- function(expr, env) {
  if (is.null(expr)) return(NULL)
  is_list_call <- function(x) is.call(x) && identical(x[[1L]], as.name("list"))
  if (!is_list_call(expr) && !is.list(expr)) {
    expr <- tryCatch(eval(expr, env), error = function(e) {
      stop(sprintf("`rmap` (%s) could not be evaluated: %s",
                   paste(deparse(expr), collapse = " "), conditionMessage(e)),
           call. = FALSE)
    })
    if (is.character(expr) && !is.null(names(expr))) expr <- as.list(expr)
  }
  if (is_list_call(expr)) expr <- as.list(expr)[-1L]
  if (!is.list(expr)) {
    stop(sprintf(paste0("`rmap` must be a list naming the variables of each ",
                        "dimension of the table, such as list(age = age * 365.241, ",
                        "year = diagdate, sex = sex) or list(age = \"age_days\", ",
                        "year = \"diagdate\"), not %s."),
                 paste(deparse(expr), collapse = " ")), call. = FALSE)
  }
  lapply(expr, function(e) {
    if (is.character(e) && length(e) == 1L && !is.na(e)) return(as.name(e))
    if (inherits(e, "formula") && length(e) == 2L) return(e[[2L]])
    if (is.call(e) && identical(e[[1L]], as.name("quote")) && length(e) == 2L) {
      return(e[[2L]])
    }
    e
  })
}

# The rmap expressions of an rp_fit() call, completed as survexp() completes
# them: every dimension of the table not named in `rmap` is the variable of
# that name. `rmap` is the list of rmap_argument(), NULL when it was not
# given.
rmap_expressions <- function(rmap, rt) {
  exprs <- if (is.null(rmap)) list() else rmap_argument(rmap, emptyenv())
  nm <- names(exprs)
  if (length(exprs) && (is.null(nm) || any(nm == ""))) {
    stop("Every element of `rmap` must be named by a dimension of the table.",
         call. = FALSE)
  }
  if (anyDuplicated(nm)) {
    stop(sprintf("`rmap` names the dimension %s twice.", nm[duplicated(nm)][1L]),
         call. = FALSE)
  }
  bad <- setdiff(nm, rt$dimid)
  if (length(bad)) {
    stop(sprintf("`rmap` names %s, which is not a dimension of the table; its dimensions are: %s.",
                 bad[1L], paste(rt$dimid, collapse = ", ")), call. = FALSE)
  }
  for (d in setdiff(rt$dimid, nm)) exprs[[d]] <- as.name(d)
  exprs[rt$dimid]
}

# Model-frame columns of the rmap variables.
rmap_column <- function(dim) sprintf("(rmap.%s)", dim)

# The life-table arguments of rp_fit(): NULL without a table, else the
# checked table, the completed rmap expressions, the dimensions that `rmap`
# gave and the scale. `rmap` is the unevaluated argument, read by
# rmap_argument() in `env`.
check_life_table <- function(ratetable, rmap, scale, bhazard_given, rmap_given,
                             scale_given, env = parent.frame()) {
  if (is.null(ratetable)) {
    if (rmap_given || scale_given) {
      stop(sprintf(paste0("`%s` maps the data to a life table, which is given as ",
                          "`ratetable`; without one it has no use."),
                   if (rmap_given) "rmap" else "ratetable_scale"), call. = FALSE)
    }
    return(NULL)
  }
  if (bhazard_given) {
    stop(paste0("Give the background hazard either as `bhazard` or through a life ",
                "table (`ratetable` and `rmap`), not both."), call. = FALSE)
  }
  check_positive(scale, "ratetable_scale")
  rt <- rt_table(ratetable)
  rmap <- rmap_argument(rmap, env)
  list(rt = rt, rmap = rmap_expressions(rmap, rt), given = names(rmap),
       scale = as.double(scale))
}

# When the model frame of a fit with a life table fails: the error of an
# rmap variable that is neither in `data` nor in the formula's environment
# `env`, which model.frame() would report as an object not found. Returns
# quietly when there is none.
rmap_frame_error <- function(life, data, env) {
  if (is.null(life)) return(invisible())
  gone <- rmap_lacking(life$rmap, names(data), env)
  if (is.null(gone)) return(invisible())
  if (gone$dim %in% life$given) {
    stop(sprintf("`data` lacks the variable %s used by `rmap$%s` (%s).", gone$variable,
                 gone$dim, paste(deparse(life$rmap[[gone$dim]]), collapse = " ")),
         call. = FALSE)
  }
  stop(sprintf(paste0("`rmap` does not give the life table's dimension %s, and `data` ",
                      "has no variable %s to take it from (as survexp() does): give ",
                      "`rmap` with each of the table's dimensions (%s), such as ",
                      "rmap = list(age = age * 365.241, year = diagdate, sex = sex)."),
               gone$dim, gone$variable, paste(life$rt$dimid, collapse = ", ")),
       call. = FALSE)
}

# With a life table: the background hazard of every row at its exit time
# `exit` (model units), and the fields the fit keeps for the measures of
# expected survival. `mf` is the model frame, which holds the rmap
# variables as columns "(rmap.<dimension>)". NULL without a table. For an
# interval-censored response `interval` holds its times
# (interval_response()), and `background` the expected hazards and
# cumulative hazards of interval_background(), with `bhazard` the hazard
# of the exact events only.
fit_life_table <- function(life, mf, exit, threads = NULL, interval = NULL) {
  if (is.null(life)) return(NULL)
  rt <- life$rt
  values <- lapply(stats::setNames(nm = rt$dimid), function(d) mf[[rmap_column(d)]])
  values <- as.data.frame(values, stringsAsFactors = FALSE, optional = TRUE)
  coords <- rt_coords(rt, values)
  background <- if (!is.null(interval)) {
    interval_background(rt, coords, interval, life$scale, threads)
  }
  haz <- if (!is.null(background)) background$bhazard else {
    ratetable_hazards(rt, coords, matrix(exit, ncol = 1L), life$scale,
                      cumhaz = FALSE, threads = threads)$hazard[, 1L]
  }
  list(bhazard = haz, background = background,
       fields = list(ratetable = rt$table, rmap = life$rmap, rmap_data = values,
                     ratetable_scale = life$scale,
                     ratetable_outside = rt_outside(rt, coords, exit * life$scale)))
}

# The life table's line of print() and summary(); NULL without one.
life_table_note <- function(x) {
  if (is.null(x$ratetable)) return(NULL)
  out <- x$ratetable_outside$rows
  sprintf(paste0("Background hazard from a life table (dimensions %s) %s%s"),
          paste(names(x$rmap), collapse = ", "),
          if (is.null(x$interval)) "at each row's exit" else
            "along each row's follow-up, to both ends of its interval",
          if (out > 0) {
            sprintf("; %d %s outside the table's range and used its nearest cells",
                    out, if (out == 1L) "row was" else "rows were")
          } else "; no row left the table's range")
}

# Small helpers for argument checks, shared by the wrappers and the front end.

# One of `choices`: a unique partial match when `partial`, else an exact
# one. The whole vector of choices (a default left as it is) means the first.
match_choice <- function(x, choices, arg, partial = TRUE) {
  if (identical(x, choices)) return(choices[1L])
  hit <- NA_integer_
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    hit <- if (partial) pmatch(x, choices) else match(x, choices)
  }
  if (is.na(hit)) {
    stop(sprintf("`%s` must be one of %s, not %s.", arg, or_list(choices),
                 describe(x)), call. = FALSE)
  }
  choices[hit]
}

# "a", "b" or "c"
or_list <- function(x) {
  x <- paste0('"', x, '"')
  if (length(x) < 2L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "or", x[length(x)])
}

# Short description of a bad argument value for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if ((is.numeric(x) || is.logical(x) || is.character(x)) && length(x) == 1L) {
    return(if (is.character(x)) sprintf('"%s"', x) else format(x))
  }
  sprintf("an object of class %s and length %d", class(x)[1L], length(x))
}

# Argument checks shared by the wrappers and the front end: one checker per
# kind of argument, each with the house wording of its message.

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

# TRUE or FALSE.
check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE, not %s.", arg, describe(x)),
         call. = FALSE)
  }
  invisible(x)
}

# A whole number of at least `min`; returned as an integer, so at most
# .Machine$integer.max (a larger value is an error too, rather than an NA
# from as.integer()). `what` replaces the back-quoted argument name in the
# message when the value came from somewhere else (an option, an element of
# a list).
check_whole <- function(x, arg, min = 1, what = sprintf("`%s`", arg)) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < min ||
      x != round(x)) {
    stop(sprintf("%s must be a whole number of at least %d, not %s.", what,
                 as.integer(min), describe(x)), call. = FALSE)
  }
  if (x > .Machine$integer.max) {
    stop(sprintf("%s must be a whole number from %d to %d (the largest integer), not %s.",
                 what, as.integer(min), .Machine$integer.max, describe(x)),
         call. = FALSE)
  }
  as.integer(x)
}

# Settings made by rp_control().
check_control <- function(control) {
  if (!inherits(control, "rp_control")) {
    stop(sprintf("`control` must be made by rp_control(), not %s.",
                 describe(control)), call. = FALSE)
  }
  invisible(control)
}

# The Hessian of the extended likelihood routine is summed in blocks of
# sum_block_rows(n) rows, each with its own p x p sums, so that the result
# does not depend on the threads: at least 8 (blocks (p^2 + p + 2) + 2 p^2)
# bytes, with at most 4096 blocks.
# A request for more than the memory available is refused before the
# routine tries to allocate it: a zero-filled allocation beyond it can end
# the R process.
check_hessian_size <- function(n, p, what) {
  need <- hessian_bytes(n, p)
  # Sums that small always fit; the system is asked only about larger ones.
  if (need <= 2^26) return(invisible())
  avail <- memory_available()
  if (need <= avail) return(invisible())
  stop(hessian_size_message(n, p, what, avail), call. = FALSE)
}

hessian_bytes <- function(n, p) {
  8 * (ceiling(n / sum_block_rows(n)) * (p^2 + p + 2) + 2 * p^2)
}

# The rows of a summation block of the likelihoods (block_rows() of
# src/block_reduce.h): 1024, or the multiple of 1024 that makes n rows at
# most 4096 blocks.
sum_block_rows <- function(n) 1024 * pmax(1, ceiling(ceiling(n / 4096) / 1024))

hessian_size_message <- function(n, p, what, avail = NA) {
  size <- function(b) format(structure(b, class = "object_size"), units = "auto")
  sprintf(paste0("%s needs at least %s of memory for the Hessian of its %d ",
                 "coefficients (the %d x %d sums of each block of %.0f of its %d ",
                 "rows)%s: use fewer coefficients (columns of the design)."),
          what, size(hessian_bytes(n, p)), p, p, p, sum_block_rows(n), n,
          if (is.na(avail)) "" else sprintf(", more than the %s available", size(avail)))
}

# The memory available to a new allocation, in bytes, where the system
# tells (Linux); elsewhere 1 TiB, beyond which no machine of today is
# assumed to have room.
memory_available <- function() {
  unknown <- 2^40
  info <- "/proc/meminfo"
  if (!file.exists(info)) return(unknown)
  lines <- tryCatch(readLines(info, n = 10L, warn = FALSE), error = function(e) character())
  hit <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(hit) != 1L) return(unknown)
  kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", hit)))
  if (is.finite(kb)) 1024 * kb else unknown
}

# A positive finite number.
check_positive <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop(sprintf("`%s` must be a positive number, not %s.", arg, describe(x)),
         call. = FALSE)
  }
  invisible(x)
}

# A non-empty vector of probabilities strictly between 0 and 1.
check_probs <- function(p, arg = "p") {
  if (!is.numeric(p) || !length(p) || anyNA(p) || any(p <= 0 | p >= 1)) {
    stop(sprintf("`%s` must be probabilities strictly between 0 and 1, not %s.",
                 arg, describe(p)), call. = FALSE)
  }
  invisible(p)
}

# A confidence level: one number strictly between 0 and 1.
check_level <- function(x, arg = "level") {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0 || x >= 1) {
    stop(sprintf("`%s` must be a number strictly between 0 and 1, not %s.",
                 arg, describe(x)), call. = FALSE)
  }
  invisible(x)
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

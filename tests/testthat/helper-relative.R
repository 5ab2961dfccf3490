# Largest difference relative to the largest magnitude of each column
# (vectors are one column): the elements of a gradient differ in scale, and
# a relative difference element by element would divide by the zeros of
# some of them.
col_rel <- function(a, b) {
  a <- as.matrix(a)
  b <- as.matrix(b)
  stopifnot(identical(dim(a), dim(b)))
  if (!length(b)) return(0)
  max(abs(a - b) / rep(pmax(apply(abs(b), 2, max), 1e-300), each = nrow(b)))
}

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

# A table of five-year age groups (ages 0-95, so its ages end at 100; years
# 1970-2000), whose kinks are the largest, and survival's US table (ages
# 0-109, to 110). `values` gives a row's data in the table's dimensions and
# units.
accuracy_tables <- function() {
  rates <- expand.grid(age = seq(0, 95, by = 5), year = 1970:2000, sex = 1:2)
  rates$rate <- with(rates, 2e-5 * exp(0.095 * (age + 2.5)) * (1 - 0.01 * (year - 1970)) *
                       ifelse(sex == 1, 1.4, 1) + 2e-4)
  list(
    five = list(tab = as_ratetable(rates, by = "sex"), end = 100,
                rmap = quote(list(age = age * 365.241, year = dx, sex = sex)),
                values = function(nd) list(age = nd$age * 365.241, year = nd$dx, sex = nd$sex)),
    us = list(tab = survival::survexp.us, end = 110,
              rmap = quote(list(age = age * 365.241, year = dx,
                                sex = c("male", "female")[sex])),
              values = function(nd) list(age = nd$age * 365.241,
                                         sex = c("male", "female")[nd$sex], year = nd$dx)))
}

// The description of a design as R passes it, checked and turned into a
// RowDesign (design.h). Used by the design routine and by the likelihood
// that builds its rows as it goes.
#ifndef TAVREL_DESIGN_R_H
#define TAVREL_DESIGN_R_H

#include <Rcpp.h>

#include "design.h"

namespace tavrel {

// `knots`: a list of knot vectors (each at least two finite, increasing
// values); `columns`: an integer matrix with one row per design column and
// the columns kind, set, bcol, zcol of ColumnSpec (0-based); Z: the
// covariates whose columns zcol indexes, a double matrix or a list of
// double vectors, each column with at least `n` rows when the design reads
// it. Errors name the argument.
RowDesign row_design_from_r(SEXP Z, const Rcpp::List& knots,
                            const Rcpp::IntegerMatrix& columns, R_xlen_t n);

}  // namespace tavrel

#endif

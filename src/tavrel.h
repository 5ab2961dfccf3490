// Entry points of the compiled library, shared by the routine table in
// init.cpp and the units that define them, so that a change of signature
// fails at compile time rather than at a .Call.
#ifndef TAVREL_TAVREL_H
#define TAVREL_TAVREL_H

#include <Rcpp.h>

Rcpp::NumericMatrix rcs_basis_cpp(Rcpp::NumericVector x,
                                  Rcpp::NumericVector knots,
                                  bool deriv);

Rcpp::List rp_negloglik_grad_cpp(Rcpp::NumericVector beta,
                                 Rcpp::NumericMatrix X,
                                 Rcpp::NumericMatrix dX,
                                 Rcpp::NumericMatrix X0,
                                 Rcpp::NumericVector entry,
                                 Rcpp::NumericVector logt,
                                 Rcpp::NumericVector event,
                                 int scale);

Rcpp::List rp_negloglik_ext_cpp(Rcpp::NumericVector beta,
                                Rcpp::NumericMatrix X,
                                Rcpp::NumericMatrix dX,
                                Rcpp::NumericMatrix X0,
                                Rcpp::NumericVector entry,
                                Rcpp::NumericVector logt,
                                Rcpp::NumericVector event,
                                int scale,
                                Rcpp::NumericVector weights,
                                Rcpp::NumericVector bhazard,
                                bool hessian,
                                bool scores);

Rcpp::List rp_negloglik_rows_cpp(Rcpp::NumericVector beta,
                                 Rcpp::NumericVector logt,
                                 Rcpp::NumericVector entry,
                                 Rcpp::NumericVector event,
                                 SEXP Z,
                                 Rcpp::List knots,
                                 Rcpp::IntegerMatrix columns,
                                 int scale,
                                 Rcpp::NumericVector weights,
                                 Rcpp::NumericVector bhazard,
                                 bool hessian,
                                 bool scores);

Rcpp::List rp_design_cpp(Rcpp::NumericVector logt,
                         Rcpp::NumericVector entry,
                         SEXP Z,
                         Rcpp::List knots,
                         Rcpp::IntegerMatrix columns,
                         Rcpp::IntegerVector rows,
                         Rcpp::LogicalVector which,
                         SEXP names);

bool any_missing_cpp(SEXP x);

Rcpp::List matrix_columns_cpp(SEXP x);

Rcpp::List event_sums_cpp(Rcpp::NumericVector event, Rcpp::NumericVector weights,
                          Rcpp::NumericVector logt, Rcpp::NumericVector time);

Rcpp::NumericVector order_stats_cpp(Rcpp::NumericVector x, Rcpp::IntegerVector k);

Rcpp::List nelson_aalen_cpp(Rcpp::NumericVector logt, Rcpp::NumericVector logt0,
                            Rcpp::NumericVector event);

Rcpp::List ratetable_cumhaz_cpp(Rcpp::NumericVector rates,
                                Rcpp::IntegerVector dims,
                                Rcpp::IntegerVector factor,
                                Rcpp::NumericVector cuts,
                                Rcpp::NumericMatrix coords,
                                Rcpp::NumericMatrix times,
                                double scale,
                                bool cumhaz,
                                bool hazard);

#endif

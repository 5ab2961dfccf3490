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

Rcpp::List ratetable_cumhaz_cpp(Rcpp::NumericVector rates,
                                Rcpp::IntegerVector dims,
                                Rcpp::IntegerVector factor,
                                Rcpp::NumericVector cuts,
                                Rcpp::NumericMatrix coords,
                                Rcpp::NumericMatrix times,
                                double scale,
                                bool cumhaz,
                                bool hazard);

Rcpp::List rp_negloglik_interval_cpp(Rcpp::NumericVector beta,
                                     Rcpp::NumericMatrix X,
                                     Rcpp::NumericMatrix dX,
                                     Rcpp::NumericMatrix XL,
                                     Rcpp::NumericMatrix X0,
                                     Rcpp::NumericVector entry,
                                     Rcpp::NumericVector logt,
                                     Rcpp::NumericVector status,
                                     int scale,
                                     Rcpp::NumericVector weights,
                                     bool hessian,
                                     bool scores);

Rcpp::List rp_frailty_negloglik_cpp(Rcpp::NumericVector par,
                                    Rcpp::NumericMatrix X,
                                    Rcpp::NumericMatrix dX,
                                    Rcpp::NumericMatrix X0,
                                    Rcpp::NumericVector entry,
                                    Rcpp::NumericVector logt,
                                    Rcpp::NumericVector event,
                                    Rcpp::NumericVector cluster_start,
                                    Rcpp::NumericVector weights,
                                    int distribution,
                                    Rcpp::NumericVector nodes,
                                    Rcpp::NumericVector log_weights,
                                    bool hessian);
Rcpp::List rp_negloglik_mixture_cpp(Rcpp::NumericVector theta,
                                    Rcpp::NumericMatrix X,
                                    Rcpp::NumericMatrix dX,
                                    Rcpp::NumericMatrix X0,
                                    Rcpp::NumericMatrix W,
                                    Rcpp::NumericVector entry,
                                    Rcpp::NumericVector logt,
                                    Rcpp::NumericVector event,
                                    int scale,
                                    Rcpp::NumericVector weights,
                                    Rcpp::NumericVector bhazard,
                                    bool hessian,
                                    bool scores);

#endif

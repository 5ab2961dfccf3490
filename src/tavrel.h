// Entry points of the compiled library, shared by the routine table in
// init.cpp and the units that define them, so that a change of signature
// fails at compile time rather than at a .Call.
#ifndef TAVREL_TAVREL_H
#define TAVREL_TAVREL_H

#include <Rcpp.h>

// An Rcpp vector passed by value copies the handle, not the numbers. For an argument already
// stored as double, x and knots are therefore the caller's own R memory, and writing to them would
// change the R object; an integer argument arrives as a fresh double copy instead.
Rcpp::NumericMatrix rcs_basis_cpp(Rcpp::NumericVector x,
                                  Rcpp::NumericVector knots,
                                  bool deriv);

// The compiler checks the count and types of these arguments, not their positions. Three matrices
// stand side by side, then three vectors, and two swapped neighbours still compile. Note that
// entry comes before logt here, while rp_negloglik_rows_cpp takes logt first.
Rcpp::List rp_negloglik_grad_cpp(Rcpp::NumericVector beta,
                                 Rcpp::NumericMatrix X,
                                 Rcpp::NumericMatrix dX,
                                 Rcpp::NumericMatrix X0,
                                 Rcpp::NumericVector entry,
                                 Rcpp::NumericVector logt,
                                 Rcpp::NumericVector event,
                                 int scale);

// The first eight parameters repeat those of rp_negloglik_grad_cpp in the same order, so a change
// to that shared run belongs in both. The four after it have no defaults: a C++ caller passes
// weights and bhazard every time, in this order, as both are plain numeric vectors.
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

// Takes logt, entry, Z, knots and columns in place of ready-made matrices. Z is a bare SEXP, so
// Rcpp neither checks nor converts it on the way in, and its R type has to be looked at before its
// data are read. The entries of knots are likewise untyped until each is converted.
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

// Shares logt, entry, Z, knots and columns with rp_negloglik_rows_cpp, but there event sits
// between entry and Z. An element of which is an int that can also be NA_LOGICAL, and that value
// is nonzero, so a bare truth test reads NA as true. As a SEXP, names can carry R's NULL without a
// conversion error.
Rcpp::List rp_design_cpp(Rcpp::NumericVector logt,
                         Rcpp::NumericVector entry,
                         SEXP Z,
                         Rcpp::List knots,
                         Rcpp::IntegerMatrix columns,
                         Rcpp::IntegerVector rows,
                         Rcpp::LogicalVector which,
                         SEXP names);

bool any_missing_cpp(SEXP x);

// The argument stays an unconverted SEXP, so its storage type is known only at run time.
Rcpp::List matrix_columns_cpp(SEXP x);

// All four arguments have the same type and nothing in the signature ties their lengths together.
// Here event leads and logt is third, whereas nelson_aalen_cpp starts with logt and ends with
// event.
Rcpp::List event_sums_cpp(Rcpp::NumericVector event, Rcpp::NumericVector weights,
                          Rcpp::NumericVector logt, Rcpp::NumericVector time);

// The IntegerVector limits each entry of k to 2^31 - 1, and a double vector passed from R is
// truncated to whole numbers in a copy.
Rcpp::NumericVector order_stats_cpp(Rcpp::NumericVector x, Rcpp::IntegerVector k);

// Sorts event times and exits, then counts with lower_bound, so a row leaving exactly at u is
// still at risk and one entering exactly at u is not. With logt 1, 2, 2, 3, events at the first
// three and no delayed entry, u = 1, 2 and d = 1, 2; the risk sets are 4 and 3, so H = 0.25, then
// 0.25 + 2/3 = 0.917. Any positive event value counts once. Each entry must lie below its exit,
// which keeps the risk set at 1 or more, and NaN times would break the sort. Without events the
// results have length zero.
Rcpp::List nelson_aalen_cpp(Rcpp::NumericVector logt, Rcpp::NumericVector logt0,
                            Rcpp::NumericVector event);

// Here scale is a double, while the likelihood routines use that name for an int code; passing one
// for the other compiles, and a fraction is cut off on the way to int. The times form a matrix,
// unlike the single vector of rp_population_table_sums_cpp.
Rcpp::List ratetable_cumhaz_cpp(Rcpp::NumericVector rates,
                                Rcpp::IntegerVector dims,
                                Rcpp::IntegerVector factor,
                                Rcpp::NumericVector cuts,
                                Rcpp::NumericMatrix coords,
                                Rcpp::NumericMatrix times,
                                double scale,
                                bool cumhaz,
                                bool hazard);

// Compared with rp_negloglik_ext_cpp, XL is inserted between dX and X0, status takes the place of
// event, and there is no bhazard.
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

// The first ten parameters are those of rp_negloglik_interval_cpp in the same order. Three more
// vectors then come before the two flags, and since they share a type with weights, a mix-up among
// the four is not caught by the compiler.
Rcpp::List rp_negloglik_interval_rel_cpp(Rcpp::NumericVector beta,
                                         Rcpp::NumericMatrix X,
                                         Rcpp::NumericMatrix dX,
                                         Rcpp::NumericMatrix XL,
                                         Rcpp::NumericMatrix X0,
                                         Rcpp::NumericVector entry,
                                         Rcpp::NumericVector logt,
                                         Rcpp::NumericVector status,
                                         int scale,
                                         Rcpp::NumericVector weights,
                                         Rcpp::NumericVector bhazard,
                                         Rcpp::NumericVector cumhaz_left,
                                         Rcpp::NumericVector cumhaz_exit,
                                         bool hessian,
                                         bool scores);

// Has no scale argument; the one int is distribution. The entries of cluster_start are doubles,
// which hold whole numbers exactly up to 2^53, so they need a cast before they can serve as an
// index.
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
// Same list as rp_frailty_negloglik_cpp with bhazard inserted between weights and distribution, so
// the two declarations need to change together.
Rcpp::List rp_frailty_excess_negloglik_cpp(Rcpp::NumericVector par,
                                           Rcpp::NumericMatrix X,
                                           Rcpp::NumericMatrix dX,
                                           Rcpp::NumericMatrix X0,
                                           Rcpp::NumericVector entry,
                                           Rcpp::NumericVector logt,
                                           Rcpp::NumericVector event,
                                           Rcpp::NumericVector cluster_start,
                                           Rcpp::NumericVector weights,
                                           Rcpp::NumericVector bhazard,
                                           int distribution,
                                           Rcpp::NumericVector nodes,
                                           Rcpp::NumericVector log_weights,
                                           bool hessian);
// Follows rp_negloglik_ext_cpp, with theta for beta and W added after X0. Conversion to
// NumericMatrix fails for an R object without a two-dimensional dim attribute, so a one-column
// matrix subset in R must keep its dimensions (drop = FALSE).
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

// Sums over a population of rows of survival, q = -dS/deta and their
// products with eta' and d log q / deta at a grid of times (population.cpp).
Rcpp::List rp_population_sums_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector w,
                                  Rcpp::NumericMatrix cellw, Rcpp::NumericVector beta,
                                  Rcpp::NumericVector base, Rcpp::NumericVector dbase,
                                  Rcpp::IntegerVector tvc_col, Rcpp::NumericMatrix tvc_lp,
                                  Rcpp::NumericMatrix tvc_dlp, int scale,
                                  bool gradient, bool deta, bool curvature);

// The population sums with the rows' expected survival from a life table as
// the weights of the cells, walked through the table in the routine
// (population.cpp).
Rcpp::List rp_population_table_sums_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector w,
                                        Rcpp::NumericVector beta, Rcpp::NumericVector base,
                                        Rcpp::NumericVector dbase, Rcpp::IntegerVector tvc_col,
                                        Rcpp::NumericMatrix tvc_lp, Rcpp::NumericMatrix tvc_dlp,
                                        int scale, Rcpp::NumericVector rates,
                                        Rcpp::IntegerVector dims, Rcpp::IntegerVector factor,
                                        Rcpp::NumericVector cuts, Rcpp::NumericMatrix coords,
                                        Rcpp::NumericVector times, double rt_scale,
                                        Rcpp::LogicalVector parts);

// The same with the times as the nodes of quadrature pieces, each row's
// weights following its cells inside a piece (population.cpp).
Rcpp::List rp_population_piece_sums_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector w,
                                        Rcpp::NumericVector beta, Rcpp::NumericVector base,
                                        Rcpp::NumericVector dbase, Rcpp::IntegerVector tvc_col,
                                        Rcpp::NumericMatrix tvc_lp, Rcpp::NumericMatrix tvc_dlp,
                                        int scale, Rcpp::NumericVector rates,
                                        Rcpp::IntegerVector dims, Rcpp::IntegerVector factor,
                                        Rcpp::NumericVector cuts, Rcpp::NumericMatrix coords,
                                        Rcpp::NumericVector times, double rt_scale,
                                        Rcpp::LogicalVector parts, Rcpp::List pieces);

// Each row's integrals of its expected survival times its net survival or
// net density on its own nodes, and beyond the last knot (measures.cpp).
Rcpp::List rp_measure_own_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector beta,
                              Rcpp::NumericVector knots, Rcpp::IntegerVector tvc_col,
                              Rcpp::List tvc_knots, Rcpp::NumericVector quad_knots,
                              double depth, double width, Rcpp::NumericVector gx,
                              Rcpp::NumericVector gw, Rcpp::NumericMatrix Pn,
                              Rcpp::NumericVector lower, Rcpp::NumericVector upper,
                              Rcpp::NumericVector fine_from, Rcpp::NumericMatrix T,
                              bool from, int mode, Rcpp::NumericVector rates,
                              Rcpp::IntegerVector dims, Rcpp::IntegerVector factor,
                              Rcpp::NumericVector cuts, Rcpp::NumericMatrix coords,
                              double rt_scale, int scale, bool gradient);

// The run from rates to rt_scale has the same order as in rp_measure_own_cpp, but scale comes last
// here instead of right after rt_scale. One log_lower serves the whole call, while log_upper is a
// vector.
Rcpp::List rp_measure_tail_cpp(Rcpp::NumericVector a, Rcpp::NumericVector b,
                               Rcpp::NumericVector rates, Rcpp::IntegerVector dims,
                               Rcpp::IntegerVector factor, Rcpp::NumericVector cuts,
                               Rcpp::NumericMatrix coords, double rt_scale, double log_lower,
                               Rcpp::NumericVector log_upper, double kmax, double width,
                               Rcpp::NumericVector gx, Rcpp::NumericVector gw, int scale);

// Restricted mean survival of each row to its own horizon, with its
// gradient (row_rmst.cpp).
Rcpp::List rp_row_rmst_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector beta,
                           Rcpp::NumericVector knots, Rcpp::IntegerVector tvc_col,
                           Rcpp::List tvc_knots, Rcpp::NumericVector upper,
                           Rcpp::NumericVector lower, Rcpp::NumericVector quad_knots,
                           double depth, double width, Rcpp::NumericVector gx,
                           Rcpp::NumericVector gw, int scale, bool gradient);

// Row-wise quadratic forms g_i' V g_i (quadform.cpp).
Rcpp::NumericVector rp_row_quadform_cpp(Rcpp::NumericMatrix G, Rcpp::NumericMatrix V);

// The thread policy (threads.h): the limit of a call now, and the threads
// and grain of a call of `units` units of estimated work `work_ns`
// (threads.cpp).
int thread_limit_cpp();
// The counts come as doubles because an R integer stops at 2^31 - 1; up to 2^52 a double holds
// every whole number exactly. The range test is written so that NaN fails it and stops with an R
// error. Fractions pass and are truncated, so units = 2.7 is planned as 2. For work_ns only NaN
// and negative values are refused, so Inf reaches the plan. The result is a numeric vector with
// the names threads and grain.
Rcpp::NumericVector thread_plan_cpp(double units, double work_ns, double min_chunk,
                                    double rows_per_unit);

#endif

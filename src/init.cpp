// The library's boundary with R: one .Call wrapper per routine, in the form
// Rcpp's attribute compiler generates (RNG scope, argument conversion with
// Rcpp's converters and messages, exceptions turned into R conditions), and
// the routine table. The design routines, which draw no random numbers and
// are called many times per fit, leave out the RNG scope (a read and a
// write of .Random.seed per call). Dynamic symbol lookup is switched off, so only the
// registered names can be reached from R.
#include <R_ext/Rdynload.h>

#include "tavrel.h"

RcppExport SEXP _tavrel_rcs_basis_cpp(SEXP xSEXP, SEXP knotsSEXP,
                                      SEXP derivSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type knots(knotsSEXP);
    Rcpp::traits::input_parameter<bool>::type deriv(derivSEXP);
    rcpp_result_gen = Rcpp::wrap(rcs_basis_cpp(x, knots, deriv));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tavrel_rp_negloglik_grad_cpp(SEXP betaSEXP, SEXP XSEXP,
                                              SEXP dXSEXP, SEXP X0SEXP,
                                              SEXP entrySEXP, SEXP logtSEXP,
                                              SEXP eventSEXP, SEXP scaleSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X(XSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dX(dXSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X0(X0SEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    rcpp_result_gen = Rcpp::wrap(
        rp_negloglik_grad_cpp(beta, X, dX, X0, entry, logt, event, scale));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tavrel_rp_negloglik_ext_cpp(SEXP betaSEXP, SEXP XSEXP,
                                             SEXP dXSEXP, SEXP X0SEXP,
                                             SEXP entrySEXP, SEXP logtSEXP,
                                             SEXP eventSEXP, SEXP scaleSEXP,
                                             SEXP weightsSEXP, SEXP bhazardSEXP,
                                             SEXP hessianSEXP, SEXP scoresSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X(XSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dX(dXSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X0(X0SEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type bhazard(bhazardSEXP);
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    Rcpp::traits::input_parameter<bool>::type scores(scoresSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_negloglik_ext_cpp(
        beta, X, dX, X0, entry, logt, event, scale, weights, bhazard, hessian, scores));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tavrel_rp_negloglik_rows_cpp(SEXP betaSEXP, SEXP logtSEXP,
                                              SEXP entrySEXP, SEXP eventSEXP,
                                              SEXP ZSEXP, SEXP knotsSEXP,
                                              SEXP columnsSEXP, SEXP scaleSEXP,
                                              SEXP weightsSEXP, SEXP bhazardSEXP,
                                              SEXP hessianSEXP, SEXP scoresSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type knots(knotsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type columns(columnsSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type bhazard(bhazardSEXP);
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    Rcpp::traits::input_parameter<bool>::type scores(scoresSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_negloglik_rows_cpp(
        beta, logt, entry, event, ZSEXP, knots, columns, scale, weights, bhazard,
        hessian, scores));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tavrel_rp_design_cpp(SEXP logtSEXP, SEXP entrySEXP, SEXP ZSEXP,
                                      SEXP knotsSEXP, SEXP columnsSEXP, SEXP rowsSEXP,
                                      SEXP whichSEXP, SEXP namesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type knots(knotsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type columns(columnsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type rows(rowsSEXP);
    Rcpp::traits::input_parameter<Rcpp::LogicalVector>::type which(whichSEXP);
    rcpp_result_gen = Rcpp::wrap(
        rp_design_cpp(logt, entry, ZSEXP, knots, columns, rows, which, namesSEXP));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _tavrel_any_missing_cpp(SEXP xSEXP) {
BEGIN_RCPP
    return Rcpp::wrap(any_missing_cpp(xSEXP));
END_RCPP
}

RcppExport SEXP _tavrel_matrix_columns_cpp(SEXP xSEXP) {
BEGIN_RCPP
    return Rcpp::wrap(matrix_columns_cpp(xSEXP));
END_RCPP
}

RcppExport SEXP _tavrel_order_stats_cpp(SEXP xSEXP, SEXP kSEXP) {
BEGIN_RCPP
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type k(kSEXP);
    return Rcpp::wrap(order_stats_cpp(x, k));
END_RCPP
}

RcppExport SEXP _tavrel_event_sums_cpp(SEXP eventSEXP, SEXP weightsSEXP, SEXP logtSEXP,
                                       SEXP timeSEXP) {
BEGIN_RCPP
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type time(timeSEXP);
    return Rcpp::wrap(event_sums_cpp(event, weights, logt, time));
END_RCPP
}

RcppExport SEXP _tavrel_nelson_aalen_cpp(SEXP logtSEXP, SEXP logt0SEXP, SEXP eventSEXP) {
BEGIN_RCPP
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt0(logt0SEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    return Rcpp::wrap(nelson_aalen_cpp(logt, logt0, event));
END_RCPP
}

RcppExport SEXP _tavrel_ratetable_cumhaz_cpp(SEXP ratesSEXP, SEXP dimsSEXP,
                                             SEXP factorSEXP, SEXP cutsSEXP,
                                             SEXP coordsSEXP, SEXP timesSEXP,
                                             SEXP scaleSEXP, SEXP cumhazSEXP,
                                             SEXP hazardSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type rates(ratesSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type dims(dimsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type factor(factorSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type cuts(cutsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type coords(coordsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type times(timesSEXP);
    Rcpp::traits::input_parameter<double>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<bool>::type cumhaz(cumhazSEXP);
    Rcpp::traits::input_parameter<bool>::type hazard(hazardSEXP);
    rcpp_result_gen = Rcpp::wrap(ratetable_cumhaz_cpp(
        rates, dims, factor, cuts, coords, times, scale, cumhaz, hazard));
    return rcpp_result_gen;
END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_tavrel_rcs_basis_cpp", (DL_FUNC) &_tavrel_rcs_basis_cpp, 3},
    {"_tavrel_rp_negloglik_grad_cpp", (DL_FUNC) &_tavrel_rp_negloglik_grad_cpp, 8},
    {"_tavrel_rp_negloglik_ext_cpp", (DL_FUNC) &_tavrel_rp_negloglik_ext_cpp, 12},
    {"_tavrel_ratetable_cumhaz_cpp", (DL_FUNC) &_tavrel_ratetable_cumhaz_cpp, 9},
    {"_tavrel_rp_negloglik_rows_cpp", (DL_FUNC) &_tavrel_rp_negloglik_rows_cpp, 12},
    {"_tavrel_rp_design_cpp", (DL_FUNC) &_tavrel_rp_design_cpp, 8},
    {"_tavrel_any_missing_cpp", (DL_FUNC) &_tavrel_any_missing_cpp, 1},
    {"_tavrel_matrix_columns_cpp", (DL_FUNC) &_tavrel_matrix_columns_cpp, 1},
    {"_tavrel_order_stats_cpp", (DL_FUNC) &_tavrel_order_stats_cpp, 2},
    {"_tavrel_event_sums_cpp", (DL_FUNC) &_tavrel_event_sums_cpp, 4},
    {"_tavrel_nelson_aalen_cpp", (DL_FUNC) &_tavrel_nelson_aalen_cpp, 3},
    {NULL, NULL, 0}
};

RcppExport void R_init_tavrel(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

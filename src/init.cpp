// The library's boundary with R, written by hand: the package has no
// Rcpp::export attributes and Rcpp::compileAttributes() is not run, so this
// file is the registration itself, not a generated one. Every entry point
// is declared once in tavrel.h (a signature that does not match its
// definition fails to compile) and has one wrapper here, which does what
// Rcpp's generated wrappers do: BEGIN_RCPP / END_RCPP (R errors from C++
// exceptions and interrupts), the argument conversions of Rcpp's
// input_parameter with their messages, and an Rcpp::RNGScope for the call.
// The design routines (the compiled design, the row-built likelihood and
// the front end's passes) and the thread policy's reports draw no random
// numbers and are called many times per fit, so they leave out the RNG
// scope (a read and a write of .Random.seed per call).
//
// The routine table lists every wrapper with its number of arguments, and
// dynamic symbol lookup is switched off, so only the registered names can
// be reached from R. A new routine adds its declaration to tavrel.h, its
// wrapper and its row here, and its name to the registration test
// (tests/testthat/test-likelihood.R).
#include <R_ext/Rdynload.h>

#include "tavrel.h"

// Wrappers take and return only SEXP because that is the form .Call uses, and arguments are
// matched by position, so the order here must equal the order in the R call. R keeps the arguments
// alive for the whole call, so nothing here has to PROTECT them. RcppExport gives the function C
// linkage, which leaves its symbol name unmangled.
RcppExport SEXP _tavrel_rcs_basis_cpp(SEXP xSEXP, SEXP knotsSEXP,
                                      SEXP derivSEXP) {
// This macro opens the try block that END_RCPP closes, so anything that can throw, the conversions
// included, has to stand between the two. A statement placed outside the pair could let a C++
// exception escape into R's C code.
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    // Declared after rcpp_result_gen on purpose. Locals are destroyed in reverse order, so the RNG
    // state is written back while the result object still protects its SEXP. That write allocates
    // and may start a garbage collection, which with the order reversed could free the result just
    // before it reaches R.
    Rcpp::RNGScope rcpp_rngScope_gen;
    // The parameter object only stores the SEXP here. The conversion runs when x is handed to the
    // C++ function, so a wrong type is reported from the call below and not from this line.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
    // A double vector is wrapped in place, not copied, so a routine that wrote to it would change
    // the caller's R object. An integer vector is first coerced to a new double vector, which
    // costs an allocation and a pass over the data.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type knots(knotsSEXP);
    // Conversion to bool needs a vector of length one and stops for any other length. A C++ bool
    // has no missing value, so an NA has to be settled in R before the call.
    Rcpp::traits::input_parameter<bool>::type deriv(derivSEXP);
    // The result is assigned to an RObject, not kept as a bare SEXP, so that it stays protected
    // while the converted arguments and the RNG scope are torn down.
    rcpp_result_gen = Rcpp::wrap(rcs_basis_cpp(x, knots, deriv));
    return rcpp_result_gen;
// The catch clauses sit here. By the time the R error is raised the locals of the try block have
// been destroyed, so vectors allocated in C++ are released even when a routine stops half way.
END_RCPP
}

// Eight arguments, the same first eight as the _ext wrapper below takes, in the same order. The
// two lists are kept parallel, so a change to the shared part belongs in both wrappers, their
// declarations and their callers.
RcppExport SEXP _tavrel_rp_negloglik_grad_cpp(SEXP betaSEXP, SEXP XSEXP,
                                              SEXP dXSEXP, SEXP X0SEXP,
                                              SEXP entrySEXP, SEXP logtSEXP,
                                              SEXP eventSEXP, SEXP scaleSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    // A NumericMatrix needs a dim attribute of length two, and a plain vector is refused. A design
    // with one column must therefore arrive as an n x 1 matrix, which in R means subsetting with
    // drop = FALSE.
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X(XSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dX(dXSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X0(X0SEXP);
    // entry comes before logt here, while the row-built wrapper takes logt first. Both are plain
    // double vectors, so exchanging them would compile, convert and run without a message.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    // The scale travels as an integer code of length one. A double such as 2 is coerced to 2L, but
    // a name such as "hazard" has to be turned into its code on the R side.
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    rcpp_result_gen = Rcpp::wrap(
        rp_negloglik_grad_cpp(beta, X, dX, X0, entry, logt, event, scale));
    return rcpp_result_gen;
END_RCPP
}

// Extends the eight-argument form with weights, bhazard and two flags, appended at the end so that
// the first eight positions keep their meaning.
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
    // The wrapper compares no lengths. A weights or bhazard vector of any length, zero included,
    // passes through as it is, so agreement with the number of rows is a matter for the routine
    // that receives it.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type bhazard(bhazardSEXP);
    // hessian and scores are adjacent and both bool, so only their position tells them apart. Keep
    // this order the same in the R call, the signature above and the C++ call below.
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    Rcpp::traits::input_parameter<bool>::type scores(scoresSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_negloglik_ext_cpp(
        beta, X, dX, X0, entry, logt, event, scale, weights, bhazard, hessian, scores));
    return rcpp_result_gen;
END_RCPP
}

// Takes Z, the knots and a column map where the two wrappers above take the ready matrices X, dX
// and X0. The vector order differs as well: logt, entry, event here against entry, logt, event
// there, so an argument list cannot be copied from one to the other.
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
    // A double matrix would be coerced to a fresh integer copy on each call, with its dimensions
    // kept. Since this routine is evaluated many times in a fit, the caller saves that work by
    // storing the map in integer mode.
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type columns(columnsSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type bhazard(bhazardSEXP);
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    Rcpp::traits::input_parameter<bool>::type scores(scoresSEXP);
    // ZSEXP goes through unconverted, the one argument without an input_parameter. No coercion,
    // copy or matrix check happens on this side, so the routine itself sees whatever type R passed
    // and has to deal with it.
    rcpp_result_gen = Rcpp::wrap(rp_negloglik_rows_cpp(
        beta, logt, entry, event, ZSEXP, knots, columns, scale, weights, bhazard,
        hessian, scores));
    return rcpp_result_gen;
END_RCPP
}

// Shares logt, entry, Z, knots and columns with the row-built likelihood above, with the same
// conversions, so one set of R objects can serve both calls.
RcppExport SEXP _tavrel_rp_design_cpp(SEXP logtSEXP, SEXP entrySEXP, SEXP ZSEXP,
                                      SEXP knotsSEXP, SEXP columnsSEXP, SEXP rowsSEXP,
                                      SEXP whichSEXP, SEXP namesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type knots(knotsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type columns(columnsSEXP);
    // The indices are handed on without a shift. Whether they count from 0 or 1 is settled between
    // the R caller and rp_design_cpp, and a change of base has to be made in both.
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type rows(rowsSEXP);
    // A LogicalVector keeps R's storage, one int per element, so an element can also be NA and can
    // be tested for it. This differs from the scalar bool flags of the likelihood wrappers, which
    // have only two states.
    Rcpp::traits::input_parameter<Rcpp::LogicalVector>::type which(whichSEXP);
    // Two arguments stay raw here, Z and the names. Both keep their R type, so NULL can reach the
    // routine as NULL and is not turned into an empty vector or refused by a conversion.
    rcpp_result_gen = Rcpp::wrap(
        rp_design_cpp(logt, entry, ZSEXP, knots, columns, rows, which, namesSEXP));
    return rcpp_result_gen;
END_RCPP
}

// x stays a SEXP because any_missing_cpp branches on its type. A NumericVector parameter would
// coerce an integer or logical column to a double copy before the scan, which is the cost the
// routine is there to avoid, and would hide the original type from its switch.
RcppExport SEXP _tavrel_any_missing_cpp(SEXP xSEXP) {
BEGIN_RCPP
    return Rcpp::wrap(any_missing_cpp(xSEXP));
// Rcpp::stop() for a type outside double, integer and logical, for instance a character column, is
// caught here and becomes an ordinary R error.
END_RCPP
}

// The raw SEXP lets matrix_columns_cpp insist on a double matrix. With a NumericMatrix parameter
// an integer matrix would be coerced silently and accepted, whereas now it stops with the
// routine's own message. A matrix with no columns gives an empty list, and one with no rows gives
// zero-length vectors.
RcppExport SEXP _tavrel_matrix_columns_cpp(SEXP xSEXP) {
BEGIN_RCPP
    return Rcpp::wrap(matrix_columns_cpp(xSEXP));
END_RCPP
}

// Returns the values in the order of k, duplicates included. For x = c(5, 1, 3) and k = c(3, 1)
// the positions are 2 and 0 counted from zero; the selection puts 5 at index 2, then 1 at index 0,
// and the result is c(5, 1). An empty k gives an empty vector.
RcppExport SEXP _tavrel_order_stats_cpp(SEXP xSEXP, SEXP kSEXP) {
BEGIN_RCPP
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type x(xSEXP);
    // Positions given as doubles are coerced to integers, which drops a fraction, so 2.7 selects
    // the second smallest value. The range check in order_stats_cpp sees only the coerced number.
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type k(kSEXP);
    // x may share its memory with the R vector, and partial selection reorders what it works on.
    // order_stats_cpp therefore selects in its own std::vector copy, and the caller's data keep
    // their order.
    return Rcpp::wrap(order_stats_cpp(x, k));
END_RCPP
}

// With event = c(1, 0, 1), logt = c(0, 1, 2), time = c(1, 3, 7) and no weights, rows 1 and 3
// count: count is 2, last is 7 and wlogt is 0 + 2 = 2. Weights c(2, 1, 0.5) leave count and last
// as they are and make wlogt 0 + 0.5 * 2 = 1.
RcppExport SEXP _tavrel_event_sums_cpp(SEXP eventSEXP, SEXP weightsSEXP, SEXP logtSEXP,
                                       SEXP timeSEXP) {
BEGIN_RCPP
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    // An empty vector means unweighted, so numeric(0) is the way to ask for weights of 1. Any
    // other length has to equal that of event, or event_sums_cpp stops.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type time(timeSEXP);
    // When no row qualifies the list still has its three elements: count 0, last -Inf and wlogt 0.
    // The caller should look at count before it uses last as a time.
    return Rcpp::wrap(event_sums_cpp(event, weights, logt, time));
END_RCPP
}

// Returns the wrapped value directly, as the four wrappers before it do. Without an RNG scope no
// state is written back on exit, so there is no need for a result object that outlives it.
RcppExport SEXP _tavrel_nelson_aalen_cpp(SEXP logtSEXP, SEXP logt0SEXP, SEXP eventSEXP) {
BEGIN_RCPP
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    // logt0 sits between logt and event and has the same type as both, so the conversions cannot
    // notice an exchange of any two of the three.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt0(logt0SEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    return Rcpp::wrap(nelson_aalen_cpp(logt, logt0, event));
END_RCPP
}

// The run rates, dims, factor, cuts, coords recurs in this order in the table, piece, own and tail
// wrappers further down. Keeping it identical lets the R side build the rate table arguments once
// for all of them.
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
    // times is a matrix here but a plain vector in the table and piece sums below, so an object
    // made for one call does not fit the other: a vector without dimensions is refused at this
    // point.
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type times(timesSEXP);
    // This scale is a double, in the position where the later rate table wrappers have rt_scale.
    // It is not the integer scale code of the likelihood wrappers, although it shares the name.
    Rcpp::traits::input_parameter<double>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<bool>::type cumhaz(cumhazSEXP);
    Rcpp::traits::input_parameter<bool>::type hazard(hazardSEXP);
    rcpp_result_gen = Rcpp::wrap(ratetable_cumhaz_cpp(
        rates, dims, factor, cuts, coords, times, scale, cumhaz, hazard));
    return rcpp_result_gen;
END_RCPP
}

// Follows the _ext wrapper with three differences: the matrix XL is inserted between dX and X0,
// status takes the place of event, and there is no bhazard. The total is again twelve, so R's
// check of the argument count cannot tell a call meant for one from a call meant for the other.
RcppExport SEXP _tavrel_rp_negloglik_interval_cpp(SEXP betaSEXP, SEXP XSEXP,
                                                  SEXP dXSEXP, SEXP XLSEXP,
                                                  SEXP X0SEXP, SEXP entrySEXP,
                                                  SEXP logtSEXP, SEXP statusSEXP,
                                                  SEXP scaleSEXP, SEXP weightsSEXP,
                                                  SEXP hessianSEXP, SEXP scoresSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X(XSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dX(dXSEXP);
    // XL, X and X0 all convert as double matrices, and nothing here compares their numbers of rows
    // or columns with one another.
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type XL(XLSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X0(X0SEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    // status is read as double, so an integer status column is copied and coerced on every call.
    // Passing it already as double avoids that.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type status(statusSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    Rcpp::traits::input_parameter<bool>::type scores(scoresSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_negloglik_interval_cpp(
        beta, X, dX, XL, X0, entry, logt, status, scale, weights, hessian, scores));
    return rcpp_result_gen;
END_RCPP
}

// The interval wrapper's arguments with bhazard, cumhaz_left and cumhaz_exit inserted after
// weights, which makes 12 + 3 = 15. The flags stay last, so they move from positions 11 and 12 to
// 14 and 15.
RcppExport SEXP _tavrel_rp_negloglik_interval_rel_cpp(
    SEXP betaSEXP, SEXP XSEXP, SEXP dXSEXP, SEXP XLSEXP, SEXP X0SEXP, SEXP entrySEXP,
    SEXP logtSEXP, SEXP statusSEXP, SEXP scaleSEXP, SEXP weightsSEXP, SEXP bhazardSEXP,
    SEXP cumhaz_leftSEXP, SEXP cumhaz_exitSEXP, SEXP hessianSEXP, SEXP scoresSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X(XSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dX(dXSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type XL(XLSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X0(X0SEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type status(statusSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type bhazard(bhazardSEXP);
    // The left value comes before the exit value. The two vectors have the same type, so only the
    // order in the R call keeps them apart.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type cumhaz_left(cumhaz_leftSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type cumhaz_exit(cumhaz_exitSEXP);
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    Rcpp::traits::input_parameter<bool>::type scores(scoresSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_negloglik_interval_rel_cpp(
        beta, X, dX, XL, X0, entry, logt, status, scale, weights, bhazard, cumhaz_left,
        cumhaz_exit, hessian, scores));
    return rcpp_result_gen;
END_RCPP
}

// Differs from the plain likelihood in more than its first argument: start follows event, there is
// no scale and no scores flag, and distribution, nodes and logw come before hessian.
RcppExport SEXP _tavrel_rp_frailty_negloglik_cpp(SEXP parSEXP, SEXP XSEXP,
                                                 SEXP dXSEXP, SEXP X0SEXP,
                                                 SEXP entrySEXP, SEXP logtSEXP,
                                                 SEXP eventSEXP, SEXP startSEXP,
                                                 SEXP weightsSEXP,
                                                 SEXP distributionSEXP,
                                                 SEXP nodesSEXP, SEXP logwSEXP,
                                                 SEXP hessianSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type par(parSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X(XSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dX(dXSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X0(X0SEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type start(startSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    // An integer code, like scale elsewhere, so the mapping from a distribution's name to its
    // number has to agree between R and the C++ routine. The wrapper passes any integer on without
    // a range check.
    Rcpp::traits::input_parameter<int>::type distribution(distributionSEXP);
    // nodes and logw are separate vectors, and the wrapper does not check that they have equal
    // lengths.
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type nodes(nodesSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logw(logwSEXP);
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_frailty_negloglik_cpp(
        par, X, dX, X0, entry, logt, event, start, weights, distribution, nodes, logw,
        hessian));
    return rcpp_result_gen;
END_RCPP
}

// The frailty wrapper with bhazard inserted between weights and distribution, so 14 arguments in
// place of 13. The positions from distribution onward move up by one, which matters when a call is
// adapted from the other.
RcppExport SEXP _tavrel_rp_frailty_excess_negloglik_cpp(SEXP parSEXP, SEXP XSEXP,
                                                        SEXP dXSEXP, SEXP X0SEXP,
                                                        SEXP entrySEXP, SEXP logtSEXP,
                                                        SEXP eventSEXP, SEXP startSEXP,
                                                        SEXP weightsSEXP,
                                                        SEXP bhazardSEXP,
                                                        SEXP distributionSEXP,
                                                        SEXP nodesSEXP, SEXP logwSEXP,
                                                        SEXP hessianSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type par(parSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X(XSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dX(dXSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X0(X0SEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type start(startSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type bhazard(bhazardSEXP);
    Rcpp::traits::input_parameter<int>::type distribution(distributionSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type nodes(nodesSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logw(logwSEXP);
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_frailty_excess_negloglik_cpp(
        par, X, dX, X0, entry, logt, event, start, weights, bhazard, distribution, nodes,
        logw, hessian));
    return rcpp_result_gen;
END_RCPP
}

// W stands between X0 and entry, and the single vector theta takes the place of beta. From entry
// onward the order is that of the _ext wrapper.
RcppExport SEXP _tavrel_rp_negloglik_mixture_cpp(SEXP thetaSEXP, SEXP XSEXP,
                                                 SEXP dXSEXP, SEXP X0SEXP,
                                                 SEXP WSEXP, SEXP entrySEXP,
                                                 SEXP logtSEXP, SEXP eventSEXP,
                                                 SEXP scaleSEXP, SEXP weightsSEXP,
                                                 SEXP bhazardSEXP, SEXP hessianSEXP,
                                                 SEXP scoresSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type theta(thetaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X(XSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type dX(dXSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type X0(X0SEXP);
    // Like the other matrices, W needs its dimensions even with a single column, so an
    // intercept-only W is passed as an n x 1 matrix and not as a vector of ones.
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type W(WSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type entry(entrySEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type logt(logtSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type event(eventSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type weights(weightsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type bhazard(bhazardSEXP);
    Rcpp::traits::input_parameter<bool>::type hessian(hessianSEXP);
    Rcpp::traits::input_parameter<bool>::type scores(scoresSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_negloglik_mixture_cpp(
        theta, X, dX, X0, W, entry, logt, event, scale, weights, bhazard, hessian,
        scores));
    return rcpp_result_gen;
END_RCPP
}

// Thirteen arguments, three of them flags at the end. cellw is a matrix beside the vector w, and
// the table and piece sums below take w alone, so their positions from beta onward are one lower
// than here.
RcppExport SEXP _tavrel_rp_population_sums_cpp(SEXP ZSEXP, SEXP wSEXP, SEXP cellwSEXP,
                                               SEXP betaSEXP, SEXP baseSEXP,
                                               SEXP dbaseSEXP, SEXP tvc_colSEXP,
                                               SEXP tvc_lpSEXP, SEXP tvc_dlpSEXP,
                                               SEXP scaleSEXP, SEXP gradientSEXP,
                                               SEXP detaSEXP, SEXP curvatureSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type Z(ZSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type w(wSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type cellw(cellwSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type base(baseSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type dbase(dbaseSEXP);
    // An integer vector, passed with its values unchanged, so the index base has to be the one
    // rp_population_sums_cpp expects.
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type tvc_col(tvc_colSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type tvc_lp(tvc_lpSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type tvc_dlp(tvc_dlpSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    // gradient, deta and curvature are three scalars here, whereas the table and piece sums take
    // one logical vector, parts, for their choices.
    Rcpp::traits::input_parameter<bool>::type gradient(gradientSEXP);
    Rcpp::traits::input_parameter<bool>::type deta(detaSEXP);
    Rcpp::traits::input_parameter<bool>::type curvature(curvatureSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_population_sums_cpp(
        Z, w, cellw, beta, base, dbase, tvc_col, tvc_lp, tvc_dlp, scale, gradient, deta,
        curvature));
    return rcpp_result_gen;
END_RCPP
}

// Note the order upper, lower. rp_measure_own_cpp takes lower first, and all of them are double
// vectors, so arguments moved from one call to the other must be exchanged by hand.
RcppExport SEXP _tavrel_rp_row_rmst_cpp(SEXP ZSEXP, SEXP betaSEXP, SEXP knotsSEXP,
                                        SEXP tvc_colSEXP, SEXP tvc_knotsSEXP,
                                        SEXP upperSEXP, SEXP lowerSEXP,
                                        SEXP quad_knotsSEXP, SEXP depthSEXP,
                                        SEXP widthSEXP, SEXP gxSEXP, SEXP gwSEXP,
                                        SEXP scaleSEXP, SEXP gradientSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type Z(ZSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type knots(knotsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type tvc_col(tvc_colSEXP);
    // A list, so each element can be a knot vector of its own length, which a matrix could not
    // hold.
    Rcpp::traits::input_parameter<Rcpp::List>::type tvc_knots(tvc_knotsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type upper(upperSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type lower(lowerSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type quad_knots(quad_knotsSEXP);
    // depth and width must have length one, while their neighbours quad_knots, gx and gw are
    // vectors. A longer value stops in the conversion and is not cut to its first element.
    Rcpp::traits::input_parameter<double>::type depth(depthSEXP);
    Rcpp::traits::input_parameter<double>::type width(widthSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type gx(gxSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type gw(gwSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<bool>::type gradient(gradientSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_row_rmst_cpp(Z, beta, knots, tvc_col, tvc_knots, upper,
                                                 lower, quad_knots, depth, width, gx, gw,
                                                 scale, gradient));
    return rcpp_result_gen;
END_RCPP
}

// Both arguments are double matrices, so an exchange of G and V passes the conversions. The
// wrapper does not compare their dimensions.
RcppExport SEXP _tavrel_rp_row_quadform_cpp(SEXP GSEXP, SEXP VSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type G(GSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type V(VSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_row_quadform_cpp(G, V));
    return rcpp_result_gen;
END_RCPP
}

// The population sums without cellw, followed by the rate table run, times, rt_scale and parts: 9
// + 5 + 3 = 17 arguments.
RcppExport SEXP _tavrel_rp_population_table_sums_cpp(SEXP ZSEXP, SEXP wSEXP, SEXP betaSEXP, SEXP baseSEXP, SEXP dbaseSEXP, SEXP tvc_colSEXP, SEXP tvc_lpSEXP, SEXP tvc_dlpSEXP, SEXP scaleSEXP, SEXP ratesSEXP, SEXP dimsSEXP, SEXP factorSEXP, SEXP cutsSEXP, SEXP coordsSEXP, SEXP timesSEXP, SEXP rt_scaleSEXP, SEXP partsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type Z(ZSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type w(wSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type base(baseSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type dbase(dbaseSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type tvc_col(tvc_colSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type tvc_lp(tvc_lpSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type tvc_dlp(tvc_dlpSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type rates(ratesSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type dims(dimsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type factor(factorSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type cuts(cutsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type coords(coordsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type times(timesSEXP);
    // A separate name from scale because both occur in this call: scale is the integer code and
    // rt_scale a double that belongs with the rate table.
    Rcpp::traits::input_parameter<double>::type rt_scale(rt_scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::LogicalVector>::type parts(partsSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_population_table_sums_cpp(Z, w, beta, base, dbase, tvc_col, tvc_lp, tvc_dlp, scale, rates, dims, factor, cuts, coords, times, rt_scale, parts));
    return rcpp_result_gen;
END_RCPP
}

// The first seventeen arguments are those of the table sums in the same order, with the list
// pieces added at the end. A change to the shared part has to be made in both wrappers and in both
// rows of the table.
RcppExport SEXP _tavrel_rp_population_piece_sums_cpp(SEXP ZSEXP, SEXP wSEXP, SEXP betaSEXP, SEXP baseSEXP, SEXP dbaseSEXP, SEXP tvc_colSEXP, SEXP tvc_lpSEXP, SEXP tvc_dlpSEXP, SEXP scaleSEXP, SEXP ratesSEXP, SEXP dimsSEXP, SEXP factorSEXP, SEXP cutsSEXP, SEXP coordsSEXP, SEXP timesSEXP, SEXP rt_scaleSEXP, SEXP partsSEXP, SEXP piecesSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type Z(ZSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type w(wSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type base(baseSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type dbase(dbaseSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type tvc_col(tvc_colSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type tvc_lp(tvc_lpSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type tvc_dlp(tvc_dlpSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type rates(ratesSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type dims(dimsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type factor(factorSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type cuts(cutsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type coords(coordsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type times(timesSEXP);
    Rcpp::traits::input_parameter<double>::type rt_scale(rt_scaleSEXP);
    Rcpp::traits::input_parameter<Rcpp::LogicalVector>::type parts(partsSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type pieces(piecesSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_population_piece_sums_cpp(Z, w, beta, base, dbase, tvc_col, tvc_lp, tvc_dlp, scale, rates, dims, factor, cuts, coords, times, rt_scale, parts, pieces));
    return rcpp_result_gen;
END_RCPP
}

// The longest list in the library, 25 arguments. When one is added or moved, the signature, the
// parameter declarations, the C++ call and the count in the table have to change together; the
// compiler checks the C++ call against tavrel.h, but not the count.
RcppExport SEXP _tavrel_rp_measure_own_cpp(SEXP ZSEXP, SEXP betaSEXP, SEXP knotsSEXP, SEXP tvc_colSEXP, SEXP tvc_knotsSEXP, SEXP quad_knotsSEXP, SEXP depthSEXP, SEXP widthSEXP, SEXP gxSEXP, SEXP gwSEXP, SEXP PnSEXP, SEXP lowerSEXP, SEXP upperSEXP, SEXP fine_fromSEXP, SEXP TSEXP, SEXP fromSEXP, SEXP modeSEXP, SEXP ratesSEXP, SEXP dimsSEXP, SEXP factorSEXP, SEXP cutsSEXP, SEXP coordsSEXP, SEXP rt_scaleSEXP, SEXP scaleSEXP, SEXP gradientSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type Z(ZSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type beta(betaSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type knots(knotsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type tvc_col(tvc_colSEXP);
    Rcpp::traits::input_parameter<Rcpp::List>::type tvc_knots(tvc_knotsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type quad_knots(quad_knotsSEXP);
    Rcpp::traits::input_parameter<double>::type depth(depthSEXP);
    Rcpp::traits::input_parameter<double>::type width(widthSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type gx(gxSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type gw(gwSEXP);
    // Pn stands between the gw vector and lower, and like Z, T and coords it must carry
    // dimensions.
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type Pn(PnSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type lower(lowerSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type upper(upperSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type fine_from(fine_fromSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type T(TSEXP);
    // from is a single flag, although fine_from two lines up is a vector; the similar names have
    // different types. mode, next to it, is an integer code.
    Rcpp::traits::input_parameter<bool>::type from(fromSEXP);
    Rcpp::traits::input_parameter<int>::type mode(modeSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type rates(ratesSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type dims(dimsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type factor(factorSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type cuts(cutsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type coords(coordsSEXP);
    Rcpp::traits::input_parameter<double>::type rt_scale(rt_scaleSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    Rcpp::traits::input_parameter<bool>::type gradient(gradientSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_measure_own_cpp(Z, beta, knots, tvc_col, tvc_knots, quad_knots, depth, width, gx, gw, Pn, lower, upper, fine_from, T, from, mode, rates, dims, factor, cuts, coords, rt_scale, scale, gradient));
    return rcpp_result_gen;
END_RCPP
}

// Takes two vectors, a and b, and neither Z nor beta. The rate table run and rt_scale then follow
// in the same order as in the wrapper above.
RcppExport SEXP _tavrel_rp_measure_tail_cpp(SEXP aSEXP, SEXP bSEXP, SEXP ratesSEXP, SEXP dimsSEXP, SEXP factorSEXP, SEXP cutsSEXP, SEXP coordsSEXP, SEXP rt_scaleSEXP, SEXP log_lowerSEXP, SEXP log_upperSEXP, SEXP kmaxSEXP, SEXP widthSEXP, SEXP gxSEXP, SEXP gwSEXP, SEXP scaleSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type a(aSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type b(bSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type rates(ratesSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type dims(dimsSEXP);
    Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type factor(factorSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type cuts(cutsSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type coords(coordsSEXP);
    Rcpp::traits::input_parameter<double>::type rt_scale(rt_scaleSEXP);
    // The lower limit is one number for the whole call, but the upper limit is a vector. Passing a
    // vector of lower limits stops in the conversion unless its length is one.
    Rcpp::traits::input_parameter<double>::type log_lower(log_lowerSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type log_upper(log_upperSEXP);
    Rcpp::traits::input_parameter<double>::type kmax(kmaxSEXP);
    Rcpp::traits::input_parameter<double>::type width(widthSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type gx(gxSEXP);
    Rcpp::traits::input_parameter<Rcpp::NumericVector>::type gw(gwSEXP);
    Rcpp::traits::input_parameter<int>::type scale(scaleSEXP);
    rcpp_result_gen = Rcpp::wrap(rp_measure_tail_cpp(a, b, rates, dims, factor, cuts, coords, rt_scale, log_lower, log_upper, kmax, width, gx, gw, scale));
    return rcpp_result_gen;
END_RCPP
}

// Takes no arguments, so its row in the table has the count 0 and .Call gets the routine alone; R
// rejects a call with anything more.
RcppExport SEXP _tavrel_thread_limit_cpp() {
BEGIN_RCPP
    return Rcpp::wrap(thread_limit_cpp());
END_RCPP
}

// The four inputs are all double scalars, told apart only by position. As doubles, counts above
// R's integer limit of 2147483647 can be passed without overflow.
RcppExport SEXP _tavrel_thread_plan_cpp(SEXP unitsSEXP, SEXP work_nsSEXP, SEXP min_chunkSEXP,
                                        SEXP rows_per_unitSEXP) {
BEGIN_RCPP
    Rcpp::traits::input_parameter<double>::type units(unitsSEXP);
    Rcpp::traits::input_parameter<double>::type work_ns(work_nsSEXP);
    Rcpp::traits::input_parameter<double>::type min_chunk(min_chunkSEXP);
    Rcpp::traits::input_parameter<double>::type rows_per_unit(rows_per_unitSEXP);
    return Rcpp::wrap(thread_plan_cpp(units, work_ns, min_chunk, rows_per_unit));
END_RCPP
}

// The DL_FUNC cast removes each wrapper's signature, so the compiler cannot compare the count with
// the parameters. R uses the count to reject a .Call with another number of arguments, so a wrong
// one would refuse correct calls. The order of rows does not matter, except that the NULL row must
// stay last: registration stops reading there.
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
    {"_tavrel_rp_negloglik_interval_cpp", (DL_FUNC) &_tavrel_rp_negloglik_interval_cpp, 12},
    {"_tavrel_rp_negloglik_interval_rel_cpp", (DL_FUNC) &_tavrel_rp_negloglik_interval_rel_cpp, 15},
    {"_tavrel_rp_frailty_negloglik_cpp", (DL_FUNC) &_tavrel_rp_frailty_negloglik_cpp, 13},
    {"_tavrel_rp_frailty_excess_negloglik_cpp", (DL_FUNC) &_tavrel_rp_frailty_excess_negloglik_cpp, 14},
    {"_tavrel_rp_negloglik_mixture_cpp", (DL_FUNC) &_tavrel_rp_negloglik_mixture_cpp, 13},
    {"_tavrel_rp_population_sums_cpp", (DL_FUNC) &_tavrel_rp_population_sums_cpp, 13},
    {"_tavrel_rp_row_rmst_cpp", (DL_FUNC) &_tavrel_rp_row_rmst_cpp, 14},
    {"_tavrel_rp_row_quadform_cpp", (DL_FUNC) &_tavrel_rp_row_quadform_cpp, 2},
    {"_tavrel_rp_population_table_sums_cpp", (DL_FUNC) &_tavrel_rp_population_table_sums_cpp, 17},
    {"_tavrel_rp_population_piece_sums_cpp", (DL_FUNC) &_tavrel_rp_population_piece_sums_cpp, 18},
    {"_tavrel_rp_measure_own_cpp", (DL_FUNC) &_tavrel_rp_measure_own_cpp, 25},
    {"_tavrel_rp_measure_tail_cpp", (DL_FUNC) &_tavrel_rp_measure_tail_cpp, 15},
    {"_tavrel_thread_limit_cpp", (DL_FUNC) &_tavrel_thread_limit_cpp, 0},
    {"_tavrel_thread_plan_cpp", (DL_FUNC) &_tavrel_thread_plan_cpp, 4},
    {NULL, NULL, 0}
};

// R looks for this function by name when it loads the library, so the part after R_init_ must
// match the library's name. The table goes in the .Call slot, the second of the four; the NULLs
// say that there are no .C, .Fortran or .External routines.
RcppExport void R_init_tavrel(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

// The error helpers of the routines' argument checks, one copy for every
// unit. They raise R errors through Rcpp, so they are for the calling
// thread only, before or after any worker runs.
#ifndef TAVREL_ERRORS_H
#define TAVREL_ERRORS_H

#include <Rcpp.h>

#include <string>
#include <type_traits>

namespace tavrel {

[[noreturn]] inline void stop_arg(const std::string& msg) { Rcpp::stop(msg); }

// A whole number as text ("24").
template <typename T>
std::string num(T x) {
  static_assert(std::is_integral<T>::value, "num() writes whole numbers");
  return std::to_string(x);
}

// "`arg` has <has> <what>; it needs at least <needs>, <why>."
[[noreturn]] inline void stop_shape(const char* arg, const char* what, R_xlen_t has,
                                    R_xlen_t needs, const char* why) {
  Rcpp::stop("`%s` has %s %s; it needs at least %s, %s.", arg,
             std::to_string(static_cast<long long>(has)), what,
             std::to_string(static_cast<long long>(needs)), why);
}

}  // namespace tavrel

#endif

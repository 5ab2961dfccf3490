// Two doubles processed together: with GCC and clang a vector of the
// target's SIMD unit (SSE2 on any x86-64), elsewhere a pair of scalars.
// Either way every lane performs the same IEEE operations as scalar code,
// so the choice changes speed, never bits. (src/likelihood.cpp has its own
// copy of the same type.)
#ifndef TAVREL_SIMD_PAIR_H
#define TAVREL_SIMD_PAIR_H

#include <cstring>

namespace tavrel {

#if defined(__GNUC__) || defined(__clang__)
typedef double Pair2 __attribute__((vector_size(16)));
typedef long long Pair2Mask __attribute__((vector_size(16)));
inline Pair2 pair2_load(const double* x) {
  Pair2 v;
  std::memcpy(&v, x, sizeof v);
  return v;
}
inline void pair2_store(double* x, Pair2 v) { std::memcpy(x, &v, sizeof v); }
inline Pair2 pair2_set(double x) { return Pair2{x, x}; }
inline double pair2_lane(const Pair2& v, int j) { return v[j]; }
// Each lane's x where x > 0, else 0 (NaN included), as x > 0 ? x : 0.
inline Pair2 pair2_pos(Pair2 x) {
  const Pair2Mask m = x > Pair2{0.0, 0.0};
  return (Pair2)((Pair2Mask)x & m);
}
#else
struct Pair2 {
  double v[2];
  Pair2 operator+(const Pair2& o) const { return {{v[0] + o.v[0], v[1] + o.v[1]}}; }
  Pair2 operator*(const Pair2& o) const { return {{v[0] * o.v[0], v[1] * o.v[1]}}; }
};
inline Pair2 pair2_load(const double* x) { return {{x[0], x[1]}}; }
inline void pair2_store(double* x, Pair2 v) {
  x[0] = v.v[0];
  x[1] = v.v[1];
}
inline Pair2 pair2_set(double x) { return {{x, x}}; }
inline double pair2_lane(const Pair2& v, int j) { return v.v[j]; }
inline Pair2 pair2_pos(Pair2 x) {
  return {{x.v[0] > 0 ? x.v[0] : 0.0, x.v[1] > 0 ? x.v[1] : 0.0}};
}
#endif

}  // namespace tavrel

#endif

// Two doubles processed together: with GCC and clang a vector of the
// target's SIMD unit (SSE2 on any x86-64; TAVREL_SIMD_PAIRS is then
// defined), elsewhere a pair of scalars. Either way every lane performs the
// same IEEE operations as scalar code. The likelihood, the design and the
// restricted means all use this one type.
#ifndef TAVREL_SIMD_PAIR_H
#define TAVREL_SIMD_PAIR_H

#include <cstring>

namespace tavrel {

#if defined(__GNUC__) || defined(__clang__)
#define TAVREL_SIMD_PAIRS 1
typedef double Pair2 __attribute__((vector_size(16)));
typedef long long Pair2Mask __attribute__((vector_size(16)));
inline Pair2 pair2_load(const double* x) {
  Pair2 v;
  std::memcpy(&v, x, sizeof v);
  return v;
}
inline Pair2Mask pair2_mask_load(const long long* x) {
  Pair2Mask v;
  std::memcpy(&v, x, sizeof v);
  return v;
}
inline void pair2_store(double* x, Pair2 v) { std::memcpy(x, &v, sizeof v); }
inline Pair2 pair2_set(double x) { return Pair2{x, x}; }
inline double pair2_lane(const Pair2& v, int j) { return v[j]; }
// Each lane's x where the mask's lane has all bits set, else +0.
inline Pair2 pair2_and(Pair2 v, Pair2Mask m) { return (Pair2)((Pair2Mask)v & m); }
// Each lane's x where x > 0, else +0 (NaN included), as x > 0 ? x : 0.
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
struct Pair2Mask {
  long long v[2];
};
inline Pair2 pair2_load(const double* x) { return {{x[0], x[1]}}; }
inline Pair2Mask pair2_mask_load(const long long* x) { return {{x[0], x[1]}}; }
inline void pair2_store(double* x, Pair2 v) {
  x[0] = v.v[0];
  x[1] = v.v[1];
}
inline Pair2 pair2_set(double x) { return {{x, x}}; }
inline double pair2_lane(const Pair2& v, int j) { return v.v[j]; }
inline Pair2 pair2_and(Pair2 v, Pair2Mask m) {
  Pair2 out;
  for (int j = 0; j < 2; ++j) {
    long long bits;
    std::memcpy(&bits, &v.v[j], sizeof bits);
    bits &= m.v[j];
    std::memcpy(&out.v[j], &bits, sizeof bits);
  }
  return out;
}
inline Pair2 pair2_pos(Pair2 x) {
  return {{x.v[0] > 0 ? x.v[0] : 0.0, x.v[1] > 0 ? x.v[1] : 0.0}};
}
#endif

}  // namespace tavrel

#endif

// Rows of a Royston-Parmar design built from their log times and covariates.
//
// The design's columns come in the order of the R descriptor rp_basis():
// the intercept, the baseline spline in log time, the covariates and the
// time-varying effects (a covariate times a spline in log time of its own).
// A column is described by a ColumnSpec: its kind, the knot set of its
// spline (0 = the baseline, 1, 2, ... the time-varying effects' knots), the
// spline column within that set and the covariate column of Z it uses.
//
// The spline is the restricted cubic spline of rcs_basis.cpp: column 0 is
// u itself (1 for the derivative), column c >= 1 belongs to interior knot
// k_c,
//   v_c(u) = (u - k_c)_+^3 - lambda_c (u - kmin)_+^3 - (1 - lambda_c) (u - kmax)_+^3,
// lambda_c = (kmax - k_c) / (kmax - kmin). rcs_term() and rcs_slope() are
// the expressions of rcs_basis_cpp(), which calls them too, so that every
// element of a design built here is the same double as the one R builds
// from rcs_basis() (X = [1, B, Z, z_v B_v], dX = [0, dB, 0, z_v dB_v]).
//
// Layout: the covariates are columns of doubles or of integers (R's integer
// vectors, whose values convert to doubles exactly, as as.double() converts
// them), given by a pointer to the first element of each (the columns of a
// matrix, or vectors of a model frame read in place), indexed by row from
// 0. A block of rows is
// written column by column to an output whose columns are `stride` doubles
// apart. Nothing here allocates after construction or touches R, so worker
// threads may call fill() on their own scratch.
#ifndef TAVREL_DESIGN_H
#define TAVREL_DESIGN_H

#include <cstddef>
#include <vector>

#include "simd_pair.h"

namespace tavrel {

// Truncated powers, the library's only definitions; the test is strictly
// positive, so 0 and NaN give 0.
// Written as the power of max(u, 0), which compilers turn into a select
// rather than a branch (log times fall on either side of a knot at random);
// below the knot that is 0 * 0 (* 0) = +0, the value of the branch.
inline double pos2(double u) {
  const double v = u > 0 ? u : 0.0;
  return v * v;
}
inline double pos3(double u) {
  const double v = u > 0 ? u : 0.0;
  return (v * v) * v;
}

// The spline column of interior knot kc at u, and its derivative in u;
// rest = 1 - lambda, lambda3 = lambda * 3 and rest3 = (1 - lambda) * 3.
inline double rcs_term(double u, double kc, double kmin, double kmax, double lambda,
                       double rest) {
  return pos3(u - kc) - pos3(u - kmin) * lambda - pos3(u - kmax) * rest;
}
inline double rcs_slope(double u, double kc, double kmin, double kmax, double lambda3,
                        double rest3) {
  return pos2(u - kc) * 3 - lambda3 * pos2(u - kmin) - pos2(u - kmax) * rest3;
}

// A knot vector (boundaries included, at least two knots) and the constants
// of its columns.
struct KnotSet {
  std::vector<double> k;
  std::vector<double> lambda, rest, lambda3, rest3;  // by interior knot c, [0] unused

  explicit KnotSet(std::vector<double> knots) : k(std::move(knots)) {
    const std::size_t K = k.size();
    lambda.assign(K, 0.0);
    rest.assign(K, 0.0);
    lambda3.assign(K, 0.0);
    rest3.assign(K, 0.0);
    const double kmin = k[0], kmax = k[K - 1];
    for (std::size_t c = 1; c + 1 < K; ++c) {
      lambda[c] = (kmax - k[c]) / (kmax - kmin);
      rest[c] = 1 - lambda[c];
      lambda3[c] = lambda[c] * 3;
      rest3[c] = (1 - lambda[c]) * 3;
    }
  }
  std::size_t columns() const { return k.size() - 1; }
};

enum ColumnKind { COL_INTERCEPT = 0, COL_SPLINE = 1, COL_COVARIATE = 2, COL_TVC = 3 };

// A covariate column: one of the two pointers is set.
struct Covariate {
  const double* real;
  const int* whole;
};

struct ColumnSpec {
  int kind;
  int set;    // knot set (spline and tvc columns)
  int bcol;   // column within the knot set's spline
  int zcol;   // column of Z (covariate and tvc columns)
};

// The design's description and the covariate matrix it reads. fill() needs
// scratch of scratch_size(cap) doubles for blocks of at most `cap` rows.
class RowDesign {
 public:
  RowDesign(std::vector<KnotSet> sets, std::vector<ColumnSpec> cols,
            std::vector<Covariate> z)
      : sets_(std::move(sets)), cols_(std::move(cols)), z_(std::move(z)) {
    std::size_t at = 0;
    for (const KnotSet& s : sets_) {
      offset_.push_back(at);
      at += s.columns();
    }
    basis_cols_ = at;
    used_.assign(sets_.size(), false);
    direct_.assign(sets_.size(), -1);
    for (const ColumnSpec& c : cols_) {
      if (c.kind == COL_SPLINE || c.kind == COL_TVC) used_[c.set] = true;
    }
    // A set whose spline columns are, in order, consecutive columns of the
    // design (the baseline's) is written straight into them.
    for (std::size_t s = 0; s < sets_.size(); ++s) {
      const std::size_t m = sets_[s].columns();
      for (std::size_t j0 = 0; j0 + m <= cols_.size(); ++j0) {
        bool run = true;
        for (std::size_t b = 0; b < m && run; ++b) {
          const ColumnSpec& c = cols_[j0 + b];
          run = c.kind == COL_SPLINE && c.set == static_cast<int>(s) &&
                c.bcol == static_cast<int>(b);
        }
        if (run) {
          direct_[s] = static_cast<long>(j0);
          break;
        }
      }
    }
  }

  std::size_t p() const { return cols_.size(); }

  // The spline columns of knot set s at u[0 .. len - 1] (basis() below),
  // for the routines that evaluate the spline at nodes of their own.
  static void spline_columns(const KnotSet& s, std::size_t len, const double* u, double* B,
                             double* dB, std::size_t dist) {
    basis(s, len, u, B, dB, dist);
  }
  std::size_t scratch_size(std::size_t cap) const { return 2 * basis_cols_ * cap; }

  // Rows r = 0 .. len - 1 at log times u[r] and covariate rows zrow[r]: X into
  // x (column j at x + j * stride) and dX into d, each skipped when null.
  void fill(std::size_t len, const double* u, const std::size_t* zrow, double* x,
            double* d, std::size_t stride, double* scratch, std::size_t cap) const {
    for (std::size_t s = 0; s < sets_.size(); ++s) {
      if (!used_[s]) continue;
      basis(sets_[s], len, u, place(s, x, false, stride, scratch, cap),
            place(s, d, true, stride, scratch, cap), distance(s, stride, cap));
    }
    for (std::size_t j = 0; j < cols_.size(); ++j) {
      const ColumnSpec& c = cols_[j];
      const bool spline = c.kind == COL_SPLINE || c.kind == COL_TVC;
      // The run of a set written directly is written by basis(); any other
      // spline column of that set (a repeated one) is copied from the run.
      if (c.kind == COL_SPLINE && direct_[c.set] >= 0 &&
          j == static_cast<std::size_t>(direct_[c.set]) + static_cast<std::size_t>(c.bcol)) {
        continue;
      }
      const std::size_t at = spline ? c.bcol * distance(c.set, stride, cap) : 0;
      if (x) {
        const double* b = spline ? place(c.set, x, false, stride, scratch, cap) + at : nullptr;
        column(c, len, zrow, b, false, x + j * stride);
      }
      if (d) {
        const double* db = spline ? place(c.set, d, true, stride, scratch, cap) + at : nullptr;
        column(c, len, zrow, db, true, d + j * stride);
      }
    }
  }

 private:
  static constexpr std::size_t kBoundaryRows = 64;

  // Where the spline columns of set s go: straight into the output `out`
  // (x or d; null when it is not wanted) for a set written directly, else
  // into scratch; their columns are distance() apart.
  double* place(std::size_t s, double* out, bool deriv, std::size_t stride, double* scratch,
                std::size_t cap) const {
    if (!out) return nullptr;
    if (direct_[s] >= 0) return out + static_cast<std::size_t>(direct_[s]) * stride;
    return scratch + ((deriv ? basis_cols_ : 0) + offset_[s]) * cap;
  }
  std::size_t distance(std::size_t s, std::size_t stride, std::size_t cap) const {
    return direct_[s] >= 0 ? stride : cap;
  }

  // One column of X (deriv false, from the spline column b) or of dX
  // (deriv true, from its derivative).
  void column(const ColumnSpec& c, std::size_t len, const std::size_t* zrow,
              const double* b, bool deriv, double* out) const {
    switch (c.kind) {
      case COL_INTERCEPT: {
        const double v = deriv ? 0.0 : 1.0;
        for (std::size_t r = 0; r < len; ++r) out[r] = v;
        break;
      }
      case COL_SPLINE:
        for (std::size_t r = 0; r < len; ++r) out[r] = b[r];
        break;
      case COL_COVARIATE: {
        if (deriv) {
          for (std::size_t r = 0; r < len; ++r) out[r] = 0.0;
          break;
        }
        const Covariate& z = z_[c.zcol];
        if (z.real) {
          for (std::size_t r = 0; r < len; ++r) out[r] = z.real[zrow[r]];
        } else {
          for (std::size_t r = 0; r < len; ++r) out[r] = static_cast<double>(z.whole[zrow[r]]);
        }
        break;
      }
      default: {
        // z times the spline, as R's Z[, v] * B.
        const Covariate& z = z_[c.zcol];
        if (z.real) {
          for (std::size_t r = 0; r < len; ++r) out[r] = z.real[zrow[r]] * b[r];
        } else {
          for (std::size_t r = 0; r < len; ++r) {
            out[r] = static_cast<double>(z.whole[zrow[r]]) * b[r];
          }
        }
      }
    }
  }

  // The spline columns of one knot set at u[0 .. len - 1], each `dist`
  // apart: the values into B and the derivatives into dB, each skipped when
  // null. The boundary knots' truncated powers, shared by every interior
  // knot, are computed once per row; the expressions are those of
  // rcs_term() and rcs_slope(), two rows at a time where pairs exist.
  static void basis(const KnotSet& s, std::size_t len, const double* u, double* B,
                    double* dB, std::size_t dist) {
    const std::size_t K = s.k.size();
    const double kmin = s.k[0], kmax = s.k[K - 1];
    double lo3[kBoundaryRows], hi3[kBoundaryRows], lo2[kBoundaryRows], hi2[kBoundaryRows];
    for (std::size_t r0 = 0; K > 2 && r0 < len; r0 += kBoundaryRows) {
      const std::size_t m = len - r0 < kBoundaryRows ? len - r0 : kBoundaryRows;
      const double* const ur = u + r0;
      std::size_t r = 0;
#ifdef TAVREL_SIMD_PAIRS
      const Pair2 pmin = pair2_set(kmin), pmax = pair2_set(kmax);
      for (; r + 2 <= m; r += 2) {
        const Pair2 uu = pair2_load(ur + r);
        const Pair2 a = pair2_pos(uu - pmin), e = pair2_pos(uu - pmax);
        pair2_store(lo2 + r, a * a);
        pair2_store(hi2 + r, e * e);
        pair2_store(lo3 + r, (a * a) * a);
        pair2_store(hi3 + r, (e * e) * e);
      }
#endif
      for (; r < m; ++r) {
        lo3[r] = pos3(ur[r] - kmin);
        hi3[r] = pos3(ur[r] - kmax);
        lo2[r] = pos2(ur[r] - kmin);
        hi2[r] = pos2(ur[r] - kmax);
      }
      for (std::size_t c = 1; c + 1 < K; ++c) {
        const double kc = s.k[c];
        if (B) {
          double* const b = B + c * dist + r0;
          const double lambda = s.lambda[c], rest = s.rest[c];
          std::size_t r = 0;
#ifdef TAVREL_SIMD_PAIRS
          const Pair2 pk = pair2_set(kc), pl = pair2_set(lambda), pr = pair2_set(rest);
          for (; r + 2 <= m; r += 2) {
            const Pair2 a = pair2_pos(pair2_load(ur + r) - pk);
            pair2_store(b + r, ((a * a) * a - pair2_load(lo3 + r) * pl) -
                                   pair2_load(hi3 + r) * pr);
          }
#endif
          for (; r < m; ++r) b[r] = pos3(ur[r] - kc) - lo3[r] * lambda - hi3[r] * rest;
        }
        if (dB) {
          double* const db = dB + c * dist + r0;
          const double l3 = s.lambda3[c], r3 = s.rest3[c];
          std::size_t r = 0;
#ifdef TAVREL_SIMD_PAIRS
          const Pair2 pk = pair2_set(kc), pl = pair2_set(l3), pr = pair2_set(r3),
                      three = pair2_set(3.0);
          for (; r + 2 <= m; r += 2) {
            const Pair2 a = pair2_pos(pair2_load(ur + r) - pk);
            pair2_store(db + r, ((a * a) * three - pl * pair2_load(lo2 + r)) -
                                    pair2_load(hi2 + r) * pr);
          }
#endif
          for (; r < m; ++r) db[r] = pos2(ur[r] - kc) * 3 - l3 * lo2[r] - hi2[r] * r3;
        }
      }
    }
    if (B) for (std::size_t r = 0; r < len; ++r) B[r] = u[r];
    if (dB) for (std::size_t r = 0; r < len; ++r) dB[r] = 1.0;
  }

  std::vector<KnotSet> sets_;
  std::vector<ColumnSpec> cols_;
  std::vector<Covariate> z_;
  std::vector<std::size_t> offset_;
  std::vector<bool> used_;
  std::vector<long> direct_;
  std::size_t basis_cols_ = 0;
};

}  // namespace tavrel

#endif

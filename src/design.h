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
// Layout: Z is column-major with z_rows rows, 0-based. A block of rows is
// written column by column to an output whose columns are `stride` doubles
// apart. Nothing here allocates after construction or touches R, so worker
// threads may call fill() on their own scratch.
#ifndef TAVREL_DESIGN_H
#define TAVREL_DESIGN_H

#include <cstddef>
#include <vector>

namespace tavrel {

// Truncated powers; the test is strictly positive, so 0 and NaN give 0.
inline double pos2(double u) { return u > 0 ? u * u : 0.0; }
inline double pos3(double u) { return u > 0 ? (u * u) * u : 0.0; }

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
  RowDesign(std::vector<KnotSet> sets, std::vector<ColumnSpec> cols, const double* Z,
            std::size_t z_rows)
      : sets_(std::move(sets)), cols_(std::move(cols)), Z_(Z), z_rows_(z_rows) {
    std::size_t at = 0;
    for (const KnotSet& s : sets_) {
      offset_.push_back(at);
      at += s.columns();
    }
    basis_cols_ = at;
    used_.assign(sets_.size(), false);
    for (const ColumnSpec& c : cols_) {
      if (c.kind == COL_SPLINE || c.kind == COL_TVC) used_[c.set] = true;
    }
  }

  std::size_t p() const { return cols_.size(); }
  std::size_t z_rows() const { return z_rows_; }
  std::size_t scratch_size(std::size_t cap) const { return 2 * basis_cols_ * cap; }

  // Rows r = 0 .. len - 1 at log times u[r] and covariate rows zrow[r]: X into
  // x (column j at x + j * stride) and dX into d, each skipped when null.
  void fill(std::size_t len, const double* u, const std::size_t* zrow, double* x,
            double* d, std::size_t stride, double* scratch, std::size_t cap) const {
    double* const B = scratch;
    double* const dB = scratch + basis_cols_ * cap;
    for (std::size_t s = 0; s < sets_.size(); ++s) {
      if (!used_[s]) continue;
      basis(sets_[s], len, u, x ? B + offset_[s] * cap : nullptr,
            d ? dB + offset_[s] * cap : nullptr, cap);
    }
    for (std::size_t j = 0; j < cols_.size(); ++j) {
      const ColumnSpec& c = cols_[j];
      if (x) column(c, len, zrow, B, cap, false, x + j * stride);
      if (d) column(c, len, zrow, dB, cap, true, d + j * stride);
    }
  }

 private:
  // One column of X (deriv false, from the spline values B) or of dX
  // (deriv true, from their derivatives).
  void column(const ColumnSpec& c, std::size_t len, const std::size_t* zrow,
              const double* B, std::size_t cap, bool deriv, double* out) const {
    switch (c.kind) {
      case COL_INTERCEPT: {
        const double v = deriv ? 0.0 : 1.0;
        for (std::size_t r = 0; r < len; ++r) out[r] = v;
        break;
      }
      case COL_SPLINE: {
        const double* b = B + (offset_[c.set] + c.bcol) * cap;
        for (std::size_t r = 0; r < len; ++r) out[r] = b[r];
        break;
      }
      case COL_COVARIATE: {
        if (deriv) {
          for (std::size_t r = 0; r < len; ++r) out[r] = 0.0;
          break;
        }
        const double* z = Z_ + static_cast<std::size_t>(c.zcol) * z_rows_;
        for (std::size_t r = 0; r < len; ++r) out[r] = z[zrow[r]];
        break;
      }
      default: {
        // z times the spline, as R's Z[, v] * B.
        const double* z = Z_ + static_cast<std::size_t>(c.zcol) * z_rows_;
        const double* b = B + (offset_[c.set] + c.bcol) * cap;
        for (std::size_t r = 0; r < len; ++r) out[r] = z[zrow[r]] * b[r];
      }
    }
  }

  // The spline columns of one knot set at u[0 .. len - 1], each `cap` apart:
  // the values into B and the derivatives into dB, each skipped when null.
  static void basis(const KnotSet& s, std::size_t len, const double* u, double* B,
                    double* dB, std::size_t cap) {
    if (B) for (std::size_t r = 0; r < len; ++r) B[r] = u[r];
    if (dB) for (std::size_t r = 0; r < len; ++r) dB[r] = 1.0;
    const std::size_t K = s.k.size();
    const double kmin = s.k[0], kmax = s.k[K - 1];
    for (std::size_t c = 1; c + 1 < K; ++c) {
      const double kc = s.k[c];
      if (B) {
        double* const b = B + c * cap;
        const double lambda = s.lambda[c], rest = s.rest[c];
        for (std::size_t r = 0; r < len; ++r) b[r] = rcs_term(u[r], kc, kmin, kmax, lambda, rest);
      }
      if (dB) {
        double* const db = dB + c * cap;
        const double l3 = s.lambda3[c], r3 = s.rest3[c];
        for (std::size_t r = 0; r < len; ++r) db[r] = rcs_slope(u[r], kc, kmin, kmax, l3, r3);
      }
    }
  }

  std::vector<KnotSet> sets_;
  std::vector<ColumnSpec> cols_;
  const double* Z_;
  std::size_t z_rows_;
  std::vector<std::size_t> offset_;
  std::vector<bool> used_;
  std::size_t basis_cols_ = 0;
};

}  // namespace tavrel

#endif

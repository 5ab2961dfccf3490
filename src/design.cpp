// The design matrices of a Royston-Parmar fit, X, dX = dX/dlog t and the
// entry-time X0, built in place from the log times, the entry times and the
// covariate matrix Z (design.h describes the columns).
//
// Input: logt (n log exit times), entry (n entry times, > 0 for delayed
// entry, or none), Z (covariates: a matrix or a list of columns, at least n
// rows), the
// knot sets and the column table of row_design_from_r(), and optionally
// `rows`, 1-based rows of logt, entry and Z to build (all rows when empty).
// Output: m x p matrices, m the number of rows built. X0 holds the design at
// log(entry) on rows with delayed entry and at logt elsewhere, as R's
// rp_design(basis, ifelse(entry > 0, log(entry), logt), Z) does.
//
// Threads: rows are independent; workers fill whole blocks of rows of the
// results (allocated beforehand, not zero-filled, so that each worker first
// touches its own pages), allocate only their scratch (once per chunk) and
// never call R. Every element is the same double for any thread count.
#include <RcppParallel.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "design_r.h"
#include "tavrel.h"
#include "threads.h"

namespace tavrel {

// Pointers to the columns of Z, a double matrix or a list of double or
// integer vectors (without missing values: the front end has checked);
// `rows` is set to the number of rows every column has.
std::vector<Covariate> covariate_columns(SEXP Z, R_xlen_t& rows) {
  std::vector<Covariate> out;
  if (TYPEOF(Z) == REALSXP && Rf_isMatrix(Z)) {
    const R_xlen_t nr = Rf_nrows(Z), nc = Rf_ncols(Z);
    for (R_xlen_t j = 0; j < nc; ++j) out.push_back(Covariate{REAL(Z) + j * nr, nullptr});
    rows = nr;
    return out;
  }
  if (TYPEOF(Z) != VECSXP) {
    Rcpp::stop("`Z` must be a double matrix or a list of double or integer vectors.");
  }
  rows = -1;
  for (R_xlen_t j = 0; j < Rf_xlength(Z); ++j) {
    SEXP col = VECTOR_ELT(Z, j);
    if (TYPEOF(col) == REALSXP) {
      out.push_back(Covariate{REAL(col), nullptr});
    } else if (TYPEOF(col) == INTSXP) {
      out.push_back(Covariate{nullptr, INTEGER(col)});
    } else {
      Rcpp::stop("`Z[[%d]]` must be a double or integer vector.", static_cast<int>(j + 1));
    }
    const R_xlen_t len = Rf_xlength(col);
    if (rows < 0 || len < rows) rows = len;
  }
  if (rows < 0) rows = 0;
  return out;
}

RowDesign row_design_from_r(SEXP Z, const Rcpp::List& knots,
                            const Rcpp::IntegerMatrix& columns, R_xlen_t n) {
  R_xlen_t z_rows = 0;
  std::vector<Covariate> z = covariate_columns(Z, z_rows);
  std::vector<KnotSet> sets;
  for (R_xlen_t s = 0; s < knots.size(); ++s) {
    SEXP ks = knots[s];
    if (TYPEOF(ks) != REALSXP || Rf_xlength(ks) < 2) {
      Rcpp::stop("`knots[[%d]]` must be a numeric vector of at least two knots.",
                 static_cast<int>(s + 1));
    }
    const double* k = REAL(ks);
    const R_xlen_t K = Rf_xlength(ks);
    for (R_xlen_t j = 0; j < K; ++j) {
      if (!std::isfinite(k[j]) || (j > 0 && !(k[j] > k[j - 1]))) {
        Rcpp::stop("`knots[[%d]]` must be finite and strictly increasing.",
                   static_cast<int>(s + 1));
      }
    }
    sets.emplace_back(std::vector<double>(k, k + K));
  }
  if (columns.ncol() != 4) {
    Rcpp::stop("`columns` must have 4 columns (kind, set, bcol, zcol), not %d.",
               columns.ncol());
  }
  const int p = columns.nrow();
  std::vector<ColumnSpec> cols(p);
  for (int j = 0; j < p; ++j) {
    ColumnSpec c{columns(j, 0), columns(j, 1), columns(j, 2), columns(j, 3)};
    const bool spline = c.kind == COL_SPLINE || c.kind == COL_TVC;
    const bool covariate = c.kind == COL_COVARIATE || c.kind == COL_TVC;
    bool ok = c.kind >= COL_INTERCEPT && c.kind <= COL_TVC;
    if (ok && spline) {
      ok = c.set >= 0 && c.set < static_cast<int>(sets.size()) && c.bcol >= 0 &&
           static_cast<std::size_t>(c.bcol) < sets[c.set].columns();
    }
    if (ok && covariate) ok = c.zcol >= 0 && static_cast<std::size_t>(c.zcol) < z.size();
    if (!ok) {
      Rcpp::stop("Row %d of `columns` does not describe a column of this design "
                 "(kind %d, knot set %d, spline column %d, covariate column %d).",
                 j + 1, c.kind, c.set, c.bcol, c.zcol);
    }
    if (covariate && z_rows < n) {
      Rcpp::stop("`Z` has %s rows; it needs %s, one per element of `logt`.",
                 std::to_string(static_cast<long long>(z_rows)),
                 std::to_string(static_cast<long long>(n)));
    }
    cols[j] = c;
  }
  return RowDesign(std::move(sets), std::move(cols), std::move(z));
}

}  // namespace tavrel

namespace {

constexpr std::size_t DESIGN_BLOCK = 256;

// Fills blocks of DESIGN_BLOCK rows of the results.
struct DesignWorker : public RcppParallel::Worker {
  const tavrel::RowDesign& design;
  const double* logt;
  const double* entry;     // null: no X0, or no delayed entry
  const int* rows;         // 1-based, null: rows 0 .. m - 1
  double* X;               // each m x p, column-major; null when not wanted
  double* dX;
  double* X0;
  const std::size_t m;

  DesignWorker(const tavrel::RowDesign& design_, const double* logt_, const double* entry_,
               const int* rows_, double* X_, double* dX_, double* X0_, std::size_t m_)
      : design(design_), logt(logt_), entry(entry_), rows(rows_), X(X_), dX(dX_), X0(X0_),
        m(m_) {}

  // Blocks [b0, b1) of DESIGN_BLOCK rows.
  void operator()(std::size_t b0, std::size_t b1) {
    const std::size_t begin = b0 * DESIGN_BLOCK;
    const std::size_t end = b1 * DESIGN_BLOCK < m ? b1 * DESIGN_BLOCK : m;
    std::vector<double> scratch(design.scratch_size(DESIGN_BLOCK));
    double u[DESIGN_BLOCK];
    std::size_t zrow[DESIGN_BLOCK];
    for (std::size_t i0 = begin; i0 < end; i0 += DESIGN_BLOCK) {
      const std::size_t len = end - i0 < DESIGN_BLOCK ? end - i0 : DESIGN_BLOCK;
      for (std::size_t r = 0; r < len; ++r) {
        zrow[r] = rows ? static_cast<std::size_t>(rows[i0 + r] - 1) : i0 + r;
        u[r] = logt[zrow[r]];
      }
      if (X || dX) {
        design.fill(len, u, zrow, X ? X + i0 : nullptr, dX ? dX + i0 : nullptr, m,
                    scratch.data(), DESIGN_BLOCK);
      }
      if (X0) {
        for (std::size_t r = 0; r < len; ++r) {
          const double e = entry ? entry[zrow[r]] : 0.0;
          if (e > 0) u[r] = std::log(e);
        }
        design.fill(len, u, zrow, X0 + i0, nullptr, m, scratch.data(), DESIGN_BLOCK);
      }
    }
  }

};

// The estimated cost of one element of a result (most of it the first
// touch of fresh memory); see bench/design.R.
constexpr double ELEMENT_NS = 1.5;

// The rows in blocks of DESIGN_BLOCK, the units of the threads, so that no
// two chunks write the same block and every row is built by the same code
// whatever the threads.
void run_rows(DesignWorker& worker, std::size_t m, std::size_t elements_per_row) {
  const double work = static_cast<double>(m) * static_cast<double>(elements_per_row) * ELEMENT_NS;
  tavrel::run_units(worker, (m + DESIGN_BLOCK - 1) / DESIGN_BLOCK, work);
}

}  // namespace

Rcpp::List rp_design_cpp(Rcpp::NumericVector logt, Rcpp::NumericVector entry, SEXP Z,
                         Rcpp::List knots, Rcpp::IntegerMatrix columns,
                         Rcpp::IntegerVector rows, Rcpp::LogicalVector which, SEXP names) {
  const R_xlen_t n = logt.size();
  const tavrel::RowDesign design = tavrel::row_design_from_r(Z, knots, columns, n);
  if (which.size() != 3) Rcpp::stop("`which` must be three flags (X, dX, X0).");
  const bool want_x = which[0] == TRUE, want_d = which[1] == TRUE, want_0 = which[2] == TRUE;
  if (entry.size() != 0 && entry.size() != n) {
    Rcpp::stop("`entry` must have one element per element of `logt` (%s) or none, not %s.",
               std::to_string(static_cast<long long>(n)),
               std::to_string(static_cast<long long>(entry.size())));
  }
  const int* row_ptr = nullptr;
  R_xlen_t m = n;
  if (rows.size() > 0) {
    for (R_xlen_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == NA_INTEGER || rows[i] < 1 || rows[i] > n) {
        Rcpp::stop("`rows` must be row numbers from 1 to %s, but element %s is %s.",
                   std::to_string(static_cast<long long>(n)),
                   std::to_string(static_cast<long long>(i + 1)),
                   rows[i] == NA_INTEGER ? std::string("NA") : std::to_string(rows[i]));
      }
    }
    row_ptr = rows.begin();
    m = rows.size();
  }
  if (m > INT_MAX) {
    Rcpp::stop("A design matrix can hold at most %d rows, not %s.", INT_MAX,
               std::to_string(static_cast<long long>(m)));
  }
  const int mi = static_cast<int>(m), pi = static_cast<int>(design.p());
  auto make = [&](bool want) {
    return want ? Rcpp::NumericMatrix(Rcpp::no_init(mi, pi)) : Rcpp::NumericMatrix(0, 0);
  };
  Rcpp::NumericMatrix X = make(want_x), dX = make(want_d), X0 = make(want_0);
  DesignWorker worker(design, logt.begin(), entry.size() ? entry.begin() : nullptr, row_ptr,
                      want_x ? X.begin() : nullptr, want_d ? dX.begin() : nullptr,
                      want_0 ? X0.begin() : nullptr, static_cast<std::size_t>(m));
  run_rows(worker, static_cast<std::size_t>(m),
           design.p() * (static_cast<std::size_t>(want_x) + want_d + want_0));
  if (names != R_NilValue) {
    if (TYPEOF(names) != STRSXP || Rf_xlength(names) != design.p()) {
      Rcpp::stop("`names` must be NULL or %d column names.", pi);
    }
    Rcpp::List dn = Rcpp::List::create(R_NilValue, names);
    if (want_x) X.attr("dimnames") = dn;
    if (want_d) dX.attr("dimnames") = dn;
    if (want_0) X0.attr("dimnames") = dn;
  }
  return Rcpp::List::create(Rcpp::Named("X") = want_x ? SEXP(X) : R_NilValue,
                            Rcpp::Named("dX") = want_d ? SEXP(dX) : R_NilValue,
                            Rcpp::Named("X0") = want_0 ? SEXP(X0) : R_NilValue);
}

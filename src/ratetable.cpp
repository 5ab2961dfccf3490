// Expected (population) cumulative hazard and hazard of each row from a
// life table, in the cells of survival's `ratetable` objects.
//
// A rate table holds hazard rates per unit of table time (days in
// survival's tables) in an array with one dimension per variable. A
// categorical dimension (sex, region) is fixed for a row; a continuous one
// (age, calendar time) is cut at increasing cutpoints, and a row's value
// moves with time: after t units of table time the row's age and calendar
// date have both grown by t. The expected cumulative hazard of row i at
// model time s is
//
//   L*_i(s) = integral_0^{s c} r(cell of (x_i + u)) du,
//
// c the table units per model time unit, x_i the row's coordinates at time
// 0 and r the rate of a cell, and its hazard at s, per model time unit, is
// h*_i(s) = c r(cell of (x_i + s c)). The path from 0 is walked through the
// cells exactly as survival's survexp() walks it (its pystep()): a
// continuous value lies in the cell of the last cutpoint at or below it;
// a value below the first cutpoint uses the first cell, one at or above the
// last the last cell; each step runs to the nearest next cutpoint of any
// dimension, or to the end of the interval asked for; the cumulative
// hazard adds step * rate, and every continuous coordinate grows by the
// step. The hazard at s is the rate of the cell the walk reaches at s, so a
// time exactly on a cutpoint has the rate of the cell above it.
//
// Layout (all 0-based, column-major): `rates` is the table (first
// dimension fastest), `dims` its d extents, `factor` is 1 for a
// categorical dimension and 0 for a continuous one, `cuts` the cutpoints of
// the continuous dimensions concatenated in dimension order (dims[k] of
// them each, increasing). `coords` is n x d: for a categorical dimension the
// 1-based level, for a continuous one the value at time 0 in table units.
// `times` is 1 x m (the same m times for every row) or n x m (m times per
// row), in model units, each row's times non-decreasing for the fastest
// walk (a time below the previous one restarts the walk from 0). The
// results are n x m.
//
// Threads: rows are independent; each worker walks the rows of its chunk
// and writes only their elements of the results (allocated beforehand), so
// the results are the same bits for every thread count, chunking and
// backend. Worker code reads R's memory in place, allocates nothing per
// row and never calls R.
#include <RcppParallel.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "errors.h"
#include "life_table.h"
#include "tavrel.h"
#include "threads.h"

namespace {

using tavrel::Position;
using tavrel::RowWalk;
using tavrel::Table;

struct RowTimes {
  const double* times;
  std::size_t n_rows;  // 1 (shared) or n
  std::size_t m;
  double at(std::size_t i, std::size_t j) const {
    return n_rows == 1 ? times[j] : times[i + n_rows * j];
  }
};

// Walks rows [begin, end) through the table. The working state of a walk
// lives in vectors sized once per chunk.
struct TableWalker : public RcppParallel::Worker {
  const Table& tab;
  const double* const coords;  // n x d
  const RowTimes times;
  const double scale;
  double* const cumhaz;   // n x m or null
  double* const hazard;   // n x m or null
  const std::size_t n;

  TableWalker(const Table& tab_, const Rcpp::NumericMatrix& coords_,
              const RowTimes& times_, double scale_, double* cumhaz_,
              double* hazard_)
      : tab(tab_), coords(coords_.begin()), times(times_), scale(scale_),
        cumhaz(cumhaz_), hazard(hazard_), n(coords_.nrow()) {}

  // Rows are walked in blocks of BLOCK rows whose results are held in a
  // buffer (row-major, m per row) and then written out column by column:
  // a run of BLOCK consecutive doubles per column, where writing each row's
  // m results straight into the column-major results would touch m cache
  // lines per row.
  static constexpr std::size_t BLOCK = 64;

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t m = times.m;
    std::vector<Position> at(tab.axes.size());
    std::vector<double> cum_buf(cumhaz ? BLOCK * m : 0);
    std::vector<double> haz_buf(hazard ? BLOCK * m : 0);
    for (std::size_t b0 = begin; b0 < end; b0 += BLOCK) {
      const std::size_t len = end - b0 < BLOCK ? end - b0 : BLOCK;
      for (std::size_t r = 0; r < len; ++r) {
        walk_row(b0 + r, at.data(), cumhaz ? cum_buf.data() + r * m : nullptr,
                 hazard ? haz_buf.data() + r * m : nullptr);
      }
      for (std::size_t j = 0; j < m; ++j) {
        if (cumhaz) {
          double* out = cumhaz + n * j + b0;
          for (std::size_t r = 0; r < len; ++r) out[r] = cum_buf[r * m + j];
        }
        if (hazard) {
          double* out = hazard + n * j + b0;
          for (std::size_t r = 0; r < len; ++r) out[r] = haz_buf[r * m + j];
        }
      }
    }
  }

  // Row i's results at its m times into cum_out and haz_out (m each; null
  // when not wanted), by one walk through its times (life_table.h). An
  // unusable row or time gives NaN, and the walk stays where it was.
  void walk_row(std::size_t i, Position* at, double* cum_out, double* haz_out) const {
    const std::size_t m = times.m;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* x = coords + i;
    RowWalk w = tavrel::walk_begin(tab, x, n, at);
    for (std::size_t j = 0; j < m; ++j) {
      const double target = times.at(i, j) * scale;
      if (!w.ok || !(target >= 0) || !std::isfinite(target)) {
        if (cum_out) cum_out[j] = nan;
        if (haz_out) haz_out[j] = nan;
        continue;
      }
      tavrel::walk_advance(tab, x, n, at, w, target);
      if (cum_out) cum_out[j] = w.cum;
      if (haz_out) haz_out[j] = scale * tab.rates[w.cell];
    }
  }
};

using tavrel::stop_arg;

// A count held in a double, without decimals ("24", not "24.000000").
std::string count_text(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", x);
  return buf;
}

// The estimated cost of one step of a walk (bench/ratetable.R) and the
// fewest rows of a chunk.
constexpr double STEP_NS = 10.0;
constexpr std::size_t MIN_CHUNK_ROWS = 64;

void run_rows(TableWalker& worker, std::size_t n, std::size_t m) {
  // Each row walks at least one step per time and one more for each cell
  // boundary it crosses, which the estimate leaves out.
  const double work = static_cast<double>(n) * (static_cast<double>(m) + 2.0) * STEP_NS;
  tavrel::run_for(worker, n, work, MIN_CHUNK_ROWS);
}

}  // namespace

namespace tavrel {

Table make_table(const Rcpp::NumericVector& rates, const Rcpp::IntegerVector& dims,
                 const Rcpp::IntegerVector& factor, const Rcpp::NumericVector& cuts,
                 std::size_t d) {
  if (static_cast<std::size_t>(dims.size()) != d ||
      static_cast<std::size_t>(factor.size()) != d) {
    stop_arg("`dims` and `factor` need one element per column of `coords` (" +
             std::to_string(d) + ").");
  }
  Table tab;
  tab.rates = rates.begin();
  tab.d = d;
  double cells = 1;
  std::size_t n_cuts = 0;
  for (std::size_t k = 0; k < d; ++k) {
    if (dims[k] == NA_INTEGER || dims[k] < 1) stop_arg("Every element of `dims` must be at least 1.");
    tab.stride.push_back(static_cast<std::size_t>(cells));
    tab.dims.push_back(static_cast<std::size_t>(dims[k]));
    cells *= dims[k];
    tab.categorical.push_back(factor[k] == 1);
    if (factor[k] != 1) {
      tab.continuous.push_back(k);
      n_cuts += dims[k];
    }
  }
  if (cells != static_cast<double>(rates.size())) {
    stop_arg("`rates` has " + std::to_string(rates.size()) +
             " elements but `dims` describes " + count_text(cells) + " cells.");
  }
  if (n_cuts != static_cast<std::size_t>(cuts.size())) {
    stop_arg("`cuts` has " + std::to_string(cuts.size()) + " elements; the continuous " +
             "dimensions need " + std::to_string(n_cuts) + ".");
  }
  std::size_t at = 0;
  for (std::size_t c = 0; c < tab.continuous.size(); ++c) {
    const std::size_t k = tab.continuous[c];
    const double* cut = cuts.begin() + at;
    for (std::size_t j = 0; j < tab.dims[k]; ++j) {
      if (!std::isfinite(cut[j]) || (j > 0 && cut[j] < cut[j - 1])) {
        stop_arg("The cutpoints of dimension " + std::to_string(k + 1) +
                 " must be finite and non-decreasing.");
      }
    }
    tab.axes.push_back(Axis{cut, tab.dims[k], tab.stride[k]});
    at += tab.dims[k];
  }
  return tab;
}

}  // namespace tavrel

Rcpp::List ratetable_cumhaz_cpp(Rcpp::NumericVector rates,
                                Rcpp::IntegerVector dims,
                                Rcpp::IntegerVector factor,
                                Rcpp::NumericVector cuts,
                                Rcpp::NumericMatrix coords,
                                Rcpp::NumericMatrix times,
                                double scale,
                                bool cumhaz,
                                bool hazard) {
  const std::size_t n = coords.nrow();
  const std::size_t d = coords.ncol();
  const Table tab = tavrel::make_table(rates, dims, factor, cuts, d);
  if (!(scale > 0) || !std::isfinite(scale)) {
    stop_arg("`scale` must be a positive finite number.");
  }
  const std::size_t tn = times.nrow();
  if (tn != 1 && tn != n) {
    stop_arg("`times` must have 1 row (times shared by all rows) or one row per row of "
             "`coords` (" + std::to_string(n) + "), not " + std::to_string(tn) + ".");
  }
  const std::size_t m = times.ncol();
  RowTimes rt{times.begin(), tn, m};
  const int ni = static_cast<int>(n), mi = static_cast<int>(m);
  // Not zero-filled: the workers write every element, and first touch
  // their pages themselves.
  Rcpp::NumericMatrix H = cumhaz ? Rcpp::NumericMatrix(Rcpp::no_init(ni, mi))
                                 : Rcpp::NumericMatrix(0, 0);
  Rcpp::NumericMatrix h = hazard ? Rcpp::NumericMatrix(Rcpp::no_init(ni, mi))
                                 : Rcpp::NumericMatrix(0, 0);
  TableWalker worker(tab, coords, rt, scale, cumhaz ? H.begin() : nullptr,
                     hazard ? h.begin() : nullptr);
  run_rows(worker, n, m);
  return Rcpp::List::create(
      Rcpp::Named("cumhaz") = cumhaz ? SEXP(H) : R_NilValue,
      Rcpp::Named("hazard") = hazard ? SEXP(h) : R_NilValue);
}

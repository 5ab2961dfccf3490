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
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tavrel.h"

namespace {

// The table as the walk reads it; pointers borrow R's memory.
struct Table {
  const double* rates = nullptr;
  std::size_t d = 0;
  std::vector<std::size_t> dims;
  std::vector<std::size_t> stride;       // of each dimension in `rates`
  std::vector<int> categorical;
  std::vector<const double*> cuts;       // continuous dimensions only
  std::vector<std::size_t> continuous;   // their indices
};

struct RowTimes {
  const double* times;
  std::size_t n_rows;  // 1 (shared) or n
  std::size_t m;
  double at(std::size_t i, std::size_t j) const {
    return n_rows == 1 ? times[j] : times[i + n_rows * j];
  }
};

// Walks rows [begin, end) through the table. The working state of a walk
// (coordinates and, per continuous dimension, the number of cutpoints at or
// below the coordinate) lives in vectors sized once per chunk.
struct TableWalker : public RcppParallel::Worker {
  const Table& tab;
  const RcppParallel::RMatrix<double> coords;
  const RowTimes times;
  const double scale;
  double* const cumhaz;   // n x m or null
  double* const hazard;   // n x m or null
  const std::size_t n;

  TableWalker(const Table& tab_, const Rcpp::NumericMatrix& coords_,
              const RowTimes& times_, double scale_, double* cumhaz_,
              double* hazard_)
      : tab(tab_), coords(coords_), times(times_), scale(scale_),
        cumhaz(cumhaz_), hazard(hazard_), n(coords_.nrow()) {}

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t nc = tab.continuous.size();
    std::vector<double> value(nc);
    std::vector<std::size_t> pos(nc);
    for (std::size_t i = begin; i < end; ++i) walk_row(i, value.data(), pos.data());
  }

  // Offset in `rates` of the categorical levels of row i; false when a
  // coordinate is not usable (the caller checked them, so this is a guard).
  bool row_base(std::size_t i, std::size_t* base) const {
    std::size_t b = 0;
    for (std::size_t k = 0; k < tab.d; ++k) {
      const double x = coords(i, k);
      if (tab.categorical[k]) {
        if (!(x >= 1 && x <= static_cast<double>(tab.dims[k]))) return false;
        b += (static_cast<std::size_t>(x) - 1) * tab.stride[k];
      } else if (!std::isfinite(x)) {
        return false;
      }
    }
    *base = b;
    return true;
  }

  void start(std::size_t i, double* value, std::size_t* pos) const {
    for (std::size_t c = 0; c < tab.continuous.size(); ++c) {
      const std::size_t k = tab.continuous[c];
      value[c] = coords(i, k);
      const double* cut = tab.cuts[c];
      pos[c] = static_cast<std::size_t>(std::upper_bound(cut, cut + tab.dims[k], value[c]) - cut);
    }
  }

  // Offset of the current cell: a position of 0 (below the first
  // cutpoint) is the first cell, any other the cell of the last cutpoint
  // at or below the value.
  std::size_t cell(std::size_t base, const std::size_t* pos) const {
    std::size_t at = base;
    for (std::size_t c = 0; c < tab.continuous.size(); ++c) {
      const std::size_t p = pos[c];
      at += (p == 0 ? 0 : p - 1) * tab.stride[tab.continuous[c]];
    }
    return at;
  }

  void walk_row(std::size_t i, double* value, std::size_t* pos) const {
    const std::size_t m = times.m;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::size_t base = 0;
    if (!row_base(i, &base)) {
      for (std::size_t j = 0; j < m; ++j) {
        if (cumhaz) cumhaz[i + n * j] = nan;
        if (hazard) hazard[i + n * j] = nan;
      }
      return;
    }
    const std::size_t nc = tab.continuous.size();
    start(i, value, pos);
    double now = 0.0;   // table time reached
    double cum = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      const double target = times.at(i, j) * scale;
      if (!(target >= 0) || !std::isfinite(target)) {
        if (cumhaz) cumhaz[i + n * j] = nan;
        if (hazard) hazard[i + n * j] = nan;
        continue;
      }
      if (target < now) {
        start(i, value, pos);
        now = 0.0;
        cum = 0.0;
      }
      double left = target - now;
      while (left > 0) {
        double step = left;
        for (std::size_t c = 0; c < nc; ++c) {
          const std::size_t k = tab.continuous[c];
          if (pos[c] < tab.dims[k]) {
            const double to_cut = tab.cuts[c][pos[c]] - value[c];
            if (to_cut < step) step = to_cut;
          }
        }
        cum += step * tab.rates[cell(base, pos)];
        for (std::size_t c = 0; c < nc; ++c) {
          value[c] += step;
          const std::size_t k = tab.continuous[c];
          while (pos[c] < tab.dims[k] && !(value[c] < tab.cuts[c][pos[c]])) ++pos[c];
        }
        left -= step;
      }
      now = target;
      if (cumhaz) cumhaz[i + n * j] = cum;
      if (hazard) hazard[i + n * j] = scale * tab.rates[cell(base, pos)];
    }
  }
};

[[noreturn]] void stop_arg(const std::string& msg) { Rcpp::stop(msg); }

std::string num(double x) {
  std::string s = std::to_string(x);
  return s;
}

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
             " elements but `dims` describes " + num(cells) + " cells.");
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
    tab.cuts.push_back(cut);
    at += tab.dims[k];
  }
  return tab;
}

std::size_t env_threads() {
  const int value = RcppParallel::resolveValue("RCPP_PARALLEL_NUM_THREADS", 0, 0);
  return value > 0 ? static_cast<std::size_t>(value) : 0;
}

// Work (nanoseconds of one thread) each thread must have before a call uses
// it, and the estimated cost of one step of a walk; see bench/ratetable.R.
constexpr double WORK_PER_THREAD_NS = 200e3;
constexpr double STEP_NS = 10.0;
constexpr std::size_t MIN_CHUNK_ROWS = 64;
constexpr std::size_t CHUNKS_PER_THREAD = 8;

void run_rows(TableWalker& worker, std::size_t n, std::size_t m) {
  if (n == 0) return;
  // Each row walks at least one step per time and one more for each cell
  // boundary it crosses, which the estimate leaves out.
  const double work = static_cast<double>(n) * (static_cast<double>(m) + 2.0) * STEP_NS;
  double fit = work / WORK_PER_THREAD_NS;
  const double by_size = static_cast<double>(n / MIN_CHUNK_ROWS);
  if (fit > by_size) fit = by_size;
  if (RcppParallel::isProcessForkedChild() || fit < 2) {
    worker(0, n);
    return;
  }
  const std::size_t cap = env_threads();
  const std::size_t cores = cap > 0 ? 0 : std::thread::hardware_concurrency();
  const std::size_t allowed = cap > 0 ? cap : (cores > 0 ? cores : 1);
  const std::size_t threads =
      fit >= static_cast<double>(allowed) ? allowed : static_cast<std::size_t>(fit);
  if (threads < 2) {
    worker(0, n);
    return;
  }
  std::size_t grain = n / (CHUNKS_PER_THREAD * threads);
  if (grain < MIN_CHUNK_ROWS) grain = MIN_CHUNK_ROWS;
  RcppParallel::parallelFor(0, n, worker, grain, static_cast<int>(threads));
}

}  // namespace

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
  const Table tab = make_table(rates, dims, factor, cuts, d);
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
  Rcpp::NumericMatrix H = cumhaz ? Rcpp::NumericMatrix(ni, mi) : Rcpp::NumericMatrix(0, 0);
  Rcpp::NumericMatrix h = hazard ? Rcpp::NumericMatrix(ni, mi) : Rcpp::NumericMatrix(0, 0);
  TableWalker worker(tab, coords, rt, scale, cumhaz ? H.begin() : nullptr,
                     hazard ? h.begin() : nullptr);
  run_rows(worker, n, m);
  return Rcpp::List::create(
      Rcpp::Named("cumhaz") = cumhaz ? SEXP(H) : R_NilValue,
      Rcpp::Named("hazard") = hazard ? SEXP(h) : R_NilValue);
}

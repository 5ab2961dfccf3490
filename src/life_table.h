// The walk of a row through the cells of a life table (survival's
// `ratetable`), shared by the routine that returns the expected cumulative
// hazards (ratetable.cpp) and those that sum or integrate over expected
// survival without storing it (population.cpp, measures.cpp).
//
// A rate table holds hazard rates per unit of table time in an array with
// one dimension per variable. A categorical dimension is fixed for a row; a
// continuous one is cut at increasing cutpoints, and a row's value moves
// with time: after u units of table time every continuous coordinate has
// grown by u. A continuous value lies in the cell of the last cutpoint at or
// below it; a value below the first cutpoint uses the first cell, one at or
// above the last the last cell, as survival's survexp() (its pystep()) has
// it. A walk runs from table time 0 in steps, each to the nearest next
// cutpoint of any dimension or to the time asked for; the cumulative hazard
// adds step * rate, and every continuous coordinate grows by the step.
//
// A walk is resumable: its state (RowWalk and one Position per continuous
// dimension) is advanced from time to time, and restarted from 0 when a
// time is below the last one, so a row's results at increasing times cost
// one pass however they are grouped. Every caller takes the same steps in
// the same arithmetic, so they agree to the last bit.
//
// Layout (0-based, column-major): `rates` the table (first dimension
// fastest), `dims` its d extents, `factor` 1 for a categorical dimension
// and 0 for a continuous one, `cuts` the cutpoints of the continuous
// dimensions concatenated in dimension order. A row's coordinates are row i
// of an n x d matrix: for a categorical dimension the 1-based level, for a
// continuous one the value at time 0 in table units.
//
// make_table() checks the table and throws R errors (the calling thread
// only); the walk functions are pure and safe on worker threads.
#ifndef TAVREL_LIFE_TABLE_H
#define TAVREL_LIFE_TABLE_H

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tavrel {

// A continuous dimension: its cutpoints, their number and its stride in
// `rates`.
struct Axis {
  const double* cut;
  std::size_t size;
  std::size_t stride;
};

// The table as the walk reads it; pointers borrow R's memory.
struct Table {
  const double* rates = nullptr;
  std::size_t d = 0;
  std::vector<std::size_t> dims;
  std::vector<std::size_t> stride;       // of each dimension in `rates`
  std::vector<int> categorical;
  std::vector<std::size_t> continuous;   // indices of the continuous dimensions
  std::vector<Axis> axes;                // and their cutpoints, in that order
};

// Checks the table's description against `d` coordinate columns.
Table make_table(const Rcpp::NumericVector& rates, const Rcpp::IntegerVector& dims,
                 const Rcpp::IntegerVector& factor, const Rcpp::NumericVector& cuts,
                 std::size_t d);

// Where a walk is on one continuous dimension: the coordinate, the number
// of cutpoints at or below it (pos), and the next cutpoint above it
// (+Inf past the last).
struct Position {
  double value;
  double next;
  std::size_t pos;
};

// The state of one row's walk: the offset of its categorical levels and of
// its current cell in `rates`, the table time reached and the cumulative
// hazard there; `ok` is false for a row whose coordinates are not usable
// (its results are NaN).
struct RowWalk {
  std::size_t base;
  std::size_t cell;
  double now;
  double cum;
  bool ok;
};

// The cell of a position: 0 below the first cutpoint (pos 0), else the
// cell of the last cutpoint at or below the value.
inline std::size_t walk_cell_of(std::size_t pos) { return pos == 0 ? 0 : pos - 1; }

inline double walk_next_cut(const Axis& ax, std::size_t pos) {
  return pos < ax.size ? ax.cut[pos] : std::numeric_limits<double>::infinity();
}

// Offset in `rates` of the categorical levels of the row with coordinates
// x(k) (k = 0 .. d - 1, at x[k * stride]); false when a coordinate is not
// usable.
inline bool walk_row_base(const Table& tab, const double* x, std::size_t stride,
                          std::size_t* base) {
  std::size_t b = 0;
  for (std::size_t k = 0; k < tab.d; ++k) {
    const double v = x[k * stride];
    if (tab.categorical[k]) {
      if (!(v >= 1 && v <= static_cast<double>(tab.dims[k]))) return false;
      b += (static_cast<std::size_t>(v) - 1) * tab.stride[k];
    } else if (!std::isfinite(v)) {
      return false;
    }
  }
  *base = b;
  return true;
}

// The row at time 0; returns the offset of its cell in `rates`.
inline std::size_t walk_start_cell(const Table& tab, const double* x, std::size_t stride,
                                   std::size_t base, Position* at) {
  std::size_t cell = base;
  for (std::size_t c = 0; c < tab.axes.size(); ++c) {
    const Axis& ax = tab.axes[c];
    Position& p = at[c];
    p.value = x[tab.continuous[c] * stride];
    p.pos = static_cast<std::size_t>(std::upper_bound(ax.cut, ax.cut + ax.size, p.value) -
                                     ax.cut);
    p.next = walk_next_cut(ax, p.pos);
    cell += walk_cell_of(p.pos) * ax.stride;
  }
  return cell;
}

// A walk at time 0 of the row with coordinates x (as for walk_row_base()).
inline RowWalk walk_begin(const Table& tab, const double* x, std::size_t stride,
                          Position* at) {
  RowWalk w;
  w.ok = walk_row_base(tab, x, stride, &w.base);
  w.cell = w.ok ? walk_start_cell(tab, x, stride, w.base, at) : 0;
  w.now = 0.0;
  w.cum = 0.0;
  return w;
}

// Advances the walk to table time `target` (finite, >= 0), from time 0 again
// when it is below the time reached. Each step runs to the nearest next
// cutpoint or to the target; the cell offset follows the positions as they
// pass cutpoints (in a run of equal cutpoints, all of them at once).
inline void walk_advance(const Table& tab, const double* x, std::size_t stride,
                         Position* at, RowWalk& w, double target) {
  const std::size_t nc = tab.axes.size();
  if (target < w.now) {
    w.cell = walk_start_cell(tab, x, stride, w.base, at);
    w.now = 0.0;
    w.cum = 0.0;
  }
  double left = target - w.now;
  while (left > 0) {
    double step = left;
    for (std::size_t c = 0; c < nc; ++c) {
      const double to_cut = at[c].next - at[c].value;
      if (to_cut < step) step = to_cut;
    }
    w.cum += step * tab.rates[w.cell];
    for (std::size_t c = 0; c < nc; ++c) {
      Position& p = at[c];
      p.value += step;
      // Past the last cutpoint there is no cell to move to; this also ends
      // the loop when the coordinate has grown to +Inf (a value near the
      // largest double plus a long step), which no cutpoint lies above.
      const Axis& ax = tab.axes[c];
      if (p.pos < ax.size && !(p.value < p.next)) {
        const std::size_t from = walk_cell_of(p.pos);
        do {
          ++p.pos;
          p.next = walk_next_cut(ax, p.pos);
        } while (p.pos < ax.size && !(p.value < p.next));
        w.cell += (walk_cell_of(p.pos) - from) * ax.stride;
      }
    }
    left -= step;
  }
  w.now = target;
}

// The expected cumulative hazard of a walk at model time t (table units
// per model unit `scale`): NaN for an unusable row or a negative or
// non-finite time.
inline double walk_cumhaz_at(const Table& tab, const double* x, std::size_t stride,
                             Position* at, RowWalk& w, double t, double scale) {
  const double target = t * scale;
  if (!w.ok || !(target >= 0) || !std::isfinite(target)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  walk_advance(tab, x, stride, at, w, target);
  return w.cum;
}

}  // namespace tavrel

#endif

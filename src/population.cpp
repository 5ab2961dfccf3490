// Sums over a population of rows of survival and its derivatives at a grid
// of log times, with the sums that the gradients of their averages need: the
// compiled core of rp_standardise() and of any other average over rows of a
// function of the predicted survival.
//
// Row i (of n) has covariates z_i (row i of Z, n x q, column-major), a weight
// w_i and, optionally, a weight c_ij for each time j (cellw, n x k; a 0 x 0
// matrix for none). At log time u_j its linear predictor and derivative are
//
//   eta_ij  = z_i'beta + base_j + sum_v z_{i,col_v} tlp_vj
//   eta'_ij = dbase_j + sum_v z_{i,col_v} tdlp_vj,
//
// where base_j = b(u_j)'gamma and dbase_j = b'(u_j)'gamma (intercept and
// baseline spline) and tlp_vj = s_v(u_j)'delta_v, tdlp_vj its derivative (the
// time-varying effect of covariate column col_v) are shared by all rows and
// computed by the caller (nt x k matrices, column-major). With a_ij = w_i c_ij
// and S, q = -dS/deta and r = d log q / deta from survival_cells.h, the
// routine returns for every time j
//
//   S    sum_i a_ij S_ij                              (length k)
//   Q    sum_i a_ij q_ij (1, z_i)                     ((q + 1) x k; gradient)
//   QD   sum_i a_ij q_ij eta'_ij                      (length k; deta)
//   QR   sum_i a_ij q_ij eta'_ij r_ij (1, z_i)        ((q + 1) x k; curvature)
//
// each only when asked for (otherwise 0 x k). Where q = 0 (beyond the range
// of doubles, where r may be infinite) q r is taken as its limit, 0. Because the spline parts are
// shared by the rows, the gradient in the coefficients of any average of S,
// of the density q eta' / t or of the slope -q eta' is a linear function of
// these sums (the R code assembles it), and rows are never expanded into a
// row x time x coefficient array.
//
// On the hazard and odds scales without time-varying effects exp(eta) is the
// product of a row part exp(z'beta - c) and a time part exp(base + c), with c
// the largest z'beta of a sub-block of rows (when the sub-block's z'beta span
// less than 300, so the row part cannot underflow): one exponential per cell
// instead of two.
//
// With a life table (rp_population_table_sums_cpp()) the cell weights are the
// rows' expected survival S*_ij, walked through the table at the times. In
// pieces mode (rp_population_piece_sums_cpp()) the times are the nodes of a
// quadrature whose pieces are shared by the rows, and a row whose cell
// changes inside a piece (S* has a kink there), or whose S* falls faster
// than the piece's rule allows for, has weights of its own at the piece's
// nodes instead of S* (piece_weights()): the sums then integrate each row's
// S* exactly against the polynomial through the model's values at the
// nodes. These weights do not depend on the coefficients, so the gradient
// sums stay those of the weighted cells.
//
// Threads and order of the sums: the rows are split into summation blocks
// (a fixed number of rows that depends only on n) and the times into blocks
// of TIME_BLOCK; a unit of work is one summation block at one block of times
// and writes its own partial sums. Within a unit every sum adds the rows in
// an order fixed by the code; the partial sums are then added in block order
// on the calling thread. The result is therefore the same to the last bit for
// any number of threads and either backend, and calls over subsets of the
// times give the same bits as one call. Workers read R's memory through raw
// pointers taken on the calling thread, allocate only their scratch (once per
// chunk) and never call R.
#include <RcppParallel.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "errors.h"
#include "life_table.h"
#include "threads.h"
#include "simd_pair.h"
#include "survival_cells.h"
#include "tavrel.h"

namespace {

using tavrel::Cell;
using tavrel::Pair2;
using tavrel::pair2_lane;
using tavrel::pair2_load;
using tavrel::pair2_set;

// Rows whose cells are formed together (their row parts held in scratch).
constexpr std::size_t SUB_ROWS = 256;
// At least this many rows per summation block, and at most MAX_ROW_BLOCKS
// blocks: the partial sums take row blocks x times x sums doubles.
constexpr std::size_t MIN_BLOCK_ROWS = 2048;
constexpr std::size_t MAX_ROW_BLOCKS = 512;
// Times per unit of work.
constexpr std::size_t TIME_BLOCK = 16;
// The row parts of exp(eta) are used where the row predictors of a
// sub-block span less than this.
constexpr double PRODUCT_SPAN = 300;

std::size_t block_rows_for(std::size_t n) {
  std::size_t rows = (n + MAX_ROW_BLOCKS - 1) / MAX_ROW_BLOCKS;
  rows = (rows + SUB_ROWS - 1) / SUB_ROWS * SUB_ROWS;
  return rows < MIN_BLOCK_ROWS ? MIN_BLOCK_ROWS : rows;
}

// sum_r x[r], r = 0 .. len - 1, in four running sums (rows r = 0, 1, 2 and 3
// modulo 4, each in row order, the last len % 4 rows added to the first)
// combined as (s0 + s1) + (s2 + s3): a fixed order whose additions overlap.
// The four sums are held in two SIMD pairs.
inline double ordered_sum(const double* x, std::size_t len) {
  Pair2 a01 = pair2_set(0.0), a23 = a01;
  std::size_t r = 0;
  for (; r + 4 <= len; r += 4) {
    a01 = a01 + pair2_load(x + r);
    a23 = a23 + pair2_load(x + r + 2);
  }
  double s0 = pair2_lane(a01, 0);
  for (; r < len; ++r) s0 += x[r];
  return (s0 + pair2_lane(a01, 1)) + (pair2_lane(a23, 0) + pair2_lane(a23, 1));
}

// sum_r z[r] x[r] in the order of ordered_sum().
inline double ordered_dot(const double* z, const double* x, std::size_t len) {
  Pair2 a01 = pair2_set(0.0), a23 = a01;
  std::size_t r = 0;
  for (; r + 4 <= len; r += 4) {
    a01 = a01 + pair2_load(z + r) * pair2_load(x + r);
    a23 = a23 + pair2_load(z + r + 2) * pair2_load(x + r + 2);
  }
  double s0 = pair2_lane(a01, 0);
  for (; r < len; ++r) s0 += z[r] * x[r];
  return (s0 + pair2_lane(a01, 1)) + (pair2_lane(a23, 0) + pair2_lane(a23, 1));
}

// sum_r z[r] x[r] and sum_r z[r] y[r], each as ordered_dot() forms it.
inline void ordered_dot2(const double* z, const double* x, const double* y,
                         std::size_t len, double* sx, double* sy) {
  Pair2 a01 = pair2_set(0.0), a23 = a01, b01 = a01, b23 = a01;
  std::size_t r = 0;
  for (; r + 4 <= len; r += 4) {
    const Pair2 z01 = pair2_load(z + r), z23 = pair2_load(z + r + 2);
    a01 = a01 + z01 * pair2_load(x + r);
    a23 = a23 + z23 * pair2_load(x + r + 2);
    b01 = b01 + z01 * pair2_load(y + r);
    b23 = b23 + z23 * pair2_load(y + r + 2);
  }
  double s0 = pair2_lane(a01, 0), t0 = pair2_lane(b01, 0);
  for (; r < len; ++r) {
    s0 += z[r] * x[r];
    t0 += z[r] * y[r];
  }
  *sx = (s0 + pair2_lane(a01, 1)) + (pair2_lane(a23, 0) + pair2_lane(a23, 1));
  *sy = (t0 + pair2_lane(b01, 1)) + (pair2_lane(b23, 0) + pair2_lane(b23, 1));
}

struct PopulationInputs {
  const double* Z;
  std::size_t n, q;
  const double* w;
  const double* cellw;     // n x k, or null
  const double* beta;      // q covariate coefficients
  const double* base;      // k
  const double* dbase;     // k
  std::size_t k;
  const int* tvc_col;      // nt, 0-based columns of Z
  const double* tvc_lp;    // nt x k
  const double* tvc_dlp;   // nt x k
  std::size_t nt;
  int scale;
  bool gradient;           // Q
  bool deta;               // QD
  bool curvature;          // QR
  // With a life table (table mode): the cell weights are the rows'
  // expected survival exp(-L*_ij), walked through the table at `times`
  // (model units, k; ascending for one pass) with `rt_scale` table units per
  // model unit, from the row coordinates `coords` (n x table.d).
  const tavrel::Table* table = nullptr;
  const double* coords = nullptr;
  const double* times = nullptr;
  double rt_scale = 1.0;
  bool model = true;       // S, and the model sums asked for above
  bool expected = false;   // E  = sum_i w_i S*_ij
  bool complement = false; // EC = sum_i w_i (1 - S*_ij)
  bool failure = false;    // F  = sum_i w_i S*_ij (1 - S_ij)
  // Optionally (pieces mode) the times are the nodes of pieces of a
  // quadrature in log time: node j lies in the piece that starts at
  // pc_a[j] with width pc_h[j], holds pc_n[j] nodes (0: the node is in no
  // piece) of which it is number pc_k[j] (0-based, the nodes of a piece
  // consecutive), and has the shared weight pc_w[j]. rule_x, rule_w: the
  // Gauss-Legendre rules of 1 .. MAX_RULE nodes on (0, 1), the rule of n
  // nodes in the first n elements of column n - 1.
  const double* pc_a = nullptr;
  const double* pc_h = nullptr;
  const double* pc_w = nullptr;
  const double* pc_iw = nullptr;  // 1 / pc_w
  const double* pc_t0 = nullptr;  // the piece's ends in model time, exp(a), exp(a + h)
  const double* pc_t1 = nullptr;
  const int* pc_n = nullptr;
  const int* pc_k = nullptr;
  const double* rule_x = nullptr;
  const double* rule_w = nullptr;
};

// The largest rule of a piece.
constexpr std::size_t MAX_RULE = 16;
// Pieces of at most this many nodes correct a kink of S* to first order
// (see piece_weights()); wider ones integrate S* stretch by stretch.
constexpr std::size_t FIRST_ORDER_NODES = 3;
constexpr int NO_OWN = 0, OWN_ADD = 1, OWN_SET = 2;

// The rule sizes of the pieces (as R's piece_nodes() and measures.cpp
// choose them): the fewest nodes n (2 to 16) whose error bound for
// e^(c u) over a width d, (n!)^4 / ((2n + 1) ((2n)!)^3) (c d)^2n relative,
// is below 1e-8; PIECE_REACH[n - 2] is the largest c d for n nodes, and c
// is PIECE_MODEL_RATE (the model and e^u) plus the rate of S* per unit of
// log time, lambda t.
constexpr double PIECE_REACH[] = {0.0811, 0.522, 1.43, 2.76, 4.4, 6.3, 8.38, 10.6,
                                  12.9, 15.4, 17.9, 20.4, 23.0, 25.7, 28.4};
constexpr double PIECE_MODEL_RATE = 2.0;

// A row's own S* is steep in a piece where its c d is beyond STEEP_REACH[n
// - 2], the reach for a bound of 1e-7 relative (one piece of one row; the
// measures sum many).
constexpr double STEEP_REACH[] = {0.144, 0.766, 1.91, 3.47, 5.34, 7.42, 9.67, 12.1,
                                  14.5, 17.1, 19.7, 22.3, 25.0, 27.7, 30.5};

// A cell boundary within KINK_EDGE of a piece's width (in table time) from
// either of its ends is taken as outside the piece, as R's
// piece_kink_edge: a row that sits on a cutpoint has boundaries at the
// pieces' ends up to rounding, and whether one falls inside must not depend
// on that rounding (it decides whether the next cell's rate counts towards
// the piece's steepness). Outside, the boundary costs the shared rule an
// error of order its distance squared.
constexpr double KINK_EDGE = 1e-10;

inline double piece_reach(std::size_t n) { return n >= 2 ? STEEP_REACH[n - 2] : 0.0; }

inline std::size_t rule_nodes(double cd) {
  for (std::size_t n = 2; n < MAX_RULE; ++n) if (cd <= PIECE_REACH[n - 2]) return n;
  return MAX_RULE;
}

// A stretch of a piece inside one cell of a row: table times from `now` to
// `next`, the cell's rate and the expected cumulative hazard at `now`.
struct Segment {
  double now, next, rate, cum;
};

// Offsets of the sums of one (row block, time) in the partial-sum array.
struct SumLayout {
  std::size_t q_at, qd_at, qr_at, e_at, ec_at, f_at, stride;
  SumLayout(const PopulationInputs& in) {
    std::size_t at = 1;  // S
    q_at = at;
    if (in.gradient) at += in.q + 1;
    qd_at = at;
    if (in.deta) at += 1;
    qr_at = at;
    if (in.curvature) at += in.q + 1;
    e_at = at;
    if (in.expected) at += 1;
    ec_at = at;
    if (in.complement) at += 1;
    f_at = at;
    if (in.failure) at += 1;
    stride = at;
  }
};

struct PopulationWorker : public RcppParallel::Worker {
  const PopulationInputs in;
  const SumLayout lay;
  const std::size_t block_rows, n_time_blocks;
  double* const sums;  // row blocks x k x stride

  // 1 / prod_{l != k} (x_k - x_l) of the rule of n nodes at (k, n - 1)
  // (pieces mode).
  std::vector<double> lagrange_den;

  PopulationWorker(const PopulationInputs& in_, std::size_t block_rows_, double* sums_)
      : in(in_), lay(in_), block_rows(block_rows_),
        n_time_blocks((in_.k + TIME_BLOCK - 1) / TIME_BLOCK), sums(sums_) {
    if (in.rule_x) {
      lagrange_den.assign(MAX_RULE * MAX_RULE, 0.0);
      for (std::size_t n = 1; n <= MAX_RULE; ++n) {
        const double* px = in.rule_x + (n - 1) * MAX_RULE;
        for (std::size_t k = 0; k < n; ++k) {
          double d = 1.0;
          for (std::size_t l = 0; l < n; ++l) if (l != k) d *= px[k] - px[l];
          lagrange_den[(n - 1) * MAX_RULE + k] = 1.0 / d;
        }
      }
    }
  }

  void operator()(std::size_t begin, std::size_t end) {
    if (in.table) {
      table_units(begin, end);
      return;
    }
    const std::size_t nt = in.nt;
    // Scratch for one sub-block: row predictors, their exponentials, the
    // covariates with time-varying effects, and the cells of one time.
    std::vector<double> scratch((6 + nt) * SUB_ROWS);
    double* lp = scratch.data();
    double* elp = lp + SUB_ROWS;
    double* cS = elp + SUB_ROWS;
    double* cQ = cS + SUB_ROWS;
    double* cQD = cQ + SUB_ROWS;
    double* cQR = cQD + SUB_ROWS;
    double* zt = cQR + SUB_ROWS;
    for (std::size_t unit = begin; unit < end; ++unit) {
      const std::size_t rb = unit / n_time_blocks;
      const std::size_t tb = unit % n_time_blocks;
      const std::size_t r0 = rb * block_rows;
      const std::size_t r1 = in.n - r0 < block_rows ? in.n : r0 + block_rows;
      const std::size_t j0 = tb * TIME_BLOCK;
      const std::size_t j1 = in.k - j0 < TIME_BLOCK ? in.k : j0 + TIME_BLOCK;
      double* out = sums + (rb * in.k) * lay.stride;
      for (std::size_t j = j0; j < j1; ++j) {
        for (std::size_t a = 0; a < lay.stride; ++a) out[j * lay.stride + a] = 0.0;
      }
      for (std::size_t i0 = r0; i0 < r1; i0 += SUB_ROWS) {
        const std::size_t len = r1 - i0 < SUB_ROWS ? r1 - i0 : SUB_ROWS;
        const bool product = row_parts(i0, len, lp, elp, zt);
        const double shift = product ? max_of(lp, len) : 0.0;
        for (std::size_t j = j0; j < j1; ++j) {
          const double* cw = in.cellw ? in.cellw + j * in.n + i0 : nullptr;
          cells(i0, len, j, cw, product, shift, lp, elp, zt, cS, cQ, cQD, cQR, nullptr);
          add_sums(i0, len, cS, cQ, cQD, cQR, out + j * lay.stride);
        }
      }
    }
  }

  // Table mode: a unit is one summation block at all times. Each row of a
  // sub-block walks through the table once, a block of times at a time
  // (its walk resumed from the last), and the block's cells take the walk's
  // expected survival as their weights; the sums of a (block, time) add the
  // sub-blocks in the same order as above.
  void table_units(std::size_t begin, std::size_t end) {
    const std::size_t nt = in.nt;
    const std::size_t naxes = in.table->axes.size();
    std::vector<double> scratch((8 + nt) * SUB_ROWS + 2 * SUB_ROWS * TIME_BLOCK);
    double* lp = scratch.data();
    double* elp = lp + SUB_ROWS;
    double* cS = elp + SUB_ROWS;
    double* cQ = cS + SUB_ROWS;
    double* cQD = cQ + SUB_ROWS;
    double* cQR = cQD + SUB_ROWS;
    double* cF = cQR + SUB_ROWS;
    double* cE = cF + SUB_ROWS;
    double* zt = cE + SUB_ROWS;
    double* Lb = zt + nt * SUB_ROWS;         // L*, SUB_ROWS per time of a block
    double* Sb = Lb + SUB_ROWS * TIME_BLOCK;  // exp(-L*)
    std::vector<tavrel::RowWalk> walks(SUB_ROWS);
    std::vector<tavrel::Position> pos(SUB_ROWS * (naxes > 0 ? naxes : 1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Pieces mode: each row's own weights of the piece it is in, when its
    // cell changes there (eff_for the piece's first node, else none).
    const bool pieces = in.pc_n != nullptr;
    const std::size_t none = static_cast<std::size_t>(-1);
    std::vector<double> eff(pieces ? SUB_ROWS * MAX_RULE : 0);
    std::vector<std::size_t> eff_for(pieces ? SUB_ROWS : 0, none);
    std::vector<int> eff_kind(pieces ? SUB_ROWS : 0, NO_OWN);
    std::vector<Segment> segs;
    segs.reserve(64);
    std::vector<tavrel::Position> copy(naxes > 0 ? naxes : 1);
    // The row's own weight at each node of a block of times (own_at 1 where
    // it has one).
    std::vector<double> own(pieces ? SUB_ROWS * TIME_BLOCK : 0);
    std::vector<unsigned char> own_at(pieces ? SUB_ROWS * TIME_BLOCK : 0);
    for (std::size_t rb = begin; rb < end; ++rb) {
      const std::size_t r0 = rb * block_rows;
      const std::size_t r1 = in.n - r0 < block_rows ? in.n : r0 + block_rows;
      double* out = sums + (rb * in.k) * lay.stride;
      for (std::size_t a = 0; a < in.k * lay.stride; ++a) out[a] = 0.0;
      for (std::size_t i0 = r0; i0 < r1; i0 += SUB_ROWS) {
        const std::size_t len = r1 - i0 < SUB_ROWS ? r1 - i0 : SUB_ROWS;
        bool product = false;
        double shift = 0.0;
        if (in.model) {
          product = row_parts(i0, len, lp, elp, zt);
          shift = product ? max_of(lp, len) : 0.0;
        }
        for (std::size_t r = 0; r < len; ++r) {
          walks[r] = tavrel::walk_begin(*in.table, in.coords + i0 + r, in.n,
                                        pos.data() + r * naxes);
          if (pieces) eff_for[r] = none;
        }
        for (std::size_t j0 = 0; j0 < in.k; j0 += TIME_BLOCK) {
          const std::size_t j1 = in.k - j0 < TIME_BLOCK ? in.k : j0 + TIME_BLOCK;
          for (std::size_t r = 0; r < len; ++r) {
            const double* x = in.coords + i0 + r;
            tavrel::Position* at = pos.data() + r * naxes;
            for (std::size_t j = j0; j < j1; ++j) {
              const double target = in.times[j] * in.rt_scale;
              if (pieces && in.pc_n[j] > 0 && in.pc_k[j] == 0) {
                eff_kind[r] = walks[r].ok ? piece_weights(x, at, walks[r], j, copy.data(),
                                                          eff.data() + r * MAX_RULE, segs)
                                          : NO_OWN;
                eff_for[r] = eff_kind[r] != NO_OWN ? j : none;
              }
              if (pieces) {
                const std::size_t b = (j - j0) * SUB_ROWS + r;
                own_at[b] = in.pc_n[j] > 0 &&
                            eff_for[r] == j - static_cast<std::size_t>(in.pc_k[j])
                                ? static_cast<unsigned char>(eff_kind[r]) : 0;
                if (own_at[b]) own[b] = eff[r * MAX_RULE + in.pc_k[j]];
              }
              double L = nan;
              if (walks[r].ok && target >= 0 && std::isfinite(target)) {
                tavrel::walk_advance(*in.table, x, in.n, at, walks[r], target);
                L = walks[r].cum;
              }
              Lb[(j - j0) * SUB_ROWS + r] = L;
            }
          }
          for (std::size_t j = j0; j < j1; ++j) {
            const double* L = Lb + (j - j0) * SUB_ROWS;
            double* Sst = Sb + (j - j0) * SUB_ROWS;
            for (std::size_t r = 0; r < len; ++r) Sst[r] = std::exp(-L[r]);
            if (pieces && in.pc_n[j] > 0) {
              const unsigned char* oa = own_at.data() + (j - j0) * SUB_ROWS;
              const double* ov = own.data() + (j - j0) * SUB_ROWS;
              for (std::size_t r = 0; r < len; ++r) {
                if (oa[r] == OWN_ADD) Sst[r] += ov[r];
                else if (oa[r] == OWN_SET) Sst[r] = ov[r];
              }
            }
            double* acc = out + j * lay.stride;
            if (in.expected) acc[lay.e_at] += ordered_dot(in.w + i0, Sst, len);
            if (in.complement) {
              for (std::size_t r = 0; r < len; ++r) cE[r] = in.w[i0 + r] * -std::expm1(-L[r]);
              acc[lay.ec_at] += ordered_sum(cE, len);
            }
            if (!in.model) continue;
            cells(i0, len, j, Sst, product, shift, lp, elp, zt, cS, cQ, cQD, cQR,
                  in.failure ? cF : nullptr);
            add_sums(i0, len, cS, cQ, cQD, cQR, acc);
            if (in.failure) acc[lay.f_at] += ordered_sum(cF, len);
          }
        }
      }
    }
  }

  // A row's weights for the piece whose first node is j, when its cell
  // changes inside the piece or its S* is steep there (below); returns
  // NO_OWN (the shared rule with S* at the nodes is used), OWN_ADD (out[k]
  // is added to S* at node k) or OWN_SET (out[k] replaces it). With no cell
  // boundary, or one, between the walk's position (`w`, `at`: at the last
  // node below the piece) and the piece's end, everything is read from that
  // position; otherwise the walk is advanced to the piece's start and a
  // copy (positions `cp`) steps through the piece's cells into `segs`.
  //
  // S* has a kink where the rate changes, from lambda_1 to lambda_2 at
  // time t* (log time x*): the integrand g(u) = S* m e^u of the shared rule
  // (m the model's part) has a jump J = -(lambda_2 - lambda_1) t* S*(x*)
  // m(x*) e^x* in its derivative in u. A Gauss rule of n nodes integrates
  // J (u - x*)_+ over a piece of width h with the error J h^2 e(s*),
  // e(s) = (1 - s)^2 / 2 - sum_g W_g (x_g - s)_+ at s* = (x* - a) / h, and
  // what is left after that (the jumps of the higher derivatives) is of
  // order (c h / n) smaller. So in a piece of at most FIRST_ORDER_NODES
  // nodes the error is added back, with m(x*) from the polynomial through
  // the model's values at the piece's nodes, l_k(s*) m(u_k), as the weight
  // K l_k(s*) at node k, K = J h^2 e(s*) / m(x*) (each boundary of several
  // so, from the copy's steps). A wider piece takes
  // omega_k = int S* e^u l_k(u) du itself, each stretch of one cell (where
  // S* is exp-linear in time, smooth) by the piece's own rule. Either way
  // the row's weights integrate S* against the polynomial through the
  // model's values, kinks included, and do not depend on the coefficients.
  // The shared pieces' rules allow for the model and e^u only; a row whose
  // S* changes faster in a piece, (2 + lambda t) h beyond the reach of the
  // piece's rule, takes omega_k too, each stretch by a rule of its own.
  int piece_weights(const double* x, tavrel::Position* at, tavrel::RowWalk& w,
                    std::size_t j, tavrel::Position* cp, double* out,
                    std::vector<Segment>& segs) const {
    const tavrel::Table& tab = *in.table;
    const std::size_t nc = tab.axes.size();
    const double a = in.pc_a[j], h = in.pc_h[j];
    const std::size_t N = static_cast<std::size_t>(in.pc_n[j]);
    const double ta = in.pc_t0[j] * in.rt_scale, tb = in.pc_t1[j] * in.rt_scale;
    if (!(ta >= 0) || !std::isfinite(tb) || nc == 0) return NO_OWN;
    const double* px = in.rule_x + (N - 1) * MAX_RULE;
    const double* pw = in.rule_w + (N - 1) * MAX_RULE;
    const double* den = lagrange_den.data() + (N - 1) * MAX_RULE;
    double omega[MAX_RULE], lk[MAX_RULE];
    const double edge = KINK_EDGE * (tb - ta);
    const double lo_in = ta + edge, hi_in = tb - edge;
    // Most pieces hold no cell boundary of the row, and most of the others
    // one: both are read from the walk's position (at the last node below
    // the piece) without a step of the walk.
    if (w.now <= ta) {
      std::size_t cs = 0;
      double cut = std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < nc; ++c) {
        const double to_cut = at[c].next - at[c].value;
        if (to_cut < cut) {
          cut = to_cut;
          cs = c;
        }
      }
      const double rate1 = tab.rates[w.cell];
      const double kt = w.now + cut;
      if (!(kt < hi_in)) {
        if (!((PIECE_MODEL_RATE + rate1 * tb) * h > piece_reach(N))) return NO_OWN;
      } else if (kt > lo_in && N <= FIRST_ORDER_NODES) {
        const tavrel::Axis& ax = tab.axes[cs];
        const std::size_t p0 = at[cs].pos;
        double second = p0 + 1 < ax.size ? ax.cut[p0 + 1] - at[cs].value
                                         : std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < nc; ++c) {
          const double to_cut = at[c].next - at[c].value;
          if (c != cs && to_cut < second) second = to_cut;
        }
        if (!(w.now + second < hi_in) && p0 < ax.size) {
          const std::size_t cell2 =
              w.cell + (tavrel::walk_cell_of(p0 + 1) - tavrel::walk_cell_of(p0)) * ax.stride;
          const double rate2 = tab.rates[cell2];
          const double rm = rate1 > rate2 ? rate1 : rate2;
          if (!((PIECE_MODEL_RATE + rm * tb) * h > piece_reach(N))) {
            if (rate2 == rate1) return NO_OWN;
            const double ts = kt / in.rt_scale;
            const double sg = (std::log(ts) - a) / h;
            double e = (1 - sg) * (1 - sg) / 2;
            for (std::size_t g = 0; g < N; ++g) if (px[g] > sg) e -= pw[g] * (px[g] - sg);
            const double K = -(rate2 - rate1) * kt * ts *
                             std::exp(-(w.cum + rate1 * cut)) * h * h * e;
            lagrange(px, den, N, sg, lk);
            for (std::size_t k = 0; k < N; ++k) out[k] = K * lk[k] * in.pc_iw[j + k];
            return OWN_ADD;
          }
        }
      }
    }
    tavrel::walk_advance(tab, x, in.n, at, w, ta);
    double first_cut = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < nc; ++c) {
      const double to_cut = at[c].next - at[c].value;
      if (to_cut < first_cut) first_cut = to_cut;
    }
    double rmax = tab.rates[w.cell];
    bool kinked = false;
    segs.clear();
    if (!(first_cut < tb - ta)) {
      if (!((PIECE_MODEL_RATE + rmax * tb) * h > piece_reach(N))) return NO_OWN;
      segs.push_back(Segment{ta, tb, rmax, w.cum});
    } else {
      // The rates of the stretches inside the piece (a stretch cut off at
      // either end by a boundary within `edge` of it does not count).
      rmax = 0.0;
      tavrel::RowWalk cw = w;
      for (std::size_t c = 0; c < nc; ++c) cp[c] = at[c];
      double now = ta;
      while (now < tb) {
        double step = tb - now;
        for (std::size_t c = 0; c < nc; ++c) {
          const double to_cut = cp[c].next - cp[c].value;
          if (to_cut < step) step = to_cut;
        }
        const double rate = tab.rates[cw.cell];
        const double next = now + step < tb ? now + step : tb;
        segs.push_back(Segment{now, next, rate, cw.cum});
        if (next > lo_in && now < hi_in && rate > rmax) rmax = rate;
        tavrel::walk_advance(tab, x, in.n, cp, cw, next);
        if (next > lo_in && next < hi_in && tab.rates[cw.cell] != rate) kinked = true;
        now = next;
      }
    }
    // A row whose S* changes faster than the shared rule allows for (the
    // oldest, late in follow-up) takes its own weights too.
    const bool steep = (PIECE_MODEL_RATE + rmax * tb) * h > piece_reach(N);
    if (!kinked && !steep) return NO_OWN;
    for (std::size_t k = 0; k < N; ++k) omega[k] = 0.0;
    if (!steep && N <= FIRST_ORDER_NODES) {
      for (std::size_t s = 0; s + 1 < segs.size(); ++s) {
        const double d_rate = segs[s + 1].rate - segs[s].rate;
        const double kt = segs[s].next;
        if (d_rate == 0 || !(kt > lo_in && kt < hi_in)) continue;
        const double ts = kt / in.rt_scale;
        const double sg = (std::log(ts) - a) / h;
        double e = (1 - sg) * (1 - sg) / 2;
        for (std::size_t g = 0; g < N; ++g) if (px[g] > sg) e -= pw[g] * (px[g] - sg);
        const double K = -d_rate * kt * ts * std::exp(-segs[s + 1].cum) * h * h * e;
        lagrange(px, den, N, sg, lk);
        for (std::size_t k = 0; k < N; ++k) omega[k] += K * lk[k];
      }
      for (std::size_t k = 0; k < N; ++k) out[k] = omega[k] * in.pc_iw[j + k];
      return OWN_ADD;
    }
    for (const Segment& sg : segs) {
      const double s0 = sg.now == ta ? a : std::log(sg.now / in.rt_scale);
      const double s1 = sg.next >= tb ? a + h : std::log(sg.next / in.rt_scale);
      const double ds = s1 - s0;
      if (!(ds > 0)) continue;
      // The stretch's own rule, by the row's rate there.
      const std::size_t M = rule_nodes((PIECE_MODEL_RATE + sg.rate * sg.next) * ds);
      const double* sx = in.rule_x + (M - 1) * MAX_RULE;
      const double* sw = in.rule_w + (M - 1) * MAX_RULE;
      for (std::size_t m = 0; m < M; ++m) {
        const double u = s0 + ds * sx[m];
        const double t = std::exp(u);
        const double wt = ds * sw[m] * t *
                          std::exp(-(sg.cum + sg.rate * (t * in.rt_scale - sg.now)));
        lagrange(px, den, N, (u - a) / h, lk);
        for (std::size_t k = 0; k < N; ++k) omega[k] += wt * lk[k];
      }
    }
    for (std::size_t k = 0; k < N; ++k) out[k] = omega[k] * in.pc_iw[j + k];
    return OWN_SET;
  }

  // The Lagrange polynomials of the nodes px (N of them, 1 / prod_{l != k}
  // (x_k - x_l) in den) at s, into lk.
  static void lagrange(const double* px, const double* den, std::size_t N, double s,
                       double* lk) {
    double left[MAX_RULE + 1], right[MAX_RULE + 1];
    left[0] = 1.0;
    for (std::size_t l = 0; l < N; ++l) left[l + 1] = left[l] * (s - px[l]);
    right[N] = 1.0;
    for (std::size_t l = N; l-- > 0;) right[l] = right[l + 1] * (s - px[l]);
    for (std::size_t k = 0; k < N; ++k) lk[k] = left[k] * right[k + 1] * den[k];
  }

  static double max_of(const double* x, std::size_t len) {
    double m = x[0];
    for (std::size_t r = 1; r < len; ++r) if (x[r] > m) m = x[r];
    return m;
  }

  // z'beta of each row (columns added in order from 0), the covariates with
  // time-varying effects and, where the product form applies, exp(z'beta - c).
  bool row_parts(std::size_t i0, std::size_t len, double* lp, double* elp,
                 double* zt) const {
    for (std::size_t r = 0; r < len; ++r) lp[r] = 0.0;
    for (std::size_t c = 0; c < in.q; ++c) {
      const double* z = in.Z + c * in.n + i0;
      const double b = in.beta[c];
      for (std::size_t r = 0; r < len; ++r) lp[r] += z[r] * b;
    }
    for (std::size_t v = 0; v < in.nt; ++v) {
      const double* z = in.Z + static_cast<std::size_t>(in.tvc_col[v]) * in.n + i0;
      double* dst = zt + v * SUB_ROWS;
      for (std::size_t r = 0; r < len; ++r) dst[r] = z[r];
    }
    if (in.nt > 0 || in.scale == tavrel::SCALE_NORMAL) return false;
    double lo = lp[0], hi = lp[0];
    for (std::size_t r = 1; r < len; ++r) {
      if (lp[r] < lo) lo = lp[r];
      if (lp[r] > hi) hi = lp[r];
    }
    if (!(hi - lo < PRODUCT_SPAN)) return false;
    for (std::size_t r = 0; r < len; ++r) elp[r] = std::exp(lp[r] - hi);
    return true;
  }

  // The weighted cells of the sub-block's rows at time j, with cell weights
  // cw (one per row of the sub-block; null for none) and, when cF is not
  // null, the weighted failure probabilities a (1 - S), each formed
  // without cancellation.
  void cells(std::size_t i0, std::size_t len, std::size_t j, const double* cw,
             bool product, double shift, const double* lp, const double* elp,
             const double* zt, double* cS, double* cQ, double* cQD, double* cQR,
             double* cF) const {
    const int scale = in.scale;
    const double* wrow = in.w + i0;
    const double dbj = in.dbase[j];
    const bool need_r = in.curvature;
    if (product) {
      const double eb = std::exp(in.base[j] + shift);
      for (std::size_t r = 0; r < len; ++r) {
        const double e = elp[r] * eb;
        const Cell c = tavrel::cell_of_exp(e, scale);
        const double a = cw ? wrow[r] * cw[r] : wrow[r];
        cS[r] = a * c.S;
        cQ[r] = a * c.q;
        cQD[r] = cQ[r] * dbj;
        if (need_r) cQR[r] = c.q == 0 ? 0.0 : cQD[r] * tavrel::cell_r(e, 0.0, c.S, scale);
        if (cF) cF[r] = a * tavrel::cell_failure(e, 0.0, scale);
      }
      return;
    }
    const double bj = in.base[j];
    const double* tl = in.tvc_lp + j * in.nt;
    const double* tdl = in.tvc_dlp + j * in.nt;
    for (std::size_t r = 0; r < len; ++r) {
      double eta = lp[r] + bj;
      double deta = dbj;
      for (std::size_t v = 0; v < in.nt; ++v) {
        const double z = zt[v * SUB_ROWS + r];
        eta += z * tl[v];
        deta += z * tdl[v];
      }
      double e = 0.0;
      Cell c;
      if (scale == tavrel::SCALE_NORMAL) {
        c = tavrel::cell_of_eta(eta, scale);
      } else {
        e = std::exp(eta);
        c = tavrel::cell_of_exp(e, scale);
      }
      const double a = cw ? wrow[r] * cw[r] : wrow[r];
      cS[r] = a * c.S;
      cQ[r] = a * c.q;
      cQD[r] = cQ[r] * deta;
      if (need_r) cQR[r] = c.q == 0 ? 0.0 : cQD[r] * tavrel::cell_r(e, eta, c.S, scale);
      if (cF) cF[r] = a * tavrel::cell_failure(e, eta, scale);
    }
  }

  void add_sums(std::size_t i0, std::size_t len, const double* cS, const double* cQ,
                const double* cQD, const double* cQR, double* acc) const {
    acc[0] += ordered_sum(cS, len);
    if (in.deta) acc[lay.qd_at] += ordered_sum(cQD, len);
    if (in.gradient) acc[lay.q_at] += ordered_sum(cQ, len);
    if (in.curvature) acc[lay.qr_at] += ordered_sum(cQR, len);
    for (std::size_t c = 0; c < in.q; ++c) {
      const double* z = in.Z + c * in.n + i0;
      if (in.gradient && in.curvature) {
        double sq, sqr;
        ordered_dot2(z, cQ, cQR, len, &sq, &sqr);
        acc[lay.q_at + 1 + c] += sq;
        acc[lay.qr_at + 1 + c] += sqr;
      } else if (in.gradient) {
        acc[lay.q_at + 1 + c] += ordered_dot(z, cQ, len);
      } else if (in.curvature) {
        acc[lay.qr_at + 1 + c] += ordered_dot(z, cQR, len);
      }
    }
  }
};

// Estimated nanoseconds of one thread per cell, for the choice of threads;
// the low end of what bench/ measured, so that the estimate errs towards
// fewer threads.
double cell_cost_ns(const PopulationInputs& in) {
  double ns = in.scale == tavrel::SCALE_NORMAL ? 35.0 : (in.nt > 0 ? 12.0 : 6.0);
  ns += 1.0 * static_cast<double>(in.nt);
  const double cols = static_cast<double>(in.q + 1);
  if (in.gradient) ns += 0.4 * cols;
  if (in.curvature) ns += 0.4 * cols;
  return ns;
}

using tavrel::num;
using tavrel::stop_arg;

}  // namespace

namespace {

// The inputs shared by both entry points, checked (cellw 0 x 0 for none).
PopulationInputs population_inputs(const Rcpp::NumericMatrix& Z, const Rcpp::NumericVector& w,
                                   const Rcpp::NumericMatrix& cellw,
                                   const Rcpp::NumericVector& beta,
                                   const Rcpp::NumericVector& base,
                                   const Rcpp::NumericVector& dbase,
                                   const Rcpp::IntegerVector& tvc_col,
                                   const Rcpp::NumericMatrix& tvc_lp,
                                   const Rcpp::NumericMatrix& tvc_dlp, int scale,
                                   bool gradient, bool deta, bool curvature) {
  const std::size_t n = static_cast<std::size_t>(Z.nrow());
  const std::size_t q = static_cast<std::size_t>(Z.ncol());
  const std::size_t k = static_cast<std::size_t>(base.size());
  const std::size_t nt = static_cast<std::size_t>(tvc_col.size());
  if (static_cast<std::size_t>(w.size()) != n) {
    stop_arg("`w` has " + num(w.size()) + " elements; it needs one per row of `Z` (" +
             num(n) + ").");
  }
  if (static_cast<std::size_t>(beta.size()) != q) {
    stop_arg("`beta` has " + num(beta.size()) + " elements; it needs one per column of `Z` (" +
             num(q) + ").");
  }
  if (static_cast<std::size_t>(dbase.size()) != k) {
    stop_arg("`dbase` has " + num(dbase.size()) + " elements; it needs one per time (" +
             num(k) + ").");
  }
  if (cellw.nrow() != 0 || cellw.ncol() != 0) {
    if (static_cast<std::size_t>(cellw.nrow()) != n ||
        static_cast<std::size_t>(cellw.ncol()) != k) {
      stop_arg("`cellw` must be a " + num(n) + " x " + num(k) +
               " matrix (rows by times) or 0 x 0, not " + num(cellw.nrow()) + " x " +
               num(cellw.ncol()) + ".");
    }
  }
  for (int which = 0; which < 2; ++which) {
    const Rcpp::NumericMatrix& M = which == 0 ? tvc_lp : tvc_dlp;
    if (static_cast<std::size_t>(M.nrow()) != nt || static_cast<std::size_t>(M.ncol()) != k) {
      stop_arg(std::string(which == 0 ? "`tvc_lp`" : "`tvc_dlp`") + " must be a " + num(nt) +
               " x " + num(k) + " matrix (time-varying effects by times), not " +
               num(M.nrow()) + " x " + num(M.ncol()) + ".");
    }
  }
  for (std::size_t v = 0; v < nt; ++v) {
    if (tvc_col[v] == NA_INTEGER || tvc_col[v] < 0 || static_cast<std::size_t>(tvc_col[v]) >= q) {
      stop_arg("`tvc_col` must hold 0-based columns of `Z`, below " + num(q) + ".");
    }
  }
  if (scale < 0 || scale > 2) stop_arg("`scale` must be 0, 1 or 2.");

  PopulationInputs in;
  in.Z = q > 0 ? Z.begin() : nullptr;
  in.n = n;
  in.q = q;
  in.w = n > 0 ? w.begin() : nullptr;
  in.cellw = cellw.nrow() > 0 && k > 0 ? cellw.begin() : nullptr;
  in.beta = q > 0 ? beta.begin() : nullptr;
  in.base = k > 0 ? base.begin() : nullptr;
  in.dbase = k > 0 ? dbase.begin() : nullptr;
  in.k = k;
  in.tvc_col = nt > 0 ? tvc_col.begin() : nullptr;
  in.tvc_lp = nt > 0 && k > 0 ? tvc_lp.begin() : nullptr;
  in.tvc_dlp = nt > 0 && k > 0 ? tvc_dlp.begin() : nullptr;
  in.nt = nt;
  in.scale = scale;
  in.gradient = gradient;
  in.deta = deta;
  in.curvature = curvature;
  return in;
}

// Runs the worker over the units and adds the blocks' partial sums in block
// order; returns the totals (k x stride, time-major).
std::vector<double> population_totals(const PopulationInputs& in, const SumLayout& lay,
                                      double ns_per_cell) {
  const std::size_t n = in.n, k = in.k;
  const std::size_t block_rows = block_rows_for(n);
  const std::size_t n_row_blocks = (n + block_rows - 1) / block_rows;
  const std::size_t n_time_blocks = (k + TIME_BLOCK - 1) / TIME_BLOCK;
  std::vector<double> sums(n_row_blocks * k * lay.stride, 0.0);
  PopulationWorker worker(in, block_rows, sums.data());
  const double work = static_cast<double>(n) * static_cast<double>(k) * ns_per_cell;
  const std::size_t units = k == 0 ? 0 : (in.table ? n_row_blocks : n_row_blocks * n_time_blocks);
  tavrel::run_units(worker, units, work);
  std::vector<double> total(k * lay.stride, 0.0);
  for (std::size_t rb = 0; rb < n_row_blocks; ++rb) {
    const double* part = sums.data() + rb * k * lay.stride;
    for (std::size_t x = 0; x < k * lay.stride; ++x) total[x] = total[x] + part[x];
  }
  return total;
}

Rcpp::NumericVector total_column(const std::vector<double>& total, const SumLayout& lay,
                                 std::size_t k, std::size_t at, bool wanted) {
  Rcpp::NumericVector out(wanted ? static_cast<int>(k) : 0);
  if (wanted) for (std::size_t j = 0; j < k; ++j) out[j] = total[j * lay.stride + at];
  return out;
}

Rcpp::NumericMatrix total_block(const std::vector<double>& total, const SumLayout& lay,
                                std::size_t k, std::size_t at, std::size_t rows,
                                bool wanted) {
  Rcpp::NumericMatrix out(wanted ? static_cast<int>(rows) : 0, static_cast<int>(k));
  if (wanted) {
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t c = 0; c < rows; ++c) out(c, j) = total[j * lay.stride + at + c];
    }
  }
  return out;
}

}  // namespace

Rcpp::List rp_population_sums_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector w,
                                  Rcpp::NumericMatrix cellw, Rcpp::NumericVector beta,
                                  Rcpp::NumericVector base, Rcpp::NumericVector dbase,
                                  Rcpp::IntegerVector tvc_col, Rcpp::NumericMatrix tvc_lp,
                                  Rcpp::NumericMatrix tvc_dlp, int scale,
                                  bool gradient, bool deta, bool curvature) {
  const PopulationInputs in = population_inputs(Z, w, cellw, beta, base, dbase, tvc_col,
                                                tvc_lp, tvc_dlp, scale, gradient, deta,
                                                curvature);
  const SumLayout lay(in);
  const std::vector<double> total = population_totals(in, lay, cell_cost_ns(in));
  const std::size_t k = in.k, q1 = in.q + 1;
  return Rcpp::List::create(
      Rcpp::Named("S") = total_column(total, lay, k, 0, true),
      Rcpp::Named("Q") = total_block(total, lay, k, lay.q_at, q1, gradient),
      Rcpp::Named("QD") = total_column(total, lay, k, lay.qd_at, deta),
      Rcpp::Named("QR") = total_block(total, lay, k, lay.qr_at, q1, curvature));
}

namespace {

Rcpp::List table_sums(Rcpp::NumericMatrix Z, Rcpp::NumericVector w, Rcpp::NumericVector beta,
                      Rcpp::NumericVector base, Rcpp::NumericVector dbase,
                      Rcpp::IntegerVector tvc_col, Rcpp::NumericMatrix tvc_lp,
                      Rcpp::NumericMatrix tvc_dlp, int scale, Rcpp::NumericVector rates,
                      Rcpp::IntegerVector dims, Rcpp::IntegerVector factor,
                      Rcpp::NumericVector cuts, Rcpp::NumericMatrix coords,
                      Rcpp::NumericVector times, double rt_scale, Rcpp::LogicalVector parts,
                      const Rcpp::List* pieces) {
  if (parts.size() != 7) {
    stop_arg("`parts` must be 7 flags (model, gradient, deta, curvature, expected, "
             "complement, failure).");
  }
  for (R_xlen_t x = 0; x < parts.size(); ++x) {
    if (parts[x] == NA_LOGICAL) stop_arg("`parts` must not be missing.");
  }
  const bool model = parts[0], gradient = parts[1], deta = parts[2], curvature = parts[3];
  const Rcpp::NumericMatrix none(0, 0);
  PopulationInputs in = population_inputs(Z, w, none, beta, base, dbase, tvc_col, tvc_lp,
                                          tvc_dlp, scale, model && gradient, model && deta,
                                          model && curvature);
  if (static_cast<std::size_t>(times.size()) != in.k) {
    stop_arg("`times` has " + num(times.size()) + " elements; it needs one per time (" +
             num(in.k) + ").");
  }
  if (static_cast<std::size_t>(coords.nrow()) != in.n) {
    stop_arg("`coords` has " + num(coords.nrow()) + " rows; it needs one per row of `Z` (" +
             num(in.n) + ").");
  }
  if (!(rt_scale > 0) || !std::isfinite(rt_scale)) {
    stop_arg("`rt_scale` must be a positive finite number.");
  }
  const tavrel::Table tab = tavrel::make_table(rates, dims, factor, cuts,
                                               static_cast<std::size_t>(coords.ncol()));
  in.table = &tab;
  in.coords = coords.begin();
  in.times = in.k > 0 ? times.begin() : nullptr;
  in.rt_scale = rt_scale;
  in.model = model;
  in.expected = parts[4];
  in.complement = parts[5];
  in.failure = model && parts[6];
  Rcpp::NumericVector pa, ph, pw, rx, rw, pt0, pt1, piw;
  Rcpp::IntegerVector pn, pk;
  if (pieces) {
    pa = (*pieces)["a"];
    ph = (*pieces)["h"];
    pw = (*pieces)["w"];
    pt0 = (*pieces)["t0"];
    pt1 = (*pieces)["t1"];
    pn = (*pieces)["n"];
    pk = (*pieces)["k"];
    rx = (*pieces)["rule_x"];
    rw = (*pieces)["rule_w"];
    const std::size_t k = in.k;
    if (static_cast<std::size_t>(pa.size()) != k || static_cast<std::size_t>(ph.size()) != k ||
        static_cast<std::size_t>(pw.size()) != k || static_cast<std::size_t>(pn.size()) != k ||
        static_cast<std::size_t>(pk.size()) != k || static_cast<std::size_t>(pt0.size()) != k ||
        static_cast<std::size_t>(pt1.size()) != k) {
      stop_arg("`pieces` must give a, h, w, n, k, t0 and t1 for each time (" + num(k) + ").");
    }
    if (static_cast<std::size_t>(rx.size()) != MAX_RULE * MAX_RULE ||
        static_cast<std::size_t>(rw.size()) != MAX_RULE * MAX_RULE) {
      stop_arg("`pieces` must hold the rules of 1 to 16 nodes as 16 x 16 matrices.");
    }
    for (std::size_t j = 0; j < k; ++j) {
      const int n = pn[j], at = pk[j];
      if (n == NA_INTEGER || at == NA_INTEGER || n < 0 || n > static_cast<int>(MAX_RULE) ||
          (n > 0 && (at < 0 || at >= n || j + static_cast<std::size_t>(n - at) > k ||
                     static_cast<std::size_t>(at) > j || !(ph[j] > 0) || !(pw[j] > 0)))) {
        stop_arg("`pieces` does not describe whole pieces of consecutive nodes at time " +
                 num(j + 1) + ".");
      }
      if (n > 0) {
        const std::size_t f = j - static_cast<std::size_t>(at);
        if (pn[f] != n || pk[f] != 0 || pa[f] != pa[j] || ph[f] != ph[j]) {
          stop_arg("`pieces` does not describe whole pieces of consecutive nodes at time " +
                   num(j + 1) + ".");
        }
      }
    }
    in.pc_a = pa.begin();
    in.pc_h = ph.begin();
    in.pc_w = pw.begin();
    in.pc_t0 = pt0.begin();
    piw = Rcpp::NumericVector(k);
    for (std::size_t x = 0; x < k; ++x) piw[x] = pw[x] > 0 ? 1.0 / pw[x] : 0.0;
    in.pc_iw = piw.begin();
    in.pc_t1 = pt1.begin();
    in.pc_n = pn.begin();
    in.pc_k = pk.begin();
    in.rule_x = rx.begin();
    in.rule_w = rw.begin();
  }
  const SumLayout lay(in);
  // The walk, about 10 ns a time, and the exponentials of the weights.
  const double ns = (model ? cell_cost_ns(in) : 0.0) + 16.0 + (in.failure ? 10.0 : 0.0) +
                    (in.complement ? 12.0 : 0.0);
  const std::vector<double> total = population_totals(in, lay, ns);
  const std::size_t k = in.k, q1 = in.q + 1;
  return Rcpp::List::create(
      Rcpp::Named("S") = total_column(total, lay, k, 0, model),
      Rcpp::Named("Q") = total_block(total, lay, k, lay.q_at, q1, in.gradient),
      Rcpp::Named("QD") = total_column(total, lay, k, lay.qd_at, in.deta),
      Rcpp::Named("QR") = total_block(total, lay, k, lay.qr_at, q1, in.curvature),
      Rcpp::Named("E") = total_column(total, lay, k, lay.e_at, in.expected),
      Rcpp::Named("EC") = total_column(total, lay, k, lay.ec_at, in.complement),
      Rcpp::Named("F") = total_column(total, lay, k, lay.f_at, in.failure));
}

}  // namespace

Rcpp::List rp_population_table_sums_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector w,
                                        Rcpp::NumericVector beta, Rcpp::NumericVector base,
                                        Rcpp::NumericVector dbase, Rcpp::IntegerVector tvc_col,
                                        Rcpp::NumericMatrix tvc_lp, Rcpp::NumericMatrix tvc_dlp,
                                        int scale, Rcpp::NumericVector rates,
                                        Rcpp::IntegerVector dims, Rcpp::IntegerVector factor,
                                        Rcpp::NumericVector cuts, Rcpp::NumericMatrix coords,
                                        Rcpp::NumericVector times, double rt_scale,
                                        Rcpp::LogicalVector parts) {
  return table_sums(Z, w, beta, base, dbase, tvc_col, tvc_lp, tvc_dlp, scale, rates, dims,
                    factor, cuts, coords, times, rt_scale, parts, nullptr);
}

Rcpp::List rp_population_piece_sums_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector w,
                                        Rcpp::NumericVector beta, Rcpp::NumericVector base,
                                        Rcpp::NumericVector dbase, Rcpp::IntegerVector tvc_col,
                                        Rcpp::NumericMatrix tvc_lp, Rcpp::NumericMatrix tvc_dlp,
                                        int scale, Rcpp::NumericVector rates,
                                        Rcpp::IntegerVector dims, Rcpp::IntegerVector factor,
                                        Rcpp::NumericVector cuts, Rcpp::NumericMatrix coords,
                                        Rcpp::NumericVector times, double rt_scale,
                                        Rcpp::LogicalVector parts, Rcpp::List pieces) {
  return table_sums(Z, w, beta, base, dbase, tvc_col, tvc_lp, tvc_dlp, scale, rates, dims,
                    factor, cuts, coords, times, rt_scale, parts, &pieces);
}

// Negative log-likelihood of a Royston-Parmar model and its gradient, and an
// extended form with case weights, a background hazard, the Hessian and the
// per-row scores.
//
// For observation i the linear predictor eta = X[i,] beta is g(S(t_i)) for a
// link g fixed by the scale (hazard: log H; odds: log(S^-1 - 1); normal:
// -probit(S)), and eta' = dX[i,] beta is its derivative in log t. With
// event weight d_i and optional delayed entry at t0_i (eta0 = X0[i,] beta)
//
//   l_i = [d_i > 0] d_i (log eta' - log t_i + log dH/deta) + log S(t_i)
//         - [entry_i > 0] log S(t0_i).
//
// The first term is d_i log h_i(t_i), h_i the hazard. The extended routine
// (rp_negloglik_ext_cpp) sums w_i l_i with case weights w_i and, for
// relative survival, d_i log(h*_i + h_i(t_i)) in place of d_i log h_i(t_i),
// h*_i the background hazard at t_i (the background's cumulative hazard is a
// constant and left out). Both routines run the same worker; the plain one
// is its instantiation that never reads weights or background hazards.
//
// Layout: X, dX and X0 are column-major with observations in rows and
// coefficients in columns, 0-based; beta has p elements and X has n rows.
// Observations whose contribution is undefined (survival rising after entry,
// or eta' <= 0 at an event) add the penalty -1e10 and nothing to the gradient
// so that an optimiser is pushed back rather than stopped. In the extended
// routine an event with a background hazard h* > 0 needs only a positive
// total hazard h* + h at its exit time: its excess hazard h there may be
// negative (eta' <= 0), as in the additive excess-hazard model. Its net
// survival, like every row's, may not rise from entry to exit: were the
// excess cumulative hazard allowed to fall over a follow-up that ends in
// an event, data where every row has delayed entry (period analysis
// without new diagnoses) would have a log-likelihood rising without bound
// along the intercept.
//
// Threads: the sum over observations is a parallel reduction. Worker code
// reads the R objects in place through RcppParallel views, writes only its
// own accumulators (and, for the scores, the rows of its chunk in a matrix
// allocated beforehand), allocates nothing per observation and never calls
// R's interpreter (R's pnorm and dnorm are pure functions of their
// arguments). Everything that touches R happens on the calling thread,
// before and after.
//
// Order of the sums: rows are summed in fixed summation blocks of 1024 rows
// (more beyond 2^22 rows; block_reduce.h), each block from 0 in an order
// fixed by the code, and the blocks' sums are added in block order on the
// calling thread. The link-scale terms are those of link_terms.h. Threads and
// chunks decide only who computes a block, so the result is the same to the
// last bit for any thread count, grain and backend.
//
// Speed: the worker takes its rows in blocks of 256. For a block it forms
// eta, eta' and eta0 (eight rows at a time, walking the columns, so that
// each row's sums are held in registers), then the link terms, each row's
// contribution and its gradient coefficients (one division per event), then
// the gradient column by column, two rows at a time, from the block's rows
// of X, dX and X0, which are still in cache. run_reduction() chooses the
// number of threads and the chunk size from the estimated work of the call.
#include <RcppParallel.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <Rmath.h>

#include "block_reduce.h"
#include "design_r.h"
#include "errors.h"
#include "link_terms.h"
#include "simd_pair.h"
#include "tavrel.h"

namespace {

using tavrel_link::MONOTONE_TOL;
using tavrel_link::PENALTY;
using ScaleTerms = tavrel_link::Terms;

using tavrel_link::Excess;
using tavrel_link::with_background;

// Rows per block of the worker. A block's slices of X, dX and X0 (p columns
// of BLOCK_ROWS doubles each) are read from memory once, while the linear
// predictors are formed, and are still in cache when the gradient pass reads
// them again.
constexpr std::size_t BLOCK_ROWS = 256;

// Rows per summation block: tavrel_blocks::block_rows(n), 1024 (four
// worker blocks) up to n = 2^22 and a multiple of 1024 beyond. Every sum
// (value, gradient, Hessian, penalty count) is formed block by block: rows
// in order within a block, starting from 0, and the blocks' partial sums
// are then added in block order on the calling thread. The chunks of the
// reduction, and so the threads, decide only who computes a block, never
// the order of any addition: the result is the same to the last bit for
// every thread count, grain and backend.
using tavrel_blocks::BlockBuffer;

// Rows whose linear predictors are accumulated together in registers.
constexpr std::size_t GROUP_ROWS = 8;

// How far ahead of the current rows the predictor pass asks for X and dX:
// the hardware prefetcher alone does not keep 2p column streams ahead.
constexpr std::size_t PREFETCH_ROWS = 64;

// What a row of a block adds to the gradient (and Hessian). ROW_NONE: a
// penalised row, or a row of weight 0.
enum RowKind : unsigned char { ROW_NONE, ROW_EVENT, ROW_CENSORED };

// Per-row quantities of one block, filled by the first two passes of
// RPLogLikWorker::add_block() and read by the gradient and Hessian passes.
// A row's gradient is gx X + gd dX - gq X0 (gd for events, gq for delayed
// entry); with case weights the weight is folded into these coefficients
// and the Hessian's, so both passes are the same for both routines. The
// masks (all bits set, or none) select the rows whose X term (every row
// that adds anything) and dX term (events) count: the gradient pass
// multiplies whole pairs of rows and masks the products, so that X or dX
// values a row does not use (a NaN, say) never reach the sums.
struct BlockTerms {
  double eta[BLOCK_ROWS];
  double etap[BLOCK_ROWS];
  double eta0[BLOCK_ROWS];      // rows with delayed entry only
  double gx[BLOCK_ROWS];
  double gd[BLOCK_ROWS];
  double gq[BLOCK_ROWS];
  long long use_x[BLOCK_ROWS];
  long long use_d[BLOCK_ROWS];
  // The row's Hessian in beta is
  //   hxx x x' + hdd d d' + hxd (x d' + d x') + h00 x0 x0'
  // with x, d and x0 its rows of X, dX and X0 (events use all of them,
  // censored rows hxx only, h00 only with delayed entry).
  double hxx[BLOCK_ROWS];
  double hdd[BLOCK_ROWS];
  double hxd[BLOCK_ROWS];
  double h00[BLOCK_ROWS];
  unsigned short delayed_rows[BLOCK_ROWS];
  std::size_t n_delayed;
  unsigned char kind[BLOCK_ROWS];
  bool delayed[BLOCK_ROWS];
};

// A hint to fetch the cache line at x; it never faults, so x may lie past
// the end of a column.
inline void prefetch(const double* x) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(x);
#else
  (void)x;
#endif
}

// Two doubles processed together (simd_pair.h).
using tavrel::Pair2;
using tavrel::pair2_and;
using tavrel::pair2_lane;
using tavrel::pair2_load;
using tavrel::pair2_mask_load;
using tavrel::pair2_set;

// Inputs and outputs of the extended likelihood beyond those of the plain
// one. The pointers borrow R's memory: weights and bhazard (n elements each)
// are read, scores (n x p, column-major, zero-filled by the caller) is
// written, one row per row of X, so chunks never write the same element.
struct ExtArgs {
  const double* weights = nullptr;
  const double* bhazard = nullptr;
  double* scores = nullptr;      // null: no scores wanted
  bool hessian = false;
};

// Where the worker reads a block's rows of X, dX and X0. load() is called
// for each block of rows before its predictors are formed, load_entry()
// once the block's rows with delayed entry are known; x(i0, k) and d(i0, k)
// then point at row i0 of column k of X and dX (the next rows x_stride()
// and d_stride() apart by column), and x0(i0, r, k) is X0 at row i0 + r.
//
// MatrixRows reads the matrices in R's memory, where both loads are empty.
struct MatrixRows {
  const RcppParallel::RMatrix<double> X;
  const RcppParallel::RMatrix<double> dX;
  const RcppParallel::RMatrix<double> X0;
  const bool x0_ok_;   // X0 has n rows and p columns

  MatrixRows(const Rcpp::NumericMatrix& X_, const Rcpp::NumericMatrix& dX_,
             const Rcpp::NumericMatrix& X0_, std::size_t p)
      : X(X_), dX(dX_), X0(X0_),
        x0_ok_(X0_.nrow() >= X_.nrow() && static_cast<std::size_t>(X0_.ncol()) >= p) {}

  std::size_t n() const { return X.nrow(); }
  bool x0_ok() const { return x0_ok_; }
  double cost_ns(double) const { return 0.0; }
  void load(std::size_t, std::size_t) {}
  void load_entry(std::size_t, const unsigned short*, std::size_t) {}
  const double* x(std::size_t i0, std::size_t k) const { return &X(i0, k); }
  const double* d(std::size_t i0, std::size_t k) const { return &dX(i0, k); }
  std::size_t x_stride() const { return X.nrow(); }
  std::size_t d_stride() const { return dX.nrow(); }
  double x0(std::size_t i0, std::size_t r, std::size_t k) const { return X0(i0 + r, k); }
};

// BuiltRows builds each block's rows from the log times, the entry times
// and the covariates (design.h) into scratch of its own: X and dX for all
// the block's rows, X0 for its rows with delayed entry (at log(entry)),
// packed in their order. The values are those of the design matrices R
// builds, so a call gives the bits of the same call on MatrixRows.
struct BuiltRows {
  const tavrel::RowDesign* design;
  const double* logt;
  const double* entry;   // null: no delayed entry
  std::size_t rows;
  std::vector<double> xs, ds, x0s, scratch;   // p x BLOCK_ROWS, column-major
  std::size_t zrow[BLOCK_ROWS];
  std::size_t zrow0[BLOCK_ROWS];
  double u0[BLOCK_ROWS];
  unsigned short slot[BLOCK_ROWS];   // row r's place in x0s

  BuiltRows(const tavrel::RowDesign& design_, const double* logt_, const double* entry_,
            std::size_t n_)
      : design(&design_), logt(logt_), entry(entry_), rows(n_),
        xs(design_.p() * BLOCK_ROWS), ds(design_.p() * BLOCK_ROWS),
        x0s(entry_ ? design_.p() * BLOCK_ROWS : 0),
        scratch(design_.scratch_size(BLOCK_ROWS)) {}

  std::size_t n() const { return rows; }
  bool x0_ok() const { return true; }
  // The spline terms and the copies, per row.
  double cost_ns(double p) const { return 3.0 * p; }
  void load(std::size_t i0, std::size_t len) {
    for (std::size_t r = 0; r < len; ++r) zrow[r] = i0 + r;
    design->fill(len, logt + i0, zrow, xs.data(), ds.data(), BLOCK_ROWS, scratch.data(),
                 BLOCK_ROWS);
  }
  void load_entry(std::size_t i0, const unsigned short* delayed, std::size_t nd) {
    if (nd == 0) return;
    for (std::size_t j = 0; j < nd; ++j) {
      const std::size_t r = delayed[j];
      u0[j] = std::log(entry[i0 + r]);
      zrow0[j] = i0 + r;
      slot[r] = static_cast<unsigned short>(j);
    }
    design->fill(nd, u0, zrow0, x0s.data(), nullptr, BLOCK_ROWS, scratch.data(),
                 BLOCK_ROWS);
  }
  const double* x(std::size_t, std::size_t k) const { return xs.data() + k * BLOCK_ROWS; }
  const double* d(std::size_t, std::size_t k) const { return ds.data() + k * BLOCK_ROWS; }
  std::size_t x_stride() const { return BLOCK_ROWS; }
  std::size_t d_stride() const { return BLOCK_ROWS; }
  double x0(std::size_t, std::size_t r, std::size_t k) const {
    return x0s[k * BLOCK_ROWS + slot[r]];
  }
};

// The reduction worker. Extended = false is the plain likelihood (event
// weights, delayed entry); Extended = true adds case weights, a background
// hazard at events, and on request the Hessian and the per-row scores. Both
// share every formula: the plain worker simply never reads the extra inputs,
// and with weight 1 and no background hazard the extended one performs the
// plain one's operations on the value and gradient (a multiplication by a
// weight of exactly 1 changes no bit).
//
// The reduction hands each copy of the worker ranges of summation blocks;
// the copies' own accumulators only hold the block in progress, and join()
// has nothing to add but the flag for a too small X0. The rows come from
// `Rows` (MatrixRows or BuiltRows), each copy with its own.
template <bool Extended, class Rows = MatrixRows>
struct RPLogLikWorker : public RcppParallel::Worker {
  Rows rows;
  const double* const entry;     // null: no delayed entry
  const RcppParallel::RVector<double> event;
  const RcppParallel::RVector<double> logt;
  const RcppParallel::RVector<double> beta;
  const int scale;
  const ExtArgs ext;
  double* const sums;            // the BlockBuffer's slots
  const std::size_t sum_rows;    // rows per summation block
  const bool x0_ok;              // X0 has n rows and p columns
  bool x0_needed;                // a row with delayed entry met a smaller X0
  double loglik;                 // the block in progress
  double penalised;
  std::vector<double> grad;      // p: the block's gradient, once it is complete
  std::vector<double> lanes;     // 2 p: the sums of the X and dX terms, by row parity
  std::vector<double> entry_sum; // p: the sum of the X0 terms
  std::vector<double> hess;      // p x p, row-major, upper triangle used
  std::vector<double> scratch;   // the Hessian pass's columns of a block, and one X0 row

  RPLogLikWorker(Rows rows_, const double* entry_, const Rcpp::NumericVector& event_,
                 const Rcpp::NumericVector& logt_, const Rcpp::NumericVector& beta_,
                 int scale_, BlockBuffer& sums_, ExtArgs ext_ = ExtArgs())
      : rows(std::move(rows_)), entry(entry_), event(event_), logt(logt_),
        beta(beta_), scale(scale_), ext(ext_), sums(sums_.slot(0)),
        sum_rows(tavrel_blocks::block_rows(rows.n())), x0_ok(rows.x0_ok()),
        x0_needed(false), loglik(0.0), penalised(0.0), grad(beta_.size(), 0.0),
        lanes(2 * beta_.size(), 0.0), entry_sum(beta_.size(), 0.0) {
    allocate_hessian();
  }

  RPLogLikWorker(const RPLogLikWorker& other, RcppParallel::Split)
      : rows(other.rows), entry(other.entry),
        event(other.event), logt(other.logt), beta(other.beta),
        scale(other.scale), ext(other.ext), sums(other.sums), sum_rows(other.sum_rows),
        x0_ok(other.x0_ok),
        x0_needed(false), loglik(0.0), penalised(0.0), grad(other.beta.length(), 0.0),
        lanes(2 * other.beta.length(), 0.0), entry_sum(other.beta.length(), 0.0) {
    allocate_hessian();
  }

  void allocate_hessian() {
    if (wants_hessian()) {
      const std::size_t p = grad.size();
      hess.assign(p * p, 0.0);
      scratch.assign((4 * BLOCK_ROWS + 1) * p, 0.0);
    }
  }

  bool wants_hessian() const { return Extended && ext.hessian; }
  bool wants_scores() const { return Extended && ext.scores != nullptr; }

  // Estimated nanoseconds of one thread per row, for run_reduction(): the
  // link functions of the scale, the columns and, for the Hessian, the
  // pairs of columns. The constants are the low end of what bench/ measured,
  // so that the estimate errs towards fewer threads.
  double row_cost_ns() const {
    const double p = static_cast<double>(grad.size());
    const double link = scale == 0 ? 20.0 : scale == 1 ? 45.0 : 60.0;
    return link + 2.0 * p + (wants_hessian() ? p * p : 0.0) + rows.cost_ns(p);
  }

  // Summation blocks [begin, end): the reduction's range is one of blocks,
  // not rows, so that every chunk holds whole blocks.
  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t n = rows.n();
    BlockTerms b;
    for (std::size_t blk = begin; blk < end; ++blk) {
      const std::size_t s0 = blk * sum_rows;
      const std::size_t s1 = n - s0 < sum_rows ? n : s0 + sum_rows;
      start_sums();
      for (std::size_t i0 = s0; i0 < s1; i0 += BLOCK_ROWS) {
        add_block(i0, s1 - i0 < BLOCK_ROWS ? s1 - i0 : BLOCK_ROWS, b);
      }
      finish_gradient();
      store_sums(blk);
    }
  }

  void start_sums() {
    loglik = 0.0;
    penalised = 0.0;
    for (double& g : lanes) g = 0.0;
    for (double& g : entry_sum) g = 0.0;
    for (double& h : hess) h = 0.0;
  }

  // The summation block's gradient: both lanes, less the entry terms.
  void finish_gradient() {
    for (std::size_t k = 0; k < grad.size(); ++k) {
      grad[k] = (lanes[2 * k] + lanes[2 * k + 1]) - entry_sum[k];
    }
  }

  void store_sums(std::size_t block) const {
    const std::size_t p = grad.size();
    double* out = sums + block * (2 + p + hess.size());
    out[0] = loglik;
    out[1] = penalised;
    for (std::size_t k = 0; k < p; ++k) out[2 + k] = grad[k];
    for (std::size_t k = 0; k < hess.size(); ++k) out[2 + p + k] = hess[k];
  }

  inline void add_block(std::size_t i0, std::size_t len, BlockTerms& b) {
    rows.load(i0, len);
    predictors(i0, len, b);
    row_terms(i0, len, b);
    gradient(i0, len, b);
    if (wants_scores()) scores_block(i0, len, b);
    if (wants_hessian()) hessian_block(i0, len, b);
  }

  // eta = X beta, eta' = dX beta and, for rows with delayed entry,
  // eta0 = X0 beta; each sum starts at 0.0 and adds k = 0 ... p - 1 in turn.
  inline void predictors(std::size_t i0, std::size_t len, BlockTerms& b) {
    const std::size_t p = beta.length();
    if (p == 0) {
      // No columns to point into (X may have none).
      for (std::size_t r = 0; r < len; ++r) b.eta[r] = b.etap[r] = 0.0;
    } else {
      const double* x = rows.x(i0, 0);
      const double* dx = rows.d(i0, 0);
      const std::size_t nx = rows.x_stride(), ndx = rows.d_stride();
      std::size_t r = 0;
      for (; r + GROUP_ROWS <= len; r += GROUP_ROWS) {
        dot_group(x + r, nx, p, b.eta + r);
        dot_group(dx + r, ndx, p, b.etap + r);
      }
      for (; r < len; ++r) {
        double e = 0.0, ep = 0.0;
        for (std::size_t k = 0; k < p; ++k) {
          e += x[r + k * nx] * beta[k];
          ep += dx[r + k * ndx] * beta[k];
        }
        b.eta[r] = e;
        b.etap[r] = ep;
      }
    }
    std::size_t nd = 0;
    for (std::size_t r = 0; r < len; ++r) {
      b.delayed[r] = entry && entry[i0 + r] > 0;
      if (b.delayed[r]) b.delayed_rows[nd++] = static_cast<unsigned short>(r);
    }
    if (nd > 0 && !x0_ok) {
      // X0 is too small to hold these rows: the routine reports it after
      // the reduction; until then the rows are treated as penalised.
      x0_needed = true;
      for (std::size_t j = 0; j < nd; ++j) b.eta0[b.delayed_rows[j]] = NAN;
      b.n_delayed = nd;
      return;
    }
    b.n_delayed = nd;
    rows.load_entry(i0, b.delayed_rows, nd);
    for (std::size_t j = 0; j < nd; ++j) b.eta0[b.delayed_rows[j]] = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      for (std::size_t j = 0; j < nd; ++j) {
        const std::size_t r = b.delayed_rows[j];
        b.eta0[r] += rows.x0(i0, r, k) * beta[k];
      }
    }
  }

  // out[j] = sum_k m[j + k * stride] * beta[k] for GROUP_ROWS (8)
  // consecutive rows, the sums held in four pairs of registers while the
  // loop walks the columns.
  inline void dot_group(const double* m, std::size_t stride, std::size_t p,
                        double* out) const {
    static_assert(GROUP_ROWS == 8, "dot_group() holds eight rows");
    Pair2 a0 = pair2_set(0.0), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t k = 0; k < p; ++k) {
      const double* col = m + k * stride;
      prefetch(col + PREFETCH_ROWS);
      const Pair2 bk = pair2_set(beta[k]);
      a0 = a0 + pair2_load(col) * bk;
      a1 = a1 + pair2_load(col + 2) * bk;
      a2 = a2 + pair2_load(col + 4) * bk;
      a3 = a3 + pair2_load(col + 6) * bk;
    }
    const Pair2* acc[4] = {&a0, &a1, &a2, &a3};
    for (int j = 0; j < 4; ++j) {
      out[2 * j] = pair2_lane(*acc[j], 0);
      out[2 * j + 1] = pair2_lane(*acc[j], 1);
    }
  }

  // The link terms, the checks and the contribution of each row, added to
  // loglik in row order; records what the row adds to the gradient (and,
  // when wanted, the Hessian).
  //
  // Row i contributes w [d log(h* + h(t)) + log S(t) - log S(t0)] with
  // h(t) = exp(lh), lh = log eta' - log t + log dH/deta. With h* = 0 the
  // event term is d lh. Its derivatives in beta, with a = d lh / d beta =
  // dX/eta' + X dlog_hslope and share = h / (h* + h):
  //   gradient  w [d share a + X dlog_surv - X0 q]
  //   Hessian   w [d share (-dX dX'/eta'^2 + X X' d2log_hslope)
  //                + d share (1 - share) a a' + X X' d2log_surv
  //                - X0 X0' d2log_surv0]
  // which gives the coefficients of BlockTerms below. An event with h* > 0
  // and eta' <= 0, where lh is undefined, takes excess_event().
  inline void row_terms(std::size_t i0, std::size_t len, BlockTerms& b) {
    double ll = loglik;
    for (std::size_t r = 0; r < len; ++r) {
      const std::size_t i = i0 + r;
      b.kind[r] = ROW_NONE;
      b.use_x[r] = b.use_d[r] = 0;
      b.gx[r] = b.gd[r] = 0.0;
      if (wants_hessian()) b.hxx[r] = b.hdd[r] = b.hxd[r] = 0.0;
      double w = 1.0;
      if (Extended) {
        w = ext.weights ? ext.weights[i] : 1.0;
        if (w == 0) continue;   // a row of weight 0 adds nothing, not even a penalty
      }
      const ScaleTerms T = tavrel_link::terms(b.eta[r], scale);
      // An event with a background hazard: at its exit time only the total
      // hazard h* + h must be positive (see excess_event()).
      const bool excess = Extended && event[i] > 0 && ext.bhazard && ext.bhazard[i] > 0;
      ScaleTerms E = {};   // the terms at entry
      if (b.delayed[r]) {
        if (!x0_ok) continue;   // reported as an error after the reduction
        E = tavrel_link::terms(b.eta0[r], scale);
        // Net survival may not rise from entry to exit, on any row.
        if (T.log_surv - E.log_surv > MONOTONE_TOL) {
          ll = PENALTY + ll;
          penalised += 1.0;
          continue;
        }
      }
      double c;
      double wd = 0.0;   // w d share: the factor of the event term's derivatives
      if (excess && b.etap[r] <= 0) {
        if (!excess_event(T, b.etap[r], logt[i], ext.bhazard[i], w, event[i], r, b,
                          c)) {
          ll = PENALTY + ll;
          penalised += 1.0;
          continue;
        }
        if (b.delayed[r]) c = c - E.log_surv;
      } else if (event[i] > 0) {
        const double etap = b.etap[r];
        if (etap <= 0) {
          ll = PENALTY + ll;
          penalised += 1.0;
          continue;
        }
        const double delta = event[i];
        double lh = (std::log(etap) - logt[i]) + T.log_hslope;
        double share = 1.0, rest = 0.0;
        if (Extended && ext.bhazard) {
          const double hstar = ext.bhazard[i];
          if (hstar > 0) {
            const Excess x = with_background(lh, hstar);
            lh = x.log_total;
            share = x.share;
            rest = x.rest;
          }
        }
        c = lh * delta + T.log_surv;
        if (b.delayed[r]) c = c - E.log_surv;
        b.kind[r] = ROW_EVENT;
        b.use_x[r] = b.use_d[r] = -1;
        wd = Extended ? (w * delta) * share : delta;
        const double inv = 1.0 / etap;
        b.gd[r] = wd * inv;
        b.gx[r] = wd * T.dlog_hslope + w * T.dlog_surv;
        if (wants_hessian()) {
          const double dlh = T.dlog_hslope;
          b.hxx[r] = wd * (T.d2log_hslope + rest * dlh * dlh) + w * T.d2log_surv;
          b.hdd[r] = -(wd * share) * (inv * inv);
          b.hxd[r] = wd * rest * dlh * inv;
        }
      } else {
        c = b.delayed[r] ? T.log_surv - E.log_surv : T.log_surv;
        b.kind[r] = ROW_CENSORED;
        b.use_x[r] = -1;
        b.gx[r] = w * T.dlog_surv;
        if (wants_hessian()) b.hxx[r] = w * T.d2log_surv;
      }
      b.gq[r] = w * E.dlog_surv;
      if (wants_hessian() && b.delayed[r]) {
        b.h00[r] = -w * E.d2log_surv;
      }
      ll = Extended ? c * w + ll : c + ll;
    }
    loglik = ll;
  }

  // The event term of an event with background hazard h* > 0 whose model
  // (excess) hazard h = eta' exp(log_hslope - log t) is not positive,
  // eta' <= 0: the row is defined while the total hazard h* + h is positive,
  // and its term is log(h* + h). With e = exp(log_hslope - log t),
  // k = e / (h* + h) and share = h / (h* + h) = eta' k (zero or negative),
  // the derivatives of log(h* + h) are k in eta' and share dlog_hslope in
  // eta, and the second ones -k^2, k dlog_hslope (1 - share) and
  // share (d2log_hslope + (1 - share) dlog_hslope^2): the forms of the
  // row's coefficients for eta' > 0 (k = share / eta'), written without a
  // division by eta'. Sets the coefficients of row r and c, the row's
  // contribution without the entry term; false when h* + h <= 0 (or NaN).
  inline bool excess_event(const ScaleTerms& T, double etap, double logt_i,
                           double hstar, double w, double delta, std::size_t r,
                           BlockTerms& b, double& c) const {
    const double e = std::exp(T.log_hslope - logt_i);
    // eta' = 0 is h = 0 even where e overflows.
    const double h = etap == 0 ? 0.0 : etap * e;
    const double total = hstar + h;
    if (!(total > 0)) return false;
    const double k = e / total;
    const double share = h / total;
    const double rest = 1.0 - share;
    c = std::log(total) * delta + T.log_surv;
    b.kind[r] = ROW_EVENT;
    b.use_x[r] = b.use_d[r] = -1;
    const double wdelta = w * delta;
    const double wd = wdelta * share;
    b.gd[r] = wdelta * k;
    b.gx[r] = wd * T.dlog_hslope + w * T.dlog_surv;
    if (wants_hessian()) {
      const double dlh = T.dlog_hslope;
      b.hxx[r] = wd * (T.d2log_hslope + rest * dlh * dlh) + w * T.d2log_surv;
      b.hdd[r] = -(wdelta * k) * k;
      b.hxd[r] = (wdelta * k) * rest * dlh;
    }
    return true;
  }

  // Adds the block's rows to the gradient sums. For each column k the X and
  // dX terms of rows at even and odd offsets (from the start of the
  // summation block) go to two lanes, two rows per step (each lane adds its
  // rows in order); a last odd row goes to the even lane. The X0 terms of
  // the rows with delayed entry go, in row order, to entry_sum. Rows of kind
  // ROW_NONE add nothing.
  inline void gradient(std::size_t i0, std::size_t len, const BlockTerms& b) {
    const std::size_t p = grad.size();
    if (p == 0) return;
    const std::size_t pairs = len / 2 * 2;
    for (std::size_t k = 0; k < p; ++k) {
      const double* x = rows.x(i0, k);
      const double* d = rows.d(i0, k);
      Pair2 acc = {lanes[2 * k], lanes[2 * k + 1]};
      for (std::size_t r = 0; r < pairs; r += 2) {
        const Pair2 tx = pair2_and(pair2_load(b.gx + r) * pair2_load(x + r), pair2_mask_load(b.use_x + r));
        const Pair2 td = pair2_and(pair2_load(b.gd + r) * pair2_load(d + r), pair2_mask_load(b.use_d + r));
        acc = acc + (tx + td);
      }
      double even = pair2_lane(acc, 0);
      if (pairs < len) {
        const std::size_t r = pairs;
        if (b.kind[r] == ROW_EVENT) {
          even = (b.gx[r] * x[r] + b.gd[r] * d[r]) + even;
        } else if (b.kind[r] == ROW_CENSORED) {
          even = (b.gx[r] * x[r] + 0.0) + even;
        }
      }
      lanes[2 * k] = even;
      lanes[2 * k + 1] = pair2_lane(acc, 1);
    }
    for (std::size_t k = 0; k < p; ++k) {
      double e = entry_sum[k];
      for (std::size_t j = 0; j < b.n_delayed; ++j) {
        const std::size_t r = b.delayed_rows[j];
        if (b.kind[r] != ROW_NONE) e = rows.x0(i0, r, k) * b.gq[r] + e;
      }
      entry_sum[k] = e;
    }
  }

  // Each row's score, its gradient gx X + gd dX - gq X0, stored in row i of
  // the scores matrix: column by column, then the X0 terms of the rows with
  // delayed entry. Rows of kind ROW_NONE keep their 0.
  inline void scores_block(std::size_t i0, std::size_t len, const BlockTerms& b) const {
    const std::size_t p = grad.size();
    const std::size_t n = rows.n();
    for (std::size_t k = 0; k < p; ++k) {
      const double* x = rows.x(i0, k);
      const double* d = rows.d(i0, k);
      double* const out = ext.scores + i0 + k * n;
      for (std::size_t r = 0; r < len; ++r) {
        if (b.kind[r] == ROW_EVENT) {
          out[r] = x[r] * b.gx[r] + d[r] * b.gd[r];
        } else if (b.kind[r] == ROW_CENSORED) {
          out[r] = x[r] * b.gx[r];
        }
      }
      for (std::size_t j = 0; j < b.n_delayed; ++j) {
        const std::size_t r = b.delayed_rows[j];
        if (b.kind[r] != ROW_NONE) out[r] = out[r] - rows.x0(i0, r, k) * b.gq[r];
      }
    }
  }

  // hess += the Hessians of the block's rows (the coefficients of
  // row_terms()), upper triangle only. The block's columns are first copied
  // into scratch, each as BLOCK_ROWS values: xm = X and dm = dX where the
  // row uses them and 0 elsewhere (a select, so that values a row does not
  // use, NaN say, stay out), u = hxx xm + hxd dm and v = hxd xm + hdd dm.
  // A row then adds xm_j u_k + dm_j v_k at (j, k), k >= j, and the rows are
  // summed eight at a time for each pair of columns (a short block is padded
  // with zero rows). Rows with delayed entry add h00 x0_j x0_k in row order.
  inline void hessian_block(std::size_t i0, std::size_t len, const BlockTerms& b) {
    const std::size_t p = grad.size();
    if (p == 0) return;
    double* const xm = scratch.data();
    double* const dm = xm + p * BLOCK_ROWS;
    double* const u = dm + p * BLOCK_ROWS;
    double* const v = u + p * BLOCK_ROWS;
    double* const x0 = v + p * BLOCK_ROWS;
    double* const H = hess.data();
    static_assert(BLOCK_ROWS % 8 == 0, "the Hessian pass pads blocks to eight rows");
    const std::size_t padded = (len + 7) / 8 * 8;
    for (std::size_t k = 0; k < p; ++k) {
      const double* x = rows.x(i0, k);
      const double* d = rows.d(i0, k);
      double* const xk = xm + k * BLOCK_ROWS;
      double* const dk = dm + k * BLOCK_ROWS;
      double* const uk = u + k * BLOCK_ROWS;
      double* const vk = v + k * BLOCK_ROWS;
      for (std::size_t r = 0; r < len; ++r) {
        const double xv = b.use_x[r] ? x[r] : 0.0;
        const double dv = b.use_d[r] ? d[r] : 0.0;
        xk[r] = xv;
        dk[r] = dv;
        uk[r] = b.hxx[r] * xv + b.hxd[r] * dv;
        vk[r] = b.hxd[r] * xv + b.hdd[r] * dv;
      }
      for (std::size_t r = len; r < padded; ++r) xk[r] = dk[r] = uk[r] = vk[r] = 0.0;
    }
    for (std::size_t j = 0; j < p; ++j) {
      const double* const xj = xm + j * BLOCK_ROWS;
      const double* const dj = dm + j * BLOCK_ROWS;
      for (std::size_t k = j; k < p; ++k) {
        const double* const uk = u + k * BLOCK_ROWS;
        const double* const vk = v + k * BLOCK_ROWS;
        // Four independent sums, so that the additions overlap.
        Pair2 a0 = pair2_set(0.0), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t r = 0; r < padded; r += 8) {
          a0 = a0 + (pair2_load(xj + r) * pair2_load(uk + r) +
                     pair2_load(dj + r) * pair2_load(vk + r));
          a1 = a1 + (pair2_load(xj + r + 2) * pair2_load(uk + r + 2) +
                     pair2_load(dj + r + 2) * pair2_load(vk + r + 2));
          a2 = a2 + (pair2_load(xj + r + 4) * pair2_load(uk + r + 4) +
                     pair2_load(dj + r + 4) * pair2_load(vk + r + 4));
          a3 = a3 + (pair2_load(xj + r + 6) * pair2_load(uk + r + 6) +
                     pair2_load(dj + r + 6) * pair2_load(vk + r + 6));
        }
        const Pair2 acc = (a0 + a1) + (a2 + a3);
        H[j * p + k] += pair2_lane(acc, 0) + pair2_lane(acc, 1);
      }
    }
    for (std::size_t jd = 0; jd < b.n_delayed; ++jd) {
      const std::size_t r = b.delayed_rows[jd];
      if (b.kind[r] == ROW_NONE) continue;
      const double h00 = b.h00[r];
      for (std::size_t k = 0; k < p; ++k) x0[k] = rows.x0(i0, r, k);
      for (std::size_t j = 0; j < p; ++j) {
        const double a = h00 * x0[j];
        double* Hj = H + j * p;
        for (std::size_t k = j; k < p; ++k) Hj[k] += a * x0[k];
      }
    }
  }

  void join(const RPLogLikWorker& rhs) {
    x0_needed = x0_needed || rhs.x0_needed;
  }

};

using RPLogLikGrad = RPLogLikWorker<false>;
using RPLogLikExt = RPLogLikWorker<true>;
using RPLogLikRows = RPLogLikWorker<true, BuiltRows>;

// --- shapes ---------------------------------------------------------------

using tavrel::stop_shape;

// The worker reads X and dX over p columns for every row, entry, event and
// logt at every row; refuse any argument too small for that before a thread
// starts. X0 is read only for rows with delayed entry, so a small X0 (1 x 1
// when no row has delayed entry) is fine as long as no entry is positive:
// the worker notices such a row (it reads entry anyway) and
// stop_if_x0_needed() reports it afterwards.
void check_shapes(const Rcpp::NumericVector& beta, const Rcpp::NumericMatrix& X,
                  const Rcpp::NumericMatrix& dX, const Rcpp::NumericVector& entry,
                  const Rcpp::NumericVector& logt, const Rcpp::NumericVector& event) {
  const R_xlen_t p = beta.size();
  const R_xlen_t n = X.nrow();
  const char* per_coef = "one per element of `beta`";
  const char* per_row = "one per row of `X`";
  if (X.ncol() < p) stop_shape("X", "columns", X.ncol(), p, per_coef);
  if (dX.ncol() < p) stop_shape("dX", "columns", dX.ncol(), p, per_coef);
  if (dX.nrow() < n) stop_shape("dX", "rows", dX.nrow(), n, per_row);
  if (entry.size() < n) stop_shape("entry", "elements", entry.size(), n, per_row);
  if (logt.size() < n) stop_shape("logt", "elements", logt.size(), n, per_row);
  if (event.size() < n) stop_shape("event", "elements", event.size(), n, per_row);
}

template <typename Worker>
void stop_if_x0_needed(const Worker& worker, const Rcpp::NumericMatrix& X,
                       const Rcpp::NumericMatrix& X0, R_xlen_t p) {
  if (!worker.x0_needed) return;
  const char* delayed_rows =
      "one per row of `X`, because some rows have delayed entry (`entry` > 0)";
  const char* delayed_cols =
      "one per element of `beta`, because some rows have delayed entry (`entry` > 0)";
  if (X0.nrow() < X.nrow()) stop_shape("X0", "rows", X0.nrow(), X.nrow(), delayed_rows);
  stop_shape("X0", "columns", X0.ncol(), p, delayed_cols);
}

// --- chunking -------------------------------------------------------------

// The sum over n rows, in summation blocks of block_rows(n) rows, on the
// threads of the library's policy (threads.h): chunks are ranges of whole
// blocks, a positive RCPP_PARALLEL_GRAIN_SIZE counts rows.
template <typename Worker>
std::vector<double> run_reduction(Worker& worker, BlockBuffer& sums, std::size_t n) {
  const std::size_t rows = tavrel_blocks::block_rows(n);
  tavrel_blocks::run_blocks(worker, tavrel_blocks::block_count(n, rows),
                            static_cast<double>(n) * worker.row_cost_ns(), rows);
  return sums.total();
}

// The buffer of the blocks' sums: the log-likelihood, the number of
// penalised rows, the p gradient elements and, with the Hessian, its p x p
// elements (row-major, upper triangle used).
BlockBuffer block_sums(std::size_t n, std::size_t p, bool hessian) {
  return BlockBuffer(tavrel_blocks::block_count(n, tavrel_blocks::block_rows(n)),
                     2 + p + (hessian ? p * p : 0));
}

}  // namespace

Rcpp::List rp_negloglik_grad_cpp(Rcpp::NumericVector beta,
                                 Rcpp::NumericMatrix X,
                                 Rcpp::NumericMatrix dX,
                                 Rcpp::NumericMatrix X0,
                                 Rcpp::NumericVector entry,
                                 Rcpp::NumericVector logt,
                                 Rcpp::NumericVector event,
                                 int scale) {
  check_shapes(beta, X, dX, entry, logt, event);
  const std::size_t n = X.nrow(), p = beta.size();
  BlockBuffer sums = block_sums(n, p, false);
  RPLogLikGrad worker(MatrixRows(X, dX, X0, p), entry.begin(), event, logt, beta, scale,
                      sums);
  const std::vector<double> total = run_reduction(worker, sums, n);
  stop_if_x0_needed(worker, X, X0, beta.size());

  Rcpp::NumericVector gradient(p);
  for (std::size_t k = 0; k < p; ++k) gradient[k] = -total[2 + k];
  return Rcpp::List::create(
      Rcpp::Named("value") = Rcpp::NumericVector::create(-total[0]),
      Rcpp::Named("gradient") = gradient);
}

namespace {

// Case weights and background hazards: n values, or none (all 1, all 0).
void check_optional(const Rcpp::NumericVector& v, const char* arg, R_xlen_t n,
                    const char* per_row) {
  if (v.size() != 0 && v.size() < n) stop_shape(arg, "elements", v.size(), n, per_row);
}

}  // namespace

Rcpp::List rp_negloglik_ext_cpp(Rcpp::NumericVector beta,
                                Rcpp::NumericMatrix X,
                                Rcpp::NumericMatrix dX,
                                Rcpp::NumericMatrix X0,
                                Rcpp::NumericVector entry,
                                Rcpp::NumericVector logt,
                                Rcpp::NumericVector event,
                                int scale,
                                Rcpp::NumericVector weights,
                                Rcpp::NumericVector bhazard,
                                bool hessian,
                                bool scores) {
  check_shapes(beta, X, dX, entry, logt, event);
  const R_xlen_t n = X.nrow();
  const char* per_row = "one per row of `X`";
  if (weights.size() < n) stop_shape("weights", "elements", weights.size(), n, per_row);
  if (bhazard.size() < n) stop_shape("bhazard", "elements", bhazard.size(), n, per_row);
  const std::size_t p = beta.size();

  // Zero-filled: rows that add nothing keep a score of 0.
  Rcpp::NumericMatrix score_mat =
      scores ? Rcpp::NumericMatrix(static_cast<int>(n), static_cast<int>(p))
             : Rcpp::NumericMatrix(0, 0);
  ExtArgs ext;
  ext.weights = weights.begin();
  ext.bhazard = bhazard.begin();
  ext.scores = scores ? score_mat.begin() : nullptr;
  ext.hessian = hessian;
  BlockBuffer sums = block_sums(static_cast<std::size_t>(n), p, hessian);
  RPLogLikExt worker(MatrixRows(X, dX, X0, p), entry.begin(), event, logt, beta, scale,
                     sums, ext);
  const std::vector<double> total = run_reduction(worker, sums, static_cast<std::size_t>(n));
  stop_if_x0_needed(worker, X, X0, beta.size());

  return tavrel_blocks::likelihood_result(total, p, hessian,
                    scores ? SEXP(score_mat) : R_NilValue);
}

Rcpp::List rp_negloglik_rows_cpp(Rcpp::NumericVector beta,
                                 Rcpp::NumericVector logt,
                                 Rcpp::NumericVector entry,
                                 Rcpp::NumericVector event,
                                 SEXP Z,
                                 Rcpp::List knots,
                                 Rcpp::IntegerMatrix columns,
                                 int scale,
                                 Rcpp::NumericVector weights,
                                 Rcpp::NumericVector bhazard,
                                 bool hessian,
                                 bool scores) {
  const R_xlen_t n = logt.size();
  const tavrel::RowDesign design = tavrel::row_design_from_r(Z, knots, columns, n);
  const std::size_t p = beta.size();
  if (design.p() != p) {
    Rcpp::stop("`beta` has %s elements, but the design has %s columns.",
               std::to_string(static_cast<long long>(p)),
               std::to_string(static_cast<long long>(design.p())));
  }
  const char* per_row = "one per element of `logt`";
  if (event.size() < n) stop_shape("event", "elements", event.size(), n, per_row);
  check_optional(entry, "entry", n, per_row);
  check_optional(weights, "weights", n, per_row);
  check_optional(bhazard, "bhazard", n, per_row);
  Rcpp::NumericMatrix score_mat =
      scores ? Rcpp::NumericMatrix(static_cast<int>(n), static_cast<int>(p))
             : Rcpp::NumericMatrix(0, 0);
  ExtArgs ext;
  ext.weights = weights.size() ? weights.begin() : nullptr;
  ext.bhazard = bhazard.size() ? bhazard.begin() : nullptr;
  ext.scores = scores ? score_mat.begin() : nullptr;
  ext.hessian = hessian;
  const double* entry_ptr = entry.size() ? entry.begin() : nullptr;
  BlockBuffer sums = block_sums(static_cast<std::size_t>(n), p, hessian);
  RPLogLikRows worker(BuiltRows(design, logt.begin(), entry_ptr, static_cast<std::size_t>(n)),
                      entry_ptr, event, logt, beta, scale, sums, ext);
  const std::vector<double> total = run_reduction(worker, sums, static_cast<std::size_t>(n));
  return tavrel_blocks::likelihood_result(total, p, hessian,
                    scores ? SEXP(score_mat) : R_NilValue);
}

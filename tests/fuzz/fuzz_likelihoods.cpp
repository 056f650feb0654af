// libFuzzer target for the numerical core: the PAM power and the three pair
// likelihoods, through their exported C functions and through the kernels
// behind them.
//
// The bytes decode into a small model (1..6 residue kinds), a one-unit
// matrix that is stochastic, degenerate or arbitrary, frequencies, model
// parameters drawn from ordinary ranges or from the IEEE extremes (0, -0,
// denormals, 1 -/+ an ulp, huge values, infinities, NaN) and two sequences
// of 0..12 residues. Every call must return: GSL errors are recorded by
// the handler the R boundary installs, never abort. The exported functions
// check their inputs themselves, so they also get codes out of range,
// mismatched sizes and missing vectors.
//
// Where the inputs lie inside the models' domain, the fast kernel must
// agree with the reference recursion (the kernels promise to fall back to
// it for whatever their scaled arithmetic cannot carry); a disagreement
// stops the run like a crash.
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "exports.h"
#include "models/tkf91.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

// Reads the input front to back; an exhausted input reads as zeros, so
// every prefix of an input is itself a complete case.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  double raw_double() {
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits = (bits << 8) | byte();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }
  int32_t raw_int() {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits = (bits << 8) | byte();
    int32_t x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }
  // A value in [0, 1] with 16 bits of resolution.
  double unit() { return (byte() * 256.0 + byte()) / 65535.0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const double extremes[] = {0.0,
                           -0.0,
                           -1.0,
                           std::numeric_limits<double>::denorm_min(),
                           1e-300,
                           1e-8,
                           0.5,
                           1.0,
                           std::nextafter(1.0, 0.0),
                           std::nextafter(1.0, 2.0),
                           1e6,
                           1e300,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
constexpr int n_extremes = sizeof extremes / sizeof extremes[0];

// Mostly ordinary values in [low, high] (log-uniform when low > 0), else an
// extreme, else any bit pattern.
double parameter(Bytes& in, double low, double high) {
  const uint8_t kind = in.byte();
  if (kind < 176) {
    const double u = in.unit();
    return low > 0 ? low * std::pow(high / low, u) : low + (high - low) * u;
  }
  if (kind < 248) return extremes[kind % n_extremes];
  return in.raw_double();
}

struct Case {
  size_t n = 1;
  zelvo::matrix_ptr one_unit;
  zelvo::vector_ptr pi;
  double distance = 0, mu = 0, r = 0, Ps = 0, Kf = 0, L = 0;
  std::vector<int> seq1, seq2;
  bool in_domain = true;  // a probability model with parameters in range
};

// Stochastic rows from byte weights (some zero), a stochastic matrix with
// an extreme entry before normalising, or arbitrary doubles.
zelvo::matrix_ptr one_unit_matrix(Bytes& in, size_t n, bool* in_domain) {
  zelvo::matrix_ptr m = zelvo::make_matrix(n, n);
  const uint8_t mode = in.byte() % 4;
  for (size_t i = 0; i < n; ++i) {
    double row = 0;
    for (size_t j = 0; j < n; ++j) {
      double x = in.byte() % 4 == 0 ? 0.0 : 1.0 + in.byte();
      if (i == j) x += 8.0 * in.byte();  // diagonal dominance, like a PAM matrix
      if (mode == 2 && in.byte() % 8 == 0) x = extremes[in.byte() % n_extremes];
      if (mode == 3) x = in.raw_double();
      gsl_matrix_set(m.get(), i, j, x);
      row += x;
    }
    if (mode < 3) {
      for (size_t j = 0; j < n; ++j) {
        gsl_matrix_set(m.get(), i, j, row > 0 ? gsl_matrix_get(m.get(), i, j) / row : 1.0 / n);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const double x = gsl_matrix_get(m.get(), i, j);
      if (!(x >= 0) || !std::isfinite(x)) *in_domain = false;
    }
  }
  return m;
}

zelvo::vector_ptr frequencies(Bytes& in, size_t n, bool* in_domain) {
  zelvo::vector_ptr pi = zelvo::make_vector(n);
  const bool raw = in.byte() % 8 == 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = raw ? parameter(in, 0, 1) : 1.0 + in.byte();
    gsl_vector_set(pi.get(), i, x);
    sum += x;
  }
  if (!raw) gsl_vector_scale(pi.get(), 1.0 / sum);
  for (size_t i = 0; i < n; ++i) {
    const double x = gsl_vector_get(pi.get(), i);
    if (!(x > 0) || !std::isfinite(x)) *in_domain = false;
  }
  return pi;
}

std::vector<int> sequence(Bytes& in, size_t n) {
  std::vector<int> codes(in.byte() % 13);
  for (int& c : codes) c = static_cast<int>(in.byte() % n);
  return codes;
}

Case decode(Bytes& in) {
  Case c;
  c.n = 1 + in.byte() % 6;
  c.one_unit = one_unit_matrix(in, c.n, &c.in_domain);
  c.pi = frequencies(in, c.n, &c.in_domain);
  c.distance = parameter(in, 1e-3, 2000);
  c.mu = parameter(in, 1e-4, 10);
  c.r = parameter(in, 0, 1);
  c.Ps = parameter(in, 0, 1);
  c.Kf = parameter(in, 1e-2, 100);
  c.L = parameter(in, 1e-2, 2000);
  c.seq1 = sequence(in, c.n);
  c.seq2 = sequence(in, c.n);
  const bool parameters_in_range = c.distance >= 0 && c.mu > 0 && c.r >= 0 && c.r < 1 &&
                                   c.Ps >= 0 && c.Ps <= 1 && c.Kf > 0 && c.L > 0 &&
                                   std::isfinite(c.distance * c.Kf) && std::isfinite(c.mu) &&
                                   std::isfinite(c.L);
  c.in_domain = c.in_domain && parameters_in_range;
  return c;
}

// The same value to within rounding: NaN for NaN, equal infinities, or a
// relative difference below 1e-9 (the kernels differ in the order of their
// additions, nothing else).
bool agree(double fast, double reference) {
  if (std::isnan(fast) || std::isnan(reference)) return std::isnan(fast) && std::isnan(reference);
  if (fast == reference) return true;
  return std::fabs(fast - reference) <= 1e-9 * std::max(1.0, std::fabs(reference));
}

// Prints a disagreement and returns false.
bool agreement(const char* model, double fast, double reference) {
  if (agree(fast, reference)) return true;
  std::fprintf(stderr, "%s: fast kernel %.17g, reference %.17g\n", model, fast, reference);
  return false;
}

zelvo::matrix_ptr powered(const gsl_matrix* one_unit, double distance) {
  zelvo::matrix_ptr out = zelvo::make_matrix(one_unit->size1, one_unit->size2);
  PAMn(one_unit, distance, out.get());
  zelvo::clear_gsl_error();
  return out;
}

// The powered matrices may carry rounding below 0 (or NaN, for a power
// that is not real), which the models' domain excludes as well.
bool probabilities(const gsl_matrix* S) {
  for (size_t i = 0; i < S->size1; ++i) {
    for (size_t j = 0; j < S->size2; ++j) {
      const double x = gsl_matrix_get(S, i, j);
      if (!(x >= 0) || !std::isfinite(x)) return false;
    }
  }
  return true;
}

void kernels(const Case& c, const gsl_matrix* S1, const gsl_matrix* S2) {
  const int* a = c.seq1.data();
  const int* b = c.seq2.data();
  const int la = static_cast<int>(c.seq1.size());
  const int lb = static_cast<int>(c.seq2.size());

  const zelvo::Tkf91Inputs in91{a, b, la, lb, c.L, c.mu, c.distance, S1, c.pi.get()};
  const double fast91 = zelvo::tkf91_fast(in91);
  const double reference91 = zelvo::tkf91_reference(in91);

  const zelvo::Tkf92Inputs in92{a, b, la, lb, c.L, c.mu, c.r, c.distance, S1, c.pi.get()};
  const double fast92 = zelvo::tkf92_fast(in92);
  const double reference92 = zelvo::tkf92_reference(in92);

  const zelvo::Tkf92hgInputs inhg{a,    b,          la, lb, c.L, c.mu, c.r,
                                  c.Ps, c.distance, S1, S2, c.pi.get()};
  const double fasthg = zelvo::tkf92hg_fast(inhg);
  const double referencehg = zelvo::tkf92hg_reference(inhg);
  zelvo::clear_gsl_error();

  if (c.in_domain && probabilities(S1) && probabilities(S2)) {
    const bool tkf91 = agreement("TKF91", fast91, reference91);
    const bool tkf92 = agreement("TKF92", fast92, reference92);
    const bool tkf92hg = agreement("TKF92HG", fasthg, referencehg);
    if (!(tkf91 && tkf92 && tkf92hg)) std::abort();
  }
}

// The exported functions on what a C caller might pass by mistake: codes
// out of range, fewer frequencies than residue kinds, a second matrix of
// another size, a missing sequence or vector, a negative length.
void careless_calls(Bytes& in, const Case& c, const gsl_matrix* S1) {
  std::vector<int> wild(1 + in.byte() % 4);
  for (int& code : wild) code = in.raw_int();
  const int lw = static_cast<int>(wild.size());
  const int lb = static_cast<int>(c.seq2.size());
  zelvo::vector_ptr short_pi = zelvo::make_vector(c.n > 1 ? c.n - 1 : 1);
  gsl_vector_set_all(short_pi.get(), 0.5);
  zelvo::matrix_ptr other = zelvo::make_matrix(c.n + 1, c.n + 1);
  gsl_matrix_set_all(other.get(), 0.25);
  const gsl_vector* pi = c.pi.get();
  const int* b = c.seq2.data();

  TKF91LikelihoodFunction(wild.data(), b, c.L, c.mu, c.distance, S1, pi, lw, lb);
  TKF92LikelihoodFunction(b, wild.data(), c.L, c.mu, c.r, c.distance, S1, pi, lb, lw);
  TKF92HGLikelihoodFunction(wild.data(), b, c.L, c.mu, c.r, c.Ps, c.Kf, c.distance, S1, S1, pi,
                            lw, lb);
  if (c.n > 1) TKF91LikelihoodFunction(b, b, c.L, c.mu, c.distance, S1, short_pi.get(), lb, lb);
  TKF92HGLikelihoodFunction(b, b, c.L, c.mu, c.r, c.Ps, c.Kf, c.distance, S1, other.get(), pi,
                            lb, lb);
  TKF91LikelihoodFunction(nullptr, b, c.L, c.mu, c.distance, S1, pi, 3, lb);
  TKF92LikelihoodFunction(b, b, c.L, c.mu, c.r, c.distance, S1, nullptr, lb, lb);
  TKF92LikelihoodFunction(b, b, c.L, c.mu, c.r, c.distance, nullptr, pi, lb, lb);
  TKF91LikelihoodFunction(b, b, c.L, c.mu, c.distance, S1, pi, -1, lb);
  zelvo::clear_gsl_error();
}

// With ZELVO_FUZZ_PRINT set, each decoded case is printed, to turn the
// input of a failure into a regression test.
void describe(const Case& c) {
  std::fprintf(stderr, "n = %zu\none-unit matrix (rows):\n", c.n);
  for (size_t i = 0; i < c.n; ++i) {
    for (size_t j = 0; j < c.n; ++j) std::fprintf(stderr, " %.17g", gsl_matrix_get(c.one_unit.get(), i, j));
    std::fprintf(stderr, "\n");
  }
  std::fprintf(stderr, "frequencies:");
  for (size_t i = 0; i < c.n; ++i) std::fprintf(stderr, " %.17g", gsl_vector_get(c.pi.get(), i));
  std::fprintf(stderr,
               "\ndistance %.17g mu %.17g r %.17g Ps %.17g Kf %.17g L %.17g (in domain: %d)\n",
               c.distance, c.mu, c.r, c.Ps, c.Kf, c.L, c.in_domain);
  for (const std::vector<int>* s : {&c.seq1, &c.seq2}) {
    std::fprintf(stderr, "sequence:");
    for (int code : *s) std::fprintf(stderr, " %d", code);
    std::fprintf(stderr, "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvo::GslHandlerScope handler;  // as every R-facing routine installs it
  Bytes in(data, size);
  const Case c = decode(in);
  static const bool print = std::getenv("ZELVO_FUZZ_PRINT") != nullptr;
  if (print) describe(c);

  // PAMn into outputs of the right size and of any other size (it writes
  // the leading block, or reports an output too small).
  zelvo::matrix_ptr S1 = powered(c.one_unit.get(), c.distance);
  zelvo::matrix_ptr S2 = powered(c.one_unit.get(), c.distance * c.Kf);
  const size_t out_size = 1 + in.byte() % 7;
  zelvo::matrix_ptr odd_out = zelvo::make_matrix(out_size, out_size);
  PAMn(c.one_unit.get(), c.distance, odd_out.get());
  zelvo::clear_gsl_error();

  const int* a = c.seq1.data();
  const int* b = c.seq2.data();
  const int la = static_cast<int>(c.seq1.size());
  const int lb = static_cast<int>(c.seq2.size());
  const gsl_vector* pi = c.pi.get();
  TKF91LikelihoodFunction(a, b, c.L, c.mu, c.distance, S1.get(), pi, la, lb);
  TKF92LikelihoodFunction(a, b, c.L, c.mu, c.r, c.distance, S1.get(), pi, la, lb);
  TKF92HGLikelihoodFunction(a, b, c.L, c.mu, c.r, c.Ps, c.Kf, c.distance, S1.get(), S2.get(), pi,
                            la, lb);
  // The recursions take any matrix: the one-unit matrix itself too.
  TKF92LikelihoodFunction(a, b, c.L, c.mu, c.r, c.distance, c.one_unit.get(), pi, la, lb);
  zelvo::clear_gsl_error();

  kernels(c, S1.get(), S2.get());
  // Powering smooths a matrix out; the one-unit matrix itself keeps its
  // zeros, denormals and exact ones for the kernels.
  kernels(c, c.one_unit.get(), c.one_unit.get());
  careless_calls(in, c, S1.get());
  return 0;
}

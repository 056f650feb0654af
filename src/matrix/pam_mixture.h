// The substitution matrix of a site whose rate is one of K equally likely
// categories r_1 .. r_K (mean 1): the mixture
//   S(u) = (1/K) sum_k P(r_k u)
// of powers of one decomposition, since a rate only scales the distance.
// Its derivatives follow term by term:
//   S'(u)  = (1/K) sum_k r_k   P'(r_k u),
//   S''(u) = (1/K) sum_k r_k^2 P''(r_k u),
// and in the shape alpha of the rates' gamma distribution,
//   dS/dalpha = (1/K) sum_k u P'(r_k u) dr_k/dalpha.
// One category of rate 1 is the plain power.
#pragma once

#include <gsl/gsl_matrix.h>

#include <vector>

#include "matrix/pam.h"
#include "numeric/gsl_ptr.h"

namespace zelvo {

// Matrices of one category's power, reused between calls.
struct MixtureScratch {
  matrix_ptr power, first, second;
};

struct MixtureOutputs {
  gsl_matrix* value;           // S(u); required
  gsl_matrix* first = nullptr;   // S'(u)
  gsl_matrix* second = nullptr;  // S''(u)
  gsl_matrix* shape = nullptr;   // dS/dalpha; needs rate_slopes
};

// Writes the leading n x n blocks of the outputs asked for. `rate_slopes`
// (dr_k/dalpha) is read only for `shape`. Returns a GSL status, as
// power_pam does.
int power_pam_mixture(PamDecomposition* pam, double distance, const std::vector<double>& rates,
                      const std::vector<double>* rate_slopes, MixtureScratch* scratch,
                      const MixtureOutputs& out);

// The mixtures of the last few distances powered, so that an estimator
// that comes back to a distance copies its powers instead of powering it
// again: a fit's starts, its probes of the domain and its lines along the
// indel parameters evaluate many points at each of a few distances (of
// the 174 evaluations of a joint TKF91 fit of two 300-residue proteins, 91
// come back to a distance among the last 16 powered).
// A copy is the very numbers a new power would give, and a memory holds a
// distance only with the rates it was powered with.
class MixturePowers {
 public:
  // power_pam_mixture through the memory; a failed power is not kept, so
  // that asking again reports its failure again.
  int power(PamDecomposition* pam, double distance, const std::vector<double>& rates,
            const std::vector<double>* rate_slopes, MixtureScratch* scratch,
            const MixtureOutputs& out);

 private:
  struct Entry {
    double distance = 0;
    std::vector<double> rates, slopes;  // slopes: empty unless the shape was kept
    std::vector<double> value, first, second, shape;  // n x n each, empty when not kept
  };
  static constexpr std::size_t capacity = 16;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;  // the entry replaced next once all are used
};

}  // namespace zelvo

// Time of one matrix power, and of one power with its first and second
// derivatives in the distance, on the real symmetric path and on the
// complex path, for each bundled substitution model; and of one
// decomposition on each. Build and run from the package root:
//
//   sh bench/pam_power/run.sh
#include <gsl/gsl_matrix.h>

#include <chrono>
#include <cstdio>

#include "../../tests/native/bundled_models.h"
#include "matrix/pam.h"
#include "numeric/gsl_ptr.h"

namespace {

using clock_type = std::chrono::steady_clock;

template <typename Body>
double microseconds_per_call(int calls, Body body) {
  const auto start = clock_type::now();
  for (int k = 0; k < calls; ++k) body(k);
  const std::chrono::duration<double, std::micro> spent = clock_type::now() - start;
  return spent.count() / calls;
}

// Distances of a distance fit's evaluations, spread over the usual range.
double distance_of(int k) { return 5.0 + 300.0 * ((k * 37) % 101) / 101.0; }

}  // namespace

int main() {
  const struct {
    const char* name;
    const double* values;
  } models[] = {{"dayhoff", bundled::dayhoff},
                {"jtt", bundled::jtt},
                {"wag", bundled::wag},
                {"lg", bundled::lg}};
  const int calls = 20000;
  std::printf("%-8s %-8s %14s %14s %18s\n", "model", "path", "decompose us", "power us",
              "power+P'+P'' us");
  for (const auto& model : models) {
    zelvo::matrix_ptr P = zelvo::make_matrix(20, 20);
    for (std::size_t k = 0; k < 400; ++k) P->data[k] = model.values[k];
    zelvo::matrix_ptr out = zelvo::make_matrix(20, 20), first = zelvo::make_matrix(20, 20),
                      second = zelvo::make_matrix(20, 20);
    for (int complex_path = 0; complex_path < 2; ++complex_path) {
      auto decompose = [&](zelvo::PamDecomposition* pam) {
        return complex_path ? zelvo::decompose_pam_complex(P.get(), pam)
                            : zelvo::decompose_pam(P.get(), pam);
      };
      const double decomposition = microseconds_per_call(2000, [&](int) {
        zelvo::PamDecomposition pam;
        decompose(&pam);
      });
      zelvo::PamDecomposition pam;
      decompose(&pam);
      const double power = microseconds_per_call(
          calls, [&](int k) { zelvo::power_pam(&pam, distance_of(k), out.get()); });
      const double with_derivatives = microseconds_per_call(calls, [&](int k) {
        zelvo::power_pam(&pam, distance_of(k), out.get());
        zelvo::power_pam_derivatives(&pam, distance_of(k), first.get(), second.get());
      });
      std::printf("%-8s %-8s %14.2f %14.2f %18.2f\n", model.name,
                  complex_path ? "complex" : (pam.reversible ? "real" : "complex?"), decomposition,
                  power, with_derivatives);
    }
  }
  return 0;
}

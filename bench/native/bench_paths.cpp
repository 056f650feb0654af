// The block-scaled kernels on each instruction-set path, side by side: the
// value of each model and its first two derivatives in the distance, at
// 300x300 and 1000x1000, on a related pair (seq2 is seq1 with
// substitutions, insertions and deletions) and random diagonal-heavy
// matrices, so that no data file is needed.
//
// A plain program rather than a Google benchmark, so that one kernel runs
// alone in its process and a counter of the whole process (perf stat: its
// cycles and instructions, which other jobs on a shared machine do not
// change as they change the time) belongs to that kernel:
//   zelvo_bench_paths list                 the kernels this processor runs
//   zelvo_bench_paths run <name> <seconds> runs one for about that long and
//                                          prints: name cells calls seconds
//                                          (the fastest of five batches, per
//                                          call, in the thread's CPU time: a
//                                          busy machine takes the processor
//                                          away, which that time leaves out)
//   zelvo_bench_paths count <name> <calls> one call, then exactly that many in
//                                          count_calls(), for an instruction
//                                          counter that collects that function
//                                          alone (callgrind --toggle-collect)
// Machines without hardware counters (a virtual machine, say) have no
// cycles to report; callgrind counts instructions on any (though not of
// the AVX-512 path, which it does not decode).
#include <gsl/gsl_matrix.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "models/distance_kernels.h"
#include "models/fragment_paths.h"
#include "models/kernel_path.h"
#include "models/link_forms.h"
#include "models/tkf91_paths.h"
#include "numeric/gsl_ptr.h"

namespace {

constexpr int alphabet = 20;

struct BenchPair {
  std::vector<int> seq1, seq2;
  zelvo::matrix_ptr S, dS, ddS, S2, dS2, ddS2;
  zelvo::vector_ptr pi;
};

void stochastic(std::mt19937& rng, double diagonal, gsl_matrix* S, gsl_matrix* dS,
                gsl_matrix* ddS) {
  std::uniform_real_distribution<double> u(0.1, 1), signed_u(-1, 1);
  for (int a = 0; a < alphabet; ++a) {
    double off = 0;
    for (int b = 0; b < alphabet; ++b) {
      if (a != b) off += (S->data[a * S->tda + b] = u(rng));
    }
    for (int b = 0; b < alphabet; ++b) {
      double& v = S->data[a * S->tda + b];
      v = a == b ? diagonal : v / off * (1 - diagonal);
      dS->data[a * dS->tda + b] = 0.005 * signed_u(rng) * v;
      ddS->data[a * ddS->tda + b] = 2.5e-5 * signed_u(rng) * v;
    }
  }
}

BenchPair make_pair(int len1, int len2) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, alphabet - 1);
  std::uniform_real_distribution<double> u(0, 1);
  BenchPair p;
  for (int i = 0; i < len1; ++i) p.seq1.push_back(code(rng));
  for (int i = 0; static_cast<int>(p.seq2.size()) < len2; i = (i + 1) % len1) {
    const double x = u(rng);
    if (x < 0.05) continue;                     // deletion
    if (x < 0.10) p.seq2.push_back(code(rng));  // insertion
    p.seq2.push_back(x < 0.3 ? code(rng) : p.seq1[i]);
  }
  p.seq2.resize(len2);
  for (zelvo::matrix_ptr* m : {&p.S, &p.dS, &p.ddS, &p.S2, &p.dS2, &p.ddS2}) {
    *m = zelvo::make_matrix(alphabet, alphabet);
  }
  stochastic(rng, 0.4, p.S.get(), p.dS.get(), p.ddS.get());
  stochastic(rng, 0.2, p.S2.get(), p.dS2.get(), p.ddS2.get());
  p.pi = zelvo::make_vector(alphabet);
  double total = 0;
  for (int a = 0; a < alphabet; ++a) total += (p.pi->data[a] = 0.5 + u(rng));
  for (int a = 0; a < alphabet; ++a) p.pi->data[a] /= total;
  return p;
}

constexpr double L = 300, mu = 0.05, r = 0.5, Ps = 0.5, t = 100, Kf = 2;

// One call of the named kernel on the pair; false when it did not take it.
using Call = std::function<bool()>;

Call make_call(const std::string& model, const std::string& what, zelvo::KernelPath path,
               const BenchPair& p) {
  const int len1 = static_cast<int>(p.seq1.size()), len2 = static_cast<int>(p.seq2.size());
  if (what == "value") {
    if (model == "TKF91") {
      auto work = std::make_shared<zelvo::Tkf91Workspace>();
      const zelvo::Tkf91Inputs in{p.seq1.data(), p.seq2.data(), len1, len2, L, mu, t,
                                  p.S.get(),     p.pi.get()};
      return [in, work, path] {
        double v;
        return zelvo::tkf91_block_scaled(in, *work, path, &v);
      };
    }
    auto f = std::make_shared<zelvo::FragmentQuantities>(zelvo::fragment_quantities(L, mu, r, t));
    auto work = std::make_shared<zelvo::FragmentWorkspace>();
    const zelvo::Tkf92Inputs in92{p.seq1.data(), p.seq2.data(), len1, len2, L, mu, r, t,
                                  p.S.get(),     p.pi.get()};
    const zelvo::Tkf92hgInputs hg{p.seq1.data(), p.seq2.data(), len1, len2, L, mu, r, Ps, t,
                                  p.S.get(),     p.S2.get(),    p.pi.get()};
    const zelvo::FragmentProblem problem =
        model == "TKF92" ? zelvo::tkf92_problem(in92, *f) : zelvo::tkf92hg_problem(hg, *f);
    return [problem, f, work, path] {
      double v;
      return zelvo::fragment_block_scaled(problem, *work, path, &v);
    };
  }
  const zelvo::Taylor2 mu_n{mu, 0, 0}, r_n{r, 0, 0}, t_n{t, 1, 0};
  if (model == "TKF91") {
    auto q = std::make_shared<zelvo::LinkForms<zelvo::Taylor2>>(
        zelvo::link_forms(zelvo::tkf91_birth_rate_of(L, mu_n), mu_n, t_n));
    auto work = std::make_shared<zelvo::DistanceWorkspace>();
    const zelvo::Tkf91DistanceInputs in{p.seq1.data(), p.seq2.data(), len1,       len2,
                                        q.get(),       p.S.get(),     p.dS.get(), p.ddS.get(),
                                        p.pi.get()};
    return [in, q, work, path] {
      zelvo::DistanceDerivativesOfPair d;
      return zelvo::tkf91_distance_block_scaled(in, *work, path, &d);
    };
  }
  auto f = std::make_shared<zelvo::FragmentForms<zelvo::Taylor2>>(
      zelvo::fragment_forms(L, mu_n, r_n, t_n));
  auto work = std::make_shared<zelvo::FragmentDistanceWorkspace>();
  zelvo::FragmentDistanceInputs in{p.seq1.data(), p.seq2.data(), len1,    len2,       f.get(),
                                   f->cM,         zelvo::Taylor2{}, p.S.get(), p.dS.get(),
                                   p.ddS.get(),   nullptr,       nullptr, nullptr,    1.0,
                                   p.pi.get()};
  if (model == "TKF92HG") {
    in.open1 = f->cM * Ps;
    in.open2 = f->cM * (1 - Ps);
    in.P2 = p.S2.get();
    in.dP2 = p.dS2.get();
    in.ddP2 = p.ddS2.get();
    in.class2_rate = Kf;
  }
  return [in, f, work, path] {
    zelvo::DistanceDerivativesOfPair d;
    return zelvo::fragment_distance_block_scaled(in, *work, path, &d);
  };
}

const char* path_name(zelvo::KernelPath path) {
  return path == zelvo::KernelPath::plain ? "plain"
         : path == zelvo::KernelPath::avx2_fma ? "avx2"
                                                : "avx512";
}

std::vector<std::string> names() {
  std::vector<zelvo::KernelPath> paths{zelvo::KernelPath::plain};
  const zelvo::KernelPath best = zelvo::best_kernel_path();
  if (zelvo::runs(best, zelvo::KernelPath::avx2_fma)) paths.push_back(zelvo::KernelPath::avx2_fma);
  if (zelvo::runs(best, zelvo::KernelPath::avx512)) paths.push_back(zelvo::KernelPath::avx512);
  std::vector<std::string> out;
  for (const char* model : {"TKF91", "TKF92", "TKF92HG"}) {
    for (const char* what : {"value", "distance"}) {
      for (const char* size : {"300x300", "1000x1000"}) {
        for (const zelvo::KernelPath path : paths) {
          out.push_back(std::string(model) + "/" + what + "/" + size + "/" + path_name(path));
        }
      }
    }
  }
  return out;
}

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

// Kept out of line, so that an instruction counter can collect it alone.
__attribute__((noinline)) void count_calls(const Call& call, long calls) {
  for (long k = 0; k < calls; ++k) call();
}

struct Parsed {
  std::string model, what;
  int len1, len2;
  zelvo::KernelPath path;
};

bool parse(const std::string& name, Parsed* out) {
  char model[16], what[16], path_text[16];
  if (std::sscanf(name.c_str(), "%15[^/]/%15[^/]/%dx%d/%15s", model, what, &out->len1,
                  &out->len2, path_text) != 5) {
    std::fprintf(stderr, "not a kernel name: %s\n", name.c_str());
    return false;
  }
  const std::string p = path_text;
  out->model = model;
  out->what = what;
  out->path = p == "plain"  ? zelvo::KernelPath::plain
              : p == "avx2" ? zelvo::KernelPath::avx2_fma
                            : zelvo::KernelPath::avx512;
  return true;
}

int count(const std::string& name, long calls) {
  Parsed k;
  if (!parse(name, &k)) return 2;
  const BenchPair pair = make_pair(k.len1, k.len2);
  const Call call = make_call(k.model, k.what, k.path, pair);
  if (!call()) return 1;
  count_calls(call, calls);
  std::printf("%s %.0f %ld\n", name.c_str(), static_cast<double>(k.len1) * k.len2, calls);
  return 0;
}

int run(const std::string& name, double seconds) {
  Parsed k;
  if (!parse(name, &k)) return 2;
  const int len1 = k.len1, len2 = k.len2;
  const zelvo::KernelPath path = k.path;
  const std::string model = k.model, what = k.what;
  const BenchPair pair = make_pair(len1, len2);
  const Call call = make_call(model, what, path, pair);
  if (!call()) {
    std::fprintf(stderr, "%s: the block-scaled kernel did not take the pair\n", name.c_str());
    return 1;
  }
  // Calls per batch: about a fifth of the time asked for.
  const double start = thread_seconds();
  long calls = 0;
  while (thread_seconds() - start < seconds / 10) {
    call();
    ++calls;
  }
  const long per_batch = std::max(1L, calls * 2);
  double best = 1e300;
  long total = calls;
  for (int batch = 0; batch < 5; ++batch) {
    const double begin = thread_seconds();
    for (long k = 0; k < per_batch; ++k) call();
    best = std::min(best, (thread_seconds() - begin) / per_batch);
    total += per_batch;
  }
  std::printf("%s %.0f %ld %.9g\n", name.c_str(), static_cast<double>(len1) * len2, total, best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "list") {
    for (const std::string& n : names()) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "run") return run(argv[2], std::atof(argv[3]));
  if (argc >= 4 && std::string(argv[1]) == "count") return count(argv[2], std::atol(argv[3]));
  std::fprintf(stderr, "usage: zelvo_bench_paths list | run <name> <seconds> | count <name> <calls>\n");
  return 2;
}

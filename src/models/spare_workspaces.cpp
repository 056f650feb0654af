#include "models/spare_workspaces.h"

#include <mutex>
#include <utility>
#include <vector>

namespace zelvo {

namespace {

std::size_t bytes_of(const AdjointWorkspace& w) {
  std::size_t n = 0;
  for (const std::vector<double>* v :
       {&w.forward_rows, &w.checkpoints, &w.backward[0], &w.backward[1], &w.scratch, &w.odds1,
        &w.odds2, &w.share, &w.counts1, &w.counts2}) {
    n += v->capacity() * sizeof(double);
  }
  for (const std::vector<int>* v : {&w.slot_of_code, &w.codes, &w.tally}) {
    n += v->capacity() * sizeof(int);
  }
  return n;
}

struct Store {
  std::mutex mutex;
  std::vector<AdjointWorkspace> spares;
  std::size_t bytes = 0;
};

// Never destroyed: an evaluator that outlives the static objects (one held
// by R until the process ends) still hands its workspace back safely.
Store& store() {
  static Store* s = new Store;
  return *s;
}

}  // namespace

BorrowedWorkspace::BorrowedWorkspace() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.spares.empty()) return;
  // The largest: a fit's nested model hands back the smaller rows of its
  // own passes just before the model's evaluators take theirs, and rows
  // grown anew would be fresh memory again.
  std::size_t largest = 0;
  for (std::size_t i = 1; i < s.spares.size(); ++i) {
    if (bytes_of(s.spares[i]) > bytes_of(s.spares[largest])) largest = i;
  }
  work_ = std::move(s.spares[largest]);
  s.spares.erase(s.spares.begin() + static_cast<std::ptrdiff_t>(largest));
  s.bytes -= bytes_of(work_);
  // What the passes learnt of the last pair says nothing of this one.
  work_.tkf91_narrow_blocks = false;
}

BorrowedWorkspace::~BorrowedWorkspace() {
  const std::size_t n = bytes_of(work_);
  if (n == 0 || n > spare_bytes_each) return;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.spares.size() >= spare_workspaces_most || s.bytes + n > spare_bytes_most) return;
  s.spares.push_back(std::move(work_));
  s.bytes += n;
}

std::size_t spare_workspace_bytes() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.bytes;
}

}  // namespace zelvo

// Pieces every R-facing estimator shares: the pair data view of converted
// arguments and the driver options of an interactive call.
#pragma once

#include "estimation/drivers.h"
#include "legacy/tkf91.h"
#include "host/boundary.h"
#include "host/convert.h"

namespace zelvo {
namespace host {

inline PairData pair_data(const PairArgs& a) {
  return PairData{a.seq1.data(), a.seq2.data(), a.len1(), a.len2(), a.subst.get(),
                  a.freqs.get()};
}

// Rows on R's console; R may interrupt (or stop at a time limit) between
// iterations.
inline DriverOptions interactive_options() {
  DriverOptions options;
  options.print = true;
  options.between_iterations = [] { check_interrupt(); };
  return options;
}

inline void note_range_end(const BrentOutcome& out, CallContext& context) {
  if (out.at_end != RangeEnd::none) context.warning = range_end_warning(out.at_end, out.estimate);
}

}  // namespace host
}  // namespace zelvo

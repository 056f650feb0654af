/*
 * Keeps a per-thread failure flag that, once marked, stays set until cleared.
 */
#include "estimation/objective.h"

namespace zelvo {

namespace {
thread_local bool failed = false;
}

bool objective_failed() { return failed; }
void mark_objective_failure() { failed = true; }
void clear_objective_failure() { failed = false; }

}  // namespace zelvo

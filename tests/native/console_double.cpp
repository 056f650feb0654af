#include "console_double.h"

#include "numeric/console.h"

namespace {
std::string console;

void keep(const char* text) { console += text; }

// Handed down before any test runs, as the host does when R loads the
// library.
[[maybe_unused]] const bool sink_set = (zelvo::set_console_sink(keep), true);
}  // namespace

namespace zelvo_test {
std::string take_console() {
  std::string out;
  out.swap(console);
  return out;
}
}  // namespace zelvo_test

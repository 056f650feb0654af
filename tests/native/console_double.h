// A stand-in for R's console printer: the core prints through Rprintf, and
// the tests read back what it printed.
#pragma once

#include <string>

namespace zelvo_test {
// Everything printed since the last call, which clears it.
std::string take_console();
}

// The console the native tests hand down to the core in place of R's: it
// keeps what the core prints, for the tests to read back.
#pragma once

#include <string>

namespace zelvo_test {
// Everything printed since the last call, which clears it.
std::string take_console();
}

#include "console_double.h"

#include <cstdarg>
#include <cstdio>

namespace {
std::string console;
}

extern "C" void Rprintf(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  console += buffer;
}

namespace zelvo_test {
std::string take_console() {
  std::string out;
  out.swap(console);
  return out;
}
}  // namespace zelvo_test

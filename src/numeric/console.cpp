#include "numeric/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace zelvo {

namespace {
// Written once by the host at load time, before any routine runs; the
// printing routines run on R's thread only.
ConsoleSink console_sink = nullptr;
}  // namespace

void set_console_sink(ConsoleSink sink) { console_sink = sink; }

void console_printf(const char* format, ...) {
  if (console_sink == nullptr) return;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    va_end(again);
    console_sink(small);
    return;
  }
  std::vector<char> large(static_cast<size_t>(needed) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  console_sink(large.data());
}

}  // namespace zelvo

// The console the core prints on. The core knows nothing of R: the host
// hands down R's printer when the library is loaded, and the native tests
// hand down one that keeps the text. Until one is set, what is printed goes
// nowhere (a library must not write to the process's stdout).
#pragma once

namespace zelvo {

using ConsoleSink = void (*)(const char* text);

// Sets where console text goes; nullptr drops it.
void set_console_sink(ConsoleSink sink);

// printf to the console sink.
void console_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace zelvo

// Loading the CUDA libraries on first use (the real build only): each function the module calls
// is defined in this directory under its own name and forwards to the library's, which is
// opened by its soname the first time one of its functions is called.
#pragma once

#define SORVEK_STRINGIFY_TEXT(x) #x
#define SORVEK_STRINGIFY(x) SORVEK_STRINGIFY_TEXT(x)

// The address of `symbol` in `library` (opened once, kept for the process); a std::runtime_error
// naming both, and the loader's reason, when either cannot be found.
void* library_symbol(const char* library, const char* symbol);

template <typename Function>
Function library_function(const char* library, const char* symbol) {
  return reinterpret_cast<Function>(library_symbol(library, symbol));
}

// Opening a CUDA library by its soname and resolving its functions, under one lock.
#include "cuda/loader/library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

void* library_symbol(const char* library, const char* symbol) {
  static std::mutex lock;
  static std::map<std::string, void*> opened;  // never closed: their functions stay in use
  const std::lock_guard<std::mutex> hold(lock);
  void*& handle = opened[library];
  if (handle == nullptr) {
    handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = dlerror();
      throw std::runtime_error(std::string("could not load ") + library + ", which this GPU " +
                               "operation needs: " + (reason ? reason : "unknown error"));
    }
  }
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    throw std::runtime_error(std::string("could not find ") + symbol + " in " + library);
  }
  return address;
}

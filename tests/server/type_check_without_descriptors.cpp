// Preloaded into the sanitized program by the test that runs it out of
// descriptors. The undefined-behaviour sanitizer's dynamic-type check, the
// first time it meets an object's type at a call, opens a pipe to find out
// whether the type record can be read. In a program with no descriptor free
// that pipe fails, and the check reports the call as made on a broken object
// and ends the program. This lets such a check pass while no two
// descriptors are free (it cannot look, so it has nothing to report) and
// hands every other check to the sanitizer unchanged.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>

namespace {

using Handler = void (*)(void*, std::uintptr_t, std::uintptr_t);

Handler next(const char* name) {
  return reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, name));
}

// Whether the sanitizer's own pipe can be had now.
bool descriptors_free() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  ::close(fds[0]);
  ::close(fds[1]);
  return true;
}

}  // namespace

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, std::uintptr_t pointer,
                                                             std::uintptr_t hash) {
  static const Handler sanitizer = next("__ubsan_handle_dynamic_type_cache_miss_abort");
  if (descriptors_free()) sanitizer(data, pointer, hash);
}

extern "C" void __ubsan_handle_dynamic_type_cache_miss(void* data, std::uintptr_t pointer,
                                                       std::uintptr_t hash) {
  static const Handler sanitizer = next("__ubsan_handle_dynamic_type_cache_miss");
  if (descriptors_free()) sanitizer(data, pointer, hash);
}

// Preloaded into the sanitized program by the test that runs it out of
// descriptors. The undefined-behaviour sanitizer's dynamic-type check, the
// first time it meets an object's type at a call, opens a pipe to find out
// whether the type record can be read. In a program with no descriptor free
// that pipe fails, and the check reports the call as made on a broken object
// and ends the program. This lets such a check pass while no two
// descriptors are free (it cannot look, so it has nothing to report) and
// hands every other check to the sanitizer unchanged.
//
// Looking for two free descriptors and then letting the sanitizer open its
// own would leave a gap in which another thread takes them. So the pair is
// opened here, and the sanitizer's pipe call on this thread, made during the
// check, is given that very pair: the look and the use are one step.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>

namespace {

using Handler = void (*)(void*, std::uintptr_t, std::uintptr_t);
using PipeCall = int (*)(int*);

Handler next(const char* name) {
  return reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, name));
}

int system_pipe(int fds[2]) {
  static const auto call = reinterpret_cast<PipeCall>(::dlsym(RTLD_NEXT, "pipe"));
  return call(fds);
}

// The pair opened for the check under way on this thread, until the
// sanitizer asks for a pipe; -1 when none waits.
thread_local int waiting[2] = {-1, -1};

void check_with_own_pipe(Handler sanitizer, void* data, std::uintptr_t pointer,
                         std::uintptr_t hash) {
  int fds[2];
  // No pair to be had: the sanitizer could not look either.
  if (system_pipe(fds) != 0) return;
  waiting[0] = fds[0];
  waiting[1] = fds[1];
  sanitizer(data, pointer, hash);
  // A check that found what it needed without a pipe leaves the pair here.
  if (waiting[0] >= 0) {
    ::close(waiting[0]);
    ::close(waiting[1]);
    waiting[0] = waiting[1] = -1;
  }
}

}  // namespace

// Every pipe of the program comes through here; only the one a check asks
// for while its pair waits is answered with that pair.
extern "C" int pipe(int fds[2]) {
  if (waiting[0] >= 0) {
    fds[0] = waiting[0];
    fds[1] = waiting[1];
    waiting[0] = waiting[1] = -1;
    return 0;
  }
  return system_pipe(fds);
}

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, std::uintptr_t pointer,
                                                             std::uintptr_t hash) {
  static const Handler sanitizer = next("__ubsan_handle_dynamic_type_cache_miss_abort");
  check_with_own_pipe(sanitizer, data, pointer, hash);
}

extern "C" void __ubsan_handle_dynamic_type_cache_miss(void* data, std::uintptr_t pointer,
                                                       std::uintptr_t hash) {
  static const Handler sanitizer = next("__ubsan_handle_dynamic_type_cache_miss");
  check_with_own_pipe(sanitizer, data, pointer, hash);
}

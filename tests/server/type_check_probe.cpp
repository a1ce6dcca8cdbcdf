// A small sanitized program for the preload that lets dynamic-type checks
// through when no descriptor is free (type_check_without_descriptors.cpp).
// It makes one first-time dynamic-type check in the state its argument names:
//   race        two descriptors free, and every descriptor the program frees
//               is taken at once, as another thread of a busy server would;
//               the check must run and find the object sound
//   none-free   no descriptor free: the check cannot look and must pass
//   wrong-type  descriptors free, a call on something that is no object:
//               the sanitizer must still report it
// It prints "checked" and ends with 0 when the call went through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const { return 0; }
};
struct Square : Shape {
  int corners() const override { return 4; }
};

bool take_freed = false;

// Opens descriptors until none is left; gives how many it opened.
int take_all() {
  int n = 0;
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) ++n;
  return n;
}

__attribute__((noinline)) const Shape* opaque(const void* p) {
  return static_cast<const Shape*>(p);
}

}  // namespace

// The program's own close: while `take_freed` holds, whatever it frees is
// taken again before anything else can run.
extern "C" int close(int fd) {
  static const auto system_close = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
  int r = system_close(fd);
  if (take_freed) take_all();
  return r;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  Square square;
  alignas(16) static char not_an_object[64];
  const void* target = std::strcmp(mode, "wrong-type") == 0
                           ? static_cast<const void*>(not_an_object)
                           : static_cast<const void*>(&square);

  rlimit few{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 3;
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  if (std::strcmp(mode, "race") == 0 || std::strcmp(mode, "wrong-type") == 0) {
    ::close(held.back());
    held.pop_back();
    ::close(held.back());
    held.pop_back();
    take_freed = std::strcmp(mode, "race") == 0;
  } else if (std::strcmp(mode, "none-free") != 0) {
    return 3;
  }
  int corners = opaque(target)->corners();
  take_freed = false;
  std::printf("checked %d\n", corners);
  return 0;
}

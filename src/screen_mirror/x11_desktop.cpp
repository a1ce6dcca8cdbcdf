#include "screen_mirror/x11_desktop.hpp"

namespace vantrel::screen_mirror {

std::shared_ptr<Desktop> open_x11_desktop() {
  return nullptr;
}

}  // namespace vantrel::screen_mirror

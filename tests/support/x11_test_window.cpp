// A test window on an X display: a G1000 bezel (grey, a 3-px black frame
// around a bright screen at the reference layout's place) with a white
// square that moves 30 times a second, under a chosen class, title and
// client size. Prints "ready <window id>" once mapped. Reads commands on
// standard input: "unmap", "map", "quit"; the end of input also quits, so
// the window never outlives its test.
//
//   x11_test_window CLASS WIDTH HEIGHT [TITLE]
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void draw(std::vector<char>& px, unsigned w, unsigned h, unsigned frame) {
  const auto sl = static_cast<unsigned>(std::lround(w * 229.0 / 1670));
  const auto st = static_cast<unsigned>(std::lround(h * 59.0 / 1043));
  const auto sr = static_cast<unsigned>(std::lround(w * 1441.0 / 1670));
  const auto sb = static_cast<unsigned>(std::lround(h * 932.0 / 1043));
  const unsigned side = std::max(4u, (sr - sl) / 16);
  const unsigned qx = sl + (frame * 7) % (sr - sl - side);
  const unsigned qy = st + (frame * 3) % (sb - st - side);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      unsigned char b = 70, g = 70, r = 70;
      if (x >= sl && x < sr && y >= st && y < sb) {
        b = 140, g = 170, r = 200;
        if (x >= qx && x < qx + side && y >= qy && y < qy + side) b = g = r = 255;
      } else if (x + 3 >= sl && x < sr + 3 && y + 3 >= st && y < sb + 3) {
        b = g = r = 0;
      }
      char* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<char>(b);
      p[1] = static_cast<char>(g);
      p[2] = static_cast<char>(r);
      p[3] = 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CLASS WIDTH HEIGHT [TITLE]\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  unsigned w = static_cast<unsigned>(std::atoi(argv[2]));
  unsigned h = static_cast<unsigned>(std::atoi(argv[3]));
  const Window win = XCreateSimpleWindow(d, RootWindow(d, screen), 100, 100, w, h, 0, 0, 0);
  XClassHint hint{const_cast<char*>("test-window"), argv[1]};
  XSetClassHint(d, win, &hint);
  if (argc > 4) {
    XStoreName(d, win, argv[4]);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(argv[4]),
                    static_cast<int>(std::strlen(argv[4])));
  }
  XSelectInput(d, win, StructureNotifyMask);
  XMapWindow(d, win);
  XSync(d, False);

  const GC gc = DefaultGC(d, screen);
  std::vector<char> px;
  unsigned frame = 0;
  std::string input;
  bool ready = false;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ConfigureNotify) {
        w = static_cast<unsigned>(e.xconfigure.width);
        h = static_cast<unsigned>(e.xconfigure.height);
      }
    }
    px.resize(std::size_t{w} * h * 4);
    draw(px, w, h, frame++);
    XImage* image =
        XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, px.data(), w, h, 32, 0);
    XPutImage(d, win, gc, image, 0, 0, 0, 0, w, h);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(d, False);
    if (!ready) {
      // Only once the first picture is on the window.
      std::printf("ready %lu\n", static_cast<unsigned long>(win));
      std::fflush(stdout);
      ready = true;
    }

    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 33) > 0) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      input.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      bool quit = false;
      while ((nl = input.find('\n')) != std::string::npos) {
        const std::string cmd = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (cmd == "unmap") XUnmapWindow(d, win);
        if (cmd == "map") XMapWindow(d, win);
        if (cmd == "quit") quit = true;
        XSync(d, False);
        std::printf("done %s\n", cmd.c_str());
        std::fflush(stdout);
      }
      if (quit) break;
    }
  }
  XDestroyWindow(d, win);
  XCloseDisplay(d);
  return 0;
}

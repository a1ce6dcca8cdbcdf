// A mirroring context over a fake desktop on virtual time, with one
// thread's devices.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "screen_mirror/capture.hpp"
#include "screen_mirror/context.hpp"
#include "support/fake_desktop.hpp"

namespace vantrel::testing {

using namespace std::chrono_literals;
using sm::MirrorUnit;

struct MirrorFixture : ::testing::Test {
  std::shared_ptr<FakeMirrorClock> clock = std::make_shared<FakeMirrorClock>();
  std::shared_ptr<FakeDesktop> desktop = FakeDesktop::make(clock);
  std::shared_ptr<sm::MirrorContext> ctx = sm::make_context(desktop, clock);
  sm::capture::CaptureDevices devices = sm::capture::create_device(*desktop).value();

  // An X-Plane window with this client size and look.
  sm::WindowId xplane(std::uint32_t w, std::uint32_t h, std::string title = "",
                      Screen screen = Screen::Bright, bool bezel = true) {
    FakeWindow fw;
    fw.width = w;
    fw.height = h;
    fw.title = std::move(title);
    fw.screen = screen;
    fw.bezel = bezel;
    return desktop->add(std::move(fw));
  }

  std::optional<sm::capture::FoundWindow> find(MirrorUnit unit) {
    return sm::capture::find_window(*ctx, devices, unit);
  }

  // The next frame of a running capture, advancing virtual time for it.
  std::unique_ptr<sm::Frame> next_frame(sm::capture::Capture& c) {
    for (int i = 0; i < 100; ++i) {
      if (auto f = c.source().try_next_frame()) return f;
      clock->advance(10ms);
    }
    return nullptr;
  }

  std::optional<sm::WindowClass> entry(sm::WindowId id) {
    std::lock_guard lk(ctx->WINDOW_CLASSES.mu);
    auto it = ctx->WINDOW_CLASSES.table.find(id);
    if (it == ctx->WINDOW_CLASSES.table.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace vantrel::testing

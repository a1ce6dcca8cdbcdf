// Baseline JPEG at quality 82 from BGRA pixels, through libjpeg-turbo.
// One encoder per capture thread; an encoder is not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::screen_mirror::jpeg {

inline constexpr int QUALITY = 82;

class Encoder {
 public:
  virtual ~Encoder() = default;
  // One complete JPEG of the width x height picture in `bgra` (tight rows).
  // A side of 0 or above 65,500, too few bytes, or any library error is a
  // failure; the encoder stays usable.
  virtual Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra,
                                                   std::uint32_t width, std::uint32_t height) = 0;
};

std::unique_ptr<Encoder> make_encoder();

}  // namespace vantrel::screen_mirror::jpeg

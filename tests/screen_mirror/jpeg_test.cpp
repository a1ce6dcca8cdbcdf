/*
 * Checks the JPEG encoder by decoding its output with libjpeg. The decoder's error exit jumps back
 * instead of ending the process, and any warning counts as failure. It reports the size, the RGB
 * pixels, the first quantization table and whether the file is progressive. The tests check
 * markers, colours and quality scaling, noisy output above a quarter byte per pixel, refusal of
 * unencodable sizes with the encoder still usable afterwards, and rejection of truncated files.
 */
#include "screen_mirror/jpeg.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <random>
#include <string>

namespace vantrel::screen_mirror::jpeg {
namespace {

// A decoded picture; any warning (a truncated file decodes with only a
// warning) counts as a failure.
struct Decoded {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::vector<unsigned> luma_table;  // natural order
  bool progressive = false;
};

// pub must stay the first member: libjpeg hands back a pointer to it as c->err, and on_error casts
// that pointer to Err to reach jump.
struct Err {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back to the setjmp in
// decode_into.
[[noreturn]] void on_error(j_common_ptr c) {
  std::longjmp(reinterpret_cast<Err*>(c->err)->jump, 1);
}

bool decode_into(jpeg_decompress_struct* d, const std::vector<std::uint8_t>& bytes, Decoded* out) {
  // setjmp returns nonzero when on_error jumps here; out may then be only partly filled.
  if (setjmp(reinterpret_cast<Err*>(d->err)->jump)) return false;
  // The source reads the vector in place, so bytes must outlive the decode.
  jpeg_mem_src(d, bytes.data(), bytes.size());
  jpeg_read_header(d, TRUE);
  out->progressive = jpeg_has_multiple_scans(d);
  // Read after the header and before decompression starts; the test takes table slot 0 as the
  // luminance table.
  if (d->quant_tbl_ptrs[0]) {
    for (unsigned q : d->quant_tbl_ptrs[0]->quantval) out->luma_table.push_back(q);
  }
  // Requesting RGB makes each output pixel 3 bytes, which the buffer size below assumes.
  d->out_color_space = JCS_RGB;
  jpeg_start_decompress(d);
  out->width = d->output_width;
  out->height = d->output_height;
  out->rgb.resize(std::size_t{out->width} * out->height * 3);
  while (d->output_scanline < d->output_height) {
    // Reads one scanline per call, written at the row that output_scanline points to.
    JSAMPROW row = out->rgb.data() + std::size_t{d->output_scanline} * out->width * 3;
    jpeg_read_scanlines(d, &row, 1);
  }
  jpeg_finish_decompress(d);
  // A decode that finishes but raised any warning still counts as failed.
  return d->err->num_warnings == 0;
}

Decoded decode(const std::vector<std::uint8_t>& bytes) {
  Decoded out;
  jpeg_decompress_struct d{};
  Err err{};
  // The error manager has to be installed before jpeg_create_decompress, which can itself report
  // errors.
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  // A no-op output_message keeps libjpeg's messages off stderr.
  err.pub.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&d);
  out.ok = decode_into(&d, bytes, &out);
  // Runs on both paths, because decode_into returns instead of leaving through the error exit.
  jpeg_destroy_decompress(&d);
  return out;
}

bool has_marker(const std::vector<std::uint8_t>& b, std::uint8_t m) {
  // Matches the 0xFF, m pair at any position, not only at segment starts.
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == m) return true;
  return false;
}

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    // Alpha is fully opaque; pixels are 4 bytes in blue, green, red, alpha order.
    px[i + 3] = 255;
  }
  return px;
}

TEST(JpegTest, BaselineAtQuality82WithTheRightColours) {
  auto enc = make_encoder();
  // Blue, green, red, alpha: pure red.
  auto jpeg = enc->encode(solid(64, 48, 0, 0, 255), 64, 48);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  ASSERT_GE(jpeg->size(), 4u);
  // A JPEG file must start with SOI, 0xFF 0xD8.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9) << "ends with EOI";
  EXPECT_TRUE(has_marker(*jpeg, 0xC0)) << "baseline SOF0";
  EXPECT_FALSE(has_marker(*jpeg, 0xC2));
  const auto d = decode(*jpeg);
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(d.progressive);
  EXPECT_EQ(d.width, 64u);
  EXPECT_EQ(d.height, 48u);
  // Pure red decodes with red high and green and blue low, so the encoder reads byte 2 of each
  // pixel as red.
  EXPECT_GT(d.rgb[0], 240);
  EXPECT_LT(d.rgb[1], 16);
  EXPECT_LT(d.rgb[2], 16);

  // The standard luminance table scaled to 36 % (quality 82).
  static constexpr unsigned STD_LUMA[64] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  ASSERT_EQ(d.luma_table.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    // This is libjpeg's quality scaling: quality 82 gives 200 - 2 x 82 = 36 %, and each entry is
    // rounded and clamped to 1..255. For example, the first entry 16 becomes (576 + 50) / 100 = 6.
    const unsigned want = std::clamp((STD_LUMA[i] * 36 + 50) / 100, 1u, 255u);
    EXPECT_EQ(d.luma_table[i], want) << "entry " << i;
  }
}

TEST(JpegTest, NoisyFullSizePictureGrowsPastTheStartingBuffer) {
  constexpr std::uint32_t W = 1212, H = 873;
  std::vector<std::uint8_t> px(std::size_t{W} * H * 4);
  std::mt19937 rng(7);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  auto enc = make_encoder();
  auto jpeg = enc->encode(px, W, H);
  ASSERT_TRUE(jpeg);
  // Random bytes barely compress, so the file exceeds 1212 x 873 / 4 = 264,519 bytes.
  EXPECT_GT(jpeg->size(), std::size_t{W} * H / 4);
  const auto d = decode(*jpeg);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.width, W);
  // The same encoder goes on with a small picture.
  auto small = enc->encode(solid(16, 16, 10, 20, 30), 16, 16);
  ASSERT_TRUE(small);
  EXPECT_TRUE(decode(*small).ok);
}

TEST(JpegTest, UnencodableSizesFailAndTheEncoderGoesOn) {
  auto enc = make_encoder();
  const std::vector<std::uint8_t> none;
  EXPECT_FALSE(enc->encode(none, 0, 10));
  EXPECT_FALSE(enc->encode(none, 10, 0));
  // 65501 is one past libjpeg's maximum dimension of 65500.
  EXPECT_FALSE(enc->encode(none, 65501, 1));
  // A 4 x 4 picture needs 64 bytes, and none are given.
  EXPECT_FALSE(enc->encode(none, 4, 4)) << "too few bytes";
  auto ok = enc->encode(solid(8, 8, 1, 2, 3), 8, 8);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(decode(*ok).ok);
}

TEST(JpegTest, TruncatedFilesFailTheTestDecoder) {
  auto enc = make_encoder();
  auto jpeg = enc->encode(solid(64, 64, 0, 255, 0), 64, 64);
  ASSERT_TRUE(jpeg);
  // Dropping the last 20 bytes cuts off EOI and part of the scan data.
  jpeg->resize(jpeg->size() - 20);
  EXPECT_FALSE(decode(*jpeg).ok);
}

}  // namespace
}  // namespace vantrel::screen_mirror::jpeg

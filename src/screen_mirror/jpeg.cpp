#include "screen_mirror/jpeg.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <string>

namespace vantrel::screen_mirror::jpeg {
namespace {

// 4:2:0: about 60 KB and 2 ms per G1000 frame, against 83 KB and 3.4 ms
// at 4:4:4, with no visible loss on instrument screens.
constexpr int LUMA_SAMPLING = 2;
constexpr std::uint32_t MAX_SIDE = 65500;

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The library's own handler ends the process; ours jumps back to encode().
[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

// A destination over a std::vector that starts at w x h / 4 bytes and
// doubles whenever the library runs out of room.
struct Destination {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* buffer;
  std::size_t used;
};

void init_destination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer->data();
  d->pub.free_in_buffer = d->buffer->size();
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  // The library calls this only with the whole buffer full.
  const std::size_t old = d->buffer->size();
  d->buffer->resize(old * 2);
  d->pub.next_output_byte = d->buffer->data() + old;
  d->pub.free_in_buffer = old;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->used = d->buffer->size() - d->pub.free_in_buffer;
}

// Holds the setjmp, so it keeps only trivially destructible locals: a
// longjmp out of the library skips no destructor.
bool compress(jpeg_compress_struct* cinfo, JSAMPARRAY rows, std::uint32_t width,
              std::uint32_t height) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (setjmp(err->jump)) {
    jpeg_abort_compress(cinfo);
    return false;
  }
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_BGRA;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, QUALITY, TRUE);
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->comp_info[0].h_samp_factor = LUMA_SAMPLING;
  cinfo->comp_info[0].v_samp_factor = LUMA_SAMPLING;
  cinfo->comp_info[1].h_samp_factor = 1;
  cinfo->comp_info[1].v_samp_factor = 1;
  cinfo->comp_info[2].h_samp_factor = 1;
  cinfo->comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(cinfo, TRUE);
  // All rows in one call: the library takes whole MCU rows at a time.
  while (cinfo->next_scanline < cinfo->image_height) {
    jpeg_write_scanlines(cinfo, rows + cinfo->next_scanline,
                         cinfo->image_height - cinfo->next_scanline);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

class LibjpegEncoder final : public Encoder {
 public:
  LibjpegEncoder() {
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = on_error;
    err_.pub.output_message = on_message;
    err_.message[0] = '\0';
    jpeg_create_compress(&cinfo_);
    dest_.pub.init_destination = init_destination;
    dest_.pub.empty_output_buffer = empty_output_buffer;
    dest_.pub.term_destination = term_destination;
    dest_.buffer = &buffer_;
    cinfo_.dest = &dest_.pub;
  }
  ~LibjpegEncoder() override { jpeg_destroy_compress(&cinfo_); }
  LibjpegEncoder(const LibjpegEncoder&) = delete;

  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                           std::uint32_t height) override {
    if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE) {
      return fail("picture size " + std::to_string(width) + "x" + std::to_string(height) +
                  " cannot be encoded");
    }
    if (bgra.size() < std::size_t{width} * height * 4) return fail("picture bytes are missing");
    buffer_.resize(std::max<std::size_t>(std::size_t{width} * height / 4, 1024));
    dest_.used = 0;
    rows_.resize(height);
    const std::size_t row_bytes = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
      // The library reads the rows and never writes them.
      rows_[y] = const_cast<JSAMPROW>(bgra.data() + y * row_bytes);
    }
    if (!compress(&cinfo_, rows_.data(), width, height)) {
      return fail(std::string("JPEG encoding failed: ") + err_.message);
    }
    return std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + dest_.used);
  }

 private:
  jpeg_compress_struct cinfo_{};
  ErrorManager err_{};
  Destination dest_{};
  std::vector<std::uint8_t> buffer_;  // reused from picture to picture
  std::vector<JSAMPROW> rows_;
};

}  // namespace

std::unique_ptr<Encoder> make_encoder() {
  return std::make_unique<LibjpegEncoder>();
}

}  // namespace vantrel::screen_mirror::jpeg

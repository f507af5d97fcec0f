/*
 * Compresses and inflates raw deflate data in memory through libz's default allocator, giving a
 * test both its input streams and the status, message and bytes to compare with; each call works
 * on its own z_stream, so nothing carries over.
 */
#include "reference_zlib.h"

#include <zlib.h>

#include <stdexcept>

namespace orvex::test {

namespace {
constexpr int raw_window_bits = -15;
constexpr int default_mem_level = 8;
constexpr size_t chunk = 64 * 1024;
}  // namespace

std::vector<uint8_t> reference_deflate_raw(const std::vector<uint8_t> &data, int level, int strategy) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, raw_window_bits, default_mem_level, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the worst-case size for these settings, so the single Z_FINISH call can
  // complete.
  std::vector<uint8_t> out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef *>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  if (rc != Z_STREAM_END)
    throw std::runtime_error("deflate did not finish");
  return out;
}

inflate_outcome reference_inflate_raw(const std::vector<uint8_t> &stream) {
  z_stream s{};
  inflate_outcome result{inflateInit2(&s, raw_window_bits), "", {}};
  if (result.status != Z_OK)
    return result;
  s.next_in = const_cast<Bytef *>(stream.data());
  s.avail_in = static_cast<uInt>(stream.size());
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    s.next_out = buffer.data();
    s.avail_out = static_cast<uInt>(buffer.size());
    // Z_OK means progress, so the loop goes on with an emptied buffer. When the input has run out,
    // a call that can do nothing returns Z_BUF_ERROR and ends the loop.
    result.status = inflate(&s, Z_NO_FLUSH);
    result.output.insert(result.output.end(), buffer.data(), s.next_out);
    if (result.status != Z_OK)
      break;
  }
  if (s.msg)
    result.message = s.msg;
  inflateEnd(&s);
  return result;
}

}  // namespace orvex::test

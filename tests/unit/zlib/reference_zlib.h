#pragma once
// The host's own libz, as the reference the inflater is compared against. Kept
// behind this header because the host's zlib.h and the inflater's cannot both
// be included in one file.
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::test {

struct inflate_outcome {
  int status;           // Z_STREAM_END, or the error that stopped the stream
  std::string message;  // the stream's msg, empty when it set none
  std::vector<uint8_t> output;
};

// A raw deflate stream (no header, 32 KiB window) of data.
std::vector<uint8_t> reference_deflate_raw(const std::vector<uint8_t> &data, int level, int strategy);

// Inflates a raw deflate stream; a stream whose input runs out before its end
// reports Z_BUF_ERROR.
inflate_outcome reference_inflate_raw(const std::vector<uint8_t> &stream);

}  // namespace orvex::test

// Deflate64 ("enhanced deflate", ZIP method 9) decompression, streaming in constant memory.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace deskforge {

// Fills `buffer` with up to `capacity` bytes of input and returns how many it wrote; 0 means
// the input has ended.
using ByteSource = std::function<Result<std::size_t>(unsigned char* buffer, std::size_t capacity)>;
// Takes the next `size` bytes of output.
using ByteSink = std::function<Result<void>(const unsigned char* data, std::size_t size)>;

// Decodes one Deflate64 stream pulled from `source` and pushes the output to `sink` in chunks of
// at most 64 KiB. Deflate64 is Deflate with a 64 KiB window, length code 285 meaning 3 plus 16
// extra bits and the distance codes 30 and 31. Malformed input ends with an error text;
// an error from the source or the sink ends the decoding with that text. Input after the last
// block is left unread.
Result<void> inflate64(const ByteSource& source, const ByteSink& sink);

}  // namespace deskforge

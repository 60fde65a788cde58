/*
 * Tests inflate64 against Deflate64 streams built bit by bit with BitWriter. decode() hands each
 * stream to inflate64 in pieces of a chosen size, collects what the sink receives and records the
 * largest chunk. The tests cover the far distance codes and length code 285, malformed streams
 * with their exact error texts, and source or sink errors ending the decoding.
 */
#include "installer/deflate64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace deskforge {
namespace {

// Writes a bit stream the way Deflate packs it: values least significant bit first, prefix
// codes most significant bit first.
class BitWriter {
 public:
  // Pushes the low `count` bits starting at bit 0, so bits(6, 3) pushes 0, 1, 1.
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) push((value >> i) & 1u);
  }
  // Pushes from bit count-1 down to bit 0, so code(6, 3) pushes 1, 1, 0, the order prefix codes
  // are read in.
  void code(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) push((value >> i) & 1u);
  }
  // Fixed-code symbols.
  void literal(unsigned char c) { c < 144 ? code(0x30 + c, 8) : code(0x190 + c - 144, 9); }
  // Fixed code: symbols 256 to 279 are the 7-bit codes 0 to 23, and symbols 280 and up are 8-bit
  // codes from 0xC0, so 285 is written as 0xC5.
  void length_symbol(unsigned symbol) {
    symbol < 280 ? code(symbol - 256, 7) : code(0xC0 + symbol - 280, 8);
  }
  // Every fixed distance code is 5 bits long, and its value is the symbol itself.
  void distance_symbol(unsigned symbol) { code(symbol, 5); }
  // Pads with zero bits to a byte boundary, where a stored block's length fields must start.
  void align() {
    while (used_ % 8) push(0);
  }
  void byte(unsigned char b) { bits(b, 8); }
  std::string bytes() const { return out_; }

 private:
  // A fresh zero byte is appended whenever used_ is a multiple of 8, and the bit is ORed in at
  // position used_ % 8; the ninth bit starts the second byte at bit 0.
  void push(unsigned bit) {
    if (used_ % 8 == 0) out_.push_back('\0');
    out_.back() = static_cast<char>(out_.back() | (bit << (used_ % 8)));
    ++used_;
  }
  std::string out_;
  // Counts bits, not bytes.
  std::size_t used_ = 0;
};

struct Decoded {
  Result<void> result;
  std::string output;
  // The biggest size passed to a single sink call.
  std::size_t largest_chunk = 0;
};

// Decodes `input` handed over `step` bytes at a time.
Decoded decode(const std::string& input, std::size_t step = 1 << 16) {
  Decoded d;
  std::size_t at = 0;
  d.result = inflate64(
      [&](unsigned char* buffer, std::size_t capacity) -> Result<std::size_t> {
        // Each read yields at most `step` bytes and 0 once all of `input` has been handed over.
        const std::size_t n = std::min({capacity, step, input.size() - at});
        std::copy_n(input.data() + at, n, buffer);
        at += n;
        return n;
      },
      [&](const unsigned char* data, std::size_t size) -> Result<void> {
        d.output.append(reinterpret_cast<const char*>(data), size);
        d.largest_chunk = std::max(d.largest_chunk, size);
        return {};
      });
  return d;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A stored block holding `data` (at most 65535 bytes).
void stored(BitWriter& w, const std::string& data, bool last) {
  // Final-block flag, then block type 0 (stored) in two bits.
  w.bits(last, 1);
  w.bits(0, 2);
  w.align();
  w.bits(static_cast<std::uint32_t>(data.size()), 16);
  // NLEN is the one's complement of LEN; a size of 5 gives 0xFFFA.
  w.bits(static_cast<std::uint32_t>(~data.size() & 0xFFFF), 16);
  for (char c : data) w.byte(static_cast<unsigned char>(c));
}

TEST(Deflate64, LengthCode285AndTheFarDistanceCodes) {
  // 65536 bytes of noise in two stored blocks, then in one fixed-code block: a match with
  // distance code 31 (49153 + 16383 = the whole window), one with code 30 (32769 + 0) and one
  // with length code 285 (3 + 65535 extra) at distance 1.
  const std::string noise = random_bytes(65536, 7);
  BitWriter w;
  // 40000 + 25536 bytes, because a stored block holds at most 65535 bytes.
  stored(w, noise.substr(0, 40000), false);
  stored(w, noise.substr(40000), false);
  w.bits(1, 1);
  // Block type 1: fixed prefix codes.
  w.bits(1, 2);
  w.length_symbol(284);  // 227 + 5 extra bits
  w.bits(31, 5);         // length 258
  w.distance_symbol(31);
  w.bits(16383, 14);     // distance 65536
  w.length_symbol(257);  // length 3
  w.distance_symbol(30);
  w.bits(0, 14);  // distance 32769
  w.length_symbol(285);
  w.bits(65535, 16);  // length 65538
  w.distance_symbol(0);
  w.length_symbol(256);

  std::string expected = noise;
  expected += noise.substr(0, 258);
  // Appending one byte at a time keeps the source 32769 bytes behind the growing end, as an
  // overlapping match copies.
  for (int i = 0; i < 3; ++i) expected += expected[expected.size() - 32769];
  // A match at distance 1 repeats the last byte 65538 times.
  expected += std::string(65538, expected.back());

  // Steps of 1 and 7 make symbols and extra bits straddle separate reads.
  for (std::size_t step : {std::size_t{1} << 16, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    const Decoded d = decode(w.bytes(), step);
    ASSERT_TRUE(d.result.ok()) << d.result.error();
    EXPECT_TRUE(d.output == expected);
    EXPECT_LE(d.largest_chunk, std::size_t{1} << 16);  // output in window-sized chunks
  }
}

TEST(Deflate64, MalformedInputIsRejected) {
  struct Case {
    const char* what;
    std::string input;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"no input", "", "Deflate64 data error: input ends early"});
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(3, 2);
    cases.push_back({"block type 3", w.bytes(), "Deflate64 data error: invalid block type"});
  }
  {
    BitWriter w;  // a match before any byte was written
    w.bits(1, 1);
    w.bits(1, 2);
    w.length_symbol(257);
    w.distance_symbol(0);
    w.length_symbol(256);
    cases.push_back({"distance beyond the data", w.bytes(),
                     "Deflate64 data error: distance reaches before the start of the data"});
  }
  {
    BitWriter w;  // "ab", then a match 3 back
    w.bits(1, 1);
    w.bits(1, 2);
    w.literal('a');
    w.literal('b');
    w.length_symbol(257);
    // Distance symbol 2 means distance 3, one byte more than the two written.
    w.distance_symbol(2);
    w.length_symbol(256);
    cases.push_back({"distance one beyond the data", w.bytes(),
                     "Deflate64 data error: distance reaches before the start of the data"});
  }
  {
    BitWriter w;  // four code-length codes, all one bit long
    w.bits(1, 1);
    w.bits(2, 2);
    // HLIT and HDIST of 0, and HCLEN of 0, which means four code-length codes follow.
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);
    // Four 1-bit codes fill twice the code space (4 × 1/2 = 2).
    for (int i = 0; i < 4; ++i) w.bits(1, 3);
    cases.push_back(
        {"over-subscribed", w.bytes(), "Deflate64 data error: over-subscribed prefix code"});
  }
  {
    BitWriter w;  // three code-length codes two bits long: one code left unused
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);
    // Three 2-bit codes fill 3/4 of the code space.
    for (int i = 0; i < 3; ++i) w.bits(2, 3);
    // The fourth code-length code is unused (length 0).
    w.bits(0, 3);
    cases.push_back({"incomplete", w.bytes(), "Deflate64 data error: incomplete prefix code"});
  }
  {
    BitWriter w;
    stored(w, "hello", true);
    std::string bytes = w.bytes();
    // Byte 0 holds the padded header, bytes 1–2 LEN and bytes 3–4 NLEN; flipping bit 0 of byte 3
    // breaks the complement.
    bytes[3] ^= 1;  // the complement no longer matches
    cases.push_back({"stored length", bytes, "Deflate64 data error: stored block length mismatch"});
  }
  {
    BitWriter w;
    stored(w, random_bytes(1000, 3), true);
    // Keeps 500 of the 1005 bytes, ending inside the stored data.
    cases.push_back({"stored block cut short", w.bytes().substr(0, 500),
                     "Deflate64 data error: input ends early"});
  }
  {
    BitWriter w;  // a fixed block without its end-of-block code
    w.bits(1, 1);
    w.bits(1, 2);
    for (char c : std::string("abcdef")) w.literal(static_cast<unsigned char>(c));
    cases.push_back({"no end of block", w.bytes(), "Deflate64 data error: input ends early"});
  }
  {
    BitWriter w;  // literal/length symbol 286 exists in the fixed code but means nothing
    w.bits(1, 1);
    w.bits(1, 2);
    // Written as the 8-bit code 0xC6.
    w.length_symbol(286);
    cases.push_back({"symbol 286", w.bytes(), "Deflate64 data error: invalid length symbol"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is tried with the input whole and one byte at a time.
    for (std::size_t step : {std::size_t{1} << 16, std::size_t{1}}) {
      const Decoded d = decode(c.input, step);
      ASSERT_FALSE(d.result.ok());
      EXPECT_EQ(d.result.error(), c.error);
    }
  }
}

TEST(Deflate64, SourceAndSinkErrorsEndTheDecoding) {
  BitWriter w;
  // 4465 plus 65535 bytes, 70000 in all, more than one 65536-byte window.
  stored(w, random_bytes(70000 - 65535, 1), false);
  stored(w, random_bytes(65535, 2), true);
  const std::string input = w.bytes();

  // The source fails on its first read; its error text comes back as is.
  auto from_source = inflate64(
      [](unsigned char*, std::size_t) -> Result<std::size_t> { return make_error("read failed"); },
      [](const unsigned char*, std::size_t) -> Result<void> { return {}; });
  EXPECT_EQ(from_source.error(), "read failed");

  std::size_t at = 0;
  int calls = 0;
  auto from_sink = inflate64(
      [&](unsigned char* buffer, std::size_t capacity) -> Result<std::size_t> {
        const std::size_t n = std::min(capacity, input.size() - at);
        std::copy_n(input.data() + at, n, buffer);
        at += n;
        return n;
      },
      [&](const unsigned char*, std::size_t) -> Result<void> {
        ++calls;
        return make_error("disk full");
      });
  EXPECT_EQ(from_sink.error(), "disk full");
  // A single call shows that the first sink error stops the decoding.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace deskforge

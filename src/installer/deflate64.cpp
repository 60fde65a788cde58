/*
 * Decompresses a Deflate64 stream, the Deflate variant with a 64 KiB history, a longer length
 * symbol 285 and distance symbols 30 and 31. inflate64 creates an Inflater on the heap and runs
 * it: blocks reads each block header and dispatches to stored, fixed or dynamic decoding, and
 * compressed blocks decode symbols through canonical prefix codes built by build_code. Input
 * arrives from the source in 64 KiB pieces into a bit buffer; output goes through a 64 KiB
 * circular window that is handed to the sink each time it fills, and once more, partly filled, at
 * the end. The first failure stops decoding and becomes the error.
 */
#include "installer/deflate64.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace deskforge {

namespace {

// Also the history: symbol 31 with all 14 extra bits set reaches 49153 + 16383 = 65536 bytes back,
// the whole window; a power of two lets positions wrap with a mask.
constexpr std::size_t window_size = std::size_t{1} << 16;
constexpr std::size_t input_size = std::size_t{1} << 16;
constexpr unsigned max_bits = 15;
// 10 bits give a 1024-entry table that decodes most symbols in one look-up.
constexpr unsigned fast_bits = 10;
// 257 plus 29 length symbols; the fixed code's symbols 286 and 287 are rejected as invalid length
// symbols.
constexpr unsigned max_literal_codes = 286;
constexpr unsigned max_distance_codes = 32;

// Length symbols 257..285; 285 carries 16 extra bits in Deflate64 (258 in Deflate).
constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
// Symbol 285's 16 extra bits give lengths from 3 to 65538.
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint32_t distance_base[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                             17,   25,   33,   49,    65,    97,    129,   193,
                                             257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                             4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t distance_extra[32] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                             4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                             10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the code-length code's lengths, three bits each.
constexpr std::uint8_t code_length_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical prefix code. Codes up to `fast_bits` long are found with one look-up in `fast`
// (indexed by the next input bits, least significant first; entry = length << 9 | symbol, 0 for
// none); longer ones by walking the code lengths.
struct PrefixCode {
  // count[len] is how many symbols have that length; symbol lists them sorted by length, then by
  // value, as canonical codes are numbered.
  std::uint16_t count[max_bits + 1] = {};
  std::uint16_t symbol[288] = {};
  std::uint16_t fast[1 << fast_bits] = {};
};

// Which incomplete codes a block may use: none for the code-length code; a single code of
// length 1 for the literal/length code; that or no code at all for the distance code.
enum class Incomplete { never, single, single_or_empty };

// Builds the code for `lengths[0..n)`; returns an error text or nullptr.
const char* build_code(PrefixCode& code, const std::uint8_t* lengths, unsigned n,
                       Incomplete incomplete) {
  // left counts the codes still free at each length, starting from one empty code: lengths {1,2,2}
  // leave 1, then 0 free, a complete code; {1,1,1} goes below zero.
  std::fill(std::begin(code.count), std::end(code.count), 0);
  for (unsigned i = 0; i < n; ++i) ++code.count[lengths[i]];
  int left = 1;
  for (unsigned len = 1; len <= max_bits; ++len) {
    left = (left << 1) - code.count[len];
    if (left < 0) return "over-subscribed prefix code";
  }
  const unsigned used = n - code.count[0];
  const bool single = used == 1 && code.count[1] == 1;
  const bool accepted = (incomplete == Incomplete::single && single) ||
                        (incomplete == Incomplete::single_or_empty && (single || used == 0));
  // A single symbol of length 1 leaves left at 1, and a code with no symbols leaves it at 2; those
  // are allowed only where incomplete says so.
  if (left > 0 && !accepted) return "incomplete prefix code";

  std::uint16_t offset[max_bits + 2] = {};
  // offset[len] is where the symbols of that length start in symbol.
  for (unsigned len = 1; len <= max_bits; ++len) offset[len + 1] = offset[len] + code.count[len];
  std::uint16_t next_code[max_bits + 1] = {};
  unsigned canonical = 0;
  for (unsigned len = 1; len <= max_bits; ++len) {
    // First code of each length: with lengths {2,1,3,3} for symbols A to D, lengths 1, 2 and 3
    // start at 0, 2 and 6, giving B=0, A=10, C=110, D=111.
    canonical = (canonical + (len > 1 ? code.count[len - 1] : 0)) << 1;
    next_code[len] = static_cast<std::uint16_t>(canonical);
  }
  std::fill(std::begin(code.fast), std::end(code.fast), 0);
  for (unsigned i = 0; i < n; ++i) {
    const unsigned len = lengths[i];
    if (len == 0) continue;
    code.symbol[offset[len]++] = static_cast<std::uint16_t>(i);
    const unsigned value = next_code[len]++;
    if (len > fast_bits) continue;
    unsigned reversed = 0;
    // A code's most significant bit comes first in a stream read least significant bit first, so
    // the table is indexed by the reversed code.
    for (unsigned b = 0; b < len; ++b) reversed |= ((value >> b) & 1u) << (len - 1 - b);
    // Every index whose low len bits match is filled: a 3-bit code takes 128 of the 1024 entries,
    // whatever bits follow it. An entry is never 0, since len is at least 1, and symbols below 512
    // fit the low 9 bits.
    for (unsigned k = reversed; k < (1u << fast_bits); k += 1u << len)
      code.fast[k] = static_cast<std::uint16_t>((len << 9) | i);
  }
  return nullptr;
}

// Decoding state for one stream; source and sink are held by reference and must outlive the run.
class Inflater {
 public:
  Inflater(const ByteSource& source, const ByteSink& sink)
      : source_(source), sink_(sink), input_(input_size), window_(window_size) {}

  Result<void> run() {
    if (!blocks()) return make_error(error_);
    // The last, partly filled window goes out after the final block.
    if (pos_ > 0) {
      auto written = sink_(window_.data(), pos_);
      if (!written) return written;
    }
    return {};
  }

 private:
  bool fail(const char* what) {
    error_ = std::string("Deflate64 data error: ") + what;
    return false;
  }

  bool read_input() {
    auto got = source_(input_.data(), input_.size());
    if (!got) {
      error_ = got.error();
      return false;
    }
    in_pos_ = 0;
    // A source reporting more than was asked is held to the buffer's size; 0 bytes marks the end
    // of the input.
    in_end_ = std::min(got.value(), input_.size());
    if (in_end_ == 0) input_ended_ = true;
    return true;
  }

  // Tops the bit buffer up to at least 57 bits, or to the end of the input.
  bool refill() {
    // Whole bytes are added while 56 or fewer bits are held, so the 64-bit buffer ends with 57 to
    // 64 bits and never overflows.
    while (count_ <= 56) {
      if (in_pos_ == in_end_) {
        if (input_ended_) return true;
        if (!read_input()) return false;
        continue;
      }
      bits_ |= static_cast<std::uint64_t>(input_[in_pos_++]) << count_;
      count_ += 8;
    }
    return true;
  }

  bool take(unsigned n, unsigned& value) {
    if (count_ < n) {
      if (!refill()) return false;
      // Running out fails only when the bits are actually needed, so a stream may end right after
      // its last symbol.
      if (count_ < n) return fail("input ends early");
    }
    value = static_cast<unsigned>(bits_ & ((std::uint64_t{1} << n) - 1));
    bits_ >>= n;
    count_ -= n;
    return true;
  }

  // The next symbol of `code`, or -1 with the error set.
  int decode(const PrefixCode& code) {
    // At the end of the input fewer than 15 bits may remain; the length checks below catch a code
    // that reaches past them.
    if (count_ < max_bits && !refill()) return -1;
    const unsigned entry = code.fast[bits_ & ((1u << fast_bits) - 1)];
    if (entry != 0) {
      const unsigned len = entry >> 9;
      if (len > count_) return fail("input ends early"), -1;
      bits_ >>= len;
      count_ -= len;
      return static_cast<int>(entry & 0x1FF);
    }
    // Canonical walk, one bit at a time: value is the code read so far, first the first code of
    // this length, and index the number of symbols with shorter codes; a value below first plus
    // count is a code of this length.
    int value = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= max_bits; ++len) {
      if (len > count_) return fail("input ends early"), -1;
      value |= static_cast<int>((bits_ >> (len - 1)) & 1u);
      const int n = code.count[len];
      if (value - n < first) {
        bits_ >>= len;
        count_ -= len;
        return code.symbol[index + (value - first)];
      }
      index += n;
      first = (first + n) << 1;
      value <<= 1;
    }
    return fail("invalid prefix code"), -1;
  }

  bool flush_window() {
    // Only the write position resets; the bytes stay as history for later matches.
    auto written = sink_(window_.data(), window_size);
    if (!written) {
      error_ = written.error();
      return false;
    }
    pos_ = 0;
    return true;
  }

  bool literal(unsigned char byte) {
    window_[pos_++] = byte;
    ++total_;
    return pos_ < window_size || flush_window();
  }

  bool copy(std::size_t distance, std::size_t length) {
    // total_ counts every byte written so far, so a match cannot reach before the stream's first
    // byte even though the window holds unused bytes there.
    if (distance > total_) return fail("distance reaches before the start of the data");
    std::size_t from = (pos_ + window_size - distance) & (window_size - 1);
    while (length > 0) {
      // run stops at the window's end for both source and destination, so neither index wraps
      // inside one step.
      const std::size_t run = std::min({length, window_size - pos_, window_size - from});
      // Byte by byte when the source overlaps bytes written in this same step: after "a", distance
      // 1 and length 4 give "aaaa".
      if (from > pos_ || distance >= run) {
        std::memmove(&window_[pos_], &window_[from], run);
      } else {
        // Overlapping forward copy: the match repeats bytes written in this very copy.
        for (std::size_t i = 0; i < run; ++i) window_[pos_ + i] = window_[from + i];
      }
      pos_ += run;
      from = (from + run) & (window_size - 1);
      length -= run;
      total_ += run;
      if (pos_ == window_size && !flush_window()) return false;
    }
    return true;
  }

  bool stored_block() {
    // Stored data starts on a byte boundary; the rest of the current byte is dropped.
    bits_ >>= count_ % 8;
    count_ -= count_ % 8;
    unsigned length = 0, complement = 0;
    // LEN, then its ones' complement NLEN, which must agree.
    if (!take(16, length) || !take(16, complement)) return false;
    if (length != (~complement & 0xFFFF)) return fail("stored block length mismatch");
    // Whole bytes already pulled into the bit buffer come first; the rest is copied straight from
    // the input buffer.
    while (length > 0 && count_ >= 8) {
      if (!literal(static_cast<unsigned char>(bits_))) return false;
      bits_ >>= 8;
      count_ -= 8;
      --length;
    }
    while (length > 0) {
      if (in_pos_ == in_end_) {
        if (input_ended_) return fail("input ends early");
        if (!read_input()) return false;
        continue;
      }
      const std::size_t run =
          std::min<std::size_t>({length, in_end_ - in_pos_, window_size - pos_});
      std::memcpy(&window_[pos_], &input_[in_pos_], run);
      in_pos_ += run;
      pos_ += run;
      total_ += run;
      length -= static_cast<unsigned>(run);
      if (pos_ == window_size && !flush_window()) return false;
    }
    return true;
  }

  bool compressed_block(const PrefixCode& literals, const PrefixCode& distances) {
    for (;;) {
      const int symbol = decode(literals);
      if (symbol < 0) return false;
      if (symbol < 256) {
        if (!literal(static_cast<unsigned char>(symbol))) return false;
        continue;
      }
      if (symbol == 256) return true;
      const unsigned length_symbol = static_cast<unsigned>(symbol) - 257;
      if (length_symbol >= 29) return fail("invalid length symbol");
      unsigned extra = 0;
      if (!take(length_extra[length_symbol], extra)) return false;
      // Symbol 265 (index 8) has base 11 and 1 extra bit, so the length is 11 or 12.
      const std::size_t length = length_base[length_symbol] + extra;
      const int distance_symbol = decode(distances);
      if (distance_symbol < 0) return false;
      if (!take(distance_extra[distance_symbol], extra)) return false;
      // Distance symbol 4 has base 5 and 1 extra bit, so the distance is 5 or 6.
      if (!copy(distance_base[distance_symbol] + extra, length)) return false;
    }
  }

  bool dynamic_block() {
    unsigned literal_count = 0, distance_count = 0, length_count = 0;
    // HLIT, HDIST and HCLEN: 257 to 288 literal/length lengths, 1 to 32 distance lengths, 4 to 19
    // code-length lengths.
    if (!take(5, literal_count) || !take(5, distance_count) || !take(4, length_count)) return false;
    literal_count += 257;
    distance_count += 1;
    length_count += 4;
    if (literal_count > max_literal_codes) return fail("too many literal/length codes");

    std::uint8_t lengths[max_literal_codes + max_distance_codes] = {};
    for (unsigned i = 0; i < length_count; ++i) {
      unsigned value = 0;
      if (!take(3, value)) return false;
      lengths[code_length_order[i]] = static_cast<std::uint8_t>(value);
    }
    // Lengths not sent stay 0 from the array's initialisation.
    if (const char* bad = build_code(lengths_code_, lengths, 19, Incomplete::never); bad)
      return fail(bad);

    // Literal/length and distance lengths are read as one run, so a repeat may cross from one part
    // into the other.
    std::fill(std::begin(lengths), std::end(lengths), 0);
    const unsigned total = literal_count + distance_count;
    unsigned index = 0;
    while (index < total) {
      const int symbol = decode(lengths_code_);
      if (symbol < 0) return false;
      if (symbol < 16) {
        lengths[index++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint8_t repeated = 0;
      unsigned times = 0;
      // 16 repeats the previous length 3 to 6 times; 17 and 18 write zeros, 3 to 10 and 11 to 138
      // times.
      if (symbol == 16) {
        if (index == 0) return fail("length repeat without a previous length");
        repeated = lengths[index - 1];
        if (!take(2, times)) return false;
        times += 3;
      } else if (symbol == 17) {
        if (!take(3, times)) return false;
        times += 3;
      } else {
        if (!take(7, times)) return false;
        times += 11;
      }
      if (index + times > total) return fail("code lengths overrun their count");
      std::fill_n(&lengths[index], times, repeated);
      index += times;
    }
    // Without a code for 256 the block could never end.
    if (lengths[256] == 0) return fail("missing end-of-block code");
    // The distance lengths follow the literal/length ones in the same array.
    if (const char* bad = build_code(literals_, lengths, literal_count, Incomplete::single); bad)
      return fail(bad);
    if (const char* bad = build_code(distances_, lengths + literal_count, distance_count,
                                     Incomplete::single_or_empty);
        bad)
      return fail(bad);
    return compressed_block(literals_, distances_);
  }

  bool blocks() {
    unsigned last = 0;
    do {
      unsigned type = 0;
      // BFINAL, then the two-bit BTYPE.
      if (!take(1, last) || !take(2, type)) return false;
      bool ok = false;
      switch (type) {
        case 0:
          ok = stored_block();
          break;
        case 1:
          ok = compressed_block(fixed_literals(), fixed_distances());
          break;
        case 2:
          ok = dynamic_block();
          break;
        default:
          return fail("invalid block type");
      }
      if (!ok) return false;
    } while (!last);
    return true;
  }

  // Built once, on first use; these lengths fill the code space exactly, so build_code accepts
  // them.
  static const PrefixCode& fixed_literals() {
    static const PrefixCode code = [] {
      std::uint8_t lengths[288];
      std::fill(lengths, lengths + 144, 8);
      std::fill(lengths + 144, lengths + 256, 9);
      std::fill(lengths + 256, lengths + 280, 7);
      std::fill(lengths + 280, lengths + 288, 8);
      PrefixCode c;
      build_code(c, lengths, 288, Incomplete::never);
      return c;
    }();
    return code;
  }

  static const PrefixCode& fixed_distances() {
    static const PrefixCode code = [] {
      std::uint8_t lengths[32];
      std::fill(lengths, lengths + 32, 5);
      PrefixCode c;
      build_code(c, lengths, 32, Incomplete::never);
      return c;
    }();
    return code;
  }

  const ByteSource& source_;
  const ByteSink& sink_;
  std::vector<unsigned char> input_;
  std::size_t in_pos_ = 0, in_end_ = 0;
  bool input_ended_ = false;
  // bits_ holds up to 64 unread bits, the next one in bit 0; count_ is how many of them are valid.
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
  std::vector<unsigned char> window_;
  std::size_t pos_ = 0;
  std::uint64_t total_ = 0;
  // Rebuilt for each dynamic block.
  PrefixCode lengths_code_, literals_, distances_;
  std::string error_;
};

}  // namespace

Result<void> inflate64(const ByteSource& source, const ByteSink& sink) {
  // The codes live on the heap with the rest of the state; the call's stack stays small.
  auto inflater = std::make_unique<Inflater>(source, sink);
  return inflater->run();
}

}  // namespace deskforge

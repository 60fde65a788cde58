/*
 * Reads the data of one ZIP entry from the archive stream, decrypts it (traditional ZipCrypto or
 * WinZip AES), decompresses it (stored, Deflate64, bzip2, LZMA, XZ or Zstandard) and hands the
 * output to a sink. read_zip_entry finds the data behind the local header and bounds an EntryInput
 * to the compressed size. When the entry is encrypted and the password checks out, it attaches a
 * cipher to that input. A Pull buffer then feeds the chosen decoder, whose output passes through a
 * sink that counts the bytes and computes the CRC-32. For AES the trailing authentication code is
 * hidden from the decoder with reserve_tail, and it is only read and checked after the rest of the
 * data has gone through the MAC.
 */
#include "installer/zip_entry_reader.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "installer/little_endian.h"
#include "platform/crypto.h"

namespace deskforge {

namespace {

// Size of the input buffer, each decoder's output buffer and the buffer used to drain leftover
// data.
constexpr std::size_t chunk_size = std::size_t{1} << 16;

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate64 = 9;
constexpr std::uint16_t method_bzip2 = 12;
constexpr std::uint16_t method_lzma = 14;
// Both 20 and 93 are decoded as Zstandard: read_zip_entry sends them to the switch's default
// branch.
constexpr std::uint16_t method_zstd_old = 20;
constexpr std::uint16_t method_zstd = 93;
constexpr std::uint16_t method_xz = 95;
constexpr std::uint16_t method_aes = 99;

// The most memory one entry's decoder may take for its dictionary or window. The strongest
// settings of the common tools stay below it (xz -9 and 7-Zip's ultra level use 64 MiB), and it
// is the window Zstandard decoders accept by default. A larger figure in an entry's header would
// otherwise be allocated as asked: LZMA and XZ headers may ask for up to 4 GiB.
constexpr std::uint64_t decoder_memory_limit = std::uint64_t{128} << 20;
// 2^27 bytes is 128 MiB; the static_assert keeps this window limit equal to decoder_memory_limit.
constexpr int zstd_window_log_limit = 27;
static_assert(std::uint64_t{1} << zstd_window_log_limit == decoder_memory_limit);
// liblzma counts its own state (tens of KiB) beside the dictionary.
constexpr std::uint64_t lzma_state_allowance = std::uint64_t{1} << 20;

// An AES entry is laid out as salt, then this 2-byte password verifier, then the encrypted data,
// then a 10-byte authentication code; ZipCrypto data starts with a 12-byte encrypted header.
constexpr std::size_t aes_verifier_size = 2;
constexpr std::size_t aes_mac_size = 10;
constexpr std::size_t zipcrypto_header_size = 12;

using zip_bytes::le16;

// The traditional PKWARE stream cipher.
class ZipCrypto {
 public:
  explicit ZipCrypto(std::string_view password) {
    // The keys start from their fixed values and are stirred by each password byte in turn.
    for (char c : password) update(static_cast<unsigned char>(c));
  }
  void decrypt(unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      // The keystream byte comes from keys_[2] before the update, and the update takes the
      // decrypted byte, so the bytes must be decrypted strictly in order.
      const std::uint32_t t = (keys_[2] | 2) & 0xFFFF;
      data[i] ^= static_cast<unsigned char>((t * (t ^ 1)) >> 8);
      update(data[i]);
    }
  }

 private:
  static std::uint32_t crc_step(std::uint32_t crc, unsigned char byte) {
    // The CRC-32 table is built once, on the first call, and shared by every instance.
    static const std::array<std::uint32_t, 256> table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
      return t;
    }();
    return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  }
  void update(unsigned char byte) {
    keys_[0] = crc_step(keys_[0], byte);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = crc_step(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }
  std::uint32_t keys_[3] = {305419896u, 591751049u, 878082192u};
};

// WinZip AES: AES in counter mode (little-endian counter from 1) with HMAC-SHA1 over the
// encrypted data.
class WinZipAes {
 public:
  // Derives the keys; fails on an unusable strength, a crypto library failure or (as
  // "Incorrect passphrase") a password whose verifier does not match.
  Result<void> start(std::string_view password, std::uint8_t strength, const unsigned char* salt,
                     const unsigned char* verifier) {
    // Strength 1, 2 or 3 gives 16, 24 or 32 key bytes, so the derived length 2 * key_size + 2 is
    // 34, 50 or 66 bytes. Those bytes are the AES key, then the HMAC key, then the 2-byte
    // verifier, and strength 3 fills the array exactly. The caller must first check that the
    // strength is 1 to 3.
    const std::size_t key_size = 8 * (strength + 1u);
    std::array<unsigned char, 2 * 32 + 2> keys{};
    // Wipe erases the derived keys on every return path, including the error returns.
    struct Wipe {
      std::array<unsigned char, 2 * 32 + 2>& keys;
      ~Wipe() { platform::wipe(keys.data(), keys.size()); }
    } wipe{keys};
    auto derived = platform::pbkdf2_hmac_sha1(password, salt, salt_size(strength), 1000,
                                              keys.data(), 2 * key_size + 2);
    if (!derived) return make_error("AES key derivation failed");
    // A wrong password can match the 2-byte verifier by chance; the authentication code checked
    // after the data catches that case.
    if (std::memcmp(keys.data() + 2 * key_size, verifier, aes_verifier_size) != 0)
      return make_error("Incorrect passphrase");
    auto cipher = platform::AesBlockCipher::create(keys.data(), key_size);
    if (!cipher) return make_error("AES initialisation failed");
    cipher_.emplace(std::move(cipher).value());
    auto mac = platform::HmacSha1::create(keys.data() + key_size, key_size);
    if (!mac) return make_error(mac.error());
    mac_.emplace(std::move(mac).value());
    return {};
  }

  static std::size_t salt_size(std::uint8_t strength) { return 4 * (strength + 1u); }

  Result<void> decrypt(unsigned char* data, std::size_t size) {
    // The MAC covers the encrypted bytes, so it must be fed before they are XORed in place.
    auto fed = mac_->update(data, size);
    if (!fed) return fed;
    for (std::size_t i = 0; i < size; ++i) {
      // Keystream is made 4096 bytes at a time; used_ starts at the buffer's size, so the first
      // call fills it.
      if (used_ == stream_.size()) {
        auto made = refill();
        if (!made) return made;
      }
      data[i] ^= stream_[used_++];
    }
    return {};
  }

  Result<void> verify(const unsigned char* code) {
    // finish ends the MAC, so verify can be called only once, after all the data has been
    // decrypted.
    auto mac = mac_->finish();
    if (!mac) return make_error(mac.error());
    if (!platform::equal_in_constant_time(mac.value().data(), code, aes_mac_size))
      return make_error("ZIP entry authentication code mismatch");
    return {};
  }

 private:
  Result<void> refill() {
    std::array<unsigned char, sizeof stream_> counters{};
    // Each 16-byte counter block takes the incremented counter, so the first block uses 1. The
    // counter goes into its low 8 bytes little-endian, and the zero-initialised array keeps the
    // upper 8 bytes at 0.
    for (std::size_t at = 0; at < counters.size(); at += 16) {
      ++counter_;
      for (int b = 0; b < 8; ++b)
        counters[at + b] = static_cast<unsigned char>(counter_ >> (8 * b));
    }
    if (!cipher_->encrypt_blocks(counters.data(), stream_.data(), counters.size()))
      return make_error("AES decryption failed");
    used_ = 0;
    return {};
  }

  std::optional<platform::AesBlockCipher> cipher_;
  std::optional<platform::HmacSha1> mac_;
  std::array<unsigned char, 4096> stream_{};
  std::size_t used_ = stream_.size();
  std::uint64_t counter_ = 0;
};

// The entry's stored bytes, read from the archive and decrypted on the way.
class EntryInput {
 public:
  // `size` bounds every read to the entry's stored bytes. Each read seeks to position_ first, so
  // other reads of the same stream between calls do no harm.
  EntryInput(std::istream& in, std::int64_t position, std::uint64_t size)
      : in_(in), position_(position), left_(size) {}

  void set_zipcrypto(std::unique_ptr<ZipCrypto> cipher) { zipcrypto_ = std::move(cipher); }
  void set_aes(std::unique_ptr<WinZipAes> cipher) { aes_ = std::move(cipher); }

  // Reads exactly `size` bytes without decrypting them (headers of the encryption).
  Result<void> read_plain(unsigned char* data, std::size_t size) {
    auto got = read_raw(data, size);
    if (!got) return make_error(got.error());
    if (got.value() != size) return make_error("Truncated ZIP entry");
    return {};
  }

  Result<std::size_t> read(unsigned char* data, std::size_t capacity) {
    auto got = read_raw(data, capacity);
    if (!got) return got;
    // read_zip_entry attaches at most one of the two ciphers.
    if (zipcrypto_) zipcrypto_->decrypt(data, got.value());
    if (aes_) {
      auto decrypted = aes_->decrypt(data, got.value());
      if (!decrypted) return make_error(decrypted.error());
    }
    return got;
  }

  // Reads what the decompressor left over, so that the authentication code covers all of it.
  Result<void> drain() {
    // Runs the leftover bytes through read so that AES decryption feeds them into the MAC; the
    // data itself is discarded.
    std::vector<unsigned char> rest(chunk_size);
    for (;;) {
      auto got = read(rest.data(), rest.size());
      if (!got) return make_error(got.error());
      if (got.value() == 0) return {};
    }
  }

  Result<void> verify_aes(const unsigned char* code) { return aes_->verify(code); }
  // Hides the 10-byte authentication code from read and from the decoders. read_zip_entry checked
  // the entry size beforehand, so left_ cannot wrap here.
  void reserve_tail(std::uint64_t size) { left_ -= size; }
  void release_tail(std::uint64_t size) { left_ += size; }

 private:
  Result<std::size_t> read_raw(unsigned char* data, std::size_t capacity) {
    // Returns 0 once the bounded size is used up; Pull takes that as the end of the input.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left_));
    if (count == 0) return std::size_t{0};
    in_.clear();
    in_.seekg(position_);
    in_.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(count));
    const auto got = static_cast<std::size_t>(in_.gcount());
    if (got != count) return make_error("Truncated ZIP entry");
    position_ += static_cast<std::int64_t>(got);
    left_ -= got;
    return got;
  }

  std::istream& in_;
  std::int64_t position_;
  std::uint64_t left_;
  std::unique_ptr<ZipCrypto> zipcrypto_;
  std::unique_ptr<WinZipAes> aes_;
};

// Decompressor input: a buffer over the entry's decrypted bytes.
struct Pull {
  explicit Pull(EntryInput& input) : input(input), buffer(chunk_size) {}
  // Refills the buffer when it is empty; `ended` tells that the input has run out.
  Result<void> fill() {
    // Unread bytes are never overwritten, and once the input has ended it stays ended.
    if (pos < end || ended) return {};
    auto got = input.read(buffer.data(), buffer.size());
    if (!got) return make_error(got.error());
    pos = 0;
    end = got.value();
    ended = end == 0;
    return {};
  }
  EntryInput& input;
  std::vector<unsigned char> buffer;
  std::size_t pos = 0, end = 0;
  bool ended = false;
};

// The checked sink passed in catches data beyond the recorded size.
Result<void> copy_stored(Pull& in, const ByteSink& sink) {
  for (;;) {
    if (auto filled = in.fill(); !filled) return filled;
    if (in.ended) return {};
    if (auto written = sink(in.buffer.data() + in.pos, in.end - in.pos); !written) return written;
    in.pos = in.end;
  }
}

Result<void> decode_deflate64(Pull& in, const ByteSink& sink) {
  // The callback copies at most `capacity` buffered bytes and returns 0 once the input has ended.
  return inflate64(
      [&](unsigned char* data, std::size_t capacity) -> Result<std::size_t> {
        if (auto filled = in.fill(); !filled) return make_error(filled.error());
        const std::size_t n = std::min(capacity, in.end - in.pos);
        std::memcpy(data, in.buffer.data() + in.pos, n);
        in.pos += n;
        return n;
      },
      sink);
}

Result<void> decode_bzip2(Pull& in, const ByteSink& sink) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    return make_error("bzip2 initialisation failed");
  // The guard ends the bzip2 stream on every return.
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&stream, &BZ2_bzDecompressEnd);
  std::vector<unsigned char> out(chunk_size);
  for (;;) {
    if (auto filled = in.fill(); !filled) return filled;
    stream.next_in = reinterpret_cast<char*>(in.buffer.data() + in.pos);
    stream.avail_in = static_cast<unsigned>(in.end - in.pos);
    stream.next_out = reinterpret_cast<char*>(out.data());
    stream.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzDecompress(&stream);
    // Bytes bzip2 did not consume stay in the buffer for the next round.
    in.pos = in.end - stream.avail_in;
    if (rc != BZ_OK && rc != BZ_STREAM_END) return make_error("bzip2 data error");
    const std::size_t produced = out.size() - stream.avail_out;
    if (produced > 0) {
      if (auto written = sink(out.data(), produced); !written) return written;
    }
    if (rc == BZ_STREAM_END) return {};
    // With no input left and no output made, no further progress is possible, so the stream is cut
    // short.
    if (in.ended && produced == 0) return make_error("Truncated bzip2 data");
  }
}

std::string over_memory_limit(const char* what, std::uint64_t needed_mib) {
  return std::string(what) + " data needs " + std::to_string(needed_mib) +
         " MiB of memory to decode, more than the limit of " +
         std::to_string(decoder_memory_limit >> 20) + " MiB";
}

// Runs an initialised liblzma decoder. `expected` stops a stream that has no end marker once
// that much has come out.
Result<void> run_lzma(lzma_stream& stream, Pull& in, const ByteSink& sink,
                      std::optional<std::uint64_t> expected, const char* what) {
  std::vector<unsigned char> out(chunk_size);
  for (;;) {
    // This is checked before filling, so a stream without an end marker stops at exactly the
    // recorded size even when stored bytes remain.
    if (expected && stream.total_out == *expected) return {};
    if (auto filled = in.fill(); !filled) return filled;
    stream.next_in = in.buffer.data() + in.pos;
    stream.avail_in = in.end - in.pos;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    if (expected) {
      // Output is capped at what is still expected. For example, 100 bytes expected with 40
      // already out allows at most 60 bytes.
      stream.avail_out = static_cast<std::size_t>(
          std::min<std::uint64_t>(out.size(), *expected - stream.total_out));
    }
    // LZMA_FINISH once the input is gone lets liblzma report a cut-off stream instead of waiting
    // for more.
    const lzma_ret rc = lzma_code(&stream, in.ended ? LZMA_FINISH : LZMA_RUN);
    in.pos = in.end - stream.avail_in;
    const std::size_t produced = static_cast<std::size_t>(stream.next_out - out.data());
    if (produced > 0) {
      if (auto written = sink(out.data(), produced); !written) return written;
    }
    if (rc == LZMA_STREAM_END) return {};
    if (rc == LZMA_MEMLIMIT_ERROR)
      return make_error(over_memory_limit(what, lzma_memusage(&stream) >> 20));
    if (rc == LZMA_MEM_ERROR) return make_error(std::string(what) + " decoder out of memory");
    // LZMA_BUF_ERROR only means no progress; it counts as truncation only after the input has
    // ended.
    if (rc == LZMA_BUF_ERROR && in.ended)
      return make_error(std::string("Truncated ") + what + " data");
    if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return make_error(std::string(what) + " data error");
    // This stops the loop from spinning when the finished input yields nothing and liblzma still
    // returns LZMA_OK.
    if (in.ended && produced == 0 && in.pos == in.end)
      return make_error(std::string("Truncated ") + what + " data");
  }
}

// ZIP's LZMA: a version (2 bytes), the size of the properties (2 bytes), the properties, then a
// raw LZMA1 stream, with an end marker when general purpose bit 1 is set.
Result<void> decode_lzma(Pull& in, const ByteSink& sink, const ZipEntryInfo& entry) {
  // The header holds a 2-byte version, a 2-byte properties size and the 5 properties bytes.
  unsigned char header[9];
  std::size_t have = 0;
  auto take = [&](std::size_t count) -> Result<void> {
    while (have < count) {
      if (auto filled = in.fill(); !filled) return filled;
      if (in.ended) return make_error("Truncated LZMA data");
      const std::size_t n = std::min(count - have, in.end - in.pos);
      std::memcpy(header + have, in.buffer.data() + in.pos, n);
      in.pos += n;
      have += n;
    }
    return {};
  };
  if (auto got = take(4); !got) return got;
  // Only a properties size of 5 is accepted, which is what the 9-byte header holds.
  if (le16(header + 2) != 5) return make_error("LZMA data error: unsupported properties");
  if (auto got = take(9); !got) return got;

  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, header + 4, 5) != LZMA_OK)
    return make_error("LZMA data error: invalid properties");
  // lzma_properties_decode allocated the options; this guard frees them on every return.
  std::unique_ptr<void, void (*)(void*)> options(filters[0].options, &std::free);
  // The output stops at the recorded size, so no match reaches further back than that: a
  // dictionary larger than the entry would only cost memory.
  auto* lzma_options = static_cast<lzma_options_lzma*>(filters[0].options);
  // The dictionary shrinks to the entry's size, but never below liblzma's minimum. For example, a
  // header asking for 64 MiB on a 1 MiB entry gets a 1 MiB dictionary.
  lzma_options->dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      lzma_options->dict_size,
      std::max<std::uint64_t>(entry.uncompressed_size, LZMA_DICT_SIZE_MIN)));
  // Only a large entry gets here. For example, 256 MiB asked for on a 1 GiB entry fails, reporting
  // 256 MiB rounded up.
  if (lzma_options->dict_size > decoder_memory_limit) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    return make_error(over_memory_limit("LZMA", (lzma_options->dict_size + mib - 1) / mib));
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
    return make_error("LZMA decoder initialisation failed");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&stream, &lzma_end);
  // With general purpose bit 1 set, decoding runs to the end marker; otherwise it stops at
  // uncompressed_size.
  const bool end_marker = (entry.flags & 0x0002) != 0;
  return run_lzma(stream, in, sink,
                  end_marker ? std::nullopt : std::optional(entry.uncompressed_size), "LZMA");
}

Result<void> decode_xz(Pull& in, const ByteSink& sink) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // The limit allows the dictionary maximum plus liblzma's own state; flags 0 decode a single
  // stream.
  if (lzma_stream_decoder(&stream, decoder_memory_limit + lzma_state_allowance, 0) != LZMA_OK)
    return make_error("XZ decoder initialisation failed");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&stream, &lzma_end);
  return run_lzma(stream, in, sink, std::nullopt, "XZ");
}

Result<void> decode_zstd(Pull& in, const ByteSink& sink) {
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                       &ZSTD_freeDStream);
  if (!stream || ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax,
                                                     zstd_window_log_limit)))
    return make_error("Zstandard decoder initialisation failed");
  std::vector<unsigned char> out(chunk_size);
  // pending starts nonzero, so an empty input is reported as truncated.
  std::size_t pending = 1;  // 0 once a frame has ended and no input is left in it
  for (;;) {
    if (auto filled = in.fill(); !filled) return filled;
    if (in.ended) {
      // A nonzero pending at the end of input means the last frame is incomplete.
      if (pending != 0) return make_error("Truncated Zstandard data");
      return {};
    }
    ZSTD_inBuffer input{in.buffer.data(), in.end, in.pos};
    do {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      pending = ZSTD_decompressStream(stream.get(), &output, &input);
      if (ZSTD_isError(pending))
        return make_error(std::string("Zstandard data error: ") + ZSTD_getErrorName(pending));
      if (output.pos > 0) {
        if (auto written = sink(out.data(), output.pos); !written) return written;
      }
      // A full output buffer may leave decoded data inside the decoder, so the loop calls again
      // with the same input.
      if (output.pos < output.size) break;  // everything decodable from this input is out
    } while (true);
    // Writes the consumed position back so that Pull refills only after its buffer is used up.
    in.pos = input.pos;
  }
}

}  // namespace

bool is_encrypted(const ZipEntryInfo& entry) {
  // General purpose bit 0 marks an encrypted entry.
  return (entry.flags & 0x0001) != 0;
}

std::uint16_t compression_method(const ZipEntryInfo& entry) {
  // Method 99 with an AES field yields the method under the encryption; 99 without one stays 99,
  // and read_zip_entry rejects it as unsupported.
  return entry.method == method_aes && entry.aes_version != 0 ? entry.aes_method : entry.method;
}

bool needs_own_reader(const ZipEntryInfo& entry) {
  // Returns true for every Deflate64 entry and for encrypted bzip2, LZMA, XZ and Zstandard
  // entries; stored entries and other unencrypted ones give false.
  const std::uint16_t method = compression_method(entry);
  if (method == method_deflate64) return true;
  if (!is_encrypted(entry)) return false;
  return method == method_bzip2 || method == method_lzma || method == method_xz ||
         method == method_zstd || method == method_zstd_old;
}

Result<void> read_zip_entry(std::istream& archive, const ZipEntryInfo& entry,
                            const std::optional<std::string>& password, const ByteSink& sink) {
  const std::uint16_t method = compression_method(entry);
  if (method != method_stored && method != method_deflate64 && method != method_bzip2 &&
      method != method_lzma && method != method_xz && method != method_zstd &&
      method != method_zstd_old)
    return make_error("Unsupported ZIP compression method (" + std::to_string(method) + ")");

  // The local header and its two variable fields (at most 64 KiB each) must lie within the
  // range of stream offsets, so that the data's position below cannot overflow.
  constexpr std::int64_t local_header_max = 30 + 2 * 0xFFFF;
  unsigned char local[30];
  // Limiting the offset to INT64_MAX minus the largest local header keeps data_start from
  // overflowing.
  const bool placed =
      entry.local_header_offset >= 0 &&
      entry.local_header_offset <= std::numeric_limits<std::int64_t>::max() - local_header_max;
  if (placed) {
    archive.clear();
    archive.seekg(entry.local_header_offset);
    archive.read(reinterpret_cast<char*>(local), sizeof local);
  }
  if (!placed || archive.gcount() != sizeof local || std::memcmp(local, "PK\x03\x04", 4) != 0)
    return make_error("Damaged ZIP entry: no local file header");
  // The name and extra lengths come from the local header, not from the central directory, because
  // the data follows the local header's own fields.
  const std::int64_t data_start =
      entry.local_header_offset + 30 + le16(local + 26) + le16(local + 28);
  EntryInput input(archive, data_start, entry.compressed_size);

  // An encrypted entry without method 99 and an AES field is treated as ZipCrypto.
  const bool aes = is_encrypted(entry) && entry.method == method_aes && entry.aes_version != 0;
  if (is_encrypted(entry)) {
    if (!password) return make_error("Passphrase required for this entry");
    if (aes) {
      // This range check is the precondition WinZipAes::start needs for its key array.
      if (entry.aes_strength < 1 || entry.aes_strength > 3)
        return make_error("Unsupported AES encryption strength");
      const std::size_t salt_size = WinZipAes::salt_size(entry.aes_strength);
      // The smallest valid size is salt plus verifier plus code; for strength 3 that is 16 + 2 +
      // 10 = 28 bytes.
      if (entry.compressed_size < salt_size + aes_verifier_size + aes_mac_size)
        return make_error("Truncated ZIP entry");
      // 18 bytes holds the largest salt (16) and the verifier.
      unsigned char head[16 + aes_verifier_size];
      if (auto got = input.read_plain(head, salt_size + aes_verifier_size); !got) return got;
      auto cipher = std::make_unique<WinZipAes>();
      if (auto started = cipher->start(*password, entry.aes_strength, head, head + salt_size);
          !started)
        return started;
      input.set_aes(std::move(cipher));
      input.reserve_tail(aes_mac_size);
    } else {
      unsigned char head[zipcrypto_header_size];
      if (auto got = input.read_plain(head, sizeof head); !got) return got;
      auto cipher = std::make_unique<ZipCrypto>(*password);
      cipher->decrypt(head, sizeof head);
      // The last header byte repeats the CRC's high byte, or the time's when the CRC follows
      // the data.
      const unsigned char check = (entry.flags & 0x0008) ? local[11] : entry.crc32 >> 24;
      if (head[11] != check) return make_error("Incorrect passphrase");
      input.set_zipcrypto(std::move(cipher));
    }
  }

  std::uint64_t written = 0;
  std::uint32_t crc = 0;
  const ByteSink checked = [&](const unsigned char* data, std::size_t size) -> Result<void> {
    // The check comes before written grows, so written never exceeds uncompressed_size and the
    // subtraction cannot wrap.
    if (size > entry.uncompressed_size - written)
      return make_error("ZIP entry size mismatch: more data than recorded");
    written += size;
    for (std::size_t at = 0; at < size;) {
      // zlib's crc32 takes a uInt length, so large writes are fed in parts of at most 1 GiB.
      const auto part = static_cast<uInt>(std::min<std::size_t>(size - at, 1u << 30));
      crc = static_cast<std::uint32_t>(::crc32(crc, data + at, part));
      at += part;
    }
    return sink(data, size);
  };

  Pull pull(input);
  Result<void> decoded;
  switch (method) {
    case method_stored:
      decoded = copy_stored(pull, checked);
      break;
    case method_deflate64:
      decoded = decode_deflate64(pull, checked);
      break;
    case method_bzip2:
      decoded = decode_bzip2(pull, checked);
      break;
    case method_lzma:
      decoded = decode_lzma(pull, checked, entry);
      break;
    case method_xz:
      decoded = decode_xz(pull, checked);
      break;
    // Only the two Zstandard methods reach this branch, because the list above admits nothing
    // else.
    default:
      decoded = decode_zstd(pull, checked);
      break;
  }
  // Returns the MAC mismatch when the authentication code fails. If the code checks out, or cannot
  // be read, the decoding error is returned as it stands.
  if (!decoded) {
    // Damage in an AES entry shows up as a decompression error first; the authentication code
    // names the real cause.
    if (aes && input.drain().ok()) {
      input.release_tail(aes_mac_size);
      unsigned char code[aes_mac_size];
      if (input.read_plain(code, sizeof code).ok()) {
        if (auto verified = input.verify_aes(code); !verified) return verified;
      }
    }
    return decoded;
  }

  if (aes) {
    // Leftover ciphertext must pass through the MAC before the code is read plain, past the
    // decryption.
    if (auto drained = input.drain(); !drained) return drained;
    input.release_tail(aes_mac_size);
    unsigned char code[aes_mac_size];
    if (auto got = input.read_plain(code, sizeof code); !got) return got;
    if (auto verified = input.verify_aes(code); !verified) return verified;
  }
  // Data beyond the recorded size already failed in the checked sink; this catches data that falls
  // short.
  if (written != entry.uncompressed_size)
    return make_error("ZIP entry size mismatch: less data than recorded");
  // AE-2 entries store no CRC-32, so only the authentication code vouches for them.
  if (!(aes && entry.aes_version == 2) && crc != entry.crc32)
    return make_error("ZIP entry CRC-32 mismatch");
  return {};
}

}  // namespace deskforge

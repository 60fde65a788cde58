/*
 * Parses the two OpenSSL encodings for P-256 without a crypto library. A PEM public key is cut out
 * between its markers, base64-decoded and checked to be the fixed SubjectPublicKeyInfo prefix
 * followed by a 65-byte uncompressed point. A DER signature is checked to be one short-form
 * SEQUENCE of two INTEGERs, which read_integer turns into 32 big-endian bytes each. p256_key_info
 * does the reverse of the PEM path for DER output. Any input that is off the exact expected shape
 * is refused, not repaired.
 */
#include "platform/ecdsa_encoding.h"

#include <algorithm>
#include <cstddef>

namespace deskforge::platform {

namespace {

constexpr std::string_view pem_begin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view pem_end = "-----END PUBLIC KEY-----";

// Maps a character of the standard base64 alphabet to its 6-bit value, and anything else (such as
// '-' or '_') to -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding; line breaks and blanks between the characters are skipped.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  // Only the low `bits` bits of buffer are still to be output; the bits above them were already
  // written or are masked off.
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  std::size_t characters = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    ++characters;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = base64_value(c);
    // A data character after '=' is refused, since padding may only end the text.
    if (value < 0 || padding > 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Example "TWE=": T(19) and W(22) give 12 bits, 'M' is written and 4 bits stay; E(4) brings
      // 10 bits, 'a' is written and 2 stay; '=' only counts as padding.
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // The count includes the '=' signs, so "TWE=" (4 characters) passes and "TWE" (3) is refused.
  if (characters % 4 != 0 || padding > 2) return std::nullopt;
  return out;
}

// One DER INTEGER at `at` of `der` as a 32-byte big-endian number; `at` moves past it.
bool read_integer(std::string_view der, std::size_t& at, unsigned char* out) {
  // The tag byte and a one-byte length must both fit; only short-form lengths are read, so the
  // length byte is the length itself.
  if (at + 2 > der.size() || static_cast<unsigned char>(der[at]) != 0x02) return false;
  const std::size_t length = static_cast<unsigned char>(der[at + 1]);
  at += 2;
  // 33 bytes allows a 32-byte value plus the zero byte that keeps a high first bit from reading as
  // a sign.
  if (length == 0 || length > 33 || at + length > der.size()) return false;
  std::string_view value = der.substr(at, length);
  at += length;
  const auto first = static_cast<unsigned char>(value[0]);
  if (first & 0x80) return false;  // negative
  if (first == 0) {
    // A leading zero only where the next byte would read as a sign.
    if (value.size() == 1 || !(static_cast<unsigned char>(value[1]) & 0x80)) return false;
    value.remove_prefix(1);
  }
  if (value.size() > 32) return false;
  std::fill(out, out + 32, 0);
  // The value is right-aligned, so a 31-byte r gets one zero byte in front.
  std::copy(value.begin(), value.end(), out + (32 - value.size()));
  // A zero value is refused, since r and s must be positive.
  return std::any_of(out, out + 32, [](unsigned char b) { return b != 0; });
}

}  // namespace

Result<P256PublicPoint> p256_public_point_from_pem(std::string_view pem) {
  const auto begin = pem.find(pem_begin);
  const auto end = begin == std::string_view::npos ? begin : pem.find(pem_end, begin);
  // A second BEGIN marker anywhere after the first is refused, so exactly one key block is
  // accepted.
  if (end == std::string_view::npos || pem.find(pem_begin, begin + 1) != std::string_view::npos)
    return make_error(
        "not one PEM public key (-----BEGIN PUBLIC KEY----- … -----END PUBLIC "
        "KEY-----)");
  const auto body = pem.substr(begin + pem_begin.size(), end - begin - pem_begin.size());
  const auto der = base64_decode(body);
  if (!der) return make_error("the PEM public key's base64 does not decode");
  // The DER must be exactly the fixed prefix plus 65 bytes, with the point starting 0x04; another
  // curve or algorithm, a compressed point or extra bytes all fail here.
  if (der->size() != p256_key_info_prefix.size() + 65 ||
      !std::equal(p256_key_info_prefix.begin(), p256_key_info_prefix.end(), der->begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) ||
      static_cast<unsigned char>((*der)[p256_key_info_prefix.size()]) != 0x04)
    return make_error("not an ECDSA P-256 public key (openssl ec -pubout, uncompressed point)");
  P256PublicPoint point{};
  std::copy(der->begin() + p256_key_info_prefix.size(), der->end(), point.begin());
  return point;
}

std::string p256_key_info(const P256PublicPoint& point) {
  std::string der(p256_key_info_prefix.begin(), p256_key_info_prefix.end());
  der.append(point.begin(), point.end());
  return der;
}

std::optional<P256RawSignature> p256_signature_from_der(std::string_view der) {
  // The SEQUENCE of two INTEGERs of at most 33 bytes each is shorter than 128 bytes: its
  // length has the short form.
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return std::nullopt;
  const std::size_t length = static_cast<unsigned char>(der[1]);
  // The declared length must cover everything after the two header bytes; long-form lengths and
  // trailing data are refused.
  if (length >= 0x80 || length + 2 != der.size()) return std::nullopt;
  P256RawSignature raw{};
  std::size_t at = 2;
  // r fills the first 32 bytes and s the last 32; bytes left after s fail the at check.
  if (!read_integer(der, at, raw.data()) || !read_integer(der, at, raw.data() + 32) ||
      at != der.size())
    return std::nullopt;
  return raw;
}

}  // namespace deskforge::platform

// Known-answer vectors for the crypto primitives, so that both back ends (OpenSSL here, the
// Windows crypto API under Wine) are checked against the same published values.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace deskforge::platform {
namespace {

// The text's bytes as they stand, with no terminator added.
std::vector<unsigned char> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Reads two hex digits per byte. A trailing odd digit is ignored because the loop requires i + 1 <
// size; for example, "0a1" gives {0x0a}.
std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Lowercase hex with the high nibble first: 0xa5 gives 'a' from 0xa5 >> 4 = 10 and '5' from 0xa5 &
// 15 = 5. It works on any container of bytes.
template <typename Bytes>
std::string to_hex(const Bytes& data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The text is fed in three pieces: 5 bytes, an empty piece, then the rest. The digest must not
// depend on how the input is split across update calls.
TEST(Crypto, Sha256InPiecesEqualsTheWhole) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 sha;
  sha.update(text.data(), 5);
  sha.update(text.data() + 5, 0);
  sha.update(text.data() + 5, text.size() - 5);
  EXPECT_EQ(to_hex(sha.finish()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, HmacSha1MatchesPublishedVectors) {
  struct Case {
    std::vector<unsigned char> key;
    std::string data;
    std::string code;
  };
  const Case cases[] = {
      {std::vector<unsigned char>(20, 0x0b), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes_of("Jefe"), "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // A key longer than the hash's block is hashed first.
      {std::vector<unsigned char>(80, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  // Each message is split after its third byte to check that incremental updates give the same
  // code as a single pass.
  for (const auto& c : cases) {
    auto mac = HmacSha1::create(c.key.data(), c.key.size());
    ASSERT_TRUE(mac) << mac.error();
    const auto* data = reinterpret_cast<const unsigned char*>(c.data.data());
    ASSERT_TRUE(mac.value().update(data, 3));
    ASSERT_TRUE(mac.value().update(data + 3, c.data.size() - 3));
    auto code = mac.value().finish();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(to_hex(code.value()), c.code) << c.data;
  }
}

TEST(Crypto, Pbkdf2HmacSha1MatchesPublishedVectors) {
  struct Case {
    std::string password;
    std::string salt;
    unsigned iterations;
    std::string key;
  };
  const Case cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      // Longer than one hash: the blocks are numbered.
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
  };
  for (const auto& c : cases) {
    // The output length is half the hex length. The last case's 50 digits ask for 25 bytes, more
    // than one 20-byte SHA-1 output.
    std::vector<unsigned char> key(c.key.size() / 2);
    auto salt = bytes_of(c.salt);
    auto derived = pbkdf2_hmac_sha1(c.password, salt.data(), salt.size(), c.iterations, key.data(),
                                    key.size());
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_EQ(to_hex(key), c.key) << c.password << " × " << c.iterations;
  }
  // An empty password is a valid input (an archive may be encrypted with one).
  std::vector<unsigned char> key(20);
  auto salt = bytes_of("salt");
  // A 20-byte key from an empty password must be derived without error.
  ASSERT_TRUE(pbkdf2_hmac_sha1("", salt.data(), salt.size(), 1000, key.data(), key.size()));
  EXPECT_EQ(to_hex(key), "ea0add357d61a71039c093d7841509873e2a5285");
}

TEST(Crypto, AesEncryptsEveryBlockOnItsOwn) {
  const auto plain = from_hex("00112233445566778899aabbccddeeff");
  struct Case {
    std::string key;
    std::string cipher;
  };
  // The keys are 16, 24 and 32 bytes long, covering the three AES key sizes.
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    const auto key = from_hex(c.key);
    auto aes = AesBlockCipher::create(key.data(), key.size());
    ASSERT_TRUE(aes) << aes.error();
    // Two equal blocks give two equal results: no chaining between blocks.
    std::vector<unsigned char> in = plain;
    in.insert(in.end(), plain.begin(), plain.end());
    std::vector<unsigned char> out(in.size());
    // The length passed is a byte count, here 32, which is two blocks.
    ASSERT_TRUE(aes.value().encrypt_blocks(in.data(), out.data(), in.size()));
    EXPECT_EQ(to_hex(out), c.cipher + c.cipher) << key.size() << "-byte key";
    // Calls are independent too.
    ASSERT_TRUE(aes.value().encrypt_blocks(in.data(), out.data(), 16));
    EXPECT_EQ(to_hex(std::vector<unsigned char>(out.begin(), out.begin() + 16)), c.cipher);
  }
  // 20 bytes is not an AES key length, so create fails.
  const std::vector<unsigned char> odd_key(20, 1);
  EXPECT_FALSE(AesBlockCipher::create(odd_key.data(), odd_key.size()));
  const auto key = from_hex("000102030405060708090a0b0c0d0e0f");
  auto aes = AesBlockCipher::create(key.data(), key.size());
  ASSERT_TRUE(aes);
  std::vector<unsigned char> out(16);
  // 15 bytes is not a whole number of 16-byte blocks, so the call is refused.
  EXPECT_FALSE(aes.value().encrypt_blocks(plain.data(), out.data(), 15));
}

// A P-256 key pair made with `openssl ecparam -name prime256v1 -genkey`, its public key as
// `openssl ec -pubout` writes it, and signatures `openssl dgst -sha256 -sign` made with it.
constexpr std::string_view signing_key_pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwEVZ0qxlrTnS5fdGyctZkb84eUb8\n"
    "bQkyZtzttCXlWLPtDHtc0d5/wITqZaV68+LX9aD1cRqXjinkZnZAAaEgPA==\n"
    "-----END PUBLIC KEY-----\n";
// A second P-256 key, under which the signature made with the first must not verify.
constexpr std::string_view other_key_pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeto1d5mKFP8SPEUyVkX9umnm7cg3\n"
    "U0+c6h3vu3ANKWZjDr+ijkQF4OXj58eeEADVs/Fs3VGlWxFpHF+m6Luafw==\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view signed_text = "The catalogue signed for the tests.\n";
// r has a leading zero byte (33 bytes), s 32.
constexpr std::string_view signature_hex =
    "3045022100e81857a37502e435858c6010f96d9c1a70cc1474cf172b04f750bf038f69a3b8022006343beae6575d"
    "bfdb91254831cdd89a63fbf82996fe80fdc5892b7717459ac1";
// Over "message 703\n": r is 31 bytes long, so r‖s needs it padded.
constexpr std::string_view short_r_text = "message 703\n";
constexpr std::string_view short_r_signature_hex =
    "3043021f4762f2f3aa411df73d3a859187a4b7d3e13bd491c3c2c08f8bf0cf0009a04c02202572cea3611a5b98"
    "3bdc63fd291794d0a86f7da43477cd24ee6077d6f8285341";

// The bytes as a string, so a DER signature can be sliced and concatenated like text.
std::string text_of(const std::vector<unsigned char>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(Crypto, VerifiesP256SignaturesAsOpensslMakesThem) {
  const auto signature = text_of(from_hex(signature_hex));
  std::string changed_text(signed_text);
  // Flips the lowest bit of the fifth character of the signed text.
  changed_text[4] ^= 1;
  std::string changed_signature = signature;
  // Offset 10 lies inside r's value bytes, which start at offset 5 after the two headers and r's
  // leading zero.
  changed_signature[10] ^= 1;
  // The same r with a needless leading zero: valid BER, not DER.
  std::string padded = text_of(from_hex("3046022200"));
  // The original starts 30 45 02 21 00. The new prefix raises the sequence length to 0x46 and r's
  // length to 0x22, adding one more zero before the same 32 bytes and s.
  padded += signature.substr(5);
  struct Case {
    const char* what;
    std::string_view key;
    std::string text;
    std::string signature;
    bool valid;
  };
  // In the last case, offset 5 holds the 32 bytes of r after its zero, and offset 39 holds s after
  // its 02 20 header. The raw 64-byte form must be refused.
  const Case cases[] = {
      {"good", signing_key_pem, std::string(signed_text), signature, true},
      {"r shorter than 32 bytes", signing_key_pem, std::string(short_r_text),
       text_of(from_hex(short_r_signature_hex)), true},
      {"another key", other_key_pem, std::string(signed_text), signature, false},
      {"a byte of the text changed", signing_key_pem, changed_text, signature, false},
      {"a byte of the signature changed", signing_key_pem, std::string(signed_text),
       changed_signature, false},
      {"a byte after the signature", signing_key_pem, std::string(signed_text), signature + "x",
       false},
      {"not strict DER", signing_key_pem, std::string(signed_text), padded, false},
      {"empty signature", signing_key_pem, std::string(signed_text), "", false},
      {"r ‖ s instead of DER", signing_key_pem, std::string(signed_text),
       signature.substr(5, 32) + signature.substr(39, 32), false},
  };
  for (const auto& c : cases) {
    auto key = p256_public_point_from_pem(c.key);
    ASSERT_TRUE(key) << key.error();
    auto verdict = verify_p256_sha256(key.value(), c.text, c.signature);
    // A bad signature is an ok verdict whose value is false, not an error, so this assertion holds
    // for every case.
    ASSERT_TRUE(verdict) << c.what << ": " << verdict.error();
    EXPECT_EQ(verdict.value(), c.valid) << c.what;
  }
}

TEST(Crypto, ReadsOnlyP256PublicKeysFromPem) {
  // Text before and after the PEM block is ignored.
  EXPECT_TRUE(p256_public_point_from_pem("a comment\n" + std::string(signing_key_pem) + "more\n"));
  // CRLF line ends and a missing final newline are both accepted.
  EXPECT_TRUE(p256_public_point_from_pem(
      "-----BEGIN PUBLIC "
      "KEY-----\r\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwEVZ0qxlrTnS5fdGyctZkb84eUb8"
      "bQkyZtzttCXlWLPtDHtc0d5/wITqZaV68+LX9aD1cRqXjinkZnZAAaEgPA==\r\n-----END PUBLIC KEY-----"));
  const std::string_view refused[] = {
      "",
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwEVZ0qxlrTnS5fdGyctZkb84eUb8",
      // Ed25519 and P-384 keys.
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAV4MNXo42sAPKQiUOgI9rDh69xRH7TI6azsk3ZIN0JPo=\n"
      "-----END PUBLIC KEY-----\n",
      "-----BEGIN PUBLIC KEY-----\n"
      "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE7+u034LBJxYUos1z/oZS1YUp49umdVl3\n"
      "bhS/lOWJ81QT5R3KkstvsG4DEZzDEoJuiDAxtQbLwypqClYTiZXMHIS0f5CK/OsI\n"
      "kDr5b0SAExLqUa2wUQa0als43kVYdi//\n-----END PUBLIC KEY-----\n",
      // Base64 that does not decode.
      "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0C*QYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----",
      // Two keys in one text.
      "-----BEGIN PUBLIC KEY-----\nA\n-----END PUBLIC KEY-----\n-----BEGIN PUBLIC KEY-----\n",
  };
  // Refused: empty input, base64 with no armour, other key types, undecodable base64, and a second
  // BEGIN marker.
  for (const auto& pem : refused) EXPECT_FALSE(p256_public_point_from_pem(pem)) << pem;
}

TEST(Crypto, EqualInConstantTimeComparesEveryByte) {
  const auto a = from_hex("00112233445566778899");
  auto b = a;
  EXPECT_TRUE(equal_in_constant_time(a.data(), b.data(), a.size()));
  b.back() ^= 1;
  EXPECT_FALSE(equal_in_constant_time(a.data(), b.data(), a.size()));
  // With a length one byte shorter, the changed last byte is not compared, so the buffers count as
  // equal.
  EXPECT_TRUE(equal_in_constant_time(a.data(), b.data(), a.size() - 1));
}

}  // namespace
}  // namespace deskforge::platform

// Known-answer vectors for the crypto primitives, so that both back ends (OpenSSL here, the
// Windows crypto API under Wine) are checked against the same published values.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace deskforge::platform {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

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
      {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      // Longer than one hash: the blocks are numbered.
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
  };
  for (const auto& c : cases) {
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
  ASSERT_TRUE(pbkdf2_hmac_sha1("", salt.data(), salt.size(), 1000, key.data(), key.size()));
  EXPECT_EQ(to_hex(key), "ea0add357d61a71039c093d7841509873e2a5285");
}

TEST(Crypto, AesEncryptsEveryBlockOnItsOwn) {
  const auto plain = from_hex("00112233445566778899aabbccddeeff");
  struct Case {
    std::string key;
    std::string cipher;
  };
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
    ASSERT_TRUE(aes.value().encrypt_blocks(in.data(), out.data(), in.size()));
    EXPECT_EQ(to_hex(out), c.cipher + c.cipher) << key.size() << "-byte key";
    // Calls are independent too.
    ASSERT_TRUE(aes.value().encrypt_blocks(in.data(), out.data(), 16));
    EXPECT_EQ(to_hex(std::vector<unsigned char>(out.begin(), out.begin() + 16)), c.cipher);
  }
  const std::vector<unsigned char> odd_key(20, 1);
  EXPECT_FALSE(AesBlockCipher::create(odd_key.data(), odd_key.size()));
  const auto key = from_hex("000102030405060708090a0b0c0d0e0f");
  auto aes = AesBlockCipher::create(key.data(), key.size());
  ASSERT_TRUE(aes);
  std::vector<unsigned char> out(16);
  EXPECT_FALSE(aes.value().encrypt_blocks(plain.data(), out.data(), 15));
}

TEST(Crypto, EqualInConstantTimeComparesEveryByte) {
  const auto a = from_hex("00112233445566778899");
  auto b = a;
  EXPECT_TRUE(equal_in_constant_time(a.data(), b.data(), a.size()));
  b.back() ^= 1;
  EXPECT_FALSE(equal_in_constant_time(a.data(), b.data(), a.size()));
  EXPECT_TRUE(equal_in_constant_time(a.data(), b.data(), a.size() - 1));
}

}  // namespace
}  // namespace deskforge::platform

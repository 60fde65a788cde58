/*
 * Implements the primitives declared in crypto.h over OpenSSL's EVP interfaces. Each class keeps
 * its OpenSSL context in a State struct held by unique_ptr with the matching free function, so
 * moving an object hands the context over and destroying it releases the context. HmacSha1 and
 * AesBlockCipher are made only through create, which returns an error instead of an object when
 * setup fails. Sha256 is constructed directly and reports nothing.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <climits>

#include "platform/crypto.h"

namespace deskforge::platform {

struct Sha256::State {
  // The digest context is allocated when the State is built, before the constructor selects
  // SHA-256 on it.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(state_->context.get(), data, size);
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> sum{};
  unsigned length = 0;
  EVP_DigestFinal_ex(state_->context.get(), sum.data(), &length);
  return sum;
}

struct HmacSha1::State {
  // Both start empty and are filled by create; the fetched algorithm is kept beside the context
  // and released with it.
  std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> mac{nullptr, EVP_MAC_free};
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> context{nullptr, EVP_MAC_CTX_free};
};

HmacSha1::HmacSha1(std::unique_ptr<State> state) : state_(std::move(state)) {}
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;
HmacSha1::~HmacSha1() = default;

Result<HmacSha1> HmacSha1::create(const unsigned char* key, std::size_t key_size) {
  auto state = std::make_unique<State>();
  // A null library context and null properties fetch HMAC from OpenSSL's default library context.
  state->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // The context is made only when the fetch worked, so a failed fetch leaves it null and the check
  // below reports both failures the same way.
  if (state->mac) state->context.reset(EVP_MAC_CTX_new(state->mac.get()));
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const pointer. The size
  // 0 passed with it lets OpenSSL measure the string itself.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  if (!state->context || EVP_MAC_init(state->context.get(), key, key_size, params) != 1)
    return make_error("HMAC initialisation failed");
  return HmacSha1(std::move(state));
}

Result<void> HmacSha1::update(const unsigned char* data, std::size_t size) {
  if (EVP_MAC_update(state_->context.get(), data, size) != 1) return make_error("HMAC failed");
  return {};
}

Result<std::array<unsigned char, 20>> HmacSha1::finish() {
  std::array<unsigned char, 20> code{};
  std::size_t length = 0;
  // Besides the call's result, the length must be exactly 20, the SHA-1 output size, before the
  // code is returned.
  if (EVP_MAC_final(state_->context.get(), code.data(), &length, code.size()) != 1 ||
      length != code.size())
    return make_error("HMAC failed");
  return code;
}

struct AesBlockCipher::State {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context{EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free};
};

AesBlockCipher::AesBlockCipher(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesBlockCipher::AesBlockCipher(AesBlockCipher&&) noexcept = default;
AesBlockCipher& AesBlockCipher::operator=(AesBlockCipher&&) noexcept = default;
AesBlockCipher::~AesBlockCipher() = default;

Result<AesBlockCipher> AesBlockCipher::create(const unsigned char* key, std::size_t key_size) {
  // The key length picks the cipher: 16 bytes gives AES-128, 24 gives AES-192, 32 gives AES-256.
  // Any other length gets no cipher and fails below.
  const EVP_CIPHER* cipher = key_size == 16   ? EVP_aes_128_ecb()
                             : key_size == 24 ? EVP_aes_192_ecb()
                             : key_size == 32 ? EVP_aes_256_ecb()
                                              : nullptr;
  if (!cipher) return make_error("AES key of unsupported size");
  auto state = std::make_unique<State>();
  if (!state->context ||
      EVP_EncryptInit_ex(state->context.get(), cipher, nullptr, key, nullptr) != 1)
    return make_error("AES initialisation failed");
  // With padding off, each update turns whole blocks into the same number of output bytes and
  // holds nothing back for a final call.
  EVP_CIPHER_CTX_set_padding(state->context.get(), 0);
  return AesBlockCipher(std::move(state));
}

Result<void> AesBlockCipher::encrypt_blocks(const unsigned char* in, unsigned char* out,
                                            std::size_t size) {
  int written = 0;
  // EVP takes an int length, so sizes above INT_MAX are refused before the cast. The output count
  // must match the input, for example 4096 bytes in and 4096 out.
  if (size % 16 != 0 || size > INT_MAX ||
      EVP_EncryptUpdate(state_->context.get(), out, &written, in, static_cast<int>(size)) != 1 ||
      written != static_cast<int>(size))
    return make_error("AES encryption failed");
  return {};
}

Result<void> pbkdf2_hmac_sha1(std::string_view password, const unsigned char* salt,
                              std::size_t salt_size, unsigned iterations, unsigned char* out,
                              std::size_t out_size) {
  // Each length and the iteration count is checked against INT_MAX before being cast to the int
  // the OpenSSL call takes.
  if (password.size() > INT_MAX || salt_size > INT_MAX || iterations > INT_MAX ||
      out_size > INT_MAX ||
      PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(salt_size), static_cast<int>(iterations),
                             static_cast<int>(out_size), out) != 1)
    return make_error("Key derivation failed");
  return {};
}

Result<bool> verify_p256_sha256(const P256PublicPoint& key, std::string_view data,
                                std::string_view der_signature) {
  // A signature that is not strict DER counts as invalid, so it returns false, not an error.
  if (!p256_signature_from_der(der_signature)) return false;
  const std::string info = p256_key_info(key);
  const auto* start = reinterpret_cast<const unsigned char*>(info.data());
  // d2i_PUBKEY reads the bytes as a DER SubjectPublicKeyInfo and moves `start` past what it read.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      d2i_PUBKEY(nullptr, &start, static_cast<long>(info.size())), EVP_PKEY_free);
  // A point that is not on the curve does not load: no signature is valid for it.
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
    return make_error("Signature verification could not start");
  const int verdict = EVP_DigestVerify(
      context.get(), reinterpret_cast<const unsigned char*>(der_signature.data()),
      der_signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Any result other than 1 becomes false.
  return verdict == 1;
}

bool equal_in_constant_time(const unsigned char* a, const unsigned char* b, std::size_t size) {
  // CRYPTO_memcmp returns 0 only when all `size` bytes match.
  return CRYPTO_memcmp(a, b, size) == 0;
}

void wipe(void* data, std::size_t size) {
  OPENSSL_cleanse(data, size);
}

}  // namespace deskforge::platform

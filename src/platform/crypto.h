// The few cryptographic primitives the program needs, through the system's crypto library: the
// Windows crypto API (BCrypt) there, OpenSSL elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/ecdsa_encoding.h"

namespace deskforge::platform {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything passed to update(); call once.
  std::array<unsigned char, 32> finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Incremental HMAC-SHA1.
class HmacSha1 {
 public:
  static Result<HmacSha1> create(const unsigned char* key, std::size_t key_size);
  HmacSha1(HmacSha1&&) noexcept;
  HmacSha1& operator=(HmacSha1&&) noexcept;
  ~HmacSha1();

  Result<void> update(const unsigned char* data, std::size_t size);
  // The code of everything passed to update(); call once.
  Result<std::array<unsigned char, 20>> finish();

  struct State;

 private:
  explicit HmacSha1(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// AES with a 16-, 24- or 32-byte key applied to independent 16-byte blocks (ECB), the building
// block of counter mode.
class AesBlockCipher {
 public:
  static Result<AesBlockCipher> create(const unsigned char* key, std::size_t key_size);
  AesBlockCipher(AesBlockCipher&&) noexcept;
  AesBlockCipher& operator=(AesBlockCipher&&) noexcept;
  ~AesBlockCipher();

  // Encrypts `size` bytes (a multiple of 16) from `in` to `out`.
  Result<void> encrypt_blocks(const unsigned char* in, unsigned char* out, std::size_t size);

  struct State;

 private:
  explicit AesBlockCipher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// PBKDF2 with HMAC-SHA1: fills `out` with `out_size` bytes derived from the password and salt.
Result<void> pbkdf2_hmac_sha1(std::string_view password, const unsigned char* salt,
                              std::size_t salt_size, unsigned iterations, unsigned char* out,
                              std::size_t out_size);

// Whether `der_signature` (as `openssl dgst -sha256 -sign` writes it) is an ECDSA P-256
// signature over the SHA-256 of `data` by the key whose public point is `key`. A signature that
// is not strict DER (p256_signature_from_der) is not valid. The error is the crypto library's
// failure, never a verdict.
Result<bool> verify_p256_sha256(const P256PublicPoint& key, std::string_view data,
                                std::string_view der_signature);

// Compares without an early exit, so the time taken tells nothing about where they differ.
bool equal_in_constant_time(const unsigned char* a, const unsigned char* b, std::size_t size);

// Overwrites key material in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

}  // namespace deskforge::platform

/*
 * Implements SHA-256, HMAC-SHA1, AES block encryption, PBKDF2 and ECDSA P-256 verification on
 * Windows CNG (BCrypt). Four algorithm providers are opened lazily in function-local statics on
 * first use and then shared by every caller. Each Sha256, HmacSha1 and AesBlockCipher owns its own
 * hash or key handle inside a State object, which its destructor releases. Data longer than a
 * ULONG is fed through feed_in_pieces, while other sizes over ULONG_MAX are refused.
 * verify_p256_sha256 joins the parts: it turns a DER signature into r‖s through ecdsa_encoding,
 * imports the point as a BCrypt key blob, hashes the data with Sha256 and verifies the digest.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/crypto.h"

namespace deskforge::platform {

namespace {

// Providers are opened once per process and shared; hash and key objects are per use. The
// algorithms are part of every supported Windows: a provider that does not open is not a
// recoverable state.
BCRYPT_ALG_HANDLE open_provider(const wchar_t* algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags)))
    std::abort();
  return handle;
}

BCRYPT_ALG_HANDLE sha256_provider() {
  // A function-local static is initialised on the first call only, and that initialisation is
  // thread-safe, so concurrent first callers all get one handle.
  static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_SHA256_ALGORITHM, 0);
  return provider;
}

BCRYPT_ALG_HANDLE ecdsa_p256_provider() {
  static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_ECDSA_P256_ALGORITHM, 0);
  return provider;
}

BCRYPT_ALG_HANDLE hmac_sha1_provider() {
  // BCRYPT_ALG_HANDLE_HMAC_FLAG makes this SHA-1 provider compute HMACs: a hash created on it
  // takes a key, and pbkdf2_hmac_sha1 uses it as its pseudo-random function.
  static const BCRYPT_ALG_HANDLE provider =
      open_provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return provider;
}

BCRYPT_ALG_HANDLE aes_ecb_provider() {
  // The chaining mode is a property of the provider, so it is set once inside the lambda before
  // the handle is published; every key generated from it then encrypts each 16-byte block
  // separately, with no IV.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_AES_ALGORITHM, 0);
    if (!BCRYPT_SUCCESS(
            BCryptSetProperty(handle, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                              sizeof(BCRYPT_CHAIN_MODE_ECB), 0)))
      std::abort();
    return handle;
  }();
  return provider;
}

// BCrypt takes sizes as ULONG: longer inputs go in pieces.
template <typename Feed>
bool feed_in_pieces(const unsigned char* data, std::size_t size, Feed feed) {
  while (size > 0) {
    // Example: 5 GiB (5368709120 bytes) with a 32-bit ULONG goes in as 4294967295 bytes, then the
    // remaining 1073741825.
    const ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    // The loop stops at the first failing piece, and the pieces already fed stay in the hash.
    if (!BCRYPT_SUCCESS(feed(const_cast<PUCHAR>(data), piece))) return false;
    data += piece;
    size -= piece;
  }
  return true;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

// The hash is created once per object; as with the providers, a failure to create it aborts the
// process.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  // With no object buffer given, the system allocates and frees the hash object itself.
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0)))
    std::abort();
}

Sha256::~Sha256() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha256::update(const void* data, std::size_t size) {
  feed_in_pieces(static_cast<const unsigned char*>(data), size, [&](PUCHAR piece, ULONG length) {
    return BCryptHashData(state_->hash, piece, length, 0);
  });
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> sum{};
  // The output length must be exactly the digest size, 32 for SHA-256; after this call the handle
  // takes no more data, so one object yields one digest.
  BCryptFinishHash(state_->hash, sum.data(), static_cast<ULONG>(sum.size()), 0);
  return sum;
}

struct HmacSha1::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

// Only create builds a HmacSha1, handing it a State whose hash already exists.
HmacSha1::HmacSha1(std::unique_ptr<State> state) : state_(std::move(state)) {}
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;
HmacSha1::~HmacSha1() = default;

Result<HmacSha1> HmacSha1::create(const unsigned char* key, std::size_t key_size) {
  auto state = std::make_unique<State>();
  // A key longer than ULONG_MAX is refused before the cast could shorten it; on failure the State
  // destructor frees any handle that was made.
  if (key_size > ULONG_MAX ||
      !BCRYPT_SUCCESS(BCryptCreateHash(hmac_sha1_provider(), &state->hash, nullptr, 0,
                                       const_cast<PUCHAR>(key), static_cast<ULONG>(key_size), 0)))
    return make_error("HMAC initialisation failed");
  return HmacSha1(std::move(state));
}

Result<void> HmacSha1::update(const unsigned char* data, std::size_t size) {
  if (!feed_in_pieces(data, size, [&](PUCHAR piece, ULONG length) {
        return BCryptHashData(state_->hash, piece, length, 0);
      }))
    return make_error("HMAC failed");
  return {};
}

Result<std::array<unsigned char, 20>> HmacSha1::finish() {
  // 20 bytes is the SHA-1 output length, which is also the HMAC-SHA1 code length.
  std::array<unsigned char, 20> code{};
  if (!BCRYPT_SUCCESS(
          BCryptFinishHash(state_->hash, code.data(), static_cast<ULONG>(code.size()), 0)))
    return make_error("HMAC failed");
  return code;
}

struct AesBlockCipher::State {
  BCRYPT_KEY_HANDLE key = nullptr;
  ~State() {
    if (key) BCryptDestroyKey(key);
  }
};

AesBlockCipher::AesBlockCipher(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesBlockCipher::AesBlockCipher(AesBlockCipher&&) noexcept = default;
AesBlockCipher& AesBlockCipher::operator=(AesBlockCipher&&) noexcept = default;
AesBlockCipher::~AesBlockCipher() = default;

Result<AesBlockCipher> AesBlockCipher::create(const unsigned char* key, std::size_t key_size) {
  // Only the three AES key lengths are accepted: 16, 24 or 32 bytes, for AES-128, 192 or 256, and
  // BCrypt picks the variant from the length.
  if (key_size != 16 && key_size != 24 && key_size != 32)
    return make_error("AES key of unsupported size");
  auto state = std::make_unique<State>();
  if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(aes_ecb_provider(), &state->key, nullptr, 0,
                                                 const_cast<PUCHAR>(key),
                                                 static_cast<ULONG>(key_size), 0)))
    return make_error("AES initialisation failed");
  return AesBlockCipher(std::move(state));
}

Result<void> AesBlockCipher::encrypt_blocks(const unsigned char* in, unsigned char* out,
                                            std::size_t size) {
  ULONG written = 0;
  // Only whole 16-byte blocks are accepted, because without padding a partial block cannot be
  // encrypted: 48 bytes passes, 50 is refused. With no IV and no flags, out gets exactly size
  // bytes, which written confirms.
  if (size % 16 != 0 || size > ULONG_MAX ||
      !BCRYPT_SUCCESS(BCryptEncrypt(state_->key, const_cast<PUCHAR>(in), static_cast<ULONG>(size),
                                    nullptr, nullptr, 0, out, static_cast<ULONG>(size), &written,
                                    0)) ||
      written != size)
    return make_error("AES encryption failed");
  return {};
}

Result<void> pbkdf2_hmac_sha1(std::string_view password, const unsigned char* salt,
                              std::size_t salt_size, unsigned iterations, unsigned char* out,
                              std::size_t out_size) {
  // An empty password still needs a valid pointer.
  unsigned char none = 0;
  auto* secret =
      password.empty() ? &none : reinterpret_cast<PUCHAR>(const_cast<char*>(password.data()));
  // The password is the HMAC key, the salt and iteration count go straight through, and out_size
  // bytes are derived into out; any size over ULONG_MAX is refused before a cast.
  if (password.size() > ULONG_MAX || salt_size > ULONG_MAX || out_size > ULONG_MAX ||
      !BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(hmac_sha1_provider(), secret,
                                            static_cast<ULONG>(password.size()),
                                            const_cast<PUCHAR>(salt), static_cast<ULONG>(salt_size),
                                            iterations, out, static_cast<ULONG>(out_size), 0)))
    return make_error("Key derivation failed");
  return {};
}

Result<bool> verify_p256_sha256(const P256PublicPoint& key, std::string_view data,
                                std::string_view der_signature) {
  auto raw = p256_signature_from_der(der_signature);
  // A signature that is not strict DER counts as not valid (false), not as an error.
  if (!raw) return false;
  // The key as BCrypt imports a public ECC key: its header, then X and Y.
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64] = {};
  auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob);
  header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  // cbKey is the length of one coordinate, 32 bytes for P-256, so the blob is the header plus 64
  // bytes.
  header->cbKey = 32;
  // Skips the leading 0x04 of the uncompressed point, so X and Y (64 bytes) land right after the
  // header.
  std::copy(key.begin() + 1, key.end(), blob + sizeof(BCRYPT_ECCKEY_BLOB));
  BCRYPT_KEY_HANDLE handle = nullptr;
  // A point that is not on the curve does not import: no signature is valid for it.
  if (!BCRYPT_SUCCESS(BCryptImportKeyPair(ecdsa_p256_provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                          &handle, blob, sizeof(blob), 0)))
    return false;
  // Only the 32-byte SHA-256 digest of the data is verified; ECDSA takes no padding info, hence
  // the nullptr.
  Sha256 sha;
  sha.update(data.data(), data.size());
  auto digest = sha.finish();
  const NTSTATUS status =
      BCryptVerifySignature(handle, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                            raw->data(), static_cast<ULONG>(raw->size()), 0);
  // The key handle is freed before the status becomes the answer, on valid and invalid signatures
  // alike.
  BCryptDestroyKey(handle);
  return BCRYPT_SUCCESS(status);
}

bool equal_in_constant_time(const unsigned char* a, const unsigned char* b, std::size_t size) {
  unsigned char difference = 0;
  // Every byte is compared, with no early exit: the XORs are ORed into difference, so the loop
  // runs size times whatever the contents; size 0 gives true.
  for (std::size_t i = 0; i < size; ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

void wipe(void* data, std::size_t size) {
  SecureZeroMemory(data, size);
}

}  // namespace deskforge::platform

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>
#include <cstdlib>

#include "platform/sha256.h"

namespace deskforge::platform {

namespace {
// The SHA-256 provider is opened once per process and shared; hash objects are per digest.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
      std::abort();  // part of every supported Windows: its absence is not a recoverable state
    }
    return handle;
  }();
  return provider;
}
}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // With no object buffer given, the system allocates and frees the hash object itself.
  if (BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
    std::abort();
  }
}

Sha256::~Sha256() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha256::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    BCryptHashData(state_->hash, bytes, chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> sum{};
  BCryptFinishHash(state_->hash, sum.data(), static_cast<ULONG>(sum.size()), 0);
  return sum;
}

}  // namespace deskforge::platform

/*
 * Computes SHA-256 through OpenSSL's EVP digest interface. The constructor creates and initializes
 * a context, update() feeds bytes into it, and finish() writes the 32-byte digest. The context is
 * freed along with the object.
 */
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace deskforge::platform {

struct Sha256::State {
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

}  // namespace deskforge::platform

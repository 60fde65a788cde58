// Incremental SHA-256 through the system's crypto library: the Windows crypto API (BCrypt)
// there, OpenSSL elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace deskforge::platform {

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

}  // namespace deskforge::platform

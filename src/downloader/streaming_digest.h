// SHA-256 of a stream, computed on a blocking-pool thread while the stream still arrives, so
// verifying a download costs no extra time where a core is free.
#pragma once

#include <asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace deskforge {

class StreamingDigest {
 public:
  // `pool` may be null: then the data is hashed on the caller's thread.
  explicit StreamingDigest(asio::thread_pool* pool);
  ~StreamingDigest();
  StreamingDigest(const StreamingDigest&) = delete;
  StreamingDigest& operator=(const StreamingDigest&) = delete;

  // Copies the data into the current batch; a full batch goes to the hashing side. Waits only
  // when several batches are already queued (memory stays bounded).
  void update(const char* data, std::size_t size);

  // Takes a filled buffer whole, without copying it, after what update() holds, and returns an
  // empty buffer for the next: one the hashing side is done with when there is one.
  std::vector<char> take(std::vector<char> batch);

  // Hashes what is queued and lets the pool's thread go, keeping the state: a download that
  // waits between two attempts holds no thread, and the next update carries on from here.
  void suspend();

  // Hashes what is left and returns the digest as lower-case hex.
  std::string finish();

  struct State;

 private:
  void hand_over(std::vector<char> batch);
  std::vector<char> empty_buffer();
  std::shared_ptr<State> state_;
  asio::thread_pool* pool_;
  std::vector<char> batch_;
  bool worker_started_ = false;
};

}  // namespace deskforge

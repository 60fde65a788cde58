#include "downloader/streaming_digest.h"

#include <fmt/format.h>
#include <asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/crypto.h"

namespace deskforge {

namespace {
constexpr std::size_t batch_size = 1 << 20;  // 1 MiB
constexpr std::size_t max_queued = 8;        // 8 MiB at most waiting to be hashed
}  // namespace

// Batches are hashed in order by whoever holds the `hashing` token: normally the pool worker,
// but the writer takes over when the queue is full and the worker is not at it, so a busy
// pool can never stall the download.
struct StreamingDigest::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<char>> queue;
  std::vector<std::vector<char>> spare;  // hashed buffers, kept for the writer to fill again
  bool hashing = false;
  bool closed = false;
  unsigned generation = 0;  // a worker of an earlier generation has been let go
  platform::Sha256 sha256;

  void hash_queued(std::unique_lock<std::mutex>& lock) {
    hashing = true;
    while (!queue.empty()) {
      std::vector<char> batch = std::move(queue.front());
      queue.pop_front();
      changed.notify_all();
      lock.unlock();
      sha256.update(batch.data(), batch.size());
      lock.lock();
      batch.clear();
      if (spare.size() < max_queued) spare.push_back(std::move(batch));
    }
    hashing = false;
    changed.notify_all();
  }

  // Returns once every queued batch is hashed, hashing on this thread when no worker is.
  void hash_all(std::unique_lock<std::mutex>& lock) {
    while (!queue.empty() || hashing) {
      if (!hashing) {
        hash_queued(lock);
      } else {
        changed.wait(lock);
      }
    }
  }
};

StreamingDigest::StreamingDigest(asio::thread_pool* pool)
    : state_(std::make_shared<State>()), pool_(pool) {
  batch_.reserve(batch_size);
}

StreamingDigest::~StreamingDigest() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->changed.notify_all();
}

void StreamingDigest::update(const char* data, std::size_t size) {
  if (!pool_) {
    state_->sha256.update(data, size);
    return;
  }
  batch_.insert(batch_.end(), data, data + size);
  if (batch_.size() >= batch_size) {
    hand_over(std::move(batch_));
    batch_ = empty_buffer();
  }
}

std::vector<char> StreamingDigest::take(std::vector<char> batch) {
  if (!pool_) {
    state_->sha256.update(batch.data(), batch.size());
    batch.clear();
    return batch;
  }
  if (!batch_.empty()) {
    hand_over(std::move(batch_));
    batch_ = empty_buffer();
  }
  if (!batch.empty()) hand_over(std::move(batch));
  return empty_buffer();
}

std::vector<char> StreamingDigest::empty_buffer() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->spare.empty()) {
      std::vector<char> buffer = std::move(state_->spare.back());
      state_->spare.pop_back();
      return buffer;
    }
  }
  std::vector<char> buffer;
  buffer.reserve(batch_size);
  return buffer;
}

void StreamingDigest::hand_over(std::vector<char> batch) {
  std::unique_lock lock(state_->mutex);
  while (state_->queue.size() >= max_queued) {
    if (!state_->hashing) {
      state_->hash_queued(lock);
    } else {
      state_->changed.wait(lock);
    }
  }
  state_->queue.push_back(std::move(batch));
  state_->changed.notify_all();
  if (!worker_started_) {
    worker_started_ = true;
    asio::post(*pool_, [state = state_, generation = state_->generation] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        state->changed.wait(lock, [&] {
          return state->closed || state->generation != generation ||
                 (!state->queue.empty() && !state->hashing);
        });
        if (state->closed || state->generation != generation) return;
        state->hash_queued(lock);
      }
    });
  }
}

void StreamingDigest::suspend() {
  std::unique_lock lock(state_->mutex);
  state_->hash_all(lock);
  state_->spare = {};  // a download waiting between attempts holds no idle buffers
  ++state_->generation;
  state_->changed.notify_all();
  worker_started_ = false;
}

std::string StreamingDigest::finish() {
  if (!batch_.empty()) {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(std::move(batch_));
    batch_ = {};
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->hash_all(lock);
    state_->closed = true;
    state_->changed.notify_all();
  }
  std::string hex;
  for (const unsigned char byte : state_->sha256.finish()) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace deskforge

#include "downloader/streaming_digest.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <vector>

namespace deskforge {
namespace {

std::string digest_of(const std::string& data, asio::thread_pool* pool, std::size_t piece) {
  StreamingDigest digest(pool);
  for (std::size_t at = 0; at < data.size(); at += piece)
    digest.update(data.data() + at, std::min(piece, data.size() - at));
  return digest.finish();
}

TEST(StreamingDigest, KnownValueAndSameResultOnThePool) {
  EXPECT_EQ(digest_of("abc", nullptr, 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string data(20 * 1048576 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
  asio::thread_pool pool(2);
  const std::string inline_digest = digest_of(data, nullptr, 65536);
  EXPECT_EQ(digest_of(data, &pool, 65536), inline_digest);
  EXPECT_EQ(digest_of(data, &pool, 7777), inline_digest);  // batches that do not align with pieces

  // Whole buffers handed over, between copied pieces, keep the order of the stream.
  for (asio::thread_pool* on : {static_cast<asio::thread_pool*>(nullptr), &pool}) {
    StreamingDigest digest(on);
    std::vector<char> buffer;
    std::size_t at = 0;
    for (std::size_t piece = 1000; at < data.size(); piece = piece * 3 % 2000003 + 1) {
      const std::size_t n = std::min(piece, data.size() - at);
      if (piece % 2) {
        digest.update(data.data() + at, n);
      } else {
        buffer.assign(data.data() + at, data.data() + at + n);
        buffer = digest.take(std::move(buffer));
        EXPECT_TRUE(buffer.empty());
      }
      at += n;
    }
    EXPECT_EQ(digest.finish(), inline_digest);
  }
}

TEST(StreamingDigest, ABusyPoolDoesNotStallTheStream) {
  // The pool's only thread is held until the digest is done: the writer must hash by itself.
  asio::thread_pool pool(1);
  std::promise<void> release;
  asio::post(pool, [gate = release.get_future().share()] { gate.wait(); });
  const std::string data(16 * 1048576, 'x');
  const std::string busy = digest_of(data, &pool, 262144);
  release.set_value();
  EXPECT_EQ(busy, digest_of(data, nullptr, 262144));
}

// Between two attempts the digest waits without a pool thread: the pool's only thread is free
// for other work after suspend(), and the digest then carries on as if never stopped.
TEST(StreamingDigest, SuspendedBetweenAttemptsHoldsNoThread) {
  std::string data(6 * 1048576 + 99, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 40503u >> 7);
  asio::thread_pool pool(1);
  StreamingDigest digest(&pool);
  const std::size_t stop = 3 * 1048576 + 5;
  for (std::size_t at = 0; at < stop; at += 65536)
    digest.update(data.data() + at, std::min<std::size_t>(65536, stop - at));
  digest.suspend();
  std::promise<void> ran;
  asio::post(pool, [&ran] { ran.set_value(); });
  ran.get_future().wait();  // hangs when the digest still held the thread
  for (std::size_t at = stop; at < data.size(); at += 65536)
    digest.update(data.data() + at, std::min<std::size_t>(65536, data.size() - at));
  EXPECT_EQ(digest.finish(), digest_of(data, nullptr, 65536));
}

}  // namespace
}  // namespace deskforge

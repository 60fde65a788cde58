// Downloads one URL into a file with the program's mirror download and prints
// "seconds <s>" and "peak_rss_mib <MiB>" for this process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "base/runtime.h"
#include "downloader/mirror_download.h"

using namespace deskforge;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_bench URL DEST\n");
    return 2;
  }
  Runtime runtime;
  auto [tx, rx] = make_channel<TaskEvent>();
  std::promise<Result<DownloadedFile>> done;
  const auto start = std::chrono::steady_clock::now();
  runtime.spawn([](std::string url, std::string dest, EventSender events, Runtime& rt,
                   std::promise<Result<DownloadedFile>>& out) -> asio::awaitable<void> {
    // Named values: GCC 12 destroys an aggregate temporary in a co_await call twice.
    const DownloadTimings timings;
    const ProxyOptions proxy;
    out.set_value(co_await download_from_mirror(url, dest, events, rt.blocking_pool(), {},
                                                std::nullopt, timings, proxy, nullptr));
  }(argv[1], argv[2], tx, runtime, done));
  // Drain like the window does, so progress events do not pile up in memory.
  auto future = done.get_future();
  while (future.wait_for(std::chrono::milliseconds(16)) != std::future_status::ready) rx.drain();
  auto result = future.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.3f\npeak_rss_mib %.1f\n", seconds, usage.ru_maxrss / 1024.0);
}

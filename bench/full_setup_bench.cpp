// Runs the full setup against a package mirror with the program's own workflow and prints
// "seconds <s>" and "peak_rss_mib <MiB>" for this process, then one "step <s> <status>" line
// per status text with the time until the next one. Run it inside the demo workstation
// (demo/workstation.sh), whose stand-ins carry out the installers' command lines; the build's
// package manifest must pin the digests of the packages the mirror serves.
//
// Any failed step is answered with Stop and fails the benchmark with its error.
//
// usage: full_setup_bench MIRROR_URL WORK_FOLDER
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "platform/platform.h"
#include "workflows/catalogue.h"
#include "workflows/operations.h"

using namespace deskforge;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: full_setup_bench MIRROR_URL WORK_FOLDER\n");
    return 2;
  }
  platform::ProgramFolderOverride work(argv[2]);
  Runtime runtime;  // sized as the window sizes it
  auto [tx, rx] = make_channel<TaskEvent>();

  OperationInputs inputs;
  inputs.operation = Operation::FullSetup;
  inputs.pcc = "38XX";
  inputs.cid = "123456";
  DownloadSources sources = default_download_sources();
  sources.mirror_url = argv[1];

  struct Step {
    double start;
    std::string status;
  };
  // Before its first status the workflow ends the running agent programs.
  std::vector<Step> steps = {{0.0, "(start: ending agent programs)"}};
  std::vector<std::string> errors;
  bool succeeded = false;
  bool finished = false;

  const auto start = Clock::now();
  runtime.spawn(run_operation(inputs, tx, runtime.blocking_pool(), sources));
  // Drain once a frame as the window does, so progress events do not pile up in memory.
  while (!finished) {
    for (auto& event : rx.drain()) {
      if (auto* status = std::get_if<Status>(&event)) {
        steps.push_back({seconds_since(start), std::move(status->text)});
      } else if (auto* log = std::get_if<Log>(&event)) {
        if (log->level == LogLevel::Error) errors.push_back(std::move(log->text));
      } else if (auto* failed = std::get_if<StepFailed>(&event)) {
        errors.push_back(failed->step + ": " + failed->error);
        (void)std::move(failed->reply).send(false);  // Stop
      } else if (auto* done = std::get_if<Finished>(&event)) {
        succeeded = done->succeeded();
        finished = true;
      }
    }
    if (finished) break;
    if (Clock::now() - start > std::chrono::minutes(10)) {
      // A step that never ends (an installer waiting for input) would hang the benchmark;
      // the runtime's threads cannot be joined, so leave without unwinding.
      std::fprintf(stderr, "full setup did not finish within 10 minutes: %s\n",
                   steps.back().status.c_str());
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  const double seconds = seconds_since(start);

  if (!succeeded) {
    std::fprintf(stderr, "full setup failed: %s\n", steps.back().status.c_str());
    for (const auto& error : errors) std::fprintf(stderr, "  %s\n", error.c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.3f\npeak_rss_mib %.1f\n", seconds, usage.ru_maxrss / 1024.0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const double end = i + 1 < steps.size() ? steps[i + 1].start : seconds;
    std::printf("step %.3f %s\n", end - steps[i].start, steps[i].status.c_str());
  }
}

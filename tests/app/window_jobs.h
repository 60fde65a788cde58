// Waiting for the answers of the window's own jobs, as its frames would apply them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/setup_app.h"

namespace deskforge::testing {

// Applies events until every job of the window's has answered (at most ten seconds).
inline void await_window_jobs(SetupApp& app) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (app.window_jobs_running() > 0 && std::chrono::steady_clock::now() < give_up) {
    app.drain_events();
    if (app.window_jobs_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(app.window_jobs_running(), 0u) << "a job of the window's never answered";
}

}  // namespace deskforge::testing

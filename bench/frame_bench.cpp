// Times building one headless frame with 1,000, 10,000 and 100,000 log entries.
// Prints "frame_ms <entries> <ms>" per size and last "ratio frame <t(100,000)/t(1,000)>".
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/labels.h"
#include "app/main_window.h"
#include "platform/platform.h"

using namespace deskforge;

int main() {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // With no ini file, no window positions or sizes are read from or saved to disk, so every run
  // and every size starts from the same layout.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(920, 515);
  io.DeltaTime = 1.0f / 60;
  // The fonts are built once and shared by every size through state.fonts, so font building is
  // never part of the timed frames.
  const ui::FontSet fonts = ui::build_fonts(*io.Fonts, ui::find_font_files(), labels::all());
  ui::apply_theme();
  const auto work = std::filesystem::temp_directory_path() / "deskforge-frame-bench";
  std::filesystem::create_directories(work);

  double first = 0, last = 0;
  // Each size gets a new app whose environment reports an administrator and no adapters. The
  // folder override lasts only for this iteration.
  for (std::size_t entries : {1000u, 10000u, 100000u}) {
    AppEnvironment env;
    env.is_admin = [] { return true; };
    env.list_adapters = [] { return std::vector<std::string>{}; };
    env.end_agent_programs = false;
    platform::ProgramFolderOverride log_folder(work);
    SetupApp app(std::move(env), [](Runtime&, EventSender, OperationInputs) {});
    // Counting starts at the entries the app already holds, so each size is the total in the log.
    // For example, if the app starts with 2 entries, 998 are added for 1,000.
    for (std::size_t i = app.logs.size(); i < entries; ++i) {
      // Every seventh entry (i = 0, 7, 14, …) is a WARNING and the rest are INFO.
      app.logs.push_back({"10:00:00", i % 7 ? "INFO" : "WARNING",
                          "Downloading SSL.zip (Local KX) step " + std::to_string(i)});
    }
    ui::WindowState state;
    state.fonts = &fonts;
    // Warm-up frames lay out the rows once; then time steady frames.
    for (int i = 0; i < 3; ++i) {
      ImGui::NewFrame();
      ui::update(app, state);
      ImGui::Render();
    }
    constexpr int frames = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      ImGui::NewFrame();
      ui::update(app, state);
      ImGui::Render();
    }
    // The mean time per frame over the 200 timed frames, in milliseconds.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        frames;
    std::printf("frame_ms %zu %.4f\n", entries, ms);
    if (entries == 1000) first = ms;
    last = ms;
  }
  std::filesystem::remove_all(work);
  // Last holds the 100,000-entry time and first the 1,000-entry time. For example, 2.0 ms over 0.5
  // ms prints 4.000.
  std::printf("ratio frame %.3f\n", last / first);
  ImGui::DestroyContext();
}

// A headless toolkit context with the real fonts and theme, and clicks on what it drew.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "app/labels.h"
#include "app/main_window.h"
#include "support/app_environment.h"
#include "support/paths.h"

namespace deskforge::ui {

using deskforge::testing::TempDir;
using deskforge::testing::test_environment;

// A headless toolkit context with the real fonts and theme.
struct Headless : ::testing::Test {
  TempDir work;
  FontSet fonts;
  WindowState state;
  std::vector<Operation> started;
  std::vector<OperationInputs> inputs;

  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(920, 515);
    io.DeltaTime = 1.0f / 60;
    fonts = build_fonts(*io.Fonts, find_font_files(), labels::all());
    apply_theme();
    state.fonts = &fonts;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  std::unique_ptr<SetupApp> make(bool admin) {
    return std::make_unique<SetupApp>(test_environment(work.path(), admin),
                                      [this](Runtime&, EventSender, OperationInputs in) {
                                        started.push_back(in.operation);
                                        inputs.push_back(std::move(in));
                                      });
  }

  void frame(SetupApp& app) {
    ImGui::NewFrame();
    update(app, state);
    ImGui::Render();
  }

  // Press and release over the centre of a menu entry, over three frames.
  void click(SetupApp& app, Operation operation) {
    frame(app);
    click_at(app, state.menu_entry_rects[static_cast<std::size_t>(operation)]);
  }

  // The same over a button with this label, as last drawn; false when it was not drawn.
  bool click(SetupApp& app, std::string_view text) {
    frame(app);
    const auto it = state.item_rects.find(shown(fonts, text));
    if (it == state.item_rects.end()) return false;
    click_at(app, it->second);
    return true;
  }

  void click_at(SetupApp& app, std::array<float, 4> r) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
    io.MousePos = ImVec2(-1, -1);
  }
};

}  // namespace deskforge::ui

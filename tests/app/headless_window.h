// A headless toolkit context with the real fonts and theme, and clicks and keys on what it drew.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/labels.h"
#include "app/main_window.h"
#include "app/window_jobs.h"
#include "support/app_environment.h"
#include "support/paths.h"

namespace deskforge::ui {

using deskforge::testing::TempDir;
using deskforge::testing::test_environment;

// A headless toolkit context with the real fonts and theme.
struct Headless : ::testing::Test {
  TempDir work;
  platform::ProgramFolderOverride work_hook{work.path()};
  FontSet fonts;
  WindowState state;
  std::vector<Operation> started;
  std::vector<OperationInputs> inputs;

  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    configure_io(io);
    // Keys by the toolkit's own numbers, as a backend maps its keys.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    io.DisplaySize = ImVec2(920, 515);
    io.DeltaTime = 1.0f / 60;
    fonts = build_fonts(*io.Fonts, find_font_files(), labels::all());
    apply_theme();
    state.fonts = &fonts;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // An application whose start-up jobs have answered.
  std::unique_ptr<SetupApp> make(bool admin) {
    auto app = std::make_unique<SetupApp>(test_environment(admin),
                                          [this](Runtime&, EventSender, OperationInputs in) {
                                            started.push_back(in.operation);
                                            inputs.push_back(std::move(in));
                                          });
    deskforge::testing::await_window_jobs(*app);
    return app;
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

  // A key goes down in one frame and up in the next (with Shift held when asked).
  void press(SetupApp& app, ImGuiKey key, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = shift;
    io.KeysDown[key] = true;
    frame(app);
    io.KeysDown[key] = false;
    frame(app);
    io.KeyShift = false;
  }

  // Characters typed one a frame, as a keyboard sends them.
  void type(SetupApp& app, std::string_view text) {
    for (const char c : text) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
      frame(app);
    }
  }

  // The texts a frame draws, read back from the glyphs in its draw lists, in drawing order.
  // Blanks draw no glyph: compare with without_blanks().
  std::string drawn_text(SetupApp& app) {
    frame(app);
    std::map<std::pair<float, float>, const ImFontGlyph*> glyphs;  // by their atlas corner
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      for (const ImFontGlyph& glyph : font->Glyphs) {
        if (glyph.Visible) glyphs.emplace(std::pair(glyph.U0, glyph.V0), &glyph);
      }
    }
    std::string text;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      const ImVector<ImDrawVert>& v = data->CmdLists[list]->VtxBuffer;
      // A glyph is a quad whose first corner and third corner carry its atlas corners.
      for (int i = 0; i + 2 < v.Size; ++i) {
        const auto it = glyphs.find(std::pair(v[i].uv.x, v[i].uv.y));
        if (it == glyphs.end() || v[i + 2].uv.x != it->second->U1 ||
            v[i + 2].uv.y != it->second->V1)
          continue;
        char utf8[5];
        text += ImTextCharToUtf8(utf8, it->second->Codepoint);
        i += 3;
      }
    }
    return text;
  }

  // The text as drawn, without its blanks.
  std::string without_blanks(std::string_view text) {
    std::string out = shown(fonts, text);
    std::erase(out, ' ');
    return out;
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

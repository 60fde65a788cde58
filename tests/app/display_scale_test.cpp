// The window at a monitor scale of 150 %: laid out in the same logical points as at 100 %, with
// sharp fonts of 1.5 times the pixels, and clicks in pixels landing on what was drawn there.
#include "app/display_scale.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "app/labels.h"
#include "app/main_window.h"
#include "app/setup_app.h"
#include "app/widgets.h"
#include "support/app_environment.h"
#include "support/paths.h"

namespace deskforge::ui {
namespace {

using deskforge::testing::TempDir;
using deskforge::testing::test_environment;

struct ScaledWindow {
  TempDir work;
  platform::ProgramFolderOverride work_hook{work.path()};
  FontSet fonts;
  WindowState state;
  std::vector<Operation> started;
  std::unique_ptr<SetupApp> app;
  float scale;

  explicit ScaledWindow(float s) : scale(s) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60;
    fonts = build_fonts(*io.Fonts, find_font_files(), labels::all(), scale);
    io.FontGlobalScale = 1.0f / scale;
    apply_theme();
    state.fonts = &fonts;
    app = std::make_unique<SetupApp>(
        test_environment(true),
        [this](Runtime&, EventSender, OperationInputs in) { started.push_back(in.operation); });
  }
  ~ScaledWindow() { ImGui::DestroyContext(); }

  // One frame as the platform back end hands it over: sizes and mouse in pixels.
  void frame(ImVec2 mouse_pixels, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(920 * scale, 515 * scale);
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.MousePos = mouse_pixels;
    io.MouseDown[0] = down;
    use_logical_points(io, scale);
    ImGui::NewFrame();
    update(*app, state);
    ImGui::Render();
  }
};

TEST(DisplayScale, OddReportsCountAsUnscaled) {
  const std::pair<float, float> cases[] = {{1.0f, 1.0f}, {1.25f, 1.25f},   {1.5f, 1.5f},
                                           {2.0f, 2.0f}, {0.0f, 1.0f},     {-1.0f, 1.0f},
                                           {NAN, 1.0f},  {INFINITY, 1.0f}, {100.0f, 1.0f}};
  for (auto [reported, used] : cases) EXPECT_EQ(usable_scale(reported), used) << reported;
}

// The largest raster scale still gives an atlas that every driver's texture limit takes.
TEST(DisplayScale, GlyphAtlasStaysWithinTextureLimitsAtAnyScale) {
  EXPECT_EQ(font_raster_scale(1.5f), 1.5f);
  EXPECT_EQ(font_raster_scale(5.0f), 3.0f);
  ImFontAtlas atlas;
  build_fonts(atlas, find_font_files(), labels::all(), font_raster_scale(5.0f));
  EXPECT_LE(atlas.TexWidth, 16384);
  EXPECT_LE(atlas.TexHeight, 16384);
}

TEST(DisplayScale, LayoutIsInLogicalPointsAndClicksArriveInPixels) {
  std::array<float, 4> unscaled{};
  {
    ScaledWindow window(1.0f);
    window.frame(ImVec2(-FLT_MAX, -FLT_MAX), false);
    unscaled =
        window.state.menu_entry_rects[static_cast<std::size_t>(Operation::NetworkOptimization)];
  }
  ScaledWindow window(1.5f);
  window.frame(ImVec2(-FLT_MAX, -FLT_MAX), false);
  const auto rect =
      window.state.menu_entry_rects[static_cast<std::size_t>(Operation::NetworkOptimization)];
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(rect[i], unscaled[i], 1.0f) << "edge " << i;
  // The draw data covers the whole framebuffer in pixels.
  const ImDrawData* draw = ImGui::GetDrawData();
  EXPECT_FLOAT_EQ(draw->DisplaySize.x * draw->FramebufferScale.x, 920 * 1.5f);
  EXPECT_FLOAT_EQ(draw->DisplaySize.y * draw->FramebufferScale.y, 515 * 1.5f);
  // Text is 1.5 times the pixels, the same in points.
  EXPECT_NEAR(window.fonts.proportional[static_cast<int>(TextSize::Body)]->FontSize,
              1.5f * text_size_points[static_cast<int>(TextSize::Body)], 0.01f);
  EXPECT_NEAR(font_size(window.state, TextSize::Body),
              text_size_points[static_cast<int>(TextSize::Body)], 0.01f);

  const ImVec2 centre_pixels((rect[0] + rect[2]) / 2 * 1.5f, (rect[1] + rect[3]) / 2 * 1.5f);
  window.frame(centre_pixels, false);
  window.frame(centre_pixels, true);
  window.frame(centre_pixels, false);
  EXPECT_TRUE(std::holds_alternative<dialog::NetworkOptimizer>(window.app->dialog))
      << "the click in pixels did not reach the network entry";
}

}  // namespace
}  // namespace deskforge::ui

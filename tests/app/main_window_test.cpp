#include "app/main_window.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/headless_window.h"
#include "app/labels.h"

namespace deskforge::ui {
namespace {

TEST_F(Headless, EveryEmojiOfTheLabelsHasAGlyph) {
  ASSERT_FALSE(fonts.stand_ins.empty());
  // Every size in a regular and a bold face, and the two monospace faces, each with every
  // stand-in drawn.
  const int font_count = 2 * static_cast<int>(TextSize::Count) + 2;
  EXPECT_EQ(fonts.emoji_drawn, static_cast<int>(fonts.stand_ins.size()) * font_count);
  for (auto text : labels::all()) {
    const std::string drawn = shown(fonts, text);
    for (ImFont* font : {fonts.proportional[0], fonts.proportional[3], fonts.monospace}) {
      const char* p = drawn.c_str();
      while (*p) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        if (c == ' ') continue;
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << "no glyph for U+" << std::hex << c << " in \"" << text << "\"";
      }
    }
  }
}

TEST_F(Headless, MenuLockFollowsAdministratorAndBusy) {
  struct Case {
    const char* name;
    bool admin, busy, starts;
  };
  const Case cases[] = {
      {"administrator, idle", true, false, true},
      {"administrator, operation running", true, true, false},
      {"no administrator rights", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    auto app = make(c.admin);
    app->busy = c.busy;
    click(*app, Operation::Lumidor);
    EXPECT_EQ(started.size(), c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(started[0], Operation::Lumidor);
    }
  }
}

// The menu is reached with Tab; the arrows move along it and Space starts the entry.
TEST_F(Headless, MenuFromTheKeyboard) {
  auto app = make(true);
  frame(*app);
  press(*app, ImGuiKey_Tab);
  press(*app, ImGuiKey_DownArrow);
  press(*app, ImGuiKey_DownArrow);
  press(*app, ImGuiKey_UpArrow);
  press(*app, ImGuiKey_Space);
  EXPECT_EQ(started, std::vector<Operation>{Operation::Lumidor});

  // While it runs the ring holds "Close & Launch App", Copy and Clear only: Shift+Tab goes
  // round backwards to Clear, Tab from there to "Close & Launch App".
  press(*app, ImGuiKey_Tab, /*shift=*/true);
  press(*app, ImGuiKey_Space);
  EXPECT_TRUE(app->logs.empty());
  EXPECT_FALSE(state.close_requested);
  press(*app, ImGuiKey_Tab);
  press(*app, ImGuiKey_Space);
  EXPECT_TRUE(state.close_requested);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(Headless, DialogEntriesOpenTheirDialogWithoutStarting) {
  auto app = make(true);
  click(*app, Operation::NetworkOptimization);
  EXPECT_TRUE(std::holds_alternative<dialog::NetworkOptimizer>(app->dialog));
  EXPECT_TRUE(started.empty());
}

TEST_F(Headless, ClearEmptiesTheListAndManyRowsDraw) {
  auto app = make(true);
  for (int i = 0; i < 2000; ++i)
    app->add_log(i % 3 ? "INFO" : "ERROR", "line " + std::to_string(i));
  frame(*app);
  frame(*app);
  EXPECT_EQ(state.log_layout.row_bottoms.size(), app->logs.size());
  app->logs.clear();
  frame(*app);
  EXPECT_TRUE(state.log_layout.row_bottoms.empty());
}

TEST(MenuLabel, ResultMarks) {
  EXPECT_EQ(menu_label(Operation::SslTunnel, OperationResult::NotRun), "🔒  Install SSL Tunnel");
  EXPECT_EQ(menu_label(Operation::SslTunnel, OperationResult::Succeeded),
            "🔒  Install SSL Tunnel  ✔");
  EXPECT_EQ(menu_label(Operation::SslTunnel, OperationResult::Failed), "🔒  Install SSL Tunnel  ✖");
}

// A settings file that is not valid: one ERROR line with its message, and the entries of the
// operations that download are locked while the others still start.
TEST_F(Headless, InvalidSettingsLockOnlyTheInstallationEntries) {
  const auto file = work.path() / "deskforge.json";
  deskforge::testing::write_text(file, "{\n  \"mirror_url\": \"ftp://mirror.example\"\n}\n");
  auto app = make(true);
  const std::string message = "Settings file " + platform::path_to_utf8(file) +
                              ", line 2, key \"mirror_url\": not an http(s) URL: "
                              "\"ftp://mirror.example\"";
  ASSERT_EQ(std::count_if(app->logs.begin(), app->logs.end(),
                          [](const LogEntry& e) { return e.level == "ERROR"; }),
            1);
  EXPECT_EQ(app->settings_error, message);
  EXPECT_NE(std::find_if(app->logs.begin(), app->logs.end(),
                         [&](const LogEntry& e) { return e.text == message; }),
            app->logs.end());
  for (const OperationFacts& facts : operation_table) {
    if (facts.section == MenuSection::Hidden) continue;  // no menu entry to click
    SCOPED_TRACE(facts.argument);
    started.clear();
    app->dialog = dialog::None{};
    app->busy = false;
    EXPECT_EQ(app->entry_enabled(facts.operation), !facts.downloads);
    click(*app, facts.operation);
    const bool opened = !std::holds_alternative<dialog::None>(app->dialog);
    EXPECT_EQ(!started.empty() || opened, !facts.downloads);
  }
}

}  // namespace
}  // namespace deskforge::ui

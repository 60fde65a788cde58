#include "app/dialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_window.h"
#include "app/labels.h"
#include "tuning/saved_settings.h"

namespace deskforge::ui {
namespace {

// A step-failure event as a workflow sends it, with the waiting end kept by the test.
ReplyReceiver fail_step(SetupApp& app, const std::string& step) {
  auto [reply, answer] = make_reply_channel();
  app.events_tx.send(StepFailed{std::move(reply), step, "Command failed (exit code: 1603): x"});
  return std::move(answer);
}

TEST_F(Headless, StepFailureDialogAnswersOnceAndCloses) {
  const struct {
    std::string_view button;
    bool answer;
  } cases[] = {{labels::continue_next_step, true}, {labels::stop_installation, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.button));
    auto app = make(true);
    app->busy = true;
    ReplyReceiver answer = fail_step(*app, "Norvex SSL Tunnel");
    frame(*app);
    ASSERT_TRUE(std::holds_alternative<StepFailed>(app->dialog));
    const auto button = state.item_rects.at(shown(fonts, c.button));
    ASSERT_TRUE(click(*app, c.button));
    EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
    EXPECT_EQ(answer.wait(), std::optional<bool>(c.answer));
    // Later frames draw no dialog, and a click where its button was does nothing.
    const std::size_t lines = app->logs.size();
    EXPECT_FALSE(click(*app, c.button));
    EXPECT_EQ(drawn_text(*app).find(without_blanks("Installation Step Failed")), std::string::npos);
    click_at(*app, button);
    EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
    EXPECT_EQ(app->logs.size(), lines);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(app->busy);
  }
}

TEST_F(Headless, DialogsShowTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(SetupApp&)> open;
    std::vector<std::string_view> texts;
  };
  const Case cases[] = {
      {"step failure",
       [](SetupApp& app) {
         auto [reply, answer] = make_reply_channel();
         app.events_tx.send(StepFailed{std::move(reply), "Norvex SSL Tunnel", "No such file: x"});
       },
       {"⚠  Installation Step Failed", "Component: Norvex SSL Tunnel", "No such file: x",
        "Do you want to skip this package and continue with the remaining steps, or terminate "
        "the installation?",
        "⏭  Continue Next Step", "⏹  Stop Installation"}},
      {"connection",
       [](SetupApp& app) { app.dialog = dialog::ConnectionSetup{Operation::FullSetup}; },
       {"⚙  Configure TCP/IP Connection (PCC & CID)", "Pseudo City Code (PCC):", "e.g. 38XX",
        "Client Identifier (CID):", "e.g. 123456", "✔  Confirm & Start", "Cancel"}},
      {"network",
       [](SetupApp& app) { app.dialog = dialog::NetworkOptimizer{}; },
       {"🌐  Network Optimizer — System Admin Tool", "Network Adapter (NIC):", "Ethernet",
        "NIC Performance Profile", "1. Default Mode — Standard balanced settings",
        "DNS Resolver Preset", "Do not modify current DNS", "🚀  Apply Optimization", "Cancel"}},
      {"network without adapters",
       [](SetupApp& app) {
         app.adapters.clear();
         app.dialog = dialog::NetworkOptimizer{};
       },
       {"No NIC found!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make(true);
    c.open(*app);
    frame(*app);  // a window sizes itself to its content in its first frame, unseen
    const std::string drawn = drawn_text(*app);
    for (const auto text : c.texts) {
      EXPECT_NE(drawn.find(without_blanks(text)), std::string::npos) << text << "\n" << drawn;
    }
  }
}

TEST_F(Headless, ANewerStepFailureReplacesTheOlderWhichReadsAsStop) {
  auto app = make(true);
  app->busy = true;
  ReplyReceiver older = fail_step(*app, "Keldane Desktop");
  frame(*app);
  ReplyReceiver newer = fail_step(*app, "SEATWISE");
  frame(*app);
  EXPECT_EQ(older.wait(), std::nullopt);  // dropped without an answer
  ASSERT_TRUE(std::holds_alternative<StepFailed>(app->dialog));
  EXPECT_EQ(std::get<StepFailed>(app->dialog).step, "SEATWISE");
  ASSERT_TRUE(click(*app, labels::continue_next_step));
  EXPECT_EQ(newer.wait(), std::optional<bool>(true));
}

TEST_F(Headless, ConnectionDialogValidatesStartsAndKeepsTheFields) {
  auto app = make(true);
  click(*app, Operation::FullSetup);
  ASSERT_TRUE(std::holds_alternative<dialog::ConnectionSetup>(app->dialog));

  // Blanks only: the error goes to the log and the status line; the dialog stays.
  app->pcc_input = "   ";
  ASSERT_TRUE(click(*app, labels::confirm_and_start));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(app->status_text, "PCC and CID cannot be empty!");
  EXPECT_EQ(app->logs.back().level, "ERROR");
  EXPECT_EQ(app->logs.back().text, "PCC and CID cannot be empty!");
  EXPECT_TRUE(std::holds_alternative<dialog::ConnectionSetup>(app->dialog));

  // Cancel and reopen: the texts are still there.
  app->pcc_input = " 38xx ";
  app->cid_input = " 123456";
  ASSERT_TRUE(click(*app, labels::cancel));
  EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
  click(*app, Operation::ToolsAndConfig);
  EXPECT_EQ(app->pcc_input, " 38xx ");

  // Valid codes: the workflow gets them trimmed, the fields keep what was typed.
  ASSERT_TRUE(click(*app, labels::confirm_and_start));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(inputs[0].operation, Operation::ToolsAndConfig);
  EXPECT_EQ(inputs[0].pcc, "38xx");
  EXPECT_EQ(inputs[0].cid, "123456");
  EXPECT_TRUE(app->busy);
  EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
  EXPECT_EQ(app->pcc_input, " 38xx ");
}

// The menu stays usable under an open dialog: an operation started from it keeps the dialog
// from starting a second one, by button or by Enter.
TEST_F(Headless, DialogsStartNothingWhileAnOperationRuns) {
  const struct {
    const char* name;
    Operation entry;
    std::function<void(Headless&, SetupApp&)> start;
  } cases[] = {
      {"Confirm", Operation::FullSetup,
       [](Headless& t, SetupApp& app) { ASSERT_TRUE(t.click(app, "✔  Confirm & Start")); }},
      {"Enter in the connection dialog", Operation::ToolsAndConfig,
       [](Headless& t, SetupApp& app) { t.press(app, ImGuiKey_Enter); }},
      {"Apply", Operation::NetworkOptimization,
       [](Headless& t, SetupApp& app) { ASSERT_TRUE(t.click(app, "🚀  Apply Optimization")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    auto app = make(true);
    app->pcc_input = "38XX";
    app->cid_input = "123456";
    click(*app, c.entry);
    const std::size_t open = app->dialog.index();
    ASSERT_NE(open, ActiveDialog(dialog::None{}).index());
    click(*app, Operation::Lumidor);
    ASSERT_EQ(started, std::vector<Operation>{Operation::Lumidor});
    c.start(*this, *app);
    EXPECT_EQ(started, std::vector<Operation>{Operation::Lumidor});
    EXPECT_EQ(app->dialog.index(), open);
  }
}

TEST_F(Headless, CopyClearAndCloseAndLaunch) {
  auto app = make(true);
  app->add_log("WARNING", "second");
  ASSERT_TRUE(click(*app, labels::copy));
  EXPECT_EQ(std::string(ImGui::GetClipboardText()),
            "[" + app->logs[0].time + "] INFO - Norvex Marenza (HQR) — Norvex Deskforge " +
                "Initialized\n[" + app->logs[1].time + "] INFO - " + app->logs[1].text + "\n[" +
                app->logs[2].time + "] WARNING - second");
  ASSERT_TRUE(click(*app, labels::clear));
  EXPECT_TRUE(app->logs.empty());

  // Close & Launch works also while an operation runs.
  app->busy = true;
  EXPECT_FALSE(state.close_requested);
  ASSERT_TRUE(click(*app, labels::close_and_launch));
  EXPECT_TRUE(state.close_requested);
}

TEST_F(Headless, NetworkDialogStartsWithTheChosenValuesAndKeepsThem) {
  auto app = make(true);
  app->progress = 0.4f;
  click(*app, Operation::NetworkOptimization);
  ASSERT_TRUE(std::holds_alternative<dialog::NetworkOptimizer>(app->dialog));
  // The first opening: the first adapter, the default profile, DNS left alone.
  EXPECT_EQ(app->selected_adapter, 0u);
  EXPECT_EQ(app->nic_profile, NicProfile::Default);
  EXPECT_EQ(app->dns_preset, DnsPreset::Unchanged);

  // Choices survive Cancel.
  app->selected_adapter = 1;
  app->nic_profile = NicProfile::GamingLowLatency;
  app->dns_preset = DnsPreset::OptionB;
  ASSERT_TRUE(click(*app, labels::cancel));
  EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
  EXPECT_TRUE(started.empty());
  click(*app, Operation::NetworkOptimization);
  EXPECT_EQ(app->nic_profile, NicProfile::GamingLowLatency);

  ASSERT_TRUE(click(*app, labels::apply_optimization));
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].operation, Operation::NetworkOptimization);
  EXPECT_EQ(inputs[0].adapter, "Wi-Fi");
  EXPECT_EQ(inputs[0].nic_profile, NicProfile::GamingLowLatency);
  EXPECT_EQ(inputs[0].dns_preset, DnsPreset::OptionB);
  EXPECT_TRUE(app->busy);
  EXPECT_EQ(app->progress, 0.4f);  // left as it was
  EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
}

TEST_F(Headless, NetworkDialogWithoutAdaptersDoesNothingOnApply) {
  auto app = make(true);
  app->adapters.clear();
  click(*app, Operation::NetworkOptimization);
  ASSERT_TRUE(click(*app, labels::apply_optimization));
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(app->busy);
  EXPECT_TRUE(std::holds_alternative<dialog::NetworkOptimizer>(app->dialog));
}

// The third button puts back the chosen adapter's baseline; it is enabled only for an adapter
// that has one, found when the dialog opens, and while no operation runs.
TEST_F(Headless, NetworkDialogRestoresTheChosenAdaptersBaseline) {
  deskforge::testing::write_earlier_baseline(work.path(), "Wi-Fi");
  auto app = make(true);
  click(*app, Operation::NetworkOptimization);
  deskforge::testing::await_window_jobs(*app);  // the baselines are read by a job
  ASSERT_EQ(app->adapters_with_baseline, (std::vector<bool>{false, true}));
  struct Case {
    const char* what;
    unsigned adapter;
    bool busy;
    bool starts;
  };
  const Case cases[] = {
      {"no baseline for Ethernet", 0, false, false},
      {"an operation runs", 1, true, false},
      {"Wi-Fi has one", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app->selected_adapter = c.adapter;
    app->busy = c.busy;
    ASSERT_TRUE(click(*app, labels::restore_saved_settings));
    EXPECT_EQ(started.empty(), !c.starts);
    EXPECT_EQ(std::holds_alternative<dialog::None>(app->dialog), c.starts);
  }
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].operation, Operation::RestoreNetwork);
  EXPECT_EQ(inputs[0].adapter, "Wi-Fi");
  EXPECT_EQ(inputs[0].snapshot, SnapshotKind::Baseline);
  EXPECT_TRUE(app->busy);
}

// The whole way from the keyboard: Tab reaches the menu, Space opens the dialog, the codes are
// typed at once, Tab goes to the next field and Enter confirms.
TEST_F(Headless, ConnectionDialogFromTheKeyboard) {
  auto app = make(true);
  frame(*app);
  press(*app, ImGuiKey_Tab);
  press(*app, ImGuiKey_Space);
  ASSERT_TRUE(std::holds_alternative<dialog::ConnectionSetup>(app->dialog));
  EXPECT_EQ(std::get<dialog::ConnectionSetup>(app->dialog).operation, Operation::FullSetup);
  type(*app, " 38XX");
  EXPECT_EQ(app->pcc_input, " 38XX");
  press(*app, ImGuiKey_Tab);
  type(*app, "12#45");
  EXPECT_EQ(app->cid_input, "12#45");

  // Enter follows the button's rules: an invalid code is reported and the dialog stays.
  press(*app, ImGuiKey_Enter);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(app->logs.back().level, "ERROR");
  EXPECT_NE(app->status_text, "Ready — Select an operation from the left menu");
  ASSERT_TRUE(std::holds_alternative<dialog::ConnectionSetup>(app->dialog));

  // Shift+Tab goes round backwards: the PCC field, the two buttons, the CID field.
  for (int i = 0; i < 4; ++i) press(*app, ImGuiKey_Tab, /*shift=*/true);
  press(*app, ImGuiKey_End);
  press(*app, ImGuiKey_Backspace);
  press(*app, ImGuiKey_Backspace);
  press(*app, ImGuiKey_Backspace);
  type(*app, "3456");
  EXPECT_EQ(app->cid_input, "123456");
  press(*app, ImGuiKey_Enter);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].operation, Operation::FullSetup);
  EXPECT_EQ(inputs[0].pcc, "38XX");
  EXPECT_EQ(inputs[0].cid, "123456");
  EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
}

TEST_F(Headless, EscapeCancelsTheConnectionAndNetworkDialogs) {
  // A field being edited keeps what was typed, as with the Cancel button.
  auto app = make(true);
  click(*app, Operation::FullSetup);
  frame(*app);  // the field takes the keys from the next frame on
  type(*app, "38XX");
  press(*app, ImGuiKey_Escape);
  EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
  EXPECT_EQ(app->pcc_input, "38XX");
  click(*app, Operation::FullSetup);
  frame(*app);
  const std::string drawn = drawn_text(*app);
  EXPECT_NE(drawn.find("38XX"), std::string::npos) << drawn;

  // In the network dialog Escape first closes an open adapter list, then the dialog.
  click(*app, Operation::NetworkOptimization);
  press(*app, ImGuiKey_Tab);
  press(*app, ImGuiKey_Space);
  ASSERT_TRUE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId));
  press(*app, ImGuiKey_Escape);
  EXPECT_FALSE(ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId));
  EXPECT_TRUE(std::holds_alternative<dialog::NetworkOptimizer>(app->dialog));
  press(*app, ImGuiKey_Escape);
  EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
  EXPECT_TRUE(started.empty());
}

// Enter and Escape give no answer; Tab and Shift+Tab move between the two buttons and Space
// presses the focused one.
TEST_F(Headless, StepFailureDialogFromTheKeyboard) {
  const struct {
    const char* name;
    std::vector<std::pair<ImGuiKey, bool>> keys;  // with Shift
    bool answer;
  } cases[] = {
      {"Tab, Space", {{ImGuiKey_Tab, false}, {ImGuiKey_Space, false}}, true},
      {"Tab, Tab, Space",
       {{ImGuiKey_Tab, false}, {ImGuiKey_Tab, false}, {ImGuiKey_Space, false}},
       false},
      {"Tab three times, Space",
       {{ImGuiKey_Tab, false},
        {ImGuiKey_Tab, false},
        {ImGuiKey_Tab, false},
        {ImGuiKey_Space, false}},
       true},
      {"Shift+Tab, Space", {{ImGuiKey_Tab, true}, {ImGuiKey_Space, false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make(true);
    app->busy = true;
    ReplyReceiver answer = fail_step(*app, "Norvex SSL Tunnel");
    frame(*app);
    press(*app, ImGuiKey_Enter);
    press(*app, ImGuiKey_KeyPadEnter);
    press(*app, ImGuiKey_Escape);
    ASSERT_TRUE(std::holds_alternative<StepFailed>(app->dialog));
    for (const auto& [key, shift] : c.keys) press(*app, key, shift);
    EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
    EXPECT_EQ(answer.wait(), std::optional<bool>(c.answer));
  }
}

// Adapter names are shown whole, also one that holds the toolkit's "##" id marker, in the box
// and in its list; the list works from the keyboard.
TEST_F(Headless, AdapterNamesShowWhole) {
  auto app = make(true);
  app->adapters = {"Ethernet ##2", "Wi-Fi ## 5 GHz"};
  click(*app, Operation::NetworkOptimization);
  frame(*app);
  std::string drawn = drawn_text(*app);
  EXPECT_NE(drawn.find(without_blanks("Ethernet ##2")), std::string::npos) << drawn;

  press(*app, ImGuiKey_Tab);
  press(*app, ImGuiKey_Space);
  drawn = drawn_text(*app);
  EXPECT_NE(drawn.find(without_blanks("Wi-Fi ## 5 GHz")), std::string::npos) << drawn;
  press(*app, ImGuiKey_DownArrow);
  press(*app, ImGuiKey_Space);
  EXPECT_EQ(app->selected_adapter, 1u);
  drawn = drawn_text(*app);
  EXPECT_NE(drawn.find(without_blanks("Wi-Fi ## 5 GHz")), std::string::npos) << drawn;

  ASSERT_TRUE(click(*app, "🚀  Apply Optimization"));
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].adapter, "Wi-Fi ## 5 GHz");
}

}  // namespace
}  // namespace deskforge::ui

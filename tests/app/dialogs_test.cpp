#include "app/dialogs.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/headless_window.h"
#include "app/labels.h"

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
    ASSERT_TRUE(click(*app, c.button));
    EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
    EXPECT_EQ(answer.wait(), std::optional<bool>(c.answer));
    // Later frames draw no dialog and send nothing more.
    frame(*app);
    EXPECT_TRUE(std::holds_alternative<dialog::None>(app->dialog));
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

TEST_F(Headless, ConfirmDoesNothingWhileAnOperationRuns) {
  auto app = make(true);
  app->dialog = dialog::ConnectionSetup{true};
  app->pcc_input = "38XX";
  app->cid_input = "123456";
  app->busy = true;
  ASSERT_TRUE(click(*app, labels::confirm_and_start));
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(std::holds_alternative<dialog::ConnectionSetup>(app->dialog));
}

TEST_F(Headless, CopyClearAndCloseAndLaunch) {
  auto app = make(true);
  app->add_log("WARNING", "second");
  ASSERT_TRUE(click(*app, labels::copy));
  EXPECT_EQ(std::string(ImGui::GetClipboardText()),
            "[" + app->logs[0].time + "] INFO - Norvex Marenza (HQR) — Norvex Deskforge " +
                "Initialized\n[" + app->logs[1].time + "] WARNING - second");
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

}  // namespace
}  // namespace deskforge::ui

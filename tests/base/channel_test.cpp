#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/task_events.h"

namespace deskforge {
namespace {

TEST(EventChannel, ManySendersOnSeveralThreadsKeepOrderPerSender) {
  auto [tx, rx] = make_channel<TaskEvent>();
  constexpr int senders = 4;
  constexpr int per_sender = 5000;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([tx = tx, s] {
      for (int i = 0; i < per_sender; ++i) {
        ASSERT_TRUE(tx.send(Log{std::to_string(s), std::to_string(i)}));
      }
    });
  }
  std::vector<int> next(senders, 0);
  int received = 0;
  // Drain while the senders are still running, as the window does frame by frame.
  while (received < senders * per_sender) {
    for (auto& event : rx.drain()) {
      const auto& log = std::get<Log>(event);
      const int sender = std::stoi(log.level);
      ASSERT_EQ(std::stoi(log.text), next[sender]) << "sender " << sender;
      ++next[sender];
      ++received;
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(rx.drain().empty());
}

TEST(EventChannel, DrainOnEmptyChannelReturnsAtOnce) {
  auto [tx, rx] = make_channel<TaskEvent>();
  EXPECT_TRUE(rx.drain().empty());
  tx.send(Status{"one"});
  tx.send(Finished{Operation::SslTunnel, OperationOutcome::Succeeded});
  auto events = rx.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Status>(events[0]).text, "one");
  EXPECT_EQ(std::get<Finished>(events[1]).operation, Operation::SslTunnel);
}

TEST(EventChannel, SendFailsOnlyOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<TaskEvent>();
  EXPECT_TRUE(tx.send(Status{"kept"}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(Status{"dropped"}));
}

TEST(ReplyChannel, CarriesTheAnswer) {
  for (bool answer : {true, false}) {
    auto [reply_tx, reply_rx] = make_reply_channel();
    std::thread ui(
        [tx = std::move(reply_tx), answer]() mutable { EXPECT_TRUE(std::move(tx).send(answer)); });
    EXPECT_EQ(reply_rx.wait(), std::optional<bool>(answer));
    ui.join();
  }
}

TEST(ReplyChannel, DroppedSenderReadsAsStop) {
  auto [reply_tx, reply_rx] = make_reply_channel();
  std::thread ui([tx = std::move(reply_tx)]() mutable { auto dropped = std::move(tx); });
  EXPECT_EQ(reply_rx.wait(), std::nullopt);
  ui.join();
}

TEST(ReplyChannel, DroppedWithTheStepFailedEventThatCarriesIt) {
  // The window replaces an open step-failure dialog: the event and its sender are destroyed.
  auto [tx, rx] = make_channel<TaskEvent>();
  auto [reply_tx, reply_rx] = make_reply_channel();
  tx.send(StepFailed{std::move(reply_tx), "Norvex SSL Tunnel", "boom"});
  { auto events = rx.drain(); }
  EXPECT_EQ(reply_rx.wait(), std::nullopt);
}

TEST(ReplyChannel, AnswerToAGoneWorkflowFails) {
  auto [reply_tx, reply_rx] = make_reply_channel();
  { auto gone = std::move(reply_rx); }
  EXPECT_FALSE(std::move(reply_tx).send(true));
}

}  // namespace
}  // namespace deskforge

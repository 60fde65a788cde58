#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// The wake-up is called once for the first message after each drain: a burst of messages costs
// the receiver one wake-up, and none is called for a receiver that is gone.
TEST(EventChannel, TheFirstMessageAfterADrainWakesTheReceiver) {
  auto [tx, rx] = make_channel<TaskEvent>();
  int wakes = 0;
  tx.send(Status{"before the wake-up was set"});
  rx.set_wake([&wakes] { ++wakes; });
  EXPECT_EQ(wakes, 1);  // a message was already waiting
  tx.send(Status{"two"});
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(rx.drain().size(), 2u);
  for (int i = 0; i < 100; ++i) tx.send(Progress{});
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(rx.drain().size(), 100u);
  EXPECT_TRUE(rx.drain().empty());
  tx.send(Status{"three"});
  EXPECT_EQ(wakes, 3);
  rx.set_wake({});
  rx.drain();
  tx.send(Status{"unwatched"});
  EXPECT_EQ(wakes, 3);
  rx.set_wake([&wakes] { ++wakes; });
  EXPECT_EQ(wakes, 4);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(Status{"dropped"}));
  EXPECT_EQ(wakes, 4);
}

// A receiver that sleeps until woken, as the window does, sees every message from other
// threads without a time-out.
TEST(EventChannel, AReceiverThatSleepsUntilWokenSeesEveryMessage) {
  auto [tx, rx] = make_channel<TaskEvent>();
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
  rx.set_wake([&] {
    std::lock_guard lock(mutex);
    woken = true;
    changed.notify_one();
  });
  constexpr int messages = 2000;
  std::thread sender([tx = tx] {
    for (int i = 0; i < messages; ++i) {
      tx.send(Log{"INFO", std::to_string(i)});
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int received = 0;
  while (received < messages) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return woken; });
      woken = false;
    }
    for (auto& event : rx.drain()) {
      ASSERT_EQ(std::get<Log>(event).text, std::to_string(received));
      ++received;
    }
  }
  sender.join();
  EXPECT_EQ(received, messages);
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

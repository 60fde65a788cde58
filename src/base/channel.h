// Unbounded multi-producer channel drained without waiting, and the one-shot reply channel.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace deskforge {

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  bool receiver_alive = true;
  std::function<void()> wake;
  // A wake-up was given since the receiver last drained: later messages need none of their own.
  bool woken = false;
};

}  // namespace detail

template <typename T>
class Receiver;

// Sending end. Copy it freely: every copy feeds the same receiver.
template <typename T>
class Sender {
 public:
  // Never waits for the receiver. Returns false only when the receiving end is gone; the
  // message is dropped. The first message after a drain calls the receiver's wake-up.
  bool send(T message) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(message));
    if (state_->wake && !state_->woken) {
      state_->woken = true;
      state_->wake();
    }
    return true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end, owned by one consumer. Dropping it makes later sends fail.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->wake = nullptr;
  }

  // Takes every waiting message, in arrival order, without waiting. The lock is held only for
  // the swap, so senders are never held up by the consumer's handling.
  std::vector<T> drain() {
    std::deque<T> taken;
    {
      std::lock_guard lock(state_->mutex);
      taken.swap(state_->queue);
      state_->woken = false;
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }

  // Called on the sending thread when a message arrives after a drain (once until the next
  // drain), so a consumer that sleeps until woken sees it at once; empty: nothing is called.
  // It runs with the channel's lock held, which makes replacing it safe while messages
  // arrive: it must be short and send nothing on this channel. A message already waiting
  // wakes the new one at once.
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    state_->wake = std::move(wake);
    state_->woken = false;
    if (state_->wake && !state_->queue.empty()) {
      state_->woken = true;
      state_->wake();
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// One-shot channel carrying a single bool: the user's answer to a failed step.
namespace detail {
struct ReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> ready;  // called once the answer is there or the sender went
};
}  // namespace detail

class ReplySender {
 public:
  ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Consumes the sender. Returns false when the waiting side is gone.
  bool send(bool answer) &&;

 private:
  friend std::pair<ReplySender, class ReplyReceiver> make_reply_channel();
  explicit ReplySender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  void close();
  std::shared_ptr<detail::ReplyState> state_;
};

class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();

  // Blocks until the answer arrives; nullopt when the sender was dropped without one.
  std::optional<bool> wait();

  // Calls `ready` once the answer is there or the sender went without one: at once when that
  // has happened already, else on the thread that answers or drops the sender. `ready` only
  // hands the news on (`wait` then returns at once); it replaces an earlier one.
  void on_ready(std::function<void()> ready);

 private:
  friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReplyState> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

}  // namespace deskforge

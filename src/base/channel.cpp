/*
 * Both ends share one ReplyState under its mutex: the sender stores an answer or only marks itself
 * gone, wakes the waiter and runs the stored ready callback, while the receiver blocks on the
 * condition or leaves that callback.
 */
#include "base/channel.h"

namespace deskforge {

bool ReplySender::send(bool answer) && {
  if (!state_) return false;
  bool delivered;
  std::function<void()> ready;
  {
    std::lock_guard lock(state_->mutex);
    delivered = !state_->receiver_gone;
    if (delivered) state_->answer = answer;
    state_->sender_gone = true;
    ready.swap(state_->ready);
  }
  state_->changed.notify_all();
  state_.reset();
  // The callback is taken under the lock but called after it is released, so a callback that calls
  // wait() never blocks on the mutex.
  if (ready) ready();
  return delivered;
}

void ReplySender::close() {
  if (!state_) return;
  std::function<void()> ready;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    ready.swap(state_->ready);
  }
  state_->changed.notify_all();
  state_.reset();
  if (ready) ready();
}

ReplyReceiver::~ReplyReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
}

std::optional<bool> ReplyReceiver::wait() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->answer.has_value() || state_->sender_gone; });
  return state_->answer;
}

void ReplyReceiver::on_ready(std::function<void()> ready) {
  {
    std::lock_guard lock(state_->mutex);
    // Checked and stored under one lock, so a send cannot fall between them and leave the callback
    // uncalled.
    if (!state_->answer && !state_->sender_gone) {
      state_->ready = std::move(ready);
      return;
    }
  }
  if (ready) ready();
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto state = std::make_shared<detail::ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

}  // namespace deskforge

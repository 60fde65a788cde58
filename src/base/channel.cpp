#include "base/channel.h"

namespace deskforge {

bool ReplySender::send(bool answer) && {
  if (!state_) return false;
  bool delivered;
  {
    std::lock_guard lock(state_->mutex);
    delivered = !state_->receiver_gone;
    if (delivered) state_->answer = answer;
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
  return delivered;
}

void ReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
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

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto state = std::make_shared<detail::ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

}  // namespace deskforge

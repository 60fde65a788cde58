#include "workflows/operations.h"

namespace deskforge {

namespace {

// Operations whose workflows have not landed yet report so and end unsuccessfully.
asio::awaitable<void> unavailable_operation(EventSender events, Operation operation) {
  send_log(events, LogLevel::Error, std::string(not_available_text));
  send_status(events, std::string(not_available_text));
  events.send(Finished{static_cast<std::size_t>(operation), false});
  co_return;
}

}  // namespace

void launch_operation(Runtime& runtime, EventSender events, OperationInputs inputs) {
  runtime.spawn(unavailable_operation(std::move(events), inputs.operation));
}

}  // namespace deskforge

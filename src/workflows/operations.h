// The background task of each menu operation.
#pragma once

#include "app/setup_app.h"

namespace deskforge {

inline constexpr std::string_view not_available_text =
    "This operation is not available in this build.";

// Spawns the operation's task on the runtime and lets go of it.
void launch_operation(Runtime& runtime, EventSender events, OperationInputs inputs);

}  // namespace deskforge

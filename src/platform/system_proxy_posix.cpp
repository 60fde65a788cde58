/*
 * Reports no proxy for any URL, so the system counts as connecting directly.
 */
#include "platform/system_proxy.h"

namespace deskforge::platform {

std::optional<SystemProxy> system_proxy(const std::string&) {
  return std::nullopt;
}

}  // namespace deskforge::platform

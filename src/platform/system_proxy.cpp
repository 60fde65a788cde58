/*
 * A configured script always wins. Otherwise, discovery applies only when auto-detect is on
 * outside SYSTEM; anything else means no script.
 */
#include "platform/system_proxy.h"

namespace deskforge::platform {

ProxyScriptLookup proxy_script_lookup(bool script_configured, bool auto_detect, bool as_system) {
  if (script_configured) return ProxyScriptLookup::ConfiguredScript;
  if (auto_detect && !as_system) return ProxyScriptLookup::Discovery;
  return ProxyScriptLookup::None;
}

}  // namespace deskforge::platform

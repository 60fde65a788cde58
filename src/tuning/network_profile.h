// The choices of the network optimisation dialog: adapter profile and DNS preset.
#pragma once

#include <cstdint>

namespace deskforge {

enum class NicProfile : std::uint8_t { Default, GamingLowLatency, Wireless };
enum class DnsPreset : std::uint8_t { OptionA, OptionB, OptionC, GoogleDns, Dhcp, Unchanged };

}  // namespace deskforge

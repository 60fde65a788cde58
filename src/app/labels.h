// Every label the window shows. The font set is built from this list, so each emoji in it
// gets a glyph; draw code takes its texts from here.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task_events.h"
#include "tuning/network_profile.h"

namespace deskforge::labels {

inline constexpr std::string_view title = "NORVEX DESKFORGE";
inline constexpr std::string_view subtitle =
    "Norvex Marenza (HQR) • Enterprise Deployment & Network Utility";
inline constexpr std::string_view admin_badge = "🛡 ADMIN MODE";
inline constexpr std::string_view no_admin_badge = "⚠ NO ADMIN";
inline constexpr std::string_view download_server = "DOWNLOAD SERVER";
inline constexpr std::string_view installation_packages = "INSTALLATION PACKAGES";
inline constexpr std::string_view system_tuning = "SYSTEM & NETWORK TUNING";
inline constexpr std::string_view source_mirror = "🏢 Local KX";
inline constexpr std::string_view source_file_share = "☁ Google Drive";
inline constexpr std::string_view close_and_launch = "🚀  Close & Launch App";
inline constexpr std::string_view succeeded_mark = "  ✔";
inline constexpr std::string_view failed_mark = "  ✖";
inline constexpr std::string_view status_dot = "●";
inline constexpr std::string_view execution_log = "EXECUTION LOG";
inline constexpr std::string_view clear = "🗑 Clear";
inline constexpr std::string_view copy = "📋 Copy";
inline constexpr std::string_view transfer_progress = "TRANSFER PROGRESS";
inline constexpr std::string_view continue_next_step = "⏭  Continue Next Step";
inline constexpr std::string_view stop_installation = "⏹  Stop Installation";
inline constexpr std::string_view step_failed_title = "⚠  Installation Step Failed";
inline constexpr std::string_view connection_title = "⚙  Configure TCP/IP Connection (PCC & CID)";
inline constexpr std::string_view network_title = "🌐  Network Optimizer — System Admin Tool";
inline constexpr std::string_view confirm_and_start = "✔  Confirm & Start";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view apply_optimization = "🚀  Apply Optimization";
// The arrow is followed by U+FE0F, which shown() drops, leaving the arrow's own glyph from the
// 0x2190–0x21FF range.
inline constexpr std::string_view restore_saved_settings = "↩️  Restore Saved Settings";

// The declared size must match the entries: an extra entry fails to compile, while a missing one
// leaves a pair with an empty label.
inline constexpr std::array<std::pair<NicProfile, std::string_view>, 3> nic_profiles = {{
    {NicProfile::Default, "1. Default Mode — Standard balanced settings"},
    {NicProfile::GamingLowLatency, "2. Gaming / Low-Latency Mode — Disable EEE & Power Saving"},
    {NicProfile::Wireless, "3. Wireless Mode — Prefer 5GHz & Low Roaming"},
}};

// As with the NIC profiles, the count 6 must match the entries listed.
inline constexpr std::array<std::pair<DnsPreset, std::string_view>, 6> dns_presets = {{
    {DnsPreset::OptionA, "Option A: 208.67.220.220 + 1.1.1.1 (OpenDNS / Cloudflare)"},
    {DnsPreset::OptionB, "Option B: 1.0.0.1 + 208.67.222.222 (Cloudflare / OpenDNS)"},
    {DnsPreset::OptionC, "Option C: 9.9.9.9 + 1.1.1.1 (Quad9 / Cloudflare)"},
    {DnsPreset::GoogleDns, "Google DNS: 8.8.8.8 + 8.8.4.4"},
    {DnsPreset::Dhcp, "Auto (DHCP — ISP Default)"},
    {DnsPreset::Unchanged, "Do not modify current DNS"},
}};

inline std::vector<std::string_view> all() {
  std::vector<std::string_view> texts = {
      title,
      subtitle,
      admin_badge,
      no_admin_badge,
      download_server,
      installation_packages,
      system_tuning,
      source_mirror,
      source_file_share,
      close_and_launch,
      succeeded_mark,
      failed_mark,
      status_dot,
      execution_log,
      clear,
      copy,
      transfer_progress,
      continue_next_step,
      stop_installation,
      step_failed_title,
      connection_title,
      network_title,
      confirm_and_start,
      cancel,
      apply_optimization,
      restore_saved_settings,
      "No NIC found!",
      "Ready — Select an operation from the left menu",
      "Idle • 0.0 MB / 0.0 MB • 0.0 MB/s",
  };
  for (const auto& facts : operation_table) texts.push_back(facts.label);
  for (const auto& choice : nic_profiles) texts.push_back(choice.second);
  for (const auto& choice : dns_presets) texts.push_back(choice.second);
  return texts;
}

}  // namespace deskforge::labels

// The five add-ons of the agent desktop, installed from the extracted tools archive.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/task_events.h"
#include "installer/package_pipeline.h"

namespace deskforge {

struct PluginInstaller {
  std::string_view label;
  std::string_view command;  // relative to the work folder
};

inline constexpr std::array<PluginInstaller, 5> plugin_installers = {{
    {"PRICEMINT", "msiexec /passive /i Utils\\exchange.msi"},
    {"SEATWISE", "msiexec /passive /i Utils\\Seatwise.msi"},
    {"NORVEX TICKETSWAP", "msiexec /passive /i Utils\\Norvex_Ticketswap_Installer.msi"},
    {"BAGWARDEN", "Utils\\KLVLumidorPluginBundle.exe /s"},
    {"MULTIROUTE", "Utils\\PLV_Itinerary_Setup.exe /VERYSILENT /NORESTART /NOCANCEL"},
}};

// Runs the installers one after another in the work folder `work` ("Installing {label}..."
// before each; `busy_pause` before the one retry of an installer that found another
// installation running). A failure sets `had_errors` and is put to the user; on Stop the loop
// ends at once with "Aborted at plugin: {label}". An installer that asks for a restart sets
// `restart_required` and gets the INFO line of `restart_required_text` with its label. Each row
// is added to `summary`, when given, as it ends; after a Stop the rows not reached as not run.
asio::awaitable<Result<void>> install_plugins(
    EventSender events, asio::thread_pool& pool, std::filesystem::path work, bool& had_errors,
    bool& restart_required, std::chrono::milliseconds busy_pause = default_installer_busy_pause,
    RunSummary* summary = nullptr);

}  // namespace deskforge

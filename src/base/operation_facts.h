// The operations and what every layer needs to know about each, in one table. Adding an
// operation is one enum value, one row below (in the enum's order) and its workflow.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace deskforge {

enum class Operation : std::size_t {
  FullSetup,
  Lumidor,
  SslTunnel,
  ToolsAndConfig,
  ToolsOnly,
  ConfigureYqt,
  RunAsAdmin,
  NetworkOptimization,
  RestoreNetwork,
  RestoreRunAsAdmin,
};

// The menu section an operation's entry sits in.
// The menu section an operation's entry sits in; Hidden: no entry (started from a dialog's
// button or the command line).
enum class MenuSection { Installation, Tuning, Hidden };

struct OperationFacts {
  Operation operation;
  std::string_view label;     // the menu label: an emoji, two spaces, the name
  std::string_view argument;  // the command-line name (--run)
  MenuSection section;
  // Asks for the agency's PCC and CID: the connection dialog opens first; --pcc and --cid.
  bool needs_agency_ids = false;
  // Tunes a network adapter: the network dialog opens first; --adapter, --profile and --dns.
  bool tunes_network = false;
  // Downloads packages: a private work folder of its own, the download source (--source), the
  // progress bar starts again from zero, and the pre-flight checks run first (--skip-preflight).
  bool downloads = false;
  // Puts back settings saved before a tuning operation changed them: --snapshot.
  bool restores = false;
  // Restores a network adapter's settings: --adapter.
  bool restores_network = false;
};

// One row per operation, in the enum's order, which is also the menu's order in each section.
inline constexpr std::array operation_table = {
    OperationFacts{.operation = Operation::FullSetup,
                   .label = "💿  Install Full Setup",
                   .argument = "full-setup",
                   .section = MenuSection::Installation,
                   .needs_agency_ids = true,
                   .downloads = true},
    OperationFacts{.operation = Operation::Lumidor,
                   .label = "⬇  Install Lumidor",
                   .argument = "lumidor",
                   .section = MenuSection::Installation,
                   .downloads = true},
    OperationFacts{.operation = Operation::SslTunnel,
                   .label = "🔒  Install SSL Tunnel",
                   .argument = "ssl-tunnel",
                   .section = MenuSection::Installation,
                   .downloads = true},
    OperationFacts{.operation = Operation::ToolsAndConfig,
                   .label = "🛠  Install Tools & Config",
                   .argument = "tools-and-config",
                   .section = MenuSection::Installation,
                   .needs_agency_ids = true,
                   .downloads = true},
    OperationFacts{.operation = Operation::ToolsOnly,
                   .label = "🔧  Install Tools Only",
                   .argument = "tools-only",
                   .section = MenuSection::Installation,
                   .downloads = true},
    OperationFacts{.operation = Operation::ConfigureYqt,
                   .label = "🔄  Configure YQT (MVR)",
                   .argument = "configure-yqt",
                   .section = MenuSection::Tuning,
                   .downloads = true},
    OperationFacts{.operation = Operation::RunAsAdmin,
                   .label = "🛡  Configure Run As Admin",
                   .argument = "run-as-admin",
                   .section = MenuSection::Tuning},
    OperationFacts{.operation = Operation::NetworkOptimization,
                   .label = "🌐  Network Optimization",
                   .argument = "network-optimization",
                   .section = MenuSection::Tuning,
                   .tunes_network = true},
    OperationFacts{.operation = Operation::RestoreNetwork,
                   .label = "↩️  Restore Saved Settings",
                   .argument = "restore-network",
                   .section = MenuSection::Hidden,
                   .restores = true,
                   .restores_network = true},
    OperationFacts{.operation = Operation::RestoreRunAsAdmin,
                   .label = "↩️  Restore Run As Admin",
                   .argument = "restore-run-as-admin",
                   .section = MenuSection::Hidden,
                   .restores = true},
};

inline constexpr std::size_t operation_count = operation_table.size();

// An operation's place in the table, the menu and the window's per-operation arrays.
constexpr std::size_t operation_index(Operation operation) {
  return static_cast<std::size_t>(operation);
}

constexpr const OperationFacts& facts_of(Operation operation) {
  return operation_table[operation_index(operation)];
}

namespace detail {
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < operation_table.size(); ++i) {
    if (operation_index(operation_table[i].operation) != i) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::rows_in_enum_order(), "operation_table's rows follow the enum's order");

}  // namespace deskforge

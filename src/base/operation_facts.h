// The operations and what every layer needs to know about each, in one table. Adding an
// operation is one enum value, one row below (in the enum's order) and its workflow; the
// `static_assert`s at the end name a row out of order or without its closing texts.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/panic_prefixes.h"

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
  RemoveUserPart,
};

// The menu section an operation's entry sits in; Hidden: no entry (started from a dialog's
// button or the command line).
enum class MenuSection { Installation, Tuning, Hidden };

// The closing status texts of an operation.
struct ClosingTexts {
  std::string_view stopped = {};    // after the user's Stop; empty: nothing asks the user
  std::string_view failed = {};     // after a failed step (or a failed job)
  std::string_view succeeded = {};  // every step done
};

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
  ClosingTexts closing;
  // An operation that is one blocking job (the tuning and restore operations): the prefix of
  // its error text when that job throws.
  const char* job_panic = Panic::Task;
};

// One row per operation, in the enum's order, which is also the menu's order in each section.
inline constexpr std::array operation_table = {
    OperationFacts{.operation = Operation::FullSetup,
                   .label = "💿  Install Full Setup",
                   .argument = "full-setup",
                   .section = MenuSection::Installation,
                   .needs_agency_ids = true,
                   .downloads = true,
                   .closing = {"Full Setup terminated by user!",
                               "Full Setup finished with some skipped errors!",
                               "Complete Full Installation & Configuration!"}},
    OperationFacts{.operation = Operation::Lumidor,
                   .label = "⬇  Install Lumidor",
                   .argument = "lumidor",
                   .section = MenuSection::Installation,
                   .downloads = true,
                   .closing = {"Lumidor installation terminated!", "Lumidor finished with errors!",
                               "Norvex Lumidor installed successfully!"}},
    OperationFacts{.operation = Operation::SslTunnel,
                   .label = "🔒  Install SSL Tunnel",
                   .argument = "ssl-tunnel",
                   .section = MenuSection::Installation,
                   .downloads = true,
                   .closing = {.failed = "SSL Tunnel installation failed!",
                               .succeeded = "Keldane SSL Tunnel installed successfully!"}},
    OperationFacts{.operation = Operation::ToolsAndConfig,
                   .label = "🛠  Install Tools & Config",
                   .argument = "tools-and-config",
                   .section = MenuSection::Installation,
                   .needs_agency_ids = true,
                   .downloads = true,
                   .closing = {"Tools & Config terminated by user!",
                               "Tools & Config finished with skipped errors!",
                               "Tools & PCC/CID configuration completed!"}},
    OperationFacts{.operation = Operation::ToolsOnly,
                   .label = "🔧  Install Tools Only",
                   .argument = "tools-only",
                   .section = MenuSection::Installation,
                   .downloads = true,
                   .closing = {"Tools installation terminated by user!",
                               "Tools installation finished with skipped errors!",
                               "Norvex Tools installed successfully!"}},
    OperationFacts{.operation = Operation::ConfigureYqt,
                   .label = "🔄  Configure YQT (MVR)",
                   .argument = "configure-yqt",
                   .section = MenuSection::Tuning,
                   .downloads = true,
                   .closing = {.failed = "YQT configuration failed!",
                               .succeeded = "YQT for MVR Agent configured!"}},
    OperationFacts{.operation = Operation::RunAsAdmin,
                   .label = "🛡  Configure Run As Admin",
                   .argument = "run-as-admin",
                   .section = MenuSection::Tuning,
                   .closing = {.failed = "Failed to configure Run as Administrator!",
                               .succeeded = "Run as Administrator configured successfully!"}},
    OperationFacts{.operation = Operation::NetworkOptimization,
                   .label = "🌐  Network Optimization",
                   .argument = "network-optimization",
                   .section = MenuSection::Tuning,
                   .tunes_network = true,
                   .closing = {.failed = "Error applying Network Optimization!",
                               .succeeded = "Network & DNS Optimization applied successfully!"},
                   .job_panic = Panic::NetworkOptimization},
    OperationFacts{.operation = Operation::RestoreNetwork,
                   .label = "↩️  Restore Saved Settings",
                   .argument = "restore-network",
                   .section = MenuSection::Hidden,
                   .restores = true,
                   .restores_network = true,
                   .closing = {.failed = "The saved network settings could not all be restored!",
                               .succeeded = "Saved network settings restored!"}},
    OperationFacts{.operation = Operation::RestoreRunAsAdmin,
                   .label = "↩️  Restore Run As Admin",
                   .argument = "restore-run-as-admin",
                   .section = MenuSection::Hidden,
                   .restores = true,
                   .closing = {.failed = "The Run As Admin values could not all be restored!",
                               .succeeded = "Run As Admin values restored!"}},
    OperationFacts{.operation = Operation::RemoveUserPart,
                   .label = "🧹  Remove User Part",
                   .argument = "remove-user-part",
                   .section = MenuSection::Hidden,
                   .closing = {.failed = "The staged user part could not be removed!",
                               .succeeded = "Staged user part removed!"}},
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

namespace detail {
constexpr bool rows_have_closing_texts() {
  for (const OperationFacts& row : operation_table) {
    if (row.closing.failed.empty() || row.closing.succeeded.empty()) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::rows_have_closing_texts(),
              "every operation_table row names its failed and succeeded closing texts");

// The closing status of an operation that ends before its first step: its text for a stop, or
// its failure text when it has none.
constexpr std::string_view terminated_status(Operation operation) {
  const ClosingTexts& texts = facts_of(operation).closing;
  return texts.stopped.empty() ? texts.failed : texts.stopped;
}

}  // namespace deskforge

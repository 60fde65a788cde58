/*
 * Runs one operation without a window when the program is started with arguments. It parses and
 * cross-checks the command line with CLI11, then does one of three things: prints the effective
 * settings, makes or checks a signed catalogue, or drives a SetupApp the way the window does.
 * Before the app exists, the operation path checks the adapter and the public-DNS choice. It then
 * refuses on missing administrator rights, changeable folders or invalid settings, deals with
 * running agent programs, and starts the operation with a fixed answer for every failed step.
 * Events are drained every 20 ms through an observer that prints them as text or JSON lines and
 * takes the exit code from `Finished`.
 */
#include "app/unattended.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/activity_log.h"
#include "app/setup_app.h"
#include "platform/ecdsa_encoding.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "tuning/network_adapters.h"
#include "tuning/network_optimization.h"
#include "workflows/agent_programs.h"
#include "workflows/connection_config.h"
#include "workflows/signed_catalogue.h"

namespace deskforge {

namespace {

// Ordered name/value pairs for an option with a fixed set of words: the names feed CLI11's
// membership check and `value_of` maps the checked word back to its value.
template <typename T>
using Choices = std::vector<std::pair<std::string, T>>;

// The words accepted by --profile; "default" is also the option's default text.
const Choices<NicProfile> profile_choices = {
    {"default", NicProfile::Default},
    {"gaming", NicProfile::GamingLowLatency},
    {"wireless", NicProfile::Wireless},
};

// The words accepted by --dns; "unchanged" is the option's default, so no DNS change is made
// unless asked.
const Choices<DnsPreset> dns_choices = {
    {"option-a", DnsPreset::OptionA}, {"option-b", DnsPreset::OptionB},
    {"option-c", DnsPreset::OptionC}, {"google", DnsPreset::GoogleDns},
    {"dhcp", DnsPreset::Dhcp},        {"unchanged", DnsPreset::Unchanged},
};

template <typename T>
std::vector<std::string> names_of(const Choices<T>& choices) {
  // Keeps the table's order, which is the order the names are offered to CLI11's membership check.
  std::vector<std::string> names;
  for (const auto& choice : choices) names.push_back(choice.first);
  return names;
}

template <typename T>
T value_of(const Choices<T>& choices, const std::string& name) {
  // Linear search over a handful of entries; the first pair with an equal name wins.
  for (const auto& choice : choices) {
    if (choice.first == name) return choice.second;
  }
  return choices.front().second;  // unreachable: CLI11 checked the name
}

// "--adapter all": every adapter with recorded changes, for restore-network.
constexpr std::string_view all_adapters_argument = "all";

// With the operations that take --pcc/--cid and the ones that take the network options.
constexpr std::string_view usage_footer_pattern =
    R"(Without arguments the program opens its window. With arguments it runs one operation
without a window and exits with:
  0     the operation succeeded
  1     the operation finished with errors or failed
  2     the operation stopped at a failed step
  64    bad arguments (nothing ran)
  77    no administrator rights (nothing ran)
  78    users without administrator rights can change the program's folder (nothing ran;
        --allow-unsafe-location runs it anyway) or the settings file's folder (the same),
        or the settings are not valid for an operation that downloads (nothing ran)
  1618  agent programs are running and --if-agents-running is fail (nothing ran)
  3010  the operation succeeded; an installer asked for a restart
--pcc and --cid are required by {} and used by nothing else;
--profile and --dns are used by {} only, --adapter by it and restore-network.
--adapter is required on a machine with more than one network adapter; restore-network
--adapter all restores every adapter with recorded changes. --allow-public-dns
lets network-optimization set public DNS servers on a computer joined to a domain (nothing
runs without it there: internal names may stop resolving).
--snapshot is used by {} only:
baseline (the default) puts back each value the program changed as it was before the
program first changed it, last undoes only the latest run's changes; a value someone else
changed since is left as it is.
--if-agents-running end (the default, as the window does) ends the running agent programs
before the operation; fail ends none and exits with 1618 when one runs.
--config PATH reads the settings from PATH instead of deskforge.json next to the program;
--print-config shows the effective settings (the password hidden) and runs nothing.
--skip-preflight starts an operation that downloads without its pre-flight checks (mirror,
disk space, pending restart, folders); use it only when a check is known to be wrong.
--reinstall installs every package of an operation that downloads, also those the signed
catalogue's installed rules find on the workstation (skipped otherwise, "Already installed"). With
catalogue keys configured, the signed catalogue is still fetched and checked.
For the agency's build host, without administrator rights: --make-catalogue FOLDER --serial N
writes the catalogue of the six packages in FOLDER to standard output; --verify-catalogue FILE
--key KEY.pem checks FILE and FILE.sig as a workstation would (exit 0 accepted, 1 refused).
The log is appended to norvex_install.log next to the program.)";

// The command-line names of the operations with `fact`: "a", "a and b", "a, b and c".
std::string arguments_with(bool OperationFacts::*fact) {
  // Collects the command-line names of every operation whose `fact` member is true, in table
  // order, then joins them. Example for three names a, b, c: i=0 gives "a"; i=1 has i+1=2≠3, so ",
  // b"; i=2 has i+1=3, so " and c", giving "a, b and c". One name gives just that name, and none
  // gives "".
  std::vector<std::string_view> names;
  for (const OperationFacts& facts : operation_table) {
    if (facts.*fact) names.push_back(facts.argument);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string usage_footer() {
  // Fills the pattern's three placeholders in order: the operations that need the agency codes,
  // those that tune the network, then those that restore.
  return fmt::format(usage_footer_pattern, arguments_with(&OperationFacts::needs_agency_ids),
                     arguments_with(&OperationFacts::tunes_network),
                     arguments_with(&OperationFacts::restores));
}

std::string usage_text(std::string_view what, std::string_view usage) {
  // The problem after the program's name, a blank line, then the usage. `report_usage_error` cuts
  // at that first blank line to get the problem alone.
  return fmt::format("norvex_deskforge: {}\n\n{}", what, usage);
}

ParsedArguments usage_error(const CLI::App& cli, std::string_view what) {
  // A result without options and with the exit code for bad arguments. `usage` carries the help
  // text, and `err` carries the problem followed by that help.
  ParsedArguments parsed;
  parsed.exit_code = ExitCode::Usage;
  parsed.usage = cli.help();
  parsed.err = usage_text(what, parsed.usage);
  return parsed;
}

// Seconds to a tenth, as the summary's lines show them.
double seconds_figure(double seconds) {
  // Rounds through text: 12.345 becomes "12.3" and then 12.3. The JSON then holds the same tenth a
  // human sees instead of the full double.
  return std::stod(fmt::format("{:.1f}", seconds));
}

std::string_view decision_name(FailureDecision decision) {
  // Any decision other than Continue is reported as "stop".
  return decision == FailureDecision::Continue ? "continue" : "stop";
}

// Texts from other programs may hold bytes that are not UTF-8: they are replaced, never fatal.
std::string dump(const nlohmann::ordered_json& object) {
  // Indent -1 gives one compact line with no newlines, so each JSON object is exactly one output
  // line.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes a usage error (the problem, a blank line, the usage) to standard error and, when that
// leads nowhere (started from Explorer with a file dropped on the program), shows the problem in
// a message box too, with what arguments are for instead of the usage's option table. Never as
// SYSTEM: nobody sees that account's desktop, and the box would hold the deployment tool's run
// until it ends it.
void report_usage_error(const std::string& text, bool outputs_connected) {
  // Standard error always receives the full text, whether or not a message box follows.
  std::fputs(text.c_str(), stderr);
  // With a console or redirected output attached, or when running as SYSTEM, standard error is the
  // only report.
  if (outputs_connected || platform::runs_as_system()) return;
  // Only the part before the first blank line (the problem) goes into the box; when the text has
  // no blank line, `find` gives npos and the whole text is kept.
  platform::show_error_message(
      "Norvex Deskforge",
      text.substr(0, text.find("\n\n")) +
          "\n\nStarted without arguments, the program opens its window. With arguments it runs "
          "one operation without a window, for deployment tools; norvex_deskforge --help in a "
          "console lists them.");
}

// Writes the events to stdout as text lines or JSON lines, with the live progress line on a
// terminal.
class EventPrinter {
 public:
  // The in-place progress line is drawn only for a terminal in text mode; JSON output and
  // redirected text never get carriage-return tricks.
  EventPrinter(bool json, bool terminal) : json_(json), progress_line_(terminal && !json) {}

  // In JSON mode the time is taken now, with the date, instead of the entry's own "%H:%M:%S" text.
  void log(const LogEntry& entry) {
    if (json_) {
      line(json_log_line(local_time_text("%Y-%m-%d %H:%M:%S"), entry.level, entry.text));
    } else {
      line(human_log_line(entry.time, entry.level, entry.text));
    }
  }

  // `human` is the text-mode line; when it is empty, text mode prints nothing for the event, while
  // JSON mode still writes the event with its `answer`.
  void event(const TaskEvent& event, std::string_view human,
             std::optional<FailureDecision> answer = {}) {
    if (json_) {
      line(json_event_line(event, local_time_text("%Y-%m-%d %H:%M:%S"), answer));
    } else if (!human.empty()) {
      line(human);
    }
  }

  // In text mode without a terminal, progress is dropped entirely; only JSON mode records every
  // progress event.
  void progress(const TaskEvent& event, const std::string& text) {
    if (json_) {
      line(json_event_line(event, local_time_text("%Y-%m-%d %H:%M:%S")));
    } else if (progress_line_) {
      // Overwritten in place; padded so a shorter text leaves nothing of the longer one.
      const std::size_t width = std::max(text.size(), shown_);
      // Example: a 30-byte line was shown and the new text has 25 bytes, so it is padded to 30 and
      // `shown_` stays 30. Widths are byte counts of the text.
      std::fprintf(stdout, "\r%-*s", static_cast<int>(width), text.c_str());
      std::fflush(stdout);
      shown_ = width;
    }
  }

  // Called when the operation finishes, so the terminal is not left with a half line.
  void end() { clear_progress(); }

 private:
  void line(std::string_view text) {
    // Erases any live progress line first, so a log or status line never starts in the middle of
    // it.
    clear_progress();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void clear_progress() {
    if (shown_ == 0) return;
    // Returns to column 0, overwrites `shown_` characters with spaces and returns again, leaving
    // the cursor at the start of an empty line.
    std::fprintf(stdout, "\r%*s\r", static_cast<int>(shown_), "");
    shown_ = 0;
  }

  bool json_;
  bool progress_line_;
  std::size_t shown_ = 0;  // width of the progress line on screen; 0: none
};

}  // namespace

std::string_view operation_argument(Operation operation) {
  // The operation's command-line name as held in the operation table.
  return facts_of(operation).argument;
}

ParsedArguments parse_unattended_arguments(const std::vector<std::string>& args) {
  // The whole command line is handled here without running anything. The result carries the
  // options, an exit code, and texts for standard output, standard error and the usage; a missing
  // `options` means the caller only prints those texts and exits.
  CLI::App cli{"Norvex Deskforge: prepares a travel-agency workstation.", "norvex_deskforge"};
  cli.footer(usage_footer());
  cli.set_version_flag("--version", std::string(program_version));

  // The defaults here are the values used when an option is not given. Whether an option was given
  // at all is read from its `count()`, not from these values.
  std::string run, pcc, cid, source = "mirror", on_failure = "stop", adapter;
  std::string profile = "default", dns = "unchanged", if_agents_running = "end";
  std::string config, snapshot = "baseline", user_part = "now";
  bool allow_public_dns = false;
  bool json = false, allow_unsafe_location = false, print_config = false, skip_preflight = false;
  std::vector<std::string> operations;
  // The accepted --run names come from the operation table, so a new table row is accepted without
  // changes here.
  for (const OperationFacts& facts : operation_table) operations.emplace_back(facts.argument);
  // --print-config and the catalogue tools run no operation: they take no --run.
  const bool printing = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    // These exact words are looked for among the raw arguments before parsing, because whether
    // --run is required must be settled before `parse` runs.
    return arg == "--print-config" || arg == "--make-catalogue" || arg == "--verify-catalogue" ||
           arg == "--serial" || arg == "--key";
  });
  // Required unless one of the non-operation tools was named; the name must be one of the table's
  // arguments, which later lets `found` be dereferenced without a check.
  cli.add_option("--run", run, "The operation to run")
      ->required(!printing)
      ->check(CLI::IsMember(operations));
  auto* pcc_option = cli.add_option("--pcc", pcc, "The agency's pseudo city code");
  auto* cid_option = cli.add_option("--cid", cid, "The agency's client identifier");
  auto* source_option = cli.add_option("--source", source, "Where packages come from")
                            ->check(CLI::IsMember({"mirror", "file-share"}))
                            ->capture_default_str();
  cli.add_option("--on-step-failure", on_failure, "The answer to every failed step")
      ->check(CLI::IsMember({"stop", "continue"}))
      ->capture_default_str();
  auto* adapter_option = cli.add_option(
      "--adapter", adapter, "The network adapter (required when there is more than one)");
  auto* profile_option = cli.add_option("--profile", profile, "The adapter profile")
                             ->check(CLI::IsMember(names_of(profile_choices)))
                             ->capture_default_str();
  auto* dns_option = cli.add_option("--dns", dns, "The DNS servers")
                         ->check(CLI::IsMember(names_of(dns_choices)))
                         ->capture_default_str();
  auto* public_dns_option =
      cli.add_flag("--allow-public-dns", allow_public_dns,
                   "Set public DNS servers even on a computer joined to a domain");
  auto* snapshot_option =
      cli.add_option("--snapshot", snapshot, "Which saved settings a restore puts back")
          ->check(CLI::IsMember({"baseline", "last"}))
          ->capture_default_str();
  cli.add_option("--if-agents-running", if_agents_running,
                 "end: end running agent programs first; fail: end none, exit 1618")
      ->check(CLI::IsMember({"end", "fail"}))
      ->capture_default_str();
  cli.add_flag("--json", json, "One JSON object per event and line on standard output");
  cli.add_flag("--allow-unsafe-location", allow_unsafe_location,
               "Run even when users without administrator rights can change the program's folder "
               "or the settings file's");
  auto* skip_preflight_option =
      cli.add_flag("--skip-preflight", skip_preflight,
                   "Start an operation that downloads without its pre-flight checks");
  bool reinstall = false;
  auto* reinstall_option = cli.add_flag(
      "--reinstall", reinstall,
      "Install every package, also those the catalogue's installed rules find installed");
  auto* user_part_option =
      cli.add_option("--user-part", user_part,
                     "Where the part for users' profiles goes: now (this account's profile), "
                     "at-logon (staged for each user's next logon; always so as SYSTEM) or both")
          ->check(CLI::IsMember({"now", "at-logon", "both"}))
          ->capture_default_str();
  auto* config_option = cli.add_option(
      "--config", config, "The settings file (default: deskforge.json next to the program)");
  auto* print_option =
      cli.add_flag("--print-config", print_config,
                   "Show the effective settings, the password hidden; run nothing");

  std::string make_folder, verify_file, key_file;
  std::uint64_t serial = 0;
  auto* make_option = cli.add_option("--make-catalogue", make_folder,
                                     "Write the catalogue of the packages in FOLDER");
  auto* serial_option =
      cli.add_option("--serial", serial, "The catalogue's serial")->check(CLI::NonNegativeNumber);
  auto* verify_option = cli.add_option("--verify-catalogue", verify_file,
                                       "Check a catalogue and its signature FILE.sig");
  auto* key_option = cli.add_option("--key", key_file, "The public key (PEM) that signs it");

  try {
    // CLI11's vector overload takes the arguments from the back, so they are handed over reversed
    // to be read in their given order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    cli.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help and help-all end successfully with the help text for standard output and no options, so
    // nothing runs.
    return ParsedArguments{{}, ExitCode::Success, cli.help(), {}, {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParsedArguments{{}, ExitCode::Success, cli.help(), {}, {}};
  } catch (const CLI::CallForVersion& version) {
    // The version text plus a newline goes to standard output with exit code 0.
    return ParsedArguments{{}, ExitCode::Success, std::string(version.what()) + "\n", {}, {}};
  } catch (const CLI::ParseError& error) {
    // Any other parse error (unknown option, failed membership check, missing --run) becomes a
    // usage error.
    return usage_error(cli, error.what());
  }

  UnattendedOptions options;
  // Each catalogue tool with the one option it needs and nothing else.
  const std::pair<CLI::Option*, CLI::Option*> tools[] = {{make_option, serial_option},
                                                         {verify_option, key_option}};
  // Per tool: if neither the tool nor its option is given, the pair is skipped. Its option without
  // the tool, or the tool without its option, is an error. For example, `--serial 5` alone gives
  // "--serial is used by --make-catalogue only".
  for (const auto& [tool, needed] : tools) {
    if (tool->count() == 0 && needed->count() == 0) continue;
    if (tool->count() == 0) {
      return usage_error(
          cli, fmt::format("{} is used by {} only", needed->get_name(), tool->get_name()));
    }
    if (needed->count() == 0) {
      return usage_error(cli,
                         fmt::format("{} is required by {}", needed->get_name(), tool->get_name()));
    }
    // Once the pair is complete, any other option given, --run included, makes the command a usage
    // error.
    for (const CLI::Option* option : cli.get_options()) {
      if (option != tool && option != needed && option->count() > 0) {
        return usage_error(
            cli, fmt::format("{} is not used by {}", option->get_name(), tool->get_name()));
      }
    }
  }
  // Only one tool can get here, since the other's options would have failed the check above; the
  // result carries no --run inputs.
  if (make_option->count() > 0) {
    options.make_catalogue = platform::path_from_utf8(make_folder);
    options.serial = serial;
    return ParsedArguments{std::move(options), ExitCode::Success, {}, {}, cli.help()};
  }
  if (verify_option->count() > 0) {
    options.verify_catalogue = platform::path_from_utf8(verify_file);
    options.key = platform::path_from_utf8(key_file);
    return ParsedArguments{std::move(options), ExitCode::Success, {}, {}, cli.help()};
  }
  // Kept for --print-config and for the operation's settings; an absent option leaves `config`
  // unset so the default file is used.
  if (config_option->count() > 0) options.config = platform::path_from_utf8(config);
  if (print_config) {
    // --print-config accepts only --config beside it.
    for (const CLI::Option* option : cli.get_options()) {
      if (option != print_option && option != config_option && option->count() > 0) {
        return usage_error(cli,
                           fmt::format("{} is not used by --print-config", option->get_name()));
      }
    }
    options.print_config = true;
    return ParsedArguments{std::move(options), ExitCode::Success, {}, {}, cli.help()};
  }
  auto& inputs = options.inputs;
  // Reaching this point means --run was given and passed the membership check, so `found` points
  // at a table row.
  const auto found =
      std::find_if(operation_table.begin(), operation_table.end(),
                   [&run](const OperationFacts& facts) { return facts.argument == run; });
  inputs.operation = found->operation;  // CLI11 checked the name
  inputs.use_file_share = source == "file-share";
  options.on_step_failure =
      on_failure == "continue" ? FailureDecision::Continue : FailureDecision::Stop;
  options.json = json;
  options.allow_unsafe_location = allow_unsafe_location;
  options.fail_if_agents_running = if_agents_running == "fail";
  inputs.skip_preflight = skip_preflight;
  inputs.reinstall = reinstall;
  // Any value other than "both" or "at-logon" means Now; the membership check leaves "now" as the
  // only other word.
  inputs.user_part = user_part == "both"       ? UserPartMode::Both
                     : user_part == "at-logon" ? UserPartMode::AtLogon
                                               : UserPartMode::Now;

  const OperationFacts& facts = *found;
  const bool takes_codes = facts.needs_agency_ids;
  const bool tunes_network = facts.tunes_network;
  const bool downloads = facts.downloads;
  // Restoring the network also names an adapter, so --adapter is accepted for it, while profile
  // and DNS options are not.
  const bool names_adapter = tunes_network || facts.restores_network;
  const bool for_users =
      parts_of(facts.operation).user_files || parts_of(facts.operation).user_values;
  // Each option paired with whether this operation uses it. An option given to an operation that
  // ignores it is rejected rather than silently dropped.
  const std::pair<CLI::Option*, bool> uses[] = {
      {pcc_option, takes_codes},          {cid_option, takes_codes},
      {source_option, downloads},         {adapter_option, names_adapter},
      {profile_option, tunes_network},    {dns_option, tunes_network},
      {public_dns_option, tunes_network}, {snapshot_option, facts.restores},
      {skip_preflight_option, downloads}, {reinstall_option, downloads},
      {user_part_option, for_users},
  };
  for (const auto& [option, used] : uses) {
    // `count()` counts only options given on the command line, so defaults such as --source mirror
    // never trigger this.
    if (!used && option->count() > 0) {
      return usage_error(cli, fmt::format("{} is not used by --run {}", option->get_name(), run));
    }
  }

  // Both codes must be present; `validate_agency_ids` then checks them together, and the values it
  // returns replace what was typed.
  if (takes_codes) {
    for (auto* option : {pcc_option, cid_option}) {
      if (option->count() == 0) {
        return usage_error(cli, fmt::format("{} is required by --run {}", option->get_name(), run));
      }
    }
    auto ids = validate_agency_ids(pcc, cid);
    if (!ids) return usage_error(cli, fmt::format("--pcc/--cid: {}", ids.error()));
    inputs.pcc = std::move(ids.value().pcc);
    inputs.cid = std::move(ids.value().cid);
  }
  // An operation that names no adapter never got here with --adapter, so the check only guards
  // against copying an unset option.
  if (names_adapter && adapter_option->count() > 0) options.adapter = adapter;
  options.allow_public_dns = allow_public_dns;
  // The snapshot kind is set only for restoring operations; others keep the inputs' default.
  if (facts.restores) {
    inputs.snapshot = snapshot == "last" ? SnapshotKind::Last : SnapshotKind::Baseline;
  }
  // `value_of` cannot miss here, since CLI11 checked both words against the same tables.
  if (tunes_network) {
    inputs.nic_profile = value_of(profile_choices, profile);
    inputs.dns_preset = value_of(dns_choices, dns);
  }
  return ParsedArguments{std::move(options), ExitCode::Success, {}, {}, cli.help()};
}

Result<std::string> choose_adapter(const std::optional<std::string>& requested,
                                   const std::vector<std::string>& adapters) {
  // An empty list is a machine problem, not a bad argument. `choose_adapter_input` relies on this
  // case to tell the two apart.
  if (adapters.empty()) return make_error("No NIC found!");
  // Without --adapter, a single adapter is chosen by itself; with two or more the user must name
  // one.
  if (!requested && adapters.size() == 1) return adapters.front();
  if (!requested) {
    return make_error(fmt::format(
        "--adapter is required: this machine has more than one network adapter (found: {})",
        fmt::join(adapters, ", ")));
  }
  // The name must match exactly. For example, "Ethernet 2" among {"Ethernet", "Wi-Fi"} fails and
  // lists both.
  if (std::find(adapters.begin(), adapters.end(), *requested) == adapters.end()) {
    std::string found;
    for (const auto& name : adapters) found += (found.empty() ? "" : ", ") + name;
    return make_error(
        fmt::format("--adapter: no network adapter named \"{}\" (found: {})", *requested, found));
  }
  return *requested;
}

std::string human_log_line(std::string_view time, std::string_view level, std::string_view text) {
  // Example: time "10:15:02", level "INFO", text "Done" gives "[10:15:02] INFO Done".
  return fmt::format("[{}] {} {}", time, level, text);
}

std::string json_log_line(std::string_view time, std::string_view level, std::string_view text) {
  // `ordered_json` keeps the keys in insertion order: type, time, level, text.
  nlohmann::ordered_json object;
  object["type"] = "log";
  object["time"] = time;
  object["level"] = level;
  object["text"] = text;
  return dump(object);
}

std::string json_event_line(const TaskEvent& event, std::string_view time,
                            std::optional<FailureDecision> answer) {
  nlohmann::ordered_json object;
  // Builds one object per event kind, each starting with "type" and "time"; a kind not listed
  // leaves the object empty.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Log>) {
          object["type"] = "log";
          object["time"] = time;
          object["level"] = e.level;
          object["text"] = e.text;
        } else if constexpr (std::is_same_v<E, Status>) {
          object["type"] = "status";
          object["time"] = time;
          object["text"] = strip_status_prefix(e.text);
        } else if constexpr (std::is_same_v<E, Progress>) {
          object["type"] = "progress";
          object["time"] = time;
          object["downloaded_mb"] = e.stats.downloaded_mb;
          object["total_mb"] = e.stats.total_mb;
          object["speed_mbps"] = e.stats.speed_mbps;
          // The shortest text that reads back as the same float, not the double's digits.
          object["fraction"] = std::stod(fmt::format("{}", e.stats.fraction));
        } else if constexpr (std::is_same_v<E, StepFailed>) {
          object["type"] = "step_failed";
          object["time"] = time;
          object["step"] = e.step;
          object["error"] = e.error;
          // A failed step printed without an answer is shown as "stop".
          object["answer"] = decision_name(answer.value_or(FailureDecision::Stop));
        } else if constexpr (std::is_same_v<E, Finished>) {
          object["type"] = "finished";
          object["time"] = time;
          // An index outside the table gives an empty operation name, while the index itself is
          // still written.
          const std::size_t index = operation_index(e.operation);
          object["operation"] =
              index < operation_count ? operation_argument(e.operation) : std::string_view{};
          object["index"] = index;
          object["success"] = e.succeeded();
          object["exit_code"] = exit_code_for(e);
        } else if constexpr (std::is_same_v<E, CheckReport>) {
          object["type"] = "check";
          object["time"] = time;
          object["check"] = e.check;
          object["outcome"] = outcome_word(e.outcome);
          object["text"] = e.text;
        } else if constexpr (std::is_same_v<E, RunSummary>) {
          object["type"] = "summary";
          object["time"] = time;
          object["operation"] = e.operation;
          nlohmann::ordered_json steps = nlohmann::ordered_json::array();
          for (const StepRecord& step : e.steps) {
            nlohmann::ordered_json record;
            record["step"] = step.step;
            record["outcome"] = outcome_word(step.outcome);
            record["seconds"] = seconds_figure(step.seconds);
            record["bytes"] = step.bytes;
            steps.push_back(std::move(record));
          }
          object["steps"] = std::move(steps);
          // One count per outcome, keyed by its word, written in this fixed order whether or not
          // the count is zero.
          for (StepOutcome outcome : {StepOutcome::Done, StepOutcome::Failed, StepOutcome::Skipped,
                                      StepOutcome::NotRun, StepOutcome::AlreadyInstalled}) {
            object[std::string(outcome_word(outcome))] = e.count(outcome);
          }
          object["seconds"] = seconds_figure(e.total_seconds());
          object["bytes"] = e.total_bytes();
          object["restart_required"] = e.restart_required;
          // The user part is written only when the summary has one.
          if (!e.user_part.empty()) object["user_part"] = e.user_part;
        }
      },
      event);
  return dump(object);
}

std::string agents_running_text(const std::vector<std::string_view>& running) {
  // Example: running {"a", "b"} gives "Agent programs are running: a, b. Nothing was ended …".
  return fmt::format(
      "Agent programs are running: {}. Nothing was ended or run (--if-agents-running fail); try "
      "again later.",
      fmt::join(running, ", "));
}

int exit_code_for(const Finished& finished) {
  // Succeeded gives 0, or the restart code when an installer asked for one; Stopped gives the
  // stopped code; Failed, and any value not listed, falls through to the failed code.
  switch (finished.outcome) {
    case OperationOutcome::Succeeded:
      return finished.restart_required ? ExitCode::RestartRequired : ExitCode::Success;
    case OperationOutcome::Stopped:
      return ExitCode::Stopped;
    case OperationOutcome::Failed:
      break;
  }
  return ExitCode::Failed;
}

namespace {

// Exit codes of a run that ends before its operation starts; nullopt: go on.
using EarlyExit = std::optional<int>;

// The adapter is checked before anything starts: a bad name is a bad argument. Sets the
// operation's adapter and lists the adapters found in `adapters`.
EarlyExit choose_adapter_input(UnattendedOptions& options, const ParsedArguments& parsed,
                               bool outputs_connected, std::vector<std::string>& adapters) {
  // Operations that neither tune nor restore the network skip adapter discovery here and keep
  // `adapters` empty.
  const OperationFacts& facts = facts_of(options.inputs.operation);
  if (!facts.tunes_network && !facts.restores_network) return std::nullopt;
  // The list is handed on to `start_up`, so the app reuses it instead of discovering the adapters
  // a second time.
  adapters = list_network_adapters();
  // Every adapter with recorded changes, whatever it is called now.
  if (facts.restores_network && options.adapter == all_adapters_argument) {
    options.inputs.all_adapters = true;
    return std::nullopt;
  }
  auto chosen = choose_adapter(options.adapter, adapters);
  // A bad or missing --adapter while adapters exist is a usage error (bad arguments, nothing ran).
  if (!chosen && !adapters.empty()) {
    report_usage_error(usage_text(chosen.error(), parsed.usage), outputs_connected);
    return ExitCode::Usage;
  }
  // No adapter at all gives a plain failure message and the failed exit code, without the usage
  // text.
  if (!chosen) {
    std::fprintf(stderr, "norvex_deskforge: %s\n", chosen.error().c_str());
    return ExitCode::Failed;
  }
  options.inputs.adapter = std::move(chosen).value();
  return std::nullopt;
}

// Public DNS servers on a computer joined to a domain may leave internal names unresolved:
// unattended, only with --allow-public-dns.
EarlyExit public_dns_refusal(const UnattendedOptions& options, const ParsedArguments& parsed,
                             bool outputs_connected) {
  // Only a preset with static servers can be a public-DNS risk; DHCP and Unchanged give no servers
  // and pass.
  const auto servers = static_dns_servers(options.inputs.dns_preset);
  if (!facts_of(options.inputs.operation).tunes_network || !servers || options.allow_public_dns) {
    return std::nullopt;
  }
  // The domain is looked up only when the other conditions already call for refusing; a computer
  // not joined to a domain passes.
  const auto domain = platform::joined_domain();
  if (!domain) return std::nullopt;
  report_usage_error(usage_text(public_dns_on_domain_text(*domain, *servers) +
                                    " Nothing was run (--allow-public-dns sets them anyway).",
                                parsed.usage),
                     outputs_connected);
  return ExitCode::Usage;
}

// The window's start-up: channel, runtime, administrator check, adapters, start line. Null
// when the runtime cannot be created (said on standard error).
std::unique_ptr<SetupApp> start_up(const std::vector<std::string>& adapters,
                                   const UnattendedOptions& options) {
  // The app's start-up reads the settings from --config when given, else from the default file.
  AppEnvironment environment;
  environment.settings_file = options.config;
  // Captures `adapters` by reference: in `run_unattended` that vector is declared before the app,
  // so it outlives it.
  environment.list_adapters = [&adapters] { return adapters; };
  // The running agent programs are handled by `handle_running_agents` before the operation, so the
  // window's start-up job for this is turned off.
  environment.end_agent_programs = false;  // done before the operation, not beside it
  try {
    return std::make_unique<SetupApp>(std::move(environment));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: the async runtime cannot be created: %s\n", e.what());
    return nullptr;
  }
}

// Without administrator rights, from a folder users can change, or with settings that are not
// valid or in a folder users can change, nothing runs.
EarlyExit refusal(const SetupApp& app, const UnattendedOptions& options) {
  // The checks run in this order: administrator rights first, then the program's and settings
  // folders, then the settings themselves. The first one that fails decides the exit code.
  if (!app.is_admin) {
    std::fputs("norvex_deskforge: administrator rights are required; nothing was run\n", stderr);
    return ExitCode::NoPermission;
  }
  // A changeable program location is checked before a changeable settings location; either one
  // alone refuses unless --allow-unsafe-location is given.
  for (const auto& warning : {app.location_warning, app.settings_location_warning}) {
    if (warning && !options.allow_unsafe_location) {
      std::fprintf(
          stderr,
          "norvex_deskforge: %s Nothing was run (--allow-unsafe-location runs it anyway).\n",
          warning->c_str());
      return ExitCode::UnsafeLocation;
    }
  }
  // Only what downloads uses the settings: tuning and restore run all the same, the settings'
  // ERROR logged once at start-up.
  if (app.settings_error && facts_of(options.inputs.operation).downloads) {
    std::fprintf(stderr, "norvex_deskforge: %s\nNothing was run: the settings are not valid.\n",
                 app.settings_error->c_str());
    // --allow-unsafe-location does not override this: invalid settings always stop an operation
    // that downloads.
    return ExitCode::UnsafeLocation;
  }
  return std::nullopt;
}

// Each event as it is applied: printed, and the exit code taken from `Finished`.
EventObserver printing_observer(const SetupApp& app, EventPrinter& printer,
                                FailureDecision on_step_failure, std::optional<int>& exit_code) {
  // Captures the app, printer and exit code by reference, so all three must outlive the observer;
  // in `run_unattended` they do.
  return [&app, &printer, on_step_failure, &exit_code](const TaskEvent& event) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          // The log lines the event added (a Log event's, a check's, the summary's), then the
          // event itself.
          for (std::size_t i = app.first_new_log; i < app.logs.size(); ++i) {
            // Prints the lines from `first_new_log` on, so each log line is printed exactly once,
            // before the event that added it.
            printer.log(app.logs[i]);
          }
          // A Log event's line has just been printed from `logs`, so the event needs nothing more.
          if constexpr (std::is_same_v<E, Log>) {
          } else if constexpr (std::is_same_v<E, Status>) {
            // The prefix is stripped first so the printed line carries "Status: " exactly once.
            printer.event(event, "Status: " + strip_status_prefix(e.text));
          } else if constexpr (std::is_same_v<E, Progress>) {
            printer.progress(event, transfer_text_for(e.stats));
          } else if constexpr (std::is_same_v<E, StepFailed>) {
            // Text mode prints only the log lines the failed step added; JSON carries the answer
            // given by --on-step-failure.
            printer.event(event, {}, on_step_failure);
          } else if constexpr (std::is_same_v<E, Finished>) {
            // Setting the exit code is what ends the polling loop in `run_unattended`.
            exit_code = exit_code_for(e);
            printer.event(event, {});
            printer.end();
          } else if constexpr (std::is_same_v<E, CheckReport> || std::is_same_v<E, RunSummary>) {
            printer.event(event, {});
          }
        },
        event);
  };
}

// With --if-agents-running fail, nothing is ended: a running agent program ends the run, for
// the deployment tool to retry, and the operation ends none either. Otherwise the window's
// start-up job runs, awaited here so that its lines come first and none is lost.
EarlyExit handle_running_agents(SetupApp& app, UnattendedOptions& options, EventPrinter& printer,
                                const EventObserver& print) {
  if (!options.fail_if_agents_running) {
    // The end mode runs the window's own job, then drains its events through the printer so they
    // are printed before any of the operation's.
    terminate_processes(app.events_tx);
    app.drain_events(print);
    return std::nullopt;
  }
  // The fail mode only looks at which agent programs are running and ends none of them.
  const auto running = running_agent_programs();
  if (!running.empty()) {
    const std::string text = agents_running_text(running);
    // Added to the app's log so it reaches the log file, printed at once because no drain follows,
    // and repeated on standard error.
    app.add_log(LogLevel::Warning, text);
    printer.log(app.logs.back());
    std::fprintf(stderr, "norvex_deskforge: %s\n", text.c_str());
    return ExitCode::AgentsRunning;
  }
  // Nothing was running, and the operation must not end any agent program that starts later
  // either.
  options.inputs.end_agent_programs = false;
  return std::nullopt;
}

}  // namespace

int print_config(const std::optional<std::filesystem::path>& config) {
  // A named file is read as --config gave it; otherwise the file beside the program is used. A
  // load failure gets the exit code for invalid settings.
  const auto settings = load_settings(settings_file_for(config),
                                      config ? SettingsFile::Named : SettingsFile::BesideProgram);
  if (!settings) {
    std::fprintf(stderr, "norvex_deskforge: %s\n", settings.error().c_str());
    return ExitCode::UnsafeLocation;
  }
  std::printf("%s\n", describe_settings(settings.value()).c_str());
  return ExitCode::Success;
}

int make_catalogue_command(const std::filesystem::path& folder, std::uint64_t serial) {
  // The current time is passed in along with the folder and serial. The catalogue text goes to
  // standard output, and any failure goes to standard error with the failed exit code.
  auto catalogue = make_catalogue(folder, serial, std::chrono::system_clock::now());
  if (!catalogue) {
    std::fprintf(stderr, "norvex_deskforge: %s\n", catalogue.error().c_str());
    return ExitCode::Failed;
  }
  std::fputs(catalogue.value().c_str(), stdout);
  return ExitCode::Success;
}

int verify_catalogue_command(const std::filesystem::path& file, const std::filesystem::path& key) {
  // Every refusal prints one line naming the catalogue file and the reason, and returns the failed
  // exit code.
  const auto refused = [&](const std::string& reason) {
    std::fprintf(stderr, "Catalogue refused: %s: %s\n", platform::path_to_utf8(file).c_str(),
                 reason.c_str());
    return ExitCode::Failed;
  };
  // The key is checked first, so a bad key is reported before any catalogue file is read.
  auto pem = platform::read_file(key);
  if (!pem) return refused("the key " + platform::path_to_utf8(key) + ": " + pem.error());
  // Only checks that the PEM holds a P-256 public key; the parsed point is not used further.
  if (auto point = platform::p256_public_point_from_pem(pem.value()); !point)
    return refused("the key " + platform::path_to_utf8(key) + ": " + point.error());
  auto text = platform::read_file(file);
  if (!text) return refused("it cannot be read: " + text.error());
  // The signature is read from a separate file: the catalogue's path with the signature suffix
  // appended.
  std::filesystem::path signature_file = file;
  signature_file += std::string(catalogue_signature_suffix);
  auto signature = platform::read_file(signature_file);
  if (!signature) {
    return refused("its signature " + platform::path_to_utf8(signature_file) +
                   " cannot be read: " + signature.error());
  }
  // The catalogue must list every archive a workstation needs, checked as a workstation would
  // check it.
  const std::vector<std::string> needed(catalogue_archives.begin(), catalogue_archives.end());
  auto accepted = accept_catalogue(text.value(), signature.value(), {pem.value()}, needed,
                                   std::nullopt, std::chrono::system_clock::now());
  if (!accepted) return refused(accepted.error());
  // On success, prints the accepted serial and the catalogue's creation text to standard output.
  std::printf("Catalogue accepted: serial %llu of %s\n",
              static_cast<unsigned long long>(accepted.value().serial),
              accepted.value().created.c_str());
  return ExitCode::Success;
}

int run_unattended(int argc, char** argv) {
  // Attaches the standard outputs before anything is printed; the result tells whether a usage
  // error also needs a message box.
  const bool outputs_connected = platform::connect_standard_outputs();
  ParsedArguments parsed = parse_unattended_arguments(platform::command_line_arguments(argc, argv));
  // Help or version text when that was asked for, else empty.
  std::fputs(parsed.out.c_str(), stdout);
  if (parsed.exit_code == ExitCode::Usage) {
    report_usage_error(parsed.err, outputs_connected);
  } else {
    std::fputs(parsed.err.c_str(), stderr);
  }
  // No options means help, version or a usage error, so there is nothing to run.
  if (!parsed.options) return parsed.exit_code;
  UnattendedOptions& options = *parsed.options;
  if (options.print_config) return print_config(options.config);
  if (options.make_catalogue)
    return make_catalogue_command(*options.make_catalogue, options.serial);
  if (options.verify_catalogue)
    return verify_catalogue_command(*options.verify_catalogue, options.key);

  // The adapter and public-DNS checks run before the app is created, so a bad argument neither
  // creates a runtime nor writes start-up log lines.
  std::vector<std::string> adapters;
  if (auto code = choose_adapter_input(options, parsed, outputs_connected, adapters)) return *code;
  if (auto code = public_dns_refusal(options, parsed, outputs_connected)) return *code;
  const std::unique_ptr<SetupApp> app = start_up(adapters, options);
  if (!app) return ExitCode::Failed;

  EventPrinter printer(options.json, platform::stdout_is_terminal());
  // Prints the lines the app logged during start-up (settings source, warnings, errors) before any
  // refusal, so the reason for a refusal appears in the output.
  for (const LogEntry& entry : app->logs) printer.log(entry);
  if (auto code = refusal(*app, options)) return *code;

  std::optional<int> exit_code;
  // `exit_code` stays unset until a `Finished` event arrives through this observer.
  const EventObserver print = printing_observer(*app, printer, options.on_step_failure, exit_code);
  if (auto code = handle_running_agents(*app, options, printer, print)) return *code;

  // The operation, with every failed step answered as --on-step-failure says, to its end.
  app->start_operation(std::move(options.inputs), options.on_step_failure);
  // Polls every 20 ms; the loop ends only once a `Finished` event has set the exit code, and the
  // start call has given every failed step the --on-step-failure answer.
  for (;;) {
    app->drain_events(print);
    if (exit_code) return *exit_code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace deskforge

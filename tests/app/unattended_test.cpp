#include "app/unattended.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace deskforge {
namespace {

using Args = std::vector<std::string>;

struct BadArguments {
  Args args;
  std::string named;  // what the message must name
};

TEST(UnattendedArguments, BadArgumentsGiveUsageWithTheProblemNamed) {
  const BadArguments cases[] = {
      {{}, "--run is required"},
      {{"--run", "install-everything"}, "install-everything"},
      {{"--run", "lumidor", "--verbose"}, "--verbose"},
      {{"--run", "full-setup", "--pcc", "38XX"}, "--cid is required by --run full-setup"},
      {{"--run", "tools-and-config", "--cid", "1"}, "--pcc is required by --run tools-and-config"},
      {{"--run", "full-setup", "--pcc", "38X;X", "--cid", "1"}, "PCC contains invalid characters"},
      {{"--run", "full-setup", "--pcc", "   ", "--cid", "1"}, "PCC and CID cannot be empty!"},
      {{"--run", "full-setup", "--pcc", "A", "--cid", std::string(33, 'C')}, "at most 32"},
      {{"--run", "lumidor", "--pcc", "38XX"}, "--pcc is not used by --run lumidor"},
      {{"--run", "run-as-admin", "--source", "file-share"}, "--source is not used"},
      {{"--run", "tools-only", "--source", "ftp"}, "--source"},
      {{"--run", "tools-only", "--on-step-failure", "retry"}, "--on-step-failure"},
      {{"--run", "ssl-tunnel", "--adapter", "eth0"}, "--adapter is not used"},
      {{"--run", "network-optimization", "--profile", "turbo"}, "--profile"},
      {{"--run", "network-optimization", "--dns", "cloudflare"}, "--dns"},
      {{"--run", "lumidor", "--run", "ssl-tunnel"}, "--run"},
      {{"--run", "lumidor", "--if-agents-running", "wait"}, "--if-agents-running"},
      {{"--run", "run-as-admin", "--skip-preflight"}, "--skip-preflight is not used"},
      {{"--run", "run-as-admin", "--snapshot", "last"}, "--snapshot is not used"},
      {{"--run", "restore-network", "--snapshot", "first"}, "--snapshot"},
      {{"--run", "restore-run-as-admin", "--adapter", "eth0"}, "--adapter is not used"},
      {{"--run", "restore-network", "--profile", "gaming"}, "--profile is not used"},
      {{"--run", "restore-network", "--allow-public-dns"}, "--allow-public-dns is not used"},
      {{"--make-catalogue", "packages"}, "--serial is required by --make-catalogue"},
      {{"--make-catalogue", "packages", "--serial", "-1"}, "--serial"},
      {{"--serial", "3"}, "--serial is used by --make-catalogue only"},
      {{"--verify-catalogue", "c.json"}, "--key is required by --verify-catalogue"},
      {{"--key", "k.pem", "--run", "ssl-tunnel"}, "--key is used by --verify-catalogue only"},
      {{"--make-catalogue", "p", "--serial", "3", "--run", "ssl-tunnel"},
       "--run is not used by --make-catalogue"},
      {{"--verify-catalogue", "c.json", "--key", "k.pem", "--json"},
       "--json is not used by --verify-catalogue"},
      {{"--run", "lumidor", "--user-part", "both"}, "--user-part is not used"},
      {{"--run", "full-setup", "--pcc", "A", "--cid", "1", "--user-part", "later"}, "--user-part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedArguments parsed = parse_unattended_arguments(c.args);
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exit_code, ExitCode::Usage);
    EXPECT_TRUE(parsed.out.empty());
    EXPECT_NE(parsed.err.find(c.named), std::string::npos) << parsed.err;
    EXPECT_NE(parsed.err.find("Usage:"), std::string::npos) << parsed.err;
  }
}

TEST(UnattendedArguments, CatalogueToolsTakeTheirOwnOptions) {
  const ParsedArguments make =
      parse_unattended_arguments({"--make-catalogue", "packages", "--serial", "12"});
  ASSERT_TRUE(make.options) << make.err;
  EXPECT_EQ(make.options->make_catalogue, std::filesystem::path("packages"));
  EXPECT_EQ(make.options->serial, 12u);
  EXPECT_FALSE(make.options->verify_catalogue);
  const ParsedArguments verify =
      parse_unattended_arguments({"--verify-catalogue", "c.json", "--key", "agency.pem"});
  ASSERT_TRUE(verify.options) << verify.err;
  EXPECT_EQ(verify.options->verify_catalogue, std::filesystem::path("c.json"));
  EXPECT_EQ(verify.options->key, std::filesystem::path("agency.pem"));
  EXPECT_FALSE(verify.options->make_catalogue);
}

TEST(UnattendedArguments, HelpAndVersionGoToStandardOutput) {
  const ParsedArguments help = parse_unattended_arguments({"--help"});
  EXPECT_EQ(help.exit_code, ExitCode::Success);
  EXPECT_FALSE(help.options);
  EXPECT_NE(help.out.find("network-optimization"), std::string::npos);
  EXPECT_NE(help.out.find("77"), std::string::npos);
  EXPECT_NE(help.out.find("78"), std::string::npos);
  EXPECT_NE(help.out.find("--allow-unsafe-location"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  const ParsedArguments version = parse_unattended_arguments({"--version"});
  EXPECT_EQ(version.exit_code, ExitCode::Success);
  EXPECT_EQ(version.out, "1.0.0\n");
}

TEST(UnattendedArguments, ValuesReachTheOperationInputs) {
  auto setup = parse_unattended_arguments({"--run", "full-setup", "--pcc", " 38xX ", "--cid",
                                           "12-3_4", "--source", "file-share", "--on-step-failure",
                                           "continue", "--json"});
  ASSERT_TRUE(setup.options) << setup.err;
  EXPECT_EQ(setup.options->inputs.operation, Operation::FullSetup);
  EXPECT_EQ(setup.options->inputs.pcc, "38xX");  // trimmed, letter case kept
  EXPECT_EQ(setup.options->inputs.cid, "12-3_4");
  EXPECT_TRUE(setup.options->inputs.use_file_share);
  EXPECT_EQ(setup.options->on_step_failure, FailureDecision::Continue);
  EXPECT_TRUE(setup.options->json);
  EXPECT_FALSE(setup.options->inputs.skip_preflight);
  EXPECT_EQ(setup.options->inputs.user_part, UserPartMode::Now);
  auto unchecked = parse_unattended_arguments({"--run", "configure-yqt", "--skip-preflight"});
  ASSERT_TRUE(unchecked.options) << unchecked.err;
  EXPECT_TRUE(unchecked.options->inputs.skip_preflight);
  for (const auto& [word, mode] :
       {std::pair{"at-logon", UserPartMode::AtLogon}, std::pair{"both", UserPartMode::Both}}) {
    auto staged = parse_unattended_arguments({"--run", "run-as-admin", "--user-part", word});
    ASSERT_TRUE(staged.options) << staged.err;
    EXPECT_EQ(staged.options->inputs.user_part, mode);
  }
  auto removal = parse_unattended_arguments({"--run", "remove-user-part"});
  ASSERT_TRUE(removal.options) << removal.err;
  EXPECT_EQ(removal.options->inputs.operation, Operation::RemoveUserPart);

  // The dialog's defaults.
  auto plain = parse_unattended_arguments({"--run", "network-optimization"});
  ASSERT_TRUE(plain.options) << plain.err;
  EXPECT_EQ(plain.options->inputs.nic_profile, NicProfile::Default);
  EXPECT_EQ(plain.options->inputs.dns_preset, DnsPreset::Unchanged);
  EXPECT_FALSE(plain.options->adapter);
  EXPECT_EQ(plain.options->on_step_failure, FailureDecision::Stop);
  EXPECT_FALSE(plain.options->inputs.use_file_share);
  EXPECT_FALSE(plain.options->json);
  EXPECT_FALSE(plain.options->allow_unsafe_location);
  EXPECT_FALSE(plain.options->fail_if_agents_running);  // agent programs are ended, as the window

  auto unsafe = parse_unattended_arguments(
      {"--run", "lumidor", "--allow-unsafe-location", "--if-agents-running", "fail"});
  ASSERT_TRUE(unsafe.options) << unsafe.err;
  EXPECT_TRUE(unsafe.options->allow_unsafe_location);
  EXPECT_TRUE(unsafe.options->fail_if_agents_running);
  auto ended = parse_unattended_arguments({"--run", "lumidor", "--if-agents-running", "end"});
  ASSERT_TRUE(ended.options) << ended.err;
  EXPECT_FALSE(ended.options->fail_if_agents_running);

  auto tuned = parse_unattended_arguments({"--run", "network-optimization", "--adapter", "Wi-Fi 2",
                                           "--profile", "gaming", "--dns", "google"});
  ASSERT_TRUE(tuned.options) << tuned.err;
  EXPECT_EQ(tuned.options->adapter, "Wi-Fi 2");
  EXPECT_EQ(tuned.options->inputs.nic_profile, NicProfile::GamingLowLatency);
  EXPECT_EQ(tuned.options->inputs.dns_preset, DnsPreset::GoogleDns);

  // The restore operations: which snapshot, and the adapter for the network.
  auto restore = parse_unattended_arguments(
      {"--run", "restore-network", "--adapter", "Ethernet [2]", "--snapshot", "last"});
  ASSERT_TRUE(restore.options) << restore.err;
  EXPECT_EQ(restore.options->adapter, "Ethernet [2]");
  EXPECT_EQ(restore.options->inputs.snapshot, SnapshotKind::Last);
  auto admin = parse_unattended_arguments({"--run", "restore-run-as-admin"});
  ASSERT_TRUE(admin.options) << admin.err;
  EXPECT_EQ(admin.options->inputs.snapshot, SnapshotKind::Baseline);
  auto public_dns = parse_unattended_arguments(
      {"--run", "network-optimization", "--dns", "google", "--allow-public-dns"});
  ASSERT_TRUE(public_dns.options) << public_dns.err;
  EXPECT_TRUE(public_dns.options->allow_public_dns);

  // Every operation has its name; the ones without codes need nothing else.
  for (std::size_t i = 0; i < operation_count; ++i) {
    const auto operation = static_cast<Operation>(i);
    if (operation == Operation::FullSetup || operation == Operation::ToolsAndConfig) continue;
    auto parsed = parse_unattended_arguments({"--run", std::string(operation_argument(operation))});
    ASSERT_TRUE(parsed.options) << parsed.err;
    EXPECT_EQ(parsed.options->inputs.operation, operation);
  }
}

TEST(UnattendedArguments, AdapterChoice) {
  const std::vector<std::string> adapters = {"Ethernet", "Wi-Fi"};
  // With more than one adapter none is guessed: the error lists them for --adapter.
  auto unnamed = choose_adapter({}, adapters);
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().find("--adapter is required"), std::string::npos) << unnamed.error();
  EXPECT_NE(unnamed.error().find("(found: Ethernet, Wi-Fi)"), std::string::npos);
  EXPECT_EQ(choose_adapter({}, {"Wi-Fi"}).value(), "Wi-Fi");
  EXPECT_EQ(choose_adapter("Wi-Fi", adapters).value(), "Wi-Fi");
  auto unknown = choose_adapter("wi-fi", adapters);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("\"wi-fi\""), std::string::npos);
  EXPECT_NE(unknown.error().find("Ethernet, Wi-Fi"), std::string::npos);
  EXPECT_FALSE(choose_adapter({}, {}));
}

TEST(UnattendedOutput, ExitCodes) {
  using enum OperationOutcome;
  struct Case {
    OperationOutcome outcome;
    bool restart_required;
    int code;
  };
  // A restart asked for by an installer counts only when the operation otherwise succeeded.
  const Case cases[] = {
      {Succeeded, false, 0},   {Failed, false, 1}, {Stopped, false, 2},
      {Succeeded, true, 3010}, {Failed, true, 1},  {Stopped, true, 2},
  };
  for (const auto& c : cases) {
    const Finished finished{Operation::FullSetup, c.outcome, c.restart_required};
    EXPECT_EQ(exit_code_for(finished), c.code) << static_cast<int>(c.outcome) << c.restart_required;
    EXPECT_EQ(nlohmann::json::parse(json_event_line(finished, "t"))["exit_code"], c.code);
  }
}

TEST(UnattendedOutput, JsonLinesCarryEveryField) {
  const std::string time = "2026-01-02 03:04:05";
  auto [reply, answer] = make_reply_channel();
  const auto parse = [](const std::string& line) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    return nlohmann::json::parse(line);
  };

  auto log = parse(json_event_line(Log{"ERROR", "bad \"quote\"\n\ttab \x01"}, time));
  EXPECT_EQ(log, (nlohmann::json{{"type", "log"},
                                 {"time", time},
                                 {"level", "ERROR"},
                                 {"text", "bad \"quote\"\n\ttab \x01"}}));
  auto plain = log;
  plain.update({{"level", "INFO"}, {"text", "x"}});
  EXPECT_EQ(parse(json_log_line(time, "INFO", "x")), plain);

  auto status = parse(json_event_line(Status{"Status: Status: Extracting"}, time));
  EXPECT_EQ(status, (nlohmann::json{{"type", "status"}, {"time", time}, {"text", "Extracting"}}));

  auto progress = parse(json_event_line(Progress{TransferStats{1.5, 3.0, 0.25, 0.5f}}, time));
  EXPECT_EQ(progress["type"], "progress");
  EXPECT_EQ(progress["downloaded_mb"], 1.5);
  EXPECT_EQ(progress["total_mb"], 3.0);
  EXPECT_EQ(progress["speed_mbps"], 0.25);
  EXPECT_EQ(progress["fraction"], 0.5);
  // A float's value as written, not the digits of its double.
  EXPECT_NE(json_event_line(Progress{TransferStats{0, 0, 0, 0.3f}}, time).find("\"fraction\":0.3}"),
            std::string::npos);

  auto failed = parse(json_event_line(StepFailed{std::move(reply), "Norvex SSL Tunnel", "HTTP 404"},
                                      time, FailureDecision::Continue));
  EXPECT_EQ(failed, (nlohmann::json{{"type", "step_failed"},
                                    {"time", time},
                                    {"step", "Norvex SSL Tunnel"},
                                    {"error", "HTTP 404"},
                                    {"answer", "continue"}}));

  auto finished =
      parse(json_event_line(Finished{Operation::FullSetup, OperationOutcome::Stopped}, time));
  EXPECT_EQ(finished, (nlohmann::json{{"type", "finished"},
                                      {"time", time},
                                      {"operation", "full-setup"},
                                      {"index", 0},
                                      {"success", false},
                                      {"exit_code", 2}}));

  auto check = parse(json_event_line(
      CheckReport{"mirror", CheckOutcome::Failed, "the mirror does not answer: x"}, time));
  EXPECT_EQ(check, (nlohmann::json{{"type", "check"},
                                   {"time", time},
                                   {"check", "mirror"},
                                   {"outcome", "failed"},
                                   {"text", "the mirror does not answer: x"}}));

  const RunSummary steps{"Install Lumidor",
                         {{"Webrix Browser Subprocess", StepOutcome::Failed, 6.04, 0},
                          {"Norvex Lumidor", StepOutcome::Done, 1.26, 881}},
                         true,
                         {}};
  auto summary = parse(json_event_line(steps, time));
  EXPECT_EQ(
      summary,
      (nlohmann::json{
          {"type", "summary"},
          {"time", time},
          {"operation", "Install Lumidor"},
          {"steps",
           {{{"step", "Webrix Browser Subprocess"},
             {"outcome", "failed"},
             {"seconds", 6.0},
             {"bytes", 0}},
            {{"step", "Norvex Lumidor"}, {"outcome", "done"}, {"seconds", 1.3}, {"bytes", 881}}}},
          {"done", 1},
          {"failed", 1},
          {"skipped", 0},
          {"not_run", 0},
          {"already_installed", 0},
          {"seconds", 7.3},
          {"bytes", 881},
          {"restart_required", true}}));
  for (StepOutcome outcome :
       {StepOutcome::Skipped, StepOutcome::NotRun, StepOutcome::AlreadyInstalled}) {
    const RunSummary one{
        "Configure YQT (MVR)", {{"Configure YQT (MVR)", outcome, 0, 0}}, false, {}};
    EXPECT_EQ(parse(json_event_line(one, time))["steps"][0]["outcome"], outcome_word(outcome));
  }
}

TEST(UnattendedOutput, BytesThatAreNotUtf8AreReplacedNotFatal) {
  // A console program's output in a legacy code page, carried in an error text.
  const std::string line =
      json_event_line(Log{"ERROR", "Fehler: Zugriff verweigert \xE4\xFF"}, "t");
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["text"], "Fehler: Zugriff verweigert \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnattendedOutput, HumanLogLine) {
  EXPECT_EQ(human_log_line("12:34:56", "WARNING", "User chose to skip"),
            "[12:34:56] WARNING User chose to skip");
}

}  // namespace
}  // namespace deskforge

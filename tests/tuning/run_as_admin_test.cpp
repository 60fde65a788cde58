#include "tuning/run_as_admin.h"

#include <gtest/gtest.h>

#include <future>

#include "base/operation_job.h"
#include "base/runtime.h"
#include "platform/registry.h"
#include "support/env_override.h"
#include "support/paths.h"

namespace deskforge {
namespace {

using namespace deskforge::testing;
using platform::RegistryKey;
using platform::RegistryRoot;

// A workstation whose system drive is D:, with the registry's stand-in in a fresh folder on
// POSIX and the real registry under Wine.
struct RunAsAdmin : ::testing::Test {
  TempDir registry;
  EnvOverride hives{"DESKFORGE_REGISTRY_DIR", registry.path().string()};
  EnvOverride drive{"SystemDrive", "D:"};
  EnvOverride program_files{"PROGRAMFILES(x86)", "D:\\Program Files (x86)"};

  const std::vector<std::string> names = {
      "D:\\kd\\swdir\\desktop.exe",
      "D:\\Program Files (x86)\\Norvex\\Lumidor\\Norvex.Lumidor.App.exe",
      "D:\\kd\\swdir\\vistara.exe",
  };
  const RunAsAdminPrograms programs = {names[0], names[1], names[2]};

#ifdef _WIN32
  // The values this test wrote go again; the key itself belongs to the system.
  ~RunAsAdmin() override {
    for (auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
      auto key = RegistryKey::open(root, compatibility_layers_key, platform::key_all_access);
      if (key) {
        for (const auto& name : names) (void)key.value().delete_value(name);
      }
    }
  }
#endif
};

// The operation's task run to its end on a runtime of its own; its events in order.
std::vector<TaskEvent> run_task_events(const RunAsAdminPrograms& programs) {
  Runtime runtime(1, 1);
  auto [tx, rx] = make_channel<TaskEvent>();
  std::promise<void> done;
  runtime.spawn([](RunAsAdminPrograms programs, EventSender events, asio::thread_pool& pool,
                   std::promise<void>& done) -> asio::awaitable<void> {
    auto job = [programs = std::move(programs), events] {
      return configure_run_as_admin(programs, events);
    };
    co_await run_operation_job(Operation::RunAsAdmin, events, pool, std::move(job));
    done.set_value();
  }(programs, tx, runtime.blocking_pool(), done));
  done.get_future().wait();
  return rx.drain();
}

TEST_F(RunAsAdmin, WritesTheThreeFlagsInBothRootsAndTwiceChangesNothing) {
  auto [tx, rx] = make_channel<TaskEvent>();
  for (int run = 0; run < 2; ++run) {
    auto done = configure_run_as_admin(programs, tx);
    ASSERT_TRUE(done.ok()) << done.error();
  }
  for (auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
    auto key = RegistryKey::open(root, compatibility_layers_key, platform::key_read);
    ASSERT_TRUE(key.ok()) << key.error();
    for (const auto& name : names) {
      auto value = key.value().get_string(name);
      ASSERT_TRUE(value.ok()) << name << ": " << value.error();
      EXPECT_EQ(value.value(), "~ RUNASADMIN");
    }
    // Every flag once: the second run replaced its values.
    std::size_t ours = 0;
    for (const auto& name : key.value().value_names()) {
      ours += std::count(names.begin(), names.end(), name);
    }
    EXPECT_EQ(ours, 3u);
  }
  const auto events = rx.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Log>(events[0]).text, "Run as Administrator configured in HKLM & HKCU");
}

TEST_F(RunAsAdmin, TaskReportsInOrder) {
  const auto events = run_task_events(programs);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<Log>(events[0]).level, "INFO");
  EXPECT_EQ(std::get<Status>(events[1]).text, "Run as Administrator configured successfully!");
  EXPECT_EQ(std::get<Finished>(events[2]).operation, Operation::RunAsAdmin);
  EXPECT_EQ(std::get<Finished>(events[2]).outcome, OperationOutcome::Succeeded);
}

// As SYSTEM (how Intune and PDQ Deploy start programs) only the machine's values go in: SYSTEM's
// own hive is no user's, and a warning after the success line says so; as any other account
// both hives get them, and no warning.
TEST_F(RunAsAdmin, AsSystemOnlyTheMachineValuesAndAWarning) {
  for (bool system : {true, false}) {
    SCOPED_TRACE(system ? "as SYSTEM" : "as a user");
    platform::RunsAsSystemOverride account(system);
    const auto events = run_task_events(programs);
    ASSERT_EQ(events.size(), system ? 4u : 3u);
    EXPECT_EQ(std::get<Log>(events[0]).level, "INFO");
    EXPECT_EQ(std::get<Log>(events[0]).text,
              system ? "Run as Administrator configured in HKLM"
                     : "Run as Administrator configured in HKLM & HKCU");
    if (system) {
      EXPECT_EQ(std::get<Log>(events[1]).level, "WARNING");
      EXPECT_EQ(std::get<Log>(events[1]).text, run_as_system_warning);
    }
    EXPECT_EQ(std::get<Status>(events[events.size() - 2]).text,
              "Run as Administrator configured successfully!");
    EXPECT_EQ(std::get<Finished>(events.back()).outcome, OperationOutcome::Succeeded);
    auto machine =
        RegistryKey::open(RegistryRoot::LocalMachine, compatibility_layers_key, platform::key_read);
    ASSERT_TRUE(machine.ok()) << machine.error();
    EXPECT_EQ(machine.value().get_string(names[2]).value(), "~ RUNASADMIN");
    auto user = RegistryKey::open_if_present(RegistryRoot::CurrentUser, compatibility_layers_key,
                                             platform::key_read);
    ASSERT_TRUE(user.ok()) << user.error();
    if (system) {
      EXPECT_TRUE(!user.value() || !user.value()->has_value(names[2]).value());
    } else {
      ASSERT_TRUE(user.value());
      EXPECT_EQ(user.value()->get_string(names[2]).value(), "~ RUNASADMIN");
    }
  }
}

#ifndef _WIN32
TEST_F(RunAsAdmin, AnUnwritableMachineHiveFailsBeforeAnyValue) {
  // The stand-in's machine hive cannot be replaced: a folder stands where it goes.
  std::filesystem::create_directories(registry.path() / "HKEY_LOCAL_MACHINE.reg");
  const auto events = run_task_events(programs);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<Log>(events[0]).level, "ERROR");
  EXPECT_EQ(std::get<Status>(events[1]).text, "Failed to configure Run as Administrator!");
  EXPECT_EQ(std::get<Finished>(events[2]).outcome, OperationOutcome::Failed);
  EXPECT_FALSE(
      RegistryKey::open(RegistryRoot::CurrentUser, compatibility_layers_key, platform::key_read)
          .ok());
}

// HKEY_CURRENT_USER fails after HKEY_LOCAL_MACHINE took its three values: they stay, and the
// operation fails all the same. A folder beside the stand-in's user hive blocks either the
// key's opening (the writers' lock) or its first value (the replacement hive).
TEST_F(RunAsAdmin, AUserHiveFailureAfterTheMachineHiveFailsTheOperation) {
  for (const char* in_the_way : {"HKEY_CURRENT_USER.lock", "HKEY_CURRENT_USER.reg.tmp"}) {
    SCOPED_TRACE(in_the_way);
    TempDir hives;
    EnvOverride folder{"DESKFORGE_REGISTRY_DIR", hives.path().string()};
    // The key is there already, so that opening it changes nothing.
    ASSERT_TRUE(RegistryKey::create(RegistryRoot::CurrentUser, compatibility_layers_key,
                                    platform::key_all_access)
                    .ok());
    std::filesystem::remove(hives.path() / in_the_way);  // the lock file, if one is there
    std::filesystem::create_directories(hives.path() / in_the_way);

    const auto events = run_task_events(programs);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<Log>(events[0]).level, "ERROR");
    EXPECT_EQ(std::get<Log>(events[0]).text, "Is a directory");
    EXPECT_EQ(std::get<Status>(events[1]).text, "Failed to configure Run as Administrator!");
    EXPECT_EQ(std::get<Finished>(events[2]).operation, Operation::RunAsAdmin);
    EXPECT_EQ(std::get<Finished>(events[2]).outcome, OperationOutcome::Failed);

    auto machine =
        RegistryKey::open(RegistryRoot::LocalMachine, compatibility_layers_key, platform::key_read);
    ASSERT_TRUE(machine.ok()) << machine.error();
    for (const auto& name : names) {
      auto value = machine.value().get_string(name);
      ASSERT_TRUE(value.ok()) << name << ": " << value.error();
      EXPECT_EQ(value.value(), "~ RUNASADMIN");
    }
    auto user =
        RegistryKey::open(RegistryRoot::CurrentUser, compatibility_layers_key, platform::key_read);
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_TRUE(user.value().value_names().empty());
  }
}
#endif

}  // namespace
}  // namespace deskforge

#include "workflows/yqt_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/env_override.h"
#include "support/paths.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A workstation in a temporary folder: the work folder and the environment folders below it.
struct PlaceYqtFiles : ::testing::Test {
  TempDir root;
  fs::path work = root.path() / "work";
  EnvOverride drive{"SystemDrive", (root.path() / "C").string()};
  EnvOverride program_files{"PROGRAMFILES(x86)", (root.path() / "ProgramFiles86").string()};
  EnvOverride profile{"USERPROFILE", (root.path() / "Profile").string()};
  std::pair<EventSender, EventReceiver> channel = make_channel<TaskEvent>();

  fs::path lumidor = root.path() / "ProgramFiles86" / "Norvex" / "Lumidor";
  fs::path swdir = root.path() / "C" / "kd" / "swdir";
  // The seven files and where each belongs, in the order they are placed.
  std::vector<std::pair<std::string, fs::path>> placements = {
      {"YQT.xml", lumidor / "PluginLocations" / "YQT.xml"},
      {"LumidorPluginYQT.dll", lumidor / "Plugins" / "LumidorPluginYQT.dll"},
      {"CustomPlugin.dll", lumidor / "Plugins" / "CustomPlugin.dll"},
      {"0900.00.HLT.Plugin.dll", lumidor / "Plugins" / "0900.00.HLT.Plugin.dll"},
      {"desktop.exe", swdir / "desktop.exe"},
      {"Desktopservice.dll", swdir / "Desktopservice.dll"},
      {"Keldane Desktop.lnk", root.path() / "Profile" / "Desktop" / "Keldane Desktop.lnk"},
  };
  const fs::path tcp_shortcut = work / "Keldane TCP-IP (32-bit).lnk";

  void SetUp() override { fs::create_directories(work); }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    for (const auto& e : channel.second.drain()) {
      if (auto* log = std::get_if<Log>(&e)) lines.push_back(log->level + " " + log->text);
    }
    return lines;
  }
  static std::string copied_line(const std::string& name, const fs::path& destination) {
    return "INFO Copied " + name + " to " + platform::path_to_utf8(destination);
  }
};

TEST_F(PlaceYqtFiles, NothingPresentIsSuccessWithoutALogLine) {
  write_text(tcp_shortcut, "shortcut");
  auto placed = place_yqt_files(work, resolve_workstation_paths(), channel.first);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(fs::exists(root.path() / "ProgramFiles86"));
  EXPECT_FALSE(fs::exists(root.path() / "C"));
  EXPECT_FALSE(fs::exists(root.path() / "Profile"));
  EXPECT_FALSE(fs::exists(tcp_shortcut));
}

TEST_F(PlaceYqtFiles, OnlyTheDesktopProgram) {
  write_text(work / "desktop.exe", "desktop program");
  ASSERT_TRUE(place_yqt_files(work, resolve_workstation_paths(), channel.first).ok());
  EXPECT_EQ(read_text(swdir / "desktop.exe"), "desktop program");
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{copied_line("desktop.exe", swdir / "desktop.exe")});
  EXPECT_FALSE(fs::exists(root.path() / "ProgramFiles86"));
  EXPECT_TRUE(fs::exists(work / "desktop.exe"));  // copied, not moved
}

TEST_F(PlaceYqtFiles, AllSevenInOrderOverExistingFiles) {
  std::vector<std::string> expected;
  for (const auto& [name, destination] : placements) {
    write_text(work / name, "new " + name);
    expected.push_back(copied_line(name, destination));
  }
  write_text(lumidor / "Plugins" / "CustomPlugin.dll", "an older and longer plug-in build");
  write_text(tcp_shortcut, "shortcut");

  auto placed = place_yqt_files(work, resolve_workstation_paths(), channel.first);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(log_lines(), expected);
  for (const auto& [name, destination] : placements) {
    EXPECT_EQ(read_text(destination), "new " + name) << name;
  }
  EXPECT_FALSE(fs::exists(tcp_shortcut));
}

TEST_F(PlaceYqtFiles, UnwritableDestinationStopsAtItsRow) {
  for (const auto& [name, destination] : placements) write_text(work / name, "new " + name);
  write_text(tcp_shortcut, "shortcut");
  // A folder where the third file goes cannot be written over.
  fs::create_directories(lumidor / "Plugins" / "CustomPlugin.dll");

  auto placed = place_yqt_files(work, resolve_workstation_paths(), channel.first);
  ASSERT_FALSE(placed.ok());
  EXPECT_FALSE(placed.error().empty());
  EXPECT_EQ(placed.error().find("CustomPlugin"), std::string::npos);  // the description alone
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{copied_line(placements[0].first, placements[0].second),
                                      copied_line(placements[1].first, placements[1].second)}));
  EXPECT_EQ(read_text(placements[0].second), "new YQT.xml");
  EXPECT_EQ(read_text(placements[1].second), "new LumidorPluginYQT.dll");
  for (std::size_t i = 3; i < placements.size(); ++i) {
    EXPECT_FALSE(fs::exists(placements[i].second)) << placements[i].first;
  }
  EXPECT_TRUE(fs::exists(tcp_shortcut));
}

}  // namespace
}  // namespace deskforge

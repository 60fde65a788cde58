/*
 * These tests check place_yqt_files. It copies whichever of seven named files are present in the
 * work folder to their places under the Lumidor program folder, swdir and the profile desktop.
 * Each copy produces one INFO log line, in a fixed order. The fixture builds a Sandbox whose
 * program-files, drive and profile folders are the ones resolve_workstation_paths yields, and
 * computes the expected destinations from them. The tests cover an empty work folder, a single
 * file, all seven files over existing ones, and a copy that fails partway through. In each case
 * they also check whether the TCP-IP shortcut in work survives.
 */
#include "workflows/yqt_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/events.h"
#include "support/paths.h"
#include "support/sandbox.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::log_lines;
using testing::read_text;
using testing::Sandbox;
using testing::write_text;

// A workstation in a temporary folder: the work folder and the environment folders below it.
struct PlaceYqtFiles : ::testing::Test {
  Sandbox root;
  fs::path work = root.path() / "work";
  // Events are sent on the first end, and log_lines reads them from the second.
  std::pair<EventSender, EventReceiver> channel = make_channel<TaskEvent>();

  fs::path lumidor = root.program_files() / "Norvex" / "Lumidor";
  fs::path swdir = root.drive() / "kd" / "swdir";
  // The seven files and where each belongs, in the order they are placed.
  std::vector<std::pair<std::string, fs::path>> placements = {
      {"YQT.xml", lumidor / "PluginLocations" / "YQT.xml"},
      {"LumidorPluginYQT.dll", lumidor / "Plugins" / "LumidorPluginYQT.dll"},
      {"CustomPlugin.dll", lumidor / "Plugins" / "CustomPlugin.dll"},
      {"0900.00.HLT.Plugin.dll", lumidor / "Plugins" / "0900.00.HLT.Plugin.dll"},
      {"desktop.exe", swdir / "desktop.exe"},
      {"Desktopservice.dll", swdir / "Desktopservice.dll"},
      {"Keldane Desktop.lnk", root.profile() / "Desktop" / "Keldane Desktop.lnk"},
  };
  // This shortcut in work disappears after a successful run and stays after a failed one.
  const fs::path tcp_shortcut = work / "Keldane TCP-IP (32-bit).lnk";

  // Only work is created, so the tests can prove that the destination folders are made only when a
  // file needs them.
  void SetUp() override { fs::create_directories(work); }

  // The expected log line gives the destination as UTF-8 through platform::path_to_utf8.
  static std::string copied_line(const std::string& name, const fs::path& destination) {
    return "INFO Copied " + name + " to " + platform::path_to_utf8(destination);
  }
};

// The shortcut alone is not one of the seven files, so the run succeeds, logs nothing and creates
// no destination folders, yet still removes the shortcut.
TEST_F(PlaceYqtFiles, NothingPresentIsSuccessWithoutALogLine) {
  write_text(tcp_shortcut, "shortcut");
  auto placed = place_yqt_files(work, resolve_workstation_paths(), channel.first);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_TRUE(log_lines(channel.second).empty());
  EXPECT_FALSE(fs::exists(root.program_files()));
  EXPECT_FALSE(fs::exists(root.drive()));
  EXPECT_FALSE(fs::exists(root.profile()));
  EXPECT_FALSE(fs::exists(tcp_shortcut));
}

// A single present file creates only its own folder, and Program Files is never touched.
TEST_F(PlaceYqtFiles, OnlyTheDesktopProgram) {
  write_text(work / "desktop.exe", "desktop program");
  ASSERT_TRUE(place_yqt_files(work, resolve_workstation_paths(), channel.first).ok());
  EXPECT_EQ(read_text(swdir / "desktop.exe"), "desktop program");
  EXPECT_EQ(log_lines(channel.second),
            std::vector<std::string>{copied_line("desktop.exe", swdir / "desktop.exe")});
  EXPECT_FALSE(fs::exists(root.program_files()));
  EXPECT_TRUE(fs::exists(work / "desktop.exe"));  // copied, not moved
}

TEST_F(PlaceYqtFiles, AllSevenInOrderOverExistingFiles) {
  std::vector<std::string> expected;
  for (const auto& [name, destination] : placements) {
    write_text(work / name, "new " + name);
    expected.push_back(copied_line(name, destination));
  }
  // The existing file is longer than the new content, so an exact match afterwards shows the
  // destination was overwritten in full, not just partly written.
  write_text(lumidor / "Plugins" / "CustomPlugin.dll", "an older and longer plug-in build");
  write_text(tcp_shortcut, "shortcut");

  auto placed = place_yqt_files(work, resolve_workstation_paths(), channel.first);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(log_lines(channel.second), expected);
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

  // A folder sitting where CustomPlugin.dll belongs makes the third copy fail.
  auto placed = place_yqt_files(work, resolve_workstation_paths(), channel.first);
  ASSERT_FALSE(placed.ok());
  EXPECT_FALSE(placed.error().empty());
  // The returned error must not contain the file's name.
  EXPECT_EQ(placed.error().find("CustomPlugin"), std::string::npos);  // the description alone
  // Only the two rows before the failure are logged, and their copies remain in place.
  EXPECT_EQ(log_lines(channel.second),
            (std::vector<std::string>{copied_line(placements[0].first, placements[0].second),
                                      copied_line(placements[1].first, placements[1].second)}));
  EXPECT_EQ(read_text(placements[0].second), "new YQT.xml");
  EXPECT_EQ(read_text(placements[1].second), "new LumidorPluginYQT.dll");
  // Checks start at row 3 because row 2's destination is the blocking folder itself, so every
  // later row must be left uncopied.
  for (std::size_t i = 3; i < placements.size(); ++i) {
    EXPECT_FALSE(fs::exists(placements[i].second)) << placements[i].first;
  }
  // After a failure the shortcut is left in work.
  EXPECT_TRUE(fs::exists(tcp_shortcut));
}

}  // namespace
}  // namespace deskforge

/*
 * Checks how the two agency codes are validated and XML-escaped, and how they are written into two
 * connection files: a queue-count XML under the roaming folder and an INI under the system drive.
 * Each fixture test runs inside a Sandbox whose folders the environment points at, resolves the
 * workstation paths, and calls the function with the send half of an event channel. It then
 * compares the files byte for byte and reads the logged lines from the receive half. The failure
 * cases plant files where folders go, folders where files go, a file-size limit or a file held
 * open, and check that the old pair of files survives with nothing logged.
 */
#include "workflows/connection_config.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include <csignal>
#endif

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/current_directory.h"
#include "support/env_override.h"
#include "support/events.h"
#include "support/paths.h"
#include "support/sandbox.h"

namespace deskforge {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::log_lines;
using testing::read_text;
using testing::Sandbox;
using testing::TempDir;
using testing::write_text;

// The error texts are compared whole, so any change to the wording returned by validate_agency_ids
// has to be made here too.
const std::string pcc_message =
    "PCC contains invalid characters (only A-Z, 0-9, '-' and '_' allowed).";
const std::string cid_message =
    "CID contains invalid characters (only A-Z, 0-9, '-' and '_' allowed).";
const std::string empty_message = "PCC and CID cannot be empty!";
const std::string length_message = "PCC and CID must be at most 32 characters.";

// One row of the validation table: when error is set, the want fields are ignored; otherwise both
// trimmed codes must come back exactly as want_pcc and want_cid.
struct IdCase {
  const char* name;
  std::string pcc;
  std::string cid;
  std::optional<std::string> error;  // nullopt: accepted as want_pcc / want_cid
  std::string want_pcc;
  std::string want_cid;
};

TEST(ValidateAgencyIds, Table) {
  // One past the 32-character limit; reused to show that an empty CID is reported before the PCC's
  // length.
  const std::string letters33(33, 'A');
  std::string e_acute17;
  // The limit counts bytes, so these 34 bytes exceed 32 even though the text is only 17
  // characters, and the "length counts bytes" row expects the length message.
  for (int i = 0; i < 17; ++i) e_acute17 += "\xC3\xA9";  // 17 characters, 34 bytes
  // The rows fix the order of checks: blanks are trimmed, then both codes are checked for
  // emptiness, then either code's length, then the PCC's characters, then the CID's. Lower case is
  // allowed and kept as given.
  const std::vector<IdCase> cases = {
      {"blanks trimmed, lower case kept", "  38xx  ", " 123456", std::nullopt, "38xx", "123456"},
      {"unicode blanks trimmed",
       "\xC2\xA0"
       "38XX\xE3\x80\x80",
       "\t123456\r\n", std::nullopt, "38XX", "123456"},
      {"every allowed character", "AZaz09-_", "_-9", std::nullopt, "AZaz09-_", "_-9"},
      {"32 characters", std::string(32, 'A'), std::string(32, '9'), std::nullopt,
       std::string(32, 'A'), std::string(32, '9')},
      {"33 characters", letters33, "123456", length_message, "", ""},
      {"33 characters in the CID", "38XX", std::string(33, '1'), length_message, "", ""},
      {"length counts bytes", e_acute17, "123456", length_message, "", ""},
      {"empty CID before length", letters33, "", empty_message, "", ""},
      {"blank PCC", " \t ", "123456", empty_message, "", ""},
      {"space in the PCC", "38 XX", "123456", pcc_message, "", ""},
      {"full stop in the CID", "38XX", "123.456", cid_message, "", ""},
      {"PCC checked before CID", "38.XX", "12.34", pcc_message, "", ""},
      {"non-ASCII letter", "38\xC3\x84X", "123456", pcc_message, "", ""},
      {"XML special characters in the CID", "38XX", "<a&b>\"'", cid_message, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = validate_agency_ids(c.pcc, c.cid);
    if (c.error) {
      // An ASSERT here ends the whole test, so error() is only ever read from a failed result.
      ASSERT_FALSE(ids.ok());
      EXPECT_EQ(ids.error(), *c.error);
    } else {
      // Prints the returned error if a row meant to pass was refused.
      ASSERT_TRUE(ids.ok()) << ids.error();
      EXPECT_EQ(ids.value().pcc, c.want_pcc);
      EXPECT_EQ(ids.value().cid, c.want_cid);
    }
  }
}

// All five XML special characters become entities. An existing entity is escaped again because its
// ampersand is escaped. Multi-byte UTF-8 passes through untouched.
TEST(XmlEscape, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"38XX", "38XX"},
      {"a\"b&c'd<e>f", "a&quot;b&amp;c&apos;d&lt;e&gt;f"},
      {"&amp;", "&amp;amp;"},
      {"\xC3\xA9<", "\xC3\xA9&lt;"},
  };
  // The input text is streamed on failure to name the failing row.
  for (const auto& [text, want] : cases) EXPECT_EQ(xml_escape(text), want) << text;
}

// The two files as the agent desktops expect them, for PCC "38xx" and CID "123456".
const std::string expected_xml =
    "<Configuration>\n"
    "<Polling>\n"
    "<EnableNotify>True</EnableNotify>\n"
    "<EnableQueueCountPolling>True</EnableQueueCountPolling>\n"
    "<Minutes>30</Minutes>\n"
    "</Polling>\n"
    "<QueueCount key=\"123456\">\n"
    "    <Settings PCC=\"38xx\" Queue=\"16\" IsVisible=\"True\" Category=\"\" />\n"
    "    <Settings PCC=\"38xx\" Queue=\"20\" IsVisible=\"True\" Category=\"\" />\n"
    "    <Settings PCC=\"38xx\" Queue=\"21\" IsVisible=\"True\" Category=\"\" />\n"
    "    <Settings PCC=\"38xx\" Queue=\"22\" IsVisible=\"True\" Category=\"\" />\n"
    "    <Settings PCC=\"38xx\" Queue=\"23\" IsVisible=\"True\" Category=\"\" />\n"
    "    <Settings PCC=\"\" Queue=\"\" IsVisible=\"False\" Category=\"\" />\n"
    "    <Settings PCC=\"\" Queue=\"\" IsVisible=\"False\" Category=\"\" />\n"
    "    <Settings PCC=\"\" Queue=\"\" IsVisible=\"False\" Category=\"\" />\n"
    "    <Settings PCC=\"\" Queue=\"\" IsVisible=\"False\" Category=\"\" />\n"
    "    <Settings PCC=\"\" Queue=\"\" IsVisible=\"False\" Category=\"\" />\n"
    "</QueueCount>\n"
    "</Configuration>";

// The INI names a connection after the PCC and a DefaultConnection derived from it, both carrying
// the CID as Client Identifier. The text ends in an opening quote with no newline, and the
// byte-for-byte comparisons make that ending part of the format.
const std::string expected_ini =
    "[Connections]\n"
    "count=2\n"
    "Name1=38xx\n"
    "Name2=DefaultConnection\n"
    "[38xx]\n"
    "type=QMX\n"
    "SupportsSpecialCharacters=1\n"
    "Client Identifier=123456\n"
    "ConfigServerName=\n"
    "IPCName=\n"
    "PrimaryIPCS=127.0.0.1\n"
    "SecondaryIPCS=127.0.0.1\n"
    "DerivedFrom=\n"
    "Use DNS=0\n"
    "UsesSpecialCharacters=0\n"
    "TerminalCharacterMapOut=TerminalCharacterMapOutQMX.txt\n"
    "TerminalCharacterMapIn=TerminalCharacterMapInQMX.txt\n"
    "StructuredCharacterMapOut=StructuredCharacterMapOutQMX.txt\n"
    "StructuredCharacterMapIn=StructuredCharacterMapInQMX.txt\n"
    "ForceDownload=1\n"
    "[DefaultConnection]\n"
    "type=QMX\n"
    "SupportsSpecialCharacters=1\n"
    "Client Identifier=123456\n"
    "ConfigServerName=\n"
    "IPCName=\n"
    "PrimaryIPCS=127.0.0.1\n"
    "SecondaryIPCS=127.0.0.1\n"
    "DerivedFrom=38xx\n"
    "Use DNS=0\n"
    "UsesSpecialCharacters=0\n"
    "TerminalCharacterMapOut=TerminalCharacterMapOutQMX.txt\n"
    "TerminalCharacterMapIn=TerminalCharacterMapInQMX.txt\n"
    "StructuredCharacterMapOut=StructuredCharacterMapOutQMX.txt\n"
    "StructuredCharacterMapIn=StructuredCharacterMapInQMX.txt\n"
    "ForceDownload=1\n"
    "[RunTest]\n"
    "TestKey=\"";

// The names in a folder.
std::vector<std::string> tree_of(const fs::path& folder) {
  // Lists only the top level of the folder, unsorted; callers use only its size.
  // directory_iterator throws if the folder is missing.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  return names;
}

#ifndef _WIN32
// A limit on the size of files this process writes, for one scope; writes past it fail with
// "File too large" (SIGXFSZ ignored) as on a full disk.
class FileSizeLimit {
 public:
  // Saves the current limit and the SIGXFSZ handler, then lowers only the soft limit (rlim_cur).
  // With the signal ignored, a write past the limit fails with EFBIG instead of ending the
  // process.
  explicit FileSizeLimit(std::size_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the saved limit and handler when the scope ends, so the reads and writes that follow
  // are unlimited again.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};
#endif

// A workstation in a temporary folder: every environment folder points below it.
struct Workstation : ::testing::Test {
  // Created per test and shared by every path below, so each test starts from an empty
  // workstation.
  Sandbox root;
  // Where extracted package contents are laid out for apply_lumidor_config; it is not created
  // until a test writes into it.
  fs::path work = root.path() / "work";
  // first is handed to the function under test; second is read by log_lines to see what it logged.
  std::pair<EventSender, EventReceiver> channel = make_channel<TaskEvent>();

  // Where the queue-count XML is expected under the sandbox's roaming folder.
  fs::path xml_file() const {
    return root.roaming() / "Norvex" / "Lumidor" / "Lumidor.QueueCountConfig.xml";
  }
  // Where the INI is expected under the sandbox's drive folder.
  fs::path ini_file() const { return root.drive() / "kd" / "machine" / "hostlink32.ini"; }
};

using WriteConnectionConfig = Workstation;

// Blanks around both codes are trimmed before anything is written, and the single log line shows
// the trimmed values.
TEST_F(WriteConnectionConfig, WritesBothFilesByteForByte) {
  auto written =
      write_connection_config("  38xx ", " 123456", resolve_workstation_paths(), channel.first);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_text(xml_file()), expected_xml);
  EXPECT_EQ(read_text(ini_file()), expected_ini);
  EXPECT_EQ(log_lines(channel.second),
            std::vector<std::string>{"INFO Configured PCC: 38xx | CID: 123456"});
}

// The existing files are longer than the new content, so they must be replaced whole; a leftover
// tail of 'x' or ';' would break the byte comparison.
TEST_F(WriteConnectionConfig, ReplacesLongerExistingFilesWhole) {
  write_text(xml_file(), std::string(4096, 'x'));
  write_text(ini_file(), "[Connections]\r\ncount=9\r\n" + std::string(4096, ';'));
  ASSERT_TRUE(
      write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first).ok());
  EXPECT_EQ(read_text(xml_file()), expected_xml);
  EXPECT_EQ(read_text(ini_file()), expected_ini);
}

// Validation comes before any folder is made, so neither the roaming nor the drive folder exists
// afterwards.
TEST_F(WriteConnectionConfig, RefusedCodesWriteNothing) {
  auto written =
      write_connection_config("38 XX", "123456", resolve_workstation_paths(), channel.first);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), pcc_message);
  EXPECT_FALSE(fs::exists(root.roaming()));
  EXPECT_FALSE(fs::exists(root.drive()));
  EXPECT_TRUE(log_lines(channel.second).empty());
}

// A file named Norvex where the XML's folder belongs makes folder creation fail. The error carries
// the system's description without the path, and the INI is never attempted.
TEST_F(WriteConnectionConfig, XmlFolderErrorLeavesTheIniUnwritten) {
  write_text(root.roaming() / "Norvex", "a file where the folder goes");
  auto written =
      write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(written.error().find("Norvex"), std::string::npos);  // the description alone
  EXPECT_FALSE(fs::exists(ini_file()));
  EXPECT_TRUE(log_lines(channel.second).empty());
}

// The two files are written both or neither: whatever fails, the old pair stays as it was.
TEST_F(WriteConnectionConfig, AFailureLeavesTheOldFilesAsTheyWere) {
  // The contents both files are reset to before each scenario, and what left_alone expects to find
  // afterwards.
  const std::string old_xml = "<Configuration>old</Configuration>";
  const std::string old_ini = "[Connections]\ncount=1\nName1=OLD1";
  auto old_pair = [&] {
    write_text(xml_file(), old_xml);
    write_text(ini_file(), old_ini);
  };
  auto left_alone = [&](const char* why) {
    EXPECT_EQ(read_text(xml_file()), old_xml) << why;
    EXPECT_EQ(read_text(ini_file()), old_ini) << why;
    // The XML's folder holds exactly one entry, so no temporary file written beside it survived
    // the failure.
    EXPECT_EQ(tree_of(xml_file().parent_path()).size(), 1u) << why;  // no temporary file left
    EXPECT_TRUE(log_lines(channel.second).empty()) << why;
  };

  // The INI's folder cannot be made: nothing is written.
  write_text(xml_file(), old_xml);
  // A file named kd blocks the INI's folder. The XML must still be the old one, which shows the
  // INI's folder is prepared before the XML is replaced.
  write_text(root.drive() / "kd", "a file where the folder goes");
  auto written =
      write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(read_text(xml_file()), old_xml);
  EXPECT_FALSE(fs::exists(ini_file()));
  // Clears the blocker so the next scenario starts from a usable drive folder.
  fs::remove(root.drive() / "kd");

  // The INI cannot take the place of what stands there (a folder): the XML already moved into
  // place is put back.
  old_pair();
  fs::remove(ini_file());
  // The INI's place now holds a folder with a file in it, which no file can replace; the XML that
  // was already moved into place must be restored.
  write_text(ini_file() / "inside.txt", "x");
  written = write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(read_text(xml_file()), old_xml);
  fs::remove_all(ini_file());

#ifndef _WIN32
  // The disk fills up while the INI is written (a file-size limit stands in for it).
  old_pair();
  // The limit below is set between the two sizes. The XML (its size plus 16 bytes of room) fits;
  // the longer INI does not, so the failure hits the second file.
  ASSERT_LT(expected_xml.size(), expected_ini.size());
  {
    // The limit applies only inside this block, so the checks below read files without it.
    FileSizeLimit limit(expected_xml.size() + 16);
    written = write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first);
  }
  ASSERT_FALSE(written.ok());
  // The system's text for EFBIG, passed through unchanged.
  EXPECT_EQ(written.error(), "File too large");
  left_alone("disk full");
#else
  // The INI is held open by a program that shares nothing: it cannot be replaced, so the XML
  // is put back.
  old_pair();
  // A share mode of 0 denies every other open, so the INI cannot be replaced while this handle is
  // held.
  HANDLE held =
      CreateFileW(ini_file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  written = write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first);
  // Closed before the checks so left_alone can read the INI.
  CloseHandle(held);
  ASSERT_FALSE(written.ok());
  left_alone("locked");
#endif
}

// A folder where one of the two files goes: neither file is written, nothing is logged, and no
// temporary file stays beside either place.
TEST_F(WriteConnectionConfig, AFolderInAFilesPlaceWritesNeither) {
  // Runs twice, blocking first the XML's place and then the INI's; each pass starts with no
  // roaming or drive folder.
  for (const fs::path& blocked : {xml_file(), ini_file()}) {
    SCOPED_TRACE(blocked.filename().string());
    fs::remove_all(root.roaming());
    fs::remove_all(root.drive());
    write_text(blocked / "inside.txt", "x");
    auto written =
        write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first);
    ASSERT_FALSE(written.ok());
    EXPECT_FALSE(written.error().empty());
    // The error names no file.
    EXPECT_EQ(written.error().find(blocked.filename().string()), std::string::npos);
    EXPECT_TRUE(fs::is_directory(blocked));
    for (const fs::path& file : {xml_file(), ini_file()}) {
      // The blocked file's folder holds only the planted folder. The other file's folder must
      // exist (tree_of throws otherwise) and stay empty, so neither a file nor a temporary file
      // was left there.
      EXPECT_EQ(tree_of(file.parent_path()).size(), file == blocked ? 1u : 0u) << file;
    }
    EXPECT_TRUE(log_lines(channel.second).empty());
  }
}

#ifndef _WIN32
// Without SystemDrive the INI goes below drive C:, which the stand-in reads as the folder "C:"
// of the current directory (on Windows it is the machine's own C:, outside any test folder).
TEST_F(WriteConnectionConfig, WithoutSystemDriveTheIniGoesToDriveC) {
  // SystemDrive is unset for this test only. The current directory moves to a fresh TempDir so the
  // relative "C:" folder lands inside it.
  EnvOverride no_drive{"SystemDrive", std::nullopt};
  TempDir current;
  testing::CurrentDirectory inside(current.path());
  ASSERT_TRUE(
      write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first).ok());
  EXPECT_EQ(read_text(current.path() / "C:" / "kd" / "machine" / "hostlink32.ini"), expected_ini);
  EXPECT_EQ(read_text(xml_file()), expected_xml);
  // The sandbox's drive folder is never created.
  EXPECT_FALSE(fs::exists(root.drive()));
}
#endif

// A file named Lumidor where the XML's folder goes. On Windows the expected text comes from
// platform::error_message for ERROR_ALREADY_EXISTS; elsewhere it is the POSIX text for EEXIST.
TEST_F(WriteConnectionConfig, SystemWordsForSystemErrors) {
  // The XML's folder is a file: the system's own description, not the C runtime's.
  write_text(root.roaming() / "Norvex" / "Lumidor", "a file where the folder goes");
  auto written =
      write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first);
  ASSERT_FALSE(written.ok());
#ifdef _WIN32
  EXPECT_EQ(written.error(),
            platform::error_message(std::error_code(ERROR_ALREADY_EXISTS, std::system_category())));
#else
  EXPECT_EQ(written.error(), "File exists");
#endif
}

TEST_F(WriteConnectionConfig, BackslashesInTheEnvironmentAreSeparators) {
  // Environment values are written the Windows way; the stand-in reads "\" as a separator.
  EnvOverride windows_style{"APPDATA", root.path().string() + "\\Roaming"};
  // With APPDATA written using a backslash, the XML must still land at xml_file(), so the
  // backslash is read as a separator.
  ASSERT_TRUE(
      write_connection_config("38xx", "123456", resolve_workstation_paths(), channel.first).ok());
  EXPECT_EQ(read_text(xml_file()), expected_xml);
}

using ApplyLumidorConfig = Workstation;

// The work-folder layout the copy step maps to workstation places: Utils/Desktop to kd/swdir on
// the drive, Utils/Pricemint to the shared Common Files folder, the shortcut to the profile's
// Desktop, and Norvex/Local and Norvex/Roaming to the local and roaming folders. The connection
// files are written last.
TEST_F(ApplyLumidorConfig, CopiesTheExtractedFilesThenWritesTheConnection) {
  write_text(work / "Utils" / "Desktop" / "swdir.ini", "desktop settings");
  write_text(work / "Utils" / "Desktop" / "maps" / "QMX.txt", "map");
  write_text(work / "Utils" / "Pricemint" / "pricemint.dll", "pricemint");
  write_text(work / "Keldane Desktop.lnk", "shortcut");
  write_text(work / "Norvex" / "Local" / "Norvex" / "cache.dat", "local");
  write_text(work / "Norvex" / "Roaming" / "Norvex" / "Lumidor" / "user.config", "roaming");
  // The shortcut is copied only into a Desktop folder that already exists (see
  // ShortcutNeedsAnExistingDesktopFolder), so the folder is made here.
  fs::create_directories(root.profile() / "Desktop");

  auto applied =
      apply_lumidor_config("38xx", "123456", work, resolve_workstation_paths(), channel.first);
  ASSERT_TRUE(applied.ok()) << applied.error();

  EXPECT_EQ(read_text(root.drive() / "kd" / "swdir" / "swdir.ini"), "desktop settings");
  EXPECT_EQ(read_text(root.drive() / "kd" / "swdir" / "maps" / "QMX.txt"), "map");
  EXPECT_EQ(read_text(root.program_files() / "Common Files" / "Keldane International Shared" /
                      "pricemint.dll"),
            "pricemint");
  EXPECT_EQ(read_text(root.profile() / "Desktop" / "Keldane Desktop.lnk"), "shortcut");
  EXPECT_EQ(read_text(root.local() / "Norvex" / "cache.dat"), "local");
  EXPECT_EQ(read_text(root.roaming() / "Norvex" / "Lumidor" / "user.config"), "roaming");
  EXPECT_EQ(read_text(xml_file()), expected_xml);
  EXPECT_EQ(read_text(ini_file()), expected_ini);
  EXPECT_EQ(log_lines(channel.second),
            std::vector<std::string>{"INFO Configured PCC: 38xx | CID: 123456"});
}

// An empty work folder creates no destination for the absent sources, yet the connection files are
// still written.
TEST_F(ApplyLumidorConfig, NothingExtractedStillWritesTheConnection) {
  fs::create_directories(work);
  ASSERT_TRUE(
      apply_lumidor_config("38xx", "123456", work, resolve_workstation_paths(), channel.first)
          .ok());
  EXPECT_FALSE(fs::exists(root.drive() / "kd" / "swdir"));
  EXPECT_FALSE(fs::exists(root.local()));
  EXPECT_EQ(read_text(ini_file()), expected_ini);
}

TEST_F(ApplyLumidorConfig, ShortcutNeedsAnExistingDesktopFolder) {
  write_text(work / "Keldane Desktop.lnk", "shortcut");
  ASSERT_TRUE(
      apply_lumidor_config("38xx", "123456", work, resolve_workstation_paths(), channel.first)
          .ok());
  // Without a Desktop folder the shortcut is skipped and the profile folder is never created.
  EXPECT_FALSE(fs::exists(root.profile()));
  EXPECT_EQ(read_text(ini_file()), expected_ini);
}

// A file at kd/swdir makes the desktop copy fail. The later roaming copy and both connection files
// never happen, and nothing is logged.
TEST_F(ApplyLumidorConfig, CopyErrorEndsTheStepBeforeTheConnectionFiles) {
  write_text(work / "Utils" / "Desktop" / "swdir.ini", "desktop settings");
  write_text(work / "Norvex" / "Roaming" / "r.txt", "roaming");
  write_text(root.drive() / "kd" / "swdir", "a file where the folder goes");
  auto applied =
      apply_lumidor_config("38xx", "123456", work, resolve_workstation_paths(), channel.first);
  ASSERT_FALSE(applied.ok());
  EXPECT_FALSE(applied.error().empty());
  EXPECT_FALSE(fs::exists(root.roaming()));
  EXPECT_FALSE(fs::exists(ini_file()));
  EXPECT_TRUE(log_lines(channel.second).empty());
}

}  // namespace
}  // namespace deskforge

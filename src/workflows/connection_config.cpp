/*
 * Checks the agency's PCC and CID and turns them into two connection files, a queue-count XML for
 * Lumidor and a hostlink INI for the machine. validate_agency_ids gates write_connection_config.
 * apply_lumidor_config first copies the desktop, shortcut and profile files out of the work folder
 * and then calls write_connection_config. Both texts are built in memory by queue_count_xml and
 * hostlink_ini and handed to platform::replace_files_together as one pair.
 */
#include "workflows/connection_config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "workflows/tree_copy.h"

namespace deskforge {

namespace fs = std::filesystem;

namespace {

// Compared with std::string_view::size, so the limit counts UTF-8 bytes of the trimmed text, not
// characters.
constexpr std::size_t max_id_bytes = 32;

// Empty text gives true; validate_agency_ids rejects empty codes before calling this. Any byte
// outside ASCII letters, digits, '-' and '_' fails, so each byte of a multi-byte UTF-8 character
// fails too.
bool is_id_text(std::string_view text) {
  for (char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Five visible rows carry the PCC with queues 16, 20, 21, 22 and 23, and five blank hidden rows
// follow, ten Settings rows in all; the CID is the QueueCount key. Codes that passed
// validate_agency_ids come out of the escaping unchanged.
std::string queue_count_xml(const std::string& pcc, const std::string& cid) {
  const std::string key = xml_escape(cid);
  const std::string code = xml_escape(pcc);
  std::string xml =
      "<Configuration>\n"
      "<Polling>\n"
      "<EnableNotify>True</EnableNotify>\n"
      "<EnableQueueCountPolling>True</EnableQueueCountPolling>\n"
      "<Minutes>30</Minutes>\n"
      "</Polling>\n";
  xml += fmt::format("<QueueCount key=\"{}\">\n", key);
  for (const char* queue : {"16", "20", "21", "22", "23"}) {
    xml += fmt::format(
        "    <Settings PCC=\"{}\" Queue=\"{}\" IsVisible=\"True\" Category=\"\" />\n", code, queue);
  }
  for (int i = 0; i < 5; ++i) {
    xml += "    <Settings PCC=\"\" Queue=\"\" IsVisible=\"False\" Category=\"\" />\n";
  }
  xml +=
      "</QueueCount>\n"
      "</Configuration>";
  return xml;
}

// {0} is the PCC and {1} the CID. The connection named after the PCC and DefaultConnection, which
// derives from it, both use the CID as client identifier. The text has no other braces for fmt to
// interpret.
std::string hostlink_ini(const std::string& pcc, const std::string& cid) {
  return fmt::format(
      "[Connections]\n"
      "count=2\n"
      "Name1={0}\n"
      "Name2=DefaultConnection\n"
      "[{0}]\n"
      "type=QMX\n"
      "SupportsSpecialCharacters=1\n"
      "Client Identifier={1}\n"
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
      "Client Identifier={1}\n"
      "ConfigServerName=\n"
      "IPCName=\n"
      "PrimaryIPCS=127.0.0.1\n"
      "SecondaryIPCS=127.0.0.1\n"
      "DerivedFrom={0}\n"
      "Use DNS=0\n"
      "UsesSpecialCharacters=0\n"
      "TerminalCharacterMapOut=TerminalCharacterMapOutQMX.txt\n"
      "TerminalCharacterMapIn=TerminalCharacterMapInQMX.txt\n"
      "StructuredCharacterMapOut=StructuredCharacterMapOutQMX.txt\n"
      "StructuredCharacterMapIn=StructuredCharacterMapInQMX.txt\n"
      "ForceDownload=1\n"
      "[RunTest]\n"
      "TestKey=\"",
      pcc, cid);
}

}  // namespace

// Both codes are trimmed before any check, so "  AB12 " is accepted as "AB12". The emptiness test
// covers both codes before the length test, so an empty CID is reported even when the PCC is also
// too long.
Result<AgencyIds> validate_agency_ids(std::string_view pcc, std::string_view cid) {
  const std::string_view code = trim_unicode_whitespace(pcc);
  const std::string_view client = trim_unicode_whitespace(cid);
  if (code.empty() || client.empty()) return make_error("PCC and CID cannot be empty!");
  if (code.size() > max_id_bytes || client.size() > max_id_bytes) {
    return make_error("PCC and CID must be at most 32 characters.");
  }
  if (!is_id_text(code)) {
    return make_error("PCC contains invalid characters (only A-Z, 0-9, '-' and '_' allowed).");
  }
  if (!is_id_text(client)) {
    return make_error("CID contains invalid characters (only A-Z, 0-9, '-' and '_' allowed).");
  }
  return AgencyIds{std::string(code), std::string(client)};
}

// The reserve is only a lower bound: each of the five characters grows to four to six bytes, e.g.
// "a<b" becomes "a&lt;b".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<void> write_connection_config(const std::string& pcc, const std::string& cid,
                                     const WorkstationPaths& paths, const EventSender& events) {
  // Validated here too, so a direct caller cannot write files from unchecked codes. The trimmed
  // codes, not the arguments, go into both files.
  auto ids = validate_agency_ids(pcc, cid);
  if (!ids) return make_error(ids.error());
  const AgencyIds& id = ids.value();

  // Both folders are created before either file is written, so a failure here returns before
  // anything is replaced.
  auto xml_folder = paths.lumidor_settings.create_folders(events);
  if (!xml_folder) return make_error(xml_folder.error());
  auto ini_folder = paths.machine_settings.create_folders(events);
  if (!ini_folder) return make_error(ini_folder.error());
  // Both files or neither: the desktop programs read them together.
  if (auto written = platform::replace_files_together({
          {xml_folder.value() / "Lumidor.QueueCountConfig.xml", queue_count_xml(id.pcc, id.cid)},
          {ini_folder.value() / "hostlink32.ini", hostlink_ini(id.pcc, id.cid)},
      });
      !written) {
    return written;
  }
  send_log(events, LogLevel::Info, fmt::format("Configured PCC: {} | CID: {}", id.pcc, id.cid));
  return {};
}

Result<void> apply_lumidor_config(const std::string& pcc, const std::string& cid,
                                  const fs::path& work, const WorkstationPaths& paths,
                                  const EventSender& events) {
  // The steps run in a fixed order, and the first failure returns: desktop files, shortcut, local
  // profile, roaming profile, then the connection files.
  if (auto copied = copy_desktop_files(work, paths, events); !copied) return copied;

  // The desktop shortcut goes only onto a desktop folder that already exists (and is no link).
  const fs::path shortcut_name = platform::path_from_utf8(std::string(desktop_shortcut_name));
  const fs::path shortcut = work / shortcut_name;
  // An empty base ends the step with the text empty_variable_text gives for the desktop's
  // variable, before any profile copy.
  if (paths.user_desktop.base.empty())
    return make_error(empty_variable_text(paths.user_desktop.variable));
  const fs::path desktop = paths.user_desktop.path();
  auto shortcut_kind = platform::entry_kind(shortcut);
  auto desktop_kind = platform::entry_kind(desktop);
  // A failed kind lookup for either path skips the copy as a mismatch does. The copy's own result
  // is dropped, so the shortcut never fails the step.
  if (shortcut_kind && shortcut_kind.value() == platform::EntryKind::File && desktop_kind &&
      desktop_kind.value() == platform::EntryKind::Folder) {
    (void)platform::replace_with_copy(shortcut, desktop / shortcut_name);
  }

  if (auto copied = copy_tree(work / "Norvex" / "Local", paths.local_profile, events); !copied) {
    return copied;
  }
  if (auto copied = copy_tree(work / "Norvex" / "Roaming", paths.roaming_profile, events);
      !copied) {
    return copied;
  }
  return write_connection_config(pcc, cid, paths, events);
}

}  // namespace deskforge

// The agency's connection settings: the PCC and CID checks and the files written from them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task_events.h"
#include "workflows/workstation_paths.h"

namespace deskforge {

// A pseudo city code and a client identifier as accepted: trimmed, letter case as typed.
struct AgencyIds {
  std::string pcc;
  std::string cid;
};

// Trims Unicode white space from both codes and checks them, in this order: neither empty,
// neither over 32 bytes, the PCC then the CID made only of A-Z, a-z, 0-9, '-' and '_'.
// The error is the message to show the user.
Result<AgencyIds> validate_agency_ids(std::string_view pcc, std::string_view cid);

// `text` with " & ' < > replaced by their predefined XML entities.
std::string xml_escape(std::string_view text);

// Validates the codes, then writes "{APPDATA}\Norvex\Lumidor\Lumidor.QueueCountConfig.xml" and
// "{SystemDrive}\kd\machine\hostlink32.ini" whole (UTF-8, LF, no final line break), creating
// their folders, and logs "Configured PCC: {PCC} | CID: {CID}". A file-system error is returned
// as the system's description; a file written before it stays. Blocking.
Result<void> write_connection_config(const std::string& pcc, const std::string& cid,
                                     const WorkstationPaths& paths, const EventSender& events);

// Copies the desktop, Pricemint and profile files out of the extracted tools archive
// ("Utils", "Norvex" and "Keldane Desktop.lnk" in the work folder), then writes the connection
// files. The first error ends the step. Blocking.
Result<void> apply_lumidor_config(const std::string& pcc, const std::string& cid,
                                  const std::filesystem::path& work, const WorkstationPaths& paths,
                                  const EventSender& events);

}  // namespace deskforge

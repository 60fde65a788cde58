// Every value the tuning operations change, by kind: an adapter's advanced property, a value in
// its driver key, a machine registry value (NetworkThrottlingIndex), the adapter's DNS servers,
// a global TCP setting and a compatibility Layers value. One table says, once for each kind,
// where its values belong, how one is read, written, compared, described, kept in a record
// file and judged when a record file gives it back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/registry.h"
#include "tuning/value_data.h"

namespace deskforge {

// An adapter as Windows knows it: its interface GUID and driver description stay when it is
// renamed, and change when the card is swapped.
struct AdapterIdentity {
  std::string name;
  std::string guid;
  std::string description;
};

// One advanced property as the adapter reports it.
struct AdapterProperty {
  std::string display_name;
  std::string display_value;
  std::string keyword;
  std::vector<std::string> raw;
};

// What one PowerShell reading gives of an adapter and the TCP stack.
struct NetworkReading {
  AdapterIdentity identity;
  std::vector<AdapterProperty> properties;
  std::optional<std::vector<std::string>> servers;
  std::string registration;
  // Each TCP setting's name with its value in netsh's words; empty when this Windows does not
  // show it.
  std::vector<std::pair<std::string, std::string>> tcp;

  const AdapterProperty* property_named(std::string_view display_name) const;
};

// Where values are read and written: the adapter (by its name now) and its driver key as found
// now, the PowerShell reading (taken when first needed, and again after a change), and the
// programs whose Layers values are the program's to change. A record file never names a place.
class TuningPlace {
 public:
  using Reader = std::function<Result<NetworkReading>()>;
  TuningPlace(std::string adapter, Reader reader);

  const std::string& adapter() const { return adapter_; }
  // The adapter's driver key below HKEY_LOCAL_MACHINE, found once.
  const std::optional<std::string>& driver_key() const;
  // The reading, taken when first asked for.
  const Result<NetworkReading>& reading() const;
  // Forgets the reading, so that the next question reads again.
  void refresh() { reading_.reset(); }

  std::vector<std::string> layers_programs;

 private:
  std::string adapter_;
  Reader reader_;
  mutable std::optional<std::optional<std::string>> driver_key_;
  mutable std::optional<Result<NetworkReading>> reading_;
};

// What each kind does, in one place.
struct ValueKindRules {
  ValueKind kind;
  // The kind's name in record files.
  std::string_view id;
  // The value as it is now.
  Result<ValueData> (*read)(const TunedValue& value, const TuningPlace& place);
  // Writes `data` (removing the value for absent data).
  Result<void> (*write)(const TunedValue& value, const ValueData& data, const TuningPlace& place);
  // Whether the data read now is `expected`.
  bool (*same)(const ValueData& now, const ValueData& expected);
  // The data for a log line.
  std::string (*describe)(const ValueData& data);
  // A record file's data for the value, checked against the forms the program reads and
  // writes: why it is not one (nullopt: it is).
  std::optional<std::string> (*refuse)(const TunedValue& value, const ValueData& data,
                                       const TuningPlace& place);
  void (*to_json)(nlohmann::json& json, const ValueData& data);
  ValueData (*from_json)(const nlohmann::json& json);
};

const ValueKindRules& rules_of(ValueKind kind);
// The kind named `id` in a record file; null for any other name.
const ValueKindRules* kind_named(std::string_view id);

// The scope a kind's values belong to (a Layers value's is its own).
ValueScope scope_of(const TunedValue& value);

// "{name} (machine)", "{name} (adapter {adapter})", "{name} (user {sid})" and for a Layers
// value "HKLM\…\Layers: {program}": the value and where it belongs, for log lines.
std::string value_label(const TunedValue& value, std::string_view owner);

// The registry value's data for a log line: 24, "text", "%x%" (REG_EXPAND_SZ), ["a", "b"]
// (REG_MULTI_SZ), 5 (REG_QWORD), hex:01,02 (REG_BINARY), or "absent".
std::string describe_registry(const ValueData& data);

// The PowerShell script that writes an adapter's identity, advanced properties, DNS servers and
// their registration and the TCP settings as one JSON object; its output read; and the two
// together. Blocking.
std::string network_read_script(const std::string& adapter);
Result<NetworkReading> parse_network_read(std::string_view stdout_bytes,
                                          const std::string& adapter);
Result<NetworkReading> read_network(const std::string& adapter);

// Every adapter with its identity, from one PowerShell call ("Get-NetAdapter"); empty on any
// failure. Blocking.
std::string adapter_identities_script();
std::vector<AdapterIdentity> parse_adapter_identities(std::string_view stdout_bytes);
std::vector<AdapterIdentity> list_adapter_identities();

}  // namespace deskforge

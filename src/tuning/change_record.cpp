/*
 * Keeps, per owner, a JSON record of the values the tuning runs changed, and uses it to undo them.
 * record_run loads the machine's record plus the adapter's or user's, reads every planned value,
 * and stores the changes before any write. finish_run rereads the values after the writes and
 * corrects the records. restore_changes writes back only those values that still hold what the
 * program set, rereads them, then prunes the records. record_json and record_from_json define the
 * file form; store_record rewrites or deletes whole files.
 */
#include "tuning/change_record.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/ascii.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "tuning/saved_value_checks.h"

namespace deskforge {

namespace {

using Json = nlohmann::json;

// One table serves both directions. scope_name falls back to "machine" for an unlisted scope,
// while scope_named throws on an unknown name, so a damaged file is rejected when it is loaded.
constexpr std::pair<ValueScope, std::string_view> scope_names[] = {
    {ValueScope::Machine, "machine"},
    {ValueScope::Adapter, "adapter"},
    {ValueScope::User, "user"},
};

std::string_view scope_name(ValueScope scope) {
  for (const auto& [known, name] : scope_names) {
    if (known == scope) return name;
  }
  return "machine";
}

ValueScope scope_named(std::string_view name) {
  for (const auto& [scope, known] : scope_names) {
    if (known == name) return scope;
  }
  throw std::invalid_argument("unknown scope " + quoted_for_log(name));
}

// Any owner as a file name: ASCII letters, digits, "-" and "_" as they are, every other byte
// as %XX; a GUID without its braces, in lower case.
std::string file_name_part(std::string_view owner) {
  std::string text(owner);
  // Braces are stripped only when both are present around at least one character, so "{}" becomes
  // %7B%7D. Example: "{AB-12}" becomes "ab-12".
  if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string part;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' || c == '_') {
      part += c;
    } else if (byte >= 'A' && byte <= 'Z') {
      // Folding case means owners differing only in ASCII case map to the same file name.
      part += ascii_lower(c);
    } else {
      // Example: a space becomes "%20" and "." becomes "%2E", so no dot or path separator reaches
      // the name.
      part += fmt::format("%{:02X}", byte);
    }
  }
  return part;
}

Json data_json(ValueKind kind, const ValueData& data) {
  Json json;
  // Each kind's rules decide how its data looks in JSON.
  rules_of(kind).to_json(json, data);
  return json;
}

Json record_json(const ChangeRecord& record) {
  Json json = {
      {"format", record_format},
      {"scope", scope_name(record.scope)},
      {"owner", record.owner},
      {"last_runs",
       {{"network", record.last_network_run}, {"run-as-admin", record.last_run_as_admin_run}}}};
  // "adapter" is written only for adapter records; record_from_json reads it only when it is
  // present.
  if (record.scope == ValueScope::Adapter) {
    json["adapter"] = {{"name", record.adapter.name},
                       {"guid", record.adapter.guid},
                       {"description", record.adapter.description}};
  }
  json["changes"] = Json::array();
  for (const Change& change : record.changes) {
    const ValueKind kind = change.value.kind;
    // The kind is stored as its rules' id, which kind_named maps back when the file is loaded.
    json["changes"].push_back({{"kind", rules_of(kind).id},
                               {"name", change.value.name},
                               {"original", data_json(kind, change.original)},
                               {"previous", data_json(kind, change.previous)},
                               {"set", data_json(kind, change.set)},
                               {"run", change.run}});
  }
  return json;
}

ChangeRecord record_from_json(const Json& json) {
  const int format = json.at("format").get<int>();
  // Only the exact current format is read; any other fails the whole file through load_record's
  // catch.
  if (format != record_format) {
    throw std::invalid_argument(fmt::format("format {} is not one this version reads", format));
  }
  ChangeRecord record;
  record.scope = scope_named(json.at("scope").get<std::string>());
  record.owner = json.at("owner").get<std::string>();
  const Json& runs = json.at("last_runs");
  // The last runs and the adapter fields default to empty when absent. Format, scope, owner,
  // changes, and each change's kind, name, original, previous and set are required: at() throws
  // without them.
  record.last_network_run = runs.value("network", "");
  record.last_run_as_admin_run = runs.value("run-as-admin", "");
  if (json.contains("adapter")) {
    const Json& adapter = json.at("adapter");
    record.adapter = {adapter.value("name", ""), adapter.value("guid", ""),
                      adapter.value("description", "")};
  }
  for (const Json& item : json.at("changes")) {
    const std::string id = item.at("kind").get<std::string>();
    const ValueKindRules* rules = kind_named(id);
    if (!rules) throw std::invalid_argument("unknown kind of value " + quoted_for_log(id));
    Change change;
    // A change's scope is not stored per change; it is taken from its record.
    change.value = {rules->kind, item.at("name").get<std::string>(), record.scope};
    change.original = rules->from_json(item.at("original"));
    change.previous = rules->from_json(item.at("previous"));
    change.set = rules->from_json(item.at("set"));
    change.run = item.value("run", "");
    record.changes.push_back(std::move(change));
  }
  return record;
}

bool same_value(const TunedValue& a, const TunedValue& b) {
  // Names match ignoring ASCII case. change_of returns the first match, while forget_change
  // removes every match.
  return a.kind == b.kind && equal_ignoring_ascii_case(a.name, b.name);
}

Change* change_of(ChangeRecord& record, const TunedValue& value) {
  for (auto& change : record.changes) {
    if (same_value(change.value, value)) return &change;
  }
  return nullptr;
}

void forget_change(ChangeRecord& record, const TunedValue& value) {
  std::erase_if(record.changes,
                [&](const Change& change) { return same_value(change.value, value); });
}

// The name a run's lines give a value: a Layers value says where it is.
std::string short_label(const TunedValue& value) {
  return value.kind == ValueKind::LayersValue ? value_label(value, "") : name_for_log(value.name);
}

// The record a value belongs to among the run's.
ChangeRecord* record_for(std::vector<ChangeRecord>& records, const TunedValue& value) {
  // Returns the first loaded record with the value's scope, or null when the run loaded none for
  // it.
  const ValueScope scope = scope_of(value);
  for (auto& record : records) {
    if (record.scope == scope) return &record;
  }
  return nullptr;
}

}  // namespace

ValueFamily family_of(ValueKind kind) {
  // Only LayersValue belongs to Run As Admin; every other kind is Network.
  return kind == ValueKind::LayersValue ? ValueFamily::RunAsAdmin : ValueFamily::Network;
}

bool ChangeRecord::has_changes(ValueFamily family) const {
  return std::any_of(changes.begin(), changes.end(), [family](const Change& change) {
    return family_of(change.value.kind) == family;
  });
}

std::filesystem::path record_path(const std::filesystem::path& folder, ValueScope scope,
                                  std::string_view owner) {
  // The machine's file ignores `owner`. Example: Adapter with "{AB-12}" gives
  // "adapter-ab-12.json".
  const std::string name =
      scope == ValueScope::Machine
          ? "machine.json"
          : fmt::format("{}-{}.json", scope_name(scope), file_name_part(owner));
  return folder / platform::path_from_utf8(name);
}

Result<ChangeRecord> load_record(const std::filesystem::path& folder, ValueScope scope,
                                 std::string_view owner) {
  const auto path = record_path(folder, scope, owner);
  auto kind = platform::entry_kind(path);
  if (!kind) return make_error(kind.error());
  // A missing file yields an empty record carrying the scope and owner, so the first run needs no
  // file.
  if (kind.value() == platform::EntryKind::Missing) {
    ChangeRecord record;
    record.scope = scope;
    record.owner = std::string(owner);
    return record;
  }
  // A folder or other entry at the path is reported, not replaced.
  if (kind.value() != platform::EntryKind::File) {
    return make_error(fmt::format("{} is not a file", platform::path_to_utf8(path)));
  }
  auto text = platform::read_file(path);
  if (!text) return make_error(text.error());
  try {
    ChangeRecord record = record_from_json(Json::parse(text.value()));
    // Owners are compared exactly. Since file names fold case, an owner differing only in case
    // finds the other's file and is refused here.
    if (record.scope != scope || record.owner != owner) {
      throw std::invalid_argument("it belongs to another owner");
    }
    return record;
  } catch (const std::exception& e) {
    // The parser's own text may quote the file; only where it failed is told.
    const auto* parse = dynamic_cast<const Json::parse_error*>(&e);
    return make_error(fmt::format(
        "The record of changes {} cannot be read: {}", platform::path_to_utf8(path),
        parse ? fmt::format("not JSON (at byte {})", parse->byte) : std::string(e.what())));
  }
}

Result<void> store_record(const std::filesystem::path& folder, const ChangeRecord& record) {
  const auto path = record_path(folder, record.scope, record.owner);
  // With no changes left, the file is deleted (nothing happens if it is missing), so its last-run
  // stamps are not kept.
  if (record.changes.empty()) {
    auto kind = platform::entry_kind(path);
    if (!kind) return make_error(kind.error());
    if (kind.value() == platform::EntryKind::Missing) return {};
    return platform::remove_file(path);
  }
  // Creates `folder` below its parent before the first write.
  auto made = platform::create_folders_below(folder.parent_path(), folder.filename());
  if (!made) return make_error(made.error());
  return platform::replace_file(
      path, record_json(record).dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

std::vector<ChangeRecord> adapter_records(const std::filesystem::path& folder) {
  std::vector<ChangeRecord> records;
  auto entries = platform::list_folder(folder);
  // An unlistable folder gives no records rather than an error.
  if (!entries) return records;
  for (const auto& entry : entries.value()) {
    if (entry.kind != platform::EntryKind::File) continue;
    const std::filesystem::path& name = entry.name;
    const std::string text = platform::path_to_utf8(name);
    if (!text.starts_with("adapter-") || !text.ends_with(".json")) continue;
    auto bytes = platform::read_file(folder / name);
    if (!bytes) continue;
    try {
      ChangeRecord record = record_from_json(Json::parse(bytes.value()));
      // The file name alone is not trusted: the content's scope must also be Adapter.
      if (record.scope == ValueScope::Adapter) records.push_back(std::move(record));
    } catch (const std::exception&) {
      // Restore names the damage when it meets the file.
    }
  }
  return records;
}

std::string new_run_id() {
  const auto now = std::chrono::system_clock::now();
  // The count of microseconds past the whole second: 1234567 µs since the epoch gives 234567,
  // printed as ".234567".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", std::chrono::floor<std::chrono::seconds>(now),
                     micros);
}

Result<RecordedRun> record_run(const std::filesystem::path& folder, ValueFamily family,
                               std::vector<Planned> planned, const TuningPlace& place,
                               const std::string& user, const EventSender& events) {
  RecordedRun run;
  run.folder = folder;
  run.family = family;
  run.id = new_run_id();
  run.planned = std::move(planned);
  run.user_owner = user;

  // Whether any planned value belongs to `scope`.
  const auto needs = [&](ValueScope scope) {
    return std::any_of(run.planned.begin(), run.planned.end(),
                       [scope](const Planned& p) { return scope_of(p.value) == scope; });
  };
  // The machine's record is always loaded first, so records[0] is the machine's.
  auto machine = load_record(folder, ValueScope::Machine, "");
  if (!machine) return make_error(machine.error());
  run.records.push_back(std::move(machine).value());
  // A Network run always loads an adapter record. A Run As Admin run loads a user record only when
  // it plans a user value.
  if (family == ValueFamily::Network) {
    if (!place.reading()) return make_error(place.reading().error());
    const AdapterIdentity& identity = place.reading().value().identity;
    // An adapter without a GUID is keyed by its name. "Ethernet" gives owner "name-Ethernet" and
    // file "adapter-name-ethernet.json".
    run.adapter_owner = identity.guid.empty() ? "name-" + place.adapter() : identity.guid;
    auto adapter = load_record(folder, ValueScope::Adapter, run.adapter_owner);
    if (!adapter) return make_error(adapter.error());
    // The stored identity is refreshed from the current reading, with the name taken from the
    // place.
    adapter.value().adapter = identity;
    adapter.value().adapter.name = place.adapter();
    run.records.push_back(std::move(adapter).value());
  } else if (needs(ValueScope::User)) {
    auto record = load_record(folder, ValueScope::User, user);
    if (!record) return make_error(record.error());
    run.records.push_back(std::move(record).value());
  }

  for (const Planned& p : run.planned) {
    const ValueKindRules& rules = rules_of(p.value.kind);
    auto before = rules.read(p.value, place);
    // A failed read returns before anything is stored, so nothing is recorded or written.
    if (!before) {
      return make_error(fmt::format("{} could not be read: {}",
                                    value_label(p.value, place.adapter()), before.error()));
    }
    ChangeRecord* record = record_for(run.records, p.value);
    Change* known = record ? change_of(*record, p.value) : nullptr;
    // The record's entry before this run, kept so finish_run can put it back if the write does not
    // take; prior[i] matches planned[i].
    run.prior.push_back(known ? std::optional<Change>(*known) : std::nullopt);
    // A value already at its intended data is not recorded; a value whose scope has no loaded
    // record is read but not recorded.
    if (record && !rules.same(before.value(), p.intended)) {
      // Example: the program earlier set 20 over an original 10, the value still reads 20, and the
      // run intends 30. The change becomes original 10, previous 20, set 30.
      if (known && rules.same(before.value(), known->set)) {
        // Still what the program set: the baseline stays.
        known->previous = before.value();
        known->set = p.intended;
        known->run = run.id;
      } else {
        // First changed now, or changed by someone else since the program did: what it is now
        // is what the program changes.
        if (known) forget_change(*record, p.value);
        // Example: the program set 20, but the value now reads 25. The change restarts with
        // original and previous both 25.
        record->changes.push_back({p.value, before.value(), before.value(), p.intended, run.id});
      }
    }
    // before[i] is filled for every planned value, in step with planned[i].
    run.before.push_back(std::move(before).value());
  }
  for (auto& record : run.records) {
    // Every loaded record is stamped with this run, even one without changes.
    record.last_run(family) = run.id;
    if (auto stored = store_record(folder, record); !stored) {
      return make_error(
          fmt::format("The record of changes could not be stored: {}", stored.error()));
    }
  }
  const std::size_t changing = static_cast<std::size_t>(std::count_if(
      run.planned.begin(), run.planned.end(), [&, i = std::size_t{0}](const Planned& p) mutable {
        return !rules_of(p.value.kind).same(run.before[i++], p.intended);
      }));
  send_log(
      events, LogLevel::Info,
      fmt::format("Recorded {} value{} this run changes, and each value's data before it, in {}",
                  changing, changing == 1 ? "" : "s", platform::path_to_utf8(folder)));
  return run;
}

void finish_run(RecordedRun& run, const TuningPlace& place, const EventSender& events) {
  // One reading fails every value it gives: said once.
  std::vector<std::string> unreadable;
  for (std::size_t i = 0; i < run.planned.size(); ++i) {
    const Planned& p = run.planned[i];
    const ValueKindRules& rules = rules_of(p.value.kind);
    const std::string name = short_label(p.value);
    auto after = rules.read(p.value, place);
    ChangeRecord* record = record_for(run.records, p.value);
    // Whether this run meant to change the value, judged against its data before the run.
    const bool changing = !rules.same(run.before[i], p.intended);
    if (!after) {
      // Identical error texts are logged once; each such value is then skipped.
      if (std::find(unreadable.begin(), unreadable.end(), after.error()) == unreadable.end()) {
        unreadable.push_back(after.error());
        send_log(events, LogLevel::Warning,
                 fmt::format("The written values could not be read back: {}", after.error()));
      }
      continue;
    }
    if (rules.same(after.value(), p.intended)) {
      send_log(events, LogLevel::Info,
               fmt::format("{}: {} → {}", name, rules.describe(run.before[i]),
                           rules.describe(p.intended)));
    } else {
      send_log(events, LogLevel::Warning,
               fmt::format("{}: {} did not take; it reads {}", name, rules.describe(p.intended),
                           rules.describe(after.value())));
    }
    // A record is touched only for values this run meant to change and that had a record.
    if (!record || !changing) continue;
    // The write left the value as it was, so this run's entry is dropped and the entry from before
    // the run, if any, comes back.
    if (rules.same(after.value(), run.before[i])) {
      // Nothing changed: the record goes back to what it held.
      forget_change(*record, p.value);
      if (run.prior[i]) record->changes.push_back(*run.prior[i]);
    } else if (Change* change = change_of(*record, p.value)) {
      change->set = std::move(after).value();
    }
  }
  for (const auto& record : run.records) {
    // A store failure here is only a warning, since the writes have already happened.
    if (auto stored = store_record(run.folder, record); !stored) {
      send_log(events, LogLevel::Warning,
               fmt::format("The record of changes could not be stored: {}", stored.error()));
    }
  }
}

namespace {

// One recorded change on its way back.
struct Undoing {
  // Points into the `records` passed to restore_changes.
  ChangeRecord* record;
  TunedValue value;
  std::string label;
  // The data to put back: `original` for Baseline, `previous` for Last.
  ValueData target;
  // Pending becomes Refused, Failed, Already, Written or Left. A Written value can still turn
  // Failed on read-back.
  enum class State { Pending, Refused, Failed, Already, Written, Left } state = State::Pending;
  // Set for Refused and Failed.
  std::string why;
};

std::string owner_label(const ChangeRecord& record, const TuningPlace& place) {
  // Adapter values are labelled with the place's adapter, user values with the SID, and machine
  // values with nothing.
  switch (record.scope) {
    case ValueScope::Adapter:
      return place.adapter();
    case ValueScope::User:
      return record.owner;
    case ValueScope::Machine:
      break;
  }
  return {};
}

}  // namespace

RestoreCounts restore_changes(std::vector<ChangeRecord>& records, ValueFamily family,
                              SnapshotKind kind, const std::string& last_run, TuningPlace& place,
                              const std::filesystem::path& folder, const EventSender& events) {
  std::vector<Undoing> undoing;
  for (auto& record : records) {
    for (const Change& change : record.changes) {
      if (family_of(change.value.kind) != family) continue;
      // Last takes only the changes of `last_run`; an empty `last_run` takes none.
      if (kind == SnapshotKind::Last && (last_run.empty() || change.run != last_run)) continue;
      Undoing u{&record,
                change.value,
                value_label(change.value, owner_label(record, place)),
                kind == SnapshotKind::Baseline ? change.original : change.previous,
                Undoing::State::Pending,
                {}};
      undoing.push_back(std::move(u));
    }
  }
  // Undone from the last recorded: the adapter's before the machine's, each in reverse.
  std::reverse(undoing.begin(), undoing.end());
  // Reversing and then a stable partition put non-machine values first, each group in reverse
  // record order. Example: a1, m1 becomes m1, a1, then a1, m1.
  std::stable_partition(undoing.begin(), undoing.end(),
                        [](const Undoing& u) { return u.record->scope != ValueScope::Machine; });

  bool wrote = false;
  for (Undoing& u : undoing) {
    const ValueKindRules& rules = rules_of(u.value.kind);
    // The change is present: `u` was built from it, and nothing is removed before the second loop.
    const Change* change = change_of(*u.record, u.value);
    const std::string saved = rules.describe(u.target);
    if (scope_of(u.value) != u.record->scope) {
      u.state = Undoing::State::Refused;
      u.why = "not a value of this record's owner";
    } else if (auto why = rules.refuse(u.value, u.target, place)) {
      u.state = Undoing::State::Refused;
      u.why = *why;
    }
    if (u.state == Undoing::State::Refused) {
      send_log(events, LogLevel::Warning, fmt::format("{}: {}; skipped", u.label, u.why));
      continue;
    }
    auto now = rules.read(u.value, place);
    if (!now) {
      u.state = Undoing::State::Failed;
      u.why = now.error();
      continue;
    }
    // A value already at its target is not written.
    if (rules.same(now.value(), u.target)) {
      u.state = Undoing::State::Already;
    } else if (rules.same(now.value(), change->set)) {
      if (auto written = rules.write(u.value, u.target, place); !written) {
        u.state = Undoing::State::Failed;
        u.why = written.error();
      } else {
        u.state = Undoing::State::Written;
        wrote = true;
      }
    } else {
      u.state = Undoing::State::Left;
      send_log(events, LogLevel::Warning,
               fmt::format("{}: changed since by someone else; left as it is (saved {}, now {})",
                           u.label, saved, rules.describe(now.value())));
    }
  }
  // Each value written is read back once all are written: one reading for the adapter's.
  if (wrote) place.refresh();
  RestoreCounts counts;
  counts.recorded = undoing.size();
  for (Undoing& u : undoing) {
    const ValueKindRules& rules = rules_of(u.value.kind);
    const std::string saved = rules.describe(u.target);
    // A written value that reads back differently counts as Failed.
    if (u.state == Undoing::State::Written) {
      auto now = rules.read(u.value, place);
      if (!now) {
        u.state = Undoing::State::Failed;
        u.why = now.error();
      } else if (!rules.same(now.value(), u.target)) {
        u.state = Undoing::State::Failed;
        u.why = "it reads " + rules.describe(now.value());
      }
    }
    // Refused and Failed count in `recorded` but are neither restored nor left, which makes
    // restore_outcome an error.
    switch (u.state) {
      case Undoing::State::Already:
      case Undoing::State::Written:
        ++counts.restored;
        send_log(events, LogLevel::Info,
                 fmt::format("{}: {} ({})", u.label,
                             u.state == Undoing::State::Written ? "restored" : "already as saved",
                             saved));
        break;
      case Undoing::State::Failed:
        send_log(events, LogLevel::Error,
                 fmt::format("{}: not restored to {}: {}", u.label, saved, u.why));
        break;
      case Undoing::State::Left:
        ++counts.left;
        break;
      case Undoing::State::Refused:
      case Undoing::State::Pending:
        break;
    }
    // The record keeps what is still the program's to undo.
    Change* change = change_of(*u.record, u.value);
    if (!change) continue;
    const bool back = u.state == Undoing::State::Already || u.state == Undoing::State::Written;
    // Left values, and values back at their original, leave the record. Refused and Failed values
    // keep their change unchanged.
    if (u.state == Undoing::State::Left ||
        (back && (kind == SnapshotKind::Baseline || rules.same(u.target, change->original)))) {
      forget_change(*u.record, u.value);
    } else if (back) {
      // Example: original 10, previous 20, set 30, with Last back at 20. The change becomes set
      // 20, previous 10, and an empty run, so Last no longer picks it.
      change->set = u.target;
      change->previous = change->original;
      change->run.clear();
    }
  }
  for (const auto& record : records) {
    // Every record passed in is stored, including changes of the other family.
    if (auto stored = store_record(folder, record); !stored) {
      send_log(events, LogLevel::Warning,
               fmt::format("The record of changes could not be stored: {}", stored.error()));
    }
  }
  return counts;
}

Result<void> restore_outcome(const RestoreCounts& counts, std::string_view what,
                             const EventSender& events) {
  // Example: recorded 3, restored 2, left 1 gives "Restored 2 of 3 …. 1 changed since by someone
  // else and left as it is." and succeeds.
  std::string closing =
      fmt::format("Restored {} of {} {}.", counts.restored, counts.recorded, what);
  if (counts.left > 0) {
    closing += fmt::format(" {} changed since by someone else and left as {}.", counts.left,
                           counts.left == 1 ? "it is" : "they are");
  }
  // No recorded value is an error even though the counts agree.
  if (counts.recorded == 0) {
    return make_error(fmt::format("{} The program recorded no change to undo.", closing));
  }
  if (counts.restored + counts.left != counts.recorded) return make_error(closing);
  send_log(events, LogLevel::Info, closing);
  return {};
}

}  // namespace deskforge

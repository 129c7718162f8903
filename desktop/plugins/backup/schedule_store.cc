// The backup schedule store.
#include "desktop/plugins/backup/schedule_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/plugins/notes/ids.h"
#include "core/vault_io.h"

namespace zuvo::desktop::backup {
namespace fs = std::filesystem;
namespace {

// Held across each load-change-save, so two commands never interleave and
// lose each other's change.
std::mutex& store_mutex() {
  // Created on first use, which C++ makes thread-safe. The mutex is not recursive: code holding it
  // may call load_schedules, schedule_entry and save_schedules, which don't lock, but not
  // schedule_for, write_settings or the record functions.
  static std::mutex m;
  return m;
}

// The strict parse serves only as a gate and its value is dropped; the id itself comes from
// parse_vault_id.
std::optional<VaultId> strict_vault_id(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto parsed = notes::strict_parse_note_id(v.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return parse_vault_id(v.get_ref<const std::string&>());
}

// A negative number, a fraction, a string or null all read as no value.
std::optional<uint64_t> opt_u64(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Only a bad id or a non-object rejects the element, and the caller then keeps its raw JSON. Any
// other field that is missing or of the wrong type falls back to its default.
std::optional<BackupSchedule> read_entry(const nlohmann::json& el) {
  if (!el.is_object()) return std::nullopt;
  auto id_it = el.find("id");
  if (id_it == el.end()) return std::nullopt;
  auto id = strict_vault_id(*id_it);
  if (!id) return std::nullopt;
  BackupSchedule s;
  s.id = *id;
  if (auto it = el.find("enabled"); it != el.end() && it->is_boolean()) s.enabled = it->get<bool>();
  if (auto it = el.find("interval"); it != el.end() && it->is_string())
    s.interval = parse_interval(it->get_ref<const std::string&>()).value_or(BackupInterval::Daily);
  if (auto it = el.find("target_folder"); it != el.end() && it->is_string()) s.target_folder = it->get<std::string>();
  if (auto it = el.find("retention_n"); it != el.end() && it->is_number_unsigned()) {
    // Clamped as 64 bits before narrowing: 0 becomes 1 and 1000 becomes 365. Narrowed first,
    // 4294967296 would turn into 0 and end up as 1 instead of 365.
    const uint64_t r = it->get<uint64_t>();
    s.retention = static_cast<uint32_t>(std::clamp<uint64_t>(r, 1, 365));
  }
  if (auto it = el.find("ledger"); it != el.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) s.ledger.push_back(p.get<std::string>());
  s.last_scheduled_success_at = opt_u64(el, "last_scheduled_success_at");
  s.last_backup_attempt_at = opt_u64(el, "last_backup_attempt_at");
  // Any other text, "never" included, leaves the default Never.
  if (auto it = el.find("last_backup_status"); it != el.end() && it->is_string()) {
    const auto& t = it->get_ref<const std::string&>();
    if (t == "success") s.last_backup_status = BackupStatus::Success;
    else if (t == "failed") s.last_backup_status = BackupStatus::Failed;
  }
  return s;
}

nlohmann::json write_entry(const BackupSchedule& s) {
  // nlohmann::json keeps members in ascending key order.
  nlohmann::json j = nlohmann::json::object();
  j["enabled"] = s.enabled;
  j["id"] = fmt_vault_id(s.id);
  j["interval"] = interval_text(s.interval);
  // A missing value is written as an explicit null, which read_entry's type checks turn back into
  // no value.
  j["last_backup_attempt_at"] = s.last_backup_attempt_at ? nlohmann::json(*s.last_backup_attempt_at) : nullptr;
  j["last_backup_status"] = status_text(s.last_backup_status);
  j["last_scheduled_success_at"] =
      s.last_scheduled_success_at ? nlohmann::json(*s.last_scheduled_success_at) : nullptr;
  j["ledger"] = s.ledger;
  j["retention_n"] = s.retention;
  j["target_folder"] = s.target_folder ? nlohmann::json(*s.target_folder) : nullptr;
  return j;
}

BackupSchedule default_schedule(const VaultId& id) {
  BackupSchedule s;
  s.id = id;
  return s;
}

// Pruning removes only what a scheduled backup can be: a regular file (no
// link, no folder) named "*.zuvo-backup".
void prune_file(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // The "<=" also refuses a file named just ".zuvo-backup", which has nothing before the
  // extension.
  if (name.size() <= kBackupExtension.size() ||
      name.compare(name.size() - kBackupExtension.size(), kBackupExtension.size(), kBackupExtension) != 0)
    return;
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails the regular-file test and stays.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlink(path.c_str());
}

// Splits at both kinds of slash and drops empty and "." parts: "/a//./b" gives "a" and "b" with
// `rooted` set. ".." is kept for the caller to refuse. The parts are views into `p`, whose text
// must outlive them.
std::vector<std::string_view> components(std::string_view p, bool& rooted) {
  rooted = !p.empty() && (p.front() == '/' || p.front() == '\\');
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    auto part = p.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

bool same_component(std::string_view a, std::string_view b) {
  // Drive letters compare without regard to case: setting bit 0x20 turns 'C' (0x43) into 'c'
  // (0x63). is_drive has already made sure both are letters. Other components must match exactly.
  if (is_drive(a) && is_drive(b)) return (a[0] | 0x20) == (b[0] | 0x20);
  return a == b;
}

}  // namespace

// These words are stored in the schedule file and read back by parse_interval, so a change has to
// be made in both. The return after the switch covers a value outside the enum.
const char* interval_text(BackupInterval interval) {
  switch (interval) {
    case BackupInterval::EveryUnlock: return "every-unlock";
    case BackupInterval::Daily: return "daily";
    case BackupInterval::Weekly: return "weekly";
  }
  return "daily";
}

std::optional<BackupInterval> parse_interval(std::string_view text) {
  if (text == "every-unlock") return BackupInterval::EveryUnlock;
  if (text == "daily") return BackupInterval::Daily;
  if (text == "weekly") return BackupInterval::Weekly;
  return std::nullopt;
}

// read_entry compares against the same "success" and "failed" texts when loading.
const char* status_text(BackupStatus status) {
  switch (status) {
    case BackupStatus::Never: return "never";
    case BackupStatus::Success: return "success";
    case BackupStatus::Failed: return "failed";
  }
  return "never";
}

fs::path schedule_file_path(const fs::path& base) { return base / "vaults" / std::string(kScheduleFileName); }

ScheduleList load_schedules(const fs::path& base) {
  auto bytes = fs_sync::read_file(schedule_file_path(base));
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
  // With exceptions turned off, a syntax error gives a discarded value, tested on the next line.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto v = doc.find("version");
  auto s = doc.find("schedules");
  // Only version 1 is read; a document with another version or without a schedules array gives an
  // empty list.
  if (v == doc.end() || !v->is_number_unsigned() || v->get<uint64_t>() != 1 || s == doc.end() || !s->is_array())
    return {};
  ScheduleList out;
  // The raw element is kept beside the parsed entry, but save_schedules writes it only when there
  // is no entry.
  for (auto& el : *s) out.push_back(ScheduleElement{read_entry(el), el});
  return out;
}

Result<void, IoError> save_schedules(const fs::path& base, const ScheduleList& list) {
  std::error_code ec;
  fs::create_directories(base / "vaults", ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value(), "create vaults folder"));
  nlohmann::json doc = nlohmann::json::object();
  nlohmann::json schedules = nlohmann::json::array();
  for (const auto& el : list) schedules.push_back(el.entry ? write_entry(*el.entry) : el.raw);
  doc["schedules"] = std::move(schedules);
  doc["version"] = 1;
  // A path may hold bytes that are not valid UTF-8, on which dump would throw by default;
  // "replace" writes the replacement character for them instead.
  const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return write_file_atomic(schedule_file_path(base),
                           ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
}

// Finds the vault's entry or appends a default one. The reference points into `list`, so adding
// another element can invalidate it. If an id occurs twice, the first entry is used.
BackupSchedule& schedule_entry(ScheduleList& list, const VaultId& id) {
  for (auto& el : list)
    if (el.entry && el.entry->id == id) return *el.entry;
  list.push_back(ScheduleElement{default_schedule(id), nullptr});
  return *list.back().entry;
}

// Returns a copy and writes nothing: asking about an unknown vault gives the defaults without
// adding it to the file.
BackupSchedule schedule_for(const fs::path& base, const VaultId& id) {
  std::lock_guard lock(store_mutex());
  auto list = load_schedules(base);
  for (auto& el : list)
    if (el.entry && el.entry->id == id) return *el.entry;
  return default_schedule(id);
}

// Changes the four settings only; the ledger and the last results stay. A lower retention deletes
// nothing here and takes effect at the next record_success.
Result<void, IoError> write_settings(const fs::path& base, const VaultId& id, const ScheduleSettings& settings) {
  std::lock_guard lock(store_mutex());
  auto list = load_schedules(base);
  auto& s = schedule_entry(list, id);
  s.enabled = settings.enabled;
  s.interval = settings.interval;
  s.target_folder = settings.target_folder;
  s.retention = std::clamp<uint32_t>(settings.retention, 1, 365);
  return save_schedules(base, list);
}

Result<void, IoError> record_success(const fs::path& base, const VaultId& id, const std::string& path,
                                     uint64_t now_ms) {
  std::lock_guard lock(store_mutex());
  auto list = load_schedules(base);
  auto& s = schedule_entry(list, id);
  // One copy of a path: pruning an older copy would delete the newest backup.
  std::erase(s.ledger, path);
  s.ledger.push_back(path);
  s.last_scheduled_success_at = now_ms;
  s.last_backup_attempt_at = now_ms;
  s.last_backup_status = BackupStatus::Success;
  // Drops the oldest first: with retention 3 and 5 paths, the first two go. Retention is at least
  // 1 after loading, so the path just added stays. A path whose file is already gone simply leaves
  // the ledger.
  while (s.ledger.size() > s.retention) {
    prune_file(s.ledger.front());
    s.ledger.erase(s.ledger.begin());
  }
  return save_schedules(base, list);
}

// Leaves the ledger and the time of the last success alone, so a failed attempt prunes nothing.
Result<void, IoError> record_failure(const fs::path& base, const VaultId& id, uint64_t now_ms) {
  std::lock_guard lock(store_mutex());
  auto list = load_schedules(base);
  auto& s = schedule_entry(list, id);
  s.last_backup_attempt_at = now_ms;
  s.last_backup_status = BackupStatus::Failed;
  return save_schedules(base, list);
}

// Compares text only and never looks at the disk. With the folder "/b/z", "/b/z/v1.zuvo-backup"
// passes, as would a file in a subfolder, while "/b/zz/v1.zuvo-backup" fails because whole
// components are compared.
bool is_scheduled_backup_path(std::string_view path, const std::optional<std::string>& target_folder) {
  if (!target_folder || target_folder->empty()) return false;
  bool path_rooted = false, folder_rooted = false;
  auto p = components(path, path_rooted);
  auto f = components(*target_folder, folder_rooted);
  // An absolute path never matches a relative folder, nor the other way round.
  if (p.empty() || path_rooted != folder_rooted) return false;
  // A ".." could lead back out of the folder although the first components match.
  for (auto c : p)
    if (c == "..") return false;
  for (auto c : f)
    if (c == "..") return false;
  const std::string_view name = p.back();
  const size_t dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension, so ".zuvo-backup" alone is
  // refused.
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "zuvo-backup") return false;
  // At least one component must follow the folder's own, and this also keeps p[i] in range in the
  // loop below.
  if (p.size() <= f.size()) return false;
  for (size_t i = 0; i < f.size(); ++i)
    if (!same_component(p[i], f[i])) return false;
  return true;
}

}  // namespace zuvo::desktop::backup

// The vault doctor.
#include "core/plugins/sync/cycle/vault_doctor.h"

#include "core/session/state.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sync {
namespace {

using Json = nlohmann::ordered_json;

// Reports, as JSON, which key lets this device act for a shared vault, or why none does.
// run_vault_doctor reads and classifies vault.meta, then resolves the head authority only if the
// generation is shared and this very vault is unlocked. doctor_verdict reduces that context to a
// cause, and identity_status turns the cause into the answer. Each outcome, failures included,
// yields the same five fields, with "unknown" or null where nothing could be established.
constexpr VaultMetaGeneration kGenerations[] = {VaultMetaGeneration::Zuv1, VaultMetaGeneration::Zuv5,
                                                VaultMetaGeneration::Zuv6, VaultMetaGeneration::Zuv7,
                                                VaultMetaGeneration::Zuv8};

// `name` as classify_vault_meta gives it.
bool shared_generation(std::string_view name) {
  // Names that are not a magic, such as "absent" or "unreadable", match nothing and count as not
  // shared. A generation left out of the table would do the same and be reported as not
  // applicable.
  for (auto g : kGenerations)
    if (vault_meta_magic(g) == name) return is_extended(g);
  return false;
}

struct CauseRow {
  const char* binding;
  const char* key_at_rest;
  // Empty means the cause says nothing about the device id; it reaches the report as null,
  // distinct from false.
  std::optional<bool> device_id_adopted;
};
CauseRow cause_row(AuthorityCause c) {
  switch (c) {
    case AuthorityCause::NoPersonSession: return {"unknown", "present", true};
    case AuthorityCause::NoDeviceId: return {"unknown", "unknown", false};
    case AuthorityCause::NoKeyAtRest: return {"absent", "absent", true};
    case AuthorityCause::KeyUnreadable: return {"unknown", "unreadable", true};
    case AuthorityCause::NoBindingRow: return {"absent", "present", true};
    case AuthorityCause::RowNamesDifferentKey: return {"names_other_key", "present", true};
    case AuthorityCause::RowUnverified: return {"unverified", "present", true};
    case AuthorityCause::KeyMissingWhileBound: return {"orphaned", "absent", true};
    // Neither cause tells anything about the binding or the key, so both take the row of unknowns
    // below.
    case AuthorityCause::NoHeadContext:
    case AuthorityCause::None: break;
  }
  return {"unknown", "unknown", std::nullopt};
}

Json session(std::optional<bool> person_held, std::optional<bool> adopted) {
  Json s = Json::object();
  s["person_held"] = person_held ? Json(*person_held) : Json(nullptr);
  s["device_id_adopted"] = adopted ? Json(*adopted) : Json(nullptr);
  return s;
}

Json answer(std::string_view generation, Json authority, std::string_view binding, std::string_view key_at_rest,
            Json session_part) {
  Json out = Json::object();
  out["generation"] = generation;
  out["authority"] = std::move(authority);
  out["binding"] = binding;
  out["key_at_rest"] = key_at_rest;
  out["session"] = std::move(session_part);
  return out;
}

Json state_only(std::string_view s) { return Json{{"state", s}}; }

}  // namespace

std::string_view classify_vault_meta(ByteView bytes) {
  auto generation = read_vault_meta_generation(bytes);
  return generation ? vault_meta_magic(*generation) : "unknown";
}

DoctorVerdict doctor_verdict(const std::optional<SignedHeadContext>& context, bool person_held) {
  DoctorVerdict v;
  v.person_held = person_held;
  if (!context) {
    v.cause = AuthorityCause::NoHeadContext;
    return v;
  }
  v.head_context = true;
  // The context's own answer replaces the caller's flag, which counts only when there is no
  // context.
  v.person_held = context->person_session_present;
  // With any other resolution the cause stays empty, and identity_status reads that as a working
  // device key.
  if (const auto* u = std::get_if<DeviceUnresolved>(&context->device_resolution)) v.cause = u->cause;
  return v;
}

Json identity_status(std::string_view generation, bool meta_read, bool locked, const std::optional<DoctorVerdict>& verdict) {
  // The order of these checks matters: an unread file says nothing about its generation, and an
  // unshared generation needs no unlock to be answered.
  if (!meta_read) return answer(generation, state_only("unknown"), "unknown", "unknown", session({}, {}));
  if (!shared_generation(generation))
    return answer(generation, state_only("not_applicable"), generation == "unknown" ? "unknown" : "absent", "unknown",
                  session({}, {}));
  if (locked || !verdict) return answer(generation, state_only("locked"), "unknown", "unknown", session({}, {}));
  if (!verdict->cause)
    return answer(generation, state_only("device_key"), "verified", "present", session(verdict->person_held, true));
  const AuthorityCause c = *verdict->cause;
  Json authority;
  // A held person key supplies the authority even when the device key fails, yet the row below
  // still describes the device. NoBindingRow with a person held gives "person_key" beside binding
  // "absent" and key "present".
  if (verdict->person_held && verdict->head_context)
    authority = state_only("person_key");
  else if (!verdict->head_context)
    authority = Json{{"state", "missing"}, {"cause", "no_head_context"}};
  else
    authority = Json{{"state", "missing"}, {"cause", authority_cause_name(c)}};
  const CauseRow row = cause_row(c);
  return answer(generation, std::move(authority), row.binding, row.key_at_rest,
                session(verdict->person_held, row.device_id_adopted));
}

asio::awaitable<Json> run_vault_doctor(const VaultPathProvider& paths, VaultIo& io, Path root,
                                       const VaultRuntimeState& state) {
  std::string generation = "unknown";
  bool meta_read = true;
  auto bytes = co_await io.read(root / "vault.meta");
  if (bytes) {
    generation = classify_vault_meta(*bytes);
  } else if (bytes.error() == IoFailureKind::NotFound) {
    // A missing file is a definite finding, so meta_read stays true and the authority becomes
    // "not_applicable". Any other read failure leaves it "unknown".
    generation = "absent";
  } else {
    generation = "unreadable";
    meta_read = false;
  }
  std::optional<KeyTier> tier;
  // The active vault counts only if its root is the one examined; with another vault open, this
  // one is reported as locked. The tier is copied so that the awaited call below works on a value
  // this coroutine owns.
  if (auto active = state.slots.active_vault(); active && vault_root_or_default(paths, active->id) == root)
    tier = active->tier.copy();
  std::optional<DoctorVerdict> verdict;
  if (meta_read && shared_generation(generation) && tier) {
    auto context = co_await resolve_head_authority(paths, io, root, state, *tier);
    verdict = doctor_verdict(context, state.person.status().has_value());
  }
  // An empty tier stands for locked here, and the verdict is then empty as well.
  co_return identity_status(generation, meta_read, !tier, verdict);
}

}  // namespace zuvo::sync

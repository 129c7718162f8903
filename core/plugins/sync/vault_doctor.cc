// The vault doctor.
#include "core/plugins/sync/vault_doctor.h"

#include "core/session/state.h"

namespace zuvo::sync {
namespace {

using Json = nlohmann::ordered_json;

// Reports the identity state of one vault root as a single JSON object. run_vault_doctor reads
// vault.meta and names its generation from the leading bytes; only for a shared generation on the
// unlocked active vault does it also resolve the head authority. doctor_verdict condenses that
// result, and identity_status turns generation, lock state and verdict into the reply. Its checks
// run from least known to most known, so each later branch may rely on what the earlier ones ruled
// out.
bool shared_generation(std::string_view g) { return g == "ZUV6" || g == "ZUV7" || g == "ZUV8"; }

struct CauseRow {
  const char* binding;
  const char* key_at_rest;
  std::optional<bool> device_id_adopted;
};
// There is no default label, so a compiler can warn when a new cause lacks a row. NoHeadContext
// and None leave the switch and get unknown values, with the adoption flag empty.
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
    case AuthorityCause::NoHeadContext:
    case AuthorityCause::None: break;
  }
  return {"unknown", "unknown", std::nullopt};
}

// An empty optional becomes JSON null, so a reader can tell "not known" from false.
Json session(std::optional<bool> person_held, std::optional<bool> adopted) {
  Json s = Json::object();
  s["person_held"] = person_held ? Json(*person_held) : Json(nullptr);
  s["device_id_adopted"] = adopted ? Json(*adopted) : Json(nullptr);
  return s;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// reply.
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

// The returned view points at a string literal, never into bytes, so it stays valid after the
// buffer is gone. Input under four bytes is "unknown".
std::string_view classify_vault_meta(ByteView bytes) {
  if (bytes.size() < 4) return "unknown";
  std::string_view head(reinterpret_cast<const char*>(bytes.data()), 4);
  for (std::string_view g : {"ZUV1", "ZUV5", "ZUV6", "ZUV7", "ZUV8"})
    if (head == g) return g;
  return "unknown";
}

// An empty cause in the result means the device key resolved. Without a context the caller's
// person_held stands; with one, the context's own flag replaces it.
DoctorVerdict doctor_verdict(const std::optional<SignedHeadContext>& context, bool person_held) {
  DoctorVerdict v;
  v.person_held = person_held;
  if (!context) {
    v.cause = AuthorityCause::NoHeadContext;
    return v;
  }
  v.head_context = true;
  v.person_held = context->person_session_present;
  if (const auto* u = std::get_if<DeviceUnresolved>(&context->device_resolution)) v.cause = u->cause;
  return v;
}

Json identity_status(std::string_view generation, bool meta_read, bool locked, const std::optional<DoctorVerdict>& verdict) {
  if (!meta_read) return answer(generation, state_only("unknown"), "unknown", "unknown", session({}, {}));
  if (!shared_generation(generation))
    return answer(generation, state_only("not_applicable"), generation == "unknown" ? "unknown" : "absent", "unknown",
                  session({}, {}));
  // A missing verdict is reported as locked too, which keeps the dereferences below valid.
  if (locked || !verdict) return answer(generation, state_only("locked"), "unknown", "unknown", session({}, {}));
  if (!verdict->cause)
    return answer(generation, state_only("device_key"), "verified", "present", session(verdict->person_held, true));
  const AuthorityCause c = *verdict->cause;
  Json authority;
  // A held person session outranks the device cause. With NoBindingRow and a person held, the
  // authority is person_key, while the row still reports binding "absent" and key_at_rest
  // "present".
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
    // A missing file leaves meta_read true, so the reply is not_applicable; other read failures
    // clear it and give state unknown.
    generation = "absent";
  } else {
    generation = "unreadable";
    meta_read = false;
  }
  // Stays empty unless the active vault's root equals the requested one, so a vault that is not
  // active reads as locked. The tier is copied because active ends with the if statement, before
  // the await below.
  std::optional<KeyTier> tier;
  if (auto active = state.slots.active_vault(); active && vault_root_or_default(paths, active->id) == root)
    tier = active->tier.copy();
  std::optional<DoctorVerdict> verdict;
  if (meta_read && shared_generation(generation) && tier) {
    auto context = co_await resolve_head_authority(paths, io, root, state, *tier);
    verdict = doctor_verdict(context, state.person.status().has_value());
  }
  co_return identity_status(generation, meta_read, !tier, verdict);
}

}  // namespace zuvo::sync

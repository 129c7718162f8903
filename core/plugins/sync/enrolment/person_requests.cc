/*
 * Reads a person's stored login record and moves single fields out of it for callers; both
 * functions find the path first and leave the loading to load_person_auth.
 */
#include "core/plugins/sync/enrolment/person_requests.h"

#include <utility>

#include "core/plugins/device_binding/device_id.h"

namespace zuvo::sync {

asio::awaitable<Result<PersonRequestAuth, SyncCommandError>> person_request_auth(const VaultPathProvider& paths,
                                                                                VaultIo& io) {
  using E = SyncCommandError;
  auto path = device_binding::person_auth_path(paths);
  if (!path) co_return std::unexpected(E::Internal);
  auto loaded = co_await device_binding::load_person_auth(io, *path);
  if (!loaded) co_return std::unexpected(E::Internal);
  // loaded is a result around an optional, so a failed load and an absent record stay apart here;
  // recorded_person_id_hex folds both into none.
  if (!*loaded || (*loaded)->token_hex.empty()) co_return std::unexpected(E::NotEnrolled);
  co_return PersonRequestAuth{std::move((*loaded)->token_hex), std::move((*loaded)->device_id_hex)};
}

asio::awaitable<std::optional<std::string>> recorded_person_id_hex(const VaultPathProvider& paths, VaultIo& io) {
  auto path = device_binding::person_auth_path(paths);
  if (!path) co_return std::nullopt;
  auto loaded = co_await device_binding::load_person_auth(io, *path);
  if (!loaded || !*loaded || (*loaded)->person_id_hex.empty()) co_return std::nullopt;
  co_return std::move((*loaded)->person_id_hex);
}

}  // namespace zuvo::sync

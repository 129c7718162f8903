// Text of a file for the composer, without storing it: no vault is read or
// written, and the handed-in bytes are wiped after the extraction.
#include <memory>

#include "core/command_args.h"
#include "core/plugins/attachments/commands_internal.h"
#include "core/plugins/attachments/extract.h"
#include "core/task.h"

namespace zuvo::attachments::detail_cmd {
namespace {

// Checks a JSON argument, extracts the text of the file it carries on a blocking worker and
// answers with one JSON object. Errors stand for a bad argument, an oversized file or a job that
// did not finish; a file whose content cannot be read is still a success, with the problem in
// `status`.
constexpr std::string_view kEphemeralTarget = "zuvo_desktop_lib::plugins::attachments::ephemeral";
// 64 MiB (64 * 1024 * 1024). The test is "greater than", so a file of exactly this size is
// accepted.
constexpr size_t kEphemeralMaxBytes = 67'108'864;

}  // namespace

asio::awaitable<Result<Json, Json>> cmd_extract_ephemeral(const nlohmann::json& args) {
  auto invalid = [](std::string message) {
    return std::unexpected(record(CmdError{"InvalidArgs", std::nullopt, Json{{"key", "source"}, {"message", message}}}));
  };
  auto it = args.find("source");
  if (it == args.end()) co_return invalid("missing field `source`");
  auto source = decode_ephemeral_source(*it);
  if (!source) co_return invalid(source.error());
  if (source->bytes.size() > kEphemeralMaxBytes) {
    // Adopted only to be wiped when it leaves scope. The error carries the limit after a colon,
    // "oversize:67108864".
    SecretBytes dropped = SecretBytes::adopt(std::move(source->bytes));
    co_return std::unexpected(Json("oversize:" + std::to_string(kEphemeralMaxBytes)));
  }
  // The job owns both the bytes and the name, so it does not depend on `source` while it runs on
  // another thread.
  auto job = [bytes = std::make_shared<SecretBytes>(SecretBytes::adopt(std::move(source->bytes))),
              name = std::move(source->filename)]() mutable {
    EphemeralExtraction out = extract_ephemeral_file(name, bytes->view());
    bytes.reset();  // wipes over its whole capacity
    return out;
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(Json("join"));
  const std::string count = std::to_string(joined->char_count);
  // Logs the status and the count only; the name and the text go into the answer alone.
  log_event(LogLevel::Info, kEphemeralTarget,
            {{"message", "a file was read for the composer without becoming an attachment"}, {"stage", "ephemeral"},
             {"event", "ephemeral_extract"}, {"status", joined->status}, {"char_count", count}});
  co_return Json{{"name", std::move(joined->name)}, {"text", std::move(joined->text)}, {"status", joined->status},
                 {"char_count", joined->char_count}, {"truncated", joined->truncated}};
}

}  // namespace zuvo::attachments::detail_cmd

// The sync server's wire records: reading rules, written bodies and the
// status maps of each call.
#include <gtest/gtest.h>

#include "core/plugins/sync/transport/wire.h"

namespace zuvo::sync {
namespace {

// Views the text without copying it, so the text must outlive the returned view. A std::string
// built inline in a call lasts until the end of that full expression, which is long enough for the
// replies passed below.
ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A pull reply must carry next_cursor exactly once; metas and head may be left out. Unknown
// members are skipped however deeply they nest, but a known member of the wrong type refuses the
// whole body.
TEST(SyncWire, PullReplyReadingRules) {
  struct Case {
    const char* body;
    bool reads;
  };
  // The number rows admit plain unsigned 64-bit integers: 1e3 is refused although it is whole, and
  // 18446744073709551616, one past the maximum, is refused rather than wrapped to 0. Whitespace
  // may follow the value, other text may not. A bare array is read by position, and a fourth
  // element is one too many.
  for (auto c : std::vector<Case>{
           {R"({"next_cursor":7})", true},
           {R"({"metas":[],"head":null})", false},
           {R"({"next_cursor":7,"next_cursor":7})", false},
           {R"({"next_cursor":7,"x":{"deep":[{"a":1}]}})", true},
           {R"({"next_cursor":-1})", false},
           {R"({"next_cursor":1.5})", false},
           {R"({"next_cursor":1e3})", false},
           {R"({"next_cursor":18446744073709551616})", false},
           {R"({"next_cursor":18446744073709551615})", true},
           {"{\"next_cursor\":1} \r\n\t", true},
           {R"({"next_cursor":1}x)", false},
           {R"({"next_cursor":1}{})", false},
           {R"({"next_cursor":null})", false},
           {R"({"next_cursor":1,"metas":null})", false},
           {R"([[],3,null])", true},
           {R"([[],3,null,1])", false},
           {R"("text")", false},
           {R"({"next_cursor":1,"head":{"record_b64":"AA=="}})", false},
       }) {
    EXPECT_EQ(parse_pull_resp_wire(c.body).has_value(), c.reads) << c.body;
  }
  // Left-out members read as an empty list and as no head. The maximum cursor must come back
  // exactly; a detour through a double would round it up to 2^64.
  auto p = parse_pull_resp_wire(R"({"next_cursor":7})");
  EXPECT_EQ(p->next_cursor, 7u);
  EXPECT_TRUE(p->metas.empty());
  EXPECT_FALSE(p->head);
  EXPECT_EQ(parse_pull_resp_wire(R"({"next_cursor":18446744073709551615})")->next_cursor, UINT64_MAX);
}

// The array form takes three to five elements in the order uuid, version, nonce, size, attachment
// id. The last two have defaults, so a missing size reads as 0. An explicit null is accepted for
// the attachment id but not for the size. Hex is not checked at this level, which is why "u" and
// "n" pass; pull_reply checks it later.
TEST(SyncWire, MetaEntriesObjectAndArrayForms) {
  auto a = parse_sync_meta_wire(R"({"uuid_hex":"u","version":2,"content_nonce_hex":"n","attachment_id_hex":null})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (SyncMetaWire{"u", 2, "n", 0, std::nullopt}));
  auto b = parse_sync_meta_wire(R"(["a",1,"b"])");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (SyncMetaWire{"a", 1, "b", 0, std::nullopt}));
  EXPECT_FALSE(parse_sync_meta_wire(R"(["a",1])"));
  EXPECT_FALSE(parse_sync_meta_wire(R"(["a",1,"b",0,null,9])"));
  EXPECT_FALSE(parse_sync_meta_wire(R"({"uuid_hex":"u","version":2,"content_nonce_hex":"n","size":null})"));
}

// Push replies and error bodies have defaults for their members, so an empty object is a complete
// reply. A blob body has no default for its ciphertext and is refused, as is empty text, which is
// not a JSON value.
TEST(SyncWire, EmptyObjectsTakeDefaults) {
  auto push = parse_push_resp_wire("{}");
  ASSERT_TRUE(push);
  EXPECT_TRUE(push->results.empty());
  EXPECT_EQ(push->head_id_hex, "");
  EXPECT_EQ(parse_err_body_wire("{}")->error_code, "");
  EXPECT_FALSE(parse_err_body_wire(""));
  EXPECT_FALSE(parse_blob_wire("{}"));
}

// Compares the written text exactly, so the order of keys and the choice of which optional keys
// appear are part of what is checked.
TEST(SyncWire, PushBodyKnownBytes) {
  PushReqWire req;
  PushBlobWire note;
  note.blob_id.fill(0x11);
  note.base_version = 3;
  note.content_nonce.fill(0xab);
  note.ciphertext = {'h', 'i'};
  PushBlobWire gone = note;
  gone.blob_id.fill(0x22);
  gone.tombstone = true;
  // A deleted blob still writes its ciphertext key, with an empty string. The tombstone and
  // attachment keys work the other way: they are written when set, and the first blob shows them
  // left out.
  gone.ciphertext = {};
  gone.attachment_id = std::array<uint8_t, 32>{};
  gone.attachment_id->fill(0x0f);
  req.blobs = {note, gone};
  EXPECT_EQ(encode_push_req_wire(req),
            std::string(R"({"blobs":[{"blob_id_hex":"11111111111111111111111111111111","base_version":3,)") +
                R"("content_nonce_hex":"abababababababababababababababababababababababab","ciphertext_b64":"aGk="},)" +
                R"({"blob_id_hex":"22222222222222222222222222222222","base_version":3,)" +
                R"("content_nonce_hex":"abababababababababababababababababababababababab","ciphertext_b64":"",)" +
                R"("tombstone":true,"attachment_id_hex":")" + "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f" +
                R"("}]})");
  req.blobs.clear();
  // With no blobs the key stays, as an empty list. Three record bytes 00 01 02 fill four Base64
  // digits, AAEC, with no padding.
  req.new_head = NewHeadWire{{}, {0x00, 0x01, 0x02}};
  EXPECT_EQ(encode_push_req_wire(req), std::string(R"({"blobs":[],"new_head":{"prev_head_hash_hex":")") +
                                           std::string(64, '0') + R"(","record_b64":"AAEC"}})");
  // Blobs and a head together, as a batch's own records without a wrapper.
  note.base_version = UINT64_MAX;
  const NewHeadWire head{{}, {0xff}};
  // The span form reads the caller's blob and head in place, so both must stay alive during the
  // call. The maximum version is written in full digits, and the byte 0xff gives "/w==", which
  // shows the standard Base64 alphabet with "/" rather than the URL one.
  EXPECT_EQ(encode_push_req_wire(std::span<const PushBlobWire>(&note, 1), &head),
            std::string(R"({"blobs":[{"blob_id_hex":"11111111111111111111111111111111",)") +
                R"("base_version":18446744073709551615,)" +
                R"("content_nonce_hex":"abababababababababababababababababababababababab","ciphertext_b64":"aGk="}],)" +
                R"("new_head":{"prev_head_hash_hex":")" + std::string(64, '0') + R"(","record_b64":"/w=="}})");
  std::array<uint8_t, 16> a{}, b{};
  b.fill(0xCD);
  EXPECT_EQ(encode_blob_batch_req_wire({a, b}),
            R"({"blob_ids_hex":["00000000000000000000000000000000","cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"]})");
  // The cursor is written even when it is 0, while the reconcile parameter appears when asked for
  // and is otherwise left out.
  EXPECT_EQ(pull_target(42, false), "/sync/pull?cursor=42");
  EXPECT_EQ(pull_target(0, true), "/sync/pull?cursor=0&reconcile=1");
  EXPECT_EQ(blob_target(b), "/sync/blob?id=cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd");
}

TEST(SyncWire, PullStatusMap) {
  struct Case {
    uint16_t status;
    const char* body;
    FetchError error;
  };
  // Both the status and the error code count. A bare 401 means unauthenticated but device_revoked
  // in the body refines it, and under 400, 403 or 418 the code decides. A code with no meaning for
  // a pull, such as head_stale, leaves BadResponse. The last row is valid JSON whose ids have the
  // wrong length.
  for (auto c : std::vector<Case>{
           {401, R"({"error_code":"device_revoked"})", FetchError::DeviceRevoked},
           {401, "", FetchError::Unauthenticated},
           {410, "", FetchError::CursorExpired},
           {429, "", FetchError::RateLimited},
           {400, R"({"error_code":"cursor_expired"})", FetchError::CursorExpired},
           {403, R"({"error_code":"device_revoked"})", FetchError::DeviceRevoked},
           {418, R"({"error_code":"unauthenticated"})", FetchError::Unauthenticated},
           {500, "", FetchError::BadResponse},
           {500, R"({"error_code":"head_stale"})", FetchError::BadResponse},
           {200, "{", FetchError::BadResponse},
           {200, R"({"next_cursor":1,"metas":[{"uuid_hex":"0011","version":1,"content_nonce_hex":"00"}]})",
            FetchError::BadResponse},
       }) {
    auto r = pull_reply(c.status, bytes_of(c.body));
    ASSERT_FALSE(r) << c.status << c.body;
    EXPECT_EQ(r.error(), c.error) << c.status << c.body;
  }
  // Hex lengths that pass: 32 digits for a 16-byte id, 48 for a 24-byte nonce, 64 for a 32-byte
  // head id. The id is in capitals on purpose of the check below: "AA" must decode to 0xAA.
  std::string id(32, 'A'), nonce(48, 'b'), head(64, 'c');
  std::string body = R"({"next_cursor":9,"metas":[{"uuid_hex":")" + id + R"(","version":4,"content_nonce_hex":")" +
                     nonce + R"(","size":10}],"head":{"record_b64":"AAEC","head_id_hex":")" + head + R"("}})";
  auto ok = pull_reply(200, bytes_of(body));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->next_cursor, 9u);
  ASSERT_EQ(ok->metas.size(), 1u);
  EXPECT_EQ(ok->metas[0].blob_id[0], 0xAA);
  EXPECT_EQ(ok->metas[0].size, 10u);
  EXPECT_EQ(ok->head->record, (Bytes{0, 1, 2}));
  // Non-canonical Base64 in the head refuses the reply.
  std::string stray = body;
  // "AAE=" decodes to 00 01 with its two spare bits zero. "AAF=" would give the same bytes but
  // with a spare bit set, so it is a second spelling of one value and is refused.
  stray.replace(stray.find("AAEC"), 4, "AAE=");
  EXPECT_TRUE(pull_reply(200, bytes_of(stray)));
  stray.replace(stray.find("AAE="), 4, "AAF=");
  EXPECT_EQ(pull_reply(200, bytes_of(stray)).error(), FetchError::BadResponse);
}

TEST(SyncWire, PushBlobAndBatchStatusMaps) {
  struct PushCase {
    uint16_t status;
    const char* body;
    PushError error;
  };
  // A 409 means a stale blob unless the body names head_stale. The two rows with status 200 parse
  // as JSON but carry ids of the wrong length, so the reply is refused as a whole.
  for (auto c : std::vector<PushCase>{
           {409, R"({"error_code":"head_stale"})", PushError::HeadStale},
           {409, "", PushError::BlobStale},
           {409, R"({"error_code":"other"})", PushError::BlobStale},
           {401, R"({"error_code":"device_revoked"})", PushError::DeviceRevoked},
           {401, "", PushError::Unauthenticated},
           {403, "", PushError::Frozen},
           {413, "", PushError::PayloadTooLarge},
           {429, "", PushError::RateLimited},
           {507, "", PushError::QuotaExceeded},
           {500, "", PushError::BadResponse},
           {200, R"({"results":[{"blob_id_hex":"00","version":1}]})", PushError::BadResponse},
           {200, R"({"head_id_hex":"abc"})", PushError::BadResponse},
       }) {
    auto r = push_reply(c.status, bytes_of(c.body));
    ASSERT_FALSE(r) << c.status << c.body;
    EXPECT_EQ(r.error(), c.error) << c.status << c.body;
  }
  // A reply without a head id is accepted and yields none, whereas the malformed one in the table
  // above is an error.
  auto accepted = push_reply(200, bytes_of("{}"));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->head_id);

  EXPECT_EQ(blob_reply(404, {}).error(), FetchError::BlobNotFound);
  EXPECT_EQ(blob_reply(410, {}).error(), FetchError::BlobReclaimed);
  // One Base64 digit holds six bits, too few for a byte.
  EXPECT_EQ(blob_reply(200, bytes_of(R"({"ciphertext_b64":"a"})")).error(), FetchError::BadResponse);
  EXPECT_EQ(*blob_reply(200, bytes_of(R"({"ciphertext_b64":"aGk="})")), (Bytes{'h', 'i'}));

  // For the batch call 404 and 405 are successful results holding NoBatchEndpoint, not errors, so
  // a caller can tell a server without this call from a failed fetch. For a single blob 404 means
  // the blob was not found.
  EXPECT_TRUE(std::holds_alternative<NoBatchEndpoint>(*blob_batch_reply(405, {})));
  EXPECT_TRUE(std::holds_alternative<NoBatchEndpoint>(*blob_batch_reply(404, {})));
  std::string id(32, '1');
  // One id stands in the blobs and twice among the omitted, and the reply is still accepted:
  // repeats are not refused here. An omission without an error code is kept with the reason Other.
  auto batch = blob_batch_reply(
      200, bytes_of(R"({"blobs":[{"blob_id_hex":")" + id + R"(","ciphertext_b64":""}],"omitted":[{"blob_id_hex":")" +
                    id + R"(","error_code":"blob_reclaimed"},{"blob_id_hex":")" + id + R"("}]})"));
  ASSERT_TRUE(batch);
  auto& b = std::get<BlobBatch>(*batch);
  ASSERT_EQ(b.omitted.size(), 2u);
  EXPECT_EQ(b.omitted[0].reason, BatchOmission::Reason::Reclaimed);
  EXPECT_EQ(b.omitted[1].reason, BatchOmission::Reason::Other);
  EXPECT_EQ(blob_batch_reply(200, bytes_of(R"({"omitted":[{"blob_id_hex":"12"}]})")).error(), FetchError::BadResponse);

  // This reply is judged by its status alone. A 409 has no stale meaning here, unlike in
  // push_reply, and becomes BadResponse.
  EXPECT_TRUE(vault_meta_upload_reply(200));
  EXPECT_EQ(vault_meta_upload_reply(401).error(), PushError::Unauthenticated);
  EXPECT_EQ(vault_meta_upload_reply(409).error(), PushError::BadResponse);
}

}  // namespace
}  // namespace zuvo::sync

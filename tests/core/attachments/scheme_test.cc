// The URI scheme core (fixed responses, ranges for media, SVG policy), the
// text preview, the image recompression and the decode jobs.
#include <gtest/gtest.h>

#include <png.h>
#include <webp/decode.h>

#include <cstring>

#include "core/plugins/attachments/decode_jobs.h"
#include "core/plugins/attachments/scheme_core.h"
#include "core/plugins/import/readers.h"
#include "core/vault_registry.h"
#include "core/plugins/notes/ids.h"
#include "tests/core/attachments/attachments_fixture.h"

namespace zuvo::attachments::test {
namespace {

// The tests import content through an AttachmentVault and then call the functions behind the URI
// scheme, the text preview, the image recompression and the decode jobs directly. Serving, preview
// and jobs do not take keys from the vault's slot but get them as arguments, so a test can also
// pass wrong ones. For that, keys_of builds a new key set on every call from copies, and the
// fixture keeps its own keys. The later tests follow recompression into an import and copy an
// attachment from one vault to another.
UnlockedKeySet keys_of(AttachmentVault& v) {
  return UnlockedKeySet{KeyTier{KeyTier::Kind::Owner, v.written.root_key.copy()}, v.written.items_key.copy(),
                        v.written.items_key_id.bytes};
}

// The 12 header bytes are enough to be detected as audio/wav. The filler counts upwards and wraps
// after 255, so a slice taken one byte off does not match. A length below 12 still gives the full
// header.
Bytes wav(size_t n) {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (size_t i = 0; b.size() < n; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(AttachmentsScheme, ServedAndCannedResponses) {
  AttachmentVault v;
  const Bytes audio = wav(1000);
  const std::string id = (*v.import_bytes(audio))["id"];
  const ServeOptions opts{"app://localhost", std::nullopt};
  auto r = serve_attachment_request(v.root, keys_of(v), id, opts);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, audio);
  EXPECT_EQ(r.header("Content-Type"), "audio/wav");
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");

  struct RangeCase {
    std::string range;
    uint16_t status;
    size_t first, last;
  };
  // Both ends are inclusive and the body has 1000 bytes. "bytes=-10" asks for the last ten, so
  // 1000 - 10 = 990 to 999, and an end of 5000 is cut to 999. A reversed range, several ranges or
  // another unit are ignored and the whole body goes out with 200. A start of 1000 is just past
  // the last byte and gives 416.
  const RangeCase ranges[] = {
      {"bytes=0-99", 206, 0, 99}, {"bytes=900-", 206, 900, 999}, {"bytes=-10", 206, 990, 999},
      {"bytes=990-5000", 206, 990, 999}, {"bytes=0-0", 206, 0, 0}, {"bytes=5-1", 200, 0, 999},
      {"bytes=0-1,5-6", 200, 0, 999}, {"items=0-1", 200, 0, 999}, {"bytes=1000-", 416, 0, 0},
  };
  for (const auto& c : ranges) {
    auto p = serve_attachment_request(v.root, keys_of(v), id, ServeOptions{"app://localhost", c.range});
    EXPECT_EQ(p.status, c.status) << c.range;
    // There is no slice to compare for an unsatisfiable range.
    if (c.status == 416) continue;
    EXPECT_EQ(p.body, Bytes(audio.begin() + c.first, audio.begin() + c.last + 1)) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(p.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000");
    }
  }

  // Not media: a Range header is ignored.
  const Bytes pdf = {'%', 'P', 'D', 'F', '-', '1', '2', '3'};
  const std::string pdf_id = (*v.import_bytes(pdf))["id"];
  auto whole = serve_attachment_request(v.root, keys_of(v), pdf_id, ServeOptions{"", std::string("bytes=0-1")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, pdf);
  // With an empty origin in the options the header has no value.
  EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), "");

  // SVG goes out with scripts off.
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
  const std::string svg_id = (*v.import_bytes(Bytes(svg.begin(), svg.end())))["id"];
  auto s = serve_attachment_request(v.root, keys_of(v), svg_id, opts);
  EXPECT_EQ(s.header("Content-Type"), "image/svg+xml");
  EXPECT_NE(s.header("Content-Security-Policy").find("default-src 'none'"), std::string_view::npos);
  EXPECT_NE(s.header("Content-Security-Policy").find("sandbox"), std::string_view::npos);
  // A script-src would take the place of default-src for scripts, so its absence keeps them under
  // 'none'.
  EXPECT_EQ(s.header("Content-Security-Policy").find("script-src"), std::string_view::npos);

  // Refusals.
  EXPECT_EQ(serve_attachment_request(v.root, keys_of(v), std::string(63, 'a'), opts).status, 403);
  EXPECT_EQ(serve_attachment_request(v.root, keys_of(v), std::string(64, 'A'), opts).status, 403);
  EXPECT_EQ(serve_attachment_request(v.root, keys_of(v), std::string(64, 'a'), opts).status, 404);
  auto canned = canned_scheme_response(404);
  EXPECT_TRUE(canned.body.empty());
  EXPECT_EQ(canned.header("Content-Length"), "0");
  EXPECT_EQ(canned.header("Content-Type"), "application/octet-stream");
  UnlockedKeySet wrong = keys_of(v);
  // The key itself is still right and just its id differs by one bit. That mismatch alone leads to
  // 403.
  wrong.items_key_id[0] ^= 1;
  EXPECT_EQ(serve_attachment_request(v.root, wrong, id, opts).status, 403);
  // The catalog still has the entry, but without its file the answer is the same 404 as for an
  // unknown id. The deleted entry below gets it too.
  fs::remove(v.blob(pdf_id));
  EXPECT_EQ(serve_attachment_request(v.root, keys_of(v), pdf_id, opts).status, 404);
  ASSERT_TRUE(v.call("attachment_delete", {{"id", svg_id}}));
  EXPECT_EQ(serve_attachment_request(v.root, keys_of(v), svg_id, opts).status, 404);
  // A missing meta file is a server error, 500, and a missing catalog is 404. The meta file has to
  // be put back first, or the last request would stop at it and never reach the catalog.
  fs::rename(v.root / "vault.meta", v.root / "meta.bak");
  EXPECT_EQ(serve_attachment_request(v.root, keys_of(v), id, opts).status, 500);
  fs::rename(v.root / "meta.bak", v.root / "vault.meta");
  fs::remove(v.root / "vault.attachments");
  EXPECT_EQ(serve_attachment_request(v.root, keys_of(v), id, opts).status, 404);
}

TEST(AttachmentsScheme, TextPreviewTruncationAndReplacement) {
  AttachmentVault v;
  Bytes big(kTextPreviewBytes + 1, 'x');
  // 0xff is not valid in UTF-8 and becomes the three-byte replacement character. The input is cut
  // to the limit first, so the text has limit - 1 + 3 bytes and may be longer than the limit
  // itself.
  big[0] = 0xff;
  const std::string id = (*v.import_bytes(big))["id"];
  auto p = read_attachment_as_text(v.root, keys_of(v), id);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->truncated);
  EXPECT_EQ(p->text.substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(p->text.size(), kTextPreviewBytes - 1 + 3);
  // Exactly the limit is not truncated; the flag needs at least one byte more.
  Bytes exact(kTextPreviewBytes, 'y');
  const std::string id2 = (*v.import_bytes(exact))["id"];
  auto q = read_attachment_as_text(v.root, keys_of(v), id2);
  EXPECT_FALSE(q->truncated);
  EXPECT_EQ(q->text.size(), kTextPreviewBytes);
}

// Every row has a single colour, four steps above the row before, so the picture compresses well.
// The first write has no buffer and just reports the size needed, and the second fills it. The
// final resize trims the result to the size actually written.
Bytes png_of(uint32_t w, uint32_t h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i / 3 / w) * 4);  // horizontal bands
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

TEST(AttachmentsRecompress, PngBecomesSmallerWebpAndLargeImagesShrink) {
  const Bytes png = png_of(64, 64);
  auto r = decode_image_attachment(png, "image/png");
  // Recompression may decline this small picture. When it does give a result, that has to be WebP
  // and smaller than the input.
  if (r) {
    EXPECT_EQ(r->content_type, "image/webp");
    EXPECT_LT(r->content.size(), png.size());
  }
  const Bytes wide = png_of(3000, 20);
  auto s = decode_image_attachment(wide, "image/png");
  ASSERT_TRUE(s);
  int w = 0, h = 0;
  ASSERT_TRUE(WebPGetInfo(s->content.data(), s->content.size(), &w, &h));
  // The long side is brought down to 2400 and the other follows: 3000 * 0.8 = 2400 and 20 * 0.8 =
  // 16.
  EXPECT_EQ(w, 2400);
  EXPECT_EQ(h, 16);
  EXPECT_FALSE(decode_image_attachment(Bytes{0xFF, 0xD8, 0xFF, 0}, "image/jpeg"));  // small JPEG: kept
  // The declared type decides, not the content: the same PNG bytes offered as GIF are left alone.
  EXPECT_FALSE(decode_image_attachment(png, "image/gif"));
  Bytes broken = png;
  // Signature and header chunk take 8 + 25 = 33 bytes, so 40 keep the dimensions and lose the
  // pixels. A picture cut off like this gives no result and no error of its own.
  broken.resize(40);
  EXPECT_FALSE(decode_image_attachment(broken, "image/png"));
}

TEST(AttachmentsImport, RecompressionFollowsThePreference) {
  AttachmentVault v;
  // Default preferences have recompression on. Vaults of this fixture without read_prefs store
  // images as they are, as the next test relies on.
  v.ctx.read_prefs = [](const Path&) { return std::optional<Prefs>(Prefs{}); };
  const Bytes wide = png_of(3000, 20);
  auto r = v.import_bytes(wide, "wide.png");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ((*r)["content_type"], "image/webp");
  // The extension follows the new format, so that name and content type agree.
  EXPECT_EQ((*r)["filename"], "wide.webp");
  EXPECT_EQ((*r)["container_changed"], true);
  EXPECT_EQ((*r)["original_size"], wide.size());
  // By path the id is that of the recompressed content too, not of the file.
  const fs::path src = v.base / "wide.png";
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(wide.data()), std::streamsize(wide.size()));
  auto by_path = v.call("attachment_import", {{"source", {{"kind", "path"}, {"path", src.string()}}}});
  ASSERT_TRUE(by_path) << by_path.error().dump();
  // Equal ids from both sources also mean that the same picture recompresses to the same bytes;
  // otherwise the duplicate would not be noticed.
  EXPECT_EQ((*by_path)["id"], (*r)["id"]);
  EXPECT_EQ((*by_path)["deduplicated"], true);
  AttachmentVault off;
  Prefs p;
  p.attachment_compression_enabled = false;
  off.ctx.read_prefs = [p](const Path&) { return std::optional<Prefs>(p); };
  auto k = off.import_bytes(wide, "wide.png");
  EXPECT_EQ((*k)["content_type"], "image/png");
  // With the preference off the PNG is stored unchanged, so there is no original size to report.
  EXPECT_TRUE((*k)["original_size"].is_null());
}

// A vault import copies an attachment as it is stored in the other vault,
// whatever this vault's own compression preference, and keeps its creation
// time and chat scope.
TEST(AttachmentsImport, ResealKeepsTheSourceBytesTimeAndScope) {
  AttachmentVault source, target;
  // Recompression is on in the target alone. An ordinary import there would turn this wide PNG
  // into WebP, which makes the unchanged type below meaningful.
  target.ctx.read_prefs = [](const Path&) { return std::optional<Prefs>(Prefs{}); };
  const Bytes wide = png_of(3000, 20);
  auto put = source.import_bytes(wide, "wide.png", {{"createdAt", 1'600'000'000}, {"scope", "chat"}});
  ASSERT_TRUE(put) << put.error().dump();
  ASSERT_EQ((*put)["content_type"], "image/png");
  const VaultId source_id = *new_uuid_v7();
  // The source vault has to be registered as an import slot, with copies of its keys, before the
  // importer can find it by source_id.
  block_on(target.state.slots.insert(
      source_id, ImportSourceSlot{source.root.string(), 1, source.written.root_key.copy(),
                                  source.written.items_key.copy(), source.written.items_key_id, 0}));
  importer::ImportContext ictx{target.state, target.hooks, target.paths, target.io, {}, {}};
  // The importer hands over its request through this hook, which runs the target's own import. It
  // refers to target, so target has to outlive ictx.
  ictx.import_attachment = [&](AttachmentImportRequest r) { return attachment_import(target.ctx, std::move(r)); };
  auto copied = run(importer::import_source_reseal_attachment(ictx, fmt_vault_id(source_id), (*put)["id"]));
  ASSERT_TRUE(copied);
  KeyTier tier{KeyTier::Kind::Owner, target.written.root_key.copy()};
  // The key comes from the target's root key, so decoding also shows that the entry was written
  // under the target's keys and not the source's.
  Key32 key = singleton_subkey(tier, true, subkey_label::kAttachmentCatalog);
  auto catalog = decode_attachments_catalog(key.span(), parse_vault_meta(target.written.meta)->vault_id.bytes,
                                            target.catalog_bytes());
  ASSERT_TRUE(catalog);
  ASSERT_TRUE(catalog->contains(copied->target_id));
  const CatalogEntry& e = catalog->at(copied->target_id);
  EXPECT_EQ(e.content_type, "image/png");
  EXPECT_EQ(e.filename, "wide.png");
  EXPECT_EQ(e.size, wide.size());
  EXPECT_EQ(e.created_at, 1'600'000'000u);
  EXPECT_TRUE(e.chat);
}

// Every job gets its own copies of the keys and needs no unlocked slot while it runs.
TEST(AttachmentsDecodeJobs, OutcomesAndKeyCopies) {
  AttachmentVault v;
  const std::string note = v.note("# Job\ntext");
  auto id = notes::strict_parse_note_id(note);
  ASSERT_TRUE(id);
  const fs::path file = v.root / "notes" / (note + ".zuv");
  auto ok = read_snapshot_text_job(file, *id, v.written.items_key.copy(), v.written.items_key_id.bytes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "# Job\ntext");
  auto missing = read_snapshot_text_job(v.root / "none.zuv", *id, v.written.items_key.copy(), v.written.items_key_id.bytes);
  // A missing file has its own error kind, apart from one that is there but does not open.
  EXPECT_EQ(missing.error().kind, SnapshotJobError::Kind::SnapshotNotFound);
  notes::NoteId other = *id;
  // File and keys are right and just the last byte of the note id differs. The note then does not
  // open, so its content is tied to its id and cannot be read under another.
  other[15] ^= 1;
  EXPECT_EQ(read_snapshot_text_job(file, other, v.written.items_key.copy(), v.written.items_key_id.bytes).error().kind,
            SnapshotJobError::Kind::CannotDecrypt);
  EXPECT_FALSE(decode_sync_note_text_job(read_all(file), other, v.written.items_key.copy(), v.written.items_key_id.bytes));
  EXPECT_TRUE(decode_source_note_job(read_all(file), *id, v.written.items_key.copy(), v.written.items_key_id.bytes));

  const Bytes pdf = {'%', 'P', 'D', 'F', '-', '9'};
  const std::string att = (*v.import_bytes(pdf))["id"];
  const Bytes blob = read_all(v.blob(att));
  auto opened = decode_source_attachment_job(blob, "application/pdf", *parse_attachment_id_hex(att),
                                             v.written.items_key.copy(), v.written.items_key_id.bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), pdf);
  // One letter of the content type is changed, with id and keys right. The blob does not open, so
  // the type passed in has to be exactly the one it was stored with.
  EXPECT_FALSE(decode_source_attachment_job(blob, "application/pdx", *parse_attachment_id_hex(att),
                                            v.written.items_key.copy(), v.written.items_key_id.bytes));
}

}  // namespace
}  // namespace zuvo::attachments::test

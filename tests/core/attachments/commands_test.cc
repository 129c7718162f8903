// The attachment commands end to end on a vault folder: import from every
// source, dedup, tombstones, rename, placement, listing, export, delete,
// unused listing and cleanup over real notes, and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/session/state.h"
#include "protocol/subkey.h"
#include "tests/core/attachments/attachments_fixture.h"

namespace zuvo::attachments::test {
namespace {

// The tests call the attachment commands by name on a vault folder, compare the JSON answers, and
// then check what reached the disk: the catalog, the blob files and the queue of tombstones.
// Fields that the answers leave out, such as version, folder and deletion time, are read by
// decoding the catalog with keys derived from the fixture's root key. Main paths run on both
// catalog layouts. Refusals are checked for their error kind and often for leaving the catalog
// bytes as they were. The PDF bytes here are shared by most imports and carry words that the
// plaintext search looks for.
const Bytes kPdf = {'%', 'P', 'D', 'F', '-', '1', '.', '4', ' ', 's', 'e', 'c', 'r', 'e', 't', ' ', 'h', 'a', 'r', 'b', 'o', 'u', 'r'};

Bytes text_bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The flag must match the layout of the vault, since it goes into deriving the catalog key. A
// catalog that does not decode comes back empty, so a lookup of an expected id then fails in the
// test that asked.
AttachmentCatalog decoded_catalog(AttachmentVault& v, bool v5 = true) {
  KeyTier tier{KeyTier::Kind::Owner, v.written.root_key.copy()};
  Key32 key = singleton_subkey(tier, v5, subkey_label::kAttachmentCatalog);
  auto vault_id = parse_vault_meta(v.written.meta)->vault_id.bytes;
  auto c = decode_attachments_catalog(key.span(), vault_id, v.catalog_bytes());
  return c ? *c : AttachmentCatalog{};
}

// The parameter picks the catalog layout: true writes a catalog that starts with ZUC5, false one
// that starts with ZUC1.
class AttachmentsCommands : public ::testing::TestWithParam<bool> {};

TEST_P(AttachmentsCommands, ImportSourcesDedupAndReadBack) {
  AttachmentVault v(GetParam());
  EXPECT_EQ(*v.call("catalog_list"), Json::array());  // no catalog file yet

  auto a = v.import_bytes(kPdf, "report.pdf", {{"createdAt", 1600000000}});
  ASSERT_TRUE(a) << a.error().dump();
  const std::string id = (*a)["id"];
  // The id depends on the content and not on the name, which is why the second import below
  // arrives at the same one.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ((*a)["content_type"], "application/pdf");
  EXPECT_EQ((*a)["filename"], "report.pdf");
  EXPECT_EQ((*a)["size"], kPdf.size());
  EXPECT_EQ((*a)["created_at"], 1600000000u);
  EXPECT_EQ((*a)["deduplicated"], false);
  // Null means that the bytes were stored as given; a number appears when an image was
  // recompressed.
  EXPECT_TRUE((*a)["original_size"].is_null());
  EXPECT_EQ(v.hooks->bumps, 1);
  const Bytes cat = v.catalog_bytes();
  ASSERT_GE(cat.size(), 4u);
  // The layout mark stands unencrypted at the start of the file, so it can be checked without a
  // key.
  EXPECT_EQ(std::string(cat.begin(), cat.begin() + 4), GetParam() ? "ZUC5" : "ZUC1");

  // The same bytes again, through Base64 with another name: deduplicated.
  auto b = v.call("attachment_import",
                  {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", "JVBERi0xLjQgc2VjcmV0IGhhcmJvdXI="}, {"filename", "x"}}}});
  ASSERT_TRUE(b) << b.error().dump();
  EXPECT_EQ((*b)["id"], id);
  EXPECT_EQ((*b)["deduplicated"], true);
  // The first import's name and time stay; the "x" passed now is dropped. The change counter and
  // the entry's version stay at 1 as well, so a duplicate does not count as a change.
  EXPECT_EQ((*b)["filename"], "report.pdf");
  EXPECT_EQ((*b)["created_at"], 1600000000u);
  EXPECT_EQ(v.hooks->bumps, 1);
  EXPECT_EQ(decoded_catalog(v, GetParam()).at(id).version, 1u);

  // From a path: the file name is the path's last component.
  const fs::path src = v.base / "holiday photo.gif";
  std::ofstream(src, std::ios::binary) << "GIF89a pixels";
  auto c = v.call("attachment_import", {{"source", {{"kind", "path"}, {"path", src.string()}}}, {"scope", "chat"}});
  ASSERT_TRUE(c) << c.error().dump();
  EXPECT_EQ((*c)["filename"], "holiday photo.gif");
  EXPECT_EQ((*c)["content_type"], "image/gif");
  // The scope is kept as a flag on the entry. The listing below leaves such entries out, so just
  // the PDF shows up.
  EXPECT_TRUE(decoded_catalog(v, GetParam()).at((*c)["id"]).chat);

  // Listing: live vault attachments only, without the chat one.
  auto l = v.call("catalog_list");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0]["id"], id);
  // Comparing the dumps checks the complete set of fields and their order, which single lookups
  // would not.
  EXPECT_EQ((*l)[0].dump(), Json({{"id", id}, {"content_type", "application/pdf"}, {"created_at", 1600000000},
                                  {"filename", "report.pdf"}, {"folder", ""}, {"size", kPdf.size()}})
                                .dump());

  // Export writes the plaintext byte for byte, outside the data folder only.
  const fs::path out_dir = fs::temp_directory_path() / ("att-export-" + std::to_string(::getpid()));
  // The folder lies outside the vault, because a destination inside is refused. The process id
  // keeps test runs at the same time apart.
  fs::create_directories(out_dir);
  const fs::path dest = out_dir / "copy.pdf";
  ASSERT_TRUE(v.call("attachment_export", {{"id", id}, {"destination", dest.string()}, {"overwrite", false}}));
  EXPECT_EQ(read_all(dest), kPdf);
  // The file exists from the export above. Without overwrite it is refused, and with overwrite the
  // same call goes through.
  EXPECT_EQ(kind_of(v.call("attachment_export", {{"id", id}, {"destination", dest.string()}, {"overwrite", false}})),
            "TargetAlreadyExists");
  EXPECT_TRUE(v.call("attachment_export", {{"id", id}, {"destination", dest.string()}, {"overwrite", true}}));
  // Overwrite is on in these calls, so it cannot be the reason for a refusal. A path inside the
  // vault, an existing folder and a bare name without a folder all count as invalid destinations.
  EXPECT_EQ(kind_of(v.call("attachment_export", {{"id", id}, {"destination", (v.root / "x.pdf").string()},
                                                 {"overwrite", true}})),
            "InvalidDestination");
  EXPECT_EQ(kind_of(v.call("attachment_export", {{"id", id}, {"destination", out_dir.string()}, {"overwrite", true}})),
            "InvalidDestination");
  EXPECT_EQ(kind_of(v.call("attachment_export", {{"id", id}, {"destination", "bare.pdf"}, {"overwrite", true}})),
            "InvalidDestination");
  EXPECT_EQ(kind_of(v.call("attachment_export", {{"id", std::string(64, 'b')}, {"destination", (out_dir / "n").string()},
                                                 {"overwrite", true}})),
            "NotFound");
  fs::remove_all(out_dir);

  // Text preview reads the same bytes.
  auto t = v.call("attachment_read_text", {{"id", id}});
  ASSERT_TRUE(t) << t.error().dump();
  // The preview does not depend on the content type: a PDF comes back as its raw text.
  EXPECT_EQ((*t)["text"], std::string(kPdf.begin(), kPdf.end()));

  // Nothing below the vault folder holds the plaintext.
  for (const auto& f : v.files()) {
    const Bytes b2 = read_all(f);
    // The two phrases come from the PDF and the GIF imported above. Finding either one would mean
    // that content was written unencrypted.
    EXPECT_EQ(std::string(b2.begin(), b2.end()).find("secret harbour"), std::string::npos) << f;
    EXPECT_EQ(std::string(b2.begin(), b2.end()).find("pixels"), std::string::npos) << f;
  }
}

TEST_P(AttachmentsCommands, RenamePlacementDeleteAndReimport) {
  AttachmentVault v(GetParam());
  const std::string id = (*v.import_bytes(kPdf, "a.pdf"))["id"];
  const std::string id2 = (*v.import_bytes(text_bytes_of("GIF87a other"), "b.gif"))["id"];

  // Blanks and line ends around the name are trimmed, while slashes and backslashes inside are
  // kept. The second call sets the name it already has and still counts as a change: the import
  // gives version 1 and the two renames give 2 and 3.
  ASSERT_TRUE(v.call("attachment_rename", {{"id", id}, {"filename", "  new\\name/.pdf \n"}}));
  ASSERT_TRUE(v.call("attachment_rename", {{"id", id}, {"filename", "new\\name/.pdf"}}));
  auto cat = decoded_catalog(v, GetParam());
  EXPECT_EQ(cat.at(id).filename, "new\\name/.pdf");
  EXPECT_EQ(cat.at(id).version, 3u);
  EXPECT_EQ(cat.at(id).updated_at, 1700000000u);
  EXPECT_EQ(kind_of(v.call("attachment_rename", {{"id", id}, {"filename", " \t"}})), "EmptyFilename");
  EXPECT_EQ(kind_of(v.call("attachment_rename", {{"id", std::string(64, 'c')}, {"filename", "x"}})),
            "AttachmentNotFound");
  // Capitals make the id malformed, which is a different answer from the well-formed but unknown
  // id before it.
  EXPECT_EQ(kind_of(v.call("attachment_rename", {{"id", std::string(64, 'C')}, {"filename", "x"}})), "InvalidId");

  // An assignment may be an object or a pair of id and folder. Empty parts are dropped and one
  // slash ends the path, so "//trips//2024/" becomes "trips/2024/". The "e" followed by a
  // combining accent is stored as the single composed letter, so both spellings name the same
  // folder.
  ASSERT_TRUE(v.call("attachment_set_folders", {{"assignments", {{{"id", id}, {"folder", "//trips//2024/"}},
                                                                  Json::array({id2, "Cafe\xCC\x81"})}}}));
  cat = decoded_catalog(v, GetParam());
  EXPECT_EQ(cat.at(id).folder, "trips/2024/");
  EXPECT_EQ(cat.at(id2).folder, "Caf\xC3\xA9/");
  const Bytes before = v.catalog_bytes();
  // Without its last slash the folder still normalises to the stored value. The comparison is made
  // on the normalised form.
  ASSERT_TRUE(v.call("attachment_set_folders", {{"assignments", {{{"id", id}, {"folder", "trips/2024"}}}}}));
  EXPECT_EQ(v.catalog_bytes(), before);  // nothing changed, nothing written
  // The first assignment is valid, but the second names an unknown id. The whole batch is refused,
  // and the check below finds the old folder still in place.
  EXPECT_EQ(kind_of(v.call("attachment_set_folders",
                           {{"assignments", {{{"id", id}, {"folder", "top"}}, {{"id", std::string(64, 'd')}, {"folder", "x"}}}}})),
            "AttachmentNotFound");
  EXPECT_EQ(decoded_catalog(v, GetParam()).at(id).folder, "trips/2024/");
  EXPECT_EQ(kind_of(v.call("attachment_set_folders", {{"assignments", {{{"id", id}, {"folder", "a/../b"}}}}})),
            "InvalidFolder");
  // An assignment that cannot be read says why, and the catalog is not touched.
  const Bytes placed = v.catalog_bytes();
  // The second item has three elements where a pair is expected, so the first, readable one is not
  // applied either.
  auto unread = v.call("attachment_set_folders",
                       {{"assignments", Json::array({{{"id", id}, {"folder", "x"}}, Json::array({id, "y", "z"})})}});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().dump(),
            R"({"kind":"InvalidArgs","detail":{"key":"assignments","message":"invalid length 3, expected 2 elements"}})");
  EXPECT_EQ(v.catalog_bytes(), placed);
  // Nothing is left of " / " after normalising, and the empty folder is the top level.
  ASSERT_TRUE(v.call("attachment_set_folders", {{"assignments", {{{"id", id}, {"folder", " / "}}}}}));
  EXPECT_EQ(decoded_catalog(v, GetParam()).at(id).folder, "");

  // Delete: tombstone, blob gone, queued for the server; a second delete is fine.
  const uint64_t version = decoded_catalog(v, GetParam()).at(id).version;
  // Makes sure the blob is there now, so that its absence after the delete means something.
  ASSERT_TRUE(fs::exists(v.blob(id)));
  auto d = v.call("attachment_delete", {{"id", id}});
  ASSERT_TRUE(d) << d.error().dump();
  EXPECT_TRUE(d->is_null());
  cat = decoded_catalog(v, GetParam());
  // The entry is not removed from the catalog. It stays with its deletion time and a version one
  // higher.
  EXPECT_EQ(cat.at(id).deleted_at, 1700000000u);
  EXPECT_EQ(cat.at(id).version, version + 1);
  EXPECT_FALSE(fs::exists(v.blob(id)));
  const Bytes queue = read_all(v.root / "pending-attachment-tombstones");
  EXPECT_EQ(std::string(queue.begin(), queue.end()).substr(0, 32), id.substr(0, 32));
  // The queue names the id in readable text, so it can be searched without a key.
  EXPECT_NE(std::string(queue.begin(), queue.end()).find(id), std::string::npos);
  const Bytes after_delete = v.catalog_bytes();
  EXPECT_TRUE(v.call("attachment_delete", {{"id", id}}));
  EXPECT_EQ(v.catalog_bytes(), after_delete);
  EXPECT_EQ(read_all(v.root / "pending-attachment-tombstones"), queue);  // queued once
  // Deleting an id that the catalog does not know succeeds too, and writes no tombstone for it.
  EXPECT_TRUE(v.call("attachment_delete", {{"id", std::string(64, 'e')}}));
  EXPECT_EQ(v.catalog_bytes(), after_delete);
  EXPECT_EQ(v.call("catalog_list")->size(), 1u);
  // A deleted entry is still in the catalog, but a rename treats it as missing.
  EXPECT_EQ(kind_of(v.call("attachment_rename", {{"id", id}, {"filename", "x"}})), "AttachmentNotFound");

  // Importing the same bytes again revives the id above the tombstone.
  auto again = v.import_bytes(kPdf, "back.pdf", {{"createdAt", 5}});
  ASSERT_TRUE(again) << again.error().dump();
  EXPECT_EQ((*again)["id"], id);
  // The blob was gone and had to be stored anew, so this is no duplicate. The createdAt of 5 is
  // not taken over. The version goes on from the tombstone, from version + 1 to version + 2, and
  // does not start again at 1.
  EXPECT_EQ((*again)["deduplicated"], false);
  EXPECT_EQ((*again)["created_at"], 1700000000u);
  EXPECT_EQ(decoded_catalog(v, GetParam()).at(id).version, version + 2);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AttachmentsCommands, ::testing::Values(false, true));

TEST(AttachmentsImport, RefusalsInOrder) {
  AttachmentVault v;
  auto k = [&](nlohmann::json src) { return kind_of(v.call("attachment_import", {{"source", src}})); };
  // The Base64 reader is strict. The cases are missing padding, too little padding, leftover bits
  // that are not zero ("QR==" would give the same byte as "QQ=="), a foreign character, and
  // padding in the middle.
  for (const char* bad : {"QQ", "QQ=", "QR==", "Q!==", "QUJD=A=="})
    EXPECT_EQ(k({{"kind", "bytes_b64"}, {"bytes_b64", bad}}), "UnsupportedType") << bad;
  EXPECT_EQ(k({{"kind", "Other"}}), "InvalidArgs");
  EXPECT_EQ(k({{"kind", "bytes"}}), "InvalidArgs");
  auto missing = v.call("attachment_import", {{"source", {{"kind", "path"}, {"path", (v.base / "nope").string()}}}});
  EXPECT_EQ(missing.error().dump(), R"({"kind":"Io","detail":{"io_error_kind":"NotFound"}})");
  // Oversize from a path comes before the slot check.
  const fs::path big = v.base / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, kMaxAttachmentBytes + 1);
  v.lock();
  auto over = v.call("attachment_import", {{"source", {{"kind", "path"}, {"path", big.string()}}}});
  // The vault is locked here, yet the size is what gets reported. The small import on the next
  // line gets as far as the lock.
  EXPECT_EQ(over.error().dump(), R"({"kind":"Oversize","detail":{"cap_bytes":67108864}})");
  EXPECT_EQ(kind_of(v.import_bytes(kPdf)), "Locked");
  // Exactly the cap, 64 * 1024 * 1024 = 67108864 bytes, is still accepted; one byte more was not.
  fs::resize_file(big, kMaxAttachmentBytes);
  v.unlock();
  auto exact = v.call("attachment_import", {{"source", {{"kind", "path"}, {"path", big.string()}}}});
  ASSERT_TRUE(exact) << exact.error().dump();
  EXPECT_EQ((*exact)["filename"], "big.bin");
  EXPECT_EQ((*exact)["size"], kMaxAttachmentBytes);
  // Unrecognised bytes without a name.
  auto blank = v.import_bytes(text_bytes_of("plain words"), "   ");
  // A name of blanks counts as no name, and the default one is used.
  EXPECT_EQ((*blank)["filename"], "attachment.bin");
  EXPECT_EQ((*blank)["content_type"], "application/octet-stream");
}

TEST(AttachmentsImport, MemberWithoutOwnerKeyAndMissingMeta) {
  // The second argument leaves this vault without an owner key. It is unlocked, but an import
  // needs that key.
  AttachmentVault member(true, false);
  EXPECT_EQ(kind_of(member.import_bytes(kPdf)), "NotOwner");
  AttachmentVault v;
  fs::remove(v.root / "vault.meta");
  // A missing meta file is an Io error, while one with unreadable content is InvalidVaultMeta. The
  // latter also comes before any lookup, as the delete of an unknown id shows.
  EXPECT_EQ(v.import_bytes(kPdf).error().dump(), R"({"kind":"Io","detail":{"io_error_kind":"NotFound"}})");
  std::ofstream(v.root / "vault.meta", std::ios::binary) << "garbage garbage";
  EXPECT_EQ(kind_of(v.import_bytes(kPdf)), "InvalidVaultMeta");
  EXPECT_EQ(kind_of(v.call("attachment_delete", {{"id", std::string(64, 'a')}})), "InvalidVaultMeta");
  EXPECT_EQ(kind_of(v.call("catalog_list")), "InvalidVaultMeta");
}

TEST(AttachmentsImport, UndecodableCatalogIsNeverRewritten) {
  AttachmentVault v;
  const std::string id = (*v.import_bytes(kPdf))["id"];
  Bytes damaged = v.catalog_bytes();
  damaged.back() ^= 1;
  std::ofstream(v.root / "vault.attachments", std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  // The listing answers with an empty array where the changing commands refuse, so an empty list
  // does not prove that the vault has no attachments. A change built on an empty catalog would
  // overwrite all entries, hence the refusals below and the check that the damaged bytes are still
  // the same.
  EXPECT_EQ(*v.call("catalog_list"), Json::array());
  EXPECT_EQ(kind_of(v.import_bytes(text_bytes_of("GIF87a new"))), "CatalogUndecodable");
  EXPECT_EQ(kind_of(v.call("attachment_delete", {{"id", id}})), "CatalogUndecodable");
  EXPECT_EQ(kind_of(v.call("attachment_rename", {{"id", id}, {"filename", "x"}})), "CatalogUndecodable");
  EXPECT_EQ(kind_of(v.call("attachment_set_folders", {{"assignments", {{{"id", id}, {"folder", "x"}}}}})),
            "CatalogUndecodable");
  EXPECT_EQ(kind_of(v.call("attachment_clean_unused", {{"ids", {id}}})), "CatalogUndecodable");
  EXPECT_EQ(v.catalog_bytes(), damaged);
  EXPECT_TRUE(fs::exists(v.blob(id)));
}

TEST(AttachmentsImport, ExistingBlobFileIsAdoptedOnlyWhenItOpens) {
  AttachmentVault v;
  const std::string id = (*v.import_bytes(kPdf))["id"];
  const Bytes good = read_all(v.blob(id));
  // The catalog write failed last time: the blob is there, the entry is not.
  fs::remove(v.root / "vault.attachments");
  auto adopted = v.import_bytes(kPdf, "again.pdf");
  ASSERT_TRUE(adopted) << adopted.error().dump();
  // The blob file is byte for byte the earlier one, and just the catalog entry is made again.
  EXPECT_EQ(read_all(v.blob(id)), good);  // kept as it was
  // A file under that name that does not open is replaced, not adopted.
  fs::remove(v.root / "vault.attachments");
  std::ofstream(v.blob(id), std::ios::binary | std::ios::trunc) << "not a blob of this vault";
  auto replaced = v.import_bytes(kPdf, "third.pdf");
  ASSERT_TRUE(replaced) << replaced.error().dump();
  const fs::path dest = fs::temp_directory_path() / ("att-adopt-" + std::to_string(::getpid()));
  // The import's success alone would not show which file lies under the id. The export has to open
  // the blob, so it proves that the foreign content was replaced.
  ASSERT_TRUE(v.call("attachment_export", {{"id", id}, {"destination", dest.string()}, {"overwrite", true}}));
  EXPECT_EQ(read_all(dest), kPdf);
  fs::remove(dest);
}

TEST(AttachmentsImport, CatalogWriteFailureLeavesTheBlob) {
  AttachmentVault v;
  // Only writes to the catalog fail, so the test can tell how far the import gets before that
  // step.
  v.io.fail_write = [](const Path& p) -> std::optional<IoFailureKind> {
    if (p.filename() == "vault.attachments") return IoFailureKind::NoSpace;
    return std::nullopt;
  };
  auto r = v.import_bytes(kPdf);
  EXPECT_EQ(r.error().dump(), R"({"kind":"Io","detail":{"io_error_kind":"NoSpace"}})");
  // The folder is not empty, so the blob is written before the catalog. In this order a failure
  // can leave a blob without an entry, but not an entry without its blob.
  EXPECT_EQ(fs::directory_iterator(v.root / "attachments") != fs::directory_iterator(), true);
  v.io.fail_write = nullptr;
  // The second try finds the blob left behind and completes.
  EXPECT_TRUE(v.import_bytes(kPdf));
}

TEST(AttachmentsImport, KeysOfAnotherVaultAreNeverUsed) {
  // The folder was resolved for one vault, the active slot is another one's.
  AttachmentVault v;
  AttachmentImportRequest req;
  // The request is built by hand because the command itself would take the folder of the active
  // vault.
  req.source.bytes = kPdf;
  req.vault_root = v.base / "vaults" / "018f1020-3040-7011-8001-0000000000aa";
  fs::create_directories(req.vault_root);
  // With the meta file in place, the refusal cannot come from a missing vault.meta.
  fs::copy_file(v.root / "vault.meta", req.vault_root / "vault.meta");
  auto r = run(attachment_import(v.ctx, std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AttachmentImportError::Locked);
  EXPECT_FALSE(fs::exists(v.base / "vaults" / "018f1020-3040-7011-8001-0000000000aa" / "vault.attachments"));
}

// Case, a trailing blank and the order of words all matter; no name is normalised before the
// lookup.
TEST(AttachmentsCommandTable, NamesAreExact) {
  EXPECT_TRUE(attachments_handles("catalog_list"));
  EXPECT_TRUE(attachments_handles("attachment_extract_ephemeral"));
  EXPECT_FALSE(attachments_handles("meeting_session_cancel")) << "the host's own";
  EXPECT_FALSE(attachments_handles("Catalog_list"));
  EXPECT_FALSE(attachments_handles("catalog_list "));
  EXPECT_FALSE(attachments_handles("set_attachment_folders"));
  AttachmentVault v;
  EXPECT_EQ(kind_of(v.call("voice_record_start")), "NotAvailable");
  // An id of the wrong JSON type is InvalidArgs; InvalidId is for a string that is not a valid id.
  EXPECT_EQ(kind_of(v.call("attachment_delete", {{"id", 3}})), "InvalidArgs");
}

}  // namespace
}  // namespace zuvo::attachments::test

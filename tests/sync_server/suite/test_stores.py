"""Attachments (HEAD, chunked PUT, ranged GET), vault.meta in its three
forms, and the shared-vault tables."""
import json
import os
import unittest

from harness import ServerCase, b64, enrol


class Attachments(ServerCase):
    def test_chunked_upload_then_ranged_download(self):
        _, _, t = enrol(self.srv)
        att = os.urandom(32).hex()
        path = "/attachments/" + att
        data = os.urandom(10000)
        self.assertEqual(self.srv.call("HEAD", path, token=t)[0], 404)
        self.assertEqual(self.srv.call("GET", path, token=t)[0], 404)
        for offset in range(0, len(data), 4096):
            status, h, _ = self.srv.call("PUT", "%s?offset=%d&total=%d" % (path, offset, len(data)),
                                         data[offset:offset + 4096], token=t,
                                         headers={"Content-Type": "application/octet-stream"})
            self.assertEqual((status, h["x-uploaded-length"]), (200, str(min(offset + 4096, len(data)))))
            if offset == 0:
                status, h, _ = self.srv.call("HEAD", path, token=t)
                self.assertEqual((status, h["x-uploaded-length"], "x-complete" in h), (200, "4096", False))
                self.assertEqual(self.srv.call("GET", path, token=t)[0], 404)
        status, h, body = self.srv.call("HEAD", path, token=t)
        self.assertEqual((status, h["x-uploaded-length"], "x-complete" in h, body), (200, "10000", True, b""))
        self.assertEqual(self.srv.call("GET", path, token=t)[2], data)
        status, h, body = self.srv.call("GET", path, token=t, headers={"Range": "bytes=4096-8191"})
        self.assertEqual((status, body, h["content-range"]), (206, data[4096:8192], "bytes 4096-8191/10000"))
        status, _, body = self.srv.call("GET", path, token=t, headers={"Range": "bytes=8192-20000"})
        self.assertEqual((status, body), (206, data[8192:]))
        self.assertEqual(self.srv.call("GET", path, token=t, headers={"Range": "bytes=10000-10001"})[0], 416)

    def test_upload_refusals(self):
        acct, _, t = enrol(self.srv)
        path = "/attachments/" + os.urandom(32).hex()
        self.srv.call("PUT", path + "?offset=0&total=10", b"12345", token=t)
        status, h, body = self.srv.call("PUT", path + "?offset=3&total=10", b"45678", token=t)
        self.assertEqual((status, h["x-uploaded-length"]), (409, "5"))
        self.assertEqual(self.srv.call("PUT", path + "?offset=5&total=11", b"6", token=t)[0], 409)
        self.assertEqual(self.srv.call("PUT", path + "?offset=5&total=10", b"x" * 6, token=t)[0], 400)
        self.assertEqual(self.srv.call("PUT", path + "?total=10", b"6", token=t)[0], 400)
        self.assertEqual(self.srv.call("PUT", path + "?offset=5&total=10", b"x" * (4 * 1024 * 1024 + 1),
                                       token=t)[0], 413)
        self.srv.control("POST", "/account", {"account_hash_hex": acct, "quota_bytes": 6})
        self.assertEqual(self.srv.call("PUT", path + "?offset=5&total=10", b"67", token=t)[0], 507)
        # An empty attachment is one empty PUT.
        empty = "/attachments/" + os.urandom(32).hex()
        self.assertEqual(self.srv.call("PUT", empty + "?offset=0&total=0", b"", token=t)[0], 200)
        self.assertIn("x-complete", self.srv.call("HEAD", empty, token=t)[1])
        self.assertEqual(self.srv.call("HEAD", "/attachments/abc", token=t)[0], 404)


class VaultMeta(ServerCase):
    def test_scoped_unscoped_and_tokenless(self):
        acct, _, t = enrol(self.srv)
        self.assertEqual(self.srv.call("GET", "/vault.meta", token=t)[0], 404)
        self.assertEqual(self.srv.call("GET", "/vault.meta?account=" + acct)[0], 404)
        self.assertEqual(self.srv.call("PUT", "/vault.meta", b"ZUV6 one", token=t)[0], 200)
        self.assertEqual(self.srv.call("GET", "/vault.meta", token=t)[2], b"ZUV6 one")
        self.assertEqual(self.srv.call("GET", "/vault.meta?account=" + acct)[2], b"ZUV6 one")
        self.assertEqual(self.srv.call("GET", "/vault.meta?account=" + acct, token=t)[2], b"ZUV6 one")
        self.assertEqual(self.srv.call("PUT", "/vault.meta")[0], 401)
        self.assertEqual(self.srv.call("GET", "/vault.meta")[0], 400)
        # A person token scopes into its namespace.
        ns = os.urandom(16).hex()
        self.assertEqual(self.srv.call("PUT", "/vault.meta?account=" + ns, b"ZUV8", token=t)[0], 200)
        self.assertEqual(self.srv.call("GET", "/vault.meta?account=" + ns)[2], b"ZUV8")
        self.assertEqual(self.srv.call("GET", "/vault.meta", token=t)[2], b"ZUV6 one")


class SharedVaults(ServerCase):
    def test_members_invites_packages_and_retirement(self):
        owner_acct, _, owner_person = enrol(self.srv)
        member_acct, _, member_person = enrol(self.srv)
        vault = os.urandom(16).hex()
        owner_token = self.srv.json("POST", "/b2b/vaults/%s/members" % vault,
                                    {"person_id_hex": owner_acct, "role": "owner"}, token=owner_person)["token_hex"]
        self.assertTrue(owner_token)
        self.assertEqual(self.srv.json("GET", "/b2b/vaults", token=owner_person)["vaults"],
                         [{"account_hash_hex": vault, "role": "owner"}])
        # The owner puts vault.meta and a group package, then invites.
        self.assertEqual(self.srv.call("PUT", "/vault.meta", b"ZUV8 shared", token=owner_token)[0], 200)
        pkg = {"epoch": 3, "package_b64": b64(b"package")}
        self.srv.json("PUT", "/b2b/vaults/%s/group-packages/%s" % (vault, member_acct), pkg, token=owner_token)
        self.assertEqual(self.srv.call("PUT", "/b2b/vaults/%s/group-packages/%s" % (vault, member_acct), pkg,
                                       token=member_person)[0], 403)
        self.srv.json("POST", "/b2b/invites", {"payload_b64": b64(b"invite"), "recipient_person_id_hex": member_acct},
                      token=owner_token)
        self.assertEqual(self.srv.call("POST", "/b2b/invites", {"payload_b64": "", "recipient_person_id_hex": "x"},
                                       token=owner_token)[0], 400)
        listed = self.srv.json("GET", "/b2b/invites", token=member_person)["invites"]
        self.assertEqual(len(listed), 1)
        invite = listed[0]["invite_id_hex"]
        self.assertEqual(listed[0], {"invite_id_hex": invite, "vault_account_hash_hex": vault, "claimed": False})
        self.assertEqual(self.srv.call("POST", "/b2b/invites/%s/claim" % invite, token=owner_person)[0], 403)
        self.assertEqual(self.srv.call("POST", "/b2b/invites/%s/claim" % ("00" * 16), token=member_person)[0], 404)
        claim = self.srv.json("POST", "/b2b/invites/%s/claim" % invite, token=member_person)
        self.assertEqual((claim["payload_b64"], claim["vault_account_hash_hex"]), (b64(b"invite"), vault))
        # Claimed again by its recipient (an answer lost on the way): the same claim, another token.
        again = self.srv.json("POST", "/b2b/invites/%s/claim" % invite, token=member_person)
        self.assertEqual((again["payload_b64"], again["vault_account_hash_hex"]), (b64(b"invite"), vault))
        self.assertNotEqual(again["token_hex"], claim["token_hex"])
        self.assertEqual(self.srv.call("DELETE", "/b2b/invites/%s" % invite, token=member_person)[0], 409)
        owners_view = self.srv.json("GET", "/b2b/vaults/%s/invites" % vault, token=owner_token)["invites"]
        self.assertEqual(owners_view, [{"invite_id_hex": invite, "recipient_person_id_hex": member_acct,
                                        "claimed": True, "declined": False}])
        self.assertEqual(self.srv.call("GET", "/b2b/vaults/%s/invites" % vault, token=claim["token_hex"])[0], 403)
        # The member reads its package and the vault with its member token.
        self.assertEqual(self.srv.json("GET", "/b2b/vaults/%s/group-packages/%s" % (vault, member_acct),
                                       token=member_person), pkg)
        self.assertEqual(self.srv.call("GET", "/b2b/vaults/%s/group-packages/%s" % (vault, owner_acct),
                                       token=owner_token)[0], 404)
        self.assertEqual(self.srv.call("GET", "/vault.meta", token=claim["token_hex"])[2], b"ZUV8 shared")
        self.assertEqual(self.srv.call("PUT", "/vault.meta", b"mine", token=claim["token_hex"])[0], 403)
        self.assertEqual(self.srv.json("GET", "/b2b/vaults", token=member_person)["vaults"],
                         [{"account_hash_hex": vault, "role": "member"}])
        # Retirement reclaims the listed blobs; removal ends the member's token.
        sid = os.urandom(16).hex()
        self.srv.json("POST", "/sync/push", {"blobs": [{"blob_id_hex": sid, "base_version": 0,
                                                         "content_nonce_hex": "00" * 24, "ciphertext_b64": b64(b"x")}]},
                      token=claim["token_hex"])
        self.srv.json("POST", "/b2b/vaults/%s/retire" % vault, {
            "namespace_id_hex": vault, "namespace_kind": "group-key", "reclaim_sync_ids_hex": [sid],
            "replacement_epoch": 4, "retired_epoch": 3}, token=owner_token)
        self.assertEqual(self.srv.call("GET", "/sync/blob?id=" + sid, token=owner_token)[0], 410)
        self.assertEqual(self.srv.call("DELETE", "/b2b/vaults/%s/members/%s" % (vault, member_acct),
                                       token=claim["token_hex"])[0], 403)
        self.srv.json("DELETE", "/b2b/vaults/%s/members/%s" % (vault, member_acct), token=owner_token)
        self.assertEqual(self.srv.call("DELETE", "/b2b/vaults/%s/members/%s" % (vault, member_acct),
                                       token=owner_token)[0], 404)
        self.assertEqual(self.srv.call("GET", "/sync/pull?cursor=0", token=claim["token_hex"])[0], 401)
        # A removed member's invite is used up.
        self.assertEqual(self.srv.call("POST", "/b2b/invites/%s/claim" % invite, token=member_person)[0], 409)

    def test_decline_and_profiles(self):
        owner_acct, _, owner_person = enrol(self.srv)
        member_acct, _, member_person = enrol(self.srv)
        vault = os.urandom(16).hex()
        owner_token = self.srv.json("POST", "/b2b/vaults/%s/members" % vault,
                                    {"person_id_hex": owner_acct, "role": "owner"}, token=owner_person)["token_hex"]
        self.srv.json("POST", "/b2b/invites", {"payload_b64": b64(b"i"), "recipient_person_id_hex": member_acct},
                      token=owner_token)
        invite = self.srv.json("GET", "/b2b/invites", token=member_person)["invites"][0]["invite_id_hex"]
        self.srv.json("DELETE", "/b2b/invites/" + invite, token=member_person)
        self.assertEqual(self.srv.json("GET", "/b2b/invites", token=member_person)["invites"], [])
        self.assertEqual(self.srv.call("POST", "/b2b/invites/%s/claim" % invite, token=member_person)[0], 409)
        self.assertTrue(self.srv.json("GET", "/b2b/vaults/%s/invites" % vault,
                                      token=owner_token)["invites"][0]["declined"])
        # Profiles: opaque bytes per (vault, profile), for principals of the vault.
        profile = "/b2b/vaults/%s/profiles/%s" % (vault, os.urandom(16).hex())
        self.assertEqual(self.srv.call("GET", profile, token=owner_person)[0], 404)
        self.assertEqual(self.srv.call("PUT", profile, b"ZUY5 sealed", token=owner_person)[0], 200)
        self.assertEqual(self.srv.call("GET", profile, token=owner_person)[2], b"ZUY5 sealed")
        self.assertEqual(self.srv.call("GET", profile, token=member_person)[0], 403)
        self.assertEqual(self.srv.call("GET", profile)[0], 401)


if __name__ == "__main__":
    unittest.main()

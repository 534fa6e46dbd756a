"""The development license server, over HTTP on loopback."""

import json
import os
import sys
import threading
import unittest
import urllib.error
import urllib.request
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clearkey_license_server as server_module  # noqa: E402

KID = bytes.fromhex("101112131415161718191a1b1c1d1e1f")
KEY = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
KID2 = bytes.fromhex("202122232425262728292a2b2c2d2e2f")
KEY2 = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")


def start_server(refuse_renewals: bool):
    handler = server_module.make_handler({KID: KEY, KID2: KEY2}, refuse_renewals)
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_port}/"


class LicenseServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.url = start_server(refuse_renewals=False)
        cls.refusing_server, cls.refusing_url = start_server(refuse_renewals=True)

    @classmethod
    def tearDownClass(cls):
        for server in (cls.server, cls.refusing_server):
            server.shutdown()
            server.server_close()

    def post(self, body: bytes, url=None):
        request = urllib.request.Request(url or self.url, data=body, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def request_for(self, *kids, type="temporary"):
        kids = [server_module.b64url_encode(kid) for kid in kids]
        return json.dumps({"kids": kids, "type": type}).encode()

    def assertLicense(self, body, expected):
        license = json.loads(body)
        self.assertEqual(license["type"], "temporary")
        self.assertEqual(
            [(server_module.b64url_decode(k["kid"]), server_module.b64url_decode(k["k"]), k["kty"])
             for k in license["keys"]],
            expected)

    def test_answers_with_the_keys_asked_for(self):
        status, body = self.post(self.request_for(KID2, KID))
        self.assertEqual(status, 200)
        self.assertLicense(body, [(KID2, KEY2, "oct"), (KID, KEY, "oct")])

    def test_renewal_is_answered_like_a_license(self):
        status, body = self.post(self.request_for(KID, type="renewal"))
        self.assertEqual(status, 200)
        self.assertLicense(body, [(KID, KEY, "oct")])

    def test_refuse_renewals_refuses_only_renewals(self):
        status, body = self.post(self.request_for(KID, KID2, type="renewal"), self.refusing_url)
        self.assertEqual(status, 403)
        self.assertEqual(body, b"renewals are refused\n")
        status, body = self.post(self.request_for(KID), self.refusing_url)
        self.assertEqual(status, 200)
        self.assertLicense(body, [(KID, KEY, "oct")])

    def test_refusals(self):
        unknown = bytes.fromhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf")
        cases = [
            ("unknown key id", self.request_for(KID, unknown), 404),
            ("no key ids", self.request_for(), 400),
            ("not JSON", b"\x08\x01garbage", 400),
            ("kids not a list of strings", b'{"kids": [1]}', 400),
            ("bad base64url", b'{"kids": ["***"]}', 400),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                status, _ = self.post(body)
                self.assertEqual(status, expected)

    def test_key_arguments_are_checked(self):
        self.assertEqual(server_module.parse_key(f"{KID.hex()}:{KEY.hex()}"), (KID, KEY))
        for bad in ["", KID.hex(), f"{KID.hex()}:00", f"zz:{KEY.hex()}"]:
            with self.subTest(bad):
                with self.assertRaises(Exception):
                    server_module.parse_key(bad)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Development license server for the clear-key CDM.

Answers a W3C Clear Key license request ({"kids": [...], "type": "temporary"},
POSTed as the body) with a JSON Web Key set holding the keys it asks for.
Key ids it does not know are refused with HTTP 404. Listens on loopback only.

A renewal request, which the development CDM sends with CLEARKEY_CDM_RENEWAL=N
(the same shape with "type": "renewal"), gets the same answer: the keys it
names, as a license. With --refuse-renewals it is refused with HTTP 403 and a
one-line text body, so that the CDM's keys expire.

    clearkey_license_server.py --port 8080 --key KID:KEY [--key KID:KEY ...]
                               [--refuse-renewals]

KID and KEY are 32 hexadecimal digits each.
"""

import argparse
import base64
import binascii
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# A license request is a few hundred bytes; anything much larger is refused unread.
MAX_REQUEST_BYTES = 64 * 1024


def b64url_encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def b64url_decode(text: str) -> bytes:
    # validate: characters outside the alphabet are an error, not skipped.
    data = base64.b64decode(text + "=" * (-len(text) % 4), altchars=b"-_", validate=True)
    if not data:
        raise ValueError("empty key id")
    return data


def parse_key(text: str):
    kid, sep, key = text.partition(":")
    try:
        kid_bytes, key_bytes = bytes.fromhex(kid), bytes.fromhex(key)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not KID:KEY in hex: {text}")
    if not sep or len(kid_bytes) != 16 or len(key_bytes) != 16:
        raise argparse.ArgumentTypeError(f"KID and KEY must be 16 bytes each: {text}")
    return kid_bytes, key_bytes


def license_for(request_body: bytes, keys: dict, refuse_renewals: bool = False):
    """The license for a request, or (HTTP status, reason) when it is refused."""
    try:
        request = json.loads(request_body)
        kids = [b64url_decode(kid) for kid in request["kids"]]
    except (ValueError, KeyError, TypeError, binascii.Error):
        return None, (400, "not a Clear Key license request")
    if refuse_renewals and request.get("type") == "renewal":
        return None, (403, "renewals are refused")
    if not kids:
        return None, (400, "the request names no key id")
    unknown = [kid.hex() for kid in kids if kid not in keys]
    if unknown:
        return None, (404, "unknown key id: " + ", ".join(unknown))
    license = {
        "keys": [{"kty": "oct", "kid": b64url_encode(kid), "k": b64url_encode(keys[kid])}
                 for kid in kids],
        "type": "temporary",
    }
    return json.dumps(license).encode("ascii"), None


def make_handler(keys: dict, refuse_renewals: bool = False):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length <= 0 or length > MAX_REQUEST_BYTES:
                self.send_error(400, "missing or oversized request body")
                return
            body, refusal = license_for(self.rfile.read(length), keys, refuse_renewals)
            if refusal and refusal[0] == 403:
                # One line of text, which a player can show as it is.
                self.send_body(403, "text/plain", (refusal[1] + "\n").encode("ascii"))
            elif refusal:
                self.send_error(*refusal)
            else:
                self.send_body(200, "application/json", body)

        def send_body(self, status: int, content_type: str, body: bytes):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            sys.stderr.write("license server: " + (fmt % args) + "\n")

    return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--key", type=parse_key, action="append", required=True)
    parser.add_argument("--refuse-renewals", action="store_true",
                        help='refuse requests of type "renewal" with HTTP 403')
    args = parser.parse_args(argv)
    handler = make_handler(dict(args.key), args.refuse_renewals)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    print(f"license server on http://127.0.0.1:{server.server_port}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

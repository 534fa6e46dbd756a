#!/usr/bin/env python3
"""Development license server for the clear-key CDM.

Answers a W3C Clear Key license request ({"kids": [...], "type": "temporary"},
POSTed as the body) with a JSON Web Key set holding the keys it asks for.
Key ids it does not know are refused with HTTP 404. Listens on loopback only.

    clearkey_license_server.py --port 8080 --key KID:KEY [--key KID:KEY ...]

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


def license_for(request_body: bytes, keys: dict):
    """The license for a request, or (HTTP status, reason) when it is refused."""
    try:
        request = json.loads(request_body)
        kids = [b64url_decode(kid) for kid in request["kids"]]
    except (ValueError, KeyError, TypeError, binascii.Error):
        return None, (400, "not a Clear Key license request")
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


def make_handler(keys: dict):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length <= 0 or length > MAX_REQUEST_BYTES:
                self.send_error(400, "missing or oversized request body")
                return
            body, refusal = license_for(self.rfile.read(length), keys)
            if refusal:
                self.send_error(*refusal)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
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
    args = parser.parse_args(argv)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(dict(args.key)))
    print(f"license server on http://127.0.0.1:{server.server_port}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

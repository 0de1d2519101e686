#!/usr/bin/python3
"""A small stand-in for the short-link service in front of a Space, for the integration tests.

  short_link_service.py PORT STORE SPACE PREFIX

Listens on 127.0.0.1:PORT and answers GET /s/NAME for the object PREFIX + NAME of SPACE on the
test server whose variables begin with STORE (STORE_ENDPOINT, STORE_DIRECT_ENDPOINT,
STORE_ACCESS_KEY, STORE_SECRET_KEY, STORE_REGION):
  - 404 when there is no such object;
  - when the object's metadata carries a non-empty pwhash, 401 unless the visitor gives, as the
    password of HTTP Basic authentication, one whose PBKDF2-HMAC-SHA256 (its UTF-8 bytes, the 16
    bytes that pwsalt spells in hex, 100000 rounds, 32 bytes) in lower-case hex equals pwhash;
  - otherwise 302 to a GET link signed now, on the Space's own host.
The signing is botocore's, not the program's, so a link that opens proves both sides agree.
"""

import base64
import binascii
import hashlib
import hmac
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

PBKDF2_ROUNDS = 100000
SIGNED_FOR_SECONDS = 300


def main():
    port, store, space, prefix = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

    def env(name):
        return os.environ[f"{store}_{name}"]

    def client(endpoint, style):
        return boto3.client(
            "s3", endpoint_url=endpoint, aws_access_key_id=env("ACCESS_KEY"),
            aws_secret_access_key=env("SECRET_KEY"), region_name=env("REGION"),
            config=Config(signature_version="s3v4", s3={"addressing_style": style}))

    # Requests go to the server by its address; links name the Space's virtual host, which only
    # the visitor's client resolves (every .localhost name is the loopback address).
    api = client(env("DIRECT_ENDPOINT"), "path")
    signer = client(env("ENDPOINT"), "virtual")

    def password_of(header):
        if not header or not header.startswith("Basic "):
            return None
        try:
            pair = base64.b64decode(header[len("Basic "):], validate=True)
        except (binascii.Error, ValueError):
            return None
        _, sep, password = pair.partition(b":")
        return password if sep else None

    def opens(metadata, password):
        pwhash = metadata.get("pwhash", "")
        if not pwhash:
            return True
        if password is None:
            return False
        try:
            salt = bytes.fromhex(metadata.get("pwsalt", ""))
        except ValueError:
            return False
        given = hashlib.pbkdf2_hmac("sha256", password, salt, PBKDF2_ROUNDS, 32).hex()
        return hmac.compare_digest(given, pwhash)

    class Handler(BaseHTTPRequestHandler):
        def answer(self, status, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()

        def do_GET(self):
            path = urlsplit(self.path).path
            if not path.startswith("/s/") or len(path) == len("/s/"):
                self.answer(404)
                return
            key = prefix + unquote(path[len("/s/"):])
            try:
                head = api.head_object(Bucket=space, Key=key)
            except ClientError:
                self.answer(404)
                return
            if not opens(head.get("Metadata", {}), password_of(self.headers.get("Authorization"))):
                self.answer(401, [("WWW-Authenticate", 'Basic realm="protected file"')])
                return
            link = signer.generate_presigned_url(
                "get_object", Params={"Bucket": space, "Key": key}, ExpiresIn=SIGNED_FOR_SECONDS)
            self.answer(302, [("Location", link)])

        def log_message(self, *args):
            pass

    ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A signature-checking proxy for the local S3 server, which checks no signature itself.

Every request is verified with botocore's Signature Version 4 code before it is forwarded:
the path and query are decoded and encoded again the way botocore does, so a request that our
client encoded or signed differently is answered with 403 SignatureDoesNotMatch. Headers form
and presigned-query form are both accepted. A GET or HEAD that carries no signature at all is
passed on as a visitor's: s3rver serves every object to anyone, as a bucket open to reading does.

With DATA_DIR, s3rver's folder, it also answers the multipart calls s3rver lacks:
AbortMultipartUpload, ListMultipartUploads and ListParts (path-style requests), from the folder where
s3rver keeps the parts of unfinished uploads; and, as S3 does, it keeps nothing of an upload whose
body was cut off (s3rver would store the part that arrived), answers NoSuchUpload to a
CompleteMultipartUpload of an upload that is not there, and gives an object made by a multipart
upload S3's ETag in HEAD and GET replies: the MD5 of the parts' binary MD5s, "-" and the number of
parts (s3rver gives the MD5 of the whole).

A key whose first folders are "faults/MODE/" asks for a fault:
  complete-reply-lost   the first CompleteMultipartUpload of each upload is passed on, so the
                        object is stored, and the connection is then closed without a reply
  complete-fails        every CompleteMultipartUpload is answered 500 InternalError, and not
                        passed on
  conditional-refused   every request with "If-None-Match" is answered 501 NotImplemented, as
                        stores that do not know conditional writes answer, and not passed on

usage: s3_sigv4_proxy.py LISTEN_PORT UPSTREAM_PORT ACCESS_KEY SECRET_KEY [DATA_DIR]
Prints "ready PORT" once it listens on 127.0.0.1.
"""

import datetime
import hashlib
import hmac
import http.client
import os
import re
import shutil
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

CHUNK = 1 << 20
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-connection"}


class Rejected(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def split_query(query):
    pairs = []
    if query:
        for part in query.split("&"):
            name, _, value = part.partition("=")
            pairs.append((unquote(name), unquote(value)))
    return pairs


class Verifier:
    def __init__(self, access_key, secret_key):
        self.access_key = access_key
        self.creds = Credentials(access_key, secret_key)

    def _scope(self, credential):
        parts = credential.split("/")
        if len(parts) != 5 or parts[3] != "s3" or parts[4] != "aws4_request":
            raise Rejected("AuthorizationHeaderMalformed", "Bad credential scope")
        if parts[0] != self.access_key:
            raise Rejected("InvalidAccessKeyId",
                           "The AWS Access Key Id you provided does not exist in our records.")
        return parts[1], parts[2]

    def verify(self, method, target, headers):
        url = urlsplit(target)
        # botocore's own encoding of the decoded path: a key encoded any other way fails.
        path = quote(unquote(url.path), safe="/~")
        query = split_query(url.query)
        host = headers.get("Host", "")
        params = dict(query)
        if "X-Amz-Signature" in params:
            return self._verify_query(method, host, path, query, params)
        auth = headers.get("Authorization")
        if not auth and method in ("GET", "HEAD") and not any(
                k.lower().startswith("x-amz-") for k in headers.keys()):
            return ""
        if not auth or not auth.startswith("AWS4-HMAC-SHA256 "):
            raise Rejected("AccessDenied", "Request is not signed with Signature Version 4")
        fields = {}
        for item in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            name, _, value = item.strip().partition("=")
            fields[name] = value
        try:
            date, region = self._scope(fields["Credential"])
            signed = fields["SignedHeaders"].split(";")
            provided = fields["Signature"]
        except KeyError:
            raise Rejected("AuthorizationHeaderMalformed", "Incomplete Authorization header")
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                raise Rejected("AccessDenied", f"{required} is not signed")
        stamp = headers.get("x-amz-date", "")
        if not stamp.startswith(date):
            raise Rejected("SignatureDoesNotMatch", "Date and credential scope differ")
        req = AWSRequest(method=method, url=f"http://{host}{path}", params=query,
                         headers={h: ",".join(headers.get_all(h) or []) for h in signed})
        req.context["timestamp"] = stamp
        signer = S3SigV4Auth(self.creds, "s3", region)
        canonical = signer.canonical_request(req)
        expected = signer.signature(signer.string_to_sign(req, canonical), req)
        if not hmac.compare_digest(expected, provided):
            raise Rejected("SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature "
                           "you provided.")
        return headers.get("x-amz-content-sha256")

    def _verify_query(self, method, host, path, query, params):
        if params.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
            raise Rejected("AuthorizationQueryParametersError", "Unknown algorithm")
        date, region = self._scope(params.get("X-Amz-Credential", ""))
        stamp = params.get("X-Amz-Date", "")
        expires = int(params.get("X-Amz-Expires", "0"))
        signed_at = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")
        if datetime.datetime.utcnow() > signed_at + datetime.timedelta(seconds=expires):
            raise Rejected("AccessDenied", "Request has expired")
        if params.get("X-Amz-SignedHeaders") != "host":
            raise Rejected("AccessDenied", "Only the host header may be signed in a link")
        rest = [(k, v) for k, v in query if k != "X-Amz-Signature"]
        req = AWSRequest(method=method, url=f"http://{host}{path}", params=rest,
                         headers={"host": host})
        req.context["timestamp"] = stamp
        signer = S3SigV4QueryAuth(self.creds, "s3", region, expires=expires)
        canonical = signer.canonical_request(req)
        expected = signer.signature(signer.string_to_sign(req, canonical), req)
        if not hmac.compare_digest(expected, params["X-Amz-Signature"]):
            raise Rejected("SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature "
                           "you provided.")
        return "UNSIGNED-PAYLOAD"


def fault_of(key):
    parts = key.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "faults" else None


def multipart_etag(upload_dir, complete_body):
    """S3's ETag for the object that completing these parts makes, from the parts' own bytes;
    None when a part named in the request is not there."""
    numbers = [int(n) for n in
               re.findall(rb"<PartNumber>\s*(\d+)\s*</PartNumber>", complete_body)]
    digests = b""
    for number in numbers:
        md5 = hashlib.md5()
        try:
            with open(os.path.join(upload_dir, str(number)), "rb") as f:
                for chunk in iter(lambda: f.read(CHUNK), b""):
                    md5.update(chunk)
        except OSError:
            return None
        digests += md5.digest()
    if not numbers:
        return None
    return f'"{hashlib.md5(digests).hexdigest()}-{len(numbers)}"'


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    verifier = None
    upstream_port = 0
    data_dir = None
    local = threading.local()
    lock = threading.Lock()
    # (bucket, key) -> (s3rver's ETag of the object, S3's multipart ETag for it)
    multipart_etags = {}
    # Upload ids whose Complete has had its reply dropped once.
    replies_dropped = set()

    def log_message(self, *args):
        pass

    def _upstream(self):
        conn = getattr(self.local, "conn", None)
        # The server drops connections idle for 5 s; do not race it.
        if conn is not None and time.monotonic() - getattr(self.local, "used", 0) > 3:
            conn.close()
            conn = None
        self.local.used = time.monotonic()
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", self.upstream_port, timeout=120)
            self.local.conn = conn
        return conn

    def _reject(self, status, code, message):
        body = (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
                f"<Message>{message}</Message></Error>").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body) if self.command != "HEAD" else 0))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _any(self):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            return self._reject(501, "NotImplemented", "Chunked bodies are not accepted here")
        length = int(self.headers.get("Content-Length") or 0)
        try:
            payload_hash = self.verifier.verify(self.command, self.path, self.headers)
        except Rejected as e:
            # The body was not read: this connection cannot carry another request.
            if length:
                self.close_connection = True
            return self._reject(403, e.code, e.message)

        if self.data_dir and self._multipart_call(length):
            return
        if self.headers.get("If-None-Match") and fault_of(self._key()) == "conditional-refused":
            self.rfile.read(length)
            return self._reject(501, "NotImplemented",
                                "A header you provided implies functionality that is not "
                                "implemented")
        body = None
        if self.data_dir and self.command == "PUT" and length:
            # S3 stores nothing of a request whose body never arrived whole; s3rver stores what
            # came before the client went away. The body is therefore read before it is passed on.
            body = self.rfile.read(length)
            if len(body) < length:
                self.close_connection = True
                return
        if payload_hash and payload_hash != "UNSIGNED-PAYLOAD":
            if body is None:
                body = self.rfile.read(length)
            if hashlib.sha256(body).hexdigest() != payload_hash:
                return self._reject(400, "XAmzContentSHA256Mismatch",
                                    "The provided 'x-amz-content-sha256' header does not match "
                                    "what was computed.")
        if self.data_dir and self._complete_call(length, body):
            return
        self._forward(length, body)

    def _key(self):
        return unquote(urlsplit(self.path).path).lstrip("/").partition("/")[2]

    def _uploads_dir(self, bucket):
        # Where s3rver's filesystem store keeps unfinished uploads: one folder per upload id,
        # holding the key in a file "key" and each part under its number.
        return os.path.join(self.data_dir, bucket, "._S3rver_uploads")

    def _reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _multipart_call(self, length):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query, keep_blank_values=True)
        bucket, _, key = unquote(parts.path).lstrip("/").partition("/")
        if not bucket or "/" in bucket or bucket.startswith("."):
            return False
        if self.command == "DELETE" and key and "uploadId" in query:
            self.rfile.read(length)
            upload_id = query["uploadId"][0]
            folder = os.path.join(self._uploads_dir(bucket), upload_id)
            if "/" in upload_id or upload_id.startswith(".") or not os.path.isdir(folder):
                self._reject(404, "NoSuchUpload", "No unfinished upload has this id.")
            else:
                shutil.rmtree(folder, ignore_errors=True)
                self._reply(204)
            return True
        if self.command == "GET" and key and "uploadId" in query:
            self.rfile.read(length)
            upload_id = query["uploadId"][0]
            folder = os.path.join(self._uploads_dir(bucket), upload_id)
            if "/" in upload_id or upload_id.startswith(".") or not os.path.isdir(folder):
                self._reject(404, "NoSuchUpload", "No unfinished upload has this id.")
                return True
            parts = []
            for name in sorted((n for n in os.listdir(folder) if n.isdigit()), key=int):
                digest = hashlib.md5()
                with open(os.path.join(folder, name), "rb") as f:
                    for chunk in iter(lambda: f.read(CHUNK), b""):
                        digest.update(chunk)
                size = os.path.getsize(os.path.join(folder, name))
                parts.append(f"<Part><PartNumber>{int(name)}</PartNumber>"
                             f"<ETag>&quot;{digest.hexdigest()}&quot;</ETag>"
                             f"<Size>{size}</Size></Part>")
            body = ('<?xml version="1.0" encoding="UTF-8"?>'
                    '<ListPartsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                    f"<Bucket>{escape(bucket)}</Bucket><Key>{escape(key)}</Key>"
                    f"<UploadId>{escape(upload_id)}</UploadId>"
                    f"<IsTruncated>false</IsTruncated>{''.join(parts)}"
                    "</ListPartsResult>").encode()
            self._reply(200, body)
            return True
        if self.command == "GET" and not key and "uploads" in query:
            prefix = query.get("prefix", [""])[0]
            uploads = []
            base = self._uploads_dir(bucket)
            for upload_id in sorted(os.listdir(base)) if os.path.isdir(base) else []:
                try:
                    with open(os.path.join(base, upload_id, "key"), encoding="utf-8") as f:
                        upload_key = f.read()
                except OSError:
                    continue
                if upload_key.startswith(prefix):
                    uploads.append(f"<Upload><Key>{escape(upload_key)}</Key>"
                                   f"<UploadId>{escape(upload_id)}</UploadId></Upload>")
            body = ('<?xml version="1.0" encoding="UTF-8"?>'
                    '<ListMultipartUploadsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                    f"<Bucket>{escape(bucket)}</Bucket><Prefix>{escape(prefix)}</Prefix>"
                    f"<IsTruncated>false</IsTruncated>{''.join(uploads)}"
                    "</ListMultipartUploadsResult>").encode()
            self._reply(200, body)
            return True
        return False

    def _complete_call(self, length, body):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query, keep_blank_values=True)
        bucket, _, key = unquote(parts.path).lstrip("/").partition("/")
        if self.command != "POST" or not key or "uploadId" not in query:
            return False
        if body is None:
            body = self.rfile.read(length)
        upload_id = query["uploadId"][0]
        folder = os.path.join(self._uploads_dir(bucket), upload_id)
        fault = fault_of(key)
        if fault == "complete-fails":
            self._reject(500, "InternalError",
                         "We encountered an internal error. Please try again.")
            return True
        if "/" in upload_id or upload_id.startswith(".") or not os.path.isdir(folder):
            # s3rver fails with a 500 of its own here; S3 says what is missing.
            self._reject(404, "NoSuchUpload", "No unfinished upload has this id.")
            return True
        etag = multipart_etag(folder, body)
        reply = self._exchange(length, body)
        if reply is None:
            return True
        status, headers, data = reply
        stored = re.search(rb"<ETag>([^<]*)</ETag>", data)
        if status == 200 and etag and stored and b"<Error>" not in data:
            with self.lock:
                self.multipart_etags[(bucket, key)] = (
                    stored.group(1).decode().replace("&quot;", '"'), etag)
        if fault == "complete-reply-lost":
            with self.lock:
                first = upload_id not in self.replies_dropped
                self.replies_dropped.add(upload_id)
            if first:
                self.close_connection = True
                return True
        self._relay(status, headers, data)
        return True

    def _object_etag(self, headers):
        """The multipart ETag in place of s3rver's, for an object that a multipart upload made
        and that has not been replaced since."""
        if self.command not in ("GET", "HEAD"):
            return headers
        bucket, _, key = unquote(urlsplit(self.path).path).lstrip("/").partition("/")
        with self.lock:
            known = self.multipart_etags.get((bucket, key))
        if not known:
            return headers
        return [(name, known[1] if name.lower() == "etag" and value == known[0] else value)
                for name, value in headers]

    def _forward(self, length, body):
        reply = self._exchange(length, body)
        if reply is not None:
            status, headers, data = reply
            self._relay(status, self._object_etag(headers), data)

    def _relay(self, status, headers, data):
        self.send_response(status)
        for name, value in headers:
            if name.lower() not in HOP_BY_HOP:
                self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _exchange(self, length, body):
        """Passes the request on; the reply as (status, headers, body), or None when the
        upstream connection failed and the client's is to be closed."""
        consumed = False
        for attempt in (1, 2):
            conn = self._upstream()
            try:
                conn.putrequest(self.command, self.path, skip_host=True,
                                skip_accept_encoding=True)
                for name, value in self.headers.items():
                    if name.lower() not in HOP_BY_HOP:
                        conn.putheader(name, value)
                conn.endheaders()
                if body is not None:
                    conn.send(body)
                else:
                    left = length
                    while left > 0:
                        chunk = self.rfile.read(min(CHUNK, left))
                        consumed = True
                        if not chunk:
                            raise ConnectionError("client went away")
                        conn.send(chunk)
                        left -= len(chunk)
                resp = conn.getresponse()
                data = resp.read()
                break
            except (OSError, http.client.HTTPException):
                conn.close()
                self.local.conn = None
                # An upstream connection that had gone idle is retried once; a body already
                # passed on cannot be sent again, so the client sees a dropped connection.
                if attempt == 2 or consumed:
                    self.close_connection = True
                    return None
        return resp.status, resp.getheaders(), data

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _any


def main():
    listen_port, upstream_port, access_key, secret_key = sys.argv[1:5]
    Handler.data_dir = sys.argv[5] if len(sys.argv) > 5 else None
    Handler.verifier = Verifier(access_key, secret_key)
    Handler.upstream_port = int(upstream_port)
    server = ThreadingHTTPServer(("127.0.0.1", int(listen_port)), Handler)
    server.daemon_threads = True
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

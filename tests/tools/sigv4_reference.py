#!/usr/bin/python3
"""botocore's Signature Version 4 for a table of S3 requests, as a reference for our signer.

Reads a JSON list of cases on standard input and prints, for each, what botocore computes at
the case's fixed time. botocore builds the object path itself (percent_encode of the key with
"/" and "~" kept, as its S3 serializer does), so our key encoding is checked too.

Case: {"method", "scheme", "host", "bucket", "key" (or null), "virtual", "query": [[k, v]],
       "headers": {name: value}, "payload_hash", "time", "region", "access_key", "secret_key",
       "presign_expires" (presigned form when present)}
Answer: {"canonical_request", "string_to_sign", "signature"} or, for links, {"url"}.
"""

import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def url_of(case):
    key = case["key"]
    if case["virtual"]:
        host = f'{case["bucket"]}.{case["host"]}'
        path = "/" + (percent_encode(key, safe="/~") if key is not None else "")
    else:
        host = case["host"]
        path = "/" + case["bucket"]
        if key is not None:
            path += "/" + percent_encode(key, safe="/~")
    return host, f'{case["scheme"]}://{host}{path}'


def sign(case):
    creds = Credentials(case["access_key"], case["secret_key"])
    when = datetime.datetime.utcfromtimestamp(case["time"])
    stamp = when.strftime("%Y%m%dT%H%M%SZ")
    host, url = url_of(case)
    if "presign_expires" in case:
        req = AWSRequest(method=case["method"], url=url, params=case["query"])
        signer = S3SigV4QueryAuth(creds, "s3", case["region"], expires=case["presign_expires"])
        with mock.patch("botocore.auth.datetime") as fake:
            fake.datetime.utcnow.return_value = when
            signer.add_auth(req)
        return {"url": req.prepare().url}
    headers = dict(case["headers"])
    headers["X-Amz-Date"] = stamp
    headers["X-Amz-Content-SHA256"] = case["payload_hash"]
    req = AWSRequest(method=case["method"], url=url, params=case["query"], headers=headers)
    req.context["timestamp"] = stamp
    signer = S3SigV4Auth(creds, "s3", case["region"])
    canonical = signer.canonical_request(req)
    to_sign = signer.string_to_sign(req, canonical)
    return {
        "canonical_request": canonical,
        "string_to_sign": to_sign,
        "signature": signer.signature(to_sign, req),
    }


def main():
    json.dump([sign(c) for c in json.load(sys.stdin)], sys.stdout)


if __name__ == "__main__":
    main()

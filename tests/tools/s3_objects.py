#!/usr/bin/python3
"""Independent reads and writes on a local S3 server with boto3, for the integration tests.

Talks straight to the server (STORE_DIRECT_ENDPOINT), not through our client, where STORE is
the prefix of the server's variables given by --store (S3RVER when absent). Prints JSON.
  head BUCKET KEY             metadata, Content-Type, Content-Disposition, size, SHA-256 of the body
  fill BUCKET PREFIX COUNT    COUNT small objects PREFIX00000.txt ... without metadata
  put BUCKET KEY TEXT [M=V]   one object, with the metadata given as NAME=VALUE
  newest_first BUCKET PREFIX  the names under PREFIX, newest first, ties in listing order
  keys BUCKET PREFIX          every key under PREFIX
  multipart_uploads BUCKET PREFIX   the keys of unfinished multipart uploads under PREFIX, through
                              STORE_ENDPOINT (the proxy answers ListMultipartUploads for s3rver)
  pbkdf2 PASSWORD SALT_HEX    PBKDF2-HMAC-SHA256, 100000 rounds, 32 bytes, as hex
"""

import concurrent.futures
import hashlib
import json
import os
import sys
from urllib.parse import urlsplit

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError


STORE = "S3RVER"


def env(name):
    return os.environ[f"{STORE}_{name}"]


def client(endpoint=None):
    return boto3.client(
        "s3",
        endpoint_url=endpoint or env("DIRECT_ENDPOINT"),
        aws_access_key_id=env("ACCESS_KEY"),
        aws_secret_access_key=env("SECRET_KEY"),
        region_name=os.environ.get(f"{STORE}_REGION", "us-east-1"),
        config=Config(s3={"addressing_style": "path"}, max_pool_connections=16),
    )


def head(bucket, key):
    s3 = client()
    try:
        h = s3.head_object(Bucket=bucket, Key=key)
    except ClientError:
        return {"exists": False}
    body = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
    return {
        "exists": True,
        "metadata": h.get("Metadata", {}),
        "content_type": h.get("ContentType"),
        "content_disposition": h.get("ContentDisposition"),
        "size": h["ContentLength"],
        "sha256": hashlib.sha256(body).hexdigest(),
    }


def fill(bucket, prefix, count):
    s3 = client()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda i: s3.put_object(Bucket=bucket, Key=f"{prefix}{i:05d}.txt",
                                              Body=str(i).encode()), range(count)))
    return {"created": count}


def newest_first(bucket, prefix):
    s3 = client()
    listed = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        listed.extend(page.get("Contents", []))
    listed = [o for o in listed if o["Key"] != prefix]
    listed.sort(key=lambda o: o["LastModified"], reverse=True)  # stable: ties keep order
    return [o["Key"][len(prefix):] if o["Key"].startswith(prefix) else o["Key"] for o in listed]


def keys(bucket, prefix):
    listed = []
    for page in client().get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        listed.extend(o["Key"] for o in page.get("Contents", []))
    return listed


def multipart_uploads(bucket, prefix):
    # The proxy by its address: only curl resolves s3.localhost by itself.
    proxy = urlsplit(env("ENDPOINT"))
    reply = client(f"{proxy.scheme}://127.0.0.1:{proxy.port}").list_multipart_uploads(
        Bucket=bucket, Prefix=prefix)
    return [u["Key"] for u in reply.get("Uploads", [])]


def main():
    global STORE
    argv = sys.argv[1:]
    if argv[:1] == ["--store"]:
        STORE, argv = argv[1], argv[2:]
    cmd, args = argv[0], argv[1:]
    if cmd == "head":
        out = head(*args)
    elif cmd == "fill":
        out = fill(args[0], args[1], int(args[2]))
    elif cmd == "put":
        meta = dict(a.split("=", 1) for a in args[3:])
        client().put_object(Bucket=args[0], Key=args[1], Body=args[2].encode(), Metadata=meta)
        out = {"ok": True}
    elif cmd == "newest_first":
        out = newest_first(*args)
    elif cmd == "keys":
        out = keys(*args)
    elif cmd == "multipart_uploads":
        out = multipart_uploads(*args)
    elif cmd == "pbkdf2":
        out = hashlib.pbkdf2_hmac("sha256", args[0].encode(), bytes.fromhex(args[1]),
                                  100000, 32).hex()
    else:
        raise SystemExit(f"unknown command {cmd}")
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()

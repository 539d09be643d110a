#!/usr/bin/env python3
"""Golden data for tests/qorv_support/crypto: the RSA key of RFC 7515 appendix A.2 as a PEM,
and the AES_CBC_HMAC_SHA2 results of RFC 7518 appendix B computed by the openssl command.

The RFC gives the key as n, e and d; the primes are recovered from them (the standard
factoring from a known private exponent) so the PEM carries every CRT field. The script
checks the RFC's published A.2 signature against the key with plain modular arithmetic and
the openssl command, and the published tags of appendix B against the command's output.

    python3 tests/tools/gen_crypto_vectors.py
"""
import base64
import hashlib
import json
import math
import os
import random
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "crypto")

N = ("ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4"
     "d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5re"
     "xMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxX"
     "FvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ")
E = "AQAB"
D = ("Eq5xpGnNCivDflJsRQBXHx1hdR1k6Ulwe2JZD50LpXyWPEAeP88vLNO97IjlA7_GQ5sLKMgvfTeXZx9SE-7YwVol2NX"
     "OoAJe46sui395IW_GO-pWJ1O0BkTGoVEn2bKVRUCgu-GjBVaYLU6f3l9kJfFNS3E0QbVdxzubSu3Mkqzjkn439X0M_V5"
     "1gfpRLI9JYanrC4D4qAdGcopV_0ZHHzQlBjudU2QvXt4ehNYTCBr6XCLQUShb1juUO1ZdiYoFaFQT5Tw8bGUl_x_jTj3"
     "ccPDVZFD9pIuhLhBOneufuBiB4cS98l2SR_RQyGWSeWjnczT0QU91p1DhOVRuOopznQ")
SIGNING_INPUT = ("eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFt"
                 "cGxlLmNvbS9pc19yb290Ijp0cnVlfQ")
SIGNATURE = ("cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8"
             "W2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvk"
             "SjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCn"
             "vWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw")


def b64u(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def integer(s):
    return int.from_bytes(b64u(s), "big")


def factor(n, e, d):
    k = d * e - 1
    t = 0
    while k % 2 == 0:
        k //= 2
        t += 1
    rng = random.Random(7515)
    while True:
        g = rng.randrange(2, n - 1)
        x = pow(g, k, n)
        for _ in range(t):
            y = pow(x, 2, n)
            if y == 1 and x not in (1, n - 1):
                p = math.gcd(x - 1, n)
                return max(p, n // p), min(p, n // p)
            x = y


def der_int(v):
    body = v.to_bytes((v.bit_length() + 8) // 8, "big")
    return b"\x02" + der_len(len(body)) + body


def der_len(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def rsa_pem(n, e, d):
    p, q = factor(n, e, d)
    fields = [0, n, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p)]
    body = b"".join(der_int(v) for v in fields)
    der = b"\x30" + der_len(len(body)) + body
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN RSA PRIVATE KEY-----\n" + "\n".join(lines) + "\n-----END RSA PRIVATE KEY-----\n"


def openssl(args, data):
    return subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True).stdout


def rsa_key():
    n, e, d = integer(N), integer(E), integer(D)
    # The published signature is s with s^e = EM (mod n): EMSA-PKCS1-v1_5 of SHA-256.
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420")
    h = hashlib.sha256(SIGNING_INPUT.encode()).digest()
    k = (n.bit_length() + 7) // 8
    em = b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info) - len(h)) + b"\x00" + digest_info + h
    assert pow(integer(SIGNATURE), e, n) == int.from_bytes(em, "big"), "A.2 signature"
    pem = rsa_pem(n, e, d)
    with tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False) as f:
        f.write(pem)
    try:
        sig = openssl(["dgst", "-sha256", "-sign", f.name], SIGNING_INPUT.encode())
    finally:
        os.unlink(f.name)
    assert sig == b64u(SIGNATURE), "openssl signs the A.2 input as the RFC does"
    return pem


# RFC 7518 appendix B: the same plaintext, iv and additional data for all three.
P = (b"A cipher system must not be required to be secret, and it must be able to fall into the "
     b"hands of the enemy without inconvenience")
IV = bytes.fromhex("1af38c2dc2b96ffdd86694092341bc04")
A = b"The second principle of Auguste Kerckhoffs"
PUBLISHED_TAGS = {
    "A128CBC-HS256": "652c3fa36b0a7c5b3219fab3a30bc1c4",
    "A192CBC-HS384": "8490ac0e58949bfe51875d733f93ac2075168039ccc733d7",
    "A256CBC-HS512": "4dd3b4c088a7f45c216839645b2012bf2e6269a8c56a816dbc1b267761955bc5",
}


def cbc_hmac(name, key_len, digest):
    k = bytes(range(key_len))
    mac_key, enc_key = k[:key_len // 2], k[key_len // 2:]
    cipher = "aes-%d-cbc" % (len(enc_key) * 8)
    e = openssl(["enc", "-" + cipher, "-K", enc_key.hex(), "-iv", IV.hex()], P)
    al = (len(A) * 8).to_bytes(8, "big")
    mac = openssl(["mac", "-digest", digest, "-macopt", "hexkey:" + mac_key.hex(), "-binary",
                   "-in", "/dev/stdin", "HMAC"], A + IV + e + al)
    t = mac[:key_len // 2]
    assert t.hex() == PUBLISHED_TAGS[name], name + " tag"
    return {"enc": name, "key": k.hex(), "ciphertext": e.hex(), "tag": t.hex()}


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "rfc7515_a2_key.pem"), "w") as f:
        f.write(rsa_key())
    vectors = {
        "plaintext": P.hex(),
        "iv": IV.hex(),
        "aad": A.hex(),
        "cases": [cbc_hmac("A128CBC-HS256", 32, "SHA256"),
                  cbc_hmac("A192CBC-HS384", 48, "SHA384"),
                  cbc_hmac("A256CBC-HS512", 64, "SHA512")],
    }
    with open(os.path.join(OUT, "rfc7518_cbc_hmac.golden.json"), "w") as f:
        json.dump(vectors, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()

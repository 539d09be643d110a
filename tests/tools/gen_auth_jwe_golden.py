#!/usr/bin/env python3
"""Known-answer JWE tokens for every (alg, enc) pair the token minter supports.

Each token is built here independently with the `cryptography` package from fixed inputs
(key, content key, IVs), then decrypted with joserfc as a second oracle. The C++ test mints
with the same inputs and must give the same bytes.

    python3 tests/tools/gen_auth_jwe_golden.py > tests/fixtures/jwe/tokens.json

Client folder it checks: qorv_clients/auth (jwe).
"""
import base64
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.keywrap import aes_key_wrap
from joserfc import jwe
from joserfc.jwk import OctKey

ENC_SIZES = {"A128GCM": 16, "A192GCM": 24, "A256GCM": 32,
             "A128CBC-HS256": 32, "A192CBC-HS384": 48, "A256CBC-HS512": 64}
WRAP_SIZES = {"A128KW": 16, "A192KW": 24, "A256KW": 32,
              "A128GCMKW": 16, "A192GCMKW": 24, "A256GCMKW": 32}
CBC_HASH = {32: hashlib.sha256, 48: hashlib.sha384, 64: hashlib.sha512}


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def fixed(label: str, n: int) -> bytes:
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:n]


def derive(secret: str, n: int) -> bytes:
    raw = secret.encode("utf-8")[:n]
    return raw + b"\0" * (n - len(raw))


def encrypt_content(enc, cek, iv, plaintext, aad):
    if enc.endswith("GCM"):
        sealed = AESGCM(cek).encrypt(iv, plaintext, aad)
        return sealed[:-16], sealed[-16:]
    half = len(cek) // 2
    mac_key, enc_key = cek[:half], cek[half:]
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    al = (len(aad) * 8).to_bytes(8, "big")
    tag = hmac.new(mac_key, aad + iv + ciphertext + al, CBC_HASH[len(cek)]).digest()[:half]
    return ciphertext, tag


def token(alg, enc, key, plaintext, cek, iv, wrap_iv):
    header = {"alg": alg, "enc": enc}
    if alg == "dir":
        cek, encrypted_key = key, b""
    elif alg.endswith("GCMKW"):
        sealed = AESGCM(key).encrypt(wrap_iv, cek, b"")
        encrypted_key = sealed[:-16]
        header["iv"] = b64(wrap_iv)
        header["tag"] = b64(sealed[-16:])
    else:
        encrypted_key = aes_key_wrap(key, cek)
    protected = b64(json.dumps(header, separators=(",", ":")).encode())
    ciphertext, tag = encrypt_content(enc, cek, iv, plaintext, protected.encode("ascii"))
    return ".".join([protected, b64(encrypted_key), b64(iv), b64(ciphertext), b64(tag)])


def main():
    # 40 bytes: every key size cuts it, except the 48 and 64 byte ones, which pad it.
    secret = "shared-secret-\u00e9\u00e9-for-the-agentkit-gateway"
    plaintext = json.dumps({"tenant": "t-1", "iat": 1766000000, "iss": "agentkit",
                            "exp": 1766003600}, separators=(",", ":")).encode()
    pairs = [("dir", enc) for enc in ENC_SIZES]
    pairs += [(alg, enc) for alg in WRAP_SIZES for enc in ENC_SIZES]
    rows = []
    for alg, enc in pairs:
        key_len = ENC_SIZES[enc] if alg == "dir" else WRAP_SIZES[alg]
        key = derive(secret, key_len)
        cek = fixed(f"cek/{alg}/{enc}", ENC_SIZES[enc]) if alg != "dir" else b""
        iv = fixed(f"iv/{alg}/{enc}", 12 if enc.endswith("GCM") else 16)
        wrap_iv = fixed(f"wrap/{alg}/{enc}", 12) if alg.endswith("GCMKW") else b""
        compact = token(alg, enc, key, plaintext, cek, iv, wrap_iv)
        opened = jwe.decrypt_compact(compact, OctKey.import_key(key), algorithms=[alg, enc])
        assert opened.plaintext == plaintext, (alg, enc)
        rows.append({"alg": alg, "enc": enc, "key_len": key_len, "key": key.hex(),
                     "cek": cek.hex(), "iv": iv.hex(), "wrap_iv": wrap_iv.hex(),
                     "token": compact})
    # RFC 7516 Appendix A.3: the key-encryption key, content key and IV are the RFC's.
    a3_kek = base64.urlsafe_b64decode("GawgguFyGrWKav7AX4VKUg==")
    a3_cek = bytes([4, 211, 31, 197, 84, 157, 252, 254, 11, 100, 157, 250, 63, 170, 106,
                    206, 107, 124, 212, 45, 111, 107, 9, 219, 200, 177, 0, 240, 143, 156,
                    44, 207])
    a3_iv = bytes([3, 22, 60, 12, 43, 67, 104, 105, 108, 108, 105, 99, 111, 116, 104, 101])
    a3 = token("A128KW", "A128CBC-HS256", a3_kek, b"Live long and prosper.", a3_cek, a3_iv, b"")
    expected = ("eyJhbGciOiJBMTI4S1ciLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0."
                "6KB707dM9YTIgHtLvtgWQ8mKwboJW3of9locizkDTHzBC2IlrT1oOQ."
                "AxY8DCtDaGlsbGljb3RoZQ."
                "KDlTtXchhZTGufMYmOYGS4HffxPSUrfmqCHXaI9wOGY."
                "U0m_YmjN04DJvceFICbCVQ")
    assert a3 == expected, a3
    json.dump({"secret": secret, "plaintext": plaintext.decode(), "rows": rows},
              sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

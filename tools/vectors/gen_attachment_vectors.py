#!/usr/bin/env python3
"""Known-answer fixtures for the two attachment ciphertext formats.

Computed with python3-cryptography's ChaCha20-Poly1305 and a small HChaCha20
written out here for XChaCha20-Poly1305, so the values do not come from the
C++ code they check. Run once; the output is committed as
tests/vectors/attachment_formats.json and is not regenerated in CI.

    python3 tools/vectors/gen_attachment_vectors.py > tests/vectors/attachment_formats.json

Plaintexts are made, not stored: byte i of a plaintext is (i * 7 + 3) mod 251.
Large ciphertexts are given by length and SHA-256, small ones whole (hex).
"""
import hashlib
import json
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def seed(label):
    return hashlib.sha256(b"quorvell-test-vector:" + label.encode()).digest()


def _rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF


def _qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, n16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", n16))
    for _ in range(10):
        _qr(s, 0, 4, 8, 12); _qr(s, 1, 5, 9, 13); _qr(s, 2, 6, 10, 14); _qr(s, 3, 7, 11, 15)
        _qr(s, 0, 5, 10, 15); _qr(s, 1, 6, 11, 12); _qr(s, 2, 7, 8, 13); _qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def seal_detached(key, nonce, plaintext):
    """(tag, ciphertext)"""
    sealed = ChaCha20Poly1305(hchacha20(key, nonce[:16])).encrypt(b"\0" * 4 + nonce[16:], plaintext, None)
    return sealed[-16:], sealed[:-16]


def plaintext(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def v0(key, nonce, pt):
    tag, ct = seal_detached(key, nonce, pt)
    return nonce + tag + ct


def v1(key, prefix, pt, chunk):
    out = b"QATT1" + bytes([1]) + struct.pack(">I", chunk) + prefix
    for index, at in enumerate(range(0, len(pt), chunk)):
        piece = pt[at:at + chunk]
        tag, ct = seal_detached(key, prefix + struct.pack(">Q", index), piece)
        out += struct.pack(">I", len(piece)) + tag + ct
    return out


def entry(kind, label, n, ciphertext, whole, **extra):
    e = {"kind": kind, "label": label, "plaintext_len": n, "ciphertext_len": len(ciphertext),
         "ciphertext_sha256": hashlib.sha256(ciphertext).hexdigest()}
    if whole:
        e["ciphertext_hex"] = ciphertext.hex()
    e.update(extra)
    return e


def main():
    key = seed("attachment-file-key")
    prefix = seed("attachment-nonce-prefix")[:16]
    nonce = seed("attachment-blob-nonce")[:24]
    out = {"key_hex": key.hex(), "nonce_prefix_hex": prefix.hex(), "blob_nonce_hex": nonce.hex(), "vectors": []}
    for n in (0, 1, 33):
        out["vectors"].append(entry("v0", f"blob {n}", n, v0(key, nonce, plaintext(n)), True))
    for n, chunk in ((0, 65536), (40, 16), (5, 65536)):
        out["vectors"].append(entry("v1", f"chunked {n} by {chunk}", n, v1(key, prefix, plaintext(n), chunk), True,
                                    chunk_size=chunk))
    for n in (65536, 65537, 200000):
        out["vectors"].append(entry("v1", f"chunked {n}", n, v1(key, prefix, plaintext(n), 65536), False,
                                    chunk_size=65536))
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Known-answer fixtures for Quorvell's own end-to-end constructions.

Computed with python3-cryptography (X25519, Ed25519, HKDF, ChaCha20-Poly1305)
and a small HChaCha20 written out here for XChaCha20-Poly1305, so the values do
not come from the C++ code they check. Run once; the output is committed as
tests/vectors/ratchet_known_answers.json and is not regenerated in CI.

    python3 tools/vectors/gen_crypto_vectors.py > tests/vectors/ratchet_known_answers.json
"""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def seed(label):
    """Deterministic 32 bytes for a named test input."""
    return hashlib.sha256(b"quorvell-test-vector:" + label.encode()).digest()


def nonce24(label):
    return seed(label)[:24]


def b64(b):
    return base64.b64encode(b).decode()


def hkdf(ikm, salt, info, length=32):
    return HKDF(hashes.SHA256(), length, salt if salt else None, info.encode() if isinstance(info, str) else info).derive(ikm)


def x_pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x_dh(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


def ed_pub(sd):
    return Ed25519PrivateKey.from_private_bytes(sd).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def ed_sign(sd, msg):
    return Ed25519PrivateKey.from_private_bytes(sd).sign(msg)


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


def xchacha_seal(key, nonce, plaintext, aad=b""):
    """Ciphertext followed by the 16-byte tag."""
    sub = hchacha20(key, nonce[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\0" * 4 + nonce[16:], plaintext, aad or None)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def frame(magic, kind, header_bytes, body):
    return magic + bytes([kind]) + struct.pack(">H", len(header_bytes)) + header_bytes + body


def hs_message(otk_id, responder, spk_pub, initiator, eph_pub, spk_id):
    def field(b):
        return struct.pack(">H", len(b)) + b
    out = b"quorvell-hs-sig-v1\0"
    out += field(initiator.strip().encode()) + field(responder.strip().encode()) + field(eph_pub) + field(spk_pub)
    out += struct.pack(">I", spk_id & 0xFFFFFFFF)
    out += bytes([1 if otk_id is not None else 0]) + struct.pack(">I", (otk_id or 0) & 0xFFFFFFFF)
    return out


def ratchet_derivations():
    root = seed("dr-root")
    own = seed("dr-own")
    remote = x_pub(seed("dr-remote"))
    shared = x_dh(own, remote)
    ck = hkdf(shared, root, "quorvell/dr/rk/v1/ck")
    return {
        "root_key": root.hex(), "own_seed": own.hex(), "remote_pub": remote.hex(),
        "next_root_key": hkdf(shared, root, "quorvell/dr/rk/v1/rk").hex(),
        "chain_key": ck.hex(),
        "chain_step": hkdf(ck, b"", "quorvell/dr/ck_step/v1").hex(),
        "message_keys": [{"n": n, "mk": hkdf(ck, b"", "quorvell/dr/mk/v1/%d" % n).hex()} for n in (0, 7, 200)],
    }


def handshake_and_first_frame():
    """A prekey handshake with a one-time prekey, then the initiator's first
    message: its prekey frame, byte for byte."""
    eph = seed("hs-eph")
    spk = seed("hs-spk")
    otk = seed("hs-otk")
    identity = seed("hs-identity")
    eph_pub, spk_pub, otk_pub = x_pub(eph), x_pub(spk), x_pub(otk)
    initiator, responder = "dev-alice", "dev-bob"
    spk_id, otk_id = 7, 42

    ikm = x_dh(eph, spk_pub) + x_dh(eph, otk_pub)
    root = hkdf(ikm, b"", "quorvell/root/v1")
    ck0 = hkdf(root, b"", "quorvell/ck0/v1")
    ck1 = hkdf(root, b"", "quorvell/ck1/v1")
    root_no_otk = hkdf(x_dh(eph, spk_pub), b"", "quorvell/root/v1")

    msg = hs_message(otk_id, responder, spk_pub, initiator, eph_pub, spk_id)
    sig = ed_sign(identity, msg)

    # Double ratchet as initiator: first ratchet pair = the ephemeral pair.
    shared = x_dh(eph, spk_pub)
    dr_root = hkdf(shared, root, "quorvell/dr/rk/v1/rk")
    send_ck = hkdf(shared, root, "quorvell/dr/rk/v1/ck")
    mk0 = hkdf(send_ck, b"", "quorvell/dr/mk/v1/0")
    header = {
        "sender_device_id": initiator, "sender_eph_pub_b64": b64(eph_pub), "spk_id": spk_id, "otk_id": otk_id,
        "hs_sig_b64": b64(sig), "dh_pub_b64": b64(eph_pub), "pn": 0, "n": 0, "se": 1700000000000,
    }
    header_bytes = compact(header)
    plaintext = b'{"v":1,"sender_device_id":"dev-alice","created_at_ms":1700000000000,"events":[]}'
    nonce = nonce24("hs-msg0-nonce")
    body = nonce + xchacha_seal(mk0, nonce, plaintext, header_bytes)
    wire = frame(b"QKS2", 1, header_bytes, body)
    return {
        "initiator_device_id": initiator, "responder_device_id": responder,
        "eph_seed": eph.hex(), "spk_seed": spk.hex(), "otk_seed": otk.hex(), "identity_seed": identity.hex(),
        "spk_id": spk_id, "otk_id": otk_id,
        "root_key": root.hex(), "ck0": ck0.hex(), "ck1": ck1.hex(), "root_key_without_otk": root_no_otk.hex(),
        "signature_message": msg.hex(),
        "signature_message_without_otk": hs_message(None, " dev-bob ", spk_pub, "dev-alice\n", eph_pub, spk_id).hex(),
        "identity_pub_b64": b64(ed_pub(identity)), "hs_sig_b64": b64(sig),
        "session_epoch": 1700000000000,
        "dr_root_key": dr_root.hex(), "dr_send_chain_key": send_ck.hex(),
        "plaintext": plaintext.decode(), "nonce": nonce.hex(),
        "header_json": header_bytes.decode(), "wire": wire.hex(),
    }


def session_frame():
    """A session frame at n=2, with "se" and "hsv"."""
    header = {"sender_device_id": "dev-bob", "dh_pub_b64": b64(x_pub(seed("sf-dh"))), "pn": 3, "n": 2,
              "se": 1700000000123, "hsv": 1}
    body = bytes(range(40))
    return {"dh_pub_b64": header["dh_pub_b64"], "sender_device_id": "dev-bob", "pn": 3, "n": 2,
            "se": 1700000000123, "hsv": 1, "body": body.hex(),
            "wire": frame(b"QKS2", 0, compact(header), body).hex()}


def room_chain():
    ck = seed("room-chain")
    room, device, epoch, counter = "room-1", "dev-carol", 2, 5
    mk = hkdf(ck, room.encode(), "quorvell/room/msg/v1")
    nxt = hkdf(ck, room.encode(), "quorvell/room/chain/v1")
    mk1 = hkdf(nxt, room.encode(), "quorvell/room/msg/v1")
    aad = ("%s|%s|%d|%d" % (room, device, epoch, counter)).encode()
    nonce = nonce24("room-nonce")
    plaintext = b"room message"
    ct = xchacha_seal(mk, nonce, plaintext, aad)
    signing = seed("room-signing")

    def lp(b):
        return struct.pack(">I", len(b)) + b
    signed = b"quorvell/room/sig/v1" + lp(aad) + lp(nonce) + lp(ct)
    return {
        "chain_key": ck.hex(), "room_id": room, "sender_device_id": device, "epoch": epoch, "counter": counter,
        "message_key": mk.hex(), "next_chain_key": nxt.hex(), "message_key_after_next": mk1.hex(),
        "aad": aad.decode(), "nonce_b64": b64(nonce), "plaintext": plaintext.decode(), "ciphertext_b64": b64(ct),
        "signing_seed": signing.hex(), "signing_pub": ed_pub(signing).hex(),
        "signed_bytes": signed.hex(), "signature": ed_sign(signing, signed).hex(),
    }


def support_seal():
    recipient = seed("support-recipient")
    eph = seed("support-eph")
    nonce = nonce24("support-nonce")
    r_pub, e_pub = x_pub(recipient), x_pub(eph)
    key = hkdf(x_dh(eph, r_pub), e_pub + r_pub, "quorvell/support/seal/v1")
    plaintext = b'{"message":"help"}'
    sealed = e_pub + nonce + xchacha_seal(key, nonce, plaintext)
    return {"recipient_seed": recipient.hex(), "recipient_pub": r_pub.hex(), "eph_seed": eph.hex(),
            "nonce": nonce.hex(), "plaintext": plaintext.decode(), "sealed_b64": b64(sealed)}


def content_seal():
    key = seed("content-key")
    nonce = nonce24("content-nonce")
    plaintext = b"local copy"
    ct_tag = xchacha_seal(key, nonce, plaintext)
    sealed = nonce + ct_tag[-16:] + ct_tag[:-16]
    return {"key": key.hex(), "nonce": nonce.hex(), "plaintext": plaintext.decode(), "sealed": sealed.hex()}


def main():
    out = {
        "_generated_by": "tools/vectors/gen_crypto_vectors.py",
        "ratchet_derivations": ratchet_derivations(),
        "handshake_first_frame": handshake_and_first_frame(),
        "session_frame": session_frame(),
        "room_chain": room_chain(),
        "support_seal": support_seal(),
        "content_seal": content_seal(),
    }
    json.dump(out, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Golden values of the pairing key schedule, computed independently of the C++ code.

Uses only Python's hashlib/hmac and the `cryptography` package (version 38 on Debian 12):
    /usr/bin/python3 tests/kit/security/golden/make_golden.py
prints the table pinned in tests/kit/security/key_schedule_test.cpp. Re-run it after changing an
input below and paste the output over the table.
"""
import hashlib
import hmac
from urllib.parse import quote

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# Fixed inputs (mirrored in the test).
TOKEN = bytes(range(0x00, 0x10))
HOST_ID = "6F1C8B2E-4A7D-4E2B-9C31-0D5E8A7F1B24"
SECRET = bytes(range(0x20, 0x40))
DEVICE_ID = "D3B07384-D113-4EC6-A9B8-2F1E5C6D7A80"
MAC_PRIVATE = bytes(range(0x40, 0x60))
DEVICE_PRIVATE = bytes(range(0x60, 0x80))
CHALLENGE = bytes(range(0x80, 0xA0))
SEAL_NONCE = bytes(range(0xA0, 0xAC))
HOST_NAME = "Ana's Mac & Co = 100% +#? Café ☕"


def hkdf(ikm, salt, info):
    return HKDF(hashes.SHA256(), 32, salt if salt else None, info).derive(ikm)


def raw_public(private):
    key = X25519PrivateKey.from_private_bytes(private)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


P = hkdf(TOKEN, b"tamberlyn.pairing.v1", HOST_ID.encode())
P0 = hkdf(TOKEN, b"tamberlyn.pairing.v1", b"")
D = hkdf(SECRET, b"tamberlyn.session.v1", DEVICE_ID.encode())
I = hmac.new(SECRET, b"hhlmdmdak.aqf-shwkuyfm.i9|" + DEVICE_ID.encode(), hashlib.sha256).digest()[:16].hex()

mac_share = raw_public(MAC_PRIVATE)
device_share = raw_public(DEVICE_PRIVATE)
shares = device_share + mac_share
proof = hmac.new(D, b"ulxcshgco.kukzf.m8" + CHALLENGE + DEVICE_ID.encode() + shares, hashlib.sha256).digest()
proof_no_shares = hmac.new(P0, b"lrfwkmcwl.whfce.r5" + CHALLENGE + DEVICE_ID.encode(), hashlib.sha256).digest()

shared = X25519PrivateKey.from_private_bytes(MAC_PRIVATE).exchange(X25519PublicKey.from_public_bytes(device_share))
ikm = shared + D
W = hkdf(ikm, CHALLENGE, b"fpzkffbhf.dero.l8" + shares)
R = hkdf(ikm, CHALLENGE, b"tamberlyn.session.v1" + shares)
frame_mac_to_device = hkdf(R, b"", b"mzhpphxnj.mdptfsw.qea-rb-trpdhr")
frame_device_to_mac = hkdf(R, b"", b"nczebmsuk.erbkzbe.xnyaxp-hj-amq")
sound_mac_to_device = hkdf(R, b"", b"rufxfeicg.quhrl.hpi-bp-thettm")
sound_device_to_mac = hkdf(R, b"", b"nffmjathu.oybsc.srxmxg-cz-ufv")
sealed = SEAL_NONCE + ChaCha20Poly1305(W).encrypt(SEAL_NONCE, SECRET, None)


def tag(day):
    return hashlib.sha256(f"tamberlyn.bonjour.v1|{HOST_ID}|{day}".encode()).digest()[:8].hex()


def base32(data):
    import base64
    return base64.b32encode(data).decode().rstrip("=")


url = "tamberlyn://pair?h=%s&n=%s&t=%s" % (quote(HOST_ID, safe="-._~"), quote(HOST_NAME, safe="-._~"), base32(TOKEN))

rows = [
    ("P", P.hex()), ("P0", P0.hex()), ("D", D.hex()), ("I", I),
    ("macShare", mac_share.hex()), ("deviceShare", device_share.hex()),
    ("proof", proof.hex()), ("proofNoShares", proof_no_shares.hex()),
    ("W", W.hex()), ("R", R.hex()),
    ("frameMacToDevice", frame_mac_to_device.hex()), ("frameDeviceToMac", frame_device_to_mac.hex()),
    ("soundMacToDevice", sound_mac_to_device.hex()), ("soundDeviceToMac", sound_device_to_mac.hex()),
    ("sealed", sealed.hex()),
    ("tagDay20000", tag(20000)), ("tagDayMinus1", tag(-1)),
    ("code", base32(TOKEN)), ("url", url),
]
for name, value in rows:
    print('    {"%s", "%s"},' % (name, value))

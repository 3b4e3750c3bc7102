#!/usr/bin/python3
"""Prints the crypto cross-check fixture (tests/data/crypto_fixture.json) as JSON.

Computes identities, sealed values and signatures with libraries independent of the backend's
code: argon2-cffi (Argon2id), PyNaCl (Ed25519) and cryptography (X25519, Ed25519, HKDF-SHA-256,
ChaCha20-Poly1305). Every value the backend must reproduce or open comes from here. Nonces and
salts are fixed (hashes of labels) so that the output is the same on every run.

    /usr/bin/python3 tests/tools/make_crypto_fixture.py > tests/data/crypto_fixture.json
"""

import hashlib
import json
import sys

import argon2.low_level
import nacl.bindings
import nacl.signing
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MEMORY_KIB, PASSES, LANES = 19456, 2, 1
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def fixed(label, n):
    """n reproducible bytes named by a label (stand-ins for random nonces and salts)."""
    return hashlib.sha256(label.encode()).digest()[:n]


def argon2id(password: bytes, salt: bytes) -> bytes:
    return argon2.low_level.hash_secret_raw(
        secret=password, salt=salt, time_cost=PASSES, memory_cost=MEMORY_KIB,
        parallelism=LANES, hash_len=32, type=argon2.low_level.Type.ID, version=19)


def hkdf(ikm: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(ikm)


def seal(key: bytes, nonce: bytes, plaintext: bytes) -> bytes:
    return nonce + ChaCha20Poly1305(key).encrypt(nonce, plaintext, None)


class Ident:
    def __init__(self, username, password):
        self.username, self.password = username, password
        self.salt = b"lumafern:" + username.encode()
        self.secret = argon2id(password.encode(), self.salt)
        signing = nacl.signing.SigningKey(self.secret)
        self.ed_public = bytes(signing.verify_key)
        self.ed_private = Ed25519PrivateKey.from_private_bytes(self.secret)
        assert self.ed_private.public_key().public_bytes(*RAW) == self.ed_public
        self.peer_id = self.ed_public.hex()
        # X25519 private key: first half of SHA-512(secret), kept unclamped.
        self.x_private = hashlib.sha512(self.secret).digest()[:32]
        x_key = X25519PrivateKey.from_private_bytes(self.x_private)
        self.x_public = x_key.public_key().public_bytes(*RAW)
        assert nacl.bindings.crypto_scalarmult_base(self.x_private) == self.x_public
        self._x_key = x_key

    def pair_key(self, other):
        shared = self._x_key.exchange(X25519PublicKey.from_public_bytes(other.x_public))
        a, b = sorted([self.peer_id.encode(), other.peer_id.encode()])
        return hkdf(shared, b"lumafern-e2e:" + a + b":" + b)

    def sign(self, message: bytes) -> bytes:
        signature = self.ed_private.sign(message)
        assert nacl.signing.SigningKey(self.secret).sign(message).signature == signature
        Ed25519PublicKey.from_public_bytes(self.ed_public).verify(signature, message)
        return signature

    def record(self):
        return {
            "username": self.username,
            "password": self.password,
            "salt_hex": self.salt.hex(),
            "secret_hex": self.secret.hex(),
            "peer_id": self.peer_id,
            "fingerprint": self.peer_id[-6:],
            "x25519_private_hex": self.x_private.hex(),
            "x25519_public": self.x_public.hex(),
            "verifier": hashlib.sha256(self.ed_public).hexdigest(),
        }


def main():
    alice = Ident("alice", "correct horse battery staple")
    bob = Ident("bob", "hunter2 but longer")
    zoe = Ident("Zoë 🌿", "пароль ✓")
    empty = Ident("", "")
    rotated = Ident("alice-2", "a new password")

    pair = alice.pair_key(bob)
    assert pair == bob.pair_key(alice)
    bob_to_alice = "hello alice, from bob ✓"
    alice_to_bob = "hi bob"

    at_rest_key = hashlib.sha256(alice.x_private).digest()
    at_rest_plain = fixed("group key", 32)
    contact_key = hkdf(alice.secret, b"lumafern-contact-encryption-v1")
    contact_json = ('{"direction":"outgoing","display_name":"Bob","peer_id":"%s","status":"accepted"}'
                    % bob.peer_id)
    group_key = fixed("group", 32)
    group_text = "group hello"

    key_file_password = "key file password"
    key_file_salt = fixed("key file salt", 16)
    key_file_nonce = fixed("key file nonce", 12)
    key_file_key = argon2id(key_file_password.encode(), key_file_salt)
    key_file = key_file_salt + seal(key_file_key, key_file_nonce, alice.secret)
    assert len(key_file) == 76

    signed = bob.x_public
    fixture = {
        "argon2id": {"memory_kib": MEMORY_KIB, "passes": PASSES, "lanes": LANES, "version": 19},
        "alice": dict(alice.record(), display_name="Alice"),
        "bob": bob.record(),
        "unicode": zoe.record(),
        "empty": empty.record(),
        "pair_key_hex": pair.hex(),
        "bob_to_alice": {"plaintext": bob_to_alice,
                         "sealed_hex": seal(pair, fixed("b2a", 12), bob_to_alice.encode()).hex()},
        "alice_to_bob": {"plaintext": alice_to_bob,
                         "sealed_hex": seal(pair, fixed("a2b", 12), alice_to_bob.encode()).hex()},
        "alice_signs_bob_x25519": {"message_hex": signed.hex(),
                                   "signature_hex": alice.sign(signed).hex()},
        "rotation": {"new_username": rotated.username, "new_password": rotated.password,
                     "old_public_key": alice.peer_id, "new_public_key": rotated.peer_id,
                     "signature": alice.sign(rotated.ed_public).hex()},
        "at_rest": {"key_hex": at_rest_key.hex(), "plaintext_hex": at_rest_plain.hex(),
                    "sealed_hex": seal(at_rest_key, fixed("at rest", 12), at_rest_plain).hex()},
        "contact_data": {"key_hex": contact_key.hex(), "plaintext": contact_json,
                         "sealed_hex": seal(contact_key, fixed("contact", 12),
                                            contact_json.encode()).hex()},
        "group": {"key_hex": group_key.hex(), "plaintext": group_text,
                  "sealed_hex": seal(group_key, fixed("group nonce", 12), group_text.encode()).hex()},
        "key_file": {"password": key_file_password, "secret_hex": alice.secret.hex(),
                     "blob_hex": key_file.hex()},
    }
    json.dump(fixture, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

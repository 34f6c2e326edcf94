#!/usr/bin/env python3
"""Opens a credential folder's store.enc with nothing but the format's description: reads the
32-byte key from master.key, splits store.enc into version, nonce, ciphertext and tag, and
decrypts with AES-256-GCM through libcrypto's EVP interface (loaded with ctypes). Prints the
plaintext to standard output; exits 1 with a message when anything does not match."""
import ctypes
import ctypes.util
import sys
from pathlib import Path

EVP_CTRL_GCM_SET_TAG = 0x11


def main(folder: str) -> int:
    key = Path(folder, "master.key").read_bytes()
    blob = Path(folder, "store.enc").read_bytes()
    if len(key) != 32:
        print(f"key of {len(key)} bytes", file=sys.stderr)
        return 1
    if len(blob) < 29 or blob[0] != 1:
        print("not a version 1 store", file=sys.stderr)
        return 1
    nonce, ciphertext, tag = blob[1:13], blob[13:-16], blob[-16:]

    crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    crypto.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
    crypto.EVP_aes_256_gcm.restype = ctypes.c_void_p
    crypto.EVP_DecryptInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    crypto.EVP_DecryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_int]
    crypto.EVP_DecryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    crypto.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
    crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]

    ctx = crypto.EVP_CIPHER_CTX_new()
    try:
        if crypto.EVP_DecryptInit_ex(ctx, crypto.EVP_aes_256_gcm(), None, key, nonce) != 1:
            raise RuntimeError("init")
        out = ctypes.create_string_buffer(len(ciphertext) + 16)
        n = ctypes.c_int(0)
        if crypto.EVP_DecryptUpdate(ctx, out, ctypes.byref(n), ciphertext, len(ciphertext)) != 1:
            raise RuntimeError("update")
        written = n.value
        if crypto.EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1:
            raise RuntimeError("tag")
        tail = ctypes.create_string_buffer(16)
        if crypto.EVP_DecryptFinal_ex(ctx, tail, ctypes.byref(n)) != 1:
            print("authentication failed", file=sys.stderr)
            return 1
        plaintext = out.raw[:written] + tail.raw[: n.value]
    finally:
        crypto.EVP_CIPHER_CTX_free(ctx)
    sys.stdout.buffer.write(plaintext)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

# SPDX-License-Identifier: MIT
"""The kernel's user keyring as the end-to-end tests see it, through libkeyutils (ctypes),
written independently of kovra's C++ code: the key description a session should have, its
key, payload, permissions and remaining lifetime, and a seccomp filter that refuses the key
system calls as Docker's default profile does."""

from __future__ import annotations

import ctypes
import ctypes.util
import errno
import hashlib
import os
import platform
import struct

KEY_SPEC_USER_KEYRING = -4
KEY_POS_ALL, KEY_USR_ALL = 0x3F000000, 0x003F0000

_lib = ctypes.CDLL("libkeyutils.so.1", use_errno=True)
_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_lib.keyctl_search.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32]
_lib.keyctl_search.restype = ctypes.c_long
_lib.keyctl_read_alloc.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_void_p)]
_lib.keyctl_read_alloc.restype = ctypes.c_int
_lib.keyctl_describe_alloc.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p)]
_lib.keyctl_describe_alloc.restype = ctypes.c_int
_lib.add_key.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32]
_lib.add_key.restype = ctypes.c_int32
for _name in ("keyctl_invalidate", "keyctl_set_timeout", "keyctl_setperm"):
    getattr(_lib, _name).restype = ctypes.c_long
_lib.keyctl_join_session_keyring.argtypes = [ctypes.c_char_p]
_lib.keyctl_join_session_keyring.restype = ctypes.c_int32


def available() -> bool:
    """Whether this process may use its user keyring at all."""
    return _lib.keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1) >= 0


def description(state_path, server: str, email: str) -> str:
    """ "kovra:" and the first 16 bytes, in hex, of the SHA-256 of the state file's path, the
    server and the e-mail address, each preceded by its length (8 bytes, big-endian)."""
    h = hashlib.sha256()
    for part in (str(state_path).encode(), server.encode(), email.encode()):
        h.update(struct.pack(">Q", len(part)) + part)
    return "kovra:" + h.digest()[:16].hex()


def find(desc: str) -> int | None:
    """The id of the user key of this description in the user keyring, or None."""
    key = _lib.keyctl_search(KEY_SPEC_USER_KEYRING, b"user", desc.encode(), 0)
    return key if key >= 0 else None


def read(key: int) -> bytes:
    buf = ctypes.c_void_p()
    n = _lib.keyctl_read_alloc(key, ctypes.byref(buf))
    if n < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    try:
        return ctypes.string_at(buf, n)
    finally:
        _libc.free(buf)


def describe(key: int) -> tuple[str, int, int, int, str]:
    """(type, uid, gid, permissions, description)."""
    buf = ctypes.c_char_p()
    if _lib.keyctl_describe_alloc(key, ctypes.byref(buf)) < 0:
        raise OSError(ctypes.get_errno(), "describe")
    text = buf.value.decode()
    _libc.free(ctypes.cast(buf, ctypes.c_void_p))
    kind, uid, gid, perm, desc = text.split(";", 4)
    return kind, int(uid), int(gid), int(perm, 16), desc


def add(desc: str, payload: bytes, perm: int | None = None) -> int:
    """A user key of this description in the user keyring, replacing one there."""
    old = find(desc)
    if old is not None:
        invalidate(old)
    key = _lib.add_key(b"user", desc.encode(), payload, len(payload), KEY_SPEC_USER_KEYRING)
    assert key >= 0, os.strerror(ctypes.get_errno())
    if perm is not None:
        assert _lib.keyctl_setperm(key, perm) == 0
    return key


def invalidate(key: int) -> None:
    _lib.keyctl_invalidate(key)


def set_timeout(key: int, seconds: int) -> None:
    assert _lib.keyctl_set_timeout(key, seconds) == 0


def lifetime(key: int) -> str:
    """The key's remaining lifetime as /proc/keys shows it: "perm", or a number and one of
    s, m, h, d, w (rounded down)."""
    with open("/proc/keys") as f:
        for line in f:
            fields = line.split()
            if int(fields[0], 16) == key:
                return fields[3]
    raise LookupError(f"key {key} not in /proc/keys")


def payload(session_hex: str, timeout: int, user_key: bytes, secret: bytes = b"") -> bytes:
    """What kovra's key holds: the session id, the idle timeout (4 bytes, big-endian), the
    user key and the API key's client secret."""
    return bytes.fromhex(session_hex) + struct.pack(">I", timeout) + user_key + secret


def join_new_session_keyring() -> None:
    """Gives this process an anonymous session keyring of its own, as a new login would, so
    that it possesses nothing of its parent's."""
    assert _lib.keyctl_join_session_keyring(None) >= 0


# Docker's default seccomp profile answers these with EPERM.
_KEY_SYSCALLS = {"x86_64": (0xC000003E, (248, 249, 250)),  # add_key, request_key, keyctl
                 "aarch64": (0xC00000B7, (217, 218, 219))}


def seccomp_supported() -> bool:
    return platform.machine() in _KEY_SYSCALLS


def refuse_key_syscalls() -> None:
    """Installs a seccomp filter in this process that fails add_key, request_key and keyctl
    with EPERM and allows everything else; it holds across exec."""
    arch, calls = _KEY_SYSCALLS[platform.machine()]

    class SockFilter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]

    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    allow, refuse = 0x7FFF0000, 0x00050000 | errno.EPERM
    program = [
        (ld, 0, 0, 4),                   # 0: the architecture
        (jeq, 0, 4, arch),               # 1: another one: allow (6)
        (ld, 0, 0, 0),                   # 2: the system call's number
        (jeq, 3, 0, calls[0]),           # 3: refuse (7)
        (jeq, 2, 0, calls[1]),           # 4
        (jeq, 1, 0, calls[2]),           # 5
        (ret, 0, 0, allow),              # 6
        (ret, 0, 0, refuse),             # 7
    ]
    filters = (SockFilter * len(program))(*[SockFilter(*i) for i in program])
    prog = SockFprog(len(program), filters)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    assert _libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) == 0
    assert _libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(prog), 0, 0) == 0

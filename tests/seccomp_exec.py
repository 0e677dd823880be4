"""Runs a command under a seccomp filter such as systemd builds for a unit:
the system calls named in FILTER (a JSON list) allowed, any other kills the
process (SIGSYS); socket() for AF_UNIX, AF_INET and AF_INET6 only, others
failing with EAFNOSUPPORT (RestrictAddressFamilies=); a mapping both writable
and executable refused with EPERM (MemoryDenyWriteExecute=). The filter stays
for the command: no new privileges are ever gained under it.

    python3 tests/seccomp_exec.py FILTER -- COMMAND [ARG]...

Uses libseccomp through ctypes, so that it needs no build.
"""

import ctypes
import ctypes.util
import errno
import json
import os
import socket
import sys

KILL_PROCESS = 0x80000000
ALLOW = 0x7FFF0000
PROT_WRITE, PROT_EXEC = 0x2, 0x4
CMP_LT, CMP_EQ, CMP_GE, CMP_MASKED_EQ = 2, 4, 5, 7


def fail_with(number):
    return 0x00050000 | (number & 0xFFFF)


class ArgCompare(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int),
                ("datum_a", ctypes.c_uint64), ("datum_b", ctypes.c_uint64)]


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: seccomp_exec.py FILTER -- COMMAND [ARG]...")
    with open(sys.argv[1]) as f:
        allowed = json.load(f)
    command = sys.argv[3:]
    library = ctypes.CDLL(ctypes.util.find_library("seccomp") or "libseccomp.so.2", use_errno=True)
    library.seccomp_init.restype = ctypes.c_void_p
    library.seccomp_init.argtypes = [ctypes.c_uint32]
    library.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    library.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                               ctypes.c_uint, ctypes.POINTER(ArgCompare)]
    library.seccomp_load.argtypes = [ctypes.c_void_p]
    context = library.seccomp_init(KILL_PROCESS)

    def rule(action, name, *compares):
        number = library.seccomp_syscall_resolve_name(name.encode())
        if number < 0:
            return  # not a call of this architecture
        array = (ArgCompare * max(1, len(compares)))(*[ArgCompare(*c) for c in compares])
        result = library.seccomp_rule_add_array(context, action, number, len(compares), array)
        if result < 0:
            sys.exit("seccomp rule for %s: %s" % (name, os.strerror(-result)))

    conditional = {"socket", "mmap", "mprotect", "pkey_mprotect"}
    for name in allowed:
        if name not in conditional:
            rule(ALLOW, name)
    if "socket" in allowed:
        families = (socket.AF_UNIX, socket.AF_INET, socket.AF_INET6)
        for family in families:
            rule(ALLOW, "socket", (0, CMP_EQ, family, 0))
        for family in range(max(families)):
            if family not in families:
                rule(fail_with(errno.EAFNOSUPPORT), "socket", (0, CMP_EQ, family, 0))
        rule(fail_with(errno.EAFNOSUPPORT), "socket", (0, CMP_GE, max(families) + 1, 0))
    both = PROT_WRITE | PROT_EXEC
    for name in ("mmap", "mprotect", "pkey_mprotect"):
        if name in allowed:
            for prot in (0, PROT_WRITE, PROT_EXEC):
                rule(ALLOW, name, (2, CMP_MASKED_EQ, both, prot))
            rule(fail_with(errno.EPERM), name, (2, CMP_MASKED_EQ, both, both))
    result = library.seccomp_load(context)
    if result < 0:
        sys.exit("seccomp_load: %s" % os.strerror(-result))
    os.execv(command[0], command)


if __name__ == "__main__":
    main()

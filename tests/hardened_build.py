"""The program as built: hardened (position-independent, relocations read-only
after start, stack canaries, the C library's checked calls), and OpenSSL
loaded from the system's libssl.so.3 only by a TLS connection, so that a
plain-HTTP station maps none of it.

    python3 tests/hardened_build.py <case>

The build's own choices are read from the CMakeCache.txt beside the program:
a build with TORVANE_STATIC_OPENSSL=ON is at a fixed address and has OpenSSL
inside.
"""

import os
import re
import shutil
import subprocess
import time

import harness
from harness import check
import tls_stream

FIRST_LOGIN_FAILED = 246  # exit status -10 as a shell sees it
NOT_LOADED = "TLS needs OpenSSL's libssl.so.3, which cannot be loaded: "


def build_settings():
    """The program's CMake cache entries, {} when it was not built by CMake here."""
    cache = os.path.join(os.path.dirname(harness.torvane_bin()), "CMakeCache.txt")
    settings = {}
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                found = re.match(r"^(\w+):\w+=(.*)$", line.rstrip("\n"))
                if found:
                    settings[found.group(1)] = found.group(2)
    return settings


def is_on(settings, name, default):
    return settings.get(name, default).upper() in ("ON", "TRUE", "1", "YES")


def static_openssl():
    return is_on(build_settings(), "TORVANE_STATIC_OPENSSL", "OFF")


def readelf(*options):
    result = subprocess.run(["readelf", "-W", *options, harness.torvane_bin()],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(result.returncode == 0, "readelf %s failed" % " ".join(options), result.stdout.decode(errors="replace"))
    return result.stdout.decode(errors="replace")


def openssl_mapped(pid):
    with open("/proc/%d/maps" % pid) as f:
        return sorted({os.path.basename(line.split()[-1]) for line in f
                       if re.search(r"/lib(ssl|crypto)\.so", line)})


def case_program_is_hardened():
    """What readelf shows of each hardening, as Debian's hardening-check looks for it."""
    if not shutil.which("readelf"):
        raise harness.Skip("no readelf here")
    settings = build_settings()
    if not is_on(settings, "TORVANE_HARDEN", "ON"):
        raise harness.Skip("built with TORVANE_HARDEN=OFF")
    static = is_on(settings, "TORVANE_STATIC_OPENSSL", "OFF")

    header = readelf("--file-header")
    kind = re.search(r"Type:\s+(\w+)", header).group(1)
    check(kind == ("EXEC" if static else "DYN"), "type %s: %s" % (kind, "expected a fixed address with "
          "the static OpenSSL" if static else "not position-independent"), header)

    segments = readelf("--program-headers")
    check(re.search(r"^\s*GNU_RELRO\s", segments, re.M), "no read-only segment after relocation (RELRO)",
          segments)
    stack = re.search(r"^\s*GNU_STACK\s.*\s(R?W?E?)\s+0x\w+$", segments, re.M)
    check(stack and "E" not in stack.group(1), "the stack is executable", segments)

    dynamic = readelf("--dynamic")
    check(re.search(r"\(FLAGS\).*BIND_NOW", dynamic) or re.search(r"\(FLAGS_1\).*\bNOW\b", dynamic),
          "relocations not bound at start (BIND_NOW)", dynamic)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    if not static:
        check(not [name for name in needed if re.match(r"lib(ssl|crypto)\.", name)],
              "OpenSSL linked, not loaded when TLS is used", needed)

    symbols = readelf("--dyn-syms")
    check(re.search(r"\b__stack_chk_fail\b", symbols), "no stack protector (__stack_chk_fail)")
    checked = sorted(set(re.findall(r"\b(__\w+_chk)\b", symbols)) - {"__stack_chk_fail"})
    if settings.get("CMAKE_BUILD_TYPE", "Release") != "Debug" and not is_on(settings, "TORVANE_SANITIZE", "OFF"):
        check(len(checked) >= 3, "the C library's checked calls missing (_FORTIFY_SOURCE)", checked)

    # Stack-clash probes leave no mark readelf shows: the compiler's flags say it.
    flags = os.path.join(os.path.dirname(harness.torvane_bin()), "CMakeFiles", "torvane.dir", "flags.make")
    if os.path.exists(flags):
        with open(flags) as f:
            text = f.read()
        for flag in ("-fstack-clash-protection", "-fstack-protector-strong"):
            check(flag in text, "%s not given to the compiler" % flag, text)


def stream_until_bytes(process, received, count, what):
    check(harness.wait_until(lambda: received() >= count or process.poll() is not None, 15),
          "%s: nothing streamed in 15 s" % what)
    check(process.poll() is None, "%s: the program ended" % what,
          process.output.text() if process.output else "")


def case_plain_station_maps_no_openssl_and_tls_loads_it():
    folder = harness.temp_dir()
    playlist, _ = tls_stream.playlist_of(folder, 10)

    plain = harness.RecordingServer(reply=b"HTTP/1.0 200 OK\r\n\r\n")
    station = harness.run_torvane(["http://127.0.0.1:%d/live" % plain.port, "secret-pw", playlist])
    stream_until_bytes(station, lambda: sum(len(c.data) for c in plain.connections), 20000, "plain")
    check(openssl_mapped(station.pid) == [], "a plain station mapped OpenSSL", openssl_mapped(station.pid))

    certificates = tls_stream.Certificates(folder)
    server = tls_stream.RecordingTlsServer(certificates, "good")
    secure = harness.run_torvane(["https://localhost:%d/live" % server.port, "secret-pw", playlist,
                                  "--ca-file", certificates.path("ca")])
    stream_until_bytes(secure, lambda: len(server.received), 20000, "TLS")
    if not static_openssl():
        check(openssl_mapped(secure.pid) == ["libcrypto.so.3", "libssl.so.3"],
              "the TLS station did not load the system's OpenSSL", openssl_mapped(secure.pid))
    check(openssl_mapped(station.pid) == [], "the plain station mapped OpenSSL later")


def without_openssl(folder):
    """A command prefix that runs the program with the system's libssl.so.3
    unreadable as a library: an empty file mounted over it, in a mount
    namespace of its own."""
    if static_openssl():
        raise harness.Skip("OpenSSL is linked into this build")
    if os.geteuid() != 0 or not shutil.which("unshare"):
        raise harness.Skip("hiding a library needs root and unshare")
    listed = subprocess.run(["ldconfig", "-p"], stdout=subprocess.PIPE).stdout.decode()
    found = re.search(r"^\s*libssl\.so\.3 \(libc6,x86-64\) => (\S+)$", listed, re.M)
    if not found:
        raise harness.Skip("no libssl.so.3 known to ldconfig")
    library = os.path.realpath(found.group(1))
    empty = os.path.join(folder, "empty")
    open(empty, "w").close()
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", empty, library]
    trial = subprocess.run(prefix + ["true"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if trial.returncode != 0:
        raise harness.Skip("no mount namespace here: " + trial.stdout.decode(errors="replace"))
    return prefix


def case_tls_without_openssl_says_so_and_plain_streams():
    """Without a loadable libssl.so.3 a TLS station ends with the line that
    says so, before any byte of the login; a plain station streams, and is
    told when the port it was given speaks TLS."""
    folder = harness.temp_dir()
    prefix = without_openssl(folder)
    playlist, _ = tls_stream.playlist_of(folder, 10)

    certificates = tls_stream.Certificates(folder)
    server = tls_stream.RecordingTlsServer(certificates, "good")
    rows = [
        # The system's certificates are read only once the library is loaded: at the first login.
        ("at the first login", [], FIRST_LOGIN_FAILED, ""),
        # A CA file is checked with the library at start.
        ("a CA file", ["--ca-file", certificates.path("ca")], 255,
         "CA file %s cannot be checked: " % certificates.path("ca")),
    ]
    for name, options, wanted, before in rows:
        started = time.monotonic()
        status, output = harness.Torvane(["https://localhost:%d/live" % server.port, "secret-pw", playlist,
                                          *options], prefix=prefix).finish(30)
        check(status == wanted, "%s: status %d" % (name, status), output)
        check(re.search("^" + re.escape(before + NOT_LOADED) + r".*\S", output, re.M),
              "%s: no line that says why" % name, output)
        check(time.monotonic() - started < 15, "%s: took %.1f s" % (name, time.monotonic() - started))
        check("Logging in" not in output, "%s: went on to log in" % name, output)
    check(len(server.received) == 0, "application bytes went out", bytes(server.received[:200]))
    check(not [h for h in server.handshakes if h is True], "a handshake completed", server.handshakes)

    # A plain login to a TLS port is told so without OpenSSL: the probe's hello is the program's own.
    status, output = harness.Torvane(["http://127.0.0.1:%d/live" % server.port, "secret-pw", playlist],
                                     prefix=prefix).finish(30)
    told = "Login to 127.0.0.1 port %d failed: the server speaks TLS on this port: use https://" % server.port
    check(status == FIRST_LOGIN_FAILED and told in output, "plain login to a TLS port: status %d" % status, output)

    status, output = harness.Torvane(["--version"], prefix=prefix).finish(10)
    check(status == 0 and NOT_LOADED in output, "--version: status %d" % status, output)

    plain = harness.RecordingServer(reply=b"HTTP/1.0 200 OK\r\n\r\n")
    station = harness.Torvane(["http://127.0.0.1:%d/live" % plain.port, "secret-pw", playlist], prefix=prefix)
    stream_until_bytes(station, lambda: sum(len(c.data) for c in plain.connections), 20000, "plain")


if __name__ == "__main__":
    harness.main()

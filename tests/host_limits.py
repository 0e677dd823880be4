"""The host's limits, met with one clear line and an exit status the service
manager sees: too few descriptors (ulimit -n 4), too little memory
(ulimit -v), a sleep the system refuses (clock_nanosleep failing, through
a shim the case builds and preloads), and a server port that accepts and
never answers.

    python3 tests/host_limits.py <case>
"""

import os
import shutil
import subprocess
import time

import harness
from harness import check

HOST_REFUSED = 244  # the program's -12
FIRST_LOGIN_FAILED = 246
BLOCK_BYTES = 4180  # 250 ms at 128 kbit/s

# clock_nanosleep that always fails, as under a seccomp policy that refuses
# it or a broken time library: the program must not take it for time passed.
SHIM = r"""
#include <errno.h>
#include <time.h>
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* until, struct timespec* left) {
  (void)clock; (void)flags; (void)until; (void)left;
  return EPERM;
}
"""


def under_limit(limit, args):
    """The program with args under the shell's ulimit option limit (-n 4)."""
    command = ["sh", "-c", 'ulimit %s; exec "$@"' % limit, "sh", harness.torvane_bin(), *[str(a) for a in args]]
    program = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    harness.on_cleanup(lambda: program.poll() is None and program.kill())
    output = harness.Output(program.stdout)
    try:
        status = program.wait(20)
    except subprocess.TimeoutExpired:
        program.kill()
        raise AssertionError("still running under ulimit %s:\n%s" % (limit, output.text()))
    output.finished.wait(5)
    return status, output.text()


def playlist_of(seconds):
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "track.mp3"), seconds)
    return harness.write_playlist(os.path.join(folder, "list"), [track])


def case_too_few_descriptors():
    """ulimit -n 4: one line and 244 at once, not a station that never plays
    and tries again for ever."""
    server = harness.RecordingServer()
    status, text = under_limit("-n 4", ["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist_of(2)])
    check(status == HOST_REFUSED, "status %d" % status, text)
    check("Too few file descriptors: the limit is 4 (ulimit -n), and torvane needs at least 16" in text,
          "no line said why", text)
    check(all(c.audio() == b"" for c in server.connections), "audio went out under the limit")


def case_too_little_memory():
    """ulimit -v 16M: too little room for the threads' stacks: one line and
    244, not an abort with a core dump (134)."""
    server = harness.RecordingServer()
    status, text = under_limit("-v 16384", ["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist_of(2)])
    check(status == HOST_REFUSED, "status %d" % status, text)
    check("terminate called" not in text, "an exception went uncaught", text)
    check("ulimit -v" in text, "no line said why", text)


def case_failing_sleep_sends_no_burst():
    """Every sleep fails at once: the program sends no more than its lead
    allows (the first block), says why in one line and ends with 244,
    where it once sent hours of audio in seconds."""
    if shutil.which("cc") is None:
        raise harness.Skip("no C compiler to build the shim")
    folder = harness.temp_dir()
    with open(os.path.join(folder, "shim.c"), "w") as out:
        out.write(SHIM)
    shim = os.path.join(folder, "failing_sleep.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, os.path.join(folder, "shim.c")], check=True)
    server = harness.RecordingServer()
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist_of(60)],
                                  env=dict(os.environ, LD_PRELOAD=shim))
    status, text = program.finish(20)
    sent = sum(c.audio_length() for c in server.connections)
    print("status %d, %d audio bytes sent of 60 s" % (status, sent))
    check(status == HOST_REFUSED, "status %d" % status, text)
    check("The system refuses to let the program sleep (Operation not permitted)" in text, "no line said why", text)
    check(sent <= 2 * BLOCK_BYTES, "%d bytes went out without a sleep" % sent)


def case_server_that_never_answers():
    """A port that accepts the connection and never answers: "no answer
    from the server" within a few seconds, and the first login fails."""
    server = harness.RecordingServer(reply=None)
    started = time.monotonic()
    program = harness.run_torvane(["%s:%d/radio" % (harness.LOOPBACK, server.port), "pw", playlist_of(2)])
    status, text = program.finish(30)
    waited = time.monotonic() - started
    print("gave up after %.1f s" % waited)
    check(status == FIRST_LOGIN_FAILED, "status %d" % status, text)
    check("failed: no answer from the server in 5 s" in text, "no line said the server never answered", text)
    check(waited < 8, "it took %.1f s to say so" % waited)


if __name__ == "__main__":
    harness.main()

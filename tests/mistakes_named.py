"""Mistakes an operator makes in the first minutes, against a real icecast2
(its listen port, its legacy source port and a mount with a user of its
own): each named for what it is, at once, with what to do instead.

    python3 tests/mistakes_named.py <case>
"""

import collections
import os
import time

import harness
from harness import check

REFUSED = 255
FIRST_LOGIN_FAILED = 246
# "At once": well under the 15 s the server's own time-out would take.
AT_ONCE_S = 3.5

# args(icecast, playlist, files): the command line after the program name.
Row = collections.namedtuple("Row", "name args status line")

ROWS = [
    Row("legacy_login_on_the_http_port",
        lambda ice, playlist, files: ["127.0.0.1:%d" % ice.port, ice.password, playlist],
        FIRST_LOGIN_FAILED, "the server speaks HTTP on this port, not the legacy login: give the mount, as "
        "127.0.0.1:{port}/live"),
    Row("slash_forgotten_before_the_mount",
        lambda ice, playlist, files: ["127.0.0.1:%dlive" % ice.port, ice.password, playlist],
        REFUSED, "invalid server address 127.0.0.1:{port}live: the port {port} is followed by \"live\": "
        "a mount goes after a '/', as host:{port}/live"),
    Row("letter_after_the_legacy_port",
        lambda ice, playlist, files: ["127.0.0.1:%dx" % ice.source_port, ice.password, playlist],
        REFUSED, "invalid server address 127.0.0.1:{source_port}x: the port {source_port} is followed by \"x\""),
    Row("letter_after_the_port_with_options",
        lambda ice, playlist, files: ["127.0.0.1:%dx" % ice.source_port, ice.password, playlist, "--name", "N"],
        REFUSED, "invalid server address 127.0.0.1:{source_port}x: the port {source_port} is followed by \"x\""),
    Row("http_login_on_the_legacy_port",
        lambda ice, playlist, files: ["127.0.0.1:%d/test1" % ice.source_port, ice.password, playlist],
        FIRST_LOGIN_FAILED, "the server closed the connection without an answer, as the legacy source port "
        "does: give it as host:port, without a mount"),
    Row("scheme_not_known",
        lambda ice, playlist, files: ["icy://127.0.0.1:%d/t2" % ice.port, ice.password, playlist],
        REFUSED, "the scheme icy:// is not known: write http://, https:// or icecast://"),
    Row("mount_with_its_own_user",
        lambda ice, playlist, files: ["http://127.0.0.1:%d/dj" % ice.port, "dj-password", playlist],
        FIRST_LOGIN_FAILED, "Server says your password is invalid for user source, damn. "
        "(a mount with its own user needs --user or user@)"),
    Row("shell_pattern_of_files",
        lambda ice, playlist, files: ["127.0.0.1:%d/live" % ice.port, ice.password, *files],
        REFUSED, "unexpected argument: {second} (the shell gave the files of a pattern; a playlist names one "
        "audio file per line: make one with `ls *.mp3 > list`, or give the folder)"),
]


def run_row(row):
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, mount_users={"/dj": ("dj", "dj-password")}).start()
    files = [harness.make_mp3(os.path.join(folder, "%02d.mp3" % i), 1) for i in (1, 2, 3)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    started = time.monotonic()
    status, output = harness.run_to_end(row.args(icecast, playlist, files), timeout=30)
    took = time.monotonic() - started
    line = row.line.format(port=icecast.port, source_port=icecast.source_port, second=files[1])
    print("%s: status %d after %.1f s" % (row.name, status, took))
    check(status == row.status, "status %d, expected %d" % (status, row.status), output)
    check(line in output, "no line %r" % line, output)
    check(took < AT_ONCE_S, "said after %.1f s" % took, output)
    check("damn." not in output or "--user" in line, "the password blamed", output)


for _row in ROWS:
    globals()["case_" + _row.name] = (lambda row: lambda: run_row(row))(_row)


def case_icecast_url_as_ffmpeg_writes_it():
    """icecast://host:port/mount logs in to the mount by the HTTP login;
    with source:password@ it says where the password goes."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, http_only=True).start()
    track = harness.make_mp3(os.path.join(folder, "a.mp3"), 3)
    program, source = icecast.stream("/t2", [track], "-l", target="icecast://127.0.0.1:%d/t2" % icecast.port)
    check(source.get("server_type") == "audio/mpeg", "not streaming at /t2", source)
    program.kill()
    program.wait()
    playlist = harness.write_playlist(os.path.join(folder, "again"), [track])
    status, output = harness.run_to_end(
        ["icecast://source:%s@127.0.0.1:%d/t2" % (icecast.password, icecast.port), icecast.password, playlist])
    check(status == REFUSED and "a password does not belong in the URL" in output, "status %d" % status, output)
    check(icecast.password not in output, "the password was printed", output)


if __name__ == "__main__":
    harness.main()

"""Hostile playlist entries: each case puts one between two good tracks. The
program reports what it must, does not block or crash, and both good tracks
reach the server whole, in order, on the one connection.

    python3 tests/robustness_playlist.py <case>
"""

import os
import random

import harness
from harness import check

OPEN_ERROR = "Error opening!"
BAD_HEADER = "bad mpeg header!"
SKIPPED = "Skipped file:"
SEED = 20240601  # the random files are the same on every run


class Row:
    """middle(folder) gives the playlist lines between the good tracks and
    the bytes of them the server must get (None: nothing, or the whole file
    when it holds a sync of a known bitrate: `either` lists the choices).
    messages: text -> exact count; at_least: text -> least count. tracks:
    the count loaded, when not 2 + the middle lines. after: lines behind the
    second good track, never read."""

    def __init__(self, name, middle, messages=None, at_least=None, tracks=None, after=0):
        self.name = name
        self.middle = middle
        self.messages = messages or {}
        self.at_least = at_least or {}
        self.tracks = tracks
        self.after = after


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)
    return path


def missing(folder):
    return [os.path.join(folder, "no-such-file.mp3").encode()], b""


def directory(folder):
    return [folder.encode()], b""


def empty_file(folder):
    return [write(os.path.join(folder, "empty.mp3"), b"").encode()], b""


def fifo_without_writer(folder):
    path = os.path.join(folder, "pipe.mp3")
    os.mkfifo(path)
    return [path.encode()], b""


def character_devices(folder):
    return [b"/dev/zero", b"/dev/urandom", b"/dev/null", b"/dev/full"], b""


def size_unknown_until_read(folder):
    # Regular files whose size says 0: read as that size, they hold nothing.
    return [b"/proc/self/status", b"/proc/cpuinfo"], b""


def random_bytes(folder):
    data = random.Random(SEED).randbytes(2 * 1024 * 1024)
    # Random bytes hold syncs with known bitrates, but no run of frames: nothing goes out.
    return [write(os.path.join(folder, "random.mp3"), data).encode()], b""


def text_file(folder):
    text = "".join("line %d of a text file that is not audio at all\n" % i for i in range(400))
    return [write(os.path.join(folder, "notes.mp3"), text.encode()).encode()], b""


def truncated_mp3(folder):
    path = harness.make_mp3(os.path.join(folder, "whole.mp3"), 1)
    data = harness.read_bytes(path)
    offset, length, _ = harness.mp3_frames(data)[-5]
    cut = data[:offset + length // 2]
    # The frame cut short still counts: the file goes out to its last byte.
    return [write(os.path.join(folder, "cut.mp3"), cut).encode()], cut


def free_format(folder):
    path = harness.make_mp3(os.path.join(folder, "free.mp3"), 1, lame_args=("--freeformat", "-b", "320"))
    # Each frame runs to the next header: the file is audio, sent whole.
    return [path.encode()], harness.read_bytes(path)


def long_line(folder):
    # Read in pieces of 249 characters: 5000 = 20 * 249 + 20, so 21 entries.
    return [b"x" * 5000], b""


def binary_junk(folder):
    generator = random.Random(SEED)
    lines = [b"\x00", b"\x00\x00after a NUL.mp3", b"\xff\xfe\x01\x02\x1b[31m\x7f"]
    for _ in range(5):
        junk = bytes(b for b in generator.randbytes(120) if b not in (0x0A, 0x1A))
        lines.append(junk)
    return lines, b""


def more_lines_than_slots(folder):
    # The second good track is line 4096, the last one read; a third is behind it.
    return [os.path.join(folder, "missing-%d.mp3" % i).encode() for i in range(4094)], b""


ROWS = [
    Row("missing_file", missing, {OPEN_ERROR: 1}),
    Row("directory", directory, {OPEN_ERROR: 1}),
    Row("empty_file", empty_file, {OPEN_ERROR: 0}),
    Row("fifo_without_writer", fifo_without_writer, {OPEN_ERROR: 1}),
    Row("character_devices", character_devices, {OPEN_ERROR: 4}),
    Row("proc_files", size_unknown_until_read, {OPEN_ERROR: 0}),
    Row("random_bytes", random_bytes, {OPEN_ERROR: 0, SKIPPED: 1}),
    Row("text_file", text_file, {OPEN_ERROR: 0, BAD_HEADER: 0}),
    Row("truncated_mp3", truncated_mp3, {OPEN_ERROR: 0, BAD_HEADER: 0}),
    Row("free_format", free_format, {OPEN_ERROR: 0, BAD_HEADER: 0}),
    Row("line_of_5000_characters", long_line, {OPEN_ERROR: 21}, tracks=23),
    Row("nul_bytes_and_binary_junk", binary_junk, {OPEN_ERROR: 8}),
    Row("more_than_4096_lines", more_lines_than_slots, {OPEN_ERROR: 4094}, tracks=4096, after=1),
]


def run_row(row):
    folder = harness.temp_dir()
    first = harness.make_mp3(os.path.join(folder, "first.mp3"), 1)
    second = harness.make_mp3(os.path.join(folder, "second.mp3"), 1)
    never = harness.make_mp3(os.path.join(folder, "never.mp3"), 1)
    middle, sent = row.middle(folder)
    lines = [first.encode()] + middle + [second.encode()] + [never.encode()] * row.after
    playlist = write(os.path.join(folder, "playlist.txt"), b"".join(line + b"\n" for line in lines))

    server = harness.RecordingServer()
    status, output = harness.run_to_end(["%s:%d" % (harness.LOOPBACK, server.port), "secret", playlist],
                                        timeout=60)
    check(status == 0, "status %d" % status, output[-3000:])
    tracks = row.tracks if row.tracks is not None else len(lines)
    check("loaded, %d tracks" % tracks in output, "expected %d tracks" % tracks, output[:500])
    for message, count in row.messages.items():
        found = output.count(message)
        check(found == count, "%r printed %d times, expected %d" % (message, found, count), output[-3000:])
    for message, count in row.at_least.items():
        found = output.count(message)
        check(found >= count, "%r printed %d times, expected %d or more" % (message, found, count))
    check(len(server.connections) == 1, "%d connections, expected 1" % len(server.connections))

    good = harness.read_bytes(first), harness.read_bytes(second)
    audio = server.connections[0].audio()
    if sent is None:
        whole = harness.read_bytes(middle[0].decode())
        choices = [good[0] + good[1], good[0] + whole + good[1]]
        check(audio in choices, "the server got %d bytes: neither the good tracks alone (%d) nor all (%d)"
              % (len(audio), len(choices[0]), len(choices[1])))
    else:
        expected = good[0] + sent + good[1]
        differs = next((i for i, (a, b) in enumerate(zip(audio, expected)) if a != b),
                       min(len(audio), len(expected)))
        check(audio == expected, "the server got %d bytes, expected %d: the good tracks whole, in order; "
              "first difference at byte %d" % (len(audio), len(expected), differs), output[-1500:])


for _row in ROWS:
    globals()["case_" + _row.name] = (lambda row: lambda: run_row(row))(_row)


if __name__ == "__main__":
    harness.main()

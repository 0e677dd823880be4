"""Shared pieces for the end-to-end tests: real MP3 files, a recording server
that plays the part of Icecast's source port, a real Icecast, the program
itself and a tiny runner.

A test file defines functions named case_<name>() and ends with
`harness.main()`; `python3 tests/<file>.py <name>` runs one case and exits
non-zero when it fails (77 when it skips). Whatever a case starts is stopped
by the runner afterwards, pass or fail: register it with `on_cleanup`.

Standard library only.
"""

import base64
import ctypes
import fcntl
import json
import os
import pty
import random
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback
import urllib.request
import xml.etree.ElementTree
import zlib

LOOPBACK = "127.0.0.1"

# What Icecast answers to a good source password on its legacy source port.
ICECAST_OK_REPLY = b"OK2\r\nicy-caps:11\r\n\r\n"


# ---------------------------------------------------------------------------
# The runner


class Skip(Exception):
    """Raised by a case that cannot run here; the runner exits with 77."""


SKIP_STATUS = 77

_cleanups = []


def on_cleanup(action):
    """Runs action() after the current case, last registered first."""
    _cleanups.append(action)
    return action


def run_cleanups():
    """Runs the registered cleanups now (the runner does so after each case)."""
    while _cleanups:
        action = _cleanups.pop()
        try:
            action()
        except Exception:  # one failed cleanup must not keep the others from running
            traceback.print_exc()


_run_cleanups = run_cleanups  # the name the first scripts used


def main():
    """Runs the case named by the first argument from the calling module."""
    module = sys.modules["__main__"]
    cases = sorted(n[len("case_"):] for n in dir(module) if n.startswith("case_"))
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print("usage: %s <case>\ncases: %s" % (sys.argv[0], " ".join(cases)), file=sys.stderr)
        sys.exit(2)
    name = sys.argv[1]
    status = 0
    try:
        getattr(module, "case_" + name)()
        print("PASS", name)
    except Skip as skip:
        print("SKIP", name, skip)
        status = SKIP_STATUS
    except Exception:
        traceback.print_exc()
        print("FAIL", name)
        status = 1
    finally:
        run_cleanups()
    sys.exit(status)


def check(condition, message, *details):
    """assert that survives python -O, with the details printed on failure."""
    if not condition:
        raise AssertionError(message + "".join("\n  " + str(d) for d in details))


def temp_dir(prefix="torvane-"):
    """A fresh folder, removed after the case; world-writable so that
    icecast2, running as its own user, can keep its log and pid there."""
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o777)
    on_cleanup(lambda: shutil.rmtree(path, ignore_errors=True))
    return path


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it is true or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# Icecast applies a new source's statistics one by one: its entry can be
# listed a moment before the keys its login set.
LOGIN_KEYS = ("server_type", "server_name")


def wait_until_listed(source, timeout):
    """Polls source() for a status entry, then up to 2 s more until the entry
    holds LOGIN_KEYS; returns the last entry (None when none came)."""
    entry = wait_until(source, timeout)
    deadline = time.monotonic() + 2
    while entry and not all(key in entry for key in LOGIN_KEYS) and time.monotonic() < deadline:
        time.sleep(0.05)
        entry = source() or entry
    return entry


# ---------------------------------------------------------------------------
# MP3 files

_tone_counter = [0]


def _png(width=64, height=64):
    """A cover-sized RGB picture of noise (so it does not compress away),
    written by hand so nothing else is needed."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    noise = random.Random(width * height)
    rows = b"".join(b"\x00" + bytes(noise.randrange(256) for _ in range(3 * width)) for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def make_mp3(path, seconds, lame_args=("-b", "128"), rate=44100, tag_picture=False, picture_side=64):
    """Writes a real MP3 file of `seconds` of sound: a sweep made by sox,
    different for every file made in this process, encoded by lame with
    lame_args (("-V", "4") for VBR; rate=22050 with ("-b", "64") for MPEG-2).
    With tag_picture, eyeD3 adds an ID3v2 tag with a front-cover picture of
    noise, picture_side pixels square (300: about 270 kB, a tag full of
    false frame syncs). Returns the path."""
    _tone_counter[0] += 1
    low = 150 + 37 * _tone_counter[0] % 400
    high = low + 600 + 53 * _tone_counter[0] % 900
    sox = subprocess.Popen(
        ["sox", "-V1", "-n", "-r", str(rate), "-c", "2", "-b", "16", "-t", "wav", "-",
         "synth", str(seconds), "sine", "%d-%d" % (low, high), "vol", "0.5"],
        stdout=subprocess.PIPE)
    lame = subprocess.run(["lame", "--quiet", *lame_args, "-", path], stdin=sox.stdout,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    sox.stdout.close()
    check(sox.wait() == 0 and lame.returncode == 0, "making %s failed" % path, lame.stderr.decode())
    if tag_picture:
        picture = path + ".cover.png"
        with open(picture, "wb") as out:
            out.write(_png(picture_side, picture_side))
        tagged = subprocess.run(
            ["eyeD3", "--quiet", "--no-color", "--to-v2.4", "-a", "Torvane", "-t", os.path.basename(path),
             "--add-image", picture + ":FRONT_COVER", path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.unlink(picture)
        check(tagged.returncode == 0, "tagging %s failed" % path, tagged.stderr.decode())
    return path


def write_playlist(path, files):
    with open(path, "w") as out:
        out.writelines(f + "\n" for f in files)
    return path


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# MPEG audio frame headers: enough to learn each frame's length and playing time.
_BITRATES = {  # (MPEG-1?, layer) -> kbit/s by index
    (True, 1): (0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448),
    (True, 2): (0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384),
    (True, 3): (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
    (False, 1): (0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256),
    (False, 2): (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160),
}
_BITRATES[(False, 3)] = _BITRATES[(False, 2)]
_RATES = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000), 0: (11025, 12000, 8000)}


def id3v2_length(data, pos=0):
    """The length of an ID3v2 tag at pos (with its footer), or 0."""
    if data[pos:pos + 3] != b"ID3" or len(data) < pos + 10:
        return 0
    size = 0
    for b in data[pos + 6:pos + 10]:
        size = size << 7 | (b & 0x7F)
    return 10 + size + (10 if data[pos + 5] & 0x10 else 0)


def audio_bytes(path):
    """What the HTTP login sends of a file: its bytes without a leading ID3v2
    tag, a trailing ID3v1 tag and an APE tag before it, and without an MP3
    encoder's information frame at its start."""
    data = read_bytes(path)
    start = min(id3v2_length(data), len(data))
    end = len(data)
    if end - start >= 128 and data[end - 128:end - 125] == b"TAG":
        end -= 128
    if end - start >= 32 and data[end - 32:end - 24] == b"APETAGEX":
        size = int.from_bytes(data[end - 20:end - 16], "little")
        flags = int.from_bytes(data[end - 12:end - 8], "little")
        end -= size + (32 if flags & 0x80000000 else 0)
    start += information_frame_length(data, start)
    return data[start:max(start, end)]


def information_frame_length(data, pos):
    """The length of the MP3 frame at pos when it is an encoder's information
    frame (lame's Xing or Info after the side information, Fraunhofer's VBRI
    at byte 36), else 0."""
    frame = frame_at(data, pos)
    if frame is None:
        return 0
    mpeg1 = data[pos + 1] >> 3 & 3 == 3
    layer3 = data[pos + 1] >> 1 & 3 == 1
    mono = data[pos + 3] >> 6 == 3
    crc = 0 if data[pos + 1] & 1 else 2
    side = (17 if mono else 32) if mpeg1 else (9 if mono else 17)
    tag = data[pos + 4 + crc + side:pos + 8 + crc + side]
    if (layer3 and tag in (b"Xing", b"Info")) or data[pos + 36:pos + 40] == b"VBRI":
        return frame[0]
    return 0


def frame_at(data, pos):
    """(length in bytes, playing time in ms, samples per channel, sample
    rate) of the frame whose header is at pos, or None when there is no
    valid header there."""
    if pos + 4 > len(data) or data[pos] != 0xFF or data[pos + 1] & 0xE0 != 0xE0:
        return None
    version = data[pos + 1] >> 3 & 3
    layer = 4 - (data[pos + 1] >> 1 & 3)
    bitrate_index = data[pos + 2] >> 4
    rate_index = data[pos + 2] >> 2 & 3
    if version == 1 or layer == 4 or bitrate_index in (0, 15) or rate_index == 3:
        return None
    mpeg1 = version == 3
    kbps = _BITRATES[(mpeg1, layer)][bitrate_index]
    rate = _RATES[version][rate_index]
    padding = data[pos + 2] >> 1 & 1
    if layer == 1:
        samples, length = 384, (12000 * kbps // rate + padding) * 4
    elif layer == 3 and not mpeg1:
        samples, length = 576, 72000 * kbps // rate + padding
    else:
        samples, length = 1152, 144000 * kbps // rate + padding
    return length, samples * 1000.0 / rate, samples, rate


def mp3_frames(data):
    """The frames of an MP3 file as (offset, length, ms), passing over a
    leading ID3v2 tag and anything between frames that is not a header."""
    frames = []
    pos = id3v2_length(data)
    while pos + 4 <= len(data):
        frame = frame_at(data, pos)
        if frame is None:
            pos += 1
            continue
        frames.append((pos, frame[0], frame[1]))
        pos += frame[0]
    return frames


def playing_ms(data):
    return sum(f[2] for f in mp3_frames(data))


def mpg123_decodes(folder, name, data):
    """(whether mpg123 decodes data, written to folder/name, without a
    complaint; the end of its complaint)."""
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(data)
    decoded = subprocess.run(["mpg123", "-q", "-t", path], capture_output=True)
    return decoded.returncode == 0 and not decoded.stderr, decoded.stderr.decode(errors="replace")[-500:]


def decoded_samples(data):
    """The samples per channel that the frames of data decode to."""
    return sum(frame_at(data, offset)[2] for offset, _, _ in mp3_frames(data))


# ---------------------------------------------------------------------------
# Files from ffmpeg; AAC files

def ffmpeg(*args):
    """Runs ffmpeg quietly, overwriting its output; a failure fails the test."""
    done = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args],
                          capture_output=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
    check(done.returncode == 0, "ffmpeg %s failed" % " ".join(args), done.stderr.decode(errors="replace")[-800:])


def adts_of(path):
    """ffmpeg's own remux of the file's AAC into ADTS frames."""
    out = path + ".adts"
    ffmpeg("-i", path, "-c", "copy", "-f", "adts", out)
    return read_bytes(out)


def adts_frames(data):
    """(offset, length, samples per channel) of each ADTS frame of data, back
    to back from its start, up to the first bad header or cut frame."""
    frames = []
    pos = 0
    while pos + 7 <= len(data) and data[pos] == 0xFF and data[pos + 1] & 0xF6 == 0xF0:
        length = (data[pos + 3] & 3) << 11 | data[pos + 4] << 3 | data[pos + 5] >> 5
        if length < 7 or pos + length > len(data):
            break
        frames.append((pos, length, ((data[pos + 6] & 3) + 1) * 1024))
        pos += length
    return frames


# ---------------------------------------------------------------------------
# Receiving with the kernel's arrival times

_TIMESPEC = struct.Struct("@ll")


def stamp_arrivals(sock):
    """Asks the kernel to note when data reaches sock (see receive_stamped)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_TIMESTAMPNS, 1)
    except (AttributeError, OSError):
        pass


def receive_stamped(sock, size):
    """(bytes, arrival) from one receive; arrival is on the time.monotonic()
    clock and is the kernel's arrival time of the data where the socket has
    stamp_arrivals, so a test thread that runs late does not move it."""
    data, ancillary, _, _ = sock.recvmsg(size, socket.CMSG_SPACE(_TIMESPEC.size))
    now = time.monotonic()
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == getattr(socket, "SO_TIMESTAMPNS", None):
            seconds, nanoseconds = _TIMESPEC.unpack(value[:_TIMESPEC.size])
            late = time.clock_gettime(time.CLOCK_REALTIME) - (seconds + nanoseconds / 1e9)
            if 0 <= late < 60:  # a stamp from a wall clock that was just set is not used
                return data, now - late
    return data, now


# ---------------------------------------------------------------------------
# What happens to the files of a folder

class FolderEvents:
    """inotify on a folder: (mask, name) of what happens to its files."""

    IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x8, 0x80, 0x100

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        check(self.fd >= 0, "no inotify here")
        on_cleanup(lambda: os.close(self.fd))
        mask = self.IN_MODIFY | self.IN_CLOSE_WRITE | self.IN_MOVED_TO | self.IN_CREATE
        check(self.libc.inotify_add_watch(self.fd, folder.encode(), mask) >= 0, "inotify_add_watch")
        self.events = []

    def read(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.events
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode(errors="replace")
                self.events.append((mask, name))
                at += 16 + length

    def written_in_place(self, name):
        """The events on name itself other than a rename over it: a file
        replaced whole (written beside, renamed over) shows none."""
        return [mask for mask, seen in self.read() if seen == name and mask != self.IN_MOVED_TO]

    def renamed_over(self, name):
        return [mask for mask, seen in self.read() if seen == name and mask == self.IN_MOVED_TO]


# ---------------------------------------------------------------------------
# A recording server in place of Icecast's source port


class Connection:
    """One accepted login. data is everything received; chunks are
    (arrival, bytes) per receive, arrival on the time.monotonic() clock. The login's password line and
    header block are split off as they arrive: audio() is what followed."""

    def __init__(self, sock, http=False):
        self.sock = sock
        self.http = http  # an HTTP source login: its head ends at an empty line of CR LF
        self.data = bytearray()
        self.chunks = []
        self.accepted_at = time.monotonic()
        self.closed_at = None  # when the server closed it, or saw it closed
        self.timed_out = False  # closed by the server after silence_timeout
        self.closed = threading.Event()
        self._lock = threading.Lock()
        self._start = None

    def _add(self, chunk, at):
        with self._lock:
            self.chunks.append((at, chunk))
            self.data += chunk

    def password(self):
        """The first line without its LF, or None before it has arrived."""
        end = self.data.find(b"\n")
        return None if end < 0 else bytes(self.data[:end])

    def _audio_start(self):
        """Where the audio begins, once the header block's empty line is in."""
        if self._start is None and self.http:
            end = self.data.find(b"\r\n\r\n")
            if end >= 0:
                self._start = end + 4
        elif self._start is None:
            first = self.data.find(b"\n")
            end = self.data.find(b"\n\n", first + 1) if first >= 0 else -1
            if end >= 0:
                self._start = end + 2
        return self._start

    def audio_length(self):
        start = self._audio_start()
        return 0 if start is None else len(self.data) - start

    def headers(self):
        """The header lines after the password line, or None before the empty line."""
        start = self._audio_start()
        if start is None:
            return None
        first = self.data.find(b"\n")
        return bytes(self.data[first + 1:start - 2]).split(b"\n")

    def audio(self):
        start = self._audio_start()
        return b"" if start is None else bytes(self.data[start:])

    def audio_chunks(self):
        """(time, bytes) of the audio alone: the login's bytes taken off the front."""
        start = self._audio_start()
        if start is None:
            return []
        out, seen = [], 0
        with self._lock:
            for at, chunk in self.chunks:
                if seen + len(chunk) > start:
                    out.append((at, chunk[max(0, start - seen):]))
                seen += len(chunk)
        return out


class RecordingServer:
    """A TCP listener on 127.0.0.1 that answers the source login and records
    everything each connection sends.

    reply           bytes sent back once the password line is in; None: never answer
    drop_after      close each connection once this many audio bytes are in
    reset           when dropping (or refusing), send a reset instead of a clean close
    stop_reading_after  stop reading once this many audio bytes are in (the
                    sender's buffers then fill and its sends block)
    refuse_first    accept and at once close the first K connections, unanswered
    receive_buffer  SO_RCVBUF of accepted sockets (small: stalls show sooner)
    silence_timeout close a connection that sends nothing for this many seconds,
                    as Icecast does a source's (its source-timeout)
    http            the HTTP source login: reply is "HTTP/1.0 200 OK" once the
                    request's first line is in, and the audio follows its head
    stop_listening() / listen_again() close and reopen the port, so that
    connections are refused in between.
    """

    def __init__(self, reply=ICECAST_OK_REPLY, drop_after=None, reset=False,
                 stop_reading_after=None, refuse_first=0, receive_buffer=None, silence_timeout=None, http=False):
        self.http = http
        self.reply = b"HTTP/1.0 200 OK\r\n\r\n" if http and reply is ICECAST_OK_REPLY else reply
        self.drop_after = drop_after
        self.reset = reset
        self.stop_reading_after = stop_reading_after
        self.refuse_first = refuse_first
        self.receive_buffer = receive_buffer
        self.silence_timeout = silence_timeout
        self.connections = []
        self.refused = 0
        self._stopping = False
        self._listener = None
        self.port = None
        self._listen()
        on_cleanup(self.close)

    def _listen(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((LOOPBACK, self.port or 0))
        listener.listen(16)
        self.port = listener.getsockname()[1]
        self._listener = listener
        threading.Thread(target=self._accept_loop, args=(listener,), daemon=True).start()

    def stop_listening(self):
        """Closes the listening socket: connects are refused until listen_again()."""
        listener, self._listener = self._listener, None
        if listener:
            # close() alone leaves the port listening while the accept thread
            # is blocked in accept(); shutdown() stops it and wakes the thread.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()

    def listen_again(self):
        if self._listener is None:
            self._listen()

    def _accept_loop(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            if self._stopping:
                sock.close()
                return
            if self.refused < self.refuse_first:
                self.refused += 1
                self._close(sock, reset=self.reset)
                continue
            if self.receive_buffer:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
            stamp_arrivals(sock)
            connection = Connection(sock, self.http)
            self.connections.append(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    @staticmethod
    def _close(sock, reset):
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def _serve(self, connection):
        sock = connection.sock
        replied = False
        if self.silence_timeout is not None:
            sock.settimeout(self.silence_timeout)
        try:
            while not self._stopping:
                audio = connection.audio_length()
                if self.stop_reading_after is not None and audio >= self.stop_reading_after:
                    # Hold the connection open without reading until the server is closed.
                    while not self._stopping:
                        time.sleep(0.05)
                    break
                want = 65536
                if self.drop_after is not None and connection._audio_start() is not None:
                    want = max(1, min(want, self.drop_after - audio))
                if self.stop_reading_after is not None and connection._audio_start() is not None:
                    want = max(1, min(want, self.stop_reading_after - audio))
                try:
                    chunk, at = receive_stamped(sock, want)
                except socket.timeout:
                    connection.timed_out = True
                    break
                if not chunk:
                    break
                connection._add(chunk, at)
                if not replied and connection.password() is not None:
                    replied = True
                    if self.reply is not None:
                        sock.sendall(self.reply)
                if self.drop_after is not None and connection.audio_length() >= self.drop_after:
                    self._close(sock, self.reset)
                    connection.closed_at = time.monotonic()
                    sock = None
                    break
        except OSError:
            pass
        finally:
            if sock is not None:
                sock.close()
            if connection.closed_at is None:
                connection.closed_at = time.monotonic()
            connection.closed.set()

    def total_bytes(self):
        return sum(len(c.data) for c in self.connections)

    def wait_for_bytes(self, n, timeout=10, connection=None):
        """Waits until n bytes in all (or in connection number `connection`,
        counting from 0) have arrived; returns whether they did."""
        def enough():
            if connection is None:
                return self.total_bytes() >= n
            return len(self.connections) > connection and len(self.connections[connection].data) >= n
        return bool(wait_until(enough, timeout))

    def wait_for_audio(self, n, timeout=10, connection=-1):
        """Waits until the given connection (the latest by default) holds n audio bytes."""
        return bool(wait_until(lambda: self.connections and
                               self.connections[connection].audio_length() >= n, timeout))

    def wait_for_connections(self, k, timeout=10):
        return bool(wait_until(lambda: len(self.connections) >= k, timeout))

    def close(self):
        self._stopping = True
        self.stop_listening()
        for connection in self.connections:
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for connection in self.connections:
            connection.closed.wait(2)


# ---------------------------------------------------------------------------
# A real Icecast


def _port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((LOOPBACK, port))
            return True
        except OSError:
            return False


# Cases side by side pick ports at random; a lock file per port, held until
# the case's process ends, keeps two of them from starting servers on the
# same port between one's check and its server's bind. The C++ tests that
# start icecast2 take the same locks.
PORT_LOCKS = "/tmp/torvane-port-locks"
_held_port_locks = []


def _lock_port(port):
    """Takes the lock of port for this process; False when another holds it."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    try:
        os.chmod(PORT_LOCKS, 0o1777)
    except OSError:
        pass
    handle = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(handle)
        return False
    _held_port_locks.append(handle)
    return True


def free_port_pair():
    """A port P with P+1 also free, below the range of outgoing connections,
    both locked for this process."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        if _lock_port(port):
            if _lock_port(port + 1):
                if _port_free(port) and _port_free(port + 1):
                    return port
                os.close(_held_port_locks.pop())
            os.close(_held_port_locks.pop())
    raise RuntimeError("no free pair of ports")


def _port_answers(port):
    try:
        socket.create_connection((LOOPBACK, port), timeout=0.5).close()
        return True
    except OSError:
        return False


ICECAST_CONFIG = """<icecast>
    <location>loopback</location>
    <admin>root@localhost</admin>
    <hostname>127.0.0.1</hostname>
    <limits>
        <clients>{clients}</clients>
        <sources>{sources}</sources>
        <queue-size>{queue_size}</queue-size>
        <burst-size>{burst_size}</burst-size>
        <client-timeout>30</client-timeout>
        <header-timeout>15</header-timeout>
        <source-timeout>10</source-timeout>
    </limits>
    <authentication>
        <source-password>{password}</source-password>
        <relay-password>{password}</relay-password>
        <admin-user>admin</admin-user>
        <admin-password>{admin_password}</admin-password>
    </authentication>
    <listen-socket>
        <port>{port}</port>
        <bind-address>127.0.0.1</bind-address>
{compat_mount}    </listen-socket>
    <mount type="default">
        <charset>UTF-8</charset>
{metadata_interval}    </mount>
{mounts}{extra}    <fileserve>1</fileserve>
    <paths>
        <basedir>/usr/share/icecast2</basedir>
        <logdir>{folder}</logdir>
        <pidfile>{folder}/icecast.pid</pidfile>
        <webroot>/usr/share/icecast2/web</webroot>
        <adminroot>/usr/share/icecast2/admin</adminroot>
    </paths>
    <logging>
        <accesslog>access.log</accesslog>
        <errorlog>error.log</errorlog>
        <loglevel>3</loglevel>
    </logging>
    <security>
        <chroot>0</chroot>
    </security>
</icecast>
"""


class Icecast:
    """icecast2 with a configuration of its own in folder: port P with the
    stream at /radio and the legacy source login on P+1.

    burst_size is what a listener gets at once on joining; the default is
    large, so that a listener who joins in the first seconds of a source
    receives the stream from the source's first byte that Icecast kept.

    Mind that Icecast 2.4 reads the source's header block with a 4096-byte
    read and drops whatever audio came in that same read: a source that
    sends its first block right behind the header lines loses up to about
    4000 bytes of it. What a listener gets is therefore a contiguous run of
    the source's bytes, not always from the very first one.
    """

    def __init__(self, folder, password=None, burst_size=4 * 1024 * 1024, http_only=False,
                 mount_users=None, metadata_interval=None, clients=20, extra="", sources=2):
        """Every mount takes titles as UTF-8 and gives them to listeners so.
        metadata_interval: the audio bytes between two in-stream titles for
        listeners that ask for them (Icecast's default otherwise).
        http_only: no legacy source port at all, the HTTP source login alone
        (source_port is then None). mount_users: {mount: (user, password)},
        mounts with a source login of their own. extra: more of the
        configuration's top level (a relay block, say)."""
        self.folder = folder
        self.password = password or secrets.token_hex(12)
        self.burst_size = burst_size
        self.http_only = http_only
        self.mount_users = mount_users or {}
        self.metadata_interval = metadata_interval
        self.clients = clients
        self.sources = sources
        self.extra = extra
        self.admin_password = secrets.token_hex(12)
        self.port = None
        self.config = os.path.join(folder, "icecast.xml")
        self.process = None
        on_cleanup(self.stop)

    @property
    def source_port(self):
        return None if self.http_only else self.port + 1

    @property
    def url(self):
        return self.mount_url("/radio")

    def mount_url(self, mount):
        return "http://%s:%d%s" % (LOOPBACK, self.port, mount)

    def http_target(self, mount):
        """The program's first argument for the HTTP login to mount."""
        return "%s:%d%s" % (LOOPBACK, self.port, mount)

    def _write_config(self):
        with open(self.config, "w") as out:
            out.write(ICECAST_CONFIG.format(
                port=self.port, password=self.password, admin_password=self.admin_password,
                folder=self.folder, burst_size=self.burst_size, clients=self.clients, extra=self.extra,
                sources=self.sources,
                queue_size=max(524288, 2 * self.burst_size),
                compat_mount="" if self.http_only else "        <shoutcast-mount>/radio</shoutcast-mount>\n",
                metadata_interval="" if self.metadata_interval is None else
                "        <mp3-metadata-interval>%d</mp3-metadata-interval>\n" % self.metadata_interval,
                mounts="".join(
                    "    <mount type=\"normal\"><mount-name>%s</mount-name><username>%s</username>"
                    "<password>%s</password></mount>\n" % (mount, user, password)
                    for mount, (user, password) in self.mount_users.items())))
        os.chmod(self.config, 0o644)

    def _command(self):
        command = ["icecast2", "-c", self.config]
        if os.geteuid() == 0:
            command = ["runuser", "-u", "icecast2", "--"] + command
        return command

    def start(self, timeout=10):
        """Starts icecast2 and waits until both ports answer. The first start
        picks free ports, and picks again if another process takes them
        meanwhile; later starts keep the ports."""
        keep_port = self.port is not None
        errors = ""
        for _ in range(1 if keep_port else 5):
            if not keep_port:
                self.port = free_port_pair()
            self._write_config()
            self.process = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_until(lambda: self.process.poll() is not None or
                       (_port_answers(self.port) and
                        (self.http_only or _port_answers(self.source_port))), timeout)
            if self.process.poll() is None:
                return self
            errors = self.process.stderr.read().decode(errors="replace") + self.error_log()
            self.stop()
        raise RuntimeError("icecast2 did not start on port %d: %s" % (self.port, errors))

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        self.process = None

    def restart(self, pause=0):
        """Stops icecast2 and, after pause seconds, starts it again on the same ports."""
        self.stop()
        time.sleep(pause)
        wait_until(lambda: _port_free(self.port) and (self.http_only or _port_free(self.source_port)), 5)
        self.start()

    def error_log(self):
        try:
            with open(os.path.join(self.folder, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def status(self):
        """The parsed /status-json.xsl: its "icestats" object."""
        with urllib.request.urlopen("http://%s:%d/status-json.xsl" % (LOOPBACK, self.port), timeout=5) as r:
            return json.loads(r.read().decode("utf-8", errors="replace"))["icestats"]

    def admin_stats(self):
        """The root element of /admin/stats, Icecast's full statistics in XML."""
        request = urllib.request.Request(
            "http://%s:%d/admin/stats" % (LOOPBACK, self.port),
            headers={"Authorization": "Basic " + base64.b64encode(
                ("admin:" + self.admin_password).encode()).decode()})
        with urllib.request.urlopen(request, timeout=5) as r:
            return xml.etree.ElementTree.fromstring(r.read())

    def source(self, mount="/radio"):
        """The status entry of the source at mount as a dict, or None when
        it is not there. Icecast 2.4.4's status-json.xsl turns out malformed
        after a refused source login; the admin statistics stand in then."""
        try:
            sources = self.status().get("source")
        except ValueError:
            for element in self.admin_stats().iter("source"):
                if element.get("mount") == mount:
                    return {child.tag: int(child.text) if (child.text or "").isdigit() else child.text
                            for child in element}
            return None
        if isinstance(sources, dict):
            sources = [sources]
        for entry in sources or []:
            if entry.get("listenurl", "").endswith(mount):
                return entry
        return None

    def wait_for_source(self, timeout=10, mount="/radio"):
        return wait_until_listed(lambda: self._try(lambda: self.source(mount)), timeout)

    def stream(self, mount, files, *options, password=None, target=None):
        """The program streaming files (a playlist in this server's folder) to
        mount, by the HTTP login unless target says otherwise; waits until the
        mount is listed. Returns (the program, the mount's status entry)."""
        playlist = write_playlist(os.path.join(self.folder, "list" + mount.replace("/", "_")), files)
        program = run_torvane([target or self.http_target(mount), password or self.password, playlist, *options])
        source = self.wait_for_source(10, mount)
        check(source, "no source at %s" % mount, program.output.text(), self.error_log()[-2000:])
        return program, source

    def titles_shown(self, program, mount="/radio"):
        """The titles the status page showed for mount, in order, polled
        until program ends."""
        shown = []
        while program.poll() is None:
            entry = self._try(lambda: self.source(mount))
            if entry and entry.get("title") and (not shown or shown[-1] != entry["title"]):
                shown.append(entry["title"])
            time.sleep(0.1)
        return shown

    @staticmethod
    def _try(query):
        try:
            return query()
        except (OSError, ValueError):
            return None

    def listen(self, seconds):
        """What curl, as a listener of the stream, receives in `seconds`."""
        result = subprocess.run(["curl", "-s", "--max-time", str(seconds), self.url],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return result.stdout

    def curl_listener(self, path, mount="/radio"):
        """A curl listener started now, writing the stream to path until it is stopped."""
        process = subprocess.Popen(["curl", "-s", "-o", path, self.mount_url(mount)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        on_cleanup(lambda: _stop_process(process))
        return process

    def listener(self, mount="/radio", timeout=10):
        """A socket listener started now, with arrival times: see Listener."""
        return Listener(LOOPBACK, self.port, mount, timeout=timeout)


# Icecast 2.4 drops the last part-filled buffer of a source that ends: a
# listener from the start hears what the program sent from its first byte,
# short by at most this much at the end.
ICECAST_END_LOSS = 4096


def most_at_once(chunks, start, window=0.1):
    """The most bytes of (arrival, bytes) chunks arriving within any
    `window` seconds from start on: how large a burst was."""
    inside = [(at, len(c)) for at, c in chunks if at >= start]
    most, low, total = 0, 0, 0
    for at, size in inside:
        total += size
        while inside[low][0] < at - window:
            total -= inside[low][1]
            low += 1
        most = max(most, total)
    return most


def check_heard(heard, sent, sent_is="the audio sent"):
    """heard, by a listener from the source's start, is sent from its first
    byte, unchanged, short by at most ICECAST_END_LOSS at the end."""
    check(heard[:4096] == sent[:4096], "the listener's bytes do not start the stream",
          "found at %d; heard %d of %d bytes" % (sent.find(heard[:4096]), len(heard), len(sent)))
    check(heard == sent[:len(heard)], "the bytes heard are not %s" % sent_is)
    check(len(sent) - len(heard) <= ICECAST_END_LOSS, "the end was not heard",
          "heard %d of %d bytes" % (len(heard), len(sent)))


class Listener:
    """An HTTP listener of a stream in a thread. body is the stream as
    received (without the HTTP head); chunks are (arrival, bytes), arrival
    on the time.monotonic() clock."""

    def __init__(self, host, port, path, timeout=10, headers=""):
        """timeout: how long a silent stream is waited for before the listener
        gives up; headers: more request header lines, each ending in CR LF."""
        self.body = bytearray()
        self.chunks = []
        self.status_line = None
        self.started_at = time.monotonic()
        self._stop = False
        self._sock = socket.create_connection((host, port), timeout=timeout)
        stamp_arrivals(self._sock)
        self._sock.sendall(("GET %s HTTP/1.0\r\nHost: %s:%d\r\nUser-Agent: torvane-test\r\n%s\r\n"
                            % (path, host, port, headers)).encode())
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        on_cleanup(self.stop)

    def _run(self):
        head = bytearray()
        try:
            while not self._stop:
                chunk, now = receive_stamped(self._sock, 65536)
                if not chunk:
                    break
                if self.status_line is None:
                    head += chunk
                    end = head.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    self.status_line = bytes(head[:head.find(b"\r\n")])
                    chunk = bytes(head[end + 4:])
                    if not chunk:
                        continue
                self.chunks.append((now, chunk))
                self.body += chunk
        except OSError:
            pass

    def stop(self):
        self._stop = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(5)
        self._sock.close()
        return bytes(self.body)


class IcyListener(Listener):
    """A listener that asks for in-stream titles: audio is the stream without
    them; titles are (audio offset, arrival, title) for each title block;
    metaint is the interval the server announced."""

    def __init__(self, port, path):
        self.audio = bytearray()
        self.arrivals = []  # (audio offset after the piece, arrival)
        self.titles = []
        self.metaint = None
        super().__init__(LOOPBACK, port, path, headers="Icy-MetaData: 1\r\n")

    def _run(self):
        buffered, interval = bytearray(), None
        try:
            while not self._stop:
                chunk, at = receive_stamped(self._sock, 65536)
                if not chunk:
                    return
                buffered += chunk
                if interval is None:
                    end = buffered.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    found = re.search(rb"icy-metaint:\s*(\d+)", bytes(buffered[:end]), re.I)
                    check(found, "no icy-metaint in the reply", bytes(buffered[:end]))
                    interval, buffered, left = int(found.group(1)), buffered[end + 4:], int(found.group(1))
                    self.metaint = interval
                while buffered:
                    if left > 0:
                        piece = buffered[:left]
                        self.audio += piece
                        del buffered[:len(piece)]
                        left -= len(piece)
                        self.arrivals.append((len(self.audio), at))
                        continue
                    size = 1 + buffered[0] * 16
                    if len(buffered) < size:
                        break
                    block = bytes(buffered[1:size]).rstrip(b"\0")
                    del buffered[:size]
                    left = interval
                    title = re.match(rb"StreamTitle='(.*)';(StreamUrl='.*';)?$", block, re.S)
                    if title:
                        self.titles.append((len(self.audio), at, title.group(1).decode("utf-8", "replace")))
        except OSError:
            pass

    def arrival_of(self, offset):
        """When the audio byte at offset arrived."""
        return next((at for end, at in self.arrivals if end > offset), None)

    def first_block_with(self, title):
        return next(((offset, at) for offset, at, t in self.titles if t == title), None)

    def distinct_titles(self):
        seen = []
        for _, _, title in self.titles:
            if title and (not seen or seen[-1] != title):  # empty before the first title is set
                seen.append(title)
        return seen

    def stop(self):
        super().stop()
        return bytes(self.audio)


def _stop_process(process, timeout=5):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ---------------------------------------------------------------------------
# The program


def threads_cpu_seconds(pid):
    """CPU seconds of all a running process's threads, from the scheduler's
    nanosecond counts (clock ticks are too coarse for processes this idle)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def smaps_rollup(pid):
    """/proc/PID/smaps_rollup's fields in kB (Rss, Pss, Private_Clean,
    Private_Dirty...); empty once the process has ended."""
    fields = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":"):
                    fields[parts[0][:-1]] = int(parts[1])
    except (OSError, ValueError):
        return {}
    return fields


def torvane_bin():
    path = os.environ.get("TORVANE_BIN")
    if not path:
        raise RuntimeError("TORVANE_BIN is not set: run the tests through ctest")
    return path


class Output:
    """Drains a process's output in a thread, so the process never blocks
    on a full pipe, and keeps it for inspection."""

    def __init__(self, stream):
        self._stream = stream
        self._data = bytearray()
        self._lock = threading.Lock()
        self.finished = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                chunk = os.read(self._stream.fileno(), 65536)
                if not chunk:
                    break
                with self._lock:
                    self._data += chunk
        finally:
            self.finished.set()

    def raw(self):
        with self._lock:
            return bytes(self._data)

    def raw_text(self):
        """Everything printed, blanking included, bytes as latin-1 characters."""
        return self.raw().decode("latin-1")

    def text(self):
        """The output as text with the status-line blanking taken out."""
        return strip_status(self.raw_text())

    def wait_for(self, needle, timeout=10, count=1):
        """Waits until needle (text or compiled regex) appears count times
        in text(); returns whether it did."""
        def seen():
            text = self.text()
            found = len(needle.findall(text)) if hasattr(needle, "findall") else text.count(needle)
            return found >= count
        return bool(wait_until(seen, timeout))


BLANK_STATUS = "\r" + " " * 78 + "\r"
STATUS_LINE = re.compile(r"MPEG (\S+) Layer (\d) \((\d+) kbit/s\), Position (\d+) \((\d+) %\), Blocksize (\d+)")


def strip_status(text):
    """Takes out the CR, 78 spaces, CR that blank the status line."""
    return text.replace(BLANK_STATUS, "")


def _segments(raw):
    """The pieces between blankings: each begins with a status line or a new line."""
    return raw.split(BLANK_STATUS)


def status_lines(raw):
    """The status lines shown, in order, as tuples (version, layer, kbps,
    position, percent, blocksize), numbers as ints. raw is the output with
    its blanking (Output.raw_text())."""
    found = []
    for piece in _segments(raw):
        match = STATUS_LINE.match(piece)
        if match:
            v, *numbers = match.groups()
            found.append((v, *map(int, numbers)))
    return found


def plain_lines(raw):
    """The output's lines with the blanking and the status lines taken out:
    what a log of the program keeps. raw as for status_lines."""
    text = "".join(STATUS_LINE.sub("", piece, count=1) if STATUS_LINE.match(piece) else piece
                   for piece in _segments(raw))
    return [line for line in text.split("\n") if line]


def tracks_after(output, marker, occurrence):
    """The files of the tracks started after the occurrence-th output line
    equal to marker (counting from 1), in order. output is an Output."""
    seen, tracks = 0, []
    for line in plain_lines(output.raw_text()):
        if line == marker:
            seen += 1
        elif seen >= occurrence and " - Playing file: " in line:
            tracks.append(line.split(" - Playing file: ", 1)[1])
    return tracks


class Torvane(subprocess.Popen):
    """The program as a child process; output collects what it prints."""

    def __init__(self, args, prefix=(), **popen_kw):
        """prefix: a command that runs the program (ip netns exec NS, valgrind ...)."""
        popen_kw.setdefault("stdin", subprocess.DEVNULL)
        popen_kw.setdefault("stdout", subprocess.PIPE)
        popen_kw.setdefault("stderr", subprocess.STDOUT)
        super().__init__([*prefix, torvane_bin(), *[str(a) for a in args]], **popen_kw)
        self.output = Output(self.stdout) if popen_kw["stdout"] == subprocess.PIPE else None
        on_cleanup(lambda: _stop_process(self))

    def finish(self, timeout=30):
        """Waits for the exit; returns (status as a shell sees it, output
        text without the blanking; self.output.raw_text() has it all).
        Raises when the program is still running after timeout seconds."""
        try:
            self.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            self.wait()
            raise AssertionError("torvane still running after %ss; output:\n%s"
                                 % (timeout, self.output.text() if self.output else ""))
        if self.output:
            self.output.finished.wait(5)
        return self.returncode, self.output.text() if self.output else ""


class Terminal:
    """The program on a real pseudo-terminal that is its controlling
    terminal, as a user runs it; a thread keeps reading the master side into
    output. stdin is "terminal" or "null" (/dev/null); stdout is None for the
    terminal, or a descriptor of the test's own (a pipe's write end)."""

    def __init__(self, args, stdin="terminal", stdout=None):
        master, slave = pty.openpty()
        self.slave_mode = termios.tcgetattr(slave)
        self.master, self.slave = master, slave
        self.output = bytearray()
        self._lock = threading.Lock()
        self._stop = False
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(master)
                # As a shell leaves them (Python ignores these two for itself).
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(slave if stdin == "terminal" else null, 0)
                os.dup2(slave if stdout is None else stdout, 1)
                os.dup2(slave, 2)
                os.execv(torvane_bin(), [torvane_bin(), *[str(a) for a in args]])
            finally:
                os._exit(127)
        self.status = None
        on_cleanup(self._end)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return
                with self._lock:
                    self.output += chunk

    def _end(self):
        self._stop = True
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        self._thread.join(2)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def text(self):
        """Everything the terminal showed so far, bytes as latin-1 characters."""
        with self._lock:
            return bytes(self.output).decode("latin-1")

    def read_until(self, needle, timeout):
        """Waits until needle (bytes) has been shown; returns whether it was."""
        return bool(wait_until(lambda: needle in self.output, timeout, 0.01))

    def mode(self):
        return termios.tcgetattr(self.slave)

    def type(self, keys):
        os.write(self.master, keys)

    def wait(self, timeout):
        """Waits for the exit; returns the wait status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = status
                time.sleep(0.1)  # what it printed last is read
                return status
            time.sleep(0.02)
        raise AssertionError("still running after %s s" % timeout)


def run_torvane(args, **popen_kw):
    """Starts the program with args (host:port, password, playlist, options)."""
    return Torvane(args, **popen_kw)


def run_to_end(args, timeout=30, **popen_kw):
    """Runs the program to its exit: (status, output text)."""
    return run_torvane(args, **popen_kw).finish(timeout)

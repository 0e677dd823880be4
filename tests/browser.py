"""A real browser as a listener: Debian's chromium, headless, playing a
stream in an <audio> element of a page served on loopback, watched through
the DevTools protocol (a WebSocket spoken by hand here, standard library
only).

    result = browser.listen(url, seconds)

plays url for `seconds` and returns what the element did: how far its
currentTime got, the longest wall-clock spell in which it did not move, the
media events of note (error, ended, stalled, waiting, emptied) with their
times, and chromium's log lines about the media pipeline ("Unsupported
midstream configuration change", "consecutive audio buffer decoding
failures"...). A case raises harness.Skip when chromium is missing.

The element starts once enough is buffered, so its currentTime trails the
wall clock by the time the browser waits before playing (about a second);
a stream that stops leaves currentTime where it stopped."""

import base64
import http.server
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.request

import harness

# What chromium's log says about the media pipeline: lines holding one of these are kept.
MEDIA_LOG = re.compile(r"midstream|decod|demux|MEDIA_ERR|PIPELINE|audio_renderer|media", re.I)
# Chromium's own words when a stream's format changes under it, and when its decoder gives up.
MIDSTREAM_CHANGE = "Unsupported midstream configuration change"
DECODING_FAILURES = "consecutive audio buffer decoding failures"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>listener</title></head><body>
<audio id="player" preload="auto" autoplay></audio>
<script>
var player = document.getElementById("player");
var events = [];
var levels = [];
var started = performance.now();
function now() { return (performance.now() - started) / 1000; }
["error", "ended", "stalled", "waiting", "emptied", "abort", "playing", "pause", "suspend"].forEach(
  function (name) {
    player.addEventListener(name, function () {
      var entry = {name: name, at: now(), time: player.currentTime};
      if (name === "error" && player.error) {
        entry.code = player.error.code;
        entry.message = player.error.message;
      }
      events.push(entry);
    });
  });
var hear = %(hear)s;
if (hear) {
  // What the element plays goes through an analyser: its level every 100 ms
  // tells sound from silence (a decoder that gives up may still move the clock).
  player.crossOrigin = "anonymous";
  var context = new AudioContext();
  var analyser = context.createAnalyser();
  analyser.fftSize = 2048;
  context.createMediaElementSource(player).connect(analyser);
  analyser.connect(context.destination);
  var samples = new Float32Array(analyser.fftSize);
  setInterval(function () {
    analyser.getFloatTimeDomainData(samples);
    var sum = 0;
    for (var i = 0; i < samples.length; ++i) sum += samples[i] * samples[i];
    levels.push([now(), player.currentTime, Math.sqrt(sum / samples.length)]);
  }, 100);
}
function report() {
  var taken = levels;
  levels = [];
  return JSON.stringify({time: player.currentTime, paused: player.paused, ended: player.ended,
                         ready: player.readyState, network: player.networkState,
                         context: hear ? context.state : null,
                         error: player.error ? {code: player.error.code, message: player.error.message} : null,
                         events: events, levels: taken});
}
player.src = %(url)s;
player.play().catch(function (e) { events.push({name: "play-refused", at: 0, time: 0, message: String(e)}); });
</script></body></html>
"""


def chromium_path():
    """chromium on PATH, or None."""
    return shutil.which("chromium") or shutil.which("chromium-browser")


def chromium_version():
    path = chromium_path()
    if not path:
        return None
    done = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30)
    found = re.search(r"Chromium [0-9.]+", done.stdout)
    return found.group(0) if found else done.stdout.strip()


class Result:
    """What the browser's element did while it played the stream."""

    def __init__(self):
        self.played = 0.0          # the element's currentTime at the end, in seconds
        self.longest_still = 0.0   # the longest wall-clock spell without currentTime rising, once started
        self.events = []           # the page's media events: dicts of name, at (s), time (currentTime)
        self.error = None          # the element's MediaError at the end: {code, message}, or None
        self.ended = False
        self.log = []              # chromium's log lines about media
        self.full_log = []         # all of chromium's log
        self.samples = []          # (wall seconds since start, currentTime) every poll
        # With hear: (wall seconds, currentTime, RMS level) every 100 ms of
        # what the element plays, and from them:
        self.levels = []
        self.sounding = 0.0        # the seconds of the element's time that played sound
        self.longest_silence = 0.0  # the longest spell of silence once the sound began

    def named(self, *names):
        return [e for e in self.events if e["name"] in names]

    def stopped_by(self):
        """Why the element stopped, in a few words, or None when it played on."""
        if self.error:
            return "error %s: %s" % (self.error.get("code"), self.error.get("message"))
        if self.ended:
            return "ended"
        return None

    def log_says(self, text):
        """The log lines and error messages that hold text."""
        said = [line for line in self.log if text in line]
        return said + [e["message"] for e in self.named("error") if text in e.get("message", "")]

    def __str__(self):
        lines = ["played %.2f s, longest still %.2f s, stopped by %s" %
                 (self.played, self.longest_still, self.stopped_by())]
        if self.levels:
            lines.append("sound for %.2f s, longest silence %.2f s" % (self.sounding, self.longest_silence))
        lines += ["event %s at %.2f s (currentTime %.2f)%s" %
                  (e["name"], e["at"], e["time"], " " + e.get("message", "") if e.get("message") else "")
                  for e in self.events if e["name"] not in ("suspend", "playing")]
        lines += ["log: " + line for line in self.log[-20:]]
        return "\n  ".join(lines)


def _serve_page(url, hear):
    """An HTTP server on loopback whose / is the page that plays url; returns its address."""
    body = (PAGE % {"url": json.dumps(url), "hear": "true" if hear else "false"}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((harness.LOOPBACK, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop():
        server.shutdown()
        server.server_close()
    harness.on_cleanup(stop)
    return "http://%s:%d/" % (harness.LOOPBACK, server.server_address[1])


class _DevTools:
    """A WebSocket client of one DevTools target, enough for Runtime.evaluate."""

    def __init__(self, ws_url, timeout=10):
        found = re.match(r"ws://([^/:]+):(\d+)(/.*)", ws_url)
        self.sock = socket.create_connection((found.group(1), int(found.group(2))), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (found.group(3), found.group(1), found.group(2), key)).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("DevTools closed the connection during the handshake")
            reply += chunk
        head, self.pending = reply.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise OSError("DevTools refused the WebSocket: %r" % head[:200])
        self.next_id = 0
        self.events = []  # the notifications that came: (method, params)

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("DevTools closed the connection")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            head = struct.pack("!BB", 0x81, 0x80 | length)
        elif length < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, length)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, length)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _message(self):
        """The next whole text message (fragments joined; pings answered)."""
        parts = b""
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read(8))[0]
            mask = self._read(4) if second & 0x80 else None
            payload = self._read(length)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 0x8:
                raise OSError("DevTools closed the WebSocket")
            if opcode == 0x9:  # ping: answered by a pong is polite, not needed by chromium
                continue
            if opcode in (0x0, 0x1, 0x2):
                parts += payload
                if first & 0x80:
                    return parts.decode(errors="replace")

    def call(self, method, **params):
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self._message())
            if "method" in message:
                self.events.append((message["method"], message.get("params", {})))
            elif message.get("id") == self.next_id:
                if "error" in message:
                    raise OSError("DevTools %s: %s" % (method, message["error"]))
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    def close(self):
        self.sock.close()


def _start_chromium(folder):
    path = chromium_path()
    if not path:
        raise harness.Skip("chromium is not installed (scripts/install-deps installs it)")
    profile = os.path.join(folder, "profile")
    os.mkdir(profile)
    command = [path, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--autoplay-policy=no-user-gesture-required",
               "--enable-logging=stderr", "--v=0", "--remote-debugging-address=" + harness.LOOPBACK,
               "--remote-debugging-port=0"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # chromium refuses to run as root with its sandbox
    command.append("about:blank")
    # Its own process group: the browser's helpers (renderer, zygote, audio
    # service) go with it at the end.
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True)
    log = []
    devtools_at = []
    told = threading.Event()

    def read_log():
        for raw in process.stderr:
            line = raw.decode(errors="replace").rstrip()
            found = re.search(r"DevTools listening on (ws://\S+)", line)
            if found:
                devtools_at.append(found.group(1))
                told.set()
            log.append(line)
        told.set()
    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()

    def stop():
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            except ProcessLookupError:
                pass
        try:
            os.killpg(process.pid, signal.SIGKILL)  # helpers that outlived the browser
        except (ProcessLookupError, PermissionError):
            pass
        reader.join(5)
    harness.on_cleanup(stop)
    told.wait(60)
    harness.check(devtools_at, "chromium did not open its DevTools port", *log[-20:])
    return process, log, devtools_at[0], stop


def _page_target(browser_ws, timeout=30):
    """The WebSocket address of the browser's one tab."""
    port = re.match(r"ws://[^/]+:(\d+)/", browser_ws).group(1)
    listing = "http://%s:%s/json/list" % (harness.LOOPBACK, port)

    def find():
        try:
            with urllib.request.urlopen(listing, timeout=5) as reply:
                targets = json.loads(reply.read())
        except (OSError, ValueError):
            return None
        for target in targets:
            if target.get("type") == "page":
                return target.get("webSocketDebuggerUrl")
        return None
    found = harness.wait_until(find, timeout, 0.2)
    harness.check(found, "chromium shows no tab")
    return found


# Below this RMS level (about -60 dBFS) the output counts as silence.
SILENCE = 0.001

# The Icecast configuration line (at its top level) that lets a page of
# another origin read the stream's samples, as Icecast's own default
# configuration has it: listen(hear=True) needs it.
CROSS_ORIGIN_HEADERS = ('    <http-headers><header name="Access-Control-Allow-Origin" value="*" />'
                        '</http-headers>\n')


def _silences(result):
    """Sets result.sounding and result.longest_silence from result.levels.
    Sound is counted in the element's own time (the rise of currentTime from
    one level to the next, where the level is sound), so that a page whose
    timer runs late on a loaded machine counts no less."""
    silent_since = None
    begun = False
    previous_time = None
    for at, media_time, level in result.levels:
        if level >= SILENCE:
            if previous_time is not None and media_time > previous_time:
                result.sounding += min(media_time - previous_time, 1.0)
            if silent_since is not None:
                result.longest_silence = max(result.longest_silence, at - silent_since)
            silent_since = None
            begun = True
        elif begun and silent_since is None:
            silent_since = at
        previous_time = media_time
    if silent_since is not None:
        result.longest_silence = max(result.longest_silence, result.levels[-1][0] - silent_since)


def listen(url, seconds, poll=0.5, hear=False, until_played=None):
    """Plays url in chromium's <audio> element for `seconds`, or until it
    ends or fails, or until its currentTime reaches until_played, and
    returns a Result. The time counts from the page being
    shown; chromium is stopped before this returns (and by the case's
    cleanup if this fails). With
    hear, the page also measures the level of what the element plays: the
    server must then let other origins read the stream (see
    CROSS_ORIGIN_HEADERS)."""
    folder = harness.temp_dir("torvane-browser-")
    page_url = _serve_page(url, hear)
    process, log, browser_ws, stop = _start_chromium(folder)
    devtools = _DevTools(_page_target(browser_ws))
    harness.on_cleanup(devtools.close)
    # The media log (what chrome://media-internals shows) comes as the Media
    # domain's events, for players made after it is enabled: the page is
    # shown only then.
    devtools.call("Media.enable")
    devtools.call("Page.navigate", url=page_url)
    result = Result()
    started = time.monotonic()
    state = None
    last_time, last_rise = None, None
    while True:
        now = time.monotonic()
        try:
            text = devtools.evaluate("typeof report === 'function' ? report() : null")
        except OSError:
            break
        if text:
            state = json.loads(text)
            result.levels += state["levels"]
            t = float(state["time"] or 0)
            result.samples.append((now - started, t))
            if t > 0 and (last_time is None or t > last_time):
                if last_rise is not None:
                    result.longest_still = max(result.longest_still, now - last_rise - poll)
                last_time, last_rise = t, now
        if now - started >= seconds:
            break
        if state and (state["ended"] or state["error"]):
            # The media log's last messages come a moment after the element's event.
            time.sleep(1)
            try:
                devtools.evaluate("1")
            except OSError:
                pass
            break
        if until_played is not None and state and float(state["time"] or 0) >= until_played:
            break
        time.sleep(max(0.0, min(poll, started + seconds - time.monotonic())))
    if last_rise is not None:
        result.longest_still = max(result.longest_still, time.monotonic() - last_rise - poll)
    result.longest_still = max(0.0, result.longest_still)
    devtools.close()
    stop()
    if state:
        result.played = float(state["time"] or 0)
        result.events = state["events"]
        result.error = state["error"]
        result.ended = bool(state["ended"])
    _silences(result)
    result.full_log = list(log)
    result.log = [line for line in result.full_log if MEDIA_LOG.search(line)]
    for method, params in devtools.events:
        if method == "Media.playerMessagesLogged":
            result.log += ["%s: %s" % (m.get("level"), m.get("message")) for m in params.get("messages", [])]
        elif method == "Media.playerErrorsRaised":
            result.log += ["error: %s %s" % (e.get("errorType"), e.get("code")) for e in params.get("errors", [])]
    return result

"""One station, several outputs: two real icecast2 servers (and a mount of
each), their listeners, one server stopped and started again while the
other's listener hears on, titles and metrics per output.

    python3 tests/outputs.py <case>
"""

import os
import re
import subprocess
import threading
import time

import harness
from harness import check

BYTES_PER_SECOND = 16000  # 128 kbit/s


def tagged(folder, names, seconds):
    files = []
    for name in names:
        path = harness.make_mp3(os.path.join(folder, name + ".mp3"), seconds)
        done = subprocess.run(["eyeD3", "--quiet", "--no-color", "-a", "Band", "-t", name, path],
                              capture_output=True)
        check(done.returncode == 0, "tagging failed", done.stderr.decode(errors="replace"))
        files.append(path)
    return files


def stream_bytes(files):
    return b"".join(harness.audio_bytes(path) for path in files)


def password_file(folder, word, name="password"):
    """A password file as a station keeps it: its owner's alone."""
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write(word + "\n")
    os.chmod(path, 0o600)
    return path


def two_servers():
    return [harness.Icecast(harness.temp_dir(), http_only=True).start() for _ in range(2)]


def write_config(folder, playlist, outputs, top=""):
    """A config file with the playlist at the top and one section per
    output: (name, icecast, mount, extra lines); an output's password is its
    server's unless extra holds "password: WORD"."""
    lines = ["playlist = %s" % playlist, top]
    for name, icecast, mount, extra in outputs:
        word = icecast.password
        for line in extra:
            if line.startswith("password: "):
                word = line[len("password: "):]
        extra = [line for line in extra if not line.startswith("password: ")]
        password = password_file(folder, word, name + ".password")
        lines += ["", "[output %s]" % name, "server = %s" % icecast.http_target(mount),
                  "password-file = %s" % password, *extra]
    path = os.path.join(folder, "station.conf")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    return path


class TitlePoll(threading.Thread):
    """The titles each (icecast, mount) showed, in order, until stopped."""

    def __init__(self, mounts):
        super().__init__(daemon=True)
        self.mounts = mounts
        self.shown = {mount: [] for _, mount in mounts}
        self.running = True
        self.start()

    def run(self):
        while self.running:
            for icecast, mount in self.mounts:
                entry = icecast._try(lambda: icecast.source(mount))
                seen = self.shown[mount]
                if entry and entry.get("title") and (not seen or seen[-1] != entry["title"]):
                    seen.append(entry["title"])
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.join(5)
        return self.shown


def case_two_servers_hear_one_station():
    """Two outputs on two servers and a third to a recording server: each
    listener hears the whole stream, unchanged, and the recording holds it
    from its first byte; each mount shows each title; the metrics file has
    each output's own figures."""
    folder = harness.temp_dir()
    first, second = two_servers()
    files = tagged(folder, ["one", "two", "three"], 3)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    metrics = os.path.join(folder, "metrics.prom")
    recorder = harness.RecordingServer(http=True)
    config = write_config(folder, playlist, [("main", first, "/live", []), ("backup", second, "/backup", [])])
    program = harness.run_torvane(["--config", config, "--metrics-file", metrics,
                                   "--output", "record=%s:%d/record" % (harness.LOOPBACK, recorder.port)])
    for icecast, mount in ((first, "/live"), (second, "/backup")):
        check(icecast.wait_for_source(10, mount), "no source at %s" % mount,
              program.output.text())
    listeners = [first.listener("/live"), second.listener("/backup")]
    titles = TitlePoll([(first, "/live"), (second, "/backup")])
    time.sleep(4)
    with open(metrics) as f:
        text = f.read()
    status, output = program.finish(20)
    shown = titles.stop()
    check(status == 0, "status %d" % status, output)
    sent = stream_bytes(files)
    for listener in listeners:
        harness.check_heard(listener.stop(), sent)
    # The recording server has every byte the third output sent, from the first.
    logins = [c for c in recorder.connections if c.data.startswith(b"PUT /record ")]
    check(len(logins) == 1 and logins[0].audio() == sent, "the recording is not the stream",
          [len(c.audio()) for c in logins], len(sent))
    for mount in ("/live", "/backup"):
        check(shown[mount] == ["Band - one", "Band - two", "Band - three"], "titles on %s" % mount, shown, output)
    for name in ("main", "backup"):
        check('torvane_connected{station="live",output="%s"} 1' % name in text, "not connected: %s" % name, text)
        check('torvane_logins_total{station="live",output="%s"} 1' % name in text, "no login: %s" % name, text)
        sent_line = re.search(r'torvane_bytes_sent_total\{station="live",output="%s"\} (\d+)' % name, text)
        check(sent_line and int(sent_line.group(1)) > 16000, "no bytes counted: %s" % name, text)
    check("Output main: " in output and "Output backup: " in output, "the outputs' lines", output)
    check("[backup] Logged in" in output, "no login line of the output's", output)


def case_server_restarted_rejoins_where_the_stream_is():
    """One server stopped mid-track and started again: the other's listener
    hears on without a gap; the returning output says it waits, logs in
    again, and its new listener hears the track from where the stream is,
    not from its start."""
    folder = harness.temp_dir()
    first, second = two_servers()
    files = tagged(folder, ["long"], 16)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    config = write_config(folder, playlist, [("main", first, "/live", []), ("backup", second, "/backup", [])])
    program = harness.run_torvane(["--config", config])
    check(first.wait_for_source(10, "/live") and second.wait_for_source(10, "/backup"), "no sources",
          program.output.text())
    steady = first.listener("/live")
    started = time.monotonic()
    time.sleep(3)
    second.stop()
    check(harness.wait_until(lambda: "[backup] Connection lost: next try in" in program.output.text(), 10),
          "the output did not say its connection was lost", program.output.text())
    time.sleep(1)
    second.start()
    check(second.wait_for_source(15, "/backup"), "the output did not come back",
          program.output.text())
    back_at = time.monotonic() - started
    late = second.listener("/backup")
    time.sleep(2)
    heard_late = late.stop()
    status, output = program.finish(30)
    heard = steady.stop()
    check(status == 0, "status %d" % status, output)
    sent = stream_bytes(files)
    harness.check_heard(heard, sent)
    gaps = [b[0] - a[0] for a, b in zip(steady.chunks, steady.chunks[1:])]
    check(max(gaps) < 1.0, "the steady listener heard a gap of %.2f s" % max(gaps))
    check(len(heard_late) > 8000, "the returning output's listener heard %d bytes" % len(heard_late), output)
    at = sent.find(heard_late[:4000])
    check(at > 0, "what the returning output sent is not the stream's", output)
    # Icecast gives a new listener what it holds of the source, from its login.
    position_s = at / BYTES_PER_SECOND
    check(abs(position_s - back_at) < 3.0,
          "the returning output began at %.1f s of the track, %.1f s after the start" % (position_s, back_at),
          output)
    check("[backup] Logged in again: joining the stream where it is" in output, "no line of the return", output)


def main_hears_everything(args, icecast, files):
    """Runs the program with args to its end: the listener of icecast's
    /live hears every file whole and it ends 0. Returns its output."""
    program = harness.run_torvane(args)
    check(icecast.wait_for_source(10, "/live"), "no source", program.output.text())
    listener = icecast.listener("/live")
    status, output = program.finish(30)
    check(status == 0, "status %d" % status, output)
    harness.check_heard(listener.stop(), stream_bytes(files))
    return output


def case_refusing_output_never_holds_up_the_other():
    """An output whose server refuses its password retries on its own; the
    other's listener hears the whole stream, and the station ends 0."""
    folder = harness.temp_dir()
    first = harness.Icecast(harness.temp_dir(), http_only=True).start()
    files = tagged(folder, ["one", "two"], 3)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    config = write_config(folder, playlist, [("main", first, "/live", []),
                                              ("second", first, "/second", ["password: not-the-password"])])
    output = main_hears_everything(["--config", config], first, files)
    check("[second] Server says your password is invalid" in output, "no refusal line", output)
    check("[second] Login refused: next try in" in output, "no retry line", output)


def case_output_that_gives_up_leaves_the_others():
    """With --retries 2, an output whose server never answers gives up after
    its two attempts, said in its line; the other streams the whole list and
    the program ends 0."""
    folder = harness.temp_dir()
    first = harness.Icecast(harness.temp_dir(), http_only=True).start()
    files = tagged(folder, ["one", "two"], 3)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    closed = harness.free_port_pair()
    password = password_file(folder, first.password)
    output = main_hears_everything([first.http_target("/live"), "-", playlist, "--password-file", password,
                                    "--retries", "2", "--output", "gone=%s:%d/gone" % (harness.LOOPBACK, closed)],
                                   first, files)
    check("[gone] Giving up: 2 attempts in a row to log in failed" in output, "the output did not give up", output)


def case_service_manager_hears_of_each_output():
    """READY=1 once one output streams while the other cannot log in, and
    STATUS names each output's state."""
    import systemd_units
    folder = harness.temp_dir()
    notes = systemd_units.NotifySocket(folder)
    first = harness.Icecast(harness.temp_dir(), http_only=True).start()
    playlist = harness.write_playlist(os.path.join(folder, "list"), tagged(folder, ["one"], 4))
    password = password_file(folder, first.password)
    closed = harness.free_port_pair()
    program = harness.run_torvane([first.http_target("/live"), "-", playlist, "--password-file", password,
                                   "--output", "spare=%s:%d/spare" % (harness.LOOPBACK, closed)],
                                  env=dict(os.environ, NOTIFY_SOCKET=notes.path))
    check(notes.wait_for("READY=1", 15), "no READY=1", notes.texts(), program.output.text())
    check(notes.wait_for(r"STATUS=Streaming to .*: 1 - Band - one; outputs: main streaming, spare (reconnecting|logging in)",
                         5), "no status naming each output", notes.texts())
    status, output = program.finish(20)
    check(status == 0, "status %d" % status, output)


def case_every_first_login_failing_ends_the_program():
    """Both servers unreachable at start: the first-login rule of one output
    holds for all: the program ends with its status, each output's line said."""
    folder = harness.temp_dir()
    playlist = harness.write_playlist(os.path.join(folder, "list"), tagged(folder, ["one"], 1))
    password = password_file(folder, "secret")
    a = harness.free_port_pair()
    b = harness.free_port_pair()
    status, output = harness.run_to_end(["http://%s:%d/a" % (harness.LOOPBACK, a), "-", playlist,
                                         "--password-file", password, "--output", "b=http://%s:%d/b" % (harness.LOOPBACK, b)],
                                        timeout=30)
    check(status == 246, "status %d, not the first login's" % status, output)
    check("[b] " in output, "no line of the second output's", output)


def decodes_whole(folder, name, data, decoder):
    """The stream as a listener got it decodes with no complaint but at its
    very end (Icecast drops a source's last part-filled buffer)."""
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(data)
    done = subprocess.run(decoder(path), capture_output=True, text=True)
    complaints = [line for line in done.stderr.splitlines() if line.strip()]
    check(done.returncode == 0 and len(complaints) <= 2, "%s does not decode whole" % name, done.stderr[-2000:])
    return path


def probe(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                           "-of", "default=nw=1", path], capture_output=True, text=True)
    return dict(line.split("=", 1) for line in done.stdout.split())


def case_aac_output_from_mp3_files_is_converted_once():
    """An MP3 station with an AAC output: the MP3 listener hears the files
    unchanged, the AAC listener a stream of AAC at 48 kbit/s that decodes
    whole, the same tracks at the same time; each file is converted once,
    and a second run plays the conversions from the cache."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(harness.temp_dir(), http_only=True).start()
    files = tagged(folder, ["one", "two", "three"], 3)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    cache = os.path.join(folder, "cache")
    config = write_config(folder, playlist,
                          [("main", icecast, "/live", []), ("mobile", icecast, "/mobile", ["format = aac", "bitrate = 48"])],
                          top="convert\ncache = %s" % cache)
    made = None
    for run in range(2):
        program = harness.run_torvane(["--config", config])
        check(icecast.wait_for_source(10, "/live") and icecast.wait_for_source(10, "/mobile"), "no sources",
              program.output.text())
        mp3, aac = icecast.listener("/live"), icecast.listener("/mobile")
        status, output = program.finish(30)
        check(status == 0, "status %d" % status, output)
        harness.check_heard(mp3.stop(), stream_bytes(files))
        heard = aac.stop()
        path = decodes_whole(folder, "mobile%d.aac" % run, heard, lambda p: ["ffmpeg", "-v", "error", "-i", p,
                                                                           "-f", "null", "-"])
        check(probe(path) == {"codec_name": "aac", "sample_rate": "44100", "channels": "2"}, "not AAC", probe(path))
        seconds = len(heard) / 6000.0
        check(7.5 < seconds < 10.5, "the AAC listener heard %.1f s of 9" % seconds, output)
        conversions = sorted(name for name in os.listdir(cache) if name.endswith(".aac"))
        check(len(conversions) == 3, "conversions in the cache: %s" % conversions, output)
        inodes = {name: os.stat(os.path.join(cache, name)).st_ino for name in conversions}
        if made is not None:
            check(inodes == made, "the second run converted again", output)
        made = inodes


def case_aac_output_plays_on_in_chromium():
    """The AAC output of an MP3 station, its tracks converted one by one,
    plays on in headless chromium across three track changes, with sound."""
    import browser
    import browser_listen
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, http_only=True, extra=browser.CROSS_ORIGIN_HEADERS).start()
    seconds = [browser_listen.TRACK_SECONDS] * (browser_listen.TRACKS - 1) + [browser_listen.LAST_TRACK_SECONDS]
    files = [harness.make_mp3(os.path.join(folder, "track%d.mp3" % i), s) for i, s in enumerate(seconds)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    config = write_config(folder, playlist,
                          [("main", icecast, "/live", []), ("mobile", icecast, "/mobile", ["format = aac", "bitrate = 64"])],
                          top="convert\ncache = %s" % os.path.join(folder, "cache"))
    program = harness.run_torvane(["--config", config])
    check(icecast.wait_for_source(10, "/mobile"), "no source at /mobile", program.output.text())
    into_last = browser_listen.TRACK_SECONDS * (browser_listen.TRACKS - 1) + browser_listen.INTO_LAST_TRACK
    result = browser.listen(icecast.mount_url("/mobile"), into_last + 20, hear=True, until_played=into_last)
    browser_listen.check_played_on(result, program.output.text(), "AAC output")


def case_ogg_output_rejoins_with_its_headers():
    """A Vorbis station on two servers, one restarted mid-track: its new
    listener's stream begins with the link's headers and decodes whole."""
    import ogg_stream
    folder = harness.temp_dir()
    first, second = two_servers()
    files = [ogg_stream.make_ogg(os.path.join(folder, "%d.ogg" % i), "vorbis", 8, 44100, 2, title="t%d" % i)
             for i in range(2)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    config = write_config(folder, playlist, [("main", first, "/live.ogg", []), ("backup", second, "/b.ogg", [])])
    program = harness.run_torvane(["--config", config])
    check(first.wait_for_source(10, "/live.ogg") and second.wait_for_source(10, "/b.ogg"), "no sources",
          program.output.text())
    time.sleep(2)
    second.stop()
    check(harness.wait_until(lambda: "[backup] Connection lost" in program.output.text(), 10), "no loss",
          program.output.text())
    second.start()
    check(second.wait_for_source(15, "/b.ogg"), "the output did not come back", program.output.text())
    late = second.listener("/b.ogg")
    status, output = program.finish(30)
    heard = late.stop()
    check(status == 0, "status %d" % status, output)
    check(heard[:4] == b"OggS" and b"\x01vorbis" in heard[:200], "the stream does not begin with its headers",
          heard[:64])
    decodes_whole(folder, "backup.ogg", heard, lambda p: ["oggdec", "-Q", "-o", p + ".wav", p])


def case_fault_in_a_section_is_refused_with_its_line():
    folder = harness.temp_dir()
    playlist = harness.write_playlist(os.path.join(folder, "list"), tagged(folder, ["one"], 1))
    config = os.path.join(folder, "station.conf")
    with open(config, "w") as out:
        out.write("playlist = %s\n\n[output main]\nserver = localhost:8000/live\n\n[output mobile]\n"
                  "server = localhost:8001/m\nloop\n" % playlist)
    status, output = harness.run_to_end(["--config", config], timeout=10)
    check(status == 255, "status %d" % status, output)
    check("%s:8:" % config in output, "the fault's line is not named", output)


if __name__ == "__main__":
    harness.main()

"""The program as the source of a real icecast2, heard by real listeners."""

import subprocess
import time

import harness
from harness import check

BYTES_PER_SECOND = 16000  # 128 kbit/s
BUFFER_MS = 250


def start(folder, files, *options, burst_size=4 * 1024 * 1024, password=None):
    """icecast2 and the program streaming files to it; waits for the source."""
    icecast = harness.Icecast(folder, password=password, burst_size=burst_size).start()
    torvane, source = icecast.stream("/radio", files, *options, target="127.0.0.1:%d" % icecast.source_port)
    return icecast, torvane, source


def case_listed_in_status():
    folder = harness.temp_dir()
    _, _, source = start(folder, [harness.make_mp3(folder + "/a.mp3", 3)], "-l")
    for field, want in (("server_name", "Torvane"), ("genre", "Torvane"), ("bitrate", 128)):
        check(source.get(field) == want, "%s is %r, not %r" % (field, source.get(field), want), source)


def case_listener_hears_playlist_unchanged():
    folder = harness.temp_dir()
    files = [
        harness.make_mp3(folder + "/cbr.mp3", 3),
        harness.make_mp3(folder + "/vbr.mp3", 3, ("-V", "4")),
        harness.make_mp3(folder + "/cover.mp3", 3, tag_picture=True),
        harness.make_mp3(folder + "/mpeg2.mp3", 3, ("-b", "64"), rate=22050),
    ]
    icecast, torvane, _ = start(folder, files)
    heard_path = folder + "/heard.mp3"
    curl = icecast.curl_listener(heard_path)
    status, output = torvane.finish(30)
    check(status == 0, "status %d" % status, output)
    curl.wait(10)  # the listener is let go when the source ends

    sent = b"".join(harness.read_bytes(f) for f in files)
    heard = harness.read_bytes(heard_path)
    harness.check_heard(heard, sent, "the files' bytes")

    decoded = subprocess.run(["mpg123", "-q", "-s", heard_path], capture_output=True)
    check(decoded.returncode == 0 and not decoded.stderr, "mpg123 could not decode what was heard",
          decoded.stderr.decode(errors="replace"))
    samples = len(decoded.stdout) // 4  # 16-bit stereo
    expected = harness.decoded_samples(heard)
    check(abs(samples - expected) <= 4 * 1152, "decoded %d samples, the frames hold %d" % (samples, expected))


def case_icecast_restart_mid_stream():
    folder = harness.temp_dir()
    files = [harness.make_mp3(folder + "/%d.mp3" % i, 3) for i in range(4)]
    icecast, torvane, _ = start(folder, files, "-l")
    time.sleep(1.5)
    icecast.restart()
    check(torvane.output.wait_for("Server kicked us out, damn.\n", 10),
          "the program did not notice the server going", torvane.output.text())
    check(torvane.output.wait_for("Logging in...\n", 15, count=2),
          "the program did not log in again", torvane.output.text())
    check(icecast.wait_for_source(10), "the source did not come back", icecast.error_log())
    listener = icecast.listener()
    check(torvane.poll() is None, "the program ended", torvane.output.text())

    # The first track after the new login, once the one after it has begun.
    check(harness.wait_until(lambda: len(harness.tracks_after(torvane.output, "Logging in...", 2)) >= 2, 10),
          "the stream did not go on after the new login", torvane.output.text())
    track = harness.tracks_after(torvane.output, "Logging in...", 2)[0]
    time.sleep(1)
    heard = listener.stop()
    whole = harness.read_bytes(track)
    check(whole in heard, "the first track after the new login did not reach the listener whole",
          "heard %d bytes; %s" % (len(heard), missing_head(whole, heard)))


def missing_head(whole, heard):
    """How much of the start of whole is missing where its end was heard."""
    end = heard.find(whole[-1024:])
    if end < 0:
        return "its end was not heard"
    end += 1024
    matched = 0
    while matched < min(len(whole), end) and heard[end - matched - 1] == whole[-matched - 1]:
        matched += 1
    return "the first %d of its %d bytes are missing" % (len(whole) - matched, len(whole))


def case_wrong_password():
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    playlist = harness.write_playlist(folder + "/list", [harness.make_mp3(folder + "/a.mp3", 1)])
    status, output = harness.run_to_end(
        ["127.0.0.1:%d" % icecast.source_port, "not-" + icecast.password, playlist], timeout=30)
    check(status == 246, "status %d, not 246" % status, output)
    check(output.endswith("Logging in...\nServer says your password is invalid, damn.\n"),
          "not the refusal message", output)
    check(icecast.source() is None, "a source is listed after a refused login")


def case_late_listener_keeps_pace():
    folder = harness.temp_dir()
    files = [harness.make_mp3(folder + "/%d.mp3" % i, 4) for i in range(3)]
    # Icecast's own default burst: the listener gets 64 KiB at once, then the live pace.
    icecast, torvane, _ = start(folder, files, "-l", burst_size=65536)
    time.sleep(5)
    listener = icecast.listener()
    time.sleep(20)
    listener.stop()
    check(torvane.poll() is None, "the program ended", torvane.output.text())
    chunks = listener.chunks
    check(chunks, "the listener received nothing")
    times = [at for at, _ in chunks]
    gaps = [b - a for a, b in zip(times, times[1:])]
    longest = max(gaps, default=0)
    check(longest <= 2 * BUFFER_MS / 1000, "a gap of %.0f ms at the listener" % (longest * 1000))
    # After the burst, the bytes arrive at the rate at which they play: the
    # bytes of N arrivals over the N intervals that follow them (the last
    # arrival closes the time, its bytes are not counted).
    steady = [(at, len(c)) for at, c in chunks if at >= times[0] + 2]
    seconds = steady[-1][0] - steady[0][0]
    rate = sum(size for _, size in steady[:-1]) / seconds
    print("the listener receives %.0f bytes/s after the burst" % rate)
    check(abs(rate / BYTES_PER_SECOND - 1) < 0.03,
          "the listener receives %.0f bytes/s, the audio plays %d" % (rate, BYTES_PER_SECOND))
    heard = len(listener.body)
    check(heard >= 20 * BYTES_PER_SECOND - 2 * BUFFER_MS / 1000 * BYTES_PER_SECOND,
          "heard %d bytes in 20 s" % heard)


if __name__ == "__main__":
    harness.main()

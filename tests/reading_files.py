"""The program reading its files while they stream: a file cut short or
grown meanwhile, free-format MP3 from a real encoder, and a file of bare
headers, against a recording server of the test's own."""

import os
import subprocess
import time

import harness
from harness import check

# Longer than the window through which a file is read (64 KiB), so that
# most of the file is read after the stream has begun.
BIG_SECONDS = 8
BIG_ARGS = ("-b", "320")


def source_address(server):
    return "127.0.0.1:%d" % server.port


def start(files, extra=()):
    folder = os.path.dirname(files[0])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    program = harness.run_torvane([source_address(server), "secret", playlist, *extra])
    return server, program


def case_file_cut_while_streaming_ends_at_its_data():
    folder = harness.temp_dir()
    big = harness.make_mp3(os.path.join(folder, "big.mp3"), BIG_SECONDS, BIG_ARGS)
    after = harness.make_mp3(os.path.join(folder, "after.mp3"), 1)
    data = harness.read_bytes(big)
    cut = len(data) * 6 // 10  # well past what the window holds at 1 s
    # Read ahead 1 s alone: the cut lands well past what has been read.
    server, program = start([big, after], ["--read-ahead", "1"])
    check(server.wait_for_audio(40000, 15), "no audio arrived", program.output.text())
    os.truncate(big, cut)
    status, text = program.finish(30)
    check(status == 0, "status %d (a fault would be 135, SIGBUS)" % status, text)
    got = server.connections[0].audio()
    wanted = data[:cut] + harness.read_bytes(after)
    check(got == wanted, "audio differs from the data up to the cut and the next track",
          "%d bytes received, %d wanted" % (len(got), len(wanted)))
    check("2 - Playing file: %s" % after in text, "the next track did not follow", text)


def case_file_grown_while_streaming_is_sent_up_to_its_size_at_open():
    folder = harness.temp_dir()
    big = harness.make_mp3(os.path.join(folder, "big.mp3"), 6, BIG_ARGS)
    # Less than a window (1 s at 320 kbit/s is 40 kB): appended bytes that a
    # read past the size at open would take all fit in the window's last fill.
    more = harness.make_mp3(os.path.join(folder, "more.mp3"), 1, BIG_ARGS)
    after = harness.make_mp3(os.path.join(folder, "after.mp3"), 1)
    data = harness.read_bytes(big)
    server, program = start([big, after])
    check(server.wait_for_audio(40000, 15), "no audio arrived", program.output.text())
    appended = harness.read_bytes(more)
    check(len(appended) < 64 * 1024, "the appended part fills a window", len(appended))
    with open(big, "ab") as out:
        out.write(appended)
    status, text = program.finish(30)
    check(status == 0, "status %d" % status, text)
    got = server.connections[0].audio()
    wanted = data + harness.read_bytes(after)
    check(got == wanted, "audio differs from the file as opened and the next track",
          "%d bytes received, %d wanted" % (len(got), len(wanted)))


def ffprobe_seconds(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                          path], capture_output=True, text=True, check=True).stdout
    return float(out)


def case_free_format_plays_at_its_pace():
    folder = harness.temp_dir()
    free = harness.make_mp3(os.path.join(folder, "free.mp3"), 4, ("--freeformat", "-b", "200"))
    data = harness.read_bytes(free)
    check(data[2] >> 4 == 0, "lame did not write free format")
    # The decoder does not count lame's leading Info frame; a source sends it as a frame.
    seconds = ffprobe_seconds(free) + 1152 / 44100
    server, program = start([free])
    check(server.wait_for_audio(1, 15), "no audio arrived", program.output.text())
    first = server.connections[0].audio_chunks()[0][0]
    status, text = program.finish(30)
    check(status == 0, "status %d" % status, text)
    connection = server.connections[0]
    check(connection.audio() == data, "audio differs from the file",
          "%d bytes received, %d in the file" % (len(connection.audio()), len(data)))
    check("bad mpeg header!" not in text, "free-format headers taken as bad", text)
    # The last bytes leave up to one block (250 ms) and a frame ahead of their time.
    took = connection.audio_chunks()[-1][0] - first
    check(seconds - 0.25 - 0.03 - 0.1 <= took <= seconds + 0.05,
          "audio of %.3f s sent over %.3f s" % (seconds, took))


def case_file_of_bare_headers_sends_nothing_and_does_not_spin():
    folder = harness.temp_dir()
    crafted = os.path.join(folder, "headers.mp3")
    with open(crafted, "wb") as out:
        out.write(b"\xff\xfb\x00\x00" * 50000)
    server, program = start([crafted], ("-l",))
    check(server.wait_for_connections(1, 10), "no login")
    started = time.monotonic()
    time.sleep(3)
    with open("/proc/%d/stat" % program.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu_s = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    elapsed = time.monotonic() - started
    program.terminate()
    _, text = program.finish(10)
    check(server.connections[0].audio_length() == 0, "bytes sent from a file without audio")
    passes = text.count("Playing file:")
    check(text.count("bad mpeg header!") == passes, "%d bad-header lines in %d passes"
          % (text.count("bad mpeg header!"), passes), text[-500:])
    check(cpu_s < 0.3, "%.2f s of CPU in %.1f s" % (cpu_s, elapsed))


if __name__ == "__main__":
    harness.main()

"""Playlists as people write them, and the lines a station reads, with the
HTTP login to a real icecast2: blank, white-space and '#' lines name no
file, a name with white space at either end plays when its file is there
and is shown in quotes when not, an M3U's file:// URIs play, a skip says so
in one line, a file name that is no UTF-8 is escaped in every line.

    python3 tests/playlist_lines.py <case>
"""

import os
import re
import signal
import subprocess

import harness
from harness import check

PLAYING = re.compile(r"^\d+ - Playing file: (.*)$", re.M)


def server(folder):
    return harness.Icecast(folder, http_only=True).start()


def played(text):
    """The files that played (a "Playing file" line not followed by "Error opening!")."""
    lines = text.split("\n")
    return [m.group(1) for i, line in enumerate(lines) for m in [PLAYING.match(line)]
            if m and (i + 1 == len(lines) or lines[i + 1] != "Error opening!")]


def run_list(folder, icecast, name, text, timeout=40):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(text)
    status, output = harness.run_to_end([icecast.http_target("/radio"), icecast.password, path], timeout=timeout)
    return path, status, output


def case_plain_list_as_people_write_it():
    folder = harness.temp_dir()
    icecast = server(folder)
    a, b, c = (harness.make_mp3(os.path.join(folder, n), 0.5) for n in ("a.mp3", "b.mp3", "c.mp3"))
    spaced = harness.make_mp3(os.path.join(folder, " spaced .mp3"), 0.5)
    lines = [
        b"# Night Jazz, as written by hand",
        b"",
        a.encode(),
        b"   ",
        b"\t",
        b"  # an indented comment",
        (b"#" + b"x" * 600),  # a comment longer than one read
        b.encode() + b"  ",  # white space after the name: b.mp3 is there
        b"\t" + c.encode(),
        spaced.encode(),  # white space in the name itself: the file has it
        os.path.join(folder, "gone.mp3 ").encode(),
        b"",
    ]
    path, status, output = run_list(folder, icecast, "list.txt", b"\r\n".join(lines))
    check(status == 0, "status %d" % status, output)
    check("Playlist %s loaded, 5 tracks" % path in output, "not five entries", output)
    check(played(output) == [a, b, c, spaced], "not the four files in order", played(output), output)
    gone = os.path.join(folder, "gone.mp3 ")
    check('5 - Playing file: "%s"\nError opening!\n' % gone in output, "the missing name not in quotes", output)
    check("#" not in "".join(PLAYING.findall(output)), "a comment taken as a file", output)


def case_m3u_file_uris_play():
    folder = harness.temp_dir()
    icecast = server(folder)
    music = os.path.join(folder, "My Music")
    os.makedirs(music)
    a = harness.make_mp3(os.path.join(music, "Café 1.mp3"), 0.5)
    b = harness.make_mp3(os.path.join(music, "b#2.mp3"), 0.5)
    uri_a = "file://" + music.replace(" ", "%20") + "/Caf%C3%A9%201.mp3"
    uri_b = "FILE://localhost" + music.replace(" ", "%20") + "/b%232.mp3"
    for name in ("list.m3u", "list.m3u8"):
        text = "#EXTM3U\n#EXTINF:1,One\n%s\n%s\nfile://elsewhere/x.mp3\n" % (uri_a, uri_b)
        path, status, output = run_list(folder, icecast, name, text.encode())
        check(status == 0, "%s: status %d" % (name, status), output)
        # The output is read as Latin-1 characters.
        want = [a.encode().decode("latin-1"), b]
        check(played(output) == want, "%s: the URIs did not play" % name, played(output), output)
        check("3 - Playing file: file://elsewhere/x.mp3\nError opening!" in output,
              "%s: another host's file taken" % name, output)


def case_one_track_skip_line_and_names_outside_utf8():
    """"1 track"; a skip by SIGUSR1 prints one line; a Latin-1 file name is
    escaped in each line that names it, so that the output stays text."""
    folder = harness.temp_dir()
    icecast = server(folder)
    name = os.path.join(folder.encode(), b"caf\xe9.mp3")
    made = harness.make_mp3(os.path.join(folder, "latin.mp3"), 6)
    os.rename(made, name)
    playlist = os.path.join(folder, "list")
    with open(playlist, "wb") as f:
        f.write(name + b"\n")
    program = harness.run_torvane([icecast.http_target("/radio"), icecast.password, playlist])
    check(program.output.wait_for("Playing file", 10), "no track", program.output.text())
    check(icecast.wait_for_source(10), "not streaming", program.output.text())
    program.send_signal(signal.SIGUSR1)
    status, output = program.finish(20)
    raw = program.output.raw()
    check(status == 0, "status %d" % status, output)
    check("Playlist %s loaded, 1 track\n" % playlist in output, "not '1 track'", output)
    shown = folder + "/caf\\xE9.mp3"
    check("1 - Playing file: %s\n" % shown in output, "the name not escaped", output)
    skips = re.findall(r"^1 - Skipped on request at (\d+) s: (.*)$", output, re.M)
    check(len(skips) == 1 and skips[0][1] == shown, "not one skip line", output)
    check(int(skips[0][0]) < 6, "the skip at %s s" % skips[0][0])
    check(b"\xe9" not in raw, "a raw byte outside UTF-8 printed", raw[-500:])
    raw.decode("utf-8")


def case_check_looks_at_every_entry_and_connects_to_nothing():
    """--check: one line per entry with its format, rate, channels, playing
    time and title, or why it does not play; a summary; nothing connected
    to; 0 when every entry plays, 254 when none does, 1 otherwise."""
    folder = harness.temp_dir()
    server = harness.RecordingServer(reply=b"HTTP/1.0 200 OK\r\n\r\n")
    song = harness.make_mp3(os.path.join(folder, "song.mp3"), 2, ("-b", "128", "-m", "s"))
    subprocess.run(["eyeD3", "-Q", "--no-color", "-a", "Night Trio", "-t", "Blue", song],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    mono = harness.make_mp3(os.path.join(folder, "mono.mp3"), 1, ("-b", "64", "-m", "m"), rate=22050)
    ogg = os.path.join(folder, "b.ogg")
    harness.ffmpeg("-f", "lavfi", "-i", "sine=d=1", "-c:a", "libvorbis", ogg)
    text = os.path.join(folder, "notes.txt")
    with open(text, "w") as f:
        f.write("not audio\n")
    lines = {
        song: r"MPEG audio, 44100 Hz, 2 channels, 0:02, title Night Trio - Blue",
        mono: r"MPEG audio, 22050 Hz, 1 channel, 0:01, title mono",
        ogg: r"skipped: Ogg Vorbis, and the stream is MPEG audio",
        text: r"skipped: .+",
        os.path.join(folder, "gone.mp3"): r"cannot be opened: No such file or directory",
    }
    rows = [
        ("every entry plays", [song, mono], 0, "Checked 2 entries: 2 play, 0 do not; 0:03 of audio, as MPEG audio"),
        ("some do not", [song, ogg, text, os.path.join(folder, "gone.mp3")], 1,
         "Checked 4 entries: 1 plays, 3 do not; 0:02 of audio, as MPEG audio"),
        ("none does", [os.path.join(folder, "gone.mp3"), text], 254,
         "Checked 2 entries: 0 play, 2 do not; 0:00 of audio, as MPEG audio"),
    ]
    for name, entries, status_wanted, summary in rows:
        playlist = harness.write_playlist(os.path.join(folder, "list"), entries)
        status, output = harness.run_to_end(
            ["127.0.0.1:%d/live" % server.port, "pw", playlist, "--check", "-r", "-l"], timeout=20)
        check(status == status_wanted, "%s: status %d" % (name, status), output)
        for number, entry in enumerate(entries, 1):
            pattern = r"^%d - %s: %s$" % (number, re.escape(entry), lines[entry])
            check(re.search(pattern, output, re.M), "%s: no line %s" % (name, pattern), output)
        check(output.rstrip("\n").endswith(summary), "%s: no summary %r" % (name, summary), output)
    check(not server.connections, "connected to the server")


def case_each_pass_shuffled_anew():
    """-r -l: each pass in an order of its own, its first track never the
    last of the pass before; the legacy login keeps its one shuffle."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), 0.25) for i in range(5)]
    passes = 4
    for target, anew in ((icecast.http_target("/live"), True), ("127.0.0.1:%d" % icecast.source_port, False)):
        playlist = harness.write_playlist(os.path.join(folder, "list"), files)
        program = harness.run_torvane([target, icecast.password, playlist, "-r", "-l", "-b", "100"])
        check(harness.wait_until(lambda: len(PLAYING.findall(program.output.text())) >= passes * 5, 40),
              "%s: not %d passes" % (target, passes), program.output.text())
        program.kill()
        program.wait()
        heard = PLAYING.findall(program.output.text())[:passes * 5]
        orders = [tuple(heard[k:k + 5]) for k in range(0, len(heard), 5)]
        print(target, [" ".join(os.path.basename(f)[0] for f in order) for order in orders])
        check(all(sorted(order) == sorted(files) for order in orders), "a pass is not the list", orders)
        if anew:
            check(len(set(orders)) > 1, "every pass in the first one's order", orders)
            check(all(a[-1] != b[0] for a, b in zip(orders, orders[1:])), "a track heard twice in a row", orders)
        else:
            check(len(set(orders)) == 1, "the legacy login shuffled again", orders)


if __name__ == "__main__":
    harness.main()

"""What a playlist is, with the HTTP login to a real icecast2: an MP3 or a
shell glob in its place is refused with a line that says how to make one, a
folder plays its audio files in name order, '-' reads standard input once,
and long lists: a plain one keeps 4096 entries and says so, an M3U keeps all.

    python3 tests/playlist_kinds.py <case>
"""

import os
import re
import signal
import subprocess
import time

import harness
from harness import check

PLAYING = re.compile(r"^\d+ - Playing file: (.*)$", re.M)
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def server(folder):
    return harness.Icecast(folder, http_only=True).start()


def check_quiet_refusal(status, text, statuses):
    check(status in statuses, "status %d" % status, text)
    check("loaded" not in text and "Playing" not in text, "it went on", text)
    check(not CONTROL.search(text), "control bytes printed", repr(text[-400:]))


def case_mp3_as_the_playlist():
    folder = harness.temp_dir()
    icecast = server(folder)
    song = harness.make_mp3(os.path.join(folder, "song.mp3"), 1, tag_picture=True)
    started = time.monotonic()
    status, text = harness.run_to_end([icecast.http_target("/radio"), icecast.password, song], timeout=10)
    print("said: %s" % text.strip().splitlines()[-1])
    check_quiet_refusal(status, text, (254,))
    check("Playlist %s cannot be used: it is an audio file" % song in text, "not said why", text)
    check("ls *.mp3 > list" in text and "give the folder" in text, "not said how to make a playlist", text)
    check(time.monotonic() - started < 5, "it did not end at once")


def case_glob_in_place_of_the_playlist():
    """music/*.mp3 as a shell expands it: refused at once (the first MP3 as
    a playlist, or the extra words), nothing of the files printed."""
    folder = harness.temp_dir()
    icecast = server(folder)
    songs = [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), 1) for i in range(3)]
    status, text = harness.run_to_end([icecast.http_target("/radio"), icecast.password, *songs], timeout=10)
    print("status %d: %s" % (status, text.strip().splitlines()[-1]))
    check_quiet_refusal(status, text, (254, 255))


def case_folder_plays_its_audio_in_name_order():
    folder = harness.temp_dir()
    icecast = server(folder)
    music = os.path.join(folder, "music")
    os.makedirs(os.path.join(music, "a", "deeper"))
    os.makedirs(os.path.join(music, ".hidden"))
    songs = [harness.make_mp3(os.path.join(music, name), 1)
             for name in ("b.mp3", os.path.join("a", "2 untitled"), os.path.join("a", "1.MP3"),
                          os.path.join("a", "deeper", "z.mp3"))]
    harness.make_mp3(os.path.join(music, ".hidden", "x.mp3"), 1)
    with open(os.path.join(music, "notes.mp3"), "w") as notes:
        notes.write("not audio, whatever its name\n")
    with open(os.path.join(music, "cover.jpg"), "wb") as cover:
        cover.write(b"\xff\xd8\xff\xe0" + bytes(100))
    status, text = harness.run_to_end([icecast.http_target("/radio"), icecast.password, music], timeout=20)
    played = PLAYING.findall(text)
    print("played: %s" % " ".join(os.path.relpath(p, music) for p in played))
    check(status == 0, "status %d" % status, text)
    check("Playlist %s loaded, 4 tracks" % music in text, "not four tracks", text)
    check(played == sorted(songs), "not the audio files in name order", played)
    check("Error opening" not in text, "an entry failed", text)

    status, text = harness.run_to_end([icecast.http_target("/radio"), icecast.password, music, "-r"], timeout=20)
    check(status == 0 and sorted(PLAYING.findall(text)) == sorted(songs), "-r did not play the folder", text)


def case_standard_input_read_once():
    folder = harness.temp_dir()
    icecast = server(folder)
    songs = [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), 1) for i in range(2)]
    program = harness.run_torvane([icecast.http_target("/radio"), icecast.password, "-", "-l"],
                                  stdin=subprocess.PIPE)
    program.stdin.write(("#EXTM3U\n#EXTINF:1,first\n%s\n%s\n" % tuple(songs)).encode())
    program.stdin.close()
    check(program.output.wait_for("Playlist - loaded, 2 tracks", 10), "not read", program.output.text())
    check(program.output.wait_for("2 - Playing file: %s" % songs[1], 10), "the list did not play",
          program.output.text())
    program.send_signal(signal.SIGHUP)
    check(program.output.wait_for("cannot be read again; the list plays on", 10), "the reload was not refused",
          program.output.text())
    check(program.output.wait_for("1 - Playing file: %s" % songs[0], 10, count=2), "the list did not play on",
          program.output.text())
    check(program.poll() is None, "the program ended", program.output.text())


def long_list(text_of, name, expect_loaded, expect_cut):
    folder = harness.temp_dir()
    icecast = server(folder)
    song = harness.make_mp3(os.path.join(folder, "song.mp3"), 1)
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write(text_of(song))
    program = harness.run_torvane([icecast.http_target("/radio"), icecast.password, path])
    check(program.output.wait_for("1 - Playing file", 10), "it did not play", program.output.text())
    text = program.output.text()
    print(" | ".join(line for line in text.splitlines() if line.startswith("Playlist")))
    check("Playlist %s loaded, %d tracks" % (path, expect_loaded) in text, "not %d tracks" % expect_loaded, text)
    cut = "Playlist %s: the first 4096 of 5000 entries" % path
    check((cut in text) == expect_cut, "the cut was %ssaid" % ("not " if expect_cut else ""), text)
    program.terminate()


def case_plain_list_of_5000_lines():
    long_list(lambda song: "\xef\xbb\xbf" + (song + "\n") * 5000, "big.txt", 4096, True)


def case_m3u_of_5000_entries():
    long_list(lambda song: "#EXTM3U\n" + ("#EXTINF:1,x\n%s\n" % os.path.basename(song)) * 5000, "big.m3u",
              5000, False)


if __name__ == "__main__":
    harness.main()

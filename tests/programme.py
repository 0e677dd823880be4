"""A station's programme from outside: titles laid out as the station
wants, M3U titles, the title sent again on SIGUSR2, the next track from a
program of the station's own, and playing resumed after a restart.

    python3 tests/programme.py <case>
"""

import os
import random
import signal
import stat
import time

import harness
from harness import check
from titles import legacy_pair, percent_encoded, tagged_tracks, utf8

ALBUM_TRACKS = [  # name, eyeD3's tag options, the title by "%t (%A) / %a"
    ("full.mp3", ["--to-v2.4", "--encoding", "utf8", "-a", "Sigur Rós", "-t", "Starálfur", "-A", "Ágætis byrjun"],
     "Starálfur (Ágætis byrjun) / Sigur Rós"),
    ("no-album.mp3", ["--to-v2.3", "-a", "Journey", "-t", "Separate Ways"], "Separate Ways / Journey"),
    ("title-only.mp3", ["--to-v2.3", "-t", "Alone"], "Alone"),
]


def title_lines(text):
    return [line[len("   Title: "):] for line in text.split("\n") if line.startswith("   Title: ")]


def case_title_format_lays_out_the_tags_fields():
    """--title-format: the fields in the station's layout, a missing field
    left out with the text around it, shown and sent for each track."""
    folder = harness.temp_dir()
    files = tagged_tracks(folder, 1, ALBUM_TRACKS)
    untagged = harness.make_mp3(os.path.join(folder, "07 Untagged.mp3"), 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files + [untagged])
    server, metadata = legacy_pair(0)
    status, text = harness.run_to_end(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist,
                                       "--title-format", "%t (%A) / %a"], timeout=20)
    text = utf8(text)
    check(status == 0, "status %d" % status, text)
    want = [title for _, _, title in ALBUM_TRACKS] + ["07 Untagged"]
    check(title_lines(text) == want, "the titles shown", title_lines(text), want)
    expected = [percent_encoded(title) for title in want]
    check(harness.wait_until(lambda: metadata.songs() == expected, 2), "the titles sent", metadata.songs(), expected)


def case_extinf_title_for_files_without_tags():
    """An M3U's #EXTINF title is the title of a file without tags; a file
    with tags keeps its own; an entry without #EXTINF has its file's name."""
    folder = harness.temp_dir()
    tagged = tagged_tracks(folder, 1, ALBUM_TRACKS[1:2])[0]
    bare = harness.make_mp3(os.path.join(folder, "bare.mp3"), 1)
    named = harness.make_mp3(os.path.join(folder, "named.mp3"), 1)
    playlist = os.path.join(folder, "radio.m3u")
    with open(playlist, "w", encoding="utf-8") as out:
        out.write("#EXTM3U\r\n#EXTINF:1,Björk - Jóga\r\nbare.mp3\r\n#EXTINF:1,Not this one\r\n%s\r\nnamed.mp3\r\n"
                  % os.path.basename(tagged))
    server, metadata = legacy_pair(0)
    status, text = harness.run_to_end(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist], timeout=20)
    text = utf8(text)
    check(status == 0, "status %d" % status, text)
    want = ["Björk - Jóga", "Journey - Separate Ways", "named"]
    check(title_lines(text) == want, "the titles shown", title_lines(text), want)
    expected = [percent_encoded(title) for title in want]
    check(harness.wait_until(lambda: metadata.songs() == expected, 2), "the titles sent", metadata.songs(), expected)


def case_sigusr2_sends_the_current_title_again():
    """SIGUSR2 sends the title of the track playing once more, with one
    line; the stream goes on; with --no-titles it is ignored."""
    folder = harness.temp_dir()
    files = tagged_tracks(folder, 6, ALBUM_TRACKS[:1])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    for off in (False, True):
        server, metadata = legacy_pair(0)
        program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist]
                                      + (["--no-titles"] if off else []))
        check(server.wait_for_audio(16000, 5), "no audio", program.output.text())
        title = percent_encoded("Sigur Rós - Starálfur")
        expected = [] if off else [title]
        check(harness.wait_until(lambda: metadata.songs() == expected, 2), "the first update", metadata.songs())
        for count in (2, 3):
            program.send_signal(signal.SIGUSR2)
            if not off:
                expected.append(title)
            check(harness.wait_until(lambda: metadata.songs() == expected, 2), "update %d" % count,
                  metadata.songs(), program.output.text())
        time.sleep(0.5)
        check(metadata.songs() == expected, "one update for each signal", metadata.songs())
        check(program.poll() is None, "the program ended on SIGUSR2", program.output.text())
        said = program.output.text().count("Title sent again: ")
        check(said == (0 if off else 2), "one line for each", program.output.text())
        program.terminate()
        program.wait(5)


if __name__ == "__main__":
    harness.main()

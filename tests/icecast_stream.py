"""The program as the source of a real icecast2, heard by real listeners."""

import harness
from harness import check


def case_listed_in_status():
    folder = harness.temp_dir()
    playlist = harness.write_playlist(folder + "/list", [harness.make_mp3(folder + "/a.mp3", 3)])
    icecast = harness.Icecast(folder).start()
    torvane = harness.run_torvane(["127.0.0.1:%d" % icecast.source_port, icecast.password, playlist, "-l"])
    source = icecast.wait_for_source(10)
    check(source, "no source at /radio", torvane.output.text(), icecast.error_log())
    for field, want in (("server_name", "Torvane"), ("genre", "Torvane"), ("bitrate", 128000)):
        check(source.get(field) == want, "%s is %r, not %r" % (field, source.get(field), want), source)


if __name__ == "__main__":
    harness.main()

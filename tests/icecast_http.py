"""The program as a source of a real icecast2 over Icecast's HTTP source
login: a server with no legacy source port at all, mounts of any name, a
source user, the stream's identity and its true bitrate."""

import base64
import os
import subprocess
import tempfile
import time

import harness
from harness import check

LEGACY_WARNING = "backwards compatibility"  # what Icecast logs for a login without Content-Type


def start_icecast(folder, **kw):
    return harness.Icecast(folder, http_only=True, **kw).start()


def first_frame(path):
    data = harness.read_bytes(path)
    return harness.frame_at(data, harness.mp3_frames(data)[0][0])


def check_fields(source, wanted):
    for field, want in wanted.items():
        check(source.get(field) == want, "%s is %r, not %r" % (field, source.get(field), want), source)


def case_listed_with_every_identity_field():
    folder = harness.temp_dir()
    icecast = start_icecast(folder)
    track = harness.make_mp3(folder + "/a.mp3", 3, ("-b", "64"))
    rate = first_frame(track)[3]
    torvane, source = icecast.stream("/live", [track], "-l",
                                     "--name", "Jazz Night", "--genre", "Jazz", "--url", "http://jazz.example/",
                                     "--description", "All night long", "--private")
    check_fields(source, {
        "server_name": "Jazz Night", "genre": "Jazz", "server_url": "http://jazz.example/",
        "server_description": "All night long", "server_type": "audio/mpeg", "bitrate": 64,
        "audio_info": "ice-bitrate=64;ice-samplerate=%d;ice-channels=2" % rate,
    })
    listed = [s for s in icecast.admin_stats().iter("source") if s.get("mount") == "/live"]
    check(listed and listed[0].findtext("public") == "0", "the stream is not private",
          listed and [(c.tag, c.text) for c in listed[0]])
    check(LEGACY_WARNING not in icecast.error_log(), "Icecast fell back to its legacy mode", icecast.error_log())
    check(icecast.password not in torvane.output.raw_text(), "the password was printed")


def case_vbr_first_track_announces_its_average():
    folder = harness.temp_dir()
    icecast = start_icecast(folder)
    track = harness.make_mp3(folder + "/v.mp3", 3, ("-V", "2"))
    data = harness.read_bytes(track)
    average = len(data) * 8 / harness.playing_ms(data)  # bits per ms: kbit/s
    # The URL form, the user in it.
    _, source = icecast.stream("/vbr", [track], "-l",
                               target="http://source@%s:%d/vbr" % (harness.LOOPBACK, icecast.port))
    check(abs(source.get("bitrate") - average) <= 1.5, "bitrate %r, the file averages %.1f kbit/s"
          % (source.get("bitrate"), average), source)


def case_legacy_login_announces_true_bitrate_and_identity():
    """The legacy login too: icy-br in kbit/s from the first track (Icecast
    listed 128000 for every stream before), and the identity options."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    track = harness.make_mp3(folder + "/a.mp3", 3, ("-b", "64"))
    torvane, source = icecast.stream("/radio", [track], "-l", "--name", "Night Jazz",
                                     "--genre", "Jazz", "--description", "All night long",
                                     target="%s:%d" % (harness.LOOPBACK, icecast.source_port))
    check_fields(source, {"bitrate": 64, "server_name": "Night Jazz", "genre": "Jazz",
                          "server_description": "All night long"})


def case_no_web_site_unless_given():
    """The HTTP login names no web site of its own: the stream's page links
    nowhere (it linked every stream to http://localhost:8000); the legacy
    login keeps its default."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    track = harness.make_mp3(folder + "/a.mp3", 3)
    _, source = icecast.stream("/live", [track], "-l")
    check(source.get("server_url") in (None, ""), "a web site nobody gave", source)
    _, source = icecast.stream("/radio", [track], "-l", target="%s:%d" % (harness.LOOPBACK, icecast.source_port))
    check(source.get("server_url") == "http://localhost:8000", "the legacy login's web site", source)


def case_listener_hears_files_unchanged():
    folder = harness.temp_dir()
    icecast = start_icecast(folder)
    files = [
        harness.make_mp3(folder + "/cbr.mp3", 2),
        harness.make_mp3(folder + "/vbr.mp3", 2, ("-V", "4")),
        harness.make_mp3(folder + "/cover.mp3", 2, tag_picture=True),
        harness.make_mp3(folder + "/mpeg2.mp3", 2, ("-b", "64"), rate=22050),
    ]
    # The MPEG-2 file at 22.05 kHz goes out as it is beside the others.
    torvane, _ = icecast.stream("/live", files, "--keep-tags", "--mixed-rates")
    heard_path = folder + "/heard.mp3"
    curl = icecast.curl_listener(heard_path, "/live")
    status, output = torvane.finish(30)
    check(status == 0, "status %d" % status, output)
    curl.wait(10)

    sent = b"".join(harness.read_bytes(f) for f in files)
    heard = harness.read_bytes(heard_path)
    harness.check_heard(heard, sent, "the files' bytes")
    decoded = subprocess.run(["mpg123", "-q", "-s", heard_path], capture_output=True)
    check(decoded.returncode == 0 and not decoded.stderr, "mpg123 could not decode what was heard",
          decoded.stderr.decode(errors="replace"))
    samples = len(decoded.stdout) // 4
    expected = harness.decoded_samples(heard)
    check(abs(samples - expected) <= 4 * 1152, "decoded %d samples, the frames hold %d" % (samples, expected))


def case_wrong_password():
    folder = harness.temp_dir()
    icecast = start_icecast(folder)
    playlist = harness.write_playlist(folder + "/list", [harness.make_mp3(folder + "/a.mp3", 1)])
    status, output = harness.run_to_end([icecast.http_target("/live"), "not-" + icecast.password, playlist])
    check(status == 246, "status %d, not 246" % status, output)
    check(output.endswith("Logging in...\nServer says your password is invalid for user source, damn. (a mount with its own user needs --user or user@)\n"),
          "not the refusal message", output)
    check(icecast.source("/live") is None, "a source is listed after a refused login")


def case_second_source_on_the_same_mount_is_refused():
    folder = harness.temp_dir()
    icecast = start_icecast(folder)
    first, _ = icecast.stream("/live", [harness.make_mp3(folder + "/a.mp3", 3)], "-l",
                              "--name", "First")
    playlist = harness.write_playlist(folder + "/second", [harness.make_mp3(folder + "/b.mp3", 1)])
    status, output = harness.run_to_end([icecast.http_target("/live"), icecast.password, playlist,
                                         "--name", "Second"])
    check(status == 246, "status %d, not 246" % status, output)
    check(output.endswith("Logging in...\nServer refused mount /live: 403 Mountpoint in use\n"),
          "not the refusal line", output)
    check(first.poll() is None, "the first source ended", first.output.text())
    check(icecast.source("/live").get("server_name") == "First", "the mount changed hands")


def case_two_mounts_at_once():
    folder = harness.temp_dir()
    icecast = start_icecast(folder)
    tracks = {"/one": harness.make_mp3(folder + "/1.mp3", 4), "/two": harness.make_mp3(folder + "/2.mp3", 4)}
    for mount, track in tracks.items():
        icecast.stream(mount, [track], "-l", "--name", "Station " + mount[1:])
    listeners = {mount: icecast.listener(mount) for mount in tracks}
    time.sleep(2)
    for mount, track in tracks.items():
        check(icecast.source(mount).get("server_name") == "Station " + mount[1:], "%s lost its name" % mount)
        heard = listeners[mount].stop()
        whole = harness.audio_bytes(track)
        check(len(heard) > 16000 and heard[:4096] in whole + whole,
              "%s's listener did not hear its own track" % mount, "heard %d bytes" % len(heard))


def case_mount_with_its_own_user():
    folder = harness.temp_dir()
    icecast = start_icecast(folder, mount_users={"/own": ("dj", "dj-secret")})
    track = harness.make_mp3(folder + "/a.mp3", 2)
    playlist = harness.write_playlist(folder + "/list", [track])
    # The default user "source" with the mount's password is not the mount's login.
    status, output = harness.run_to_end([icecast.http_target("/own"), "dj-secret", playlist])
    check(status == 246 and output.endswith("Server says your password is invalid for user source, damn. (a mount with its own user needs --user or user@)\n"),
          "the wrong user was let in, or the line does not name the user tried", status, output)
    # The mount's user with a wrong password: the line names that user.
    status, output = harness.run_to_end([icecast.http_target("/own"), "not-it", playlist, "--user", "dj"])
    check(status == 246 and output.endswith("Server says your password is invalid for user dj, damn.\n"),
          "the refusal does not name the user tried", status, output)
    torvane, source = icecast.stream("/own", [track], "-l", "--user", "dj", password="dj-secret")
    check(torvane.poll() is None, "the program ended", torvane.output.text())


def case_password_and_authorization_stay_secret():
    """Neither the password nor the Authorization header's base64 of it shows
    in the output, the process list or a file written meanwhile, accepted or
    refused; only Icecast's own configuration holds the password."""
    import robustness_secret
    folder = harness.temp_dir()
    icecast = start_icecast(folder, password="S3cr3t-" + os.urandom(8).hex())
    secrets = [icecast.password.encode(), base64.b64encode(("source:" + icecast.password).encode())]
    started = time.time() - 1
    torvane, _ = icecast.stream("/live", [harness.make_mp3(folder + "/a.mp3", 2)], "-l")
    views = robustness_secret.visible_command_lines(torvane.pid)
    torvane.terminate()
    torvane.finish(10)
    playlist = harness.write_playlist(folder + "/again", [folder + "/a.mp3"])
    refused = harness.run_torvane([icecast.http_target("/live"), icecast.password + "x", playlist])
    status, _ = refused.finish(20)
    check(status == 246, "the wrong password was not refused: status %d" % status)
    written = [path for path in robustness_secret.files_written_since(
        started, [folder, os.getcwd(), tempfile.gettempdir()]) if path != icecast.config]
    for secret in secrets:
        for view in views:
            check(secret not in view, "a secret shows in the process list", view[:300])
        for program in (torvane, refused):
            check(secret not in program.output.raw(), "a secret is in the output")
        leaked = [path for path in written if robustness_secret.holds(path, secret)]
        check(not leaked, "a secret was written to files", *leaked)


def case_icecast_restart_mid_stream():
    folder = harness.temp_dir()
    icecast = start_icecast(folder)
    files = [harness.make_mp3(folder + "/%d.mp3" % i, 3) for i in range(4)]
    torvane, _ = icecast.stream("/live", files, "-l")
    time.sleep(1.5)
    icecast.restart()
    check(torvane.output.wait_for("Server kicked us out, damn.\n", 10),
          "the program did not notice the server going", torvane.output.text())
    check(torvane.output.wait_for("Logging in...\n", 15, count=2), "no new login", torvane.output.text())
    check(icecast.wait_for_source(10, "/live"), "the source did not come back to /live", icecast.error_log())
    listener = icecast.listener("/live")
    check(harness.wait_until(lambda: len(harness.tracks_after(torvane.output, "Logging in...", 2)) >= 2, 10),
          "the stream did not go on after the new login", torvane.output.text())
    track = harness.tracks_after(torvane.output, "Logging in...", 2)[0]
    time.sleep(1)
    heard = listener.stop()
    check(harness.audio_bytes(track) in heard, "the first track after the new login was not heard whole",
          "heard %d bytes" % len(heard))
    check(torvane.poll() is None, "the program ended", torvane.output.text())


if __name__ == "__main__":
    harness.main()

"""The program as a station's service runs it: standard input no terminal,
signals from a service manager, M3U playlists, playlists that give nothing.

    python3 tests/service.py <case>
"""

import os
import pwd
import re
import secrets
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import harness
from harness import check
from pacing_realtime import echo_and_canonical
from robustness_secret import files_written_since, holds, visible_command_lines

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNIT = os.path.join(SOURCE_ROOT, "doc", "torvane.service")


def address(server):
    return "127.0.0.1:%d" % server.port


def mp3s(folder, seconds):
    """One real MP3 file per entry of seconds, named t0.mp3, t1.mp3, ..."""
    return [harness.make_mp3(os.path.join(folder, "t%d.mp3" % i), s) for i, s in enumerate(seconds)]


def write(path, text):
    with open(path, "wb") as out:
        out.write(text.encode() if isinstance(text, str) else text)
    return path


def replace_playlist(path, files):
    """Writes the new list beside the old and renames it into place, as a
    script that rewrites playlists does."""
    harness.write_playlist(path + ".new", files)
    os.rename(path + ".new", path)


def case_m3u_playlist_plays_its_entries_in_order():
    folder = harness.temp_dir()
    music = os.path.join(folder, "music")
    lists = os.path.join(folder, "lists")
    os.mkdir(music)
    os.mkdir(lists)
    first, second, third = (harness.make_mp3(os.path.join(music, name), 0.6)
                            for name in ("first.mp3", "second.mp3", "third.mp3"))
    # A BOM, CR LF, #EXTINF lines with commas, a blank line, a URL, entries
    # relative to the playlist's folder (../) and an absolute one.
    playlist = write(os.path.join(lists, "Radio.M3U8"),
                     b"\xef\xbb\xbf#EXTM3U\r\n"
                     b"#EXTINF:1,Artist, Jr. - First, Part 1\r\n../music/first.mp3\r\n\r\n"
                     b"#EXTINF:-1,A stream\r\nhttp://127.0.0.1:9/never.mp3\r\n"
                     b"# a comment\r\n" + second.encode() + b"\r\n"
                     b"../music/third.mp3\r\n")
    server = harness.RecordingServer()
    # From another current folder: the entries lead from the playlist's own.
    status, text = harness.run_to_end([address(server), "pw", playlist], timeout=30, cwd="/")
    check(status == 0, "status %d" % status, text)
    check("Playlist %s loaded, 4 tracks\n" % playlist in text, "count", text)
    check("2 - Playing file: http://127.0.0.1:9/never.mp3\nError opening!\n" in text,
          "the URL entry is not reported as a file that cannot be opened", text)
    audio = server.connections[0].audio()
    wanted = b"".join(harness.read_bytes(f) for f in (first, second, third))
    check(audio == wanted, "not the three files whole and in order",
          "%d bytes received, %d in the files" % (len(audio), len(wanted)))


def fifo(path):
    if os.path.exists(path):
        os.unlink(path)
    os.mkfifo(path)
    return path


def case_playlist_that_gives_nothing_ends_254():
    folder = harness.temp_dir()
    server = harness.RecordingServer()
    rows = [
        ("missing", os.path.join(folder, "missing.txt"), "cannot be opened: No such file or directory"),
        ("directory", folder, "cannot be opened: Is a directory"),
        ("empty", write(os.path.join(folder, "empty.txt"), ""), "names no file"),
        ("comments only", write(os.path.join(folder, "c.m3u"), "#EXTM3U\n#EXTINF:1,x\n\n"), "names no file"),
        ("a FIFO, never waited on", fifo(os.path.join(folder, "fifo.pl")), "cannot be opened: not a regular file"),
    ]
    for name, path, reason in rows:
        program = harness.run_torvane([address(server), "pw", path, "-l"], stderr=subprocess.PIPE)
        err = program.communicate(timeout=10)[1].decode()
        check(program.returncode == 254, "%s: status %d" % (name, program.returncode))
        check(err == "Playlist %s %s\n" % (path, reason), "%s: standard error" % name, err)
    check(not server.connections, "a login for a playlist that gives nothing")


def case_sigusr1_skips_to_the_next_track_within_a_block():
    folder = harness.temp_dir()
    long_track, short_track = mp3s(folder, [5, 1])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [long_track, short_track])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist])
    check(server.wait_for_audio(30000, 10), "no audio")
    asked = time.monotonic()
    program.send_signal(signal.SIGUSR1)
    check(program.output.wait_for("2 - Playing file", 2), "no skip", program.output.text()[-500:])
    took = time.monotonic() - asked
    check(took < 0.25 + 0.35, "the skip took %.2f s, more than a block" % took)
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    first, second = harness.read_bytes(long_track), harness.read_bytes(short_track)
    audio = server.connections[0].audio()
    cut = len(audio) - len(second)
    check(audio.endswith(second) and 0 < cut < len(first) // 2 and audio[:cut] == first[:cut],
          "expected the start of the first track, then the second whole",
          "received %d, first %d, second %d" % (len(audio), len(first), len(second)))
    check(len(server.connections) == 1, "%d logins" % len(server.connections))


def case_sigusr1_cuts_the_wait_of_a_long_block():
    """Blocks of 5 s: a skip half a second into the first block's wait ends
    the track then, not when the block has played."""
    folder = harness.temp_dir()
    long_track, short_track = mp3s(folder, [12, 1])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [long_track, short_track])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist, "-b", "5000"])
    check(server.wait_for_audio(60000, 10), "no audio")
    time.sleep(0.5)
    asked = time.monotonic()
    program.send_signal(signal.SIGUSR1)
    check(program.output.wait_for("2 - Playing file", 3), "no skip", program.output.text()[-500:])
    took = time.monotonic() - asked
    check(took < 1.0, "the skip took %.2f s: it waited for the block" % took)
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    audio = server.connections[0].audio()
    check(audio.endswith(harness.read_bytes(short_track)), "the second track was not sent whole after the skip")


def case_sigterm_ends_the_wait_of_a_long_block():
    """Blocks of 5 s: SIGTERM half a second into the first block's wait ends
    the program then, by the signal, as a service manager's stop asks."""
    folder = harness.temp_dir()
    (track,) = mp3s(folder, [12])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist, "-b", "5000"])
    check(server.wait_for_audio(60000, 10), "no audio")
    time.sleep(0.5)
    asked = time.monotonic()
    program.send_signal(signal.SIGTERM)
    status, text = program.finish(5)
    took = time.monotonic() - asked
    check(status == -signal.SIGTERM, "status %d: the signal should end it" % status, text)
    check(took < 1.0, "the stop took %.2f s" % took)


def case_sighup_reloads_the_playlist_after_the_track():
    folder = harness.temp_dir()
    a, b, c, d = mp3s(folder, [2, 0.5, 0.6, 0.5])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [a, b])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist])
    check(server.wait_for_audio(8000, 10), "no audio")
    replace_playlist(playlist, [c, d])
    program.send_signal(signal.SIGHUP)
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    check(text.count("Playlist %s reloaded, 2 tracks\n" % playlist) == 1, "no reload line", text)
    check(text.index("1 - Playing file: " + a) < text.index("reloaded") < text.index("1 - Playing file: " + c),
          "the reload is not between the track and the new list", text)
    check(len(server.connections) == 1, "%d logins" % len(server.connections))
    audio = server.connections[0].audio()
    wanted = b"".join(harness.read_bytes(f) for f in (a, c, d))
    check(audio == wanted, "not the first track whole, then the new list",
          "%d bytes received, %d expected" % (len(audio), len(wanted)))


def case_broken_reload_keeps_the_old_list():
    folder = harness.temp_dir()
    a, b = mp3s(folder, [1.2, 0.5])
    rows = [("gone", os.unlink, "cannot be opened: No such file or directory; the old list plays on"),
            ("empty", lambda path: write(path, ""), "names no file; the old list plays on"),
            # Opened the blocking way it would hold the streaming thread for ever.
            ("a FIFO", lambda path: fifo(path), "cannot be opened: not a regular file; the old list plays on")]
    for name, breaking, message in rows:
        playlist = harness.write_playlist(os.path.join(folder, name), [a, b])
        server = harness.RecordingServer()
        program = harness.run_torvane([address(server), "pw", playlist])
        check(server.wait_for_audio(4000, 10), "%s: no audio" % name)
        breaking(playlist)
        program.send_signal(signal.SIGHUP)
        status, text = program.finish(20)
        check(status == 0, "%s: status %d" % (name, status), text)
        check(text.count("Playlist %s %s\n" % (playlist, message)) == 1, "%s: no failure line" % name, text)
        audio = server.connections[0].audio()
        check(audio == harness.read_bytes(a) + harness.read_bytes(b), "%s: the old list did not play on" % name)


def case_ignored_sighup_stays_ignored():
    folder = harness.temp_dir()
    a, b = mp3s(folder, [1.2, 0.5])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [a])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist],
                                  preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    check(server.wait_for_audio(4000, 10), "no audio")
    replace_playlist(playlist, [b])
    program.send_signal(signal.SIGHUP)
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    check("reloaded" not in text, "an ignored hang-up reloaded", text)
    check(server.connections[0].audio() == harness.read_bytes(a), "not the old list")


def case_sighup_on_a_terminal_ends_with_the_terminal_restored():
    folder = harness.temp_dir()
    tracks = mp3s(folder, [5])
    playlist = harness.write_playlist(os.path.join(folder, "list"), tracks)
    server = harness.RecordingServer()
    terminal = harness.Terminal([address(server), "pw", playlist, "-l"])
    check(terminal.read_until(b"Position", 10), "no status line", terminal.output)
    time.sleep(0.4)
    check(not echo_and_canonical(terminal.mode()), "terminal not in key mode while streaming")
    os.kill(terminal.pid, signal.SIGHUP)
    status = terminal.wait(5)
    check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGHUP, "not ended by SIGHUP: %r" % status)
    check(terminal.mode() == terminal.slave_mode, "terminal not restored after SIGHUP")


def case_reload_option_reads_a_changed_playlist_once():
    folder = harness.temp_dir()
    a, b, c = mp3s(folder, [2, 0.5, 0.5])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [a, b])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist, "--reload"])
    check(server.wait_for_audio(8000, 10), "no audio")
    # Rewritten in place by a script: same inode, same size, a later time.
    with open(playlist, "r+") as out:
        out.write(c + "\n" + b + "\n")
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    check(text.count("Playlist %s reloaded, 2 tracks\n" % playlist) == 1, "not one reload", text)
    check(len(server.connections) == 1, "%d logins" % len(server.connections))
    audio = server.connections[0].audio()
    wanted = b"".join(harness.read_bytes(f) for f in (a, c, b))
    check(audio == wanted, "not the first track, then the changed list",
          "%d bytes received, %d expected" % (len(audio), len(wanted)))


class PasswordRow:
    """bytes: the file's content (None: no file; "dir": a folder in its
    place); mode: its permission bits; user: run as this user (the file
    stays root's). status 0 rows log in with password; others send nothing."""

    def __init__(self, name, content, mode, status, message=None, user=None):
        self.name, self.content, self.mode, self.status = name, content, mode, status
        self.message, self.user = message, user


def password_rows(secret):
    return [
        PasswordRow("good", secret + b"\n", 0o600, 0),
        PasswordRow("CR LF", secret + b"\r\nsecond line\r\n", 0o400, 0),
        PasswordRow("readable by others", secret + b"\n", 0o644, 0,
                    "Warning: password file @ can be read by other users"),
        PasswordRow("missing", None, 0, 255, "Password file @ cannot be read: No such file or directory"),
        PasswordRow("empty", b"", 0o600, 255, "Password file @ holds no password: its first line is empty"),
        PasswordRow("a folder", "dir", 0o700, 255, "Password file @ cannot be read: Is a directory"),
        PasswordRow("unreadable to its user", secret + b"\n", 0o600, 255,
                    "Password file @ cannot be read: Permission denied", user="nobody"),
    ]


def case_password_file():
    folder = harness.temp_dir()
    os.chmod(folder, 0o755)
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 1)
    os.chmod(track, 0o644)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    os.chmod(playlist, 0o644)
    secret = ("S3cr3t-" + secrets.token_hex(16)).encode()
    started = time.time() - 1
    for row in password_rows(secret):
        path = os.path.join(folder, "password-" + row.name.replace(" ", "-"))
        if row.content == "dir":
            os.mkdir(path)
        elif row.content is not None:
            with open(path, "wb") as out:
                out.write(row.content)
            os.chmod(path, row.mode)
        server = harness.RecordingServer()
        command = [address(server), "-", playlist, "--password-file", path]
        kw = {}
        if row.user:
            if not os.access(harness.torvane_bin(), os.X_OK) or os.geteuid() != 0:
                raise harness.Skip("cannot run the program as %s" % row.user)
            user = pwd.getpwnam(row.user)
            kw = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])
        program = harness.run_torvane(command, **kw)
        if row.status == 0:
            check(server.wait_for_audio(1000, 10), "%s: no audio" % row.name, program.output.text())
            for view in visible_command_lines(program.pid):
                check(secret not in view, "%s: the password shows in the process list" % row.name)
        status, text = program.finish(20)
        if row.user and status == 255 and "cannot be read" not in text:
            raise harness.Skip("the program cannot run as %s here: %s" % (row.user, text[-200:]))
        check(status == row.status, "%s: status %d" % (row.name, status), text)
        lines = [line for line in text.split("\n") if "assword" in line]
        wanted = [row.message.replace("@", path)] if row.message else []
        check(lines == wanted, "%s: messages" % row.name, lines, wanted)
        check(secret not in program.output.raw(), "%s: the password is in the output" % row.name)
        if row.status == 0:
            check([c.password() for c in server.connections] == [secret],
                  "%s: the server got another password" % row.name, [c.password() for c in server.connections])
        else:
            check(not server.connections, "%s: something was sent" % row.name)
        server.close()
    password_files = {os.path.join(folder, n) for n in os.listdir(folder) if n.startswith("password-")}
    roots = [folder, os.getcwd(), tempfile.gettempdir()]
    leaked = [p for p in files_written_since(started, roots) if p not in password_files and holds(p, secret)]
    check(not leaked, "the password was written to files", *leaked)


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return None


def start_and_signal(args, secret, number):
    """Starts the program and sends it signal number the moment it starts
    again without its password, before its handlers can be set up again."""
    program = subprocess.Popen([harness.torvane_bin(), *args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    harness.on_cleanup(lambda: program.poll() is None and program.kill())
    # Its first start shows the password (while the system starts it,
    # nothing); its start again, not.
    deadline = time.monotonic() + 5
    while not command_line(program.pid) and program.poll() is None and time.monotonic() < deadline:
        pass
    while secret in (command_line(program.pid) or b"") and time.monotonic() < deadline:
        pass
    program.send_signal(number)
    return program


def case_signals_while_starting_again_do_not_end_it():
    """SIGHUP, SIGUSR1 and SIGUSR2 that come while the program starts again
    (to take its password argument off the command line) wait until their
    handlers are set: not one run ends by them, and a hang-up then is taken
    as the reload it asks for."""
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    secret = "S3cr3t-" + secrets.token_hex(8)
    nobody = harness.RecordingServer()
    nobody.close()  # its port now refuses: each run ends at its first login
    ended = []
    for number in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
        for _ in range(20):
            program = start_and_signal(["127.0.0.1:%d" % nobody.port, secret, playlist], secret.encode(), number)
            output, _ = program.communicate(timeout=20)
            if program.returncode != 246:
                ended.append("%s: status %d" % (signal.Signals(number).name, program.returncode))
    check(not ended, "%d of 60 runs ended otherwise than by the failed login" % len(ended), *ended[:10])

    server = harness.RecordingServer()
    program = start_and_signal(["127.0.0.1:%d" % server.port, secret, playlist], secret.encode(), signal.SIGHUP)
    output, _ = program.communicate(timeout=20)
    text = output.decode(errors="replace")
    check(program.returncode == 0, "status %d" % program.returncode, text)
    check("Playlist %s reloaded, 1 tracks" % playlist in text, "the hang-up was lost", text)


def unit_lines(key):
    with open(UNIT) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


def systemd_words(command, environment):
    """A command line split and expanded as systemd does: %d is the
    credentials folder (CREDENTIALS_DIRECTORY), ${NAME} is one word, a $NAME
    word alone splits its value at white space."""
    words = []
    command = command.replace("%d", environment.get("CREDENTIALS_DIRECTORY", ""))
    for word in shlex.split(command):
        if re.fullmatch(r"\$[A-Za-z_][A-Za-z0-9_]*", word):
            words += environment.get(word[1:], "").split()
        else:
            words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: environment.get(m.group(1), ""), word))
    return words


def case_systemd_unit_verifies_and_its_command_streams():
    if not shutil.which("systemd-analyze"):
        raise harness.Skip("no systemd-analyze")
    with open(UNIT) as f:
        text = f.read()
    (start,), (reload,) = unit_lines("ExecStart"), unit_lines("ExecReload")
    check(not re.search(r"\b(sh|bash|sed)\b", start), "ExecStart runs a shell or sed", start)
    check(unit_lines("LoadCredential") == ["password:/etc/torvane/password"], "LoadCredential", text)
    check("--password-file %d/password" in start, "no --password-file from the credentials")

    # systemd-analyze verify in a root of its own, so that the paths the unit
    # runs exist without installing anything on this machine; the man page
    # it names is not installed either.
    root = harness.temp_dir()
    shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"), symlinks=True)
    for path, source in ((shlex.split(start)[0], harness.torvane_bin()), (shlex.split(reload)[0], shutil.which("kill"))):
        os.makedirs(os.path.join(root, os.path.dirname(path).lstrip("/")), exist_ok=True)
        shutil.copy(source, os.path.join(root, path.lstrip("/")))
    os.makedirs(os.path.join(root, "etc/systemd/system"))
    shutil.copy(UNIT, os.path.join(root, "etc/systemd/system/torvane.service"))
    verify = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + root, "torvane.service"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    check(verify.returncode == 0 and not verify.stdout.strip(), "systemd-analyze verify complains",
          verify.stdout.decode(errors="replace"))

    # The command as systemd would run it: the environment file's variables
    # and the credentials folder, then a reload as ExecReload sends it.
    folder = harness.temp_dir()
    credentials = os.path.join(folder, "credentials")
    os.mkdir(credentials, 0o700)
    secret = ("S3cr3t-" + secrets.token_hex(16)).encode()
    with open(os.path.join(credentials, "password"), "wb") as out:
        out.write(secret + b"\n")
    os.chmod(os.path.join(credentials, "password"), 0o400)
    a, b = mp3s(folder, [1.5, 0.5])
    playlist = harness.write_playlist(os.path.join(folder, "list.m3u"), [a])
    server = harness.RecordingServer()
    environment = {"TORVANE_SERVER": address(server), "TORVANE_PLAYLIST": playlist,
                   "TORVANE_OPTIONS": "-r --reload", "CREDENTIALS_DIRECTORY": credentials}
    words = systemd_words(start, environment)
    program = harness.run_torvane(words[1:])
    check(server.wait_for_audio(4000, 10), "no audio", program.output.text())
    check(server.connections[0].password() == secret, "not the credential's password")
    harness.write_playlist(playlist + ".new", [b])
    os.rename(playlist + ".new", playlist)
    reloading = systemd_words(reload, {"MAINPID": str(program.pid)})
    subprocess.run(reloading, check=True, timeout=10)
    check(program.output.wait_for("Playlist %s reloaded, 1 tracks" % playlist, 10), "no reload",
          program.output.text()[-1000:])
    program.terminate()
    program.finish(10)
    check(len(server.connections) == 1, "%d logins" % len(server.connections))


if __name__ == "__main__":
    harness.main()

"""The source password reaches the server and nothing else: not the
program's output, not its command line as /proc and ps show it, not its
environment, not any file written while it runs.

    python3 tests/robustness_secret.py <case>
"""

import os
import secrets
import subprocess
import tempfile
import time

import harness
from harness import check

LARGEST_SCANNED = 64 * 1024 * 1024


def visible_command_lines(pid):
    """How the process list shows the program, in every form a user sees."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        views = [f.read()]
    with open("/proc/%d/environ" % pid, "rb") as f:
        views.append(f.read())
    for args in (["ps", "-ww", "-o", "args=", "-p", str(pid)], ["ps", "auxww"]):
        views.append(subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout)
    return views


def files_written_since(start, roots):
    """Regular files under roots changed at or after start (calendar
    seconds), skipping the very large."""
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                try:
                    facts = os.lstat(path)
                except OSError:
                    continue
                if os.path.isfile(path) and facts.st_mtime >= start and facts.st_size <= LARGEST_SCANNED:
                    yield path


def holds(path, secret):
    try:
        with open(path, "rb") as f:
            return secret in f.read()
    except OSError:
        return False


class Row:
    """server: RecordingServer arguments (None: a port nobody listens on).
    status: the exit status. watch: look at the process list while it runs."""

    def __init__(self, name, server, status, watch):
        self.name = name
        self.server = server
        self.status = status
        self.watch = watch


ROWS = [
    Row("accepted_then_lost", dict(drop_after=3000), 0, True),
    Row("refused_by_server", dict(reply=b"ERROR - Bad Password\r\n"), 246, False),
    Row("no_server", None, 246, False),
]


def run_row(row):
    folder = harness.temp_dir()
    password = ("S3cr3t-" + secrets.token_hex(16)).encode()
    tracks = [harness.make_mp3(os.path.join(folder, "track%d.mp3" % i), 1) for i in range(2)]
    playlist = harness.write_playlist(os.path.join(folder, "playlist.txt"), tracks)
    server = harness.RecordingServer(**(row.server or {}))
    if row.server is None:
        server.stop_listening()
    started = time.time() - 1  # file times have coarse steps on some file systems

    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), password.decode(), playlist])
    if row.watch:
        check(server.wait_for_connections(1), "no connection")
        check(harness.wait_until(lambda: server.connections[0].audio(), 10), "no audio")
        for view in visible_command_lines(program.pid):
            check(password not in view, "the password shows in the process list", view[:300])
        server.connections[0].closed.wait(10)
        server.drop_after = None
    status, output = program.finish(30)

    check(status == row.status, "status %d, expected %d" % (status, row.status), output[-2000:])
    check(password not in program.output.raw(), "the password is in the output")
    for connection in server.connections:
        check(connection.password() == password, "the server got %r as the password" % connection.password())
    if row.watch:
        check(len(server.connections) == 2, "no second login")
    roots = [folder, os.getcwd(), tempfile.gettempdir()]
    leaked = [path for path in files_written_since(started, roots) if holds(path, password)]
    check(not leaked, "the password was written to files", *leaked)


def case_no_core_dump_holds_the_password():
    """The program holds the password, and so makes itself undumpable: no
    core file (a watchdog's kill writes one), no tracing by other processes
    of its user. Linux shows it by giving /proc/PID/status to root, which a test
    sees from a program run as nobody: with the password as the argument
    (and so started again without it) and from a password file."""
    import pwd
    if os.geteuid() != 0:
        raise harness.Skip("running the program as nobody needs root")
    nobody = pwd.getpwnam("nobody")
    folder = harness.temp_dir()
    os.chmod(folder, 0o755)
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 3)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    for path in (track, playlist):
        os.chmod(path, 0o644)
    password = ("S3cr3t-" + secrets.token_hex(16)).encode()
    password_file = os.path.join(folder, "password")
    with open(password_file, "wb") as out:
        out.write(password + b"\n")
    os.chmod(password_file, 0o600)
    os.chown(password_file, nobody.pw_uid, nobody.pw_gid)
    rows = [("the password argument", [password.decode(), playlist]),
            ("a password file", ["-", playlist, "--password-file", password_file])]
    for name, args in rows:
        server = harness.RecordingServer()
        program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), *args],
                                      user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])
        check(harness.wait_until(lambda: server.connections and server.connections[0].audio(), 10),
              "%s: no audio" % name, program.output.text())
        with open("/proc/%d/status" % program.pid) as f:
            uid = [line.split()[1] for line in f if line.startswith("Uid:")][0]
        check(int(uid) == nobody.pw_uid, "%s: not running as nobody" % name, uid)
        check(os.stat("/proc/%d/status" % program.pid).st_uid == 0, "%s: the process can be dumped" % name)
        check(server.connections[0].password() == password, "%s: the password" % name)
        program.terminate()
        program.finish(10)


DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "demo")
DEMO_SECONDS = 8


def case_demo_keeps_secret():
    """The demo makes a password for its server: it shows in no process's
    command line and in no file but the server's configuration."""
    if not os.access(DEMO, os.X_OK):
        raise harness.Skip("no demo script")
    folder = harness.temp_dir()
    environment = dict(os.environ, TMPDIR=folder)
    demo = subprocess.Popen([DEMO, "--port", str(harness.free_port_pair()), "--seconds", str(DEMO_SECONDS)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=environment)
    harness.on_cleanup(lambda: demo.poll() is None and demo.kill())
    output = harness.Output(demo.stdout)

    def configuration():
        for root, _, names in os.walk(folder):
            if "icecast.xml" in names:
                return os.path.join(root, "icecast.xml")
        return None
    config = harness.wait_until(configuration, 60)
    check(config, "the demo wrote no server configuration", output.text()[-2000:])
    check(output.wait_for("logs in with Icecast's HTTP source login", 30), "the demo did not start streaming",
          output.text()[-2000:])
    with open(config, "rb") as f:
        text = f.read()
    start = text.index(b"<source-password>") + len(b"<source-password>")
    password = text[start:text.index(b"</source-password>")]
    check(len(password) >= 8, "no password in the configuration")

    time.sleep(1)
    listing = subprocess.run(["ps", "-e", "-ww", "-o", "pid=,args="], stdout=subprocess.PIPE).stdout
    shown = [line for line in listing.splitlines() if password in line]
    check(not shown, "the password shows in the process list", *shown)
    for pid in (entry for entry in os.listdir("/proc") if entry.isdigit()):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                check(password not in f.read(), "the password is in the environment of process %s" % pid)
        except OSError:
            pass
    leaked = [path for path in files_written_since(0, [folder]) if path != config and holds(path, password)]
    check(not leaked, "the password was written to files", *leaked)

    demo.wait(DEMO_SECONDS + 30)
    output.finished.wait(5)
    check(password not in output.raw(), "the password is in the demo's output")


for _row in ROWS:
    globals()["case_" + _row.name] = (lambda row: lambda: run_row(row))(_row)


if __name__ == "__main__":
    harness.main()

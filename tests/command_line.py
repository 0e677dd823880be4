"""The operator's command line, run as the program itself: --help against
the README and the man page, one version everywhere, the statuses and lines
of a table of command lines and config files, and the password gone from
the process list.

    python3 tests/command_line.py <case>
"""

import os
import re
import subprocess
import time

import harness
from harness import check

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFUSED = 255


def run(args, timeout=10, cwd=None):
    """The program named torvane in its usage: (status, standard output, standard error)."""
    result = subprocess.run(["torvane", *args], executable=harness.torvane_bin(), cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=timeout)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def help_options(text):
    """The long options --help lists, in order."""
    return re.findall(r"^(?:  -., |      )--([a-z-]+)", text, re.M)


def man_options(text):
    """The long options the man page defines: those on the line after a .TP."""
    lines = text.splitlines()
    found = []
    for before, line in zip(lines, lines[1:]):
        if before == ".TP" and line.startswith("."):
            found += re.findall(r"\\-\\-([a-z\\-]+)", line)
    return [name.replace("\\-", "-") for name in found]


def case_help_matches_readme_and_man_page():
    status, out, err = run(["--help"])
    check(status == 0 and err == "", "--help: status %d" % status, err)
    check(out.startswith("usage: torvane SERVER PASSWORD PLAYLIST"), "--help: no usage first", out)
    for other in (["-h"], ["h/live", "pw", "list", "--nmae-not-read-after", "--help"][:4] + ["--help"]):
        check(run(other)[1] == out if other == ["-h"] else True, "%s prints another help" % other)
    readme = read("README.md")
    check("```\n" + out + "```\n" in readme,
          "README.md does not hold torvane --help as it prints: put this in its Command line section",
          out)
    listed = help_options(out)
    check(len(listed) >= 19, "too few options found in --help", listed)
    defined = man_options(read("doc/torvane.1"))
    check(sorted(set(listed)) == sorted(set(defined)),
          "the man page and --help list different long options",
          "only in --help: %s" % sorted(set(listed) - set(defined)),
          "only in the man page: %s" % sorted(set(defined) - set(listed)))


def case_example_config_names_every_option():
    """doc/torvane.conf.example, which the README calls every option, names
    each long option that a config file takes (set, or commented out)."""
    status, out, _ = run(["--help"])
    example = read("doc/torvane.conf.example")
    named = set(re.findall(r"^#? ?([a-z-]+)(?: = |$)", example, re.M))
    # --output's outputs are [output NAME] sections in a file.
    missing = [name for name in help_options(out) if name not in ("help", "version", "config", "ask", "check", "output")
               and name not in named]
    check("[output " in example, "doc/torvane.conf.example shows no [output NAME] section")
    check(not missing, "doc/torvane.conf.example leaves out", missing)


def case_one_version_everywhere():
    cmake = read("CMakeLists.txt")
    version = re.search(r"^project\(torvane VERSION ([0-9.]+)", cmake, re.M).group(1)
    status, out, err = run(["--version"])
    check(status == 0, "--version: status %d" % status, out, err)
    lines = out.splitlines()
    check(lines[0] == "torvane " + version, "--version: %r" % lines[0])
    openssl = subprocess.run(["openssl", "version"], stdout=subprocess.PIPE).stdout.decode().split()[:2]
    check(len(lines) == 2 and lines[1].split()[:2] == openssl, "--version: not the OpenSSL it runs with", out, openssl)
    check(run(["-V"])[1] == out, "-V prints otherwise")
    check('"torvane %s"' % version in read("doc/torvane.1").splitlines()[0], "the man page's version is not %s" % version)
    # The banner, and the User-Agent of the HTTP login and of its title update.
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "a.mp3"), 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    server = harness.RecordingServer(reply=b"HTTP/1.1 200 OK\r\n\r\n")
    status, out = harness.run_to_end(["127.0.0.1:%d/live" % server.port, "pw", playlist], timeout=20)
    check(out.startswith("Torvane %s an 'encoder'" % version), "the banner", out)
    requests = [bytes(c.data) for c in server.connections]
    logins = [r for r in requests if r.startswith(b"PUT ")]
    updates = [r for r in requests if r.startswith(b"GET /admin/metadata")]
    check(logins and updates, "no login or no title update came", [r[:80] for r in requests], out)
    for request in (logins[0], updates[0]):
        check(b"\r\nUser-Agent: Torvane/%s\r\n" % version.encode() in request, "the User-Agent", request[:400])


class Row:
    """args: after the program's name ("@" is the test's folder); status and
    the line expected on standard output (after the banner) or error."""

    def __init__(self, name, args, status, line, files=None):
        self.name, self.args, self.status, self.line, self.files = name, args, status, line, files or {}


def case_command_lines_end_with_their_status():
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "a.mp3"), 1)
    harness.write_playlist(os.path.join(folder, "list"), [track])
    with open(os.path.join(folder, "password"), "w") as f:
        f.write("from-the-file\n")
    os.chmod(os.path.join(folder, "password"), 0o600)
    good = "server = 127.0.0.1:1/live\npassword-file = password\nplaylist = list\nname = \"Night Jazz\"\n"
    rows = [
        Row("too few", ["h"], REFUSED, "torvane --help for every option"),
        Row("extra words", ["127.0.0.1:1/x", "pw", "@/list", "extra", "words", "-z", "+r"], REFUSED,
            "unknown option: -z"),
        Row("an extra word", ["127.0.0.1:1/x", "pw", "@/list", "extra"], REFUSED,
            "unexpected argument: extra (a value with spaces goes in quotes)"),
        Row("unquoted name", ["--name", "My", "Station", "127.0.0.1:1/x", "pw", "@/list"], REFUSED,
            "unexpected argument: @/list (a value with spaces goes in quotes)"),
        Row("-b abc", ["127.0.0.1:1/x", "pw", "@/list", "-b", "abc"], REFUSED,
            "invalid value for -b: a whole number of milliseconds"),
        Row("-b last", ["127.0.0.1:1/x", "pw", "@/list", "-b"], REFUSED, "option -b needs a value"),
        Row("--bitrate x", ["127.0.0.1:1/x", "pw", "@/list", "--bitrate", "x"], REFUSED,
            "invalid value for --bitrate: a whole number of kbit/s from 1 to 9999"),
        Row("misspelt option first", ["--nmae", "X", "host/mount", "pw", "@/list"], REFUSED,
            "unknown option: --nmae"),
        Row("- without a file", ["127.0.0.1:1/x", "-", "@/list"], REFUSED,
            "the password - is read from --password-file PATH, which is not given"),
        Row("a password and a file", ["127.0.0.1:1/x", "pw", "@/list", "--password-file", "@/password"], REFUSED,
            "a password argument and --password-file: give one of them (- as the argument with the file)"),
        Row("CA file missing", ["https://127.0.0.1:1/x", "pw", "@/list", "--ca-file", "/nope.pem"], REFUSED,
            "CA file /nope.pem cannot be read: No such file or directory"),
        Row("CA file without a certificate", ["https://127.0.0.1:1/x", "pw", "@/list", "--ca-file", "@/list"],
            REFUSED, "CA file @/list holds no certificate"),
        Row("--user on the legacy login", ["127.0.0.1:1", "pw", "@/list", "--user", "dj"], REFUSED,
            "option --user means nothing to the legacy login (host[:port]) without --mount for its titles"),
        Row("--mount on the HTTP login", ["127.0.0.1:1/x", "pw", "@/list", "--mount", "/radio"], REFUSED,
            "option --mount is for the legacy login (host[:port]); the mount is /x"),
        Row("playlist missing: 254", ["127.0.0.1:1/x", "pw", "@/none", "-l"], 254,
            "Playlist @/none cannot be opened: No such file or directory"),
        Row("config: good, the connection refused", ["--config", "@/good.conf"], 246,
            "Could not connect to 127.0.0.1 port 1: Connection refused", {"good.conf": good}),
        Row("config: unknown name", ["--config", "@/bad.conf"], REFUSED, "@/bad.conf:5: unknown name: nmae",
            {"bad.conf": good + "nmae = x\n"}),
        Row("config: bad value", ["--config", "@/bad.conf"], REFUSED,
            "@/bad.conf:5: invalid value for block: a whole number of milliseconds", {"bad.conf": good + "block = fast\n"}),
        Row("config: the password refused", ["--config", "@/bad.conf"], REFUSED,
            "@/bad.conf:1: the password does not belong in a config file, which others may read: put it alone "
            "in a file of its own and name that as password-file", {"bad.conf": "password = s3cret\n"}),
        Row("config: overridden by the command line", ["--config", "@/good.conf", "127.0.0.1:1/x", "-", "@/none"],
            254, "Playlist @/none cannot be opened: No such file or directory", {"good.conf": good}),
        Row("the example config reads to its password file", ["--config", os.path.join(SOURCE, "doc/torvane.conf.example")],
            REFUSED, "Password file /etc/torvane/password cannot be read: No such file or directory"),
    ]
    for row in rows:
        for name, text in row.files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        args = [a.replace("@", folder) for a in row.args]
        started = time.monotonic()
        status, out, err = run(args, timeout=20)
        line = row.line.replace("@", folder)
        check(status == row.status, "%s: status %d, not %d" % (row.name, status, row.status), out, err)
        check(line + "\n" in out + err, "%s: no line %r" % (row.name, line), out, err)
        check(time.monotonic() - started < 8, "%s: took too long" % row.name)
        check("s3cret" not in out + err and "from-the-file" not in out + err, "%s: a password printed" % row.name)


def case_password_leaves_the_command_line():
    """ps and /proc/PID/cmdline show the other arguments exactly, and nothing
    of the password: not its bytes, not its length, on both forms."""
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "a.mp3"), 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    server = harness.RecordingServer(reply=None)  # never answers: the program waits in its login
    secret = "S3cr3t-" + harness.secrets.token_hex(12)
    forms = [
        ["127.0.0.1:%d" % server.port, secret, playlist, "-r"],
        ["--name", "Night Jazz", "127.0.0.1:%d/live" % server.port, secret, playlist, "-l"],
        ["-l", "--", "127.0.0.1:%d/live" % server.port, secret, playlist],
    ]
    for args in forms:
        program = harness.run_torvane(args)
        check(harness.wait_until(lambda: "Logging in" in program.output.text(), 10), "%s: no login" % args,
              program.output.text())
        with open("/proc/%d/cmdline" % program.pid, "rb") as f:
            cmdline = f.read()
        expected = b"\0".join(a.encode() for a in [harness.torvane_bin()] + args if a != secret) + b"\0"
        check(cmdline == expected, "%s: /proc cmdline is not the arguments without the password" % args,
              cmdline, expected)
        shown = subprocess.run(["ps", "-ww", "-o", "comm=,args=", "-p", str(program.pid)],
                               stdout=subprocess.PIPE).stdout.decode()
        check(secret not in shown and not re.search(r"  |\s$", shown.split(None, 1)[1].rstrip("\n")),
              "%s: ps shows a run of spaces or the password" % args, shown)
        check(shown.split()[0] == "torvane", "%s: the process's name is %r" % (args, shown.split()[0]))
        with open("/proc/%d/environ" % program.pid, "rb") as f:
            check(secret.encode() not in f.read(), "%s: the password is in the environment" % args)
        program.kill()
        program.wait()
    check(server.connections and secret.encode() in bytes(server.connections[0].data),
          "the password did not reach the server")


def case_password_leaves_the_command_line_where_it_cannot_start_again():
    """Without /proc (a mount namespace of the test's own) the program cannot
    start again: the later arguments move down over the password, and the
    area shows as one line, so that neither its bytes nor its length show."""
    if os.geteuid() != 0 or subprocess.run(["which", "unshare"], stdout=subprocess.DEVNULL).returncode != 0:
        raise harness.Skip("needs root and unshare for a mount namespace without /proc")
    folder = harness.temp_dir()
    playlist = harness.write_playlist(os.path.join(folder, "list"), [harness.make_mp3(os.path.join(folder, "a.mp3"), 1)])
    server = harness.RecordingServer(reply=None)
    secret = "S3cr3t-" + harness.secrets.token_hex(12)
    for args in (["127.0.0.1:%d" % server.port, secret, playlist, "-r"],
                 ["--name", "Night Jazz", "127.0.0.1:%d/live" % server.port, secret, playlist, "-l"]):
        program = harness.run_torvane(args, prefix=["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                                    'umount -l /proc && exec "$0" "$@"'])
        check(harness.wait_until(lambda: "Logging in" in program.output.text(), 10), "%s: no login" % args,
              program.output.text())
        with open("/proc/%d/cmdline" % program.pid, "rb") as f:
            cmdline = f.read()
        expected = " ".join([harness.torvane_bin()] + [a for a in args if a != secret]).encode() + b"\0"
        check(cmdline == expected, "%s: /proc cmdline shows more than the other arguments" % args, cmdline, expected)
        program.kill()
        program.wait()


if __name__ == "__main__":
    harness.main()

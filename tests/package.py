"""The Debian package made by ./scripts/package, installed on this machine
with dpkg, run from /usr/bin, and removed: nothing but configuration stays.

    python3 tests/package.py <case>

It changes /usr (and adds the torvane user when there was none): root only,
skipped where a torvane is already installed, and undone even when it fails.
"""

import os
import pwd
import re
import shutil
import subprocess

import harness
from harness import check

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WANTED_FILES = {
    "/usr/bin/torvane",
    "/usr/share/man/man1/torvane.1",
    "/usr/lib/systemd/system/torvane.service",
    "/usr/lib/systemd/system/torvane@.service",
    "/usr/lib/sysusers.d/torvane.conf",
    "/usr/share/doc/torvane/examples/jazz.conf",
    "/usr/share/doc/torvane/examples/torvane.conf.example",
    "/usr/share/doc/torvane/examples/next-command.sh",
}


def run(*command, **kw):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, **kw)


def installed():
    status = run("dpkg-query", "-W", "-f=${db:Status-Status}", "torvane")
    return status.returncode == 0 and status.stdout.decode().strip() not in ("", "not-installed")


def user_exists():
    try:
        pwd.getpwnam("torvane")
        return True
    except KeyError:
        return False


def project_version():
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(torvane VERSION (\S+)", f.read()).group(1)


def case_cmake_install_and_uninstall():
    """cmake --install into a folder of the test's own (DESTDIR), the units
    naming the program where the prefix puts it; the manifest removes it all."""
    if not shutil.which("cmake"):
        raise harness.Skip("no cmake here")
    build = os.path.dirname(harness.torvane_bin())
    root = harness.temp_dir()
    for prefix in ("/usr/local", "/usr"):
        install = run("cmake", "--install", build, "--prefix", prefix, env=dict(os.environ, DESTDIR=root))
        check(install.returncode == 0, "cmake --install failed", install.stdout.decode(errors="replace"))
        wanted = {path.replace("/usr/", prefix + "/", 1) for path in WANTED_FILES}
        present = {path[len(root):] for path in
                   (os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names)}
        check(wanted <= present, "not installed", sorted(wanted - present))
        for unit in ("torvane.service", "torvane@.service"):
            with open(root + prefix + "/lib/systemd/system/" + unit) as f:
                check("ExecStart=%s/bin/torvane " % prefix in f.read(), "%s does not run %s/bin/torvane" % (unit, prefix))
        with open(os.path.join(build, "install_manifest.txt")) as f:
            manifest = f.read().split()
        # The manifest names the files as installed, without DESTDIR.
        check(set(manifest) == wanted, "the manifest", manifest)
        for path in manifest:
            os.unlink(root + path)
        left = [os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names]
        check(not left, "left after removing the manifest's files", left)


def case_package_installs_runs_and_removes_cleanly():
    if os.geteuid() != 0:
        raise harness.Skip("installing a package needs root")
    for tool in ("dpkg", "dpkg-shlibdeps", "fakeroot", "cpack"):
        if not shutil.which(tool):
            raise harness.Skip("no %s here" % tool)
    if installed() or os.path.exists("/usr/bin/torvane"):
        raise harness.Skip("a torvane is installed on this machine already")
    had_user = user_exists()

    build = os.path.join(os.path.dirname(harness.torvane_bin()), "package-test")
    made = run(os.path.join(SOURCE_ROOT, "scripts", "package"), env=dict(os.environ, TORVANE_PACKAGE_BUILD=build))
    check(made.returncode == 0, "./scripts/package failed", made.stdout.decode(errors="replace")[-3000:])
    version = project_version()
    package = os.path.join(build, "torvane_%s_amd64.deb" % version)
    check(os.path.exists(package), "no %s" % package, os.listdir(build))
    fields = run("dpkg-deb", "-f", package, "Depends").stdout.decode()
    check("libssl3" in fields and "libc6" in fields, "dependencies not from dpkg-shlibdeps", fields)

    def undo():
        run("dpkg", "--purge", "torvane")
        if not had_user and user_exists():
            run("userdel", "torvane")
    harness.on_cleanup(undo)

    install = run("dpkg", "-i", package)
    check(install.returncode == 0, "dpkg -i failed", install.stdout.decode(errors="replace"))
    version_line = run("/usr/bin/torvane", "--version")
    check(version_line.returncode == 0 and version in version_line.stdout.decode(), "torvane --version",
          version_line.stdout.decode(errors="replace"))
    listed = set(run("dpkg", "-L", "torvane").stdout.decode().split())
    files = {path for path in listed if os.path.isfile(path)}
    check(WANTED_FILES <= files, "files missing from the package", sorted(WANTED_FILES - files))
    check(all(path.startswith("/usr/") for path in files), "files outside /usr", sorted(files))
    check(user_exists(), "no torvane user after the install")
    account = pwd.getpwnam("torvane")
    check(account.pw_uid < 1000 and account.pw_shell.endswith("nologin"), "not a system user", account)
    check(os.path.isdir("/etc/torvane"), "no /etc/torvane")
    with open("/usr/lib/systemd/system/torvane@.service") as f:
        check("ExecStart=/usr/bin/torvane " in f.read(), "the template does not run /usr/bin/torvane")

    # Configuration of the operator's own, which a removal must keep.
    with open("/etc/torvane/jazz.conf", "w") as out:
        out.write("server = radio.example.org:8000/jazz\n")
    harness.on_cleanup(lambda: os.path.exists("/etc/torvane/jazz.conf") and os.unlink("/etc/torvane/jazz.conf"))
    remove = run("dpkg", "-r", "torvane")
    check(remove.returncode == 0, "dpkg -r failed", remove.stdout.decode(errors="replace"))
    left = sorted(path for path in listed if os.path.isfile(path) or os.path.islink(path))
    check(not left, "files left after the removal", left)
    state = run("dpkg-query", "-W", "-f=${db:Status-Status}", "torvane").stdout.decode().strip()
    check(state in ("config-files", "not-installed", ""), "package state %r after the removal" % state)
    check(os.path.exists("/etc/torvane/jazz.conf"), "the removal took the configuration")


if __name__ == "__main__":
    harness.main()

"""A network share that stalls and fails, as a FUSE file system: it shows a
real folder's files read-only, and on command holds every read for a while
or fails it with an errno value (EIO, ENOENT, ESTALE), as NFS and SMB do.

Two modes: direct I/O, as an uncached share (every read of the program
reaches the file system), and cached, with the page cache and 128 kB of
kernel read-ahead, as NFS mounts do.

As a tool:

    python3 tests/stalling_share.py SOURCE MOUNTPOINT [--cached]

then lines on standard input: "stall SECONDS" (reads wait until that long
from now), "fail ERRNO-NAME" (every read and open fails so), "heal"; each
answered with "ok" on standard output. The mount ends with standard input.

In a test, Share(source) mounts it and stall()/fail()/heal() steer it;
python3-fusepy from Debian, added to this interpreter's path when missing.
"""

import errno
import os
import shutil
import stat
import subprocess
import sys
import threading
import time

DIST = "/usr/lib/python3/dist-packages"


def fusepy():
    """The fusepy module, or None when it is not installed here."""
    try:
        import fusepy as module
        return module
    except ImportError:
        pass
    if os.path.exists(os.path.join(DIST, "fusepy.py")):
        sys.path.append(DIST)
        import fusepy as module
        return module
    return None


def usable():
    """Why a share cannot be mounted here, or "" when it can."""
    if fusepy() is None:
        return "no fusepy here (Debian's python3-fusepy)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if os.geteuid() != 0 and shutil.which("fusermount") is None:
        return "no fusermount"
    return ""


# ---------------------------------------------------------------------------
# The file system, in a process of its own


class Steering:
    """What the reads do now: wait until stall_until, or fail with error."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stall_until = 0.0
        self.error = 0
        self.reads = 0

    def before_read(self):
        with self.lock:
            self.reads += 1
            until, error = self.stall_until, self.error
        while time.monotonic() < until:
            time.sleep(min(0.05, until - time.monotonic()))
        if error:
            return error
        with self.lock:
            return self.error


def make_share(fuse, source, steering):
    class Share(fuse.Operations):
        def _real(self, path):
            return os.path.join(source, path.lstrip("/"))

        def getattr(self, path, fh=None):
            if steering.error in (errno.ENOENT, errno.ESTALE) and path != "/":
                raise fuse.FuseOSError(steering.error)
            try:
                facts = os.lstat(self._real(path))
            except OSError as e:
                raise fuse.FuseOSError(e.errno)
            keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime")
            return {k: getattr(facts, k) for k in keys}

        def readdir(self, path, fh):
            return [".", ".."] + sorted(os.listdir(self._real(path)))

        def open(self, path, flags):
            if steering.error:
                raise fuse.FuseOSError(steering.error)
            return os.open(self._real(path), os.O_RDONLY)

        def read(self, path, size, offset, fh):
            error = steering.before_read()
            if error:
                raise fuse.FuseOSError(error)
            return os.pread(fh, size, offset)

        def release(self, path, fh):
            os.close(fh)
            return 0

    return Share()


def serve(source, mountpoint, cached):
    fuse = fusepy()
    steering = Steering()

    def steer():
        for line in sys.stdin:
            words = line.split()
            with steering.lock:
                if words[:1] == ["stall"]:
                    steering.stall_until = time.monotonic() + float(words[1])
                elif words[:1] == ["fail"]:
                    steering.error = getattr(errno, words[1])
                elif words[:1] == ["heal"]:
                    steering.error = 0
                    steering.stall_until = 0.0
            print("ok", flush=True)
        subprocess.call(["fusermount", "-u", "-z", mountpoint], stderr=subprocess.DEVNULL)

    threading.Thread(target=steer, daemon=True).start()
    options = dict(foreground=True, ro=True, nothreads=False, default_permissions=True)
    if cached:
        options.update(kernel_cache=True, max_readahead=131072)
    else:
        options.update(direct_io=True)
    print("mounted", flush=True)
    fuse.FUSE(make_share(fuse, source, steering), mountpoint, **options)


# ---------------------------------------------------------------------------
# In a test


class Share:
    """source's files at self.mountpoint, through the stalling file system;
    unmounted at the case's cleanup (the harness's on_cleanup)."""

    def __init__(self, source, mountpoint, cached=False, on_cleanup=None):
        self.mountpoint = mountpoint
        os.makedirs(mountpoint, exist_ok=True)
        args = [sys.executable, os.path.abspath(__file__), source, mountpoint] + (["--cached"] if cached else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if on_cleanup:
            on_cleanup(self.unmount)
        self.process.stdout.readline()
        deadline = time.monotonic() + 10
        while not os.path.ismount(mountpoint):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the share did not mount at %s" % mountpoint)
            time.sleep(0.05)

    def path(self, name):
        return os.path.join(self.mountpoint, name)

    def _say(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        self.process.stdout.readline()

    def stall(self, seconds):
        """Every read from now on waits until seconds from now."""
        self._say("stall %f" % seconds)

    def fail(self, name):
        """Every open and read fails with errno name (EIO, ENOENT, ESTALE)."""
        self._say("fail " + name)

    def heal(self):
        self._say("heal")

    def unmount(self):
        subprocess.call(["fusermount", "-u", "-z", self.mountpoint], stderr=subprocess.DEVNULL)
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: stalling_share.py SOURCE MOUNTPOINT [--cached]")
    serve(sys.argv[1], sys.argv[2], "--cached" in sys.argv[3:])

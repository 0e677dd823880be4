"""scripts/install-deps while another apt run holds apt's locks: it waits
for the lock instead of failing. apt-get and dpkg-query are stand-ins on
PATH here (one package missing, the lock held for the first two tries), so
that nothing on this machine is installed or changed.

    python3 tests/install_deps.py <case>
"""

import os
import subprocess

import harness
from harness import check

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELD = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"


def case_waits_for_apts_lock():
    folder = harness.temp_dir()
    tools = os.path.join(folder, "bin")
    os.makedirs(tools)
    calls = os.path.join(folder, "calls")
    stand_ins = {
        # Every package installed but g++.
        "dpkg-query": '[ "$3" = g++ ] || printf "install ok installed"\n',
        # The lock held for the first two runs, as apt-get says it.
        "apt-get": ('echo "$*" >> %s\n'
                    '[ "$(wc -l < %s)" -gt 2 ] && exit 0\n'
                    'echo "%s" >&2\nexit 100\n') % (calls, calls, HELD),
    }
    for name, body in stand_ins.items():
        path = os.path.join(tools, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/policy-rc.d"):
        raise harness.Skip("needs root, and a policy-rc.d of the machine's own to leave alone")
    result = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                            env=dict(os.environ, PATH=tools + ":" + os.environ["PATH"]))
    output = result.stdout.decode(errors="replace")
    print(output)
    check(result.returncode == 0, "status %d" % result.returncode, output)
    check("another apt run holds its lock; waiting for it" in output, "no word of the wait", output)
    with open(calls) as f:
        runs = f.read().splitlines()
    check(len(runs) == 4 and runs[2].endswith("update -qq") and runs[3].endswith("g++"),
          "not update until the lock came free, then install", runs)
    check(all(run.startswith("-o DPkg::Lock::Timeout=600 ") for run in runs), "dpkg's lock not waited for", runs)


if __name__ == "__main__":
    harness.main()

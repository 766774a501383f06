# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the benchmark scripts share: a private bus and a temporary home, halvorod started from the
build, paired alternating runs of whole programs, and valgrind's instruction counts.

Timing is wall-clock time of a whole run, from spawning the program until it has been reaped, with
its output thrown away. Paired runs take turns in a rotating order, so that a change in the
machine's load falls on every command of a round alike; a ratio is taken within each round."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DAEMON = "de.norvacet.Halvoro.Daemon"

# A connection manager of our own for the daemon's protocol calls and accounts: never started,
# since the benchmarks connect no account.
MANAGER_FILE = """[ConnectionManager]
Name = bench
BusName = org.freedesktop.Telepathy.ConnectionManager.bench
ObjectPath = /org/freedesktop/Telepathy/ConnectionManager/bench

[Protocol irc]
param-account = s required
param-server = s required
param-port = q
param-password = s secret
default-port = 6667

[Protocol jabber]
param-account = s required
param-password = s secret
"""


def bin_dir(argv):
    """The build's bin folder from the first argument (default: build), checked."""
    build = argv[1] if len(argv) > 1 else "build"
    path = os.path.abspath(os.path.join(build, "bin"))
    if not os.path.isfile(os.path.join(path, "bench_bareqt")):
        sys.exit(f"no {path}/bench_bareqt: configure with tests on and build first, e.g.\n"
                 "  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release && "
                 "cmake --build build-release\n")
    return path


class Session:
    """A private bus in a temporary home, with halvorod on it once start_daemon() has run."""

    def __init__(self, bindir, system_managers=False):
        self.bindir = bindir
        self.work = tempfile.mkdtemp(prefix="halvoro-bench-")
        self.processes = []
        out = subprocess.run(["dbus-daemon", "--session", "--fork",
                              "--print-address=1", "--print-pid=1"],
                             check=True, capture_output=True, text=True).stdout.split("\n")
        self.bus_pid = int(out[1])
        env = dict(os.environ)
        for name in ("DISPLAY", "DBUS_SYSTEM_BUS_ADDRESS", "QT_LOGGING_RULES"):
            env.pop(name, None)
        env.update({
            "DBUS_SESSION_BUS_ADDRESS": out[0],
            "HOME": self.work,
            "XDG_DATA_HOME": os.path.join(self.work, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.work, "config"),
            # With system_managers, the connection managers installed on the machine come after
            # the benchmark's own, as for a user.
            "XDG_DATA_DIRS": os.path.join(self.work, "share")
            + (":/usr/local/share:/usr/share" if system_managers else ""),
            "XDG_RUNTIME_DIR": self.work,
        })
        self.env = env
        managers = os.path.join(self.work, "share", "telepathy", "managers")
        os.makedirs(managers)
        with open(os.path.join(managers, "bench.manager"), "w") as f:
            f.write(MANAGER_FILE)

    def start(self, argv, log_name):
        """Starts a service, its standard error going to a file in the work folder."""
        log = open(os.path.join(self.work, log_name), "wb")
        process = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=log)
        self.processes.append(process)
        return process

    def wait_for_line(self, log_name, text, timeout=20):
        path = os.path.join(self.work, log_name)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(path, "rb") as f:
                if text.encode() in f.read():
                    return
            time.sleep(0.01)
        sys.exit(f"no '{text}' in {log_name} within {timeout} s")

    def start_daemon(self, accounts_file=None):
        """halvorod from the build; with `accounts_file`, that text as its accounts."""
        if accounts_file is not None:
            folder = os.path.join(self.env["XDG_DATA_HOME"], "halvoro")
            os.makedirs(folder, mode=0o700, exist_ok=True)
            path = os.path.join(folder, "accounts")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(accounts_file)
        process = self.start([os.path.join(self.bindir, "halvorod")], "halvorod.log")
        self.wait_for_line("halvorod.log", "halvorod ready on")
        return process

    def stop_daemon(self, process):
        process.terminate()
        process.wait(timeout=10)
        self.processes.remove(process)

    def run(self, argv):
        """One whole run; returns its status."""
        return subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def output(self, argv):
        result = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True)
        return result.returncode, result.stdout + result.stderr

    def close(self):
        for process in self.processes:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        try:
            os.kill(self.bus_pid, 15)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.work, ignore_errors=True)


def accounts_json(count, server="127.0.0.1", password="secret"):
    """An accounts file of `count` IRC accounts of five settings each, one a password
    (`password` may hold {handle})."""
    accounts = [{"handle": handle, "settings": {
        "protocol": {"type": "s", "value": "irc"},
        "account": {"type": "s", "value": f"user{handle}"},
        "server": {"type": "s", "value": server},
        "port": {"type": "i", "value": 6667},
        "password": {"type": "s", "value": password.format(handle=handle)},
    }} for handle in range(1, count + 1)]
    return json.dumps({"nextHandle": count + 1, "accounts": accounts})


def cpu_seconds(pid):
    """User and system time of a process so far (its reaped children included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_run(argv, env):
    """Seconds from spawning the program until it has been reaped."""
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
               (os.POSIX_SPAWN_DUP2, devnull, 2)]
    path = argv[0] if "/" in argv[0] else shutil.which(argv[0])
    start = time.perf_counter_ns()
    pid = os.posix_spawn(path, argv, env, file_actions=actions)
    os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    os.close(devnull)
    return elapsed / 1e9


def paired(commands, env, rounds):
    """{label: [seconds per round]} for commands {label: argv}, run in turns whose order rotates."""
    labels = list(commands)
    times = {label: [] for label in labels}
    for label in labels:  # one warm-up run each: page cache, the daemon's first call
        timed_run(commands[label], env)
    for r in range(rounds):
        shift = r % len(labels)
        for label in labels[shift:] + labels[:shift]:
            times[label].append(timed_run(commands[label], env))
    return times


def ratio_text(numerator, denominator):
    """Median and range of the per-round ratios, e.g. '0.93 (0.88–0.99)'."""
    ratios = [a / b for a, b in zip(numerator, denominator)]
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"


def ms_text(samples):
    return f"{statistics.median(samples) * 1000:.2f}"


def instructions(argv, env, work):
    """The instructions a run executes under valgrind's callgrind (the whole process, the
    dynamic loader included); None when valgrind is missing."""
    if not shutil.which("valgrind"):
        return None
    out = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    total = None
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    os.remove(out)
    return total

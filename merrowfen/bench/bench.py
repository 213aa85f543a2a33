#!/usr/bin/python3
"""Where the program stands: memory, start, idle wake-ups, the echo of restic's output,
a real backup and fifty repositories at once. Every figure is the median of several
rounds and is printed beside a baseline measured in the same run, so a loaded machine
slows both sides alike.

Run through merrowfen/bench/run.sh, which builds the optimised program first. Settings
(environment): BENCH_ROUNDS (5), BENCH_IDLE_SECONDS (20), BENCH_ECHO_LINES (1000000),
BENCH_TREE_FILES (2000), BENCH_TREE_MB (50), BENCH_MANY_REPOS (50), BENCH_MANY_SLEEP (5),
BENCH_ONLY (comma-separated figures: idle,start,echo,backup,many).
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "20"))
ECHO_LINES = int(os.environ.get("BENCH_ECHO_LINES", "1000000"))
TREE_FILES = int(os.environ.get("BENCH_TREE_FILES", "2000"))
TREE_MB = float(os.environ.get("BENCH_TREE_MB", "50"))
MANY_REPOS = int(os.environ.get("BENCH_MANY_REPOS", "50"))
MANY_SLEEP = float(os.environ.get("BENCH_MANY_SLEEP", "5"))
ONLY = [f for f in os.environ.get("BENCH_ONLY", "").split(",") if f]

# Long enough for the start-up backup and the failed update check to be over, so what
# is measured is the program waiting for its next run.
SETTLE_SECONDS = 3.0
PASSWORD = "bench-password"
STOP_WAIT_SECONDS = 60


# ---------------------------------------------------------------------------------------
# Running the program in a temporary installation


def program_environment(extra=None):
    """The inherited environment without a desktop and without installation settings:
    headless, no update server, no mail server, like a fresh server install."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("MERROWFEN_")}
    env.update(extra or {})
    return env


def repo_record(name, url, files="/nonexistent", password=PASSWORD, pack_size="16"):
    return {"REPO_NAME": name, "REPO_BACKEND": "LOCAL", "REPO_URL": url,
            "RESTIC_PASSWORD": password, "RESTIC_PACK_SIZE": pack_size,
            "FILES_TO_BACKUP": files, "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60}


class Installation:
    """A working directory W with W/../config.json and the tool as W/merrowfen_linux_64."""

    def __init__(self, parent, program, tool, repos):
        self.root = Path(tempfile.mkdtemp(prefix="inst-", dir=parent))
        self.work = self.root / "work"
        self.work.mkdir()
        self.program = program
        config = self.root / "config.json"
        config.write_text(json.dumps({"LOG_LEVEL": "INFO", "REPOSITORIES": repos}, indent=1))
        config.chmod(0o600)
        (self.work / "merrowfen_linux_64").symlink_to(tool)

    def start(self, env=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
        return subprocess.Popen([str(self.program)], cwd=self.work, env=program_environment(env),
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)

    def log_text(self):
        log = self.root / "backup.log"
        return log.read_text(errors="replace") if log.exists() else ""


def stop(process):
    """SIGTERM as a service manager sends it; the exit status (0 expected)."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(STOP_WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return "killed"


class OutputWatch:
    """Reads a pipe in large chunks on a thread of its own, counts lines and notes when
    MARKER has been seen COUNT times. Chunked reads keep the reader far faster than the
    writer, so it does not slow what it measures."""

    def __init__(self, pipe, marker, count=1):
        self.pipe = pipe
        self.marker = marker
        self.wanted = count
        self.seen = 0
        self.lines = 0
        self.bytes = 0
        self.head = b""
        self.first_at = None  # the first read: the first line, written in one piece
        self.done_at = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.pipe.fileno()
        keep = len(self.marker) - 1
        tail = b""
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            now = time.perf_counter()
            if self.first_at is None:
                self.first_at = now
            self.bytes += len(chunk)
            self.lines += chunk.count(b"\n")
            if len(self.head) < 4096:
                self.head += chunk[:4096]
            window = tail + chunk
            if self.seen < self.wanted:
                self.seen += window.count(self.marker)
                if self.seen >= self.wanted and self.done_at is None:
                    self.done_at = now
                    self.done.set()
            # The marker may straddle two reads, but must not be counted twice.
            tail = window[-keep:] if keep else b""
            if self.marker in tail:
                tail = b""
        self.done.set()

    def wait(self, timeout):
        if not self.done.wait(timeout) or self.done_at is None:
            raise RuntimeError(f"{self.marker!r} not seen {self.wanted} times within {timeout} s "
                               f"(seen {self.seen}); output began: {self.head[:600]!r}")
        return self.done_at


# ---------------------------------------------------------------------------------------
# What /proc says about a process


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def rss_mb(pid):
    return int(proc_status(pid)["VmRSS"].split()[0]) / 1024


def shared_libraries(pid):
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(maxsplit=5)
            if len(parts) == 6 and re.search(r"\.so(\.|$)", parts[5].strip()):
                libs.add(parts[5].strip())
    return len(libs)


def threads(pid):
    return int(proc_status(pid)["Threads"])


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def context_switches(pid):
    """Voluntary switches of every thread: /proc/PID/status alone counts only the main
    thread, and the waiting happens on the others."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(proc_status(f"{pid}/task/{task}")["voluntary_ctxt_switches"])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


# ---------------------------------------------------------------------------------------
# The figures. Each returns rows: (figure, program, baseline, ratio, goal, met).


def median(values):
    return statistics.median(values)


def timed(argv, **kwargs):
    start = time.perf_counter()
    subprocess.run(argv, check=True, **kwargs)
    return time.perf_counter() - start


def figure_idle(ctx):
    """Memory and wake-ups of the idle program, all rounds side by side: they only wait,
    so they do not disturb each other, and the window is paid once."""
    installs = [Installation(ctx.tmp, ctx.program, ctx.tool,
                             [repo_record("Bench", str(ctx.tmp / f"idle-repo-{i}"))])
                for i in range(ROUNDS)]
    programs = [inst.start() for inst in installs]
    sleeps = [subprocess.Popen(["sleep", "600"]) for _ in range(ROUNDS)]
    try:
        time.sleep(SETTLE_SECONDS)
        for inst, p in zip(installs, programs):
            if p.poll() is not None or "Backupprozess beendet" not in inst.log_text():
                raise RuntimeError("idle program did not finish its start-up backup:\n"
                                   + inst.log_text())
        rss = [rss_mb(p.pid) for p in programs]
        libs = [shared_libraries(p.pid) for p in programs]
        ctx.idle_threads = median([threads(p.pid) for p in programs])
        ctx.idle_fds = median([open_fds(p.pid) for p in programs])
        sleep_rss = [rss_mb(s.pid) for s in sleeps]
        sleep_libs = [shared_libraries(s.pid) for s in sleeps]
        before = [context_switches(p.pid) for p in programs]
        sleep_before = [context_switches(s.pid) for s in sleeps]
        time.sleep(IDLE_SECONDS)
        wakeups = [(context_switches(p.pid) - b) * 60 / IDLE_SECONDS
                   for p, b in zip(programs, before)]
        sleep_wakeups = [(context_switches(s.pid) - b) * 60 / IDLE_SECONDS
                         for s, b in zip(sleeps, sleep_before)]
    finally:
        statuses = [stop(p) for p in programs]
        for s in sleeps:
            s.kill()
            s.wait()
    if any(s != 0 for s in statuses):
        raise RuntimeError(f"idle programs ended with {statuses} on SIGTERM")
    r, sr = median(rss), median(sleep_rss)
    lb, slb = median(libs), median(sleep_libs)
    w = median(wakeups)
    return [
        ("idle RSS (MB)", f"{r:.1f}", f"sleep {sr:.1f}", r / sr, "≤ 8 MB", r <= 8),
        ("idle shared libraries mapped", f"{lb:.0f}", f"sleep {slb:.0f}", lb / slb, "—", None),
        ("idle threads / open fds", f"{ctx.idle_threads:.0f} / {ctx.idle_fds:.0f}", "—", None,
         "—", None),
        (f"idle wake-ups per min ({IDLE_SECONDS:g} s window)", f"{w:.1f}",
         f"sleep {median(sleep_wakeups):.1f}", None, "≤ 1/min", w <= 1),
    ]


def figure_start(ctx):
    """From exec to the first "Job:" line, against /bin/true from exec to exit. Also the
    first line (MODULE_DIR), which comes before the log, the lock and the config."""
    inst = Installation(ctx.tmp, ctx.program, ctx.tool,
                        [repo_record("Bench", str(ctx.tmp / "start-repo"))])
    to_job, to_first, true_times = [], [], []
    for _ in range(ROUNDS):
        true_times.append(timed(["/bin/true"]))
        start = time.perf_counter()
        p = inst.start(stdout=subprocess.PIPE)
        watch = OutputWatch(p.stdout, b"Job: ")
        try:
            to_job.append(watch.wait(30) - start)
            to_first.append(watch.first_at - start)
        finally:
            stop(p)
    j, f, t = median(to_job) * 1000, median(to_first) * 1000, median(true_times) * 1000
    return [
        ("start to first \"Job:\" line (ms)", f"{j:.1f}", f"/bin/true {t:.2f}", j / t, "≤ 20 ms",
         j <= 20),
        ("start to first output line (ms)", f"{f:.1f}", f"/bin/true {t:.2f}", f / t, "—", None),
    ]


def write_status_lines(path, count):
    """restic-like status lines of about 180 bytes, then the summary restic ends with."""
    rng = random.Random(1)
    total_files, total_bytes = 2000, 52_428_800
    with open(path, "w") as f:
        for i in range(count - 1):
            done = (i + 1) / count
            files = int(total_files * done)
            f.write('{"message_type":"status","seconds_elapsed":%d,"percent_done":%.4f,'
                    '"total_files":%d,"files_done":%d,"total_bytes":%d,"bytes_done":%d,'
                    '"current_files":["/home/eva/doc/f%04d.txt"]}\n'
                    % (i // 1000, done, total_files, files, total_bytes, int(total_bytes * done),
                       rng.randrange(10000)))
        f.write('{"message_type":"summary","files_new":2000,"files_changed":0,'
                '"files_unmodified":0,"dirs_new":12,"dirs_changed":0,"dirs_unmodified":0,'
                '"data_blobs":2400,"tree_blobs":13,"data_added":52428800,'
                '"total_files_processed":2000,"total_bytes_processed":52428800,'
                '"total_duration":4.2,"snapshot_id":"0123abcd"}\n')


def time_to_summary(inst, env):
    """Starts the program, waits for its echo of restic's summary, stops it; the seconds
    from start to that line, and the watch of its output."""
    start = time.perf_counter()
    p = inst.start(env=env, stdout=subprocess.PIPE)
    watch = OutputWatch(p.stdout, b"Typ: summary")
    try:
        return watch.wait(600) - start, watch
    finally:
        stop(p)


def figure_echo(ctx):
    lines = ctx.tmp / "status-lines.jsonl"
    write_status_lines(lines, ECHO_LINES)
    size_mb = lines.stat().st_size / 1e6
    inst = Installation(ctx.tmp, ctx.program, ctx.tool,
                        [repo_record("Bench", str(ctx.tmp / "echo-repo"))])
    python_loop = ("import json, sys\n"
                   "for line in sys.stdin:\n"
                   "    print(json.dumps(json.loads(line), separators=(',', ':')))\n")
    program_times, cat_times, python_times = [], [], []
    for _ in range(ROUNDS):
        cat_times.append(timed(["bash", "-c", 'cat "$1" | cat > /dev/null', "-", str(lines)]))
        with open(lines) as stdin:
            python_times.append(timed(["/usr/bin/python3", "-c", python_loop], stdin=stdin,
                                      stdout=subprocess.DEVNULL))
        seconds, watch = time_to_summary(inst, {"BENCH_TOOL_LINES": str(lines)})
        program_times.append(seconds)
        watch.thread.join(10)
        # MODULE_DIR and "Job:" come before the echoed lines.
        if watch.lines < ECHO_LINES + 2:
            raise RuntimeError(f"the program echoed {watch.lines} lines of {ECHO_LINES}")
    prog, cat, py = median(program_times), median(cat_times), median(python_times)
    return [
        (f"echo {ECHO_LINES} lines / {size_mb:.0f} MB (s)", f"{prog:.2f}", f"cat|cat {cat:.2f}",
         prog / cat, "≤ 10×", prog / cat <= 10),
        ("echo vs Python json loop (s)", f"{prog:.2f}", f"python {py:.2f}", prog / py,
         "≤ 0.067 (15× faster)", prog / py <= 1 / 15),
        ("echo throughput (lines/s)", f"{ECHO_LINES / prog:,.0f}", f"python {ECHO_LINES / py:,.0f}",
         None, "—", None),
    ]


def make_tree(root, files, total_mb):
    """Files of mixed sizes in nested directories, half random (incompressible) and half
    text (compressible), like a home directory."""
    rng = random.Random(2)
    weights = [rng.random() for _ in range(files)]
    scale = total_mb * 1e6 / sum(weights)
    words = b"backup restic merrowfen report invoice holiday photo draft minutes notes ".split()
    for i, w in enumerate(weights):
        d = root / f"dir{i % 20:02d}" / f"sub{i % 7}"
        d.mkdir(parents=True, exist_ok=True)
        size = max(1, int(w * scale))
        if i % 2:
            data = rng.randbytes(size)
        else:
            data = (b" ".join(rng.choice(words) for _ in range(size // 6 + 1)))[:size]
        (d / f"file{i:05d}.dat").write_bytes(data)


def restic_env(cache):
    return {**os.environ, "RESTIC_PASSWORD": PASSWORD, "RESTIC_PACK_SIZE": "16",
            "RESTIC_CACHE_DIR": str(cache)}


def fresh_repo(ctx, name):
    repo = ctx.tmp / name
    shutil.rmtree(repo, ignore_errors=True)
    subprocess.run(["restic", "init", "-r", str(repo)], env=restic_env(ctx.tmp / "cache"),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return repo


def figure_backup(ctx):
    tree = ctx.tmp / "tree"
    make_tree(tree, TREE_FILES, TREE_MB)
    for f in tree.rglob("*"):
        if f.is_file():
            f.read_bytes()  # in the page cache for the first round as for the others
    restic = shutil.which("restic")
    program_times, alone_times, unlock_times = [], [], []

    def with_program(rnd):
        repo = fresh_repo(ctx, f"backup-repo-p{rnd}")
        cache = ctx.tmp / f"cache-p{rnd}"
        inst = Installation(ctx.tmp, ctx.program, restic,
                            [repo_record("Bench", str(repo), files=str(tree))])
        program_times.append(time_to_summary(inst, {"RESTIC_CACHE_DIR": str(cache)})[0])

    def alone(rnd):
        repo = fresh_repo(ctx, f"backup-repo-r{rnd}")
        env = restic_env(ctx.tmp / f"cache-r{rnd}")
        start = time.perf_counter()
        subprocess.run([restic, "-r", str(repo), "unlock"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        unlocked = time.perf_counter()
        p = subprocess.Popen([restic, "backup", "-r", str(repo), "--compression", "max",
                              "--json", str(tree)], env=env, stdout=subprocess.PIPE)
        watch = OutputWatch(p.stdout, b'"message_type":"summary"')
        try:
            done = watch.wait(600)
        finally:
            p.wait()
        alone_times.append(done - start)
        unlock_times.append(unlocked - start)

    for rnd in range(ROUNDS):
        # Alternating which goes first spreads any drift of the machine over both.
        order = (with_program, alone) if rnd % 2 == 0 else (alone, with_program)
        for run in order:
            run(rnd)
    prog, base, unlock = median(program_times), median(alone_times), median(unlock_times)
    return [
        (f"backup {TREE_FILES} files / {TREE_MB:g} MB (s)", f"{prog:.2f}",
         f"restic {base:.2f}", prog / base, "≤ 1.02×", prog / base <= 1.02),
        ("  of which restic unlock (s)", "—", f"{unlock:.2f}", None, "—", None),
    ]


def figure_many(ctx):
    repos_n = MANY_REPOS
    ran_counts, spreads, wall, during_t, during_f, after_t, after_f = [], [], [], [], [], [], []
    for rnd in range(ROUNDS):
        record = ctx.tmp / f"many-env-{rnd}"
        record.mkdir()
        repos = [repo_record(f"Bench{i:02d}", str(ctx.tmp / f"many-{rnd}" / f"repo{i:02d}"),
                             password=f"pw-{i:02d}", pack_size=str(16 + i % 8))
                 for i in range(repos_n)]
        inst = Installation(ctx.tmp, ctx.program, ctx.tool, repos)
        start = time.perf_counter()
        # All of them at once, as the figure asks: the program's own limit of backups at
        # a time (8 by default) is lifted to the number of repositories here.
        p = inst.start(env={"BENCH_RECORD_DIR": str(record), "BENCH_TOOL_SLEEP": f"{MANY_SLEEP:g}",
                            "MERROWFEN_MAX_PARALLEL_BACKUPS": str(min(repos_n, 256))},
                       stdout=subprocess.PIPE)
        watch = OutputWatch(p.stdout, b"Typ: summary", repos_n)
        try:
            # "During": every tool started and sleeping, none finished.
            deadline = time.monotonic() + MANY_SLEEP * 0.9
            while (len(list(record.glob("*.env"))) < repos_n and time.monotonic() < deadline):
                time.sleep(0.05)
            during_t.append(threads(p.pid))
            during_f.append(open_fds(p.pid))
            wall.append(watch.wait(MANY_SLEEP * repos_n + 60) - start)
            time.sleep(SETTLE_SECONDS)
            after_t.append(threads(p.pid))
            after_f.append(open_fds(p.pid))
        finally:
            status = stop(p)
        ran, spread = check_many_records(record, repos, status)
        ran_counts.append(ran)
        spreads.append(spread)
    ran = min(ran_counts)
    w = median(wall)
    idle_t = getattr(ctx, "idle_threads", None)
    idle_f = getattr(ctx, "idle_fds", None)

    def versus_idle(label, values, idle, after):
        v = median(values)
        if idle is None:
            return (label, f"{v:.0f}", "idle not measured", None, "= idle" if after else "—", None)
        return (label, f"{v:.0f}", f"idle {idle:.0f}", v / idle, "= idle" if after else "—",
                (v <= idle) if after else None)

    shell_wall, shell_spread = many_from_shell(ctx, repos_n)
    return [
        (f"{repos_n} repos due at once: ran with own env", f"{ran}/{repos_n} in {w:.1f} s",
         f"shell {shell_wall:.1f}", w / shell_wall, "all run", ran == repos_n),
        ("  first to last tool start (s)", f"{median(spreads):.2f}", f"shell {shell_spread:.2f}",
         median(spreads) / shell_spread if shell_spread > 0 else None, f"< {MANY_SLEEP:g} s",
         median(spreads) < MANY_SLEEP),
        versus_idle("  threads during", during_t, idle_t, False),
        versus_idle("  threads afterwards", after_t, idle_t, True),
        versus_idle("  open fds during", during_f, idle_f, False),
        versus_idle("  open fds afterwards", after_f, idle_f, True),
    ]


def many_from_shell(ctx, repos_n):
    """The same tool calls (unlock, then backup) for every repository at once from a
    shell: what starting that many processes costs on this machine anyway."""
    walls, spreads = [], []
    for rnd in range(ROUNDS):
        record = ctx.tmp / f"shell-env-{rnd}"
        record.mkdir()
        script = ["cd \"$1\""]
        for i in range(repos_n):
            url = str(ctx.tmp / f"shell-{rnd}" / f"repo{i:02d}")
            script.append(f"(export RESTIC_PASSWORD=pw-{i:02d} RESTIC_PACK_SIZE={16 + i % 8}; "
                          f"./merrowfen_linux_64 -r {url} unlock; "
                          f"./merrowfen_linux_64 backup -r {url} --compression max --json x"
                          " >/dev/null) &")
        script.append("wait")
        inst = Installation(ctx.tmp, ctx.program, ctx.tool, [])
        env = program_environment({"BENCH_RECORD_DIR": str(record),
                                   "BENCH_TOOL_SLEEP": f"{MANY_SLEEP:g}"})
        walls.append(timed(["bash", "-c", "\n".join(script), "-", str(inst.work)], env=env))
        starts = [float(f.read_text().split("BENCH_START=", 1)[1].split()[0])
                  for f in record.glob("*.env")]
        if len(starts) != repos_n:
            raise RuntimeError(f"the shell ran {len(starts)} tools of {repos_n}")
        spreads.append(max(starts) - min(starts))
    return median(walls), median(spreads)


def check_many_records(record, repos, status):
    """How many repositories ran their tool with their own password and pack size, and
    how far apart the first and the last tool started; all must run within one tool
    sleep of each other."""
    good, starts = 0, []
    for repo in repos:
        f = record / (Path(repo["REPO_URL"]).name + ".env")
        if not f.exists():
            continue
        env = dict(line.split("=", 1) for line in f.read_text().splitlines() if "=" in line)
        starts.append(float(env["BENCH_START"]))
        if (env.get("BENCH_URL") == repo["REPO_URL"]
                and env.get("RESTIC_PASSWORD") == repo["RESTIC_PASSWORD"]
                and env.get("RESTIC_PACK_SIZE") == repo["RESTIC_PACK_SIZE"]
                and not any(k.startswith("MERROWFEN_") for k in env)):
            good += 1
    spread = max(starts) - min(starts) if starts else float("inf")
    if spread >= MANY_SLEEP:
        good = min(good, len([s for s in starts if s - min(starts) < MANY_SLEEP]))
    if status != 0:
        print(f"note: the program ended with {status} on SIGTERM", file=sys.stderr)
        good = 0
    return good, spread


FIGURES = {"idle": figure_idle, "start": figure_start, "echo": figure_echo,
           "backup": figure_backup, "many": figure_many}


# ---------------------------------------------------------------------------------------


def print_table(rows):
    header = ("figure", "program", "baseline", "ratio", "goal", "met")
    cells = [header] + [(f, p, b, "—" if r is None else f"{r:.3g}×" if r < 1000 else f"{r:.0f}×",
                         g, "—" if m is None else "yes" if m else "NO")
                        for f, p, b, r, g, m in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    for n, row in enumerate(cells):
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


class Context:
    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, type=Path)
    parser.add_argument("--tool", required=True, type=Path)
    args = parser.parse_args()
    ctx = Context()
    ctx.program = args.program.resolve()
    ctx.tool = args.tool.resolve()
    ctx.tmp = Path(tempfile.mkdtemp(prefix="merrowfen-bench-"))
    rows = []
    try:
        for name, figure in FIGURES.items():
            if ONLY and name not in ONLY:
                continue
            print(f"bench: {name} ...", file=sys.stderr, flush=True)
            rows += figure(ctx)
    finally:
        shutil.rmtree(ctx.tmp, ignore_errors=True)
    print(f"Merrowfen benchmarks: median of {ROUNDS} rounds, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at the end")
    print_table(rows)


if __name__ == "__main__":
    main()

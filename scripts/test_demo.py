"""Runs scripts/demo.sh headless, as a newcomer would run it, and checks what it promises:
a backup whose summary is echoed, one report mail taken by the demo's mail catcher, an
update check against the demo's update server that finds nothing and logs no ERROR, no
secret in the process list, and after a Ctrl-C (SIGINT to the demo's process group)
nothing left running and no port still open. Needs the dev build (scripts/test.sh makes
it first); takes well under two minutes.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "bin")
START_TIMEOUT = 90  # install check, no-op build, a first backup of two small files
STOP_TIMEOUT = 20

results = []


def check(what, ok, detail=""):
    results.append(ok)
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + ("" if ok or not detail else f": {detail}"),
          flush=True)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def group_members(group):
    found = subprocess.run(["pgrep", "-g", str(group)], capture_output=True, text=True)
    return found.stdout.split()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


# The scheduler's own update check runs beside the backup; once the server has seen it
# ask for the timestamp a second time, both checks have had their answers.
def done(out):
    return ("Subject: Backupreport Demo" in out
            and out.count("GET /merrowfen/metadata/timestamp.json 200") >= 2)


def main():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    log = tempfile.NamedTemporaryFile(prefix="merrowfen-demo-", suffix=".log", delete=False)
    demo = subprocess.Popen(["bash", "scripts/demo.sh"], cwd=ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    group = demo.pid
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline and demo.poll() is None and not done(read(log.name)):
        time.sleep(0.5)
    time.sleep(2)  # a late record of either check would still be seen
    running = demo.poll() is None
    check("the demo runs until it is stopped", running, f"ended with {demo.returncode}")

    # The program reads its secrets from files: none may show in the process list.
    secrets = [read(os.path.join(BIN, name)).strip()
               for name in ("demo-password", "demo-mail/password")
               if os.path.exists(os.path.join(BIN, name))]
    listing = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    check("no password in the process list",
          len(secrets) == 2 and not any(s in listing for s in secrets))

    if running:
        os.killpg(group, signal.SIGINT)  # what Ctrl-C in the terminal does
    try:
        demo.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        pass
    for _ in range(STOP_TIMEOUT * 10):
        if not group_members(group):
            break
        time.sleep(0.1)
    left = group_members(group)
    check("Ctrl-C leaves nothing running", demo.poll() is not None and not left,
          f"still running: {left}")
    if left:
        os.killpg(group, signal.SIGKILL)

    out = read(log.name)
    os.unlink(log.name)
    ports = [int(p) for p in re.findall(r"on (?:https://)?127\.0\.0\.1:(\d+)", out)]
    check("both servers announced their ports", len(ports) == 2, str(ports))
    check("no port of the demo still open", not any(port_open(p) for p in ports))

    check("the backup's summary is echoed",
          re.search(r"^Typ: summary Daten: \{\"message_type\":\"summary\"", out, re.M) is not None
          and "INFO:root:Backupprozess beendet: " in out)

    inbox = os.path.join(BIN, "demo-mail", "inbox")
    mails = sorted(os.listdir(inbox)) if os.path.isdir(inbox) else []
    check("one mail received", mails == ["1.json"], str(mails))
    check("the report mail is shown with its subject and body",
          re.search(r"^Subject: Backupreport Demo\n\n    Software Version: ", out, re.M)
          is not None)

    check("the update check took the demo's root and the repository's targets",
          "INFO:app:Trusted root metadata copied to cache." in out
          and re.search(r"GET /merrowfen/metadata/[0-9]+\.targets\.json 200", out) is not None)
    check("the update check found nothing to install",
          "changes in this update" not in out and "Starting update script" not in out)
    errors = [line for line in out.splitlines() if line.startswith("ERROR:")]
    check("no ERROR record", not errors and "Update fehlgeschlagen" not in out, str(errors))

    failed = results.count(False)
    if failed:
        print("---- the demo's output ----\n" + out, flush=True)
    print(f"demo: {results.count(True)} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

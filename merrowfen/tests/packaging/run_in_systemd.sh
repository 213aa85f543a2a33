#!/bin/bash
# run_in_systemd.sh SHARED CMD [ARGS...]
# Boots a real systemd as PID 1 of private PID, mount, cgroup, UTS and IPC namespaces on
# a throw-away overlay of /, waits until it is up, runs CMD inside it and tears it all
# down again. Nothing the inside writes reaches the host but SHARED, which is bound at
# the same path. The host's network is kept, so servers on 127.0.0.1 are reachable.
# Kernel-wide units (sysctl, modules, tmpfiles on the host's /tmp, ...) are masked and
# /proc/sys and /sys are read-only: a service test must not change the machine.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 SHARED CMD [ARGS...]" >&2; exit 2; }
SHARED=$(realpath "$1"); shift
TIMEOUT=${RUN_IN_SYSTEMD_TIMEOUT:-60}
STATE=$(mktemp -d "${TMPDIR:-/tmp}/merrowfen-systemd.XXXXXX")
CG=/sys/fs/cgroup/unified/merrowfen-systemd-$$
[ -d /sys/fs/cgroup/unified ] || CG=/sys/fs/cgroup/merrowfen-systemd-$$
UPID=
NSPID=
mkdir "$STATE/ovl" "$STATE/root"
: > "$STATE/console.log"

cat > "$STATE/inner.sh" <<'INNER'
#!/bin/bash
# PID 1 of the new namespaces: prepares the root, then becomes systemd.
set -euo pipefail
S=$1 SHARED=$2 R=$1/root
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs "$S/ovl"
mkdir "$S/ovl/upper" "$S/ovl/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$S/ovl/upper,workdir=$S/ovl/work" "$R"
mount -t proc -o nosuid,nodev,noexec proc "$R/proc"
mount --bind "$R/proc/sys" "$R/proc/sys"
mount -o remount,bind,ro "$R/proc/sys"
if [ -e "$R/proc/sysrq-trigger" ]; then
    mount --bind "$R/proc/sysrq-trigger" "$R/proc/sysrq-trigger"
    mount -o remount,bind,ro "$R/proc/sysrq-trigger"
fi
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$R/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$R/sys/fs/cgroup"
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$R/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/tmp"
mkdir -p "$R$SHARED"
mount --bind "$SHARED" "$R$SHARED"
D=$R/dev
mount -t tmpfs -o mode=755,nosuid tmpfs "$D"
for n in null zero full random urandom tty; do touch "$D/$n"; mount --bind "/dev/$n" "$D/$n"; done
mkdir "$D/pts" "$D/shm" "$D/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$D/pts"
ln -s pts/ptmx "$D/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$D/shm"
ln -s /proc/self/fd "$D/fd"
for i in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${i%%:*}" "$D/${i#*:}"; done
touch "$D/console"
mount --bind "$S/console.log" "$D/console"
U=$R/etc/systemd/system
cat > "$U/merrowfen-test.target" <<'TARGET'
[Unit]
Description=Merrowfen service test
Requires=basic.target
After=basic.target
AllowIsolate=yes
TARGET
for m in systemd-sysctl.service systemd-modules-load.service systemd-binfmt.service \
         proc-sys-fs-binfmt_misc.automount proc-sys-fs-binfmt_misc.mount systemd-remount-fs.service \
         systemd-timesyncd.service systemd-pstore.service systemd-random-seed.service \
         systemd-update-utmp.service systemd-tmpfiles-setup.service systemd-tmpfiles-clean.timer \
         sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount \
         sys-fs-fuse-connections.mount dev-hugepages.mount systemd-journald-audit.socket \
         systemd-firstboot.service systemd-repart.service systemd-pcrphase.service \
         systemd-pcrphase-sysinit.service ldconfig.service systemd-hwdb-update.service \
         apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
         fstrim.timer man-db.timer logrotate.timer getty.target console-getty.service; do
    ln -sf /dev/null "$U/$m"
done
cd "$R"
mkdir -p .oldroot
pivot_root . .oldroot
exec /usr/sbin/chroot . /bin/sh -c 'umount -l /.oldroot && rmdir /.oldroot && cd / &&
  exec env -i container=other PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /usr/lib/systemd/systemd --system --unit=merrowfen-test.target --log-target=console \
  --show-status=no </dev/console >/dev/console 2>&1'
INNER
chmod +x "$STATE/inner.sh"

# shellcheck disable=SC2317  # run by the EXIT trap
teardown() {
    set +e
    # Killing the namespace's PID 1 ends every process inside it.
    if [ -n "$NSPID" ] && kill -0 "$NSPID" 2>/dev/null; then kill -KILL "$NSPID"; fi
    if [ -n "$UPID" ]; then wait "$UPID" 2>/dev/null; fi
    [ -d "$CG" ] && find "$CG" -depth -type d -exec rmdir {} \; 2>/dev/null
    rm -rf --one-file-system "$STATE"
}
trap teardown EXIT
trap 'exit 130' INT TERM

mkdir "$CG"
# The inner shell's own PID goes into the cgroup: the single quotes are meant.
# shellcheck disable=SC2016
setsid bash -c 'echo $$ > "$1/cgroup.procs"; shift; exec "$@"' _ "$CG" \
    unshare --pid --fork --kill-child --mount --cgroup --uts --ipc --propagation private \
    setpriv --bounding-set -sys_module,-sys_time,-sys_rawio,-sys_pacct,-syslog,-wake_alarm,-block_suspend,-mac_admin,-mac_override,-audit_control,-audit_read \
    "$STATE/inner.sh" "$STATE" "$SHARED" </dev/null >"$STATE/outer.log" 2>&1 &
UPID=$!
for _ in $(seq 100); do
    NSPID=$(awk '{print $1}' "/proc/$UPID/task/$UPID/children" 2>/dev/null || true)
    [ -n "$NSPID" ] && break
    sleep 0.05
done
[ -n "$NSPID" ] || { echo "run_in_systemd: the namespace did not start" >&2; cat "$STATE/outer.log" >&2; exit 1; }
INSIDE=(nsenter -t "$NSPID" -m -u -i -p -C -r -w)
deadline=$(( $(date +%s) + TIMEOUT ))
while :; do
    state=$("${INSIDE[@]}" systemctl is-system-running 2>/dev/null || true)
    case "$state" in running|degraded) break ;; esac
    if ! kill -0 "$NSPID" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
        echo "run_in_systemd: systemd did not come up (state '$state')" >&2
        cat "$STATE/outer.log" "$STATE/console.log" >&2
        exit 1
    fi
    sleep 0.1
done
set +e
"${INSIDE[@]}" "$@"
rc=$?
set -e
exit $rc

#!/bin/sh
# `make check-cluster`: starts a SLURM of one node on this machine (MUNGE
# for authentication, slurmctld and slurmd on localhost, all their files in
# RUN_DIR), installs Zelvo into a library there, submits a distance matrix
# through the package's batchtools SLURM template (check-cluster.R) and
# requires the threaded matrix. Everything it started is stopped on the way
# out, however the check ends. Needs root (the daemons run as root).
# Usage: tools/slurm/check-cluster.sh [RUN_DIR]
# Environment: ZELVO_SLURM_PORTS, the controller's and the node daemon's
# ports (default "16817 16818", away from SLURM's usual 6817/6818).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
run=${1:-$root/build/cluster}
if [ "$(id -u)" -ne 0 ]; then
  echo "check-cluster: needs root, to run the SLURM and MUNGE daemons" >&2
  exit 1
fi
sh "$root/tools/install-deps.sh" cluster

rm -rf "$run"
mkdir -p "$run/munge" "$run/state" "$run/spool" "$run/lib" "$run/registry-parent"
chmod 700 "$run/munge"
run=$(cd "$run" && pwd)

stop_all() {
  status=$?
  trap - EXIT INT TERM
  if [ -f "$run/slurm.conf" ]; then
    SLURM_CONF="$run/slurm.conf" scancel --quiet --user=root 2>/dev/null || true
  fi
  for pidfile in "$run/slurmd.pid" "$run/slurmctld.pid" "$run/munge/munged.pid"; do
    if [ -s "$pidfile" ]; then
      pid=$(cat "$pidfile")
      kill "$pid" 2>/dev/null || true
      for i in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.5
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  if [ "$status" -ne 0 ]; then
    for log in "$run/slurmctld.log" "$run/slurmd.log" "$run/munge/munged.log"; do
      [ -f "$log" ] && { echo "--- last lines of $log"; tail -n 15 "$log"; }
    done
  fi
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# MUNGE: a fresh key and a private socket, so that this check neither needs
# nor touches a MUNGE the machine may run.
dd if=/dev/urandom bs=1 count=1024 of="$run/munge/munge.key" 2>/dev/null
chmod 400 "$run/munge/munge.key"
munged --force --key-file="$run/munge/munge.key" --socket="$run/munge/munge.socket" \
  --pid-file="$run/munge/munged.pid" --log-file="$run/munge/munged.log" \
  --seed-file="$run/munge/munged.seed"

set -- ${ZELVO_SLURM_PORTS:-16817 16818}
host=$(hostname -s)
cpus=$(nproc)
memory=$(awk '/^MemTotal:/ { print int($2 / 1024 / 2) }' /proc/meminfo)
sed -e "s|@RUN@|$run|g" -e "s|@HOST@|$host|g" -e "s|@CPUS@|$cpus|g" -e "s|@MEMORY@|$memory|g" \
  -e "s|@CONTROLLER_PORT@|$1|g" -e "s|@NODE_PORT@|$2|g" \
  "$root/tools/slurm/slurm.conf.in" > "$run/slurm.conf"
export SLURM_CONF="$run/slurm.conf"
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF"

# The node reports to the controller within a few seconds.
ready=no
for i in $(seq 1 60); do
  if sinfo --noheader --responding --states=idle,mixed --format=%N 2>/dev/null | grep -q .; then
    ready=yes
    break
  fi
  sleep 1
done
if [ "$ready" != yes ]; then
  echo "check-cluster: the SLURM node did not come up" >&2
  sinfo >&2 || true
  exit 1
fi
sinfo

sh "$root/tools/dev-install.sh" "$run/lib" "$run/pkg" > "$run/install.log" 2>&1 ||
  { tail -n 30 "$run/install.log"; exit 1; }
R_LIBS="$run/lib" Rscript "$root/tools/slurm/check-cluster.R" "$run/registry-parent/registry"

#!/usr/bin/env bash
# Tries the README's two commands on a machine that has nothing installed yet: a minimal
# Debian 12 root (debootstrap --variant=minbase bookworm) with a clean clone of this repository
# in it, where the test command and then the run command (its output piped) run as root, as the
# README writes them.
# Reports each step's result and time; exits 0 only when every step passed.
#
#   sudo bash scripts/fresh-check.sh [--no-cache]
#
# The pristine root, as debootstrap left it, is kept as a tarball in $OBJTALLY_FRESH_CACHE
# (default /var/cache/objtally-fresh) for up to a week, so that later checks skip debootstrap;
# nothing of the project ever goes into it. --no-cache makes a new root and keeps none.
# The root is made below $TMPDIR (default /var/tmp) and removed at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache_dir=${OBJTALLY_FRESH_CACHE:-/var/cache/objtally-fresh}
use_cache=1
[ "${1:-}" = "--no-cache" ] && use_cache=0

# Time limits of the steps, in seconds.
limit_root=900
limit_test=3000
limit_run=900

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: must run as root (debootstrap, chroot and mounts)" >&2
  exit 1
fi
if [ "${FRESH_CHECK_INSIDE:-}" != "" ]; then
  echo "fresh-check: already inside a fresh root" >&2
  exit 1
fi

# The Debian mirror that this machine's apt uses for bookworm's main component.
debian_mirror() {
  local uri=""
  if [ -r /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 ~ / bookworm / && $0 ~ / main/ {
                 for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
          /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -r "$f" ] || continue
      uri=$(awk 'BEGIN { RS = ""; FS = "\n" }
                 /(^|\n)Suites:[^\n]*(^| )bookworm( |\n|$)/ && /(^|\n)Components:[^\n]* main/ {
                   for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) {
                     split($i, w, /[ \t]+/); print w[2]; exit } }' "$f")
      [ -n "$uri" ] && break
    done
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

work=""
child=""
results=()
failed=0

cleanup() {
  # The step still running is a process group of its own (timeout makes it one); ending it ends
  # the PID namespace inside and with it every process and mount of the root.
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null || true
    sleep 2
    kill -KILL -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -n "$work" ] && [ -d "$work" ]; then
    # The mounts live in a private mount namespace of their own and are gone with it; this only
    # guards against a root left mounted by an interrupted older check.
    for m in dev sys proc; do
      if mountpoint -q "$work/root/$m" 2>/dev/null; then umount -R "$work/root/$m" || true; fi
    done
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Runs one named step, records its result and time. The steps test every command's status
# themselves: errexit does not act inside a function that is called as a condition.
step() {
  local name=$1
  shift
  local start end rc=0
  start=$(date +%s)
  echo "fresh-check: --- $name"
  "$@" || rc=$?
  end=$(date +%s)
  local verdict="passed"
  [ "$rc" -ne 0 ] && { verdict="FAILED (status $rc)"; failed=1; }
  results+=("$(printf '%-44s %-20s %5d s' "$name" "$verdict" $((end - start)))")
  echo "fresh-check: $name: $verdict in $((end - start)) s"
  return "$rc"
}

make_root() {
  local mirror tarball
  mirror=$(debian_mirror)
  tarball="$cache_dir/bookworm-minbase-$(echo "$mirror" | cksum | cut -d' ' -f1).tar.gz"
  mkdir -p "$work/root"
  if [ "$use_cache" -eq 1 ] && [ -f "$tarball" ] &&
     [ -n "$(find "$tarball" -mtime -7 2>/dev/null)" ]; then
    echo "fresh-check: pristine root from the cache $tarball"
    tar -xzf "$tarball" -C "$work/root" || return 1
    return 0
  fi
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "fresh-check: installing debootstrap"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || return 1
    apt-get install -y -qq --no-install-recommends debootstrap >/dev/null || return 1
  fi
  echo "fresh-check: debootstrap --variant=minbase bookworm from $mirror"
  timeout "$limit_root" debootstrap --variant=minbase bookworm "$work/root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; return 1; }
  if [ "$use_cache" -eq 1 ]; then
    mkdir -p "$cache_dir"
    if tar -czf "$tarball.part" -C "$work/root" . && mv "$tarball.part" "$tarball"; then
      echo "fresh-check: pristine root cached in $tarball"
    else
      rm -f "$tarball.part"
    fi
  fi
  return 0
}

# What a newcomer's machine has besides the bare system: name resolution for apt, and no daemon
# started by a package's install script (it would outlive the check inside the root).
prepare_root() {
  cp /etc/resolv.conf "$work/root/etc/resolv.conf" || return 1
  printf '#!/bin/sh\nexit 101\n' >"$work/root/usr/sbin/policy-rc.d" || return 1
  chmod 755 "$work/root/usr/sbin/policy-rc.d"
}

copy_clone() {
  prepare_root || return 1
  git clone --quiet --no-hardlinks "$repo" "$work/root/root/objtally" || return 1
  echo "fresh-check: $(git -C "$work/root/root/objtally" log -1 --format='%h %s')"
}

# Runs a command in the root, as root, in the clone, with /proc, /sys and /dev mounted in a
# private mount and PID namespace: when the command ends, every process it left behind ends with
# the namespace and every mount goes with it.
in_root() {
  local limit=$1 command=$2 rc=0
  timeout --kill-after=30 "$limit" \
    unshare --mount --pid --fork --propagation private -- \
    /bin/bash -c '
      set -e
      root=$1; command=$2
      mount -t proc proc "$root/proc"
      mount --rbind /sys "$root/sys"
      mount --rbind /dev "$root/dev"
      rc=0
      chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" \
        FRESH_CHECK_INSIDE=1 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "cd /root/objtally && $command" </dev/null || rc=$?
      umount -R -l "$root/dev" || true
      umount -R -l "$root/sys" || true
      umount -l "$root/proc" || true
      exit $rc' fresh-root "$work/root" "$command" &
  child=$!
  wait "$child" || rc=$?
  child=""
  [ "$rc" -eq 124 ] && echo "fresh-check: stopped after $limit s"
  return "$rc"
}

# The README's command that runs the script, as the README writes it (without its comment).
readme_command() {
  local script=$1 line
  line=$(grep -m1 -E "^ +bash $script( |$)" "$repo/README.md" || true)
  line=${line%%#*}
  line=$(echo "$line" | sed 's/^ *//; s/ *$//')
  echo "${line:-bash $script}"
}
test_line=$(readme_command scripts/test.sh)
run_line=$(readme_command scripts/run.sh)

test_command() {
  in_root "$limit_test" "$test_line"
}

run_command() {
  in_root "$limit_run" "set -o pipefail; $run_line | cat > /root/run.out" || return 1
  local out="$work/root/root/run.out"
  sed -n '1,12p' "$out"
  echo "..."
  tail -4 "$out"
  grep -q "Total objects found:" "$out" || { echo "fresh-check: no total in the output"; return 1; }
}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/objtally-fresh-XXXXXX")
overall_start=$(date +%s)
if step "minimal Debian 12 root" make_root; then
  step "clean clone copied in" copy_clone &&
    step "test command: $test_line" test_command &&
    step "run command: $run_line | cat" run_command || true
fi

echo "fresh-check: summary"
passed_steps=0
for line in "${results[@]}"; do
  echo "  $line"
  case "$line" in *" passed "*) passed_steps=$((passed_steps + 1)) ;; esac
done
echo "  $(printf '%-44s %-20s %5d s' "all" "$([ "$failed" -eq 0 ] && echo passed || echo FAILED)" \
  $(($(date +%s) - overall_start)))"
echo "fresh-check: $passed_steps passed, $((4 - passed_steps)) failed"
exit "$failed"

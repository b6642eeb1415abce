#!/usr/bin/env bash
# Counts the real directory data of other projects (../shared/realdata, read where it lies,
# never copied) and compares every class row and the total with its expected.json: each LDIF
# file in LDIF mode, and its slapd variant over LDAP, served by a private slapd with the schema
# expected.json names; the whole subtree and one level. Prints a table; exits 1 on any
# difference, 0 without differences or without the folder.
#
#   scripts/realdata-check.sh [BUILD_DIR] [REALDATA_DIR]    (default: build, ../shared/realdata)
#
# The servers listen on the loopback of a network namespace of this script's own, each is
# stopped by its PID however the script ends, and every step has a time limit.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=$(realpath -m "${1:-$root/build}")
data=$(realpath -m "${2:-$root/../shared/realdata}")
cd "$root"
if [ ! -f "$data/expected.json" ]; then
  echo "realdata-check: no $data/expected.json: nothing to check"
  exit 0
fi
for tool in "$build/objtally" /usr/sbin/slapd /usr/sbin/slapadd /usr/bin/ldapsearch /usr/bin/python3; do
  [ -x "$tool" ] || { echo "realdata-check: $tool is missing" >&2; exit 1; }
done

# Into a network namespace of our own, where the fixed port is ours; the whole run is bounded.
if [ "${OBJTALLY_REALDATA_NETNS:-}" != "1" ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  exec timeout --kill-after=10 900 unshare --net "${as_root[@]}" -- \
    env OBJTALLY_REALDATA_NETNS=1 bash "$0" "$build" "$data"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/objtally-realdata.XXXXXX")
slapd_pid=""
stop_slapd() {
  if [ -n "$slapd_pid" ]; then
    kill "$slapd_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$slapd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$slapd_pid" 2>/dev/null || true
    wait "$slapd_pid" 2>/dev/null || true
    slapd_pid=""
  fi
}
trap 'stop_slapd; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

port=3899
uri="ldap://127.0.0.1:$port"

# census NAME MODE DIRECTORY CONTEXT: the census in line mode, both scopes, into $work/out.
census() {
  local name=$1 mode=$2 directory=$3 context=$4 folder="$work/run/$1.$2"
  mkdir -p "$folder"
  {
    echo "DIRECTORY = $directory"
    echo "NAME CONTEXT = $context"
    [ "$mode" = ldap ] && echo "TIMEOUT = 30"
  } >"$folder/NET.CFG"
  local scope options out
  for scope in subtree one_level; do
    options=(-c)
    [ "$scope" = subtree ] && options=(-s -c)
    out="$work/out/$name.$mode.$scope"
    local rc=0
    (cd "$folder" && timeout --kill-after=5 120 "$build/objtally" "${options[@]}" \
      </dev/null >"$out.out" 2>"$out.err") || rc=$?
    echo "$rc" >"$out.rc"
  done
}

# serve NAME LOAD SUFFIX SCHEMAS MODULES: a private slapd holding LOAD, in $slapd_pid.
serve() {
  local name=$1 load=$2 suffix=$3 schemas=$4 modules=$5 folder="$work/slapd/$1"
  mkdir -p "$folder/db"
  {
    local schema module
    IFS=';' read -ra schema_files <<<"$schemas"
    for schema in "${schema_files[@]}"; do echo "include $schema"; done
    echo "modulepath /usr/lib/ldap"
    echo "moduleload back_mdb"
    IFS=',' read -ra module_names <<<"$modules"
    for module in "${module_names[@]}"; do echo "moduleload $module"; done
    echo "pidfile $folder/slapd.pid"
    echo "sizelimit unlimited"
    echo "database mdb"
    echo "suffix \"$suffix\""
    echo "rootdn \"cn=admin,$suffix\""
    echo "directory $folder/db"
    echo "maxsize 1073741824"
  } >"$folder/slapd.conf"
  if ! timeout 120 /usr/sbin/slapadd -q -f "$folder/slapd.conf" -l "$load" >"$folder/slapadd.log" 2>&1; then
    echo "realdata-check: $name: slapadd refused $load:" >&2
    tail -5 "$folder/slapadd.log" >&2
    return 1
  fi
  /usr/sbin/slapd -f "$folder/slapd.conf" -h "$uri/" -d 0 </dev/null >"$folder/slapd.log" 2>&1 &
  slapd_pid=$!
  for _ in $(seq 100); do
    if timeout 2 ldapsearch -x -H "$uri" -b "" -s base -o nettimeout=1 namingContexts \
      >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$slapd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "realdata-check: $name: slapd did not answer:" >&2
  tail -5 "$folder/slapd.log" >&2
  stop_slapd
  return 1
}

mkdir -p "$work/out"
plan=$(python3 scripts/realdata-table.py plan "$data")
while IFS=$'\t' read -r name ldif context _refused load suffix ldap_context schemas modules; do
  census "$name" ldif "$ldif" "$context"
  if serve "$name" "$load" "$suffix" "$schemas" "$modules"; then
    census "$name" ldap "$uri" "$ldap_context"
    stop_slapd
  fi
done <<<"$plan"

python3 scripts/realdata-table.py report "$data" "$work/out"

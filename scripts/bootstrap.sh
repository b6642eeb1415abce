#!/usr/bin/env bash
# Installs the Debian packages that building and testing OBJTALLY need, when any is missing.
# Says what it installs; as a non-root user it only names what is missing. With the argument
# "fuzz" it adds what the fuzz preset needs: clang with libFuzzer and the sanitizer runtimes.
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev clang-format tmux
          libldap-dev slapd ldap-utils mawk)
# The TLS tests make their certificates with openssl; server tests run in network namespaces of
# their own (unshare from util-linux, ip from iproute2).
packages+=(openssl iproute2 util-linux)
# The Samba AD DC and the 389 Directory Server that the server tests start themselves.
packages+=(samba samba-ad-dc samba-ad-provision samba-dsdb-modules samba-vfs-modules winbind
           krb5-user ldb-tools 389-ds-base)
# scripts/realdata-check.sh reads the expected counts (JSON) with python3.
packages+=(python3)
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: missing Debian packages: ${missing[*]}" >&2
  echo "bootstrap: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "bootstrap: installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# slapd must not create a system directory instance; the tests start private servers.
echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
# No package may start a system service (samba, smbd, winbind...): while installing, the
# policy layer of invoke-rc.d refuses every start. An existing policy is left as it is.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\n# Left by scripts/bootstrap.sh while it installs packages.\nexit 101\n' \
    >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}" >/dev/null
echo "bootstrap: installed ${missing[*]}"

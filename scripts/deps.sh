#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the suite need, when missing,
# and any further packages named as arguments. KV_LOCALES="de_DE.UTF-8 ..." also makes
# sure that these locales exist (the package locales, then each one compiled).
# --missing (before the packages) installs nothing: it prints what is missing, the
# packages on a line "packages: ..." and the locales on a line "locales: ...", and
# nothing when nothing is (CI decides so whether an installation is needed at all).
set -euo pipefail
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
list_only=""
if [ "${1:-}" = --missing ]; then
  list_only=1
  shift
fi
read -r -a locales <<<"${KV_LOCALES:-}"
extra=()
[ ${#locales[@]} -eq 0 ] || extra+=(locales)
pkgs=("$@" "${extra[@]}" build-essential cmake ninja-build ccache pkg-config
      qt6-base-dev qt6-base-dev-tools qt6-declarative-dev libqt6sql6-sqlite libgl-dev
      libsqlite3-dev sqlite3 libpq-dev postgresql-15 libgtest-dev libgmock-dev libbenchmark-dev
      dbus dbus-bin dbus-daemon libdbus-1-dev xvfb xauth libxcb1-dev fonts-dejavu-core poppler-utils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A locale is listed by `locale -a` in its normalised form (de_DE.utf8).
missing_locales=()
for l in "${locales[@]}"; do
  lang="${l%%.*}"; charset="${l#*.}"; [ "$charset" != "$l" ] || charset=UTF-8
  normalised="$lang.$(tr '[:upper:]' '[:lower:]' <<<"${charset//-/}")"
  locale -a 2>/dev/null | grep -qxF "$normalised" || missing_locales+=("$lang.$charset")
done
if [ -n "$list_only" ]; then
  [ ${#missing[@]} -eq 0 ] || echo "packages: ${missing[*]}"
  [ ${#missing_locales[@]} -eq 0 ] || echo "locales: ${missing_locales[*]}"
  exit 0
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  echo "Updating the package lists"
  # Another installation (the system's automatic updates, another terminal) may hold
  # the package manager's locks meanwhile: its end is waited for, up to lock_wait
  # seconds. apt-get waits for the package database's lock itself (and says so, unless
  # quieter than -q); the lock of the package lists, which "update" takes, it does not
  # wait for, so the update is tried again while that lock is what stops it.
  lock_wait=600
  apt=(apt-get -o "DPkg::Lock::Timeout=$lock_wait")
  lists_lock="$(eval "$(apt-config shell dir Dir::State::lists/d)"; echo "${dir:-/var/lib/apt/lists/}lock")"
  deadline=$((SECONDS + lock_wait))
  told=""
  until out="$($SUDO "${apt[@]}" update -qq 2>&1)"; do
    if ! grep -qF "$lists_lock" <<<"$out" || [ "$SECONDS" -ge "$deadline" ]; then
      printf '%s\n' "$out" >&2
      exit 1
    fi
    [ -n "$told" ] || echo "Waiting for another installation to release $lists_lock ..."
    told=1
    sleep 5
  done
  [ -z "$out" ] || printf '%s\n' "$out" >&2
  # Through env: sudo does not pass the caller's environment on.
  $SUDO env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -q "${missing[@]}"
fi
for l in "${missing_locales[@]}"; do
  echo "Compiling the locale $l"
  $SUDO localedef -i "${l%%.*}" -f "${l#*.}" "$l"
done

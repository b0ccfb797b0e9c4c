#!/bin/sh
QUORVANE_VERSION=@VERSION@
# Quorvane @VERSION@ for Linux x86_64: a self-installing package, this POSIX sh script followed
# by its payload (a gzip-compressed tar of the installed tree). scripts/package writes it; the
# release key signs the whole file, these first two lines included, and the client runs it only
# when that signature verifies and the second line states the version it was offered.
#
# As root it installs into /opt/quorvane, with the desktop entry and the icon under
# /usr/local/share; otherwise into ~/.local/opt/quorvane, with them under $XDG_DATA_HOME
# (~/.local/share). Each version is unpacked into versions/VERSION and the link `current` is
# switched in one step, so an installation that is interrupted or fails leaves the old version
# working; the link `previous` keeps the version before. Started by the client's install_update
# (--update-of, --wait-pid), it updates the installation the client runs from, waits for the
# client to end and starts the new version.
set -u
umask 022

app_id=@APP_ID@
payload_line=@PAYLOAD_LINE@
payload_sha256=@PAYLOAD_SHA256@
record_name=.quorvane-install
wait_seconds=30
self=$0

usage() {
  cat <<EOF
Usage: sh quorvane-$QUORVANE_VERSION-linux-x86_64.run [--prefix DIR] [--data-dir DIR] [--no-start]
       sh quorvane-$QUORVANE_VERSION-linux-x86_64.run --uninstall [--prefix DIR]

Installs Quorvane $QUORVANE_VERSION: as root into /opt/quorvane (desktop entry and icon under
/usr/local/share), otherwise into ~/.local/opt/quorvane (under \$XDG_DATA_HOME, ~/.local/share).

  --prefix DIR     install into DIR (default as above)
  --data-dir DIR   put applications/ and icons/ under DIR (default as above; an update keeps
                   the folder of the first installation)
  --no-start       do not start the installed version
  --uninstall      remove what this installer installed under the prefix, and nothing else
  --version        print the version of this package
  --help           this text
EOF
}

say() { printf 'quorvane installer: %s\n' "$*"; }

# Set while this run holds the installation's lock and has work to remove on a failure.
locked=
incoming=
incoming_payload=
started_by_client=

cleanup() {
  [ -n "$incoming" ] && rm -rf "$incoming"
  [ -n "$incoming_payload" ] && rm -f "$incoming_payload"
  [ -n "$locked" ] && rm -rf "$prefix/.install-lock"
  incoming=
  incoming_payload=
  locked=
}

# A failed step: say which, remove what this run left half-made, and leave the old version in
# place. An update the client started gets the old version back on screen.
fail() {
  printf 'quorvane installer: %s\n' "$*" >&2
  cleanup
  if [ -n "$started_by_client" ] && [ "$no_start" = 0 ]; then
    old=
    if [ -x "$prefix/current/bin/quorvane" ]; then
      old=$prefix/current/bin/quorvane
    elif [ -x "$update_of" ]; then
      old=$update_of
    fi
    if [ -n "$old" ]; then
      wait_for_clients || true
      printf 'quorvane installer: starting the installed version again: %s\n' "$old" >&2
      start_client "$old"
    fi
  fi
  exit 1
}

prefix=
data_dir=
no_start=0
uninstall=0
update_of=
wait_pid=
trap cleanup EXIT
trap 'fail "interrupted"' INT TERM HUP

while [ $# -gt 0 ]; do
  case $1 in
    --prefix | --data-dir | --update-of | --wait-pid)
      if [ $# -lt 2 ]; then
        say "$1 needs a value" >&2
        exit 2
      fi
      case $1 in
        --prefix) prefix=$2 ;;
        --data-dir) data_dir=$2 ;;
        --update-of) update_of=$2 ;;
        --wait-pid) wait_pid=$2 ;;
      esac
      shift 2
      ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --data-dir=*) data_dir=${1#--data-dir=}; shift ;;
    --no-start) no_start=1; shift ;;
    --uninstall) uninstall=1; shift ;;
    --version) echo "$QUORVANE_VERSION"; exit 0 ;;
    -h | --help) usage; exit 0 ;;
    *)
      say "unknown option: $1" >&2
      usage >&2
      exit 2
      ;;
  esac
done
[ -n "$update_of" ] && started_by_client=1
case $wait_pid in *[!0-9]*) wait_pid= ;; esac

# A path the desktop entry can name and the shell commands below can use as they stand.
check_path() {
  case $2 in
    /*) ;;
    *) fail "$1 is not an absolute path: $2" ;;
  esac
  case $2 in
    *[!A-Za-z0-9._/+@\ -]*) fail "$1 holds a character other than letters, digits, blanks and ._/+@-: $2" ;;
  esac
}

absolute() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$(pwd)" "$1" ;;
  esac
}

is_root() { [ "$(id -u)" = 0 ]; }

# The installation an updating client runs from: PREFIX/versions/VERSION/bin/quorvane with this
# installer's record in PREFIX.
if [ -z "$prefix" ] && [ -n "$update_of" ]; then
  case $update_of in
    */versions/*/bin/quorvane)
      from=${update_of%/bin/quorvane}
      from=${from%/*}
      from=${from%/versions}
      [ -f "$from/$record_name" ] && prefix=$from
      ;;
  esac
fi
if [ -z "$prefix" ]; then
  if is_root; then
    prefix=/opt/quorvane
  elif [ -n "${HOME:-}" ]; then
    prefix=$HOME/.local/opt/quorvane
  else
    fail "HOME is not set; name the folder with --prefix"
  fi
fi
prefix=$(absolute "$prefix")
prefix=${prefix%/}
check_path "the prefix" "$prefix"
record=$prefix/$record_name

recorded_data_dir() {
  [ -f "$record" ] && sed -n 's/^data_dir=//p' "$record" | head -n 1
}
if [ -z "$data_dir" ]; then
  data_dir=$(recorded_data_dir)
fi
if [ -z "$data_dir" ]; then
  if is_root; then
    data_dir=/usr/local/share
  else
    case ${XDG_DATA_HOME:-} in
      /*) data_dir=$XDG_DATA_HOME ;;
      *) data_dir=${HOME:-}/.local/share ;;
    esac
  fi
fi
data_dir=$(absolute "$data_dir")
data_dir=${data_dir%/}
check_path "the data folder" "$data_dir"

# An installation made by root is updated by root.
writable() {
  [ -w "$1" ] && [ -w "$1/versions" ] ||
    fail "cannot write $1 (owned by $(stat -c %U "$1" 2>/dev/null)): install as that user, e.g. sudo sh FILE.run"
}

lock() {
  if ! mkdir "$prefix/.install-lock" 2>/dev/null; then
    other=$(cat "$prefix/.install-lock/pid" 2>/dev/null || true)
    case $other in
      '' | *[!0-9]*) ;;
      *)
        if kill -0 "$other" 2>/dev/null; then
          fail "another installation (pid $other) is working in $prefix"
        fi
        ;;
    esac
    # Left by an installation that was killed.
    rm -rf "$prefix/.install-lock"
    mkdir "$prefix/.install-lock" || fail "cannot lock $prefix"
  fi
  locked=1
  echo $$ >"$prefix/.install-lock/pid" || fail "cannot write $prefix/.install-lock"
}

# Clients started from this installation (any of its versions), one pid a line.
running_clients() {
  for pid in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$prefix/versions/*/bin/quorvane*" \
    2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/exe$|\1|p'); do
    # A one-off command (`--invoke`, `--version`) ends by itself and holds no installation open;
    # waiting for it would let a script that polls the client hold the update off.
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxE -- '--invoke|--version' || echo "$pid"
  done
  if [ -n "$wait_pid" ] && [ -n "$update_of" ] &&
    [ "$(readlink "/proc/$wait_pid/exe" 2>/dev/null)" = "$update_of" ]; then
    echo "$wait_pid"
  fi
}

# Waits at most wait_seconds for every client of this installation to end.
wait_for_clients() {
  i=0
  while [ "$i" -lt $((wait_seconds * 5)) ]; do
    [ -z "$(running_clients)" ] && return 0
    sleep 0.2
    i=$((i + 1))
  done
  [ -z "$(running_clients)" ]
}

# A client started by hand is asked to end through its own command line; one that is updating
# itself is ending already.
ask_clients_to_end() {
  [ -n "$started_by_client" ] && return 0
  [ -z "$(running_clients)" ] && return 0
  say "asking the running Quorvane to end"
  "$prefix/current/bin/quorvane" --invoke app_exit </dev/null >/dev/null 2>&1 3<&- || true
}

# Started in a session of its own, without this script's package descriptor, so that it outlives
# the installer and its terminal.
start_client() {
  if command -v setsid >/dev/null 2>&1; then
    setsid "$1" </dev/null >/dev/null 2>&1 3<&- &
  else
    nohup "$1" </dev/null >/dev/null 2>&1 3<&- &
  fi
}

uninstall() {
  [ -f "$record" ] || fail "nothing to remove: $prefix holds no installation of this installer ($record_name)"
  writable "$prefix"
  lock
  ask_clients_to_end
  wait_for_clients || fail "Quorvane still runs from $prefix; quit it and run --uninstall again"
  recorded=$(recorded_data_dir)
  sed -n 's/^file=//p' "$record" | while IFS= read -r f; do
    # Only the entry and the icons this installer writes, whatever the record says.
    case $f in
      */../*) ;;
      "$recorded/applications/$app_id.desktop") rm -f "$f" ;;
      "$recorded/icons/hicolor/"*"/apps/$app_id".*)
        rm -f "$f"
        # The size folders this installer made for the icon, once empty.
        rmdir "${f%/*}" "${f%/apps/*}" 2>/dev/null || true
        ;;
    esac
  done
  rm -rf "$prefix/versions" "$prefix/current" "$prefix/previous" || fail "cannot remove $prefix/versions"
  rm -f "$record"
  cleanup
  rmdir "$prefix" 2>/dev/null || true
  say "removed Quorvane from $prefix"
}

# The payload, checked against its checksum, unpacked into versions/VERSION through a folder
# of its own that becomes versions/VERSION in one rename once the new executable runs.
unpack() {
  target=$prefix/versions/$QUORVANE_VERSION
  if [ -f "$target/.complete" ]; then
    say "version $QUORVANE_VERSION is unpacked already"
    return 0
  fi
  [ -r "$self" ] || fail "cannot read the package itself ($self): run it as sh FILE"
  incoming=$prefix/versions/.incoming-$QUORVANE_VERSION-$$
  incoming_payload=$incoming.tar.gz
  mkdir "$incoming" || fail "cannot create $incoming"
  tail -n +"$payload_line" -- "$self" >"$incoming_payload" || fail "cannot copy the payload to $incoming_payload"
  sum=$(sha256sum <"$incoming_payload" | cut -d' ' -f1)
  [ "$sum" = "$payload_sha256" ] || fail "the package is damaged (payload checksum $sum, expected $payload_sha256)"
  gzip -dc <"$incoming_payload" | tar -xf - -C "$incoming" || fail "cannot unpack the payload into $incoming"
  rm -f "$incoming_payload"
  incoming_payload=
  [ -x "$incoming/bin/quorvane" ] || fail "the payload holds no bin/quorvane"
  got=$("$incoming/bin/quorvane" --version 3<&- 2>&1) ||
    fail "the new executable does not run here: $got"
  [ "$got" = "$QUORVANE_VERSION" ] || fail "the new executable reports version $got, not $QUORVANE_VERSION"
  : >"$incoming/.complete" || fail "cannot write $incoming/.complete"
  if [ -e "$target" ]; then
    # An unfinished unpack of this version (no .complete), never the current one.
    rm -rf "$target" || fail "cannot remove the unfinished $target"
  fi
  mv "$incoming" "$target" || fail "cannot move $incoming to $target"
  incoming=
}

grant_capability() {
  exe=$prefix/versions/$QUORVANE_VERSION/bin/quorvane
  if is_root; then
    command -v setcap >/dev/null 2>&1 || fail "setcap is missing (Debian package libcap2-bin)"
    setcap cap_net_admin+ep "$exe" || fail "setcap cap_net_admin+ep $exe failed"
  else
    say "connecting needs CAP_NET_ADMIN; grant it once per version with:"
    echo "sudo setcap cap_net_admin+ep '$exe'"
  fi
}

desktop_files=
# The desktop entry (Exec naming the link, so it stays right across updates) and the icons,
# each written beside its place and renamed into it.
install_data() {
  share=$prefix/versions/$QUORVANE_VERSION/share
  exec=$prefix/current/bin/quorvane
  case $exec in *' '*) exec="\"$exec\"" ;; esac
  apps=$data_dir/applications
  mkdir -p "$apps" || fail "cannot create $apps"
  entry=$apps/$app_id.desktop
  sed "s|^Exec=.*|Exec=$exec %U|" "$share/applications/$app_id.desktop" >"$entry.new-$$" &&
    mv -f "$entry.new-$$" "$entry" || {
    rm -f "$entry.new-$$"
    fail "cannot write $entry"
  }
  desktop_files=$entry
  for icon in "$share"/icons/hicolor/*/apps/"$app_id".*; do
    [ -f "$icon" ] || continue
    dest=$data_dir/icons/hicolor/${icon#"$share"/icons/hicolor/}
    mkdir -p "${dest%/*}" || fail "cannot create ${dest%/*}"
    cp -f "$icon" "$dest.new-$$" && mv -f "$dest.new-$$" "$dest" || {
      rm -f "$dest.new-$$"
      fail "cannot write $dest"
    }
    desktop_files="$desktop_files
$dest"
  done
  if [ -f "$data_dir/icons/hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -t -f "$data_dir/icons/hicolor" || true
  fi
}

# The record that updates and --uninstall read: the data folder and every file written there,
# those of earlier versions included.
write_record() {
  {
    echo "# Quorvane installation: written by its installer, read by updates and --uninstall."
    echo "data_dir=$data_dir"
    {
      printf '%s\n' "$desktop_files"
      [ -f "$record" ] && sed -n 's/^file=//p' "$record"
    } | sort -u | sed -n 's/^\(..*\)$/file=\1/p'
  } >"$record.new-$$" && mv -f "$record.new-$$" "$record" || {
    rm -f "$record.new-$$"
    fail "cannot write $record"
  }
}

# One rename puts the new version in place; the one before stays as `previous`, older ones go.
switch_link() {
  old=$(readlink "$prefix/current" 2>/dev/null || true)
  new=versions/$QUORVANE_VERSION
  ln -s "$new" "$prefix/.current-$$" && mv -Tf "$prefix/.current-$$" "$prefix/current" || {
    rm -f "$prefix/.current-$$"
    fail "cannot switch $prefix/current to $new"
  }
  if [ -n "$old" ] && [ "$old" != "$new" ]; then
    ln -s "$old" "$prefix/.previous-$$" && mv -Tf "$prefix/.previous-$$" "$prefix/previous" ||
      rm -f "$prefix/.previous-$$"
  fi
  keep_previous=$(readlink "$prefix/previous" 2>/dev/null || true)
  for dir in "$prefix"/versions/*; do
    [ -d "$dir" ] || continue
    case ${dir#"$prefix"/} in
      "$new" | "$keep_previous") ;;
      *) rm -rf "$dir" ;;
    esac
  done
}

install_package() {
  machine=$(uname -m)
  [ "$machine" = x86_64 ] || fail "this package is for x86_64, this machine is $machine"
  mkdir -p "$prefix/versions" 2>/dev/null || fail "cannot create $prefix/versions"
  writable "$prefix"
  lock
  # Left by an installation that was killed; this run holds the lock.
  rm -rf "$prefix"/versions/.incoming-*
  unpack
  grant_capability
  install_data
  write_record
  switch_link
  cleanup
  say "installed Quorvane $QUORVANE_VERSION in $prefix/versions/$QUORVANE_VERSION ($prefix/current)"
  [ "$no_start" = 1 ] && return 0
  ask_clients_to_end
  if ! wait_for_clients; then
    say "Quorvane still runs (pid $(running_clients | tr '\n' ' ')); $QUORVANE_VERSION starts with its next start"
    return 0
  fi
  start_client "$prefix/current/bin/quorvane"
  say "started Quorvane $QUORVANE_VERSION"
}

if [ "$uninstall" = 1 ]; then
  started_by_client=
  uninstall
else
  install_package
fi
exit 0

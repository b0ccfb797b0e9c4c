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
# client to end and starts the new version, and leaves its outcome (installed, or the failing
# step's line) in the client's data folder for the client that runs next to show.
#
# The executable carries cap_net_admin, which makes it as trusted as a setuid program. A root
# install gives it to root:quorvane, mode 0750, so that only members of the group quorvane run
# it; a per-user install keeps its folder 0700. When the installed version holds the capability,
# the new one gets it before `current` switches: a per-user install asks polkit (pkexec) for the
# one setcap command, and a member of the group updating a root install runs the root part of
# this installer through pkexec. Nothing in the prefix that another account owns or may write is
# trusted, and only the exact names this installer writes are ever removed.
set -u
umask 022

app_id=@APP_ID@
payload_line=@PAYLOAD_LINE@
payload_sha256=@PAYLOAD_SHA256@
record_name=.quorvane-install
outcome_name=update-outcome
group=quorvane
me=$(id -u)
if [ "$me" = 0 ]; then trusted_owners=root; else trusted_owners="$(id -un) or root"; fi
wait_seconds=30
self=$0

usage() {
  cat <<EOF
Usage: sh quorvane-$QUORVANE_VERSION-linux-x86_64.run [--prefix DIR] [--data-dir DIR] [--no-start]
       sh quorvane-$QUORVANE_VERSION-linux-x86_64.run --uninstall [--prefix DIR]

Installs Quorvane $QUORVANE_VERSION: as root into /opt/quorvane (desktop entry and icon under
/usr/local/share), for the members of the group $group; otherwise into ~/.local/opt/quorvane
(under \$XDG_DATA_HOME, ~/.local/share), linked as ~/.local/bin/quorvane.

  --prefix DIR     install into DIR (default as above)
  --data-dir DIR   put applications/ and icons/ under DIR (default \$ZUL_INSTALL_DATA_DIR, else
                   as above; an update and --uninstall of such an installation need the same
                   folder again)
  --no-start       do not start the installed version
  --uninstall      remove what this installer installed under the prefix, and nothing else
  --version        print the version of this package
  --help           this text
EOF
}

say() { printf 'quorvane installer: %s\n' "$*"; }

# A system tool, also where a user's PATH does not reach (/usr/sbin, /sbin).
find_tool() {
  for dir in /usr/sbin /sbin /usr/bin /bin; do
    [ -x "$dir/$1" ] && { printf '%s\n' "$dir/$1"; return 0; }
  done
  command -v "$1" 2>/dev/null
}

# polkit's pkexec: the caller's own (PATH) first, so that a desktop's wrapper is used.
find_pkexec() {
  command -v pkexec 2>/dev/null && return 0
  [ -x /usr/bin/pkexec ] && { echo /usr/bin/pkexec; return 0; }
  return 1
}

# The outcome for the client that runs next: its data folder (as the client names it) holds one
# file, replaced in one rename, when this run was started by a client.
outcome_dir=
write_outcome() {
  [ -n "$outcome_dir" ] && [ -d "$outcome_dir" ] && [ ! -h "$outcome_dir" ] && [ -O "$outcome_dir" ] ||
    return 0
  tmp=$outcome_dir/.$outcome_name.new-$$
  rm -f "$tmp"
  {
    echo "result=$1"
    echo "version=$QUORVANE_VERSION"
    printf 'message=%s\n' "$(printf '%s' "$2" | tr '\n\r\t' '   ' | cut -c 1-400)"
  } >"$tmp" 2>/dev/null && mv -f "$tmp" "$outcome_dir/$outcome_name" 2>/dev/null || rm -f "$tmp"
}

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
  write_outcome failed "$*"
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
data_dir_given=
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
        --data-dir) data_dir=$2 data_dir_given=1 ;;
        --update-of) update_of=$2 ;;
        --wait-pid) wait_pid=$2 ;;
      esac
      shift 2
      ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --data-dir=*) data_dir=${1#--data-dir=} data_dir_given=1; shift ;;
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
if [ -n "$started_by_client" ]; then
  case ${XDG_CONFIG_HOME:-} in
    /*) outcome_dir=$XDG_CONFIG_HOME/$app_id ;;
    *) [ -n "${HOME:-}" ] && outcome_dir=$HOME/.config/$app_id ;;
  esac
fi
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

# The record is read for the names it lists, never for where to write or what else to remove:
# the data folder is the command line's, the caller's own ZUL_INSTALL_DATA_DIR (which reaches an
# update through the client that starts it), or the default.
if [ -z "$data_dir" ] && [ -n "${ZUL_INSTALL_DATA_DIR:-}" ]; then
  data_dir=$ZUL_INSTALL_DATA_DIR
  data_dir_given=1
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

# Owned by this user or root, and (but for a link, whose own mode means nothing) writable by no
# one else; what does not exist yet passes. A link is looked at itself, never followed.
check_owned() {
  [ -e "$2" ] || [ -h "$2" ] || return 0
  owner=$(stat -c %u -- "$2" 2>/dev/null) || fail "cannot read the owner of $1 $2"
  [ "$owner" = "$me" ] || [ "$owner" = 0 ] ||
    fail "refusing $1 $2: it belongs to $(stat -c %U -- "$2" 2>/dev/null), not to $trusted_owners"
  [ -z "$(find "$2" -maxdepth 0 ! -type l -perm /022 2>/dev/null)" ] ||
    fail "refusing $1 $2: others may write it (mode $(stat -c %a -- "$2" 2>/dev/null))"
}

# A link of the installation names a version folder of it: versions/NAME, NAME without '/'.
check_link() {
  check_owned "the link" "$1"
  [ -h "$1" ] || {
    [ -e "$1" ] && fail "refusing $1: it is no link"
    return 0
  }
  to=$(readlink "$1")
  case $to in
    versions/*/* | versions/. | versions/.. | versions/) fail "refusing the link $1: it points to $to" ;;
    versions/*) check_owned "the version folder" "$prefix/$to" ;;
    *) fail "refusing the link $1: it points to $to, outside $prefix/versions" ;;
  esac
}

# Everything of the prefix this run reads or changes.
check_prefix() {
  check_owned "the prefix" "$prefix"
  [ ! -h "$prefix" ] || fail "refusing the prefix $prefix: it is a link"
  check_owned "the folder" "$prefix/versions"
  [ ! -h "$prefix/versions" ] || fail "refusing $prefix/versions: it is a link"
  check_link "$prefix/current"
  check_link "$prefix/previous"
  check_owned "the record" "$record"
  [ ! -h "$record" ] || fail "refusing the record $record: it is a link"
}

# An installation made by root is updated by root.
writable() {
  [ -w "$1" ] && [ -w "$1/versions" ] ||
    fail "cannot write $1 (owned by $(stat -c %U "$1" 2>/dev/null)): install as that user, e.g. sudo sh FILE.run"
}

# Whether the installed version's executable holds the capability.
installed_has_capability() {
  getcap=$(find_tool getcap) || return 1
  [ -x "$prefix/current/bin/quorvane" ] || return 1
  "$getcap" "$prefix/current/bin/quorvane" 2>/dev/null | grep -q cap_net_admin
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
  check_prefix
  writable "$prefix"
  lock
  ask_clients_to_end
  wait_for_clients || fail "Quorvane still runs from $prefix; quit it and run --uninstall again"
  # A name the record lists goes only when it is, letter for letter, one this installer writes.
  written_names >"$prefix/.install-lock/names"
  sed -n 's/^file=//p' "$record" | while IFS= read -r f; do
    grep -Fxq -- "$f" "$prefix/.install-lock/names" || continue
    case $f in
      "$bin_link")
        [ "$(readlink "$f" 2>/dev/null)" = "$prefix/current/bin/quorvane" ] && rm -f "$f"
        ;;
      "$data_dir/applications/$app_id.desktop") rm -f "$f" ;;
      *)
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
  if is_root && [ -n "$(find_tool groupdel)" ] && getent group "$group" >/dev/null 2>&1; then
    "$(find_tool groupdel)" "$group" || say "could not remove the group $group"
  fi
  say "removed Quorvane from $prefix"
}

# Every name this installer writes outside the prefix: the desktop entry, the icons that the
# installation's versions ship (its own trees, never a pattern over someone else's folder) and,
# for a per-user install, the link on PATH.
written_names() {
  echo "$data_dir/applications/$app_id.desktop"
  for share in "$prefix"/versions/*/share; do
    for icon in "$share"/icons/hicolor/*/apps/"$app_id".*; do
      [ -f "$icon" ] && echo "$data_dir/icons/hicolor/${icon#"$share"/icons/hicolor/}"
    done
  done
  [ -n "$bin_link" ] && echo "$bin_link"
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
  # Before anything is written: only folders, files and links, none of them setuid or setgid.
  listing=$(gzip -dc <"$incoming_payload" | tar -tvf -) || fail "cannot read the payload's list of files"
  found=$(printf '%s\n' "$listing" | grep -m 1 -e '^[^-dl]' -e '^...[sS]' -e '^......[sS]')
  [ -z "$found" ] || fail "refusing the payload: it holds a special, setuid or setgid entry: $found"
  # Owned by whoever installs, with modes this umask allows, whatever the archive says.
  (umask 022 && gzip -dc <"$incoming_payload" |
    tar --no-same-owner --no-same-permissions -xf - -C "$incoming") ||
    fail "cannot unpack the payload into $incoming"
  rm -f "$incoming_payload"
  incoming_payload=
  check_tree "$incoming"
  # The version folder is entered by whoever may run the executable; the archive's own "." says
  # nothing about that.
  chmod 0755 "$incoming" || fail "cannot set the mode of $incoming"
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

# An unpacked tree holds only folders, files and links that stay inside it, all of this user, and
# no setuid or setgid bit.
check_tree() {
  found=$(find "$1" -perm /6000 -print -quit)
  [ -z "$found" ] || fail "refusing the payload: ${found#"$1"/} has a setuid or setgid bit"
  found=$(find "$1" ! -type f ! -type d ! -type l -print -quit)
  [ -z "$found" ] || fail "refusing the payload: ${found#"$1"/} is no file, folder or link"
  found=$(find "$1" ! -user "$me" -print -quit)
  [ -z "$found" ] || fail "refusing the payload: ${found#"$1"/} is not owned by $(id -un)"
  found=$(find "$1" -type l \( -lname '/*' -o -lname '..' -o -lname '../*' -o -lname '*/../*' \
    -o -lname '*/..' \) -print -quit)
  [ -z "$found" ] || fail "refusing the payload: the link ${found#"$1"/} points outside it"
}

# The group whose members may run a root install, with the user who asked for the install in it.
ensure_group() {
  if ! getent group "$group" >/dev/null 2>&1; then
    groupadd=$(find_tool groupadd) || fail "groupadd is missing (Debian package passwd)"
    "$groupadd" --system "$group" || fail "cannot create the group $group"
    say "created the group $group"
  fi
  user=
  if [ -n "${SUDO_USER:-}" ]; then
    user=$SUDO_USER
  elif [ -n "${PKEXEC_UID:-}" ]; then
    user=$(getent passwd "$PKEXEC_UID" | cut -d: -f1)
  fi
  case $user in
    '' | root | -* | *[!A-Za-z0-9._-]*) ;;
    *)
      if ! id -nG "$user" 2>/dev/null | tr ' ' '\n' | grep -qx "$group"; then
        usermod=$(find_tool usermod) || fail "usermod is missing (Debian package passwd)"
        "$usermod" -a -G "$group" "$user" || fail "cannot add $user to the group $group"
        say "added $user to the group $group (effective at their next login)"
      fi
      ;;
  esac
  say "only members of the group $group may run Quorvane; add a user with: sudo usermod -a -G $group USER"
}

# The capability on the new executable, before `current` switches to it. An installation whose
# version holds it must not lose it with an update: without the grant the update stops here.
grant_capability() {
  exe=$prefix/versions/$QUORVANE_VERSION/bin/quorvane
  setcap=$(find_tool setcap) || setcap=
  if is_root; then
    [ -n "$setcap" ] || fail "setcap is missing (Debian package libcap2-bin)"
    ensure_group
    # chown drops file capabilities, so the grant comes last.
    chown "root:$group" "$exe" && chmod 0750 "$exe" || fail "cannot give $exe to root:$group"
    "$setcap" cap_net_admin+ep "$exe" || fail "setcap cap_net_admin+ep $exe failed"
    return 0
  fi
  # Granted by hand after an earlier refusal: nothing to ask for.
  getcap=$(find_tool getcap) && "$getcap" "$exe" 2>/dev/null | grep -q cap_net_admin && return 0
  had=
  installed_has_capability && had=1
  pkexec=$(find_pkexec) || pkexec=
  if [ -n "$setcap" ] && [ -n "$pkexec" ]; then
    say "asking for the administrator's permission to grant CAP_NET_ADMIN to $exe"
    if "$pkexec" "$setcap" cap_net_admin+ep "$exe" </dev/null; then
      say "granted CAP_NET_ADMIN to $exe"
      return 0
    fi
    [ -n "$had" ] &&
      fail "the administrator's permission to grant CAP_NET_ADMIN to $QUORVANE_VERSION was refused or failed; $(installed_version) stays installed"
  elif [ -n "$had" ]; then
    if [ -z "$setcap" ]; then
      fail "setcap is missing (Debian package libcap2-bin), so $QUORVANE_VERSION cannot get CAP_NET_ADMIN; $(installed_version) stays installed"
    fi
    fail "polkit's pkexec is missing, so $QUORVANE_VERSION cannot get CAP_NET_ADMIN; $(installed_version) stays installed (grant it with: sudo setcap cap_net_admin+ep '$exe', then update again)"
  fi
  say "connecting needs CAP_NET_ADMIN; grant it with: sudo setcap cap_net_admin+ep '$exe'"
}

installed_version() {
  v=$(readlink "$prefix/current" 2>/dev/null)
  printf '%s\n' "${v#versions/}"
}

# A user's update of a root install: this same package runs as root through polkit, to install
# and grant, and this run then goes on as the client's (the outcome, the start).
root_step() {
  pkexec=$(find_pkexec) ||
    fail "$prefix belongs to root and polkit's pkexec is missing: update it as root (sudo sh FILE.run)"
  say "asking for the administrator's permission to update $prefix"
  rc=0
  if [ -n "$data_dir_given" ]; then
    "$pkexec" /bin/sh /proc/self/fd/0 --prefix "$prefix" --data-dir "$data_dir" --no-start <"$self" || rc=$?
  else
    "$pkexec" /bin/sh /proc/self/fd/0 --prefix "$prefix" --no-start <"$self" || rc=$?
  fi
  [ "$rc" = 0 ] ||
    fail "the administrator's permission to update $prefix was refused or failed (pkexec: $rc); $(installed_version) stays installed"
  [ "$(readlink "$prefix/current" 2>/dev/null)" = "versions/$QUORVANE_VERSION" ] ||
    fail "the update of $prefix as root did not install $QUORVANE_VERSION"
}

# A per-user install is on PATH through ~/.local/bin; a file of the user's own there stays.
bin_link=
if ! is_root && [ -n "${HOME:-}" ]; then
  bin_link=$HOME/.local/bin/quorvane
  check_path "the link on PATH" "$bin_link"
fi
link_bin() {
  [ -n "$bin_link" ] || return 0
  if [ -e "$bin_link" ] || [ -h "$bin_link" ]; then
    [ "$(readlink "$bin_link" 2>/dev/null)" = "$prefix/current/bin/quorvane" ] && return 0
    [ -h "$bin_link" ] || {
      say "$bin_link exists and is not this installation's: left as it is"
      return 0
    }
  fi
  mkdir -p "${bin_link%/*}" && ln -sfn "$prefix/current/bin/quorvane" "$bin_link.new-$$" &&
    mv -Tf "$bin_link.new-$$" "$bin_link" || {
    rm -f "$bin_link.new-$$"
    say "could not link $bin_link"
    return 0
  }
  desktop_files="$desktop_files
$bin_link"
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

# The record that --uninstall reads: every file written outside the prefix, those of earlier
# versions included.
write_record() {
  {
    echo "# Quorvane installation: written by its installer, read by updates and --uninstall."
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
  if [ ! -e "$prefix" ]; then
    mkdir -p "$prefix" || fail "cannot create $prefix"
  fi
  check_prefix
  if ! is_root && [ "$(stat -c %u -- "$prefix")" = 0 ]; then
    root_step
  else
    # Only its owner enters a per-user installation, and so only they run its executable.
    is_root || chmod 0700 "$prefix" || fail "cannot make $prefix private (0700)"
    mkdir -p "$prefix/versions" 2>/dev/null || fail "cannot create $prefix/versions"
    writable "$prefix"
    lock
    # Left by an installation that was killed; this run holds the lock.
    rm -rf "$prefix"/versions/.incoming-*
    unpack
    grant_capability
    install_data
    link_bin
    write_record
    switch_link
    cleanup
  fi
  say "installed Quorvane $QUORVANE_VERSION in $prefix/versions/$QUORVANE_VERSION ($prefix/current)"
  write_outcome installed "installed Quorvane $QUORVANE_VERSION"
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

# The client's window for the desktop e2e tests: finding it (xwininfo) and screenshots of it
# (ImageMagick's import and convert); sourced by them.

# notice_region_shot WIN FILE: waits until window WIN has rendered (more than a handful of
# colours) and settled, saves it to FILE, and sets REGION to the notice column's place in it:
# the right edge, below where toasts show.
notice_region_shot() {
  local win=$1 file=$2 geometry w h
  for _ in $(seq 1 60); do
    import -window "$win" "$file" 2>/dev/null || true
    if [[ -s $file ]] && (($(convert "$file" -format '%k' info:) >= 16)); then
      break
    fi
    sleep 0.25
  done
  sleep 3
  import -window "$win" "$file"
  geometry=$(xwininfo -id "$win" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
  w=${geometry%x*}
  h=${geometry#*x}
  REGION="288x$((h - 160))+$((w - 288))+160"
}

# client_window PID TRIES: sets WIN to the client's mapped window, looked for every 0.2 s at most
# TRIES times; else fails with the reason in WINDOW_MISSING (the client ended first, or no window).
client_window() {
  local pid=$1 tries=$2 id
  WIN=
  for _ in $(seq 1 "$tries"); do
    for id in $(xwininfo -root -tree 2>/dev/null |
      awk '/"Quorvane": \("com.brimvale.quorvane-desk"/ {print $1}'); do
      xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable" && WIN=$id
    done
    [[ -n $WIN ]] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      WINDOW_MISSING="the client ended before its window appeared"
      return 1
    fi
    sleep 0.2
  done
  WINDOW_MISSING="no window"
  return 1
}

# Screenshots of the client's window for the desktop e2e tests (ImageMagick's import and
# convert, xwininfo), sourced by them.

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

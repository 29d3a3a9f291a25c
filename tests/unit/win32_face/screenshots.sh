#!/usr/bin/env bash
# Screenshots of the Windows face into BUILD/screenshots/ (PNG where
# ImageMagick is there, else BMP), in a wine virtual desktop so that wine
# draws the windows' frames itself, on a Chinese system (the boxes' buttons).
#   screenshots.sh BUILD DRIVER
set -euo pipefail
build=$(realpath -m "$1")
driver=$2
here=$(dirname "$0")
out=$build/screenshots
rm -rf "$out"
mkdir -p "$out"
LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 "$here/run_with_display.sh" "$build/wine-gui" explorer /desktop=veltroy,1024x700 "$driver" "Z:${out//\//\\}"
for f in 01-idle 02-installing 03-exit-question; do
  [ -s "$out/$f.bmp" ] || { echo "FAIL: $f was not taken" >&2; exit 1; }
  if command -v convert >/dev/null; then convert "$out/$f.bmp" "$out/$f.png" && rm "$out/$f.bmp"; fi
done
ls "$out"

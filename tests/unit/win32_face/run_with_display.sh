#!/usr/bin/env bash
# Runs a Windows program under wine on an X server of its own (Xvfb), in the
# wine prefix PREFIX with a wine server of its own: wine binds its desktop to
# the display of the first program of a server, so the persistent server of
# the other wine tests (started without a display) cannot show windows.
#   run_with_display.sh PREFIX PROGRAM [ARGS...]
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="/usr/lib/wine:$PATH"
mkdir -p "$WINEPREFIX"
# A server left from an earlier run would still hold the old display.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
# Once per prefix: wine's own UI font (boxes, captions) has no Chinese
# characters, where a Chinese Windows' has; a CJK face of the system stands in.
if [ ! -e "$WINEPREFIX/.veltroy-fonts" ]; then
  wine64 reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1
  wineserver -w 2>/dev/null || true
  touch "$WINEPREFIX/.veltroy-fonts"
fi
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" wine64 "$@" || status=$?
wineserver -k 2>/dev/null || true
exit "$status"

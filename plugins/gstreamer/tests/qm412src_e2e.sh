#!/usr/bin/env bash
# qm412src end to end with the GStreamer tools against qm412-emu on 127.0.0.1: gst-inspect lists
# the element; gst-launch records the tuned tone of a unit, two units of one device side by side
# and the README's pipelines; a device that does not answer ends the pipeline with the reason;
# the installed plugin loads from its install folder.
# Usage: qm412src_e2e.sh PLUGIN_DIR QM412_EMU TONE_CHECK WORK_DIR [BUILD_DIR]
#   BUILD_DIR  when given, `cmake --install` of it into WORK_DIR/prefix is checked too
set -euo pipefail
plugin_dir=$1 emu=$2 tone_check=$3 work=$4 build=${5:-}

here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/bin"
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
has() { grep -qF -- "$2" "$1" || { echo "--- $1"; cat "$1"; fail "$1 lacks: $2"; }; }

# Nothing of GStreamer's goes to $HOME: a registry of our own, our plugin from the build tree.
export GST_REGISTRY="$work/registry.bin"
export GST_PLUGIN_PATH="$plugin_dir"
unset GST_PLUGIN_PATH_1_0 || true

# The library writes its log settings file beside the running program and, by default, its log
# under /var/log. gst-launch-1.0 runs as a copy beside a settings file of ours, so that the log
# of a test run stays in the work folder.
cp "$(command -v gst-launch-1.0)" bin/gst-launch-1.0
printf '{"LogFolderPath":"%s","WriteToDisk":false}\n' "$work" >bin/gst-launch-1.0.log_settings.json
launch() { timeout 60 "$work/bin/gst-launch-1.0" -q "$@"; }

# run WANTED_EXIT_CODE COMMAND...: output to out
run() {
  local want=$1; shift
  local rc=0
  "$@" >out 2>&1 || rc=$?
  [ "$rc" = "$want" ] || { echo "--- output"; cat out; fail "$* exited $rc, wanted $want"; }
}

# The pitch an emulated unit plays at a frequency (kHz): 110 Hz at 87.5 MHz, an octave per 5 MHz.
tone() { awk -v k="$1" 'BEGIN { printf "%.4f", 110 * 2 ^ ((k - 87500) / 5000) }'; }

echo "== gst-inspect-1.0 qm412src"
run 0 gst-inspect-1.0 qm412src
for want in "QM412 tuner source" "GstPushSrc" "audio/x-raw" "F32LE" "interleaved" \
            "device " "port " "unit " "frequency " "host-address " "host-port " "rtp-port " "latency " \
            "Range: 1 - 64 Default: 1" "Default: 15001" "Range: 1 - 1000 Default: 10"; do
  has out "$want"
done

start_emu() {  # start_emu NAME ARGS...: sets emu_port; the emulator stops with the script
  local name=$1; shift
  : >"$name.out"
  "$emu" --port 0 --bind 127.0.0.1 --broadcast none "$@" >"$name.out" 2>"$name.err" &
  pids+=($!)
  emu_port=
  for _ in $(seq 100); do
    emu_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$name.out")
    [ -n "$emu_port" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || fail "qm412-emu did not start: $(cat "$name.err")"
    sleep 0.1
  done
  fail "qm412-emu printed no ready line"
}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done' EXIT
start_emu emu --inputs 4
port=$emu_port
frames=$((250 * 192))  # 250 buffers of one 192-frame cycle: one second at 48 kHz

echo "== unit 2 tuned in MHz, to WAV"
run 0 launch qm412src device=127.0.0.1 port="$port" unit=2 frequency=97.5 num-buffers=250 \
  ! wavenc ! filesink location=unit2.wav
"$tone_check" unit2.wav 48000 "$frames" "$(tone 97500)" 0.5 0.25 2

echo "== units 1 (tuned in kHz) and 3 (as it is) of one device in one pipeline"
run 0 launch \
  qm412src device=127.0.0.1 port="$port" unit=1 frequency=92500 num-buffers=250 ! wavenc ! filesink location=unit1.wav \
  qm412src device=127.0.0.1 port="$port" unit=3 num-buffers=250 ! wavenc ! filesink location=unit3.wav
"$tone_check" unit1.wav 48000 "$frames" "$(tone 92500)" 0.5 0.25 2
"$tone_check" unit3.wav 48000 "$frames" "$(tone 100500)" 0.5 0.25 2

echo "== a device at 44100 Hz streams at its own rate"
start_emu emu44 --inputs 2 --rate 44100
run 0 launch qm412src device=127.0.0.1 port="$emu_port" unit=2 frequency=97.5 num-buffers=250 \
  ! wavenc ! filesink location=rate44.wav
"$tone_check" rate44.wav 44100 "$frames" "$(tone 97500)" 0.5 0.25 2

echo "== the README's pipelines"
# Each as the README writes it, with the emulator's port for 15001 and a few seconds less.
readme=$here/../../../README.md
mapfile -t pipelines < <(sed -n '/<!-- qm412src pipelines -->/,/<!-- end -->/p' "$readme" | grep '^gst-launch-1.0 ')
[ "${#pipelines[@]}" = 3 ] || fail "the README shows ${#pipelines[@]} qm412src pipelines, wanted 3"
for p in "${pipelines[@]}"; do
  p=${p//port=15001/port=$port}
  p=${p//num-buffers=2500/num-buffers=250}
  read -r -a words <<<"${p#gst-launch-1.0 }"
  run 0 launch "${words[@]}"
done
"$tone_check" unit2.wav 48000 "$frames" "$(tone 97500)" 0.5 0.25 2
head -c 4 unit1.ogg | grep -q OggS || fail "unit1.ogg is no Ogg file"
run 0 launch filesrc location=unit1.ogg ! oggdemux ! opusdec ! fakesink
"$tone_check" unit1.wav 48000 "$frames" "$(tone 92500)" 0.5 0.25 2
"$tone_check" unit3.wav 48000 "$frames" "$(tone 100500)" 0.5 0.25 2

echo "== mistakes and a device that does not answer"
run 255 launch qm412src device=127.0.0.1 port="$port" unit=5 ! fakesink
has out "has 4 tuner units; there is no unit 5"
run 255 launch qm412src device=127.0.0.1 port="$port" frequency=94,3 ! fakesink
has out "Bad frequency"
# Drops every control datagram: a peer that is there but never answers.
start_emu silent --drop-in 1
run 255 launch qm412src device=127.0.0.1 port="$emu_port" ! fakesink
has out "Cannot open the QM412 at 127.0.0.1:$emu_port: no-answer: "

if [ -n "$build" ]; then
  echo "== installed plugin"
  cmake --install "$build" --prefix "$work/prefix" >install.log
  installed=$(find "$work/prefix" -name libgstqm412.so | head -n 1)
  [ -n "$installed" ] || fail "cmake --install put no libgstqm412.so under the prefix"
  case "$installed" in */gstreamer-1.0/libgstqm412.so) ;; *) fail "installed at $installed, not in a gstreamer-1.0 folder";; esac
  export GST_REGISTRY="$work/registry-installed.bin" GST_PLUGIN_PATH=$(dirname "$installed")
  run 0 gst-inspect-1.0 qm412src
  has out "$installed"
  run 0 launch qm412src device=127.0.0.1 port="$port" unit=4 num-buffers=25 ! fakesink
fi

if [ -n "$(find /var/log -maxdepth 1 -name 'gst-launch-1.0*' -newer "$work/registry.bin" 2>/dev/null)" ]; then
  fail "a log was written under /var/log"
fi
echo "qm412src end to end: passed"

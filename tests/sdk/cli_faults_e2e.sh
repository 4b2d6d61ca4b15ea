#!/usr/bin/env bash
# The command-line tool where things go wrong, end to end on 127.0.0.1: stopped by SIGINT or
# SIGTERM while recording or monitoring, command lines that must fail before any traffic, a
# device of the wrong model, a taken local port, a search that finds nothing, control characters
# in a device's texts, and the live monitor's JSON under injected audio loss.
# Usage: cli_faults_e2e.sh QM412 QM412_EMU WAV_CHECK CLI_FIXTURE WORK_DIR
set -euo pipefail
qm412_built=$1 emu=$2 wav_check=$3 fixture=$4 work=$5
src=$(cd "$(dirname "$0")/../.." && pwd)

rm -rf "$work"
mkdir -p "$work/bin" "$work/run"
# A copy beside the shipped log settings (logging off), so that nothing reaches the machine's
# log folders.
qm412="$work/bin/qm412"
cp "$qm412_built" "$qm412"
cp "$src/tools/cli/qm412.log_settings.json" "$work/bin/"
cd "$work/run"

# shellcheck source=e2e_lib.sh
source "$src/tests/sdk/e2e_lib.sh"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# start NAME PATTERN COMMAND...: runs COMMAND in the background with stdout in NAME.out and sets
# started to the first match of the sed PATTERN (a port) once it shows. Not in a subshell, so
# that the cleanup knows every process it started.
started=
start() {
  local name=$1 pattern=$2; shift 2
  : >"$name.out"
  "$@" >"$name.out" 2>"$name.err" &
  local pid=$!
  pids+=("$pid")
  started=
  for _ in $(seq 100); do
    started=$(sed -n "s/$pattern/\\1/p" "$name.out" | head -n 1)
    [ -n "$started" ] && return
    kill -0 "$pid" 2>/dev/null || fail "$name did not start: $(cat "$name.err")"
    sleep 0.1
  done
  fail "$name printed no ready line"
}
listening='.*listening on 127\.0\.0\.1:\([0-9]*\).*'

# Bytes of a WAV file's audio as the frames of a stereo float file with the tool's 58-byte header.
frames_of() { echo $(( ($(stat -c %s "$1") - 58) / 8 )); }

start emu "$listening" "$emu" --port 0 --broadcast none --inputs 2
port=$started
dev=(--device 127.0.0.1 --port "$port")

# --- Stopped while recording: the files keep what arrived, with valid headers, the device stops
# streaming, and the exit code says which signal. Job control keeps SIGINT deliverable to a
# background job of this script.
for case in INT:130:text TERM:143:json; do
  IFS=: read -r sig code mode <<<"$case"
  json=()
  [ "$mode" = text ] || json=(--json)
  base=$("$fixture" free-base 2)
  rm -rf "sig-$sig"
  set -m
  "$qm412" record "${dev[@]}" --seconds 60 --rtp-port "$base" --out "sig-$sig" "${json[@]}" >rec.out 2>rec.err &
  rec=$!
  pids+=("$rec")
  set +m
  for _ in $(seq 100); do
    [ -s "sig-$sig/qm412-unit2.wav" ] && [ "$(stat -c %s "sig-$sig/qm412-unit2.wav")" -gt 100000 ] && break
    sleep 0.1
  done
  kill -"$sig" "$rec"
  rc=0
  wait "$rec" || rc=$?
  [ "$rc" = "$code" ] || { cat rec.out rec.err; fail "record stopped by SIG$sig exited $rc, wanted $code"; }
  if [ "$mode" = text ]; then
    has rec.out "Interrupted: kept what was recorded until then"
    has rec.out "unit 1  health: "
  else
    has rec.out '{"ok":false,"cause":"interrupted","sample_rate":48000,"units":[{"unit":1,'
    has rec.out '"health":{"received":'
  fi
  for unit in 1 2; do
    f="sig-$sig/qm412-unit$unit.wav"
    [ "$(frames_of "$f")" -gt 10000 ] || fail "$f holds too little"
    "$wav_check" "$f" 48000 "$(frames_of "$f")" 0.5 0.25
  done
  # The device was told to stop: nothing arrives any more where it streamed to.
  "$fixture" quiet 1000 $((base + 2)) $((base + 4)) || fail "the device still streams after SIG$sig"
done

# --- Command lines that cannot work: exit 2 at once, and not one datagram to the device.
quiet_port=$("$fixture" free-base 1)
"$fixture" quiet 4000 "$quiet_port" >quiet.out &
quiet=$!
pids+=("$quiet")
for args in "info --device localhost" "info --device 300.1.1.1" "record --device 127.1" \
            "rds --device 127.0.0.1 --host example.org" "find --broadcast 255.255.255.256"; do
  # shellcheck disable=SC2086
  run 2 "$qm412" $args --port "$quiet_port" --json
  has err "is no IPv4 address"
  has out '"ok":false,"cause":"usage"'
done
for freq in 80 108.05 200000 87.4 abc 9x.5; do
  run 2 "$qm412" freq --device 127.0.0.1 --port "$quiet_port" "$freq"
  has err "bad frequency $freq"
  has err "within the FM band"
done
run 2 "$qm412" freq --device 127.0.0.1 --port "$quiet_port" 88 - 108000 76
wait "$quiet" || { cat quiet.out; fail "a command line that had to fail sent something"; }

# --- A QM268 where a QM412 was expected: the model named, no other text.
start qm268 "$listening" "$emu" --port 0 --broadcast none --model qm268
qm268=$started
run 1 "$qm412" info --device 127.0.0.1 --port "$qm268" --json
has err "device at 127.0.0.1:$qm268 is a QM268, not a QM412"
has out '"ok":false,"cause":"wrong-model"'
lacks err "no answer"

# --- A local port someone else holds: the control port, and the audio ports.
start hold '.*holding 127\.0\.0\.1:\([0-9]*\).*' "$fixture" hold
held=$started
run 1 "$qm412" info "${dev[@]}" --host-port "$held" --json
has err "local port $held is in use"
has out '"cause":"port-in-use"'
run 1 "$qm412" record "${dev[@]}" --rtp-port $((held - 2)) --seconds 1 --out held
has err "cannot start the audio: a local audio port ($held to $((held + 2))) is in use"
[ -z "$(ls -A held)" ] || fail "a recording that could not start left files: $(ls held)"

# --- A search that finds nothing: the JSON says so, as the exit code does.
run 1 "$qm412" find --broadcast 127.0.0.1 --port "$held" --json
has out '"ok":false'
has out '"devices":[]'
lacks out '"ok":true'
has err "no device answered at 127.0.0.1:$held"

# --- Texts from the device with ESC, BEL and a C1 CSI: replaced on output as text, escaped in
# JSON; never a raw control character on stdout.
start ctrl "$listening" "$fixture" control-texts
ctrl=$started
ctrl_dev=(--device 127.0.0.1 --port "$ctrl")
no_controls() { ! LC_ALL=C grep -q "$(printf '[\x01-\x08\x0b-\x1f\x7f]\\|\xc2[\x80-\x9f]')" "$1" || { cat -v "$1"; fail "$1 carries control characters"; }; }
run 0 "$qm412" rds "${ctrl_dev[@]}"
no_controls out
has out "$(printf 'station "EVIL\xef\xbf\xbd[2J1"')"
run 0 "$qm412" info "${ctrl_dev[@]}"
no_controls out
has out "$(printf 'CTRL\xef\xbf\xbd]0;owned\xef\xbf\xbd-1')"
run 0 "$qm412" rds "${ctrl_dev[@]}" --json
no_controls out
has out '"ps":"EVIL\u001b[2J1"'
has out '"text":"bell\u0007 csi\u009b31m red"'
run 0 "$qm412" find --broadcast 127.0.0.1 --port "$ctrl"
no_controls out
has out "$(printf 'CTRL\xef\xbf\xbd]0;owned\xef\xbf\xbd-1')"
run 0 "$qm412" info "${ctrl_dev[@]}" --json
has out '"unit_id":"CTRL\u001b]0;owned\u0007-1"'

# --- The monitor's JSON over a short run with 5 % of the audio packets lost: one object per
# second, every unit's counters present, losses counted, the station names read.
start lossy "$listening" "$emu" --port 0 --broadcast none --inputs 2 --rtp-loss 0.05 --seed 7
lossy=$started
run 0 "$qm412" monitor --device 127.0.0.1 --port "$lossy" --seconds 3 --json
cp out monitor.json
lines=$("$fixture" json-lines monitor.json)
[ "$lines" = 3 ] || { cat monitor.json; fail "$lines monitor lines in 3 s, wanted 3"; }
last=$(tail -n 1 monitor.json)
for field in '"state":"RtpActive"' '"device":"answering"' '"recovering":false' '"unit":1,"freq_khz":88100' \
             '"unit":2,"freq_khz":94300' '"ps":"EMU 1"' '"ps":"EMU 2"'; do
  grep -qF -- "$field" <<<"$last" || fail "the last monitor line lacks $field: $last"
done
mapfile -t received < <(grep -o '"received":[0-9]*' <<<"$last" | cut -d: -f2)
mapfile -t lost < <(grep -o '"lost":[0-9]*' <<<"$last" | cut -d: -f2)
mapfile -t peaks < <(grep -o '"peak":\[[0-9.]*' <<<"$last" | cut -d[ -f2)
[ "${#received[@]}" = 2 ] && [ "${#lost[@]}" = 2 ] || fail "not two units' health: $last"
for u in 0 1; do
  # 3 s at 250 packets a second, 5 % of them lost: far from 0 either way.
  [ "${received[$u]}" -gt 500 ] || fail "unit $((u + 1)) received ${received[$u]} packets: $last"
  [ "${lost[$u]}" -gt 5 ] || fail "unit $((u + 1)) lost ${lost[$u]} packets of 5 %: $last"
  [ "${lost[$u]}" -lt $(( received[u] / 5 )) ] || fail "unit $((u + 1)) lost ${lost[$u]} packets of 5 %: $last"
  awk -v p="${peaks[$u]}" 'BEGIN { exit !(p > 0.45 && p < 0.55) }' || fail "unit $((u + 1)) peak ${peaks[$u]}"
done

# Ctrl-C ends the monitor cleanly, as it ends a recording.
set -m
"$qm412" monitor --device 127.0.0.1 --port "$lossy" --json >mon.out 2>mon.err &
mon=$!
pids+=("$mon")
set +m
for _ in $(seq 100); do [ -s mon.out ] && break; sleep 0.1; done
kill -INT "$mon"
rc=0
wait "$mon" || rc=$?
[ "$rc" = 130 ] || { cat mon.out mon.err; fail "monitor stopped by SIGINT exited $rc, wanted 130"; }
"$fixture" json-lines mon.out >/dev/null

# --- A device that stops answering for 5 s and comes back: the monitor reports the loss, the
# recovery and the return; a recording waits for it and ends complete. Needs an emulator that
# can pause. (A device counts as lost after two unanswered pings, up to 3 s into the silence:
# the pause leaves it away for at least 2 s, so a line drawn each second shows it.)
if "$emu" --help | grep -q -- '--pause-at'; then
  start paused "$listening" "$emu" --port 0 --broadcast none --inputs 2 --pause-at 1.5 --pause-for 5
  paused=$started
  run 0 "$qm412" monitor --device 127.0.0.1 --port "$paused" --seconds 10 --json
  cp out presence.json
  "$fixture" json-lines presence.json >/dev/null
  grep -q '"device":"not-answering"' presence.json || fail "the monitor never showed the device away: $(cat presence.json)"
  for event in device-lost device-back recovered; do
    grep -qF "{\"event\":\"$event\"" presence.json || fail "the monitor did not report $event: $(cat presence.json)"
  done
  last=$(tail -n 1 presence.json)
  grep -qF '"state":"RtpActive","device":"answering","audio":"flowing"' <<<"$last" \
    || fail "the device is not back in the monitor's last line: $last"

  start paused2 "$listening" "$emu" --port 0 --broadcast none --inputs 2 --pause-at 1 --pause-for 3
  run 0 "$qm412" record --device 127.0.0.1 --port "$started" --seconds 3 --out across-pause
  has err "stopped answering; waiting up to 30 s"
  "$wav_check" across-pause/qm412-unit1.wav 48000 144000 0.5 0.25
else
  echo "skipped: this qm412-emu cannot pause a device (--pause-at)"
fi

leftovers=$(find . -maxdepth 1 -name '*.log' | head -n 3)
[ -z "$leftovers" ] || fail "the tool left its debug log in the current folder: $leftovers"
echo "cli faults end to end: passed"

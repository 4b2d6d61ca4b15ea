#!/usr/bin/env bash
# The command-line tool end to end against qm412-emu on 127.0.0.1: every command, --json output,
# exit codes, the cause-specific failure messages, the stream health after a recording, WAV files
# that an independent reader accepts, and a debug log only where the settings file asks for one.
# Usage: cli_e2e.sh QM412 QM412_EMU WAV_CHECK WORK_DIR
set -euo pipefail
qm412_built=$1 emu=$2 wav_check=$3 work=$4
src=$(cd "$(dirname "$0")/../.." && pwd)

rm -rf "$work"
mkdir -p "$work/rec" "$work/bin" "$work/run"

# shellcheck source=e2e_lib.sh
source "$src/tests/sdk/e2e_lib.sh"

# The library reads its log settings beside the program, so the tool runs from a copy with
# settings of this test's own: nothing reaches the machine's log folders or the build tree.
qm412="$work/bin/qm412"
cp "$qm412_built" "$qm412"
cp "$src/tools/cli/qm412.log_settings.json" "$work/bin/"
shipped_settings=$(cat "$work/bin/qm412.log_settings.json")
cd "$work/run"  # the tool must leave nothing here but what it was asked to write

: >emu.out  # exists before the emulator writes it, for the polling below
"$emu" --port 0 --bind 127.0.0.1 --broadcast 127.255.255.255 --inputs 2 --unit-id CLI-E2E >emu.out 2>emu.err &
emu_pid=$!
trap 'kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' emu.out)
  [ -n "$port" ] && break
  kill -0 "$emu_pid" 2>/dev/null || fail "qm412-emu did not start: $(cat emu.err)"
  sleep 0.1
done
[ -n "$port" ] || fail "qm412-emu printed no ready line"
dev=(--device 127.0.0.1 --port "$port")

# Command line mistakes: exit code 2 and a hint; with --json a JSON answer too.
run 0 "$qm412" --help
has out "Commands:"
has out "monitor"
run 0 "$qm412" record --help
has out "--seconds"
run 2 "$qm412" tune
has err "unknown command tune"
run 2 "$qm412" info
has err "needs --device"
run 2 "$qm412" info --json
has out '{"ok":false,"cause":"usage","error":"info needs --device ADDR"}'
run 2 "$qm412" record "${dev[@]}" --seconds many
has err "bad value for --seconds"
run 2 "$qm412" info "${dev[@]}" --seconds 1
has err "does not apply"

# The version of the library and its build, from the public build constants.
run 0 "$qm412" --version
has out "qm412 1.1.0 (Ostrel QM412 SDK library 1.1.0, built "
run 0 "$qm412" --version --json
has out '{"ok":true,"release":"1.1.0","build":"'

# Discovery through the loopback broadcast.
run 0 "$qm412" find --broadcast 127.255.255.255 --port "$port" --json
has out '{"ok":true,"devices":[{"unit_id":"CLI-E2E","address":"127.0.0.1","port":'"$port"
has out '"inputs":2'

run 0 "$qm412" info "${dev[@]}" --json
has out '"ok":true,"unit_id":"CLI-E2E"'
has out '"sample_rate":48000,"cycle_samples":192'
run 0 "$qm412" info "${dev[@]}"
has out "Tuner units  2"

# Tune unit 1 in MHz (rounded to the 50 kHz step), leave unit 2, read back.
run 0 "$qm412" freq "${dev[@]}" 96.32 -
has out "unit 1  96.300 MHz"
has out "unit 2  94.300 MHz"
run 0 "$qm412" freq "${dev[@]}" --json
has out '"freqs_khz":[96300,94300]'
run 2 "$qm412" freq "${dev[@]}" 96,3
has err "bad frequency 96,3"
run 1 "$qm412" freq "${dev[@]}" 90000 90000 90000
has err "has 2 tuner units"

run 0 "$qm412" quality "${dev[@]}" --json
has out '{"unit":1,"rssi":40,"snr":30,"multipath":5,"pilot":1,"valid":1}'

# RDS arrives as UTF-8 ("Grüße" and Cyrillic in the emulator's radio text).
run 0 "$qm412" rds "${dev[@]}" --json
has out '"ps":"EMU 2"'
has out "$(printf 'Gr\xc3\xbc\xc3\x9fe \xc2\xb7 \xd0\x9f')"

# Half a second of both units as float into a folder that does not exist yet, and unit 2 alone
# as 24-bit PCM. Each file starts with received audio (the reader checks the level from the
# first sample on), and the summary ends with each unit's stream health.
run 0 "$qm412" record "${dev[@]}" --seconds 0.5 --out rec/new/deeper --json
has out '"ok":true,"sample_rate":48000'
has out '"health":{"received":'
has out '"leading_silent_cycles":'
"$wav_check" rec/new/deeper/qm412-unit1.wav 48000 24000 0.5 0.25 192
"$wav_check" rec/new/deeper/qm412-unit2.wav 48000 24000 0.5 0.25 192
run 0 "$qm412" record "${dev[@]}" --seconds 0.5 --out rec --prefix pcm --format pcm24 --units 2
has out "unit 2  rec/pcm-unit2.wav  0.50 s  peak L -6.0 dBFS R -12.0 dBFS"
has out "unit 2  health: "
has out " lost, "
has out " late, "
has out " refused, "
has out " silent cycles"
"$wav_check" rec/pcm-unit2.wav 48000 24000 0.5 0.25 192
[ ! -e rec/pcm-unit1.wav ] || fail "unit 1 was recorded without being asked for"
: >a-file
run 1 "$qm412" record "${dev[@]}" --seconds 0.5 --out a-file/sub
has err "cannot create the folder a-file/sub"

# Nothing listens on the discard port: one message for the cause, and the library's own words.
run 1 "$qm412" info --device 127.0.0.1 --port 9 --json
has err "no answer from 127.0.0.1:9"
has out '"ok":false,"cause":"no-answer","error":"no answer from 127.0.0.1:9'

# The shipped settings keep the log off: no log files here, the settings file left as it was.
leftovers=$(find . -maxdepth 1 \( -name '*.log' -o -name '*.logs' \) | head -n 3)
[ -z "$leftovers" ] || fail "the tool left its debug log in the current folder: $leftovers"
[ "$(cat "$work/bin/qm412.log_settings.json")" = "$shipped_settings" ] || fail "the settings file was rewritten"

# A settings file that asks for a log gets one, where it says.
printf '{"LogFolderPath":"%s/","WriteToDisk":true}' "$work" >"$work/bin/qm412.log_settings.json"
run 0 "$qm412" info "${dev[@]}"
logfile=$(find "$work/qm412.logs" -maxdepth 1 -name 'qm412-*.log' | head -n 1)
[ -n "$logfile" ] || fail "no debug log in the folder the settings file names"
has "$logfile" "<<< BEGIN LOG >>>"
leftovers=$(find . -maxdepth 1 -name '*.log' | head -n 3)
[ -z "$leftovers" ] || fail "the tool left its debug log in the current folder: $leftovers"

echo "cli end to end: passed"

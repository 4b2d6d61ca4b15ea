# Shared by the tool's end-to-end scripts (sourced): a failure with its reason, a command with
# the exit code it must give, and what a file must or must not say.

fail() { echo "FAIL: $*" >&2; exit 1; }

# run WANTED_EXIT_CODE COMMAND...: stdout to out, stderr to err
run() {
  local want=$1; shift
  local rc=0
  "$@" >out 2>err || rc=$?
  if [ "$rc" != "$want" ]; then
    echo "--- stdout"; cat out; echo "--- stderr"; cat err
    fail "$* exited $rc, wanted $want"
  fi
}
has() { grep -qF -- "$2" "$1" || { echo "--- $1"; cat "$1"; fail "$1 lacks: $2"; }; }
lacks() { ! grep -qF -- "$2" "$1" || { echo "--- $1"; cat "$1"; fail "$1 has: $2"; }; }

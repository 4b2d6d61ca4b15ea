# Shared by the project's scripts: installs missing Debian packages, non-interactively.
# Usage: ensure_packages pkg...
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q </dev/null
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

# The packages every build of the SDK and its tests needs.
BUILD_PACKAGES=(cmake ninja-build g++ make libgtest-dev libgmock-dev)

# What the test suites need beyond the build: a real RTP sender for the interoperability test,
# pkg-config for the installed-package test, pybind11, NumPy and pytest for the Python module.
TEST_PACKAGES=(gstreamer1.0-tools gstreamer1.0-plugins-good pkg-config
               pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-dev)

# The GStreamer element qm412src: built against the development packages, tested with the tools
# and the base and good plugin sets (wavenc, opusenc, oggmux, appsink).
GSTREAMER_PACKAGES=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-tools)

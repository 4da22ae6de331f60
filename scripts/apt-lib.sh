# Sourced by the install scripts: Debian packages installed only when missing.

# Prints the packages of the arguments that are not installed, one per line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# require_root WHO PACKAGES...: fails with a message unless running as root.
require_root() {
  local who="$1"
  shift
  if [ "$(id -u)" -ne 0 ]; then
    echo "$who: missing packages $*; run as root" >&2
    exit 1
  fi
}

# apt_install WHO PACKAGES...: installs those of the packages that are missing; no apt
# call at all when none is.
apt_install() {
  local who="$1"
  shift
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  require_root "$who" "${missing[@]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

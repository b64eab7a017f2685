# Shared by scripts/demo and scripts/test: installs the Debian packages a command needs.
# Usage: zr_install_deps build|demo|test|run (run: what the built module alone needs)
zr_install_deps() {
    local pkgs=(cmake make g++ pkg-config libssl-dev)
    [ "$1" = run ] && pkgs=(libssl3)
    case "$1" in
        demo | test)
            pkgs+=(ffmpeg python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-tools
                gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
                gstreamer1.0-plugins-ugly gstreamer1.0-libav
                gstreamer1.0-x)
            ;;
    esac
    if [ "$1" = test ]; then
        pkgs+=(libgtest-dev googletest clang libclang-rt-14-dev iproute2 util-linux iperf3
            rtsp-server-perl vlc-bin vlc-plugin-base)
    fi
    local missing=()
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
}

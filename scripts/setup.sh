# Shared set-up for the project's scripts: installs the Debian packages the
# build needs when they are missing (as root directly, otherwise via sudo).
# Source it, then call oxel_install_packages PACKAGE...

oxel_install_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Packages of a plain build of the library and the oxel tool (libpng and
# libjpeg-turbo read and write its picture formats).
OXEL_BUILD_PACKAGES=(cmake make g++ binutils pkg-config libaom-dev libdav1d-dev libyuv-dev libpng-dev libjpeg62-turbo-dev)
# Packages of the test suite, the benchmarks and the fuzzers; python3-dev
# builds the Python package, whose tests run under pytest with Pillow, and
# python3-distributed gives oxel.batch's tests a Dask scheduler and workers;
# firefox-esr renders the example web page in the browser test.
# libgdk-pixbuf-2.0-dev builds the optional gdk-pixbuf loader, whose tests
# drive it through python3-gi (GdkPixbuf, and GTK 3 in a window under
# Xvfb, whose xvfb-run needs xauth) and gdk-pixbuf-thumbnailer
# (libgdk-pixbuf2.0-bin).
OXEL_TEST_PACKAGES=(libgtest-dev libbenchmark-dev clang libclang-rt-dev libheif-examples libheif-dev ffmpeg
                    python3-dev python3-pil python3-pytest python3-distributed firefox-esr
                    libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin python3-gi gir1.2-gdkpixbuf-2.0 gir1.2-gtk-3.0 xvfb xauth)

oxel_jobs() {
  nproc 2>/dev/null || echo 2
}

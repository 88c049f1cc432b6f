#!/usr/bin/env bash
# What `cmake --install` and the Debian package hold, and lintian's verdict on the package.
#   package-test.sh install BUILD_DIR EXPECTED_FILES
#   package-test.sh deb BUILD_DIR EXPECTED_FILES
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
expected=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $mode in
  install)
    DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
    (cd "$work/stage" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort) >"$work/files"
    ;;
  deb)
    (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
    debs=("$work"/*.deb)
    [[ ${#debs[@]} -eq 1 ]] || { echo "want one package, got: ${debs[*]}"; exit 1; }
    deb=${debs[0]}
    dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\.||' | LC_ALL=C sort >"$work/files"
    # Dependencies come from the binaries; the fonts of the window's design are recommended.
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $depends == *libqt6widgets6* ]] || { echo "Depends lacks Qt Widgets: $depends"; exit 1; }
    recommends=$(dpkg-deb -f "$deb" Recommends)
    [[ $recommends == "fonts-arphic-uming, fonts-noto-cjk" ]] ||
      { echo "Recommends: $recommends"; exit 1; }
    lintian --fail-on error --no-tag-display-limit "$deb"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
diff -u "$expected" "$work/files"

#!/bin/sh
# Installs the build into a fresh prefix and runs the example against the installed plugin:
# Qt loads it from <prefix>/<plugin dir>/canbus through QT_PLUGIN_PATH, and the plugin finds
# the installed library through its own run path, with no library path set.
#   install_test.sh CMAKE BUILD_DIR WORK_DIR PLUGIN_DIR LIBDIR EXAMPLE
set -eu
cmake=$1 build=$2 work=$3 plugindir=$4 libdir=$5 example=$6
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
plugin=$prefix/$plugindir/canbus/libzorvikcan.so
[ -f "$plugin" ] || fail "the install has no $plugindir/canbus/libzorvikcan.so"

resolved=$(env -u LD_LIBRARY_PATH ldd "$plugin" | sed -n 's/^[[:space:]]*libzorvik\.so\.[0-9]* => \([^ ]*\).*/\1/p')
[ -n "$resolved" ] || fail "the installed plugin does not find libzorvik: $(ldd "$plugin")"
expected=$prefix/$libdir/$(basename "$resolved")
[ "$(realpath "$resolved")" = "$(realpath "$expected")" ] ||
  fail "the installed plugin resolves $resolved, not the installed $expected"

out=$(env -u LD_LIBRARY_PATH QT_PLUGIN_PATH="$prefix/$plugindir" QT_DEBUG_PLUGINS=1 "$example" 2>&1) ||
  { echo "$out"; fail "the example failed with the installed plugin"; }
echo "$out" | grep -F "$plugin" >/dev/null || { echo "$out"; fail "Qt did not load $plugin"; }
echo "$out" | grep -E "received: +123 +\[8\] +11 22 33 44 55 66 77 88" >/dev/null ||
  { echo "$out"; fail "no echo of the example's frame"; }
echo "installed plugin loaded from $plugin, library $resolved"

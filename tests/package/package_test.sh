#!/bin/sh
# Installs the build tree into a fresh prefix and uses the package from outside, as a host
# project would: the project in outside/ built once through find_package(zorvik CONFIG) and its
# two sources once more with nothing but `pkg-config --cflags --libs zorvik`; the four programs
# then run a round trip on the virtual adapter against the installed library.
#
# Arguments are NAME=VALUE settings written by tests/package/CMakeLists.txt. Exits 77 (skipped,
# with the reason on stdout) where the installed package cannot be used by a program here.
set -eu

for setting in "$@"; do
  case "$setting" in
    *=*) eval "arg_${setting%%=*}=\${setting#*=}" ;;
    *) echo "package_test: unknown argument $setting" >&2; exit 2 ;;
  esac
done
build=$arg_BUILD_DIR
work=$arg_WORK_DIR
outside=$arg_OUTSIDE_DIR
cmake=$arg_CMAKE
config=${arg_CONFIG:-}
libdir=$arg_LIBDIR
version=$arg_VERSION
cc=$arg_CC
cxx=$arg_CXX
sanitize=${arg_SANITIZE:-}

skip() { echo "package_test: SKIPPED: $*"; exit 77; }
fail() { echo "package_test: FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "${arg_CROSSCOMPILING:-OFF}" = OFF ] ||
  skip "cross-compiled build: its package holds programs and libraries for another system, which no host program here can link and run"
pkgconfig=${arg_PKG_CONFIG:-}
[ -n "$pkgconfig" ] || skip "pkg-config was not found when the build was configured"
[ -x "$pkgconfig" ] || skip "pkg-config ($pkgconfig, found when the build was configured) is gone"

flags=""
if [ -n "$sanitize" ]; then
  # The installed library is instrumented: its host must bring the sanitizer runtime.
  flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
fi

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

step "install $build into $prefix"
unset DESTDIR
if [ -n "$config" ]; then
  "$cmake" --install "$build" --prefix "$prefix" --config "$config" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install"; }
else
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install"; }
fi
for f in include/zorvik.h "$libdir/libzorvik.so.$version" "$libdir/cmake/zorvik/zorvikConfig.cmake" \
         "$libdir/cmake/zorvik/zorvikConfigVersion.cmake" "$libdir/cmake/zorvik/zorvikTargets.cmake" \
         "$libdir/pkgconfig/zorvik.pc"; do
  [ -f "$prefix/$f" ] || fail "the install has no $f"
done
major=${version%%.*}
[ "$(readlink "$prefix/$libdir/libzorvik.so.$major")" = "libzorvik.so.$version" ] ||
  fail "$libdir/libzorvik.so.$major does not link to libzorvik.so.$version"
[ "$(readlink "$prefix/$libdir/libzorvik.so")" = "libzorvik.so.$major" ] ||
  fail "$libdir/libzorvik.so does not link to libzorvik.so.$major"
if [ "${arg_TOOL:-OFF}" = ON ]; then
  # The installed tool finds the installed library by itself (no library path given).
  [ -x "$prefix/bin/zorvik" ] || fail "the install has no bin/zorvik"
  tool_version=$(env -u LD_LIBRARY_PATH "$prefix/bin/zorvik" --version 2>&1) ||
    fail "the installed tool did not run: $tool_version"
  case "$tool_version" in *"$version"*) ;; *) fail "bin/zorvik --version printed '$tool_version'" ;; esac
fi

step "outside project through find_package(zorvik CONFIG)"
"$cmake" -S "$outside" -B "$work/cmake" -G "$arg_GENERATOR" ${arg_MAKE_PROGRAM:+"-DCMAKE_MAKE_PROGRAM=$arg_MAKE_PROGRAM"} \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_PREFIX_PATH="$prefix" -DZORVIK_EXPECTED_PREFIX="$prefix" -DZORVIK_EXPECTED_VERSION="$version" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake-configure.log" 2>&1 ||
  { cat "$work/cmake-configure.log" >&2; fail "configuring the outside project"; }
"$cmake" --build "$work/cmake" --config Debug >"$work/cmake-build.log" 2>&1 ||
  { cat "$work/cmake-build.log" >&2; fail "building the outside project"; }

step "outside sources through pkg-config"
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
pc_version=$("$pkgconfig" --modversion zorvik) || fail "pkg-config does not find zorvik in $PKG_CONFIG_PATH"
[ "$pc_version" = "$version" ] || fail "pkg-config reports version $pc_version, the build is $version"
pc_flags=$("$pkgconfig" --cflags --libs zorvik) || fail "pkg-config --cflags --libs zorvik"
echo "pkg-config --cflags --libs zorvik: $pc_flags"
mkdir -p "$work/pc"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c11 $flags -o "$work/pc/host_c" "$outside/host.c" $pc_flags || fail "cc with pkg-config's flags"
# shellcheck disable=SC2086
"$cxx" -std=c++17 $flags -o "$work/pc/host_cxx" "$outside/host.cpp" $pc_flags || fail "c++ with pkg-config's flags"

step "run against the installed library"
ZORVIK_SIMULATOR=echo=1
export ZORVIK_SIMULATOR
LD_LIBRARY_PATH=$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
installed=$(cd "$prefix/$libdir" && pwd -P)/libzorvik.so.$major
for program in "$work/cmake/host_c" "$work/cmake/host_cxx" "$work/pc/host_c" "$work/pc/host_cxx"; do
  # The program must load the library of the prefix, never the build tree's or another one.
  loaded=$(ldd "$program" | sed -n 's/^[[:space:]]*libzorvik\.so\.[0-9]* => \([^ ]*\) .*/\1/p')
  [ -n "$loaded" ] || fail "$program does not load libzorvik"
  [ "$(realpath "$loaded")" = "$(realpath "$installed")" ] || fail "$program loads $loaded, not $installed"
  "$program" || fail "$program exited with status $?"
done
echo "package_test: passed"

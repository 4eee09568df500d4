#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a C and a C++
# consumer against it, through find_package(mavrek) and through pkg-config.
#
# install_test.sh MODE BUILD PREFIX CMAKE GENERATOR CC CXX flags=FLAGS LIBDIR CONSUMER HAVE_TOOL MANDIR
# MODE: install | cmake | pkgconfig | clean.  FLAGS go to every compile and
# link of the consumers (the sanitizers of a sanitizer build).
set -euo pipefail
mode=$1 build=$2 prefix=$3 cmake=$4 generator=$5 cc=$6 cxx=$7 flags=${8#flags=} libdir=$9
consumer=${10} have_tool=${11} mandir=${12}
work=$prefix.work

fail() { echo "install test: $*" >&2; exit 1; }

case $mode in
install)
  rm -rf "$prefix" "$work"
  "$cmake" --install "$build" --prefix "$prefix"
  for f in include/mavrek.h include/mavrek.hpp "$libdir/libmavrek.so" "$libdir/libmavrek.so.0" \
           "$libdir/cmake/mavrek/mavrekConfig.cmake" "$libdir/cmake/mavrek/mavrekConfigVersion.cmake" \
           "$libdir/cmake/mavrek/mavrekTargets.cmake" "$libdir/pkgconfig/mavrek.pc"; do
    [ -e "$prefix/$f" ] || fail "$f was not installed"
  done
  if [ "$have_tool" = 1 ]; then
    tool=$prefix/bin/mavrek
    [ -x "$tool" ] || fail "bin/mavrek was not installed"
    [ -f "$prefix/$mandir/man1/mavrek.1" ] || fail "$mandir/man1/mavrek.1 was not installed"
    mkdir -p "$work"
    "$tool" create --size 64K "$work/tool.db" >/dev/null
    "$tool" check "$work/tool.db" | grep -q 'heap sound' || fail "the installed tool does not check a new database"
    rm -f "$work/tool.db"
  fi
  echo "installed into $prefix"
  ;;
cmake)
  out=$work/cmake
  rm -rf "$out"
  "$cmake" -S "$consumer" -B "$out" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
  "$cmake" --build "$out"
  # The consumers must use the installed library, not the build tree's.
  for exe in consumer_c consumer_cpp; do
    ldd "$out/$exe" | grep -q "$prefix/$libdir/libmavrek.so" || fail "$exe does not load the installed library"
  done
  "$out/consumer_c"
  "$out/consumer_cpp" "$out/cpp.db"
  ;;
pkgconfig)
  command -v pkg-config >/dev/null || { echo "pkg-config is not installed: skipped"; exit 77; }
  out=$work/pkgconfig
  rm -rf "$out" && mkdir -p "$out"
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  pkg-config --exists mavrek || fail "pkg-config does not find mavrek"
  [ "$(pkg-config --variable=libdir mavrek)" -ef "$prefix/$libdir" ] || fail "mavrek.pc names another libdir"
  lib=$(pkg-config --variable=libdir mavrek)
  # shellcheck disable=SC2046,SC2086
  "$cc" $flags $(pkg-config --cflags mavrek) -o "$out/consumer_c" "$consumer/consumer.c" \
    $(pkg-config --libs mavrek) -Wl,-rpath,"$lib"
  # shellcheck disable=SC2046,SC2086
  "$cxx" $flags -std=c++20 $(pkg-config --cflags mavrek) -o "$out/consumer_cpp" "$consumer/consumer.cpp" \
    $(pkg-config --libs mavrek) -Wl,-rpath,"$lib"
  "$out/consumer_c"
  "$out/consumer_cpp" "$out/cpp.db"
  ;;
clean)
  rm -rf "$prefix" "$work"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac

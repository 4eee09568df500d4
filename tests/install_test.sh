#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a C and a C++
# consumer and the examples against it, through find_package(mavrek) and
# through pkg-config.  The prefix is not one the dynamic loader searches:
# programs installed without an rpath load the library only with
# LD_LIBRARY_PATH, and programs linked with an rpath of their own load it
# without.
#
# The tool mode builds the mavrek tool's own sources (TOOL_SOURCES) as a
# project of their own against the installed tree, to show that the tool
# needs nothing of the library but what is installed.
#
# install_test.sh MODE BUILD PREFIX CMAKE GENERATOR CC CXX flags=FLAGS LIBDIR CONSUMER EXAMPLES HAVE_TOOL
#                 pkg-config=PKG_CONFIG MANDIR TOOL_SOURCES
# MODE: install | cmake | pkgconfig | tool | clean.  FLAGS go to every
# compile and link of the consumers (the sanitizers of a sanitizer build).
# PKG_CONFIG is the pkg-config program, empty when there is none (the
# pkgconfig mode then skips, status 77); without the tool (HAVE_TOOL 0) the
# tool mode skips.
set -euo pipefail
mode=$1 build=$2 prefix=$3 cmake=$4 generator=$5 cc=$6 cxx=$7 flags=${8#flags=} libdir=$9
consumer=${10} examples=${11} have_tool=${12} pkg_config=${13#pkg-config=} mandir=${14} tool_sources=${15}
work=$prefix.work
lib=$prefix/$libdir
# Only what each case sets may point the loader at the prefix.
unset LD_LIBRARY_PATH

fail() { echo "install test: $*" >&2; exit 1; }

# The libmavrek.so.0 that EXE loads, as ldd finds it ("not" when it finds none).
loaded_lib() { ldd "$1" | awk '$1 == "libmavrek.so.0" { print $3 }'; }

# EXE loads the installed library, with the environment given after it.
check_loads_installed() {
  local exe=$1
  shift
  [ "$(env "$@" ldd "$exe" | awk '$1 == "libmavrek.so.0" { print $3 }')" -ef "$lib/libmavrek.so.0" ] ||
    fail "$exe does not load $lib/libmavrek.so.0 (with ${*:-no environment})"
}

# EXE, linked without an rpath, does not find the installed library alone.
check_needs_help() {
  [ "$(loaded_lib "$1")" -ef "$lib/libmavrek.so.0" ] && fail "$1 finds the installed library without help"
  return 0
}

# The demo (three records, a second process adds a fourth) and the phone book
# (an entry written by one process, read by the next) from DIR, with the
# environment given after it.
run_examples() {
  local dir=$1 out
  shift
  out=$(cd "$work" && env "$@" "$dir/mavrek_demo") || fail "$dir/mavrek_demo failed: $out"
  grep -q 'record 4 at .*"added by the other process"' <<<"$out" || fail "$dir/mavrek_demo printed: $out"
  rm -f "$work/book.mvk"
  env "$@" "$dir/mavrek_phonebook" "$work/book.mvk" add ada 555-0101 || fail "$dir/mavrek_phonebook add failed"
  out=$(env "$@" "$dir/mavrek_phonebook" "$work/book.mvk" get ada) || fail "$dir/mavrek_phonebook get failed"
  [ "$out" = 555-0101 ] || fail "$dir/mavrek_phonebook get printed: $out"
  rm -f "$work/book.mvk"
}

case $mode in
install)
  rm -rf "$prefix" "$work"
  "$cmake" --install "$build" --prefix "$prefix"
  for f in include/mavrek.h include/mavrek.hpp include/mavrek_inspect.h "$libdir/libmavrek.so" "$libdir/libmavrek.so.0" \
           "$libdir/cmake/mavrek/mavrekConfig.cmake" "$libdir/cmake/mavrek/mavrekConfigVersion.cmake" \
           "$libdir/cmake/mavrek/mavrekTargets.cmake" "$libdir/pkgconfig/mavrek.pc" share/doc/mavrek/LICENSE; do
    [ -e "$prefix/$f" ] || fail "$f was not installed"
  done
  if [ "$have_tool" = 1 ]; then
    tool=$prefix/bin/mavrek
    [ -x "$tool" ] || fail "bin/mavrek was not installed"
    [ -f "$prefix/$mandir/man1/mavrek.1" ] || fail "$mandir/man1/mavrek.1 was not installed"
    # Every file the page's SEE ALSO names is installed.
    named=$(sed -n '/^\.SH SEE ALSO/,$p' "$prefix/$mandir/man1/mavrek.1" |
            grep -oE '(share|include)/[A-Za-z0-9_./-]*[A-Za-z0-9_]' || true)
    [ -n "$named" ] || fail "the manual page's SEE ALSO names no installed file"
    for f in $named; do
      [ -e "$prefix/$f" ] || fail "the manual page names $f, which is not installed"
    done
    mkdir -p "$work"
    "$tool" create --size 64K "$work/tool.db" >/dev/null
    "$tool" check "$work/tool.db" | grep -q 'heap sound' || fail "the installed tool does not check a new database"
    rm -f "$work/tool.db"
  fi
  echo "installed into $prefix"
  ;;
cmake)
  out=$work/cmake
  rm -rf "$out" && mkdir -p "$out"
  configure() {
    "$cmake" -S "$1" -B "$2" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" "${@:3}"
    "$cmake" --build "$2"
  }
  # The consumers, run from their build tree, whose rpath CMake points at
  # the installed library.
  configure "$consumer" "$out/consumers"
  for exe in consumer_c consumer_cpp; do
    check_loads_installed "$out/consumers/$exe"
  done
  "$out/consumers/consumer_c"
  "$out/consumers/consumer_cpp" "$out/cpp.db"

  # The examples as a project of their own, installed into a prefix of
  # their own: without an rpath they need LD_LIBRARY_PATH ...
  configure "$examples" "$out/examples" -DCMAKE_INSTALL_PREFIX="$out/apps"
  "$cmake" --install "$out/examples"
  for exe in mavrek_demo mavrek_phonebook; do
    check_needs_help "$out/apps/bin/$exe"
    check_loads_installed "$out/apps/bin/$exe" LD_LIBRARY_PATH="$lib"
  done
  run_examples "$out/apps/bin" LD_LIBRARY_PATH="$lib"
  # ... with CMAKE_INSTALL_RPATH naming the library's directory they do not.
  configure "$examples" "$out/examples-rpath" -DCMAKE_INSTALL_PREFIX="$out/apps-rpath" \
    -DCMAKE_INSTALL_RPATH="$lib"
  "$cmake" --install "$out/examples-rpath"
  for exe in mavrek_demo mavrek_phonebook; do
    check_loads_installed "$out/apps-rpath/bin/$exe"
  done
  run_examples "$out/apps-rpath/bin"
  ;;
pkgconfig)
  [ -n "$pkg_config" ] || { echo "pkg-config is not installed: skipped"; exit 77; }
  out=$work/pkgconfig
  rm -rf "$out" && mkdir -p "$out"
  export PKG_CONFIG_PATH=$lib/pkgconfig
  "$pkg_config" --exists mavrek || fail "pkg-config does not find mavrek"
  grep -qx 'License: MIT' "$lib/pkgconfig/mavrek.pc" || fail "mavrek.pc names no licence"
  pc_libdir=$("$pkg_config" --variable=libdir mavrek)
  [ "$pc_libdir" -ef "$lib" ] || fail "mavrek.pc names another libdir: $pc_libdir"
  cflags=$("$pkg_config" --cflags mavrek)
  libs=$("$pkg_config" --libs mavrek)
  # build C|C++ SOURCE EXE [LINK FLAGS...]; C++ at the standard mavrek.hpp asks for.
  build_one() {
    local lang=$1 src=$2 exe=$3
    shift 3
    # shellcheck disable=SC2086
    if [ "$lang" = C ]; then
      "$cc" $flags $cflags -o "$exe" "$src" $libs "$@"
    else
      "$cxx" $flags -std=c++17 $cflags -o "$exe" "$src" $libs "$@"
    fi
  }
  # Linked with -Wl,-rpath from the libdir pkg-config gives: they run alone.
  mkdir -p "$out/rpath" "$out/plain"
  build_one C "$consumer/consumer.c" "$out/rpath/consumer_c" -Wl,-rpath,"$pc_libdir"
  build_one C++ "$consumer/consumer.cpp" "$out/rpath/consumer_cpp" -Wl,-rpath,"$pc_libdir"
  build_one C "$examples/demo.c" "$out/rpath/mavrek_demo" -Wl,-rpath,"$pc_libdir"
  build_one C++ "$examples/phonebook.cpp" "$out/rpath/mavrek_phonebook" -Wl,-rpath,"$pc_libdir"
  for exe in consumer_c consumer_cpp mavrek_demo mavrek_phonebook; do
    check_loads_installed "$out/rpath/$exe"
  done
  "$out/rpath/consumer_c"
  "$out/rpath/consumer_cpp" "$out/cpp.db"
  run_examples "$out/rpath"
  # Linked without: they need LD_LIBRARY_PATH.
  build_one C "$examples/demo.c" "$out/plain/mavrek_demo"
  build_one C++ "$examples/phonebook.cpp" "$out/plain/mavrek_phonebook"
  for exe in mavrek_demo mavrek_phonebook; do
    check_needs_help "$out/plain/$exe"
    check_loads_installed "$out/plain/$exe" LD_LIBRARY_PATH="$pc_libdir"
  done
  run_examples "$out/plain" LD_LIBRARY_PATH="$pc_libdir"
  ;;
tool)
  [ "$have_tool" = 1 ] || { echo "the mavrek tool is not built here: skipped"; exit 77; }
  out=$work/tool
  rm -rf "$out" && mkdir -p "$out"
  "$cmake" -S "$tool_sources" -B "$out/build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DMAVREK_REQUIRE_ALL=ON
  "$cmake" --build "$out/build"
  exe=$out/build/mavrek
  check_loads_installed "$exe"
  "$exe" create --size 64K "$out/fresh.db" >/dev/null || fail "the tool built against the installed tree cannot create a database"
  "$exe" check "$out/fresh.db" | grep -q 'heap sound' || fail "the tool built against the installed tree does not check a new database"
  rm -f "$out/fresh.db"
  ;;
clean)
  rm -rf "$prefix" "$work"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac

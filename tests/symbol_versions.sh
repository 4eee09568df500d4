#!/bin/bash
# Every name the shared library exports carries the symbol version MAVREK_0,
# and every name of the version script is exported: a program linked
# against it binds each call to this library's definition by version.
#   symbol_versions.sh LIBRARY VERSION_SCRIPT
set -u
lib=$1
script=$2
fail=0
# Defined dynamic symbols, as "VERSION NAME": objdump -T shows the version
# ("Base" for none) before the name; the version's own entry is absolute.
defined() {
    objdump -T "$lib" | awk '/^[0-9a-f]+ / && !/\*UND\*/ && !/\*ABS\*/ { print $(NF-1), $NF }'
}
while read -r version name; do
    if [ "$version" != "MAVREK_0" ]; then
        echo "exported without the version MAVREK_0: $name ($version)"
        fail=1
    fi
done < <(defined)
exported=$(defined | awk '{ print $2 }' | sort)
listed=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$script" | sort)
if [ "$exported" != "$listed" ]; then
    echo "the version script and the exports differ:"
    diff <(echo "$listed") <(echo "$exported")
    fail=1
fi
[ -n "$exported" ] || { echo "nothing exported"; fail=1; }
exit $fail

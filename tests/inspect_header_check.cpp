// mavrek_inspect.h compiled, not run: alone, warning-free at C++17 (the
// oldest standard it supports), and refused from C with its message.
#include "mavrek_inspect.h"

int main() {
    mavrek::heap::read_bounds b{};
    return b.readable(b.lo, 0) && mavrek::heap::judge_segment(0, 0, 0, 0, 0) == mavrek::heap::segment_fault::none;
}

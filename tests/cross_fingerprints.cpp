// Prints "TYPE 0xFINGERPRINT" for every type of cross_types.h, as the
// compiler that builds this program computes them.
#include <cstdio>

#include "cross_types.h"

int main() {
#define MAVREK_PRINT_FINGERPRINT(T) \
    std::printf("%s 0x%016llx\n", #T, static_cast<unsigned long long>(mavrek::type_fingerprint<T>));
    MAVREK_CROSS_TYPES(MAVREK_PRINT_FINGERPRINT)
    return 0;
}

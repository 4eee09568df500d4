// The heap against a model of its live blocks: a long random sequence of
// malloc, free and realloc on a file-backed database, closed and reopened
// midway.  MAVREK_TEST_SEED and MAVREK_HEAP_OPS replay another run; the
// soak program (tests/soak/heap_soak.cpp, scripts/soak) runs long ones.
#include <cstdio>
#include <cstdlib>

#include "heap_model.h"
#include "support.h"

namespace mavrek::test {
namespace {

uint64_t from_env(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::strtoull(v, nullptr, 0) : fallback;
}

class HeapModel : public db_test, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(HeapModel, RandomOperationsKeepEveryBlockAndTheHeapSound) {
    model_config c;
    c.seed = from_env("MAVREK_TEST_SEED", GetParam());
    c.ops = from_env("MAVREK_HEAP_OPS", 12000);
    c.path = db_path();
    std::printf("heap model: seed %llu, %llu operations (replay: heap_soak %llu %llu)\n",
                static_cast<unsigned long long>(c.seed), static_cast<unsigned long long>(c.ops),
                static_cast<unsigned long long>(c.seed), static_cast<unsigned long long>(c.ops));
    const model_report r = heap_model(c).run();
    ASSERT_TRUE(r.ok) << r.failure << " (seed " << c.seed << ")";
    // The run reached every path that changes the region.
    EXPECT_GT(r.growths, 0u);
    EXPECT_GT(r.trims, 0u);
    EXPECT_GT(r.page_releases, 0u);
    EXPECT_GT(r.moved, 0u);
    EXPECT_GT(r.in_place, 0u);
    EXPECT_GT(r.checks, c.ops / 300);
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Seeds, HeapModel, ::testing::Values(1, 0x5eed, 20261222));

}  // namespace
}  // namespace mavrek::test

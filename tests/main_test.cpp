// The run module's named entry points, called directly: the usage text,
// which the run itself never prints, and the size rule for what no disk
// reports but a caller could pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

void syntaxMessage();
int64_t CylinderBoundry(int32_t nHeads, int32_t nSectorsPerTrack, int32_t nCylinders,
                        int32_t nPartitionMegaByteSize);

namespace {

TEST(Usage, ThreeLinesWithTheProjectVersion) {
    testing::internal::CaptureStdout();
    syntaxMessage();
    fflush(stdout);
    EXPECT_EQ("dravelin version " EXPECTED_VERSION
              " \n"
              " used to fdisk /dev/qvsd and create /dev/qvsd1 a Dos partiton \n"
              "\t\tdravelin -o 6        \n",
              testing::internal::GetCapturedStdout());
}

TEST(CylinderBoundry, HeadCountsNoDiskReports) {
    const struct {
        int32_t nHeads;
        int64_t nBlocks;
    } cases[] = {
        // No cylinder to round to: the 100 MB fallback, not a division by zero.
        {-1, 204800},
        {INT32_MIN, 204800},
        // One cylinder of 63 * 2^31 sectors, counted without overflow.
        {INT32_MAX, 135291469824},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.nBlocks, CylinderBoundry(c.nHeads, 63, 1000, 2000)) << c.nHeads;
    }
}

}  // namespace

/*
 * The platform layer's Windows types in this machine's byte order: a LARGE_INTEGER's halves are
 * the low and high words of its QuadPart, read or written either way (on big-endian s390x too).
 */
#include <windows.h>

#include <gtest/gtest.h>

TEST(WindowsTypes, LargeIntegerHalvesAreTheLowAndHighWordsOfQuadPart)
{
    struct Row {
        LONGLONG quad;
        DWORD low;
        LONG high;
    };
    const Row rows[] = {
        {0x0000000100000002LL, 2u, 1},
        {-1LL, 0xFFFFFFFFu, -1},
        {0x7FFFFFFF80000000LL, 0x80000000u, 0x7FFFFFFF},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.quad);
        LARGE_INTEGER read;
        read.QuadPart = row.quad;
        EXPECT_EQ(row.low, read.u.LowPart);
        EXPECT_EQ(row.high, read.u.HighPart);
        LARGE_INTEGER written;
        written.u.LowPart = row.low;
        written.u.HighPart = row.high;
        EXPECT_EQ(row.quad, written.QuadPart);
    }
}

// SPDX-License-Identifier: MIT
// Store calls made inside another, as a handler makes them: the simulated
// controller's hooks call the store between two flash commands of a write,
// of a Defragment and of a Mount (and, in the erase-suspend build, while
// an erase is suspended). Every call that touches flash or the index is
// refused with LIBRARY_BUSY (the readers with their failure value, the
// space figures with 0) and changes nothing; the tests that read neither
// keep their results; the outer call goes on as if nothing happened.
#include "store_fixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" uint32_t gFreeRunStart;
extern "C" uint32_t gFreeRunEnd;

namespace nvvars::test {
namespace {

nvvars::sim::Controller &sim() { return nvvars::sim::TheController(); }

/* One store call as a handler would make it, and the result it must give. */
struct Inner {
    const char *name;
    std::function<uint64_t()> call;
    uint64_t expected;
};

const std::vector<Inner> &InnerCalls()
{
    static const uint8_t kLong[18] = {};
    static uint8_t buffer[20];
    static const std::vector<Inner> calls = {
        {"WriteByte", [] { return WriteByte(7, 1); }, LIBRARY_BUSY},
        {"WriteWord", [] { return WriteWord(7, 1); }, LIBRARY_BUSY},
        {"WriteDoubleWord", [] { return WriteDoubleWord(7, 1); }, LIBRARY_BUSY},
        {"WriteDoubleLong", [] { return WriteDoubleLong(7, 1); }, LIBRARY_BUSY},
        {"WriteString", [] { return WriteString(7, "ab", 2); }, LIBRARY_BUSY},
        /* The tests that read no flash and no changing state come first. */
        {"WriteString too long", [] { return WriteString(7, kLong, 18); }, LIBRARY_DATA_LENGTH_NOT_ALOVED},
        {"WriteByte id 100", [] { return WriteByte(100, 1); }, LIBRARY_ID_OUT_OF_RANGE},
        {"ReadByte", [] { return ReadByte(1); }, 0xFFu},
        {"ReadWord", [] { return ReadWord(1); }, 0xFFFFu},
        {"ReadDoubleWord", [] { return ReadDoubleWord(1); }, 0xFFFFFFFFu},
        {"ReadDoubleLong", [] { return ReadDoubleLong(1); }, ~uint64_t{0}},
        {"ReadString", [] { return ReadString(1, buffer, 20); }, LIBRARY_BUSY},
        {"ReadString id 100", [] { return ReadString(100, buffer, 20); }, LIBRARY_ID_OUT_OF_RANGE},
        {"TryReadByte",
         [] {
             uint8_t v = 0;
             return TryReadByte(1, &v);
         },
         LIBRARY_BUSY},
        {"TryReadWord",
         [] {
             uint16_t v = 0;
             return TryReadWord(1, &v);
         },
         LIBRARY_BUSY},
        {"TryReadDoubleWord",
         [] {
             uint32_t v = 0;
             return TryReadDoubleWord(1, &v);
         },
         LIBRARY_BUSY},
        {"TryReadDoubleLong",
         [] {
             uint64_t v = 0;
             return TryReadDoubleLong(1, &v);
         },
         LIBRARY_BUSY},
        {"Defragment", [] { return Defragment(); }, LIBRARY_BUSY},
        {"Mount", [] { return Mount(); }, LIBRARY_BUSY},
        {"GetFreeSpace", [] { return GetFreeSpace(); }, 0u},
        {"GetReclaimableSpace", [] { return GetReclaimableSpace(); }, 0u},
        {"Unmount", [] { return Unmount(); }, LIBRARY_OK},
        {"nvvars_version", [] { return nvvars_version(); }, NVVARS_VERSION},
    };
    return calls;
}

/* What a refused call must leave as it was. */
struct State {
    std::vector<uint32_t> index;
    uint32_t writeAddress;
    uint32_t freeRunStart;
    uint32_t freeRunEnd;
    size_t commands;
    std::vector<uint8_t> region;
    bool operator==(const State &) const = default;
};

State Snapshot()
{
    return {std::vector<uint32_t>(variablesList, variablesList + FLASH_MAXIMUM_VARIABLES),
            gFlashWriteAddress,
            gFreeRunStart,
            gFreeRunEnd,
            sim().log().size(),
            sim().save(kStart, FLASH_REGION_SIZE)};
}

/* A mounted store with ids 1 to 3 written, a free-run memo, and a full
 * half when asked (so that the outer call can be a Defragment that copies). */
void Prepare()
{
    PowerOn();
    ASSERT_EQ(MountStore(), LIBRARY_OK);
    ASSERT_EQ(WriteByte(1, 0x11), LIBRARY_OK);
    ASSERT_EQ(WriteWord(2, 0x2222), LIBRARY_OK);
    ASSERT_EQ(WriteDoubleWord(3, 0x33333333u), LIBRARY_OK);
    ASSERT_EQ(WriteByte(1, 0x12), LIBRARY_OK);
    ASSERT_NE(GetFreeSpace(), 0u); /* the memo the inner GetFreeSpace must keep */
}

struct Outer {
    const char *name;
    std::function<uint64_t()> call;
    uint64_t expected;
};

const Outer kOuters[] = {
    {"WriteDoubleLong", [] { return WriteDoubleLong(4, 0x4444444455555555u); }, LIBRARY_OK},
    {"Defragment", [] { return Defragment(); }, LIBRARY_OK},
    {"Mount", [] { return MountStore(); }, LIBRARY_OK},
};

/* Every inner call, made between the first two flash commands of every
 * outer call: its result, nothing changed by it, and the outer call's own
 * result and effect as without it. */
TEST(StoreReentry, CallsInsideAnotherAreRefusedAndChangeNothing)
{
    for (const Outer &outer : kOuters) {
        for (const Inner &inner : InnerCalls()) {
            SCOPED_TRACE(std::string(inner.name) + " inside " + outer.name);
            Prepare();
            bool fired = false;
            uint64_t result = 0;
            bool unchanged = false;
            sim().setCommandEndHandler([&] {
                if (fired) {
                    return;
                }
                fired = true;
                const State before = Snapshot();
                result = inner.call();
                unchanged = Snapshot() == before;
            });
            EXPECT_EQ(outer.call(), outer.expected);
            sim().setCommandEndHandler(nullptr);
            ASSERT_TRUE(fired) << "no flash command in the outer call";
            EXPECT_EQ(result, inner.expected);
            EXPECT_TRUE(unchanged) << "the inner call changed the store";
            /* The outer call did its work, and the store serves calls again. */
            EXPECT_EQ(ReadByte(1), 0x12u);
            EXPECT_EQ(ReadDoubleWord(3), 0x33333333u);
            if (std::string(outer.name) == "WriteDoubleLong") {
                EXPECT_EQ(ReadDoubleLong(4), 0x4444444455555555u);
            }
            EXPECT_EQ(WriteByte(9, 0x99), LIBRARY_OK);
            EXPECT_EQ(ReadByte(9), 0x99u);
        }
    }
}

/* Outside another call, a handler's call is served as any other. */
TEST(StoreReentry, CallsBetweenOthersAreServed)
{
    Prepare();
    EXPECT_EQ(WriteWord(5, 0x5555), LIBRARY_OK);
    EXPECT_EQ(ReadWord(5), 0x5555u);
    EXPECT_NE(GetFreeSpace(), 0u);
    EXPECT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(MountStore(), LIBRARY_OK);
    EXPECT_EQ(ReadWord(5), 0x5555u);
}

} // namespace
} // namespace nvvars::test

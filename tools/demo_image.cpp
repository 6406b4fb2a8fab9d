/*
 * demo_image — the storage region the demonstration program leaves behind,
 * made by running its sequence through the store over the host back-end.
 *
 * Usage: demo_image OUTPUT
 * On-chip profile: three runs (mount, two series of writes, read back,
 * compact, one write, compact), each after a reset that keeps the flash;
 * OUTPUT is the whole 128 KB program flash. RAM-backed profile: one run
 * (every mount erases the region); OUTPUT is the lent array. Exits non-zero
 * when a step returns another status than the firmware's run gives.
 */
#include "nvvars_internal.h"

#if PLATFORM == KL25
#include "ftfa_sim.h"
#endif

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

#if PLATFORM == FIR
alignas(4) uint32_t arrayFlashInRam[80];
#endif

bool failed = false;

void Expect(uint32_t status, uint32_t expected, int step)
{
    if (status != expected) {
        std::fprintf(stderr, "demo_image: step %d returned %u, expected %u\n", step,
                     static_cast<unsigned>(status), static_cast<unsigned>(expected));
        failed = true;
    }
}

void RunSequence()
{
    uint8_t string1[12] = "Hello world";
    uint8_t string2[17] = "Hello world 2015";
    uint8_t string3[17] = {};
    /* The RAM-backed half is too small for the second series' last three. */
    const uint32_t second = PLATFORM == KL25 ? LIBRARY_OK : LIBRARY_FULL_MEMORY;
#if PLATFORM == KL25
    Expect(Mount(), LIBRARY_OK, 1);
#else
    Expect(Mount(arrayFlashInRam), LIBRARY_OK, 1);
#endif
    Expect(WriteByte(2, 0x55), LIBRARY_OK, 2);
    Expect(WriteWord(7, 0x1122), LIBRARY_OK, 3);
    Expect(WriteDoubleWord(3, 0x885544AAu), LIBRARY_OK, 4);
    Expect(WriteDoubleLong(12, 0x1122334455667788ull), LIBRARY_OK, 5);
    Expect(WriteString(15, string1, 12), LIBRARY_OK, 6);
    Expect(WriteByte(2, 0x66), LIBRARY_OK, 7);
    Expect(WriteWord(7, 0x7744), LIBRARY_OK, 8);
    Expect(WriteDoubleWord(3, 0xAABBCCDDu), second, 9);
    Expect(WriteDoubleLong(12, 0xAABBCCDD11223344ull), second, 10);
    Expect(WriteString(15, string2, 17), second, 11);
    (void)ReadByte(2);
    (void)ReadWord(7);
    (void)ReadDoubleWord(3);
    (void)ReadDoubleLong(12);
    Expect(ReadString(15, string3, 17), LIBRARY_OK, 16);
    Expect(Defragment(), LIBRARY_OK, 17);
    Expect(WriteByte(2, 0xCC), LIBRARY_OK, 18);
    Expect(Defragment(), LIBRARY_OK, 19);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_image OUTPUT\n");
        return 2;
    }
    std::vector<uint8_t> image;
#if PLATFORM == KL25
    ftfa_sim::controller().reset();
    for (int run = 0; run < 3; ++run) {
        NvvarsHostReset();
        ftfa_sim::controller().rearm();
        RunSequence();
    }
    image = ftfa_sim::controller().save();
#else
    NvvarsHostReset();
    RunSequence();
    const auto *bytes = reinterpret_cast<const uint8_t *>(arrayFlashInRam);
    image.assign(bytes, bytes + sizeof arrayFlashInRam);
#endif
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "demo_image: cannot write %s\n", argv[1]);
        return 2;
    }
    return failed ? 1 : 0;
}

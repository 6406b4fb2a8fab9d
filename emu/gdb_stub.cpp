// SPDX-License-Identifier: MIT
#include "gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace nvvars::emu {

namespace {

// Lets a debugger drive an emulated Machine over one blocking TCP connection. The constructor
// listens and accept() takes the client, which has to happen before the run because the hooks do
// nothing without one. beforeInstruction() returns at once unless a step, breakpoint or break is
// due; then serve() holds up the emulation and loops through readPacket(), handle() and send()
// until the client resumes, leaves or kills. handle() notes the client's wish in stepping_,
// resumed_ and detached_, which steer the later calls of the hooks.
constexpr unsigned kRegisters = 17; /* r0-r12, sp, lr, pc, xpsr */

// Registers without a regnum are numbered in order from 0, so pc is 15; xpsr is given 25, which
// handle() maps to index 16. The text goes out unescaped, so it must stay free of '#', '$', '}'
// and '*', which have a meaning in the protocol.
const char kTargetXml[] = "<?xml version=\"1.0\"?>"
                          "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                          "<target><architecture>arm</architecture>"
                          "<feature name=\"org.gnu.gdb.arm.m-profile\">"
                          "<reg name=\"r0\" bitsize=\"32\"/><reg name=\"r1\" bitsize=\"32\"/>"
                          "<reg name=\"r2\" bitsize=\"32\"/><reg name=\"r3\" bitsize=\"32\"/>"
                          "<reg name=\"r4\" bitsize=\"32\"/><reg name=\"r5\" bitsize=\"32\"/>"
                          "<reg name=\"r6\" bitsize=\"32\"/><reg name=\"r7\" bitsize=\"32\"/>"
                          "<reg name=\"r8\" bitsize=\"32\"/><reg name=\"r9\" bitsize=\"32\"/>"
                          "<reg name=\"r10\" bitsize=\"32\"/><reg name=\"r11\" bitsize=\"32\"/>"
                          "<reg name=\"r12\" bitsize=\"32\"/>"
                          "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"
                          "<reg name=\"lr\" bitsize=\"32\"/>"
                          "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
                          "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>"
                          "</feature></target>";

std::string HexByte(unsigned b)
{
    // Two digits and the terminator. The mask keeps it at two digits, since callers pass whole
    // checksums and shifted words.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b & 0xFFu);
    return buf;
}

/* A register as the target's little-endian bytes in hex. */
std::string HexWord(uint32_t v)
{
    std::string s;
    // Lowest byte first: 0x08000101 becomes "01010008".
    for (int k = 0; k < 4; ++k) {
        s += HexByte(v >> (8 * k));
    }
    return s;
}

bool ParseHex(const std::string &text, uint32_t &out)
{
    // Eight digits fill 32 bits, so a longer number is refused rather than cut. The end check
    // below then refuses trailing characters, though out has been overwritten by that time.
    if (text.empty() || text.size() > 8) {
        return false;
    }
    char *end = nullptr;
    out = static_cast<uint32_t>(std::strtoul(text.c_str(), &end, 16));
    return *end == '\0';
}

// The inverse of HexWord(). Short input leaves the upper bytes zero ("0102" gives 0x0201), and an
// odd last digit is ignored. std::stoul throws on a pair that does not start as a number.
uint32_t WordFromHex(const std::string &hex)
{
    uint32_t v = 0;
    for (size_t k = 0; k < 4 && 2 * k + 1 < hex.size(); ++k) {
        v |= static_cast<uint32_t>(std::stoul(hex.substr(2 * k, 2), nullptr, 16)) << (8 * k);
    }
    return v;
}

} // namespace

GdbStub::GdbStub(uint16_t port)
{
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_ < 0) {
        throw std::runtime_error(std::string("gdb: socket: ") + std::strerror(errno));
    }
    // Lets a new run bind the same port while connections of an earlier one still linger in the
    // kernel.
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK); /* loopback only */
    if (::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_, 1) != 0) {
        // The reason is taken before close(), which may change errno. The socket is closed by hand
        // because a throwing constructor never reaches the destructor.
        const std::string why = std::strerror(errno);
        ::close(listen_);
        throw std::runtime_error("gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // With port 0 the kernel picks the port at bind(), so the real number has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

GdbStub::~GdbStub()
{
    if (client_ >= 0) {
        ::close(client_);
    }
    if (listen_ >= 0) {
        ::close(listen_);
    }
}

void GdbStub::accept()
{
    client_ = ::accept(listen_, nullptr, nullptr);
    if (client_ < 0) {
        throw std::runtime_error(std::string("gdb: accept: ") + std::strerror(errno));
    }
}

bool GdbStub::readPacket(std::string &packet)
{
    /* $payload#xx, acknowledged with '+'; anything before '$' (acks, a
     * break byte while stopped) is skipped. */
    char c = 0;
    do {
        if (::read(client_, &c, 1) != 1) {
            return false;
        }
    } while (c != '$');
    packet.clear();
    while (::read(client_, &c, 1) == 1) {
        if (c == '#') {
            char sum[2];
            // Both checksum digits must have arrived before the packet is acknowledged and handed
            // on.
            if (::read(client_, sum, 1) != 1 || ::read(client_, sum + 1, 1) != 1) {
                return false;
            }
            const char ack = '+';
            (void)!::send(client_, &ack, 1, MSG_NOSIGNAL);
            return true;
        }
        packet += c;
    }
    return false;
}

void GdbStub::send(const std::string &payload)
{
    unsigned sum = 0;
    for (unsigned char c : payload) {
        sum += c;
    }
    // The checksum is the byte sum modulo 256: "OK" is 0x4f + 0x4b = 0x9a, sent as "$OK#9a". An
    // empty payload becomes "$#00", the answer for an unsupported packet.
    const std::string frame = "$" + payload + "#" + HexByte(sum);
    size_t done = 0;
    while (done < frame.size()) {
        // One call may take only part of the frame. MSG_NOSIGNAL turns a vanished client into an
        // error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(client_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
    // Taking the acknowledgement here keeps it from being the byte that breakReceived() looks at
    // next.
    char ack = 0;
    (void)!::read(client_, &ack, 1); /* '+' */
}

bool GdbStub::breakReceived()
{
    pollfd p{client_, POLLIN, 0};
    char c = 0;
    // recv() runs only when poll() reports something, so a quiet client does not hold up the core.
    // A closed connection also counts as readable, but recv() then gives 0 and no break is seen.
    return ::poll(&p, 1, 0) > 0 && ::recv(client_, &c, 1, 0) == 1 && c == '\x03';
}

void GdbStub::beforeInstruction(Machine &machine, uint32_t address)
{
    if (client_ < 0 || detached_) {
        return;
    }
    /* Looking at the socket costs a system call: every few thousand
     * instructions is soon enough for a person. */
    if (++sincePoll_ >= 4096u) {
        sincePoll_ = 0;
        // The return after serving keeps a breakpoint at this same address from being reported as
        // a second stop.
        if (breakReceived()) {
            send("S02");
            serve(machine);
            return;
        }
    }
    if (stepping_ || breakpoints_.count(address) != 0) {
        // At the first stop the client has resumed nothing and expects no stop reply; it asks with
        // '?' instead. From its first c or s on, resumed_ stays true.
        if (resumed_) {
            send("S05"); /* the stop of the client's continue or step */
        }
        serve(machine);
    }
}

void GdbStub::serve(Machine &machine)
{
    std::string packet;
    while (readPacket(packet)) {
        bool resume = false;
        const std::string reply = handle(machine, packet, resume);
        // A c or s gets no reply now: its answer is the stop or exit packet sent later by one of
        // the hooks. An empty reply here would tell the client that the command is unsupported.
        if (resume) {
            return;
        }
        send(reply);
        if (packet == "D" || packet == "k") {
            return;
        }
    }
    /* The client went away: run on. */
    detached_ = true;
}

// Returns the bare payload, which send() frames. An empty string means unsupported, E01 a
// malformed request and E14 an address that cannot be accessed.
std::string GdbStub::handle(Machine &machine, const std::string &packet, bool &resume)
{
    const char kind = packet.empty() ? ' ' : packet[0];
    const std::string rest = packet.size() > 1 ? packet.substr(1) : "";
    switch (kind) {
    case '?':
        return "S05";
    case 'g': {
        std::string s;
        for (unsigned n = 0; n < kRegisters; ++n) {
            s += HexWord(machine.coreRegister(n));
        }
        return s;
    }
    case 'G':
        // Only registers with all eight digits present are set: 20 digits change r0 and r1 and
        // leave the rest alone.
        for (unsigned n = 0; n < kRegisters && 8 * n + 8 <= rest.size(); ++n) {
            machine.setCoreRegister(n, WordFromHex(rest.substr(8 * n, 8)));
        }
        return "OK";
    case 'p': {
        uint32_t n = 0;
        if (!ParseHex(rest, n)) {
            return "E01";
        }
        return HexWord(machine.coreRegister(n == 25 ? 16u : n)); /* xpsr is regnum 25 */
    }
    case 'P': {
        const size_t eq = rest.find('=');
        uint32_t n = 0;
        if (eq == std::string::npos || !ParseHex(rest.substr(0, eq), n)) {
            return "E01";
        }
        machine.setCoreRegister(n == 25 ? 16u : n, WordFromHex(rest.substr(eq + 1)));
        return "OK";
    }
    case 'm': {
        const size_t comma = rest.find(',');
        uint32_t addr = 0, len = 0;
        // 0x1000 bytes make 0x2000 hex digits, which fits the PacketSize of 0x4000 announced in
        // qSupported.
        if (comma == std::string::npos || !ParseHex(rest.substr(0, comma), addr) ||
            !ParseHex(rest.substr(comma + 1), len) || len > 0x1000u) {
            return "E01";
        }
        try {
            std::string s;
            for (uint8_t b : machine.read(addr, len)) {
                s += HexByte(b);
            }
            return s;
        } catch (const std::exception &) {
            /* The core's registers (SysTick, NVIC, SCB), word by word. */
            std::string s;
            // Each byte is cut from its aligned word: 0xE000E011 reads the word at 0xE000E010 and
            // shifts it right by 8. One missing word fails the whole request.
            for (uint32_t at = addr; at < addr + len; ++at) {
                const auto word = machine.peekSystemRegister(at & ~3u);
                if (!word) {
                    return "E14"; /* outside flash, RAM and the modelled registers */
                }
                s += HexByte(*word >> (8u * (at & 3u)));
            }
            return s;
        }
    }
    case 'M': {
        const size_t comma = rest.find(',');
        const size_t colon = rest.find(':');
        uint32_t addr = 0, len = 0;
        if (comma == std::string::npos || colon == std::string::npos || !ParseHex(rest.substr(0, comma), addr) ||
            !ParseHex(rest.substr(comma + 1, colon - comma - 1), len) || rest.size() - colon - 1 < 2u * len) {
            return "E01";
        }
        std::vector<uint8_t> bytes(len);
        for (uint32_t k = 0; k < len; ++k) {
            // Memory bytes travel in address order, so they need no swapping: "20000000,2:abcd"
            // stores 0xab, then 0xcd.
            bytes[k] = static_cast<uint8_t>(std::stoul(rest.substr(colon + 1 + 2 * k, 2), nullptr, 16));
        }
        try {
            machine.write(addr, bytes);
            return "OK";
        } catch (const std::exception &) {
            return "E14"; /* RAM only: flash changes only by flash commands */
        }
    }
    case 'Z':
    case 'z': {
        uint32_t addr = 0;
        // The search starts past the comma that follows the type: in "0,8000100,2" it finds index
        // 9, leaving the seven digits from index 2 as the address.
        const size_t comma2 = rest.find(',', 2);
        if (rest.size() < 3 || rest[0] != '0' || !ParseHex(rest.substr(2, comma2 - 2), addr)) {
            return ""; /* only software breakpoints */
        }
        if (kind == 'Z') {
            // Bit 0 marks Thumb code and is not part of an instruction's address. Setting and
            // clearing mask it alike, so z0 finds what Z0 stored; repeating either packet changes
            // nothing.
            breakpoints_.insert(addr & ~1u);
        } else {
            breakpoints_.erase(addr & ~1u);
        }
        return "OK";
    }
    case 'c':
    case 's':
        // The address is optional; without a readable one the core goes on from its current pc.
        if (!rest.empty()) {
            uint32_t addr = 0;
            if (ParseHex(rest, addr)) {
                machine.setCoreRegister(15, addr);
            }
        }
        // After s the flag makes the next beforeInstruction() stop; c clears it, leaving
        // breakpoints and breaks to do so.
        stepping_ = kind == 's';
        resumed_ = true;
        resume = true;
        return "";
    case 'k':
        // With detached_ set, stopped() and finished() send the client nothing more about the stop
        // requested here.
        detached_ = true;
        machine.stop("killed by the debugger");
        return "OK";
    case 'D':
        detached_ = true;
        return "OK";
    case 'H':
        return "OK";
    case 'q':
        // Matched by prefix because the client appends its own feature list.
        if (packet.starts_with("qSupported")) {
            return "PacketSize=4000;qXfer:features:read+";
        }
        // 1 says the target already existed, so a client that quits detaches by default instead of
        // killing it.
        if (packet == "qAttached") {
            return "1";
        }
        if (packet == "qC") {
            return "QC1";
        }
        // The core appears as a single thread with id 1, matching QC1; the l that follows ends the
        // list.
        if (packet == "qfThreadInfo") {
            return "m1";
        }
        if (packet == "qsThreadInfo") {
            return "l";
        }
        if (packet.starts_with("qXfer:features:read:target.xml:")) {
            const std::string range = packet.substr(std::strlen("qXfer:features:read:target.xml:"));
            const size_t comma = range.find(',');
            uint32_t offset = 0, len = 0;
            if (comma == std::string::npos || !ParseHex(range.substr(0, comma), offset) ||
                !ParseHex(range.substr(comma + 1), len)) {
                return "E01";
            }
            const std::string xml = kTargetXml;
            // An offset at the end is a normal last request and gets a bare l; one beyond it would
            // make substr() throw.
            if (offset >= xml.size()) {
                return "l";
            }
            const std::string part = xml.substr(offset, len);
            // The prefix m asks the client to come back for more, l marks the last part. For a
            // 1000-byte text, offset 0x300 with length 0x80 ends at 896 and gives m; offset 0x380
            // yields the remaining 104 bytes with l.
            return (offset + part.size() >= xml.size() ? "l" : "m") + part;
        }
        return "";
    case 'T':
        return "OK";
    default:
        return ""; /* not supported */
    }
}

void GdbStub::stopped(Machine &machine, int signal, const std::string &why)
{
    if (client_ < 0 || detached_) {
        return;
    }
    // Console text travels hex-encoded in an O packet. It must precede the S packet, since the
    // client takes console output only while it regards the core as running.
    std::string console = "O";
    for (const unsigned char c : "nvvars-run: " + why + "\n") {
        console += HexByte(c);
    }
    send(console);
    // The signal is sent in hex: 11 becomes "S0b".
    send("S" + HexByte(static_cast<unsigned>(signal)));
    serve(machine);
}

void GdbStub::finished(int status)
{
    if (client_ >= 0 && !detached_) {
        send("W" + HexByte(static_cast<unsigned>(status)));
    }
    // The socket is closed even after a detach or kill, when no W packet is sent. Resetting
    // client_ keeps the destructor from closing the descriptor again.
    if (client_ >= 0) {
        ::close(client_);
        client_ = -1;
    }
}

} // namespace nvvars::emu

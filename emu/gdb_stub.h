// SPDX-License-Identifier: MIT
/*
 * gdb_stub — a GDB remote serial protocol server for a Machine: one client
 * on a loopback TCP port; registers (the Cortex-M profile: r0-r12, sp, lr,
 * pc, xpsr, given to the client as a target description), memory read and
 * write (RAM; flash reads only), software breakpoints (Z0/z0, kept by the
 * stub, so flash is never written), step, continue, kill and detach.
 *
 * The stub stops the core before its first instruction and waits for the
 * client; after a kill the run fails, after a detach it runs on freely. A
 * break from the client (Ctrl-C) halts the core at the next instruction
 * (SIGINT). stopped() reports a stop the machine made itself (a fault, main
 * idle) with its reason on the client's console, and serves the client at
 * that state until it resumes, kills or detaches.
 */
#ifndef NVVARS_EMU_GDB_STUB_H
#define NVVARS_EMU_GDB_STUB_H

#include "machine.h"

#include <cstdint>
#include <set>
#include <string>

namespace nvvars::emu {

class GdbStub {
  public:
    /* Listens on 127.0.0.1:port (0: any free port, see port()). */
    explicit GdbStub(uint16_t port);
    ~GdbStub();
    GdbStub(const GdbStub &) = delete;
    GdbStub &operator=(const GdbStub &) = delete;

    uint16_t port() const { return port_; }
    /* Waits for the client to connect. */
    void accept();
    /* Options::beforeInstruction of the machine being debugged. */
    void beforeInstruction(Machine &machine, uint32_t address);
    /* The run stopped on its own: signal 11 (SIGSEGV), 4 (SIGILL) or 5
     * (SIGTRAP) with why. */
    void stopped(Machine &machine, int signal, const std::string &why);
    /* The image ended (exit status 0 or 1): tells the client, hangs up. */
    void finished(int status);

  private:
    int listen_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    bool stepping_ = true; /* stop at the next instruction */
    bool detached_ = false;
    bool resumed_ = false;   /* a c or s is in progress: its stop is reported */
    unsigned sincePoll_ = 0; /* instructions since the last look for a break */
    std::set<uint32_t> breakpoints_;

    bool readPacket(std::string &packet);
    /* A break byte (0x03) from the client, without waiting. */
    bool breakReceived();
    void send(const std::string &payload);
    /* Serves packets until the client resumes the core. */
    void serve(Machine &machine);
    std::string handle(Machine &machine, const std::string &packet, bool &resume);
};

} // namespace nvvars::emu

#endif /* NVVARS_EMU_GDB_STUB_H */

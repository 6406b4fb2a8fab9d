// SPDX-License-Identifier: MIT
/*
 * commands — the tool's subcommands. Each returns the exit status or throws
 * ToolError with the message and status; only Dump prints at length.
 */
#ifndef NVVARS_TOOLS_COMMANDS_H
#define NVVARS_TOOLS_COMMANDS_H

#include <string>

namespace nvvars::tool {

int Dump(const std::string &path, bool json);
int Get(const std::string &path, const std::string &idText, const std::string &typeText, bool json);
int Set(const std::string &path, const std::string &idText, const std::string &typeText, const std::string &valueText,
        bool hexBytes, bool force);
int Defrag(const std::string &path, bool force);
int New(const std::string &path, bool force);
int Check(const std::string &path, bool json);

/* Provisioning (provision.cpp). */
int Apply(const std::string &path, const std::string &valuesPath, bool force);
int Export(const std::string &path, bool json, const std::string &typesPath);
struct GenOptions {
    std::string elf;      /* the firmware, which gives the region */
    std::string values;   /* the base values file */
    std::string devices;  /* the devices file */
    std::string out;      /* the folder of the images */
    std::string format;   /* hex or bin */
    std::string manifest; /* or "" */
    bool force = false;   /* replace existing files */
};
int Gen(const GenOptions &options);

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_COMMANDS_H */

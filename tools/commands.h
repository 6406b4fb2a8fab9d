// SPDX-License-Identifier: MIT
/*
 * commands — the tool's subcommands. Each returns the exit status or throws
 * ToolError with the message and status; only Dump prints at length.
 */
#ifndef NVVARS_TOOLS_COMMANDS_H
#define NVVARS_TOOLS_COMMANDS_H

#include <string>

namespace nvtool {

int Dump(const std::string &path, bool json);
int Get(const std::string &path, const std::string &idText, const std::string &typeText, bool json);
int Set(const std::string &path, const std::string &idText, const std::string &typeText, const std::string &valueText,
        bool hexBytes, bool force);
int Defrag(const std::string &path, bool force);
int New(const std::string &path, bool force);
int Check(const std::string &path, bool json);

} // namespace nvtool

#endif /* NVVARS_TOOLS_COMMANDS_H */

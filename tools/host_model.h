// SPDX-License-Identifier: MIT
/*
 * host_model — the names of the host model (region files and choice, region
 * geometry, record layout) that the tool uses, declared into its namespace
 * one by one, so that tool code reads them unqualified and no header pulls
 * the whole of nvvars::host in.
 */
#ifndef NVVARS_TOOLS_HOST_MODEL_H
#define NVVARS_TOOLS_HOST_MODEL_H

#include "layout.h"
#include "region_choice.h"
#include "region_file.h"
#include "region_geometry.h"

namespace nvvars::tool {

using nvvars::host::Access;
using nvvars::host::ChooseRegion;
using nvvars::host::DecodeRegion;
using nvvars::host::DescribeFormat;
using nvvars::host::Format;
using nvvars::host::Geometry;
using nvvars::host::Half;
using nvvars::host::HalfName;
using nvvars::host::HeaderAt;
using nvvars::host::IndexedHalf;
using nvvars::host::kHeaderBytes;
using nvvars::host::kIds;
using nvvars::host::kLargestString;
using nvvars::host::kOnchipRegion;
using nvvars::host::kRamRegion;
using nvvars::host::Layout;
using nvvars::host::LittleEndian;
using nvvars::host::LoadedSection;
using nvvars::host::LoadRegionFile;
using nvvars::host::LogEnd;
using nvvars::host::OnchipFileGeometry;
using nvvars::host::OnchipRegionProblem;
using nvvars::host::PendingFile;
using nvvars::host::Printable;
using nvvars::host::RamFileGeometry;
using nvvars::host::ReadRegularFile;
using nvvars::host::Record;
using nvvars::host::RegionChoice;
using nvvars::host::RegionFile;
using nvvars::host::RegionGeometry;
using nvvars::host::RenderRegionFile;
using nvvars::host::RequireRegularOrAbsent;
using nvvars::host::StoreExecutable;
using nvvars::host::ToolError;
using nvvars::host::WriteHalf;
using nvvars::host::WriteNewFile;
using nvvars::host::WriteRegionBack;

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_HOST_MODEL_H */

// SPDX-License-Identifier: MIT
/*
 * host_model — the names of the host model (region files and choice, region
 * geometry, record layout) that the tool uses, declared into its namespace
 * one by one, so that tool code reads them unqualified and no header pulls
 * the whole of nvhost in.
 */
#ifndef NVVARS_TOOLS_HOST_MODEL_H
#define NVVARS_TOOLS_HOST_MODEL_H

#include "layout.h"
#include "region_choice.h"
#include "region_file.h"
#include "region_geometry.h"

namespace nvtool {

using nvhost::Access;
using nvhost::ChooseRegion;
using nvhost::DecodeRegion;
using nvhost::DescribeFormat;
using nvhost::Format;
using nvhost::Geometry;
using nvhost::Half;
using nvhost::HalfName;
using nvhost::HeaderAt;
using nvhost::IndexedHalf;
using nvhost::kHeaderBytes;
using nvhost::kIds;
using nvhost::kLargestString;
using nvhost::kOnchipRegion;
using nvhost::kRamRegion;
using nvhost::Layout;
using nvhost::LittleEndian;
using nvhost::LoadRegionFile;
using nvhost::LogEnd;
using nvhost::OnchipFileGeometry;
using nvhost::OnchipRegionProblem;
using nvhost::Printable;
using nvhost::RamFileGeometry;
using nvhost::Record;
using nvhost::RegionChoice;
using nvhost::RegionFile;
using nvhost::RegionGeometry;
using nvhost::StoreExecutable;
using nvhost::ToolError;
using nvhost::WriteHalf;
using nvhost::WriteNewFile;
using nvhost::WriteRegionBack;

} // namespace nvtool

#endif /* NVVARS_TOOLS_HOST_MODEL_H */

// SPDX-License-Identifier: MIT
// The firmware-file library: sections, FFS files, volumes, flash images and their inspection. Host
// tools and tests include this one header.
#pragma once

#include "tools/fw/bytes.h"
#include "tools/fw/cli.h"
#include "tools/fw/compression.h"
#include "tools/fw/depex.h"
#include "tools/fw/edit.h"
#include "tools/fw/ffs.h"
#include "tools/fw/flash_layout.h"
#include "tools/fw/guid_text.h"
#include "tools/fw/image_info.h"
#include "tools/fw/inspect.h"
#include "tools/fw/result.h"
#include "tools/fw/section.h"
#include "tools/fw/volume.h"

// The per-tile work of the engine's loader threads over a tile loader: what one thread
// reads and decodes for a position. The threads' pacing is in engine_threads.
#pragma once

#include <memory>

#include "core/loader.h"
#include "engine/engine_threads.h"

// Decoded tiles from vd_tileloader_base::loadTile or loadTilePlanes (the engine's YCbCr
// flag chooses), read in parallel without a lock.
std::unique_ptr<vd_loader_work> makeTileReaderWork(vd_tileloader_base* loader, int level,
                                                   vd_imageKey key);

// The per-tile work of the engine's loader threads over a tile loader: what one thread
// reads and decodes for a position. The threads' pacing is in engine_threads. Each work
// object reads the flags of the run's engine threads it was made for, and takes their
// tileLock, which outlive it.
#pragma once

#include <memory>
#include <string>

#include "core/loader.h"
#include "engine/engine_threads.h"

// Decoded tiles from vd_tileloader_base::loadTile or loadTilePlanes (the engine's YCbCr
// flag chooses), read in parallel without a lock.
std::unique_ptr<vd_loader_work> makeTileReaderWork(vd_engine_threads& threads,
                                                   vd_tileloader_base* loader, int level,
                                                   vd_imageKey key);

// Raw loaders: the compressed source tile of each position, read under tileLock and
// decoded outside it by a decoder of the work's own (planes or RGB, by the engine's YCbCr
// flag), at the tile's position on the run's level so that the decoder cuts tiles of the
// last column and row to the level's edge. In raw mode the compressed tile is the
// record's raw twin. Without a decoder from the loader the work cannot begin.
std::unique_ptr<vd_loader_work> makeRawTileWork(vd_engine_threads& threads,
                                                vd_tileloader_base* loader, int level,
                                                vd_imageKey key);

// Merged loaders: the compressed source tiles of one 2 x 2 quad, read under tileLock,
// merged on their coefficients by the source's tile decoder into one tile of twice the
// size and decoded whole (planes or RGB, by the engine's YCbCr flag). In raw mode the
// merged tile is the record's raw twin. Each work object has a decoder of its own.
std::unique_ptr<vd_loader_work> makeMergedRawTileWork(vd_engine_threads& threads,
                                                      vd_tileloader_base* loader, int level,
                                                      vd_imageKey key);

// The failed line of source tile (x, y) of a layer (0 the full resolution), by what went
// wrong with the tile: "Failed to load raw tile x:%d y:%d on layer %d" when the loader gives
// no bytes for it, "Failed to decode raw tile ..." when its bytes do not decode; then the
// tile in level-column-row form (its level numbered from the level of one tile, as pyramids
// number theirs) and the cause the reader or the decoder gives. The cause is worked out
// again here, on a decoder of its own decoding as the run decodes (planes or RGB), so that
// one fault reads the same whichever thread, path or loader count met it. decodeFailed
// tells the stage that failed, for the line of a fault the tile alone does not show.
// readLock, when given, is held around the loader's reads.
std::string sourceTileFailure(vd_tileloader_base* loader, int x, int y, int layer,
                              vd_imageKey key, bool planes, bool decodeFailed,
                              vd_platform::vd_critical_section* readLock);

// Source tile (x, y) of a layer in level-column-row form: "tile 2-3-1 (level-column-row)".
std::string sourceTileName(vd_tileloader_base* loader, int x, int y, int layer,
                           vd_imageKey key);

// The part of that line that names the tile and its cause ("tile 2-3-1 (level-column-row)
// cannot be read: its file TileGroup0/2-3-1.jpg is missing"), for a reader that reports the
// tile in words of its own; *decodeFault, when given, tells whether the bytes were read but
// do not decode.
std::string sourceTileFault(vd_tileloader_base* loader, int x, int y, int layer,
                            vd_imageKey key, bool planes, bool decodeFailed,
                            vd_platform::vd_critical_section* readLock,
                            bool* decodeFault = nullptr);

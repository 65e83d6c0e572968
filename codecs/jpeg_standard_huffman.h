// Huffman tables a JPEG stream uses without carrying them. A decoder that reads a stream on
// its own takes the standard tables for DC and AC slots 0 and 1 that the stream leaves
// undefined when its first scan starts; a decoder that reads many streams in turn (as
// libtiff reads a file's tiles) keeps the tables of the stream before instead. A stream that
// carries every table it uses reads the same in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/refcount.h"

class vd_raw_tile;

enum class vd_huffman_tables {
    carried,    // the stream defines every Huffman table it uses (or codes arithmetically)
    standard,   // some table it uses is left to the standard ones
    unreadable  // its markers cannot be walked to a scan, or a scan uses a slot it
                // never defines and for which there is no standard table
};

// What the stream's scans take their Huffman tables from; with out given and the answer
// standard, out receives the stream with those standard tables written in a DHT segment in
// front of its first scan: the same coded data, read alike by every decoder.
vd_huffman_tables standardHuffmanTablesUsed(const uint8_t* stream, size_t length,
                                            std::vector<uint8_t>* out = nullptr);

// Replaces a JPEG raw tile that leaves some of its Huffman tables to the standard ones with
// a new raw tile (same size and type) that carries them; true when it did. Any other tile
// is left as it is, byte for byte.
bool carryStandardHuffmanTables(vd_ptr<vd_raw_tile>* tile);

/*
 * Builds, decodes and damages JPEG byte streams for codec tests through libjpeg. Every libjpeg
 * call sequence runs in a lambda passed to jpegRun; the lambda reaches its state only through a
 * job struct of pointers and plain values, and the caller reads results from that struct once
 * jpegRun returns true, then frees the buffer the body allocated. Besides that it writes a grey
 * JPEG by hand, finds a byte that makes an invalid Huffman code, lists markers and segments, and
 * applies named header and scan damages.
 */
#include "jpeg_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "codecs/jpeg_glue.h"

namespace lv_test {

std::vector<uint8_t> testPixels(int width, int height, int channels) {
    std::vector<uint8_t> px(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // Even channels ramp from 0 to 255 left to right, odd ones top to bottom; the
                // divisor guards one-pixel sides. 4 x 4 checker cells add 24 on alternate cells
                // plus 17 a channel, wrapping: width 256, x 255, y 0, channel 0 gives (255 + 24) &
                // 0xFF = 23.
                const int base = (x * 255 / (width > 1 ? width - 1 : 1)) * (c % 2 == 0) +
                                 (y * 255 / (height > 1 ? height - 1 : 1)) * (c % 2 == 1);
                const int texture = ((x / 4 + y / 4) % 2) * 24 + c * 17;
                px[(size_t(y) * width + x) * channels + c] = uint8_t((base + texture) & 0xFF);
            }
    return px;
}

namespace {

int channelsOf(J_COLOR_SPACE cs) {
    // Every colour space other than greyscale and CMYK counts as three channels.
    return cs == JCS_GRAYSCALE ? 1 : cs == JCS_CMYK ? 4 : 3;
}

struct EncodeJob {
    const JpegSpec* spec;
    const uint8_t* pixels;
    unsigned char* out;
    unsigned long outSize;
    bool tablesOnly;
};

void setUp(vd_jpeg_compress* c, EncodeJob* job) {
    const JpegSpec& s = *job->spec;
    // jpeg_mem_dest allocates job->out and grows it as needed; makeJpeg and makeTablesOnly copy it
    // out and free it.
    jpeg_mem_dest(&c->cinfo, &job->out, &job->outSize);
    c->cinfo.image_width = JDIMENSION(s.width);
    c->cinfo.image_height = JDIMENSION(s.height);
    c->cinfo.input_components = channelsOf(s.input);
    c->cinfo.in_color_space = s.input;
    // The input colour space must be set before jpeg_set_defaults, which chooses its defaults from
    // it; jpeg_set_colorspace and the sampling factors below then override those defaults, so this
    // order matters.
    jpeg_set_defaults(&c->cinfo);
    jpeg_set_colorspace(&c->cinfo, s.stored);
    jpeg_set_quality(&c->cinfo, s.quality, s.forceBaseline ? TRUE : FALSE);
    // At most four components take the spec's sampling factors; an id below zero keeps the
    // library's component id.
    for (int i = 0; i < c->cinfo.num_components && i < 4; ++i) {
        c->cinfo.comp_info[i].h_samp_factor = s.h[i];
        c->cinfo.comp_info[i].v_samp_factor = s.v[i];
        if (s.ids[i] >= 0)
            c->cinfo.comp_info[i].component_id = s.ids[i];
    }
    c->cinfo.restart_interval = unsigned(s.restartInterval);
    c->cinfo.optimize_coding = s.optimize ? TRUE : FALSE;
    c->cinfo.arith_code = s.arithmetic ? TRUE : FALSE;
    if (s.progressive)
        jpeg_simple_progression(&c->cinfo);
    if (s.scanPerComponent) {
        // Sequential, one scan a component: the only way to code samplings whose blocks
        // are too many for one interleaved scan.
        thread_local jpeg_scan_info scans[4];
        const int n = c->cinfo.num_components;
        for (int i = 0; i < n && i < 4; ++i)
            scans[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
        c->cinfo.scan_info = scans;
        c->cinfo.num_scans = n;
    }
    c->cinfo.write_JFIF_header = s.jfif ? TRUE : FALSE;
    c->cinfo.density_unit = UINT8(s.densityUnit);
    c->cinfo.X_density = UINT16(s.xDensity);
    c->cinfo.Y_density = UINT16(s.yDensity);
}

}  // namespace

std::vector<uint8_t> makeJpeg(const JpegSpec& spec, const std::vector<uint8_t>* pixels) {
    std::vector<uint8_t> own;
    if (!pixels) {
        own = testPixels(spec.width, spec.height, channelsOf(spec.input));
        pixels = &own;
    }
    vd_jpeg_compress c;
    if (!jpegCreateCompress(&c))
        return {};
    // The job carries the pixel and output pointers into the lambda; jpegRun only reports success,
    // and the output is copied afterwards.
    EncodeJob job{&spec, pixels->data(), nullptr, 0, false};
    EncodeJob* j = &job;
    vd_jpeg_compress* cp = &c;
    const bool ok = jpegRun(&c, [cp, j] {
        setUp(cp, j);
        jpeg_start_compress(&cp->cinfo, TRUE);
        const int stride = j->spec->width * channelsOf(j->spec->input);
        while (cp->cinfo.next_scanline < cp->cinfo.image_height) {
            // jpeg_write_scanlines takes non-const rows, hence the cast; rows are packed at width
            // times input channels.
            JSAMPROW row = const_cast<uint8_t*>(j->pixels) + size_t(cp->cinfo.next_scanline) * stride;
            jpeg_write_scanlines(&cp->cinfo, &row, 1);
        }
        jpeg_finish_compress(&cp->cinfo);
    });
    jpegDestroy(&c);
    std::vector<uint8_t> result;
    if (ok && job.out)
        result.assign(job.out, job.out + job.outSize);
    std::free(job.out);
    return result;
}

std::vector<uint8_t> makeTablesOnly(const JpegSpec& spec) {
    vd_jpeg_compress c;
    if (!jpegCreateCompress(&c))
        return {};
    EncodeJob job{&spec, nullptr, nullptr, 0, true};
    EncodeJob* j = &job;
    vd_jpeg_compress* cp = &c;
    const bool ok = jpegRun(&c, [cp, j] {
        setUp(cp, j);
        // Writes only the quantisation and Huffman tables between start and end markers, for use
        // with abbreviated streams.
        jpeg_write_tables(&cp->cinfo);
    });
    jpegDestroy(&c);
    std::vector<uint8_t> result;
    if (ok && job.out)
        result.assign(job.out, job.out + job.outSize);
    std::free(job.out);
    return result;
}

namespace {

struct DecodeJob {
    const std::vector<uint8_t>* bytes;
    const std::vector<uint8_t>* tables;
    J_COLOR_SPACE out;
    uint8_t* pixels;  // malloc'd by the body: nothing with a destructor between the points
    size_t size;
    int width, height;
};

}  // namespace

std::vector<uint8_t> decodeJpeg(const std::vector<uint8_t>& bytes, J_COLOR_SPACE out, int* width,
                                int* height, const std::vector<uint8_t>* tables) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return {};
    DecodeJob job{&bytes, tables, out, nullptr, 0, 0, 0};
    DecodeJob* j = &job;
    vd_jpeg_decompress* dp = &d;
    const bool ok = jpegRun(&d, [dp, j] {
        if (j->tables) {
            jpeg_mem_src(&dp->cinfo, j->tables->data(), j->tables->size());
            // A first header read with require_image FALSE loads the tables from the tables-only
            // stream, so the abbreviated image read next can use them.
            jpeg_read_header(&dp->cinfo, FALSE);
        }
        jpeg_mem_src(&dp->cinfo, j->bytes->data(), j->bytes->size());
        jpeg_read_header(&dp->cinfo, TRUE);
        dp->cinfo.out_color_space = j->out;
        jpeg_start_decompress(&dp->cinfo);
        const size_t stride = size_t(dp->cinfo.output_width) * dp->cinfo.output_components;
        j->width = int(dp->cinfo.output_width);
        j->height = int(dp->cinfo.output_height);
        j->size = stride * dp->cinfo.output_height;
        // One byte is allocated for an empty image, so a null pixel pointer can only mean the body
        // never reached this point.
        j->pixels = static_cast<uint8_t*>(std::malloc(j->size ? j->size : 1));
        while (dp->cinfo.output_scanline < dp->cinfo.output_height) {
            JSAMPROW row = j->pixels + dp->cinfo.output_scanline * stride;
            jpeg_read_scanlines(&dp->cinfo, &row, 1);
        }
        jpeg_finish_decompress(&dp->cinfo);
    });
    jpegDestroy(&d);
    std::vector<uint8_t> result;
    if (ok && job.pixels)
        result.assign(job.pixels, job.pixels + job.size);
    std::free(job.pixels);
    if (width)
        *width = job.width;
    if (height)
        *height = job.height;
    return result;
}

namespace {

// Gives the library its bytes a few at a time: it then checks every code as it reads it,
// where with a buffer of whole MCUs at hand it may take a code no table holds for a zero
// without a word.
struct SlicedSource {
    jpeg_source_mgr pub;  // first: the library's src pointer is to this
    const uint8_t* data;
    size_t size;
    size_t at;
};

// Hands out at most 64 bytes a call. Past the end it raises the library's premature-end warning
// and supplies a made-up end-of-image marker, so reading ends with a warning, not an error.
boolean fillSlice(j_decompress_ptr c) {
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    auto* s = reinterpret_cast<SlicedSource*>(c->src);
    if (s->at >= s->size) {
        WARNMS(c, JWRN_JPEG_EOF);
        s->pub.next_input_byte = kEoi;
        s->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    const size_t n = std::min<size_t>(64, s->size - s->at);
    s->pub.next_input_byte = s->data + s->at;
    s->pub.bytes_in_buffer = n;
    s->at += n;
    return TRUE;
}

void skipSlices(j_decompress_ptr c, long count) {
    // A skip may span several slices: each refill's bytes are dropped until the rest fits in the
    // current slice; a skip of zero or less does nothing.
    while (count > long(c->src->bytes_in_buffer)) {
        count -= long(c->src->bytes_in_buffer);
        c->src->bytes_in_buffer = 0;
        fillSlice(c);
    }
    if (count > 0) {
        c->src->next_input_byte += count;
        c->src->bytes_in_buffer -= size_t(count);
    }
}

void noOp(j_decompress_ptr) {}

void slicedSource(j_decompress_ptr c, SlicedSource* s, const std::vector<uint8_t>& bytes) {
    s->pub.init_source = noOp;
    s->pub.fill_input_buffer = fillSlice;
    s->pub.skip_input_data = skipSlices;
    s->pub.resync_to_restart = jpeg_resync_to_restart;
    s->pub.term_source = noOp;
    s->pub.bytes_in_buffer = 0;
    s->pub.next_input_byte = nullptr;
    s->data = bytes.data();
    s->size = bytes.size();
    s->at = 0;
    // The library reads through c->src into s->pub, so s must outlive the read; CarefulRead holds
    // both sources for that reason.
    c->src = &s->pub;
}

struct Warnings {
    int count = 0;
    int badCodes = 0;
    int badCodeRow = -1;
};

void countWarning(j_common_ptr c, int level) {
    // Level -1 marks a warning in libjpeg; trace messages at higher levels are ignored.
    if (level != -1)
        return;
    auto* w = static_cast<Warnings*>(c->client_data);
    ++w->count;
    if (c->err->msg_code == JWRN_HUFF_BAD_CODE && w->badCodes++ == 0)
        w->badCodeRow = int(reinterpret_cast<j_decompress_ptr>(c)->input_iMCU_row);
}

struct CarefulRead {
    const std::vector<uint8_t>* bytes;
    const std::vector<uint8_t>* tables;
    SlicedSource tableSource, source;
};

// Reads every coefficient and the file to its end with every code checked; false on an
// error, else the warnings in *w.
bool readCarefully(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>* tables,
                   Warnings* w) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return false;
    // Warnings are counted through the replaced emit_message hook, with client_data pointing at w.
    d.err.pub.emit_message = countWarning;
    d.cinfo.client_data = w;
    CarefulRead read{&bytes, tables, {}, {}};
    CarefulRead* r = &read;
    vd_jpeg_decompress* dp = &d;
    const bool ok = jpegRun(&d, [dp, r] {
        if (r->tables) {
            slicedSource(&dp->cinfo, &r->tableSource, *r->tables);
            jpeg_read_header(&dp->cinfo, FALSE);
        }
        slicedSource(&dp->cinfo, &r->source, *r->bytes);
        jpeg_read_header(&dp->cinfo, TRUE);
        // jpeg_read_coefficients entropy-decodes every block without inverse transforms, and
        // jpeg_finish_decompress reads on to the end marker, so every code in the file is checked.
        jpeg_read_coefficients(&dp->cinfo);
        jpeg_finish_decompress(&dp->cinfo);
    });
    jpegDestroy(&d);
    return ok;
}

}  // namespace

BadHuffmanCode findBadHuffmanCode(const std::vector<uint8_t>& bytes,
                                  const std::vector<uint8_t>* tables) {
    BadHuffmanCode found;
    // The scan data: after the scan header, up to the first marker that is neither a
    // stuffed byte nor a restart marker.
    size_t sos = 0;
    // Finds the first scan header; no FF DA, or too few bytes to hold its length, gives the
    // default result.
    while (sos + 3 < bytes.size() && !(bytes[sos] == 0xFF && bytes[sos + 1] == 0xDA))
        ++sos;
    if (sos + 3 >= bytes.size())
        return found;
    // The scan header's length counts its own two bytes but not the marker, so data starts at sos
    // + 2 + length.
    const size_t first = sos + 2 + (size_t(bytes[sos + 2]) << 8 | bytes[sos + 3]);
    size_t end = first;
    // Stops at FF followed by anything but 00 (a stuffed byte) or D0 to D7 (restart markers).
    while (end + 1 < bytes.size() &&
           !(bytes[end] == 0xFF && bytes[end + 1] != 0 && !(bytes[end + 1] >= 0xD0 && bytes[end + 1] <= 0xD7)))
        ++end;
    std::vector<uint8_t> b = bytes;
    // Candidates start halfway through the data; each is tried on the copy with one byte changed,
    // and the change is undone before the next.
    for (size_t at = first + (end - first) / 2; at + 1 < end; ++at) {
        // A code no table holds starts with more ones than any code of the table has
        // (canonical codes leave the top of the code space free), at least nine: 0x7F
        // brings seven, the byte after it must bring the rest.
        if (b[at - 1] == 0xFF || b[at] == 0xFF || b[at] == 0x7F || b[at + 1] < 0xC0)
            continue;
        const uint8_t was = b[at];
        b[at] = 0x7F;
        Warnings w;
        // A place counts only when the file still reads without error and its single warning is
        // the bad code, so the change damaged nothing else.
        if (readCarefully(b, tables, &w) && w.count == 1 && w.badCodes == 1) {
            found.offset = at;
            found.mcuRow = w.badCodeRow;
            return found;
        }
        b[at] = was;
    }
    return found;
}

std::vector<uint8_t> makeWideDcGreyJpeg(int width, int height, int peak) {
    // Writes a baseline greyscale JPEG byte by byte with large DC differences: each block's DC is
    // peak or a value from -800 to 800 in steps of 4, and no block has AC coefficients.
    std::vector<uint8_t> out{0xFF, 0xD8};
    const auto segment = [&out](uint8_t marker, const std::vector<uint8_t>& body) {
        out.insert(out.end(), {0xFF, marker, uint8_t((body.size() + 2) >> 8),
                               uint8_t(body.size() + 2)});
        out.insert(out.end(), body.begin(), body.end());
    };
    segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    // One quantisation table of 8-bit precision, id 0, every step 1, so stored DC values are not
    // scaled.
    std::vector<uint8_t> dqt(65, 1);
    dqt[0] = 0;
    segment(0xDB, dqt);
    segment(0xC0, {8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width),
                   1, 1, 0x11, 0});
    // DC: sizes 0-11 on codes of 4 bits, 12-15 on codes of 5. AC: the end of block alone.
    std::vector<uint8_t> dht{0x00};
    // Canonical codes follow from these counts: the twelve 4-bit codes are 0000 to 1011, and the
    // next code 1100 shifted left gives 11000 (0x18) as the first 5-bit code, which is why size 12
    // is written as 0x18 below.
    for (int k = 1; k <= 16; ++k)
        dht.push_back(k == 4 ? 12 : k == 5 ? 4 : 0);
    for (int s = 0; s < 16; ++s)
        dht.push_back(uint8_t(s));
    segment(0xC4, dht);
    // Class 1, id 0: one 1-bit code (0) for symbol 0, the end of block.
    std::vector<uint8_t> ac{0x10, 1};
    ac.resize(17, 0);
    ac.push_back(0);
    segment(0xC4, ac);
    segment(0xDA, {1, 1, 0x00, 0, 0x3F, 0});
    uint32_t value = 0;
    int count = 0;
    // Emits bits most significant first into value, flushing each full byte and stuffing 00 after
    // an FF byte, as scan data requires.
    const auto put = [&](uint32_t code, int length) {
        for (int k = length - 1; k >= 0; --k) {
            value = value << 1 | (code >> k & 1);
            if (++count == 8) {
                out.push_back(uint8_t(value));
                if (uint8_t(value) == 0xFF)
                    out.push_back(0);
                value = 0;
                count = 0;
            }
        }
    };
    int previous = 0;
    for (int by = 0; by < (height + 7) / 8; ++by)
        for (int bx = 0; bx < (width + 7) / 8; ++bx) {
            // Blocks whose bx + by is a multiple of 7 get peak; others get ((bx*37 + by*61) % 401
            // - 200) * 4, so block (1, 0) gets (37 - 200) * 4 = -652.
            const int dc = (bx + by) % 7 == 0 ? peak : ((bx * 37 + by * 61) % 401 - 200) * 4;
            const int diff = dc - previous;
            previous = dc;
            int size = 0;
            while ((std::abs(diff) >> size) != 0)
                ++size;
            if (size < 12)
                put(uint32_t(size), 4);
            else
                put(uint32_t(0x18 + size - 12), 5);
            if (size)
                put(uint32_t(diff > 0 ? diff : diff + (1 << size) - 1), size);
            put(0, 1);  // end of block
        }
    while (count)
        put(1, 1);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

std::vector<uint8_t> withBadHuffmanCode(std::vector<uint8_t> bytes) {
    const BadHuffmanCode bad = findBadHuffmanCode(bytes);
    // An offset of 0 means nothing was found, since scan data always comes after the start marker.
    if (bad.offset == 0)
        return {};
    bytes[bad.offset] = 0x7F;
    return bytes;
}

// Lists marker codes in file order, stepping over segment bodies by their length fields and
// stopping after the scan header or at the end marker; scan data is never searched.
std::vector<uint8_t> markersOf(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i + 1 < bytes.size()) {
        if (bytes[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t m = bytes[i + 1];
        // FF 00 is a stuffed byte and FF FF a fill byte; neither is a marker, so the scan moves on
        // one byte.
        if (m == 0x00 || m == 0xFF) {
            ++i;
            continue;
        }
        out.push_back(m);
        // Start and end of image, the restart markers and 01 carry no length field.
        if (m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            i += 2;
            if (m == 0xD9)
                break;
            continue;
        }
        if (i + 3 >= bytes.size())
            break;
        const size_t len = size_t(bytes[i + 2]) << 8 | bytes[i + 3];
        if (m == 0xDA)
            break;
        i += 2 + len;
    }
    return out;
}

namespace {

// Each segment before the scan data: marker, start (its FF), end; the scan header last.
struct Segment {
    uint8_t marker;
    size_t start, end;
};
std::vector<Segment> segmentsOf(const std::vector<uint8_t>& b) {
    std::vector<Segment> out;
    // Starts after the start-of-image marker and expects segments back to back; stops at a non-FF
    // byte, near the end of the bytes, or after the scan header.
    size_t p = 2;
    while (p + 4 <= b.size() && b[p] == 0xFF) {
        const size_t end = p + 2 + (size_t(b[p + 2]) << 8 | b[p + 3]);
        out.push_back({b[p + 1], p, end});
        if (b[p + 1] == 0xDA)
            break;
        p = end;
    }
    return out;
}

const Segment* find(const std::vector<Segment>& segments, uint8_t marker) {
    for (const Segment& s : segments)
        if (s.marker == marker)
            return &s;
    return nullptr;
}

}  // namespace

// Each entry pairs a damage name with a message text; the names of both tables must match
// damagedTile's branches exactly, or it returns empty.
const TileDamage kTileDamages[10] = {
    {"no scan data", "Corrupt JPEG data: premature end of data segment"},
    {"cut in half", "Corrupt JPEG data: premature end of data segment"},
    {"end marker inside the data", "Corrupt JPEG data: premature end of data segment"},
    {"stuffed byte made an end marker", "Corrupt JPEG data: premature end of data segment"},
    {"labelled progressive", "Invalid progressive parameters Ss=0 Se=63 Ah=0 Al=0"},
    {"labelled arithmetic", "extraneous bytes before marker 0xd9"},
    {"Huffman table of length 3", "Bogus marker length"},
    {"scan of no components", "Bogus marker length"},
    {"restart interval without markers", "extraneous bytes before marker 0xd9"},
    {"frame header twice", "Invalid JPEG file structure: two SOF markers"},
};

const TileDamage kHeaderDamages[3] = {
    {"start and end markers alone", "it has no frame header"},
    {"JFIF segment over its tables", "it has no frame header"},
    {"zero quantisation step", "its quantisation table 0 holds a zero step"},
};

std::pair<size_t, size_t> scanDataOf(const std::vector<uint8_t>& tile) {
    const std::vector<Segment> segments = segmentsOf(tile);
    if (segments.empty() || segments.back().marker != 0xDA || tile.size() < 2)
        return {0, 0};
    // Walks back to the last FF D9 after the scan header; with none, end falls back to the
    // header's end and the range is empty.
    size_t end = tile.size() - 2;
    while (end > segments.back().end && !(tile[end] == 0xFF && tile[end + 1] == 0xD9))
        --end;
    return {segments.back().end, end};
}

size_t frameHeaderEnd(const std::vector<uint8_t>& tile) {
    for (const Segment& s : segmentsOf(tile))
        if (s.marker == 0xC0 || s.marker == 0xC2 || s.marker == 0xC9)
            return s.end;
    return 0;
}

std::vector<uint8_t> damagedTile(const std::vector<uint8_t>& tile, const std::string& damage) {
    std::vector<uint8_t> b = tile;
    const std::vector<Segment> segments = segmentsOf(b);
    const auto [start, end] = scanDataOf(b);
    const Segment* frame = find(segments, 0xC0);
    const Segment* dht = find(segments, 0xC4);
    const Segment* sos = find(segments, 0xDA);
    // Each damage needs a baseline frame header, a Huffman table, a scan header and more than 8
    // bytes of scan data; without these, or for an unknown name, the result is empty.
    if (!frame || !dht || !sos || start == 0 || end <= start + 8)
        return {};
    const uint8_t endMarker[2] = {0xFF, 0xD9};
    const Segment* app0 = find(segments, 0xE0);
    const Segment* dqt = find(segments, 0xDB);
    if (damage == "start and end markers alone") {
        b = {0xFF, 0xD8, 0xFF, 0xD9};
    } else if (damage == "JFIF segment over its tables") {
        // 200 bytes from the segment's length field: past the tables and the frame header
        // that follow it, into the Huffman tables.
        if (!app0 || app0->start + 204 <= frame->end || app0->start + 204 >= sos->start)
            return {};
        b[app0->start + 2] = 0;
        b[app0->start + 3] = 200;
    } else if (damage == "zero quantisation step") {
        // The table needs its 69 bytes (marker, length, precision and id byte, 64 steps), with
        // precision 0 and id 0 in byte 4; byte 5 is its first step.
        if (!dqt || dqt->end < dqt->start + 69 || b[dqt->start + 4] != 0)
            return {};
        b[dqt->start + 5] = 0;
    } else if (damage == "no scan data") {
        b.resize(start);
        b.insert(b.end(), endMarker, endMarker + 2);
    } else if (damage == "cut in half") {
        b.resize(b.size() / 2);
        b.insert(b.end(), endMarker, endMarker + 2);
    } else if (damage == "end marker inside the data") {
        size_t p = (start + end) / 2;
        // Moves on until none of the three bytes around p is FF, so the FF D9 written here cannot
        // merge with a stuffed pair or a neighbouring FF.
        while (p + 2 < end && (b[p - 1] == 0xFF || b[p] == 0xFF || b[p + 1] == 0xFF))
            ++p;
        b[p] = 0xFF;
        b[p + 1] = 0xD9;
    } else if (damage == "stuffed byte made an end marker") {
        size_t p = start;
        while (p + 1 < end && !(b[p] == 0xFF && b[p + 1] == 0x00))
            ++p;
        if (p + 1 >= end)
            return {};
        b[p + 1] = 0xD9;
    } else if (damage == "labelled progressive" || damage == "labelled arithmetic") {
        // Only the frame marker changes; tables and data stay baseline Huffman-coded.
        b[frame->start + 1] = damage == "labelled progressive" ? 0xC2 : 0xC9;
    } else if (damage == "Huffman table of length 3") {
        b[dht->start + 2] = 0;
        b[dht->start + 3] = 3;
    } else if (damage == "scan of no components") {
        b[sos->start + 4] = 0;
    } else if (damage == "restart interval without markers") {
        const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01};
        // A restart interval of one MCU goes in before the scan header, while the data holds no
        // restart markers.
        b.insert(b.begin() + long(sos->start), dri, dri + 6);
    } else if (damage == "frame header twice") {
        const std::vector<uint8_t> copy(b.begin() + long(frame->start),
                                        b.begin() + long(frame->end));
        b.insert(b.begin() + long(frame->end), copy.begin(), copy.end());
    } else {
        return {};
    }
    return b;
}

}  // namespace lv_test

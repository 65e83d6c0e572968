#include "codecs/jpeg_scan_decoder.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include "core/stream.h"
#include "platform/threads.h"

namespace {

// Zigzag order to natural order.
constexpr uint8_t kNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Bytes of the next piece a piece carries, so that the block running over its end decodes
// from its own bytes. A block of an 8-bit image takes at most 64 codes of 16 bits and 10
// value bits, twice that with every byte stuffed.
constexpr size_t kMargin = 2048;

// Blocks that start this close to the end of data that no marker closes are left to the
// library: its reader looks a few bytes ahead, meets the end there and gives up on the
// block it is in.
constexpr uint64_t kOpenEndBits = 512;

constexpr int kLookBits = 10;

bool isRestart(uint8_t c) { return c >= 0xD0 && c <= 0xD7; }

}  // namespace

// A Huffman table: codes up to kLookBits long by one look-up, longer ones by length.
struct vd_jpeg_scan_decoder::Table {
    // An AC coefficient whose code and value bits both fit in kLookBits, decoded by one
    // look-up: its value, the zeros before it, and the bits it takes (0: not so short).
    struct Short {
        int16_t value;
        uint8_t run;
        uint8_t bits;
    };
    uint16_t look[1 << kLookBits] = {};  // length << 8 | symbol; 0: longer or no code
    Short shortAc[1 << kLookBits] = {};
    int32_t maxCode[18] = {};             // largest code of each length, -1 when none
    int32_t valOffset[18] = {};
    uint8_t values[256] = {};
    uint8_t largest = 0;  // the largest symbol

    // The table last built from, so that the same table is not built again.
    bool built = false;
    uint8_t fromBits[17] = {};
    uint8_t fromValues[256] = {};

    bool build(const JHUFF_TBL* t) {
        if (t && built && std::memcmp(fromBits, t->bits, sizeof fromBits) == 0 &&
            std::memcmp(fromValues, t->huffval, sizeof fromValues) == 0)
            return true;
        *this = Table{};
        if (!t)
            return false;
        int count = 0;
        uint8_t sizes[257];
        for (int l = 1; l <= 16; ++l) {
            const int n = t->bits[l];
            if (count + n > 256)
                return false;
            for (int i = 0; i < n; ++i)
                sizes[count++] = uint8_t(l);
        }
        sizes[count] = 0;
        uint32_t codes[256];
        uint32_t code = 0;
        int si = count ? sizes[0] : 0;
        for (int p = 0; p < count;) {
            while (p < count && sizes[p] == si)
                codes[p++] = code++;
            // The codes of a length must fit it without the all-ones code, which no table
            // may use (the library refuses such a table before the first row).
            if (code >= (uint32_t(1) << si))
                return false;
            code <<= 1;
            ++si;
        }
        std::memcpy(values, t->huffval, 256);
        for (int i = 0; i < count; ++i)
            largest = std::max(largest, values[i]);
        int p = 0;
        for (int l = 1; l <= 16; ++l) {
            if (t->bits[l]) {
                valOffset[l] = p - int32_t(codes[p]);
                p += t->bits[l];
                maxCode[l] = int32_t(codes[p - 1]);
            } else {
                maxCode[l] = -1;
            }
        }
        maxCode[17] = std::numeric_limits<int32_t>::max();
        for (int i = 0; i < count; ++i) {
            const int l = sizes[i];
            if (l > kLookBits)
                break;
            const uint32_t first = codes[i] << (kLookBits - l);
            for (uint32_t k = 0; k < (uint32_t(1) << (kLookBits - l)); ++k)
                look[first + k] = uint16_t(l << 8 | values[i]);
        }
        for (uint32_t i = 0; i < (uint32_t(1) << kLookBits); ++i) {
            const int l = look[i] >> 8;
            const int rs = look[i] & 0xFF;
            const int s = rs & 15;
            if (l == 0 || s == 0 || l + s > kLookBits)
                continue;
            const int v = int(i >> (kLookBits - l - s)) & ((1 << s) - 1);
            const int value = v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
            shortAc[i] = {int16_t(value), uint8_t(rs >> 4), uint8_t(l + s)};
        }
        std::memcpy(fromBits, t->bits, sizeof fromBits);
        std::memcpy(fromValues, t->huffval, sizeof fromValues);
        built = true;
        return true;
    }
};

namespace {

// What a scan's layout is made of besides its tables.
struct ScanShape {
    struct Slot {
        uint8_t comp;  // frame index
        uint8_t dx, dy;
    };
    int blocksInMcu = 0;
    Slot slots[D_MAX_BLOCKS_IN_MCU] = {};
    bool interleaved = false;
    unsigned mcusPerRow = 0, mcuRows = 0, totalMcus = 0;
    unsigned restartInterval = 0;
    int h[MAX_COMPONENTS] = {}, v[MAX_COMPONENTS] = {};
    unsigned heightInBlocks[MAX_COMPONENTS] = {};
};

}  // namespace

struct vd_jpeg_scan_decoder::Layout : ScanShape {
    // By table number; components that share a table share its look-ups in the cache.
    Table dcTables[NUM_HUFF_TBLS], acTables[NUM_HUFF_TBLS];
    const Table* dc[MAX_COMPONENTS] = {};
    const Table* ac[MAX_COMPONENTS] = {};

    // Everything but the tables, which the next scan may share.
    void clearShape() {
        static_cast<ScanShape&>(*this) = ScanShape{};
        for (int i = 0; i < MAX_COMPONENTS; ++i)
            dc[i] = ac[i] = nullptr;
    }
};

namespace {

struct Record {
    uint32_t bit;    // first data bit, from the piece's first
    uint32_t end;    // first data bit after the block
    uint32_t coef;   // first of its coefficients in the piece's lists
    int16_t dcDiff;
    uint8_t count;   // coefficients after the DC
    uint8_t phase;   // block of the MCU
    uint8_t restart; // 0, or 1 + the number of the restart marker just before the block
};

// Moves as many whole bytes as fit from p into the bit buffer at once, when none of the
// next eight is 0xFF (no stuffing and no marker to look at). False when it took none.
inline bool takeWholeBytes(const uint8_t*& p, const uint8_t* end, uint64_t& buf, int& n,
                           uint64_t& fed) {
    if (end - p < 8)
        return false;
    uint64_t w;
    std::memcpy(&w, p, 8);
    w = __builtin_bswap64(w);
    const uint64_t x = ~w;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0)
        return false;
    const int k = (64 - n) >> 3;
    buf |= (w >> (64 - 8 * k)) << (64 - n - 8 * k);
    n += 8 * k;
    p += k;
    fed += uint64_t(k);
    return true;
}

// Reads the data bits of entropy-coded bytes: stuffed zero bytes dropped, and zero bits
// fed once a marker or the end of the bytes is reached, as the library's reader does.
struct Bits {
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    uint64_t buf = 0;  // next bits, from the top
    int n = 0;         // bits in buf
    uint64_t fed = 0;  // data bytes taken into buf
    uint64_t zeros = 0;
    const uint8_t* marker = nullptr;  // where the marker that stopped the data is
    bool stopped = false;

    void reset(const uint8_t* at, const uint8_t* e, uint64_t dataBytes) {
        p = at;
        end = e;
        buf = 0;
        n = 0;
        fed = dataBytes;
        zeros = 0;
        marker = nullptr;
        stopped = false;
    }
    uint64_t pos() const { return fed * 8 + zeros - uint64_t(n); }
    bool overran() const { return pos() > fed * 8; }
    // Data bits left before the marker or end that stopped the data.
    uint64_t left() const { return fed * 8 - std::min(pos(), fed * 8); }

    __attribute__((noinline)) void fill() {
        while (n <= 56) {
            if (!stopped) {
                if (takeWholeBytes(p, end, buf, n, fed))
                    continue;
                if (p < end) {
                    const uint8_t c = *p;
                    if (c != 0xFF) {
                        ++p;
                        buf |= uint64_t(c) << (56 - n);
                        n += 8;
                        ++fed;
                        continue;
                    }
                    if (end - p >= 2 && p[1] == 0) {
                        p += 2;
                        buf |= uint64_t(0xFF) << (56 - n);
                        n += 8;
                        ++fed;
                        continue;
                    }
                    if (end - p >= 2)
                        marker = p;
                }
                stopped = true;
            }
            n += 8;
            zeros += 8;
        }
    }
    void skip(int k) {
        buf <<= k;
        n -= k;
    }
};

inline int extend(int v, int s) { return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v; }

// The bit buffer of a reader while a block decodes, held in registers: the reader itself
// is touched only to refill where the fast refill cannot.
struct Window {
    Bits& b;
    uint64_t buf;
    int n;
    const uint8_t* p;
    uint64_t fed;

    explicit Window(Bits& bits) : b(bits), buf(bits.buf), n(bits.n), p(bits.p), fed(bits.fed) {}
    void put() {
        b.buf = buf;
        b.n = n;
        b.p = p;
        b.fed = fed;
    }
    void refill() {
        if (!b.stopped && takeWholeBytes(p, b.end, buf, n, fed))
            return;
        put();
        b.fill();
        buf = b.buf;
        n = b.n;
        p = b.p;
        fed = b.fed;
    }
    uint32_t peek(int k) const { return uint32_t(buf >> (64 - k)); }
    void skip(int k) {
        buf <<= k;
        n -= k;
    }
    int get(int k) {
        const int v = int(buf >> (64 - k));
        skip(k);
        return v;
    }

    // The next symbol, or -1 for a bit string that is no code.
    int symbol(const vd_jpeg_scan_decoder::Table& t) {
        const uint16_t e = t.look[peek(kLookBits)];
        if (e) {
            skip(e >> 8);
            return e & 0xFF;
        }
        for (int l = kLookBits + 1; l <= 16; ++l) {
            const int32_t code = int32_t(peek(l));
            if (code <= t.maxCode[l]) {
                skip(l);
                return t.values[(code + t.valOffset[l]) & 0xFF];
            }
        }
        return -1;
    }
};

// How a block's decoding ended.
enum class Block : uint8_t {
    ok,
    // Not taken: the library would warn or give up, or no 8-bit image has such values;
    // the caller decides.
    irregular,
    // A bit string no table holds as a code, with enough data after it that the library,
    // reading those same bits, says so itself (its bad-code warning) and nothing else first.
    badCode,
};

// Decodes one block: the DC difference and the AC coefficients (natural positions and
// values).
inline Block decodeBlock(Bits& bits, const vd_jpeg_scan_decoder::Table& dc,
                         const vd_jpeg_scan_decoder::Table& ac, int16_t* dcDiff, uint8_t* pos,
                         int16_t* val, int* count) {
    Window b(bits);
    bool ok = false;
    int c = 0;
    if (b.n < 32)
        b.refill();
    int s = b.symbol(dc);
    bool noCode = s < 0;
    if (s >= 0 && s <= 11) {
        *dcDiff = int16_t(s ? extend(b.get(s), s) : 0);
        ok = true;
        for (int k = 1; k < 64; ++k) {
            if (b.n < 32)
                b.refill();
            const vd_jpeg_scan_decoder::Table::Short e = ac.shortAc[b.peek(kLookBits)];
            if (e.bits) {
                b.skip(e.bits);
                k += e.run;
                if (k > 63) {
                    ok = false;
                    break;
                }
                pos[c] = kNatural[k];
                val[c] = e.value;
                ++c;
                continue;
            }
            const int rs = b.symbol(ac);
            if (rs < 0) {
                ok = false;
                noCode = true;
                break;
            }
            const int r = rs >> 4;
            s = rs & 15;
            if (s) {
                k += r;
                if (k > 63 || s > 10) {
                    ok = false;
                    break;
                }
                pos[c] = kNatural[k];
                val[c] = int16_t(extend(b.get(s), s));
                ++c;
            } else {
                if (r != 15)
                    break;
                k += 15;
            }
        }
    }
    b.put();
    *count = c;
    if (ok)
        return bits.overran() ? Block::irregular : Block::ok;
    // The library takes the code's bits one by one until it has 17 and no code: when the
    // data stops before the 17th, it says first that the data stopped.
    return noCode && bits.left() >= 17 ? Block::badCode : Block::irregular;
}

// Puts the reader at data bit `bit` of the bytes [begin, end), counted from their first.
void seekBits(Bits& b, const uint8_t* begin, const uint8_t* end, uint64_t bit) {
    const uint64_t want = bit / 8;
    const uint8_t* p = begin;
    uint64_t data = 0;
    while (data < want && p < end) {
        const uint8_t* f = static_cast<const uint8_t*>(std::memchr(p, 0xFF, size_t(end - p)));
        const uint64_t plain = uint64_t((f ? f : end) - p);
        if (data + plain >= want) {
            p += want - data;
            data = want;
            break;
        }
        data += plain;
        p = f ? f : end;
        if (!f)
            break;
        if (end - p >= 2 && p[1] == 0) {
            p += 2;
            ++data;
        } else if (end - p >= 2 && isRestart(p[1])) {
            p += 2;
        } else {
            break;  // the data stops here
        }
    }
    b.reset(p, end, data);
    b.fill();
    const int skip = int(bit - data * 8);
    if (skip > 0 && skip <= 8)
        b.skip(skip);
}

}  // namespace

struct vd_jpeg_scan_decoder::Piece {
    std::vector<uint8_t> bytes;  // its own bytes, then kMargin of the next piece's
    size_t own = 0;
    uint64_t firstBit = 0;  // data bit of the scan its first data bit is
    uint64_t ownBits = 0;
    bool last = false;
    std::vector<Record> records;
    // Coefficients of the kept blocks after their DC: natural positions and values. The
    // lists are longer than used, so that a block decodes straight into them.
    std::vector<uint8_t> pos;
    std::vector<int16_t> val;
    size_t coefs = 0;
    bool done = false;
};

namespace {

// Decodes a piece from its first byte as if a block started there, keeping every block.
// Where that goes wrong (it does, when the piece does not start at a block), it goes on
// from the next bytes; past a restart marker, at the first block of an MCU.
void decodePiece(vd_jpeg_scan_decoder::Piece& piece, const vd_jpeg_scan_decoder::Layout& l,
                 const std::atomic<bool>& stop) {
    const uint8_t* begin = piece.bytes.data();
    const uint8_t* end = begin + piece.bytes.size();
    piece.records.clear();
    piece.coefs = 0;
    Bits b;
    b.reset(begin, end, 0);
    int phase = 0;
    uint8_t restart = 0;
    for (unsigned blocks = 0;; ++blocks) {
        if ((blocks & 4095) == 0 && stop.load(std::memory_order_relaxed))
            return;
        if (b.n < 32)
            b.fill();
        const uint64_t at = b.pos();
        if (!piece.last && at >= piece.ownBits)
            return;
        if (b.stopped && b.left() < 8) {
            if (!b.marker || !isRestart(b.marker[1]))
                return;  // the end of the data
            const uint8_t number = uint8_t(b.marker[1] - 0xD0);
            const uint64_t data = b.fed;
            b.reset(b.marker + 2, end, data);
            phase = 0;
            restart = uint8_t(1 + number);
            continue;
        }
        const auto& slot = l.slots[phase];
        int16_t dcDiff = 0;
        int count = 0;
        if (piece.pos.size() < piece.coefs + DCTSIZE2) {
            const size_t room = std::max(piece.pos.size() * 2, piece.coefs + 4096);
            piece.pos.resize(room);
            piece.val.resize(room);
        }
        if (decodeBlock(b, *l.dc[slot.comp], *l.ac[slot.comp], &dcDiff,
                        piece.pos.data() + piece.coefs, piece.val.data() + piece.coefs,
                        &count) != Block::ok) {
            // Not a block start after all: go on from the bytes not yet read.
            if (b.stopped && b.marker && isRestart(b.marker[1])) {
                const uint8_t number = uint8_t(b.marker[1] - 0xD0);
                const uint64_t data = b.fed;
                b.reset(b.marker + 2, end, data);
                restart = uint8_t(1 + number);
            } else if (b.stopped) {
                return;
            } else {
                const uint64_t data = b.fed;
                b.reset(b.p, end, data);
                restart = 0;
            }
            phase = 0;
            continue;
        }
        Record r;
        r.bit = uint32_t(at);
        r.end = uint32_t(b.pos());
        r.coef = uint32_t(piece.coefs);
        r.dcDiff = dcDiff;
        r.count = uint8_t(count);
        r.phase = uint8_t(phase);
        r.restart = restart;
        piece.records.push_back(r);
        piece.coefs += size_t(count);
        restart = 0;
        if (++phase == l.blocksInMcu)
            phase = 0;
    }
}

}  // namespace

vd_jpeg_scan_decoder::vd_jpeg_scan_decoder(int workers, size_t pieceBytes)
    : workers_(std::max(workers, 1)), pieceBytes_(std::max<size_t>(pieceBytes, 64)) {}

vd_jpeg_scan_decoder::~vd_jpeg_scan_decoder() = default;

bool vd_jpeg_scan_decoder::prepare(const jpeg_decompress_struct& c) {
    // The last layout's tables are kept: a decoder given tile after tile of one file
    // builds each of its tables once.
    std::unique_ptr<Layout> l = std::move(layout_);
    if (!l)
        l = spare_ ? std::move(spare_) : std::make_unique<Layout>();
    l->clearShape();
    if (!describe(c, *l)) {
        spare_ = std::move(l);
        return false;
    }
    layout_ = std::move(l);
    return true;
}

bool vd_jpeg_scan_decoder::describe(const jpeg_decompress_struct& c, Layout& layout) {
    Layout* l = &layout;
    if (c.progressive_mode || c.arith_code || c.data_precision != 8 || c.Ss != 0 ||
        c.Se != DCTSIZE2 - 1 || c.Ah != 0 || c.Al != 0)
        return false;
    if (c.comps_in_scan != c.num_components || c.num_components < 1 ||
        c.num_components > MAX_COMPS_IN_SCAN || c.max_h_samp_factor < 1 ||
        c.max_v_samp_factor < 1)
        return false;
    l->restartInterval = c.restart_interval;
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& ci = c.comp_info[i];
        if (ci.h_samp_factor < 1 || ci.v_samp_factor < 1 || ci.width_in_blocks == 0 ||
            ci.height_in_blocks == 0)
            return false;
        l->h[i] = ci.h_samp_factor;
        l->v[i] = ci.v_samp_factor;
        l->heightInBlocks[i] = ci.height_in_blocks;
    }
    // Tables by the scan's own choice per component; a missing or broken table is the
    // library's to report.
    for (int i = 0; i < c.comps_in_scan; ++i) {
        const jpeg_component_info* ci = c.cur_comp_info[i];
        if (!ci || ci->component_index < 0 || ci->component_index >= c.num_components ||
            ci->dc_tbl_no < 0 || ci->dc_tbl_no >= NUM_HUFF_TBLS || ci->ac_tbl_no < 0 ||
            ci->ac_tbl_no >= NUM_HUFF_TBLS)
            return false;
        const int f = ci->component_index;
        Table& dc = l->dcTables[ci->dc_tbl_no];
        Table& ac = l->acTables[ci->ac_tbl_no];
        if (!dc.build(c.dc_huff_tbl_ptrs[ci->dc_tbl_no]) || dc.largest > 15 ||
            !ac.build(c.ac_huff_tbl_ptrs[ci->ac_tbl_no]))
            return false;
        l->dc[f] = &dc;
        l->ac[f] = &ac;
    }
    if (c.comps_in_scan == 1) {
        const jpeg_component_info* ci = c.cur_comp_info[0];
        l->interleaved = false;
        l->blocksInMcu = 1;
        l->slots[0] = {uint8_t(ci->component_index), 0, 0};
        l->mcusPerRow = ci->width_in_blocks;
        const unsigned v = unsigned(ci->v_samp_factor);
        l->mcuRows = (ci->height_in_blocks + v - 1) / v;
        l->totalMcus = ci->width_in_blocks * ci->height_in_blocks;
    } else {
        l->interleaved = true;
        int n = 0;
        for (int i = 0; i < c.comps_in_scan; ++i) {
            const jpeg_component_info* ci = c.cur_comp_info[i];
            for (int y = 0; y < ci->v_samp_factor; ++y)
                for (int x = 0; x < ci->h_samp_factor; ++x) {
                    if (n >= D_MAX_BLOCKS_IN_MCU)
                        return false;
                    l->slots[n++] = {uint8_t(ci->component_index), uint8_t(x), uint8_t(y)};
                }
        }
        l->blocksInMcu = n;
        const unsigned mcuW = unsigned(c.max_h_samp_factor) * DCTSIZE;
        const unsigned mcuH = unsigned(c.max_v_samp_factor) * DCTSIZE;
        l->mcusPerRow = (c.image_width + mcuW - 1) / mcuW;
        l->mcuRows = (c.image_height + mcuH - 1) / mcuH;
        if (uint64_t(l->mcusPerRow) * l->mcuRows > std::numeric_limits<uint32_t>::max())
            return false;
        l->totalMcus = l->mcusPerRow * l->mcuRows;
    }
    return l->mcuRows == c.total_iMCU_rows;
}

bool vd_jpeg_scan_decoder::scanIsWhole(const uint8_t* data, size_t length,
                                       size_t* through) const {
    if (!layout_ || !data)
        return false;
    const Layout& l = *layout_;
    const uint8_t* end = data + length;
    Bits b;
    b.reset(data, end, 0);
    // The data before a marker: no whole byte may be left over, as the library counts
    // such bytes as damage before a restart marker, and the marker must be the one due.
    auto endsAtMarker = [&b](uint8_t marker) {
        if (!b.stopped)
            b.fill();
        return b.stopped && b.left() < 8 && b.marker && b.marker[1] == marker;
    };
    uint8_t pos[DCTSIZE2];
    int16_t val[DCTSIZE2];
    unsigned sinceRestart = 0, restartNumber = 0;
    for (unsigned mcu = 0; mcu < l.totalMcus; ++mcu) {
        if (l.restartInterval && sinceRestart == l.restartInterval) {
            if (!endsAtMarker(uint8_t(0xD0 + restartNumber)))
                return false;
            const uint64_t fed = b.fed;
            b.reset(b.marker + 2, end, fed);
            restartNumber = (restartNumber + 1) & 7;
            sinceRestart = 0;
        }
        for (int k = 0; k < l.blocksInMcu; ++k) {
            const int comp = l.slots[k].comp;
            int16_t dcDiff = 0;
            int count = 0;
            if (decodeBlock(b, *l.dc[comp], *l.ac[comp], &dcDiff, pos, val, &count) != Block::ok)
                return false;
        }
        ++sinceRestart;
    }
    if (!endsAtMarker(0xD9))
        return false;
    if (through)
        *through = size_t(b.marker + 2 - data);
    return true;
}

void vd_jpeg_scan_decoder::stop() {
    stopRequested_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
}

void vd_jpeg_scan_decoder::work() {
    for (;;) {
        std::shared_ptr<Piece> piece;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || finished_ || !queue_.empty(); });
            if (quit_ || queue_.empty())
                return;
            piece = queue_.front();
            queue_.erase(queue_.begin());
        }
        try {
            decodePiece(*piece, *layout_, stopRequested_);
        } catch (const std::bad_alloc&) {
            // No blocks kept: the true path decodes the whole piece itself.
            piece->records.clear();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            piece->done = true;
        }
        changed_.notify_all();
    }
}

namespace {

using Piece = vd_jpeg_scan_decoder::Piece;
using Layout = vd_jpeg_scan_decoder::Layout;
using Sink = vd_jpeg_scan_decoder::Sink;
using Outcome = vd_jpeg_scan_decoder::Outcome;

// The reading of the scan and its cutting into pieces: bytes from what the library's
// source still held, then from the stream.
struct ScanReading {
    ScanReading(const uint8_t* buffered, size_t bufferedBytes, vd_stream* stream, size_t bytes)
        : held(buffered), heldLeft(bufferedBytes), rest(stream), pieceBytes(bytes) {}

    // More bytes into carry, from what the library's source held and then the stream.
    void readMore(size_t want);
    // The next piece cut off the scan, or null when there is none.
    std::shared_ptr<Piece> cutPiece();
    // A piece to cut into, with room for its kept blocks.
    std::shared_ptr<Piece> pieceToFill();

    // Bytes read but not yet in a piece: carry from carryAt on. What pieces took is dropped
    // from the front only once it is most of the buffer, not at every piece.
    std::vector<uint8_t> carry;
    size_t carryAt = 0;
    const uint8_t* held;  // what the library's source still held
    size_t heldLeft;
    vd_stream* rest;
    const size_t pieceBytes;
    uint64_t dataBytesBefore = 0;  // data bytes (stuffing and markers not counted) so far
    bool scanEnded = false;        // a marker other than a restart marker was read
    uint8_t endCode = 0;           // that marker's code
    bool streamEnded = false;      // the stream ended (or failed) before such a marker
    // Where the data no marker closes comes near its end: blocks from this data bit on are
    // the library's (see kOpenEndBits).
    uint64_t openEndFrom = std::numeric_limits<uint64_t>::max();
    std::vector<std::shared_ptr<Piece>> spare;  // pieces the true path is done with
};

void ScanReading::readMore(size_t want) {
    if (carryAt > 0 && carryAt >= carry.size() / 2) {
        carry.erase(carry.begin(), carry.begin() + ptrdiff_t(carryAt));
        carryAt = 0;
    }
    while (carry.size() - carryAt < want && !streamEnded) {
        if (heldLeft) {
            const size_t n = std::min(heldLeft, want - (carry.size() - carryAt));
            carry.insert(carry.end(), held, held + n);
            held += n;
            heldLeft -= n;
            continue;
        }
        const size_t old = carry.size();
        const size_t n = std::max(want - (old - carryAt), size_t(64) << 10);
        carry.resize(old + n);
        const size_t got = rest ? streamReadC(carry.data() + old, n, rest) : 0;
        carry.resize(old + got);
        if (got == 0)
            streamEnded = true;
    }
}

std::shared_ptr<Piece> ScanReading::pieceToFill() {
    // Pieces come back once emitted, and keep their lists' room.
    std::shared_ptr<Piece> piece;
    if (!spare.empty()) {
        piece = std::move(spare.back());
        spare.pop_back();
        piece->done = false;
    } else {
        piece = std::make_shared<Piece>();
    }
    // Room for what a piece of a photograph holds (about one block in nine bytes, one
    // coefficient a byte), made here rather than by the workers as they decode.
    const size_t blocksGuess = pieceBytes / 6 + 64;
    const size_t coefsGuess = pieceBytes + DCTSIZE2;
    if (piece->records.capacity() < blocksGuess)
        piece->records.reserve(blocksGuess);
    if (piece->pos.size() < coefsGuess) {
        piece->pos.resize(coefsGuess);
        piece->val.resize(coefsGuess);
    }
    return piece;
}

// Cuts pieceBytes off the scan (a little more rather than split a stuffed byte or a
// marker; a short rest goes with the last piece), counts its data bits, and finds the
// scan's end.
std::shared_ptr<Piece> ScanReading::cutPiece() {
    if (scanEnded || (streamEnded && carry.size() == carryAt))
        return nullptr;
    readMore(2 * pieceBytes + kMargin + 2);
    const size_t avail = carry.size() - carryAt;
    if (avail == 0)
        return nullptr;
    size_t own = std::min(pieceBytes, avail);
    if (streamEnded && avail - own < pieceBytes / 2 + kMargin)
        own = avail;
    std::shared_ptr<Piece> piece = pieceToFill();
    const uint8_t* d = carry.data() + carryAt;
    uint64_t data = 0;
    size_t i = 0;
    bool ended = false;
    while (i < own) {
        const uint8_t* f = static_cast<const uint8_t*>(std::memchr(d + i, 0xFF, own - i));
        if (!f) {
            data += own - i;
            i = own;
            break;
        }
        const size_t j = size_t(f - d);
        data += j - i;
        if (j + 1 >= avail) {  // a lone 0xFF at the very end of the stream
            i = avail;
            break;
        }
        const uint8_t c = d[j + 1];
        if (c == 0) {
            ++data;
            i = j + 2;
        } else if (isRestart(c)) {
            i = j + 2;
        } else {
            i = j + 2;  // the marker that ends the scan goes with the piece
            ended = true;
            endCode = c;
            break;
        }
    }
    own = std::min(std::max(own, i), avail);
    piece->own = own;
    piece->firstBit = dataBytesBefore * 8;
    piece->ownBits = data * 8;
    dataBytesBefore += data;
    const size_t take = ended ? own : std::min(avail, own + kMargin);
    piece->bytes.assign(d, d + take);
    carryAt += own;
    if (ended)
        scanEnded = true;
    piece->last = ended || (streamEnded && carry.size() == carryAt);
    if (piece->last && !ended) {
        // No marker closes the data: the library's reader meets the end of the stream
        // while it still decodes the last blocks.
        const uint64_t endBit = dataBytesBefore * 8;
        openEndFrom = endBit > kOpenEndBits ? endBit - kOpenEndBits : 0;
    }
    return piece;
}

// Where the true path stands, and the reader it decodes with where no kept block fits.
struct TruePath {
    explicit TruePath(const Layout& l)
        : v0(unsigned(l.v[l.slots[0].comp])), restartsToGo(l.restartInterval) {}

    uint64_t at = 0;  // data bit of the scan
    int phase = 0;    // block of the MCU
    unsigned mcu = 0;
    // Where the MCU is: its column, and its row of MCUs (one-component scans: its block row,
    // and the block row within the MCU row).
    unsigned mcuX = 0, mcuY = 0, yInRow = 0, mcuRow = 0;
    const unsigned v0;
    unsigned restartsToGo;
    unsigned nextRestart = 0;
    int32_t dcPred[MAX_COMPONENTS] = {};
    unsigned row = 0;  // the MCU row the sink gave blocks for
    JBLOCKARRAY* blocks = nullptr;
    Bits own;  // decodes where no kept block fits
    const Piece* ownPiece = nullptr;
    uint8_t posBuf[64];
    int16_t valBuf[64];
};

// A block the true path takes: a kept one, or one it decoded itself.
struct PathBlock {
    int16_t dcDiff;
    const uint8_t* pos;
    const int16_t* val;
    int count;
    uint64_t after;  // first data bit after the block, from the piece's first
};

// onward: on with the next block, or into the next piece once a piece's own bits are
// passed. irregular: the library decodes from the current row on. badCode: the current
// row holds a code that is no code. sinkStopped: the sink takes no more rows.
enum class Step { onward, complete, irregular, badCode, sinkStopped };

// Decodes the block at bit `from` of the piece on the true path itself, reading on from
// the block before when that was decoded here too. Anything but ok where the library would
// not take the data silently.
Block decodeOnPath(TruePath& t, const Piece& piece, const Layout& l, int comp, uint64_t from,
                   bool restartDue, PathBlock* b) {
    Bits& own = t.own;
    const uint8_t* begin = piece.bytes.data();
    const uint8_t* end = begin + piece.bytes.size();
    if (t.ownPiece != &piece || own.pos() != from) {
        seekBits(own, begin, end, from);
        t.ownPiece = &piece;
        if (own.pos() != from)
            return Block::irregular;
    }
    if (restartDue) {
        if (own.n < 32)
            own.fill();
        if (!own.stopped || own.left() >= 8 || !own.marker ||
            own.marker[1] != 0xD0 + t.nextRestart)
            return Block::irregular;
        const uint64_t data = own.fed;
        own.reset(own.marker + 2, end, data);
    }
    const Block decoded =
        decodeBlock(own, *l.dc[comp], *l.ac[comp], &b->dcDiff, t.posBuf, t.valBuf, &b->count);
    if (decoded != Block::ok)
        return decoded;
    b->pos = t.posBuf;
    b->val = t.valBuf;
    b->after = own.pos();
    return Block::ok;
}

// Moves the true path to the next place in the MCU after a block; true when the block
// completed its MCU row.
bool passBlock(TruePath& t, const Layout& l) {
    // The MCU row is complete after its last block.
    bool rowEnds = false;
    if (++t.phase == l.blocksInMcu) {
        t.phase = 0;
        ++t.mcu;
        if (t.restartsToGo)
            --t.restartsToGo;
        if (++t.mcuX == l.mcusPerRow) {
            t.mcuX = 0;
            if (l.interleaved) {
                rowEnds = true;
                ++t.mcuRow;
            } else {
                ++t.mcuY;
                if (++t.yInRow == t.v0 || t.mcuY == l.heightInBlocks[l.slots[0].comp]) {
                    rowEnds = true;
                    t.yInRow = 0;
                    ++t.mcuRow;
                }
            }
        }
    }
    return rowEnds;
}

// Puts a block of the true path where it goes in its MCU row and moves the path past it;
// the row goes to the sink after its last block. Irregular where the DC value leaves the
// range of a coefficient.
Step placeBlock(TruePath& t, const Piece& piece, const Layout& l, const Layout::Slot& slot,
                const PathBlock& b, bool restartDue, Sink& sink, unsigned* rowsDone) {
    if (restartDue) {
        std::fill(t.dcPred, t.dcPred + MAX_COMPONENTS, 0);
        t.nextRestart = (t.nextRestart + 1) & 7;
        t.restartsToGo = l.restartInterval;
    }
    const int32_t dc = t.dcPred[slot.comp] + b.dcDiff;
    if (dc < -32768 || dc > 32767)
        return Step::irregular;
    t.dcPred[slot.comp] = dc;
    // Where the block goes.
    unsigned bx, by;
    const unsigned blockRow = t.mcuRow;
    if (l.interleaved) {
        bx = t.mcuX * unsigned(l.h[slot.comp]) + slot.dx;
        by = unsigned(slot.dy);
    } else {
        bx = t.mcuX;
        by = t.yInRow;
    }
    if (!t.blocks || blockRow != t.row) {
        t.row = blockRow;
        t.blocks = sink.blocksFor(t.row);
        if (!t.blocks)
            return Step::sinkStopped;
    }
    JCOEF* block = t.blocks[slot.comp][by][bx];
    block[0] = JCOEF(dc);
    for (int k = 0; k < b.count; ++k)
        block[b.pos[k]] = b.val[k];
    t.at = piece.firstBit + b.after;
    if (passBlock(t, l)) {
        sink.rowDone(t.row);
        *rowsDone = t.row + 1;
        t.blocks = nullptr;
    }
    return Step::onward;
}

// Follows the true path through a piece the workers are done with, from where the path
// stands: it takes a kept block wherever one starts where the path does (same bit, same
// place in the MCU, same restart state), and decodes the block itself where none does.
Step followPiece(TruePath& t, const Piece& piece, const Layout& l, uint64_t openEndFrom,
                 Sink& sink, unsigned* rowsDone) {
    const std::vector<Record>& recs = piece.records;
    size_t next = 0;  // the kept block to try first
    for (;;) {
        if (t.mcu == l.totalMcus)
            return Step::complete;
        const bool restartDue = l.restartInterval && t.phase == 0 && t.restartsToGo == 0;
        const uint64_t from = t.at - piece.firstBit;
        if (!piece.last && from >= piece.ownBits)
            return Step::onward;  // on into the next piece
        // A block after a restart marker starts at the next whole byte. The marker and
        // that block may lie in the piece's borrowed bytes: they are decoded here then.
        const uint64_t local = restartDue ? (from + 7) & ~uint64_t(7) : from;
        if (piece.firstBit + local >= openEndFrom)
            return Step::irregular;
        if (next >= recs.size() || recs[next].bit != local) {
            auto it = std::lower_bound(recs.begin(), recs.end(), local,
                                       [](const Record& r, uint64_t bit) { return r.bit < bit; });
            next = size_t(it - recs.begin());
        }
        const uint8_t wantRestart = restartDue ? uint8_t(1 + t.nextRestart) : 0;
        const Layout::Slot& slot = l.slots[t.phase];
        PathBlock b;
        if (next < recs.size() && recs[next].bit == local && recs[next].phase == t.phase &&
            recs[next].restart == wantRestart) {
            const Record& r = recs[next++];
            b = {r.dcDiff, piece.pos.data() + r.coef, piece.val.data() + r.coef, r.count, r.end};
            t.ownPiece = nullptr;
        } else {
            // No kept block starts here: the path decodes it, unless the data is not for
            // us to decode.
            const Block decoded = decodeOnPath(t, piece, l, slot.comp, from, restartDue, &b);
            if (decoded == Block::badCode)
                return Step::badCode;
            if (decoded != Block::ok)
                return Step::irregular;
        }
        const Step placed = placeBlock(t, piece, l, slot, b, restartDue, sink, rowsDone);
        if (placed != Step::onward)
            return placed;
    }
}

// The end of the scan, once the true path has passed its last MCU. The scan must end
// where its last block does: nothing but the padding bits of its last byte before the
// marker, and that marker the end of the image. Bytes left over, another segment or scan
// after it, or no end at all are the library's to read and judge, from the last row on.
Outcome endOfScan(const TruePath& t, const ScanReading& in) {
    const bool closed =
        in.scanEnded && in.endCode == 0xD9 && (t.at + 7) / 8 == in.dataBytesBefore;
    return closed ? Outcome::complete : Outcome::irregular;
}

}  // namespace

struct vd_jpeg_scan_decoder::Run {
    Run(const uint8_t* buffered, size_t bufferedBytes, vd_stream* rest, size_t pieceBytes,
        const Layout& l)
        : reading(buffered, bufferedBytes, rest, pieceBytes), path(l) {}

    ScanReading reading;
    std::vector<std::thread> threads;
    // Pieces cut and queued for the workers, in scan order; the true path is in the first.
    std::deque<std::shared_ptr<Piece>> inFlight;
    bool allCut = false;
    TruePath path;
};

bool vd_jpeg_scan_decoder::startWorkers(Run& r) {
    try {
        for (int i = 0; i < workers_; ++i)
            r.threads.push_back(vd_platform::startThread(
                [this] { work(); }, vd_platform::vd_thread_priority::aboveNormal));
    } catch (const std::system_error&) {
        endWorkers(r);
        return false;
    }
    return true;
}

// Keeps the workers a few pieces ahead of the true path: cuts pieces off the scan and
// queues them, and says when no more will come. A piece that cannot be had for want of
// memory ends the data there, as the end of the stream would.
void vd_jpeg_scan_decoder::handOutPieces(Run& r) {
    const size_t window = size_t(workers_) + 2;
    while (!r.allCut && r.inFlight.size() < window) {
        std::shared_ptr<Piece> p;
        try {
            p = r.reading.cutPiece();
        } catch (const std::bad_alloc&) {
            p = nullptr;
            r.reading.streamEnded = true;
        }
        if (!p) {
            r.allCut = true;
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            break;
        }
        if (p->last)
            r.allCut = true;
        r.inFlight.push_back(p);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(p);
            if (r.allCut)
                finished_ = true;
        }
        changed_.notify_all();
    }
}

// Waits until the workers are done with a piece; false when the run is to stop instead.
bool vd_jpeg_scan_decoder::waitForPiece(const Piece& piece) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return piece.done || stopRequested_.load(); });
    }
    return !stopRequested_.load();
}

void vd_jpeg_scan_decoder::endWorkers(Run& r) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    for (auto& t : r.threads)
        t.join();
    r.threads.clear();
}

vd_jpeg_scan_decoder::Outcome vd_jpeg_scan_decoder::run(const uint8_t* buffered,
                                                        size_t bufferedBytes, vd_stream* rest,
                                                        Sink& sink, unsigned* rowsDone) {
    *rowsDone = 0;
    if (!layout_)
        return Outcome::irregular;
    const Layout& l = *layout_;
    finished_ = false;
    queue_.clear();
    Run r(buffered, bufferedBytes, rest, pieceBytes_, l);
    if (!startWorkers(r))
        return Outcome::irregular;
    Outcome outcome = Outcome::irregular;
    for (;;) {
        handOutPieces(r);
        if (r.inFlight.empty())
            break;  // the data ended before the last MCU
        std::shared_ptr<Piece> piece = r.inFlight.front();
        if (!waitForPiece(*piece)) {
            outcome = Outcome::stopped;
            break;
        }
        const Step step = followPiece(r.path, *piece, l, r.reading.openEndFrom, sink, rowsDone);
        if (step == Step::sinkStopped) {
            endWorkers(r);
            *rowsDone = r.path.row;
            return Outcome::stopped;
        }
        if (step == Step::complete) {
            outcome = endOfScan(r.path, r.reading);
            break;
        }
        if (step == Step::irregular)
            break;
        if (step == Step::badCode) {
            outcome = Outcome::badCode;
            break;
        }
        if (piece->last)
            break;  // the data ended before the last MCU
        r.inFlight.pop_front();
        r.reading.spare.push_back(std::move(piece));
    }
    endWorkers(r);
    return outcome;
}

#include "readers/simple/ppm_reader.h"

#include <algorithm>

#include "platform/checked.h"
#include "readers/simple/row_file.h"

namespace {

// Headers are a few dozen bytes; a file that has not ended its header by then is not
// one this reader takes.
constexpr int64_t kMaxHeaderBytes = 65536;

bool refuse(const char* message) {
    std::fprintf(stderr, "%s", message);
    return false;
}

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Hands out the stream's bytes one at a time from a small buffer and counts them, so the
// stream can be put just after the last byte taken.
class HeaderBytes {
public:
    explicit HeaderBytes(vd_stream* stream) : stream_(stream) {}
    // The next byte, or -1 at the end of the stream, on a read error or past the cap.
    int next() {
        if (taken_ >= kMaxHeaderBytes) {
            tooLong_ = true;
            return -1;
        }
        if (pos_ == count_) {
            const int64_t n = stream_->read(buffer_, sizeof(buffer_));
            if (n <= 0)
                return -1;
            count_ = int(n);
            pos_ = 0;
        }
        ++taken_;
        return buffer_[pos_++];
    }
    int64_t taken() const { return taken_; }
    bool tooLong() const { return tooLong_; }

private:
    vd_stream* stream_;
    uint8_t buffer_[256];
    int count_ = 0;
    int pos_ = 0;
    int64_t taken_ = 0;
    bool tooLong_ = false;
};

bool truncatedOrLong(const HeaderBytes& in) {
    return refuse(in.tooLong() ? "PPM header is too long\n" : "PPM header is truncated\n");
}

}  // namespace

// ---- file info ----

void vd_PPMFileInfo::print(FILE* out) {
    if (!valid || !out)
        return;
    std::fprintf(out, "Width %d Height %d\n", width, height);
    std::fprintf(out, "24-bit RGB PPM format\n");
}

bool vd_PPMFileInfo::readHeader(vd_stream* stream) {
    return readPPMFileInfo(this, stream);
}

bool readPPMFileInfo(vd_PPMFileInfo* info, vd_stream* stream) {
    if (!info || !stream)
        return false;
    info->valid = false;
    const int64_t start = stream->tell();
    const int64_t length = streamLength(stream);
    if (start < 0 || length < 0)
        return false;
    HeaderBytes in(stream);
    if (in.next() != 'P' || in.next() != '6')
        return refuse("Not a binary PPM (P6) file\n");

    // Before the numbers: tabs and line ends are skipped and a "#" comments out the rest
    // of its line. Any other byte, a space included, starts the numbers.
    int c = in.next();
    while (c == '\t' || c == '\r' || c == '\n' || c == '#') {
        if (c == '#') {
            do
                c = in.next();
            while (c >= 0 && c != '\r' && c != '\n');
        }
        if (c < 0)
            return truncatedOrLong(in);
        c = in.next();
    }

    // Width, height and maximum sample value, separated by whitespace; the one whitespace
    // byte after the maximum value ends the header, whatever byte follows it.
    uint32_t numbers[3] = {};
    int found = 0;
    bool inNumber = false;
    for (;; c = in.next()) {
        if (c < 0)
            return truncatedOrLong(in);
        if (c >= '0' && c <= '9') {
            uint32_t v = 0;
            if (!vd_platform::checkedMul(numbers[found], 10u, &v) ||
                !vd_platform::checkedAdd(v, uint32_t(c - '0'), &numbers[found]) ||
                numbers[found] > uint32_t(INT32_MAX))
                return refuse("PPM header number is too large\n");
            inNumber = true;
        } else if (isSpace(c)) {
            if (inNumber && ++found == 3)
                break;
            inNumber = false;
        } else {
            // A letter, a comment after the first number, a sign or any other byte.
            return refuse("PPM header is not valid\n");
        }
    }
    if (numbers[2] != 255)
        return refuse("PPM file is not 8-bit - unsupported formatn\n");
    if (numbers[0] == 0 || numbers[1] == 0)
        return refuse("PPM image has no pixels\n");
    const int64_t rowBytes = int64_t(numbers[0]) * 3;
    if (rowBytes > length)
        return refuse("PPM rows are longer than the file\n");
    if (stream->seek(start + in.taken(), kSeekStart) != 0)
        return false;
    info->pixelOffset = start + in.taken();

    info->width = int32_t(numbers[0]);
    info->height = int32_t(numbers[1]);
    info->rowBytes = rowBytes;
    info->pixelFormat = kPixelRGB;
    info->pixelFormats = {kPixelRGB};
    info->levelSizes = {{info->width, info->height}};
    info->resolutionX = info->resolutionY = 0;
    info->valid = true;
    return true;
}

// ---- loader ----

bool createPPMLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out) {
    if (!stream || !out)
        return false;
    return vd_createInto<vd_PPMLoader>(out, stream);
}

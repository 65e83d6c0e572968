#include "readers/jpeg/jpeg_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "codecs/jpeg_entropy_ahead.h"
#include "support/container_fixtures.h"
#include "support/jpeg_fixtures.h"

using lv_test::JpegSpec;

namespace {

struct Opened {
    std::vector<uint8_t> bytes;  // kept alive for the memory stream
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_loader_base> loader;
};

// The bytes live in a heap block of exactly their size, so reads past them are caught.
std::unique_ptr<Opened> open(std::vector<uint8_t> bytes) {
    auto o = std::make_unique<Opened>();
    o->bytes = std::move(bytes);
    o->bytes.shrink_to_fit();
    const uint8_t* p = o->bytes.empty() ? reinterpret_cast<const uint8_t*>("") : o->bytes.data();
    EXPECT_EQ(createMemoryStream(p, o->bytes.size(), &o->stream), kStreamOk);
    EXPECT_TRUE(createJPEGLoader(o->stream.get(), &o->loader));
    return o;
}

vd_ptr<vd_JPEGFileInfo> infoOf(Opened& o, bool* ok = nullptr) {
    vd_ptr<vd_FileInfo> fi;
    const bool r = o.loader->getFileInfo(&fi);
    if (ok)
        *ok = r;
    return vd_ptr<vd_JPEGFileInfo>(static_cast<vd_JPEGFileInfo*>(fi.get()));
}

// Appends the rows of a strip container to a whole plane of the given width.
void appendRows(std::vector<uint8_t>* plane, imageContainer* c) {
    auto px = lv_test::contents(c);
    plane->insert(plane->end(), px.begin(), px.end());
}

vd_ptr<imageContainer> planeFrom(const std::vector<uint8_t>& px, int type, int w, int h) {
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    EXPECT_TRUE(c->create(type, w, h, false));
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    for (int y = 0; y < h; ++y)
        std::memcpy(data + ptrdiff_t(y) * step, px.data() + size_t(y) * w, size_t(w));
    c->unlock();
    return c;
}

int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size())
        return 999;
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

}  // namespace

TEST(JpegReader, FileInfoFromTheHeader) {
    struct Case {
        const char* name;
        J_COLOR_SPACE input, stored;
        int h0, v0;
        int format;
        std::set<int> formats;
        int subsampling;
        bool planes;  // read as Y, Cb, Cr planes rather than RGB
        const char* printed;
    };
    const Case cases[] = {
        {"4:2:0", JCS_RGB, JCS_YCbCr, 2, 2, 3, {3, 4}, 4, true,
         "Estimated quality 75\nYCbCr JPEG\n4:2:0 - 2:1 horizontal and vertical downsampling\n"},
        {"4:2:2", JCS_RGB, JCS_YCbCr, 2, 1, 3, {3, 4}, 2, true, nullptr},
        {"rotated 4:2:2", JCS_RGB, JCS_YCbCr, 1, 2, 3, {3, 4}, 3, true,
         "Estimated quality 75\nYCbCr JPEG\nRotated 4:2:2 - 2:1 vertical downsampling\n"},
        {"4x1", JCS_RGB, JCS_YCbCr, 4, 1, 3, {3, 4}, 5, false,
         "Estimated quality 75\nYCbCr JPEG\n"},
        {"4x2", JCS_RGB, JCS_YCbCr, 4, 2, 3, {3, 4}, 5, false, nullptr},
        {"3x2", JCS_RGB, JCS_YCbCr, 3, 2, 3, {3, 4}, 5, false, nullptr},
        {"RGB", JCS_RGB, JCS_RGB, 1, 1, 4, {4}, 1, false,
         "Estimated quality 75\nRGB JPEG\n4:4:4 - no downsampling\n"},
        {"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, 6, {6}, 1, false,
         "Estimated quality 75\nGrayscale JPEG\n4:4:4 - no downsampling\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegSpec spec;
        spec.width = 50;
        spec.height = 30;
        spec.input = c.input;
        spec.stored = c.stored;
        spec.jfif = c.stored != JCS_RGB;  // a JFIF marker would declare YCbCr
        for (int i = 0; i < 4; ++i)
            spec.h[i] = spec.v[i] = 1;
        spec.h[0] = c.h0;
        spec.v[0] = c.v0;
        auto o = open(lv_test::makeJpeg(spec));
        bool ok = false;
        auto info = infoOf(*o, &ok);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(info->isValid());
        EXPECT_EQ(info->getPixelFormat(), c.format);
        std::set<int> formats;
        info->getPixelFormats(&formats);
        EXPECT_EQ(formats, c.formats);
        EXPECT_EQ(info->getSubsampling(), c.subsampling);
        EXPECT_EQ(info->getQuality(), 75);
        vd_size_pair size;
        info->getImageSize(&size);
        EXPECT_EQ(size, (vd_size_pair{50, 30}));
        std::vector<vd_size_pair> levels;
        info->getLevelSizes(&levels);
        EXPECT_EQ(levels, (std::vector<vd_size_pair>{{50, 30}}));
        EXPECT_EQ(info->getLevelCount(), 1);
        EXPECT_FALSE(info->isTiled());
        EXPECT_EQ(o->loader->isYCbCr(), c.planes);
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(o->loader->getStripLoader(&strips));
        EXPECT_EQ(strips->isYCbCr(), c.planes);
        strips->getImageSize(&size, 0);
        EXPECT_EQ(strips->beginYCbCr(0, 16), c.planes || c.format == 6);
        if (c.h0 == 2 && c.v0 == 2) {  // chroma halved and rounded up
            ASSERT_EQ(info->componentSizes.size(), 3u);
            EXPECT_EQ(info->componentSizes[1], (vd_size_pair{25, 15}));
        }
        if (c.printed) {
            char* buf = nullptr;
            size_t len = 0;
            FILE* f = open_memstream(&buf, &len);
            info->print(f);
            std::fclose(f);
            EXPECT_EQ(std::string(buf, len), c.printed);
            std::free(buf);
        }
    }
}

TEST(JpegReader, FourComponentFilesAreRefusedNamingTheirColourSpace) {
    struct Case {
        J_COLOR_SPACE stored;
        const char* refusal;
    };
    const Case cases[] = {
        {JCS_CMYK, "JPEG colour space CMYK is not supported"},
        {JCS_YCCK, "JPEG colour space YCCK is not supported"},
    };
    for (const Case& c : cases) {
        JpegSpec spec;
        spec.input = JCS_CMYK;
        spec.stored = c.stored;
        spec.jfif = false;
        for (int i = 0; i < 4; ++i)
            spec.h[i] = spec.v[i] = 1;
        auto o = open(lv_test::makeJpeg(spec));
        bool ok = true;
        infoOf(*o, &ok);
        EXPECT_FALSE(ok) << c.refusal;
        EXPECT_EQ(o->loader->getRefusal(), c.refusal);
        EXPECT_FALSE(o->loader->isYCbCr());
    }
    // A file that reads says nothing.
    auto o = open(lv_test::makeJpeg(JpegSpec{}));
    infoOf(*o);
    EXPECT_EQ(o->loader->getRefusal(), "");
}

TEST(JpegReader, ResolutionFromDensity) {
    struct Case {
        int unit, x, y;
        double rx, ry;
    };
    const Case cases[] = {
        {1, 300, 300, 25400.0 / 300, 25400.0 / 300},
        {2, 118, 59, 10000.0 / 118, 10000.0 / 59},
        {0, 72, 72, 0, 0},
        {1, 0, 300, 0, 25400.0 / 300},  // a zero density states nothing on that axis
    };
    for (const Case& c : cases) {
        JpegSpec spec;
        spec.densityUnit = c.unit;
        spec.xDensity = c.x;
        spec.yDensity = c.y;
        auto o = open(lv_test::makeJpeg(spec));
        auto info = infoOf(*o);
        double x = -1, y = -1;
        info->getResolution(&x, &y);
        EXPECT_NEAR(x, c.rx, 1e-9) << c.unit << " " << c.x;
        EXPECT_NEAR(y, c.ry, 1e-9);
    }
    EXPECT_NEAR(25400.0 / 300, 84.6666, 1e-3);
}

TEST(JpegReader, BadHeadersFailWithAnInvalidInfo) {
    for (auto bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3, 4},
                       lv_test::makeTablesOnly(JpegSpec{})}) {
        auto o = open(bytes);
        bool ok = true;
        auto info = infoOf(*o, &ok);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(info) << "the caller still gets the invalid info";
        EXPECT_FALSE(info->isValid());
        EXPECT_FALSE(o->loader->isYCbCr());
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(o->loader->getStripLoader(&strips));
        vd_size_pair size{1, 1};
        strips->getImageSize(&size, 0);
        EXPECT_EQ(size, (vd_size_pair{0, 0}));
        EXPECT_FALSE(strips->beginRGB(0, 16, kPixelRGB));
        EXPECT_FALSE(strips->beginYCbCr(0, 16));
        vd_ptr<imageContainer> img;
        img.attach(newImageContainer());
        EXPECT_FALSE(o->loader->loadImage(img.get(), kPixelRGB));
    }
    vd_ptr<vd_loader_base> none;
    EXPECT_FALSE(createJPEGLoader(nullptr, &none));
}

TEST(JpegReader, WholeImageMatchesTheLibrary) {
    JpegSpec spec;
    spec.width = 77;
    spec.height = 41;
    auto bytes = lv_test::makeJpeg(spec);
    auto o = open(bytes);
    struct Case {
        int type;
        J_COLOR_SPACE libSpace;
    };
    for (Case c : {Case{kPixelRGB, JCS_RGB}, Case{kPixelBGR, JCS_EXT_BGR},
                   Case{kPixelRGBA, JCS_EXT_RGBA}, Case{kPixelGrey, JCS_GRAYSCALE},
                   Case{kPixelYCbCr, JCS_YCbCr}}) {
        vd_ptr<imageContainer> img;
        img.attach(newImageContainer());
        ASSERT_TRUE(o->loader->loadImage(img.get(), c.type)) << c.type;
        EXPECT_EQ(img->getWidth(), 77);
        EXPECT_EQ(img->getHeight(), 41);
        EXPECT_EQ(lv_test::contents(img.get()), lv_test::decodeJpeg(bytes, c.libSpace)) << c.type;
    }
    // A 16-bit container cannot take 8-bit rows.
    vd_ptr<imageContainer> wide;
    wide.attach(newImageContainer());
    EXPECT_FALSE(o->loader->loadImage(wide.get(), kPixelRGB48));

    // An allocated container larger than the image keeps its size; the image goes to its
    // top-left corner and the rest is cleared.
    vd_ptr<imageContainer> big;
    big.attach(newImageContainer());
    ASSERT_TRUE(big->create(kPixelRGB, 100, 60, false));
    big->fill(200);
    ASSERT_TRUE(o->loader->loadImage(big.get(), kPixelRGB));
    EXPECT_EQ(big->getWidth(), 100);
    EXPECT_EQ(big->getHeight(), 60);
    auto px = lv_test::contents(big.get());
    auto lib = lv_test::decodeJpeg(bytes, JCS_RGB);
    for (int y = 0; y < 41; ++y)
        ASSERT_TRUE(std::equal(lib.begin() + y * 77 * 3, lib.begin() + (y + 1) * 77 * 3,
                               px.begin() + y * 100 * 3));
    EXPECT_EQ(px[(59 * 100 + 99) * 3], 0);

    // CMYK has no pixel format of ours.
    JpegSpec cmyk;
    cmyk.input = cmyk.stored = JCS_CMYK;
    auto oc = open(lv_test::makeJpeg(cmyk));
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    EXPECT_FALSE(oc->loader->loadImage(c.get(), kPixelRGB));
    EXPECT_FALSE(oc->loader->loadYCbCrPlanes(c.get(), c.get(), c.get()));
}

TEST(JpegReader, RgbStripsMatchTheWholeImage) {
    JpegSpec spec;
    spec.width = 45;
    spec.height = 100;
    spec.restartInterval = 2;
    auto bytes = lv_test::makeJpeg(spec);
    const auto lib = lv_test::decodeJpeg(bytes, JCS_RGB);
    auto o = open(bytes);
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(o->loader->getStripLoader(&strips));
    EXPECT_FALSE(strips->beginRGB(0, 16, kPixelRGB)) << "before getImageSize";
    EXPECT_EQ(strips->getMaxStripHeight(), 0);
    vd_size_pair size;
    strips->getImageSize(&size, 0);
    EXPECT_EQ(size, (vd_size_pair{45, 100}));
    EXPECT_EQ(strips->getMinStripHeight(), 1);
    EXPECT_EQ(strips->getMaxStripHeight(), 100);
    EXPECT_FALSE(strips->beginRGB(1, 16, kPixelRGB));
    EXPECT_FALSE(strips->beginRGB(0, 0, kPixelRGB));
    EXPECT_TRUE(strips->isYCbCr());
    EXPECT_EQ(strips->getSubsampling(), 4);
    EXPECT_EQ(strips->getPixelFormat(), 3);

    // Several passes over the same strip loader, the last with a strip taller than the image.
    for (int stripHeight : {7, 32, 500}) {
        SCOPED_TRACE(stripHeight);
        ASSERT_TRUE(strips->beginRGB(0, stripHeight, kPixelRGB));
        std::vector<uint8_t> all;
        int rows = 0, strips_read = 0;
        vd_ptr<imageContainer> strip;
        strip.attach(newImageContainer());
        while (rows < 100) {
            int before = rows;
            ASSERT_TRUE(strips->readStripRGB(&rows, strip.get()));
            EXPECT_EQ(strip->getHeight(), std::min(stripHeight, 100 - before));
            EXPECT_EQ(rows, before + strip->getHeight()) << "rows done is the running total";
            appendRows(&all, strip.get());
            ++strips_read;
        }
        EXPECT_EQ(strips_read, (100 + stripHeight - 1) / stripHeight);
        EXPECT_EQ(all, lib);
        EXPECT_FALSE(strips->readStripRGB(&rows, strip.get())) << "nothing left";
    }
}

TEST(JpegReader, PlaneStripsConvertToTheLibrarysRgb) {
    struct Case {
        const char* name;
        int h0, v0;
        int subsampling;
        int height, strip;
    };
    const Case cases[] = {
        {"4:2:0", 2, 2, 4, 1000, 256},
        {"4:2:2", 2, 1, 2, 90, 32},
        {"4:4:4", 1, 1, 1, 70, 24},
        {"4:2:0 odd", 2, 2, 4, 37, 16},
        // Strips that end inside the library's calls: each strip decodes the calls it
        // takes whole in place and copies the rest.
        {"4:2:0 strips of 40", 2, 2, 4, 203, 40},
        {"4:4:4 strips of 12", 1, 1, 1, 70, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegSpec spec;
        spec.width = c.height == 1000 ? 40 : 61;
        spec.height = c.height;
        spec.h[0] = c.h0;
        spec.v[0] = c.v0;
        spec.quality = 90;
        auto bytes = lv_test::makeJpeg(spec);
        auto o = open(bytes);
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(o->loader->getStripLoader(&strips));
        vd_size_pair size;
        strips->getImageSize(&size, 0);
        ASSERT_TRUE(strips->beginYCbCr(0, c.strip));
        const int W = spec.width, H = spec.height;
        const int cw = c.h0 == 2 ? (W + 1) / 2 : W;
        const bool halfRows = c.v0 == 2;
        std::vector<uint8_t> y, cb, cr;
        vd_ptr<imageContainer> sy, scb, scr;
        sy.attach(newImageContainer());
        scb.attach(newImageContainer());
        scr.attach(newImageContainer());
        int rows = 0;
        std::vector<int> reported;
        while (rows < H) {
            ASSERT_TRUE(strips->readStripYCbCr(&rows, sy.get(), scb.get(), scr.get()));
            reported.push_back(rows);
            const int lumaRows = sy->getHeight();
            EXPECT_EQ(sy->getWidth(), W);
            EXPECT_EQ(scb->getWidth(), cw);
            EXPECT_EQ(scb->getHeight(), halfRows ? (lumaRows + 1) / 2 : lumaRows);
            appendRows(&y, sy.get());
            appendRows(&cb, scb.get());
            appendRows(&cr, scr.get());
        }
        if (c.height == 1000) {
            EXPECT_EQ(reported, (std::vector<int>{256, 512, 768, 1000}));
            EXPECT_EQ(scb->getHeight(), 116);
        }
        // The Y plane is exactly the library's grey decoding.
        EXPECT_EQ(y, lv_test::decodeJpeg(bytes, JCS_GRAYSCALE));
        const int ch = halfRows ? (H + 1) / 2 : H;
        ASSERT_EQ(cb.size(), size_t(cw) * ch);
        auto py = planeFrom(y, kPixelPlaneY, W, H);
        auto pcb = planeFrom(cb, kPixelPlaneCb, cw, ch);
        auto pcr = planeFrom(cr, kPixelPlaneCr, cw, ch);
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        ASSERT_TRUE(rgb->fromYCbCrPlanes(py.get(), pcb.get(), pcr.get(), c.subsampling));
        EXPECT_LE(maxDiff(lv_test::contents(rgb.get()), lv_test::decodeJpeg(bytes, JCS_RGB)), 1);

        // The whole image as planes gives the same planes.
        vd_ptr<imageContainer> wy, wcb, wcr;
        wy.attach(newImageContainer());
        wcb.attach(newImageContainer());
        wcr.attach(newImageContainer());
        ASSERT_TRUE(o->loader->loadYCbCrPlanes(wy.get(), wcb.get(), wcr.get()));
        EXPECT_EQ(lv_test::contents(wy.get()), y);
        EXPECT_EQ(lv_test::contents(wcb.get()), cb);
        EXPECT_EQ(lv_test::contents(wcr.get()), cr);
    }
}

TEST(JpegReader, GreyPlaneStripsLeaveChromaUntouched) {
    JpegSpec spec;
    spec.input = spec.stored = JCS_GRAYSCALE;
    spec.h[0] = spec.v[0] = 1;
    spec.width = 30;
    spec.height = 20;
    auto bytes = lv_test::makeJpeg(spec);
    auto o = open(bytes);
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(o->loader->getStripLoader(&strips));
    vd_size_pair size;
    strips->getImageSize(&size, 0);
    ASSERT_TRUE(strips->beginYCbCr(0, 8));
    vd_ptr<imageContainer> y, cb, cr;
    y.attach(newImageContainer());
    cb.attach(newImageContainer());
    cr.attach(newImageContainer());
    std::vector<uint8_t> all;
    int rows = 0;
    while (rows < 20) {
        ASSERT_TRUE(strips->readStripYCbCr(&rows, y.get(), cb.get(), cr.get()));
        appendRows(&all, y.get());
    }
    EXPECT_FALSE(cb->isAllocated());
    EXPECT_FALSE(cr->isAllocated());
    EXPECT_EQ(all, lv_test::decodeJpeg(bytes, JCS_GRAYSCALE));
    // Whole-image planes need three components.
    EXPECT_FALSE(o->loader->loadYCbCrPlanes(y.get(), cb.get(), cr.get()));
}

TEST(JpegReader, TruncatedAndCorruptStreamsFailCleanly) {
    JpegSpec spec;
    spec.width = 48;
    spec.height = 40;
    spec.restartInterval = 1;
    const auto bytes = lv_test::makeJpeg(spec);
    // A truncated stream fails with the library's reason instead of decoding to grey.
    {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() * 2 / 3);
        auto o = open(cut);
        vd_ptr<imageContainer> img;
        img.attach(newImageContainer());
        EXPECT_FALSE(o->loader->loadImage(img.get(), kPixelRGB));
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(o->loader->getStripLoader(&strips));
        vd_size_pair size;
        strips->getImageSize(&size, 0);
        ASSERT_TRUE(strips->beginRGB(0, 40, kPixelRGB));
        int rows = 0;
        EXPECT_FALSE(strips->readStripRGB(&rows, img.get()));
        EXPECT_EQ(strips->getErrorText(), "Premature end of JPEG file");
    }
    // Every cut and many corruptions through every operation: each returns, the sanitizers
    // see the rest.
    auto exercise = [](const std::vector<uint8_t>& b) {
        auto o = open(b);
        vd_ptr<imageContainer> a, y, cb, cr;
        a.attach(newImageContainer());
        y.attach(newImageContainer());
        cb.attach(newImageContainer());
        cr.attach(newImageContainer());
        (void)o->loader->loadImage(a.get(), kPixelRGB);
        (void)o->loader->loadYCbCrPlanes(y.get(), cb.get(), cr.get());
        vd_ptr<vd_stripLoader_base> s;
        if (!o->loader->getStripLoader(&s))
            return;
        vd_size_pair size;
        s->getImageSize(&size, 0);
        int rows = 0;
        // Planes by the library, then with entropy decoding on a thread of its own.
        for (bool decodeThread : {false, true}) {
            s->setDecodeThread(decodeThread);
            if (s->beginYCbCr(0, 16))
                for (int i = 0; i < 5 && s->readStripYCbCr(&rows, y.get(), cb.get(), cr.get());
                     ++i) {
                }
        }
        if (s->beginRGB(0, 16, kPixelRGB))
            for (int i = 0; i < 5 && s->readStripRGB(&rows, a.get()); ++i) {
            }
    };
    for (size_t n = 0; n < bytes.size(); n += 11)
        exercise(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
    for (size_t i = 2; i < bytes.size(); i += 5) {
        auto bad = bytes;
        bad[i] = uint8_t(bad[i] * 31 + 7);
        exercise(bad);
    }
}

TEST(JpegReader, PlanesNeedAFullSizeLuma) {
    // Chroma sampled more finely than luma: component 0 is not the full-size plane, so the
    // strips could never reach the image height. Plane reading refuses it; pixels still come.
    JpegSpec spec;
    spec.width = 32;
    spec.height = 32;
    spec.h[0] = spec.v[0] = 1;
    spec.h[1] = spec.v[1] = 2;
    auto bytes = lv_test::makeJpeg(spec);
    ASSERT_FALSE(bytes.empty());
    auto o = open(bytes);
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(o->loader->getStripLoader(&strips));
    vd_size_pair size;
    strips->getImageSize(&size, 0);
    EXPECT_FALSE(strips->beginYCbCr(0, 16));
    vd_ptr<imageContainer> a, b, c;
    a.attach(newImageContainer());
    b.attach(newImageContainer());
    c.attach(newImageContainer());
    EXPECT_FALSE(o->loader->loadYCbCrPlanes(a.get(), b.get(), c.get()));
    ASSERT_TRUE(o->loader->loadImage(a.get(), kPixelRGB));
    EXPECT_EQ(lv_test::contents(a.get()), lv_test::decodeJpeg(bytes, JCS_RGB));
}

namespace {

// A plane read of every strip, as the engine's strip reader makes it.
struct PlaneRead {
    std::vector<uint8_t> y, cb, cr;
    int strips = 0;       // strips delivered
    bool complete = false;
    bool ahead = false;   // the planes came from the entropy thread
    std::string error;
};

// Huffman decoding shared out over threads in small pieces (many pieces even for small
// images), or left to the library on the entropy thread, for the guard's lifetime.
class SharedDecoding {
public:
    explicit SharedDecoding(int workers) {
        vd_jpeg_entropy_ahead::setSharedDecoding(workers, 97);
    }
    ~SharedDecoding() { vd_jpeg_entropy_ahead::setSharedDecoding(-1); }
};

// pause: a wait before each strip after the first, which lets the entropy thread run as
// far ahead as it can.
PlaneRead readPlanes(const std::vector<uint8_t>& bytes, int stripHeight, bool decodeThread,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    PlaneRead r;
    auto o = open(bytes);
    vd_ptr<vd_stripLoader_base> strips;
    if (!o->loader->getStripLoader(&strips))
        return r;
    vd_size_pair size;
    strips->getImageSize(&size, 0);
    strips->setDecodeThread(decodeThread);
    if (!strips->beginYCbCr(0, stripHeight)) {
        r.error = strips->getErrorText();
        return r;
    }
    r.ahead = static_cast<vd_JPEGStripLoader*>(strips.get())->decodingAhead();
    vd_ptr<imageContainer> y, cb, cr;
    y.attach(newImageContainer());
    cb.attach(newImageContainer());
    cr.attach(newImageContainer());
    int rows = 0;
    while (rows < size.height) {
        if (r.strips > 0)
            std::this_thread::sleep_for(pause);
        if (!strips->readStripYCbCr(&rows, y.get(), cb.get(), cr.get())) {
            r.error = strips->getErrorText();
            return r;
        }
        ++r.strips;
        appendRows(&r.y, y.get());
        if (cb->isAllocated()) {
            appendRows(&r.cb, cb.get());
            appendRows(&r.cr, cr.get());
        }
    }
    r.complete = true;
    return r;
}

}  // namespace

// Entropy decoding on a thread of its own, the inverse DCT on the reading thread: the planes
// must be the library's own raw planes, byte for byte, for every layout and strip height,
// including images many times taller than the rings of coefficient rows.
TEST(JpegReader, PlanesDecodedAheadAreTheLibrarysOwn) {
    struct Case {
        const char* name;
        int h0, v0, width, height, strip, quality, restart;
        bool grey = false;
        bool progressive = false;
        bool ahead = true;  // whether the entropy thread can take the layout
    };
    const Case cases[] = {
        {"4:2:0", 2, 2, 163, 1000, 256, 90, 0},
        {"4:2:2 restarts", 2, 1, 61, 301, 32, 75, 3},
        {"4:4:4 quality 100", 1, 1, 70, 205, 24, 100, 0},
        {"4:2:0 quality 5, strips of 40", 2, 2, 37, 203, 40, 5, 0},
        {"4:4:0", 1, 2, 50, 77, 16, 80, 0},
        {"grey", 1, 1, 45, 130, 16, 85, 0, true},
        {"progressive", 2, 2, 64, 200, 64, 80, 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.h[0] = c.h0;
        spec.v[0] = c.v0;
        spec.quality = c.quality;
        spec.restartInterval = c.restart;
        spec.progressive = c.progressive;
        if (c.grey) {
            spec.input = spec.stored = JCS_GRAYSCALE;
            spec.h[0] = spec.v[0] = 1;
        }
        const auto bytes = lv_test::makeJpeg(spec);
        const PlaneRead library = readPlanes(bytes, c.strip, false);
        ASSERT_TRUE(library.complete) << library.error;
        EXPECT_FALSE(library.ahead);
        EXPECT_EQ(library.y, lv_test::decodeJpeg(bytes, JCS_GRAYSCALE));
        for (int workers : {0, 3}) {
            SCOPED_TRACE(workers ? "Huffman decoding shared out" : "Huffman decoding by the library");
            SharedDecoding sharing(workers);
            const PlaneRead ahead = readPlanes(bytes, c.strip, true);
            ASSERT_TRUE(ahead.complete) << ahead.error;
            EXPECT_EQ(ahead.ahead, c.ahead);
            EXPECT_EQ(ahead.strips, library.strips);
            EXPECT_TRUE(ahead.y == library.y);
            EXPECT_TRUE(ahead.cb == library.cb);
            EXPECT_TRUE(ahead.cr == library.cr);
        }
    }
}

// Damaged data fails at the same strip with the same reason with or without the entropy
// thread, though that thread reads rows ahead of the strip being read and on past the last;
// and damage the library decodes without a word gives its planes. With the Huffman
// decoding shared out, the rows before the damage come from the shared decoding and the
// library decodes the rest.
TEST(JpegReader, PlanesDecodedAheadFailWhereTheLibraryFails) {
    JpegSpec spec;
    spec.width = 96;
    spec.height = 400;
    spec.restartInterval = 4;
    const auto bytes = lv_test::makeJpeg(spec);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
    {
        // Without restart markers nothing brings the decoding back into step after damage.
        JpegSpec plain = spec;
        plain.restartInterval = 0;
        const auto clean = lv_test::makeJpeg(plain);
        inputs.push_back({"no restarts, cut", {clean.begin(), clean.begin() + clean.size() / 2}});
        inputs.push_back({"no restarts, no end marker", {clean.begin(), clean.end() - 2}});
        for (int i = 1; i < 10; ++i) {
            auto bad = clean;
            const size_t at = 700 + (clean.size() - 800) * size_t(i) / 10;
            if (i % 2) {
                bad[at] = uint8_t(bad[at] ^ (i * 37 + 1));
            } else {
                // 24 one bits: longer than any code.
                const uint8_t ones[] = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
                std::copy(std::begin(ones), std::end(ones), bad.begin() + ptrdiff_t(at));
            }
            inputs.push_back({"no restarts, damaged byte at " + std::to_string(at), bad});
        }
    }
    inputs.push_back({"cut in the scan", {bytes.begin(), bytes.begin() + bytes.size() * 2 / 3}});
    inputs.push_back({"no end marker", {bytes.begin(), bytes.end() - 2}});
    {
        // A second scan after the image of one scan, which the library refuses: the read
        // goes on to the end of the file after the last row and fails on it, whichever
        // way it decodes.
        auto extra = std::vector<uint8_t>(bytes.begin(), bytes.end() - 2);
        size_t sos = 2;
        while (sos + 4 < bytes.size() && !(bytes[sos] == 0xFF && bytes[sos + 1] == 0xDA))
            sos += 2 + (size_t(bytes[sos + 2]) << 8 | bytes[sos + 3]);
        ASSERT_LT(sos + 4, bytes.size());
        const size_t header = 2 + (size_t(bytes[sos + 2]) << 8 | bytes[sos + 3]);
        extra.insert(extra.end(), bytes.begin() + sos, bytes.begin() + sos + header);
        extra.insert(extra.end(), {0x12, 0x34, 0x56, 0xFF, 0xD9});
        inputs.push_back({"scan after the image", extra});
    }
    for (size_t at : {bytes.size() / 2, bytes.size() * 3 / 4}) {
        auto bad = bytes;
        bad[at] = 0xFF;
        bad[at + 1] = 0xD3;  // a restart marker out of turn
        inputs.push_back({"marker at " + std::to_string(at), bad});
    }
    int silent = 0;
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        const PlaneRead library = readPlanes(input, 48, false);
        EXPECT_GT(library.strips, 0);
        silent += library.complete && name.find("damaged") != std::string::npos;
        for (int workers : {0, 3}) {
            SCOPED_TRACE(workers ? "Huffman decoding shared out" : "Huffman decoding by the library");
            SharedDecoding sharing(workers);
            const PlaneRead ahead = readPlanes(input, 48, true);
            EXPECT_TRUE(ahead.ahead);
            EXPECT_EQ(ahead.complete, library.complete);
            EXPECT_EQ(ahead.strips, library.strips);
            EXPECT_EQ(ahead.error, library.error);
            EXPECT_TRUE(ahead.y == library.y);
            EXPECT_TRUE(ahead.cb == library.cb);
        }
    }
    // Some damage goes unnoticed by the library, some makes it give up.
    EXPECT_GT(silent, 0);
    EXPECT_LT(silent, 9);
    const auto& [cutName, cut] = inputs[0];
    const auto& [afterName, after] = inputs[13];
    ASSERT_EQ(afterName, "scan after the image");
    EXPECT_FALSE(readPlanes(cut, 48, true).complete);
    const PlaneRead afterImage = readPlanes(after, 48, true);
    EXPECT_FALSE(afterImage.complete);
    EXPECT_EQ(afterImage.error, "Didn't expect more than one scan");
}

// Shared Huffman decoding that meets bad data at the first block of a row, before it was
// given that row's place in the ring of rows, leaves that place alone: it may still hold a
// row that is being read. (Restart markers at every row; the tenth carries the wrong number.)
TEST(JpegReader, SharedDecodingThatFailsLeavesRowsBeingReadAlone) {
    JpegSpec spec;
    spec.width = 64;
    spec.height = 160;
    spec.h[0] = spec.v[0] = 1;
    spec.restartInterval = 8;  // one MCU row
    auto bytes = lv_test::makeJpeg(spec);
    int seen = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] >= 0xD0 && bytes[i + 1] <= 0xD7 && ++seen == 9) {
            bytes[i + 1] = uint8_t(0xD0 + (bytes[i + 1] - 0xD0 + 3) % 8);
            break;
        }
    }
    ASSERT_EQ(seen, 9);
    const PlaneRead library = readPlanes(bytes, 8, false);
    ASSERT_FALSE(library.complete);
    ASSERT_EQ(library.strips, 9);
    SharedDecoding sharing(2);
    const PlaneRead shared = readPlanes(bytes, 8, true, std::chrono::milliseconds(20));
    EXPECT_EQ(shared.strips, library.strips);
    EXPECT_EQ(shared.error, library.error);
    EXPECT_TRUE(shared.y == library.y);
    EXPECT_TRUE(shared.cb == library.cb);
}

// A reader left with its entropy thread waiting for room (rows decoded ahead, none taken),
// begun again or destroyed, ends that thread instead of hanging, and reads the same planes
// the second time.
TEST(JpegReader, PlanesDecodedAheadStopWhenTheReaderStopsEarly) {
    JpegSpec spec;
    spec.width = 80;
    spec.height = 2000;
    const auto bytes = lv_test::makeJpeg(spec);
    const PlaneRead whole = readPlanes(bytes, 64, true);
    ASSERT_TRUE(whole.complete);
    auto o = open(bytes);
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(o->loader->getStripLoader(&strips));
    vd_size_pair size;
    strips->getImageSize(&size, 0);
    strips->setDecodeThread(true);
    vd_ptr<imageContainer> y, cb, cr;
    y.attach(newImageContainer());
    cb.attach(newImageContainer());
    cr.attach(newImageContainer());
    int rows = 0;
    ASSERT_TRUE(strips->beginYCbCr(0, 64));
    ASSERT_TRUE(strips->readStripYCbCr(&rows, y.get(), cb.get(), cr.get()));
    ASSERT_TRUE(strips->beginYCbCr(0, 64));
    std::vector<uint8_t> again;
    rows = 0;
    while (rows < size.height) {
        ASSERT_TRUE(strips->readStripYCbCr(&rows, y.get(), cb.get(), cr.get()));
        appendRows(&again, y.get());
    }
    EXPECT_TRUE(again == whole.y);
    // A run that ends early takes the thread back; then a reader waiting for room goes.
    auto* jpeg = static_cast<vd_JPEGStripLoader*>(strips.get());
    ASSERT_TRUE(strips->beginYCbCr(0, 64));
    ASSERT_TRUE(strips->readStripYCbCr(&rows, y.get(), cb.get(), cr.get()));
    EXPECT_TRUE(jpeg->decodingAhead());
    strips->setDecodeThread(false);
    EXPECT_FALSE(jpeg->decodingAhead());
    strips->setDecodeThread(true);
    ASSERT_TRUE(strips->beginYCbCr(0, 64));
    ASSERT_TRUE(strips->readStripYCbCr(&rows, y.get(), cb.get(), cr.get()));
    strips = nullptr;
    o.reset();
}

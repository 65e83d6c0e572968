/*
 * Builds the About page as one HTML string, decides which link addresses go to the system's
 * browser, and keeps the page in a temporary file that the object owns. The page depends only on
 * the version passed in. write puts it into a freshly made, uniquely named file and removes any
 * file the object wrote before. The destructor unlinks whichever file is current, so path() is
 * valid only while the object lives and until the next write.
 */
#include "app/logic/about_page.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

juce::String buildAboutPage(const juce::String& version) {
    // The title appears twice, in the head's title element and in the h1 heading; for version
    // "2.1" both end in "v2.1".
    const juce::String title = "Lumivex Converter v" + version;
    juce::String html;
    html << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << title
         << "</title>\n<style>body{font-family:sans-serif;margin:44px 24px 16px 24px;"
            "background:#d3d3d3;}h1{font-size:20px;}li{margin:2px 0;}"
            ".links{position:absolute;left:24px;top:10px;margin:0;}</style></head>\n"
         << "<body>\n<h1>" << title << "</h1>\n"
         << "<p>Copyright the Lumivex developers.</p>\n"
         << "<p>Lumivex Converter turns very large images into tile pyramids for pan-and-zoom "
            "viewing in a web page: drop photographs, scans, maps or whole-slide images on its "
            "window and it builds every level of the pyramid, tile by tile, on all the "
            "processors of the machine.</p>\n"
         << "<p>It is made by a small team that works on viewing and publishing gigapixel "
            "images, from microscopy slides to aerial maps.</p>\n"
         << "<h2>What it reads and writes</h2>\n<ul>\n"
         << "<li>Reads TIFF and BigTIFF, JPEG, PNG, BMP, PPM, headerless RGB, JPEG 2000, ACI "
            "mosaics, whole-slide TIFF files and existing pyramids</li>\n"
         << "<li>Writes pyramid folders of JPEG or PNG tiles, LVX files and LVP files, or "
            "verifies an existing pyramid</li>\n</ul>\n"
         << "<p class=\"links\"><a href=\"https://lumivex.example/slide-formats\">Whole-slide "
            "formats</a> | <a href=\"https://lumivex.example/terms\">Terms of use</a></p>\n"
         << "<h2>Credits</h2>\n<ul>\n"
         << "<li>LibTIFF: Copyright (c) 1988-1997 Sam Leffler, Copyright (c) 1991-1997 "
            "Silicon Graphics, Inc.</li>\n"
         << "<li>libpng: Copyright (c) the PNG Reference Library Authors</li>\n"
         << "<li>zlib: Copyright (c) Jean-loup Gailly and Mark Adler</li>\n</ul>\n"
         << "</body></html>\n";
    return html;
}

bool opensInSystemBrowser(const juce::String& url) { return url.startsWithIgnoreCase("http"); }

TemporaryPageFile::~TemporaryPageFile() {
    // An empty path means no write has succeeded, so there is nothing to unlink.
    if (!path_.empty())
        ::unlink(path_.c_str());
}

bool TemporaryPageFile::write(const juce::String& html) {
    // A repeated write first removes the earlier file, so one object holds at most one page file;
    // if the new write then fails, the object holds no path at all.
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; the six X's are the part mkstemps replaces, and ".htm" is
    // kept after them.
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/lvabout-XXXXXX.htm";
    // mkstemps rewrites the X's in place, so it needs a writable, NUL-terminated buffer of its
    // own.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The 4 is the length of the ".htm" suffix that mkstemps keeps after the X's; the file is
    // created exclusively, so a name that already exists is never reused.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0)
        return false;
    const std::string bytes = html.toStdString();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A failed or zero-byte write ends the loop; the shortfall left in done then makes the
        // whole write fail below.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // The close must succeed and every byte must be written; otherwise the partial file is
    // unlinked and no path is kept.
    const bool ok = ::close(fd) == 0 && done == bytes.size();
    if (!ok) {
        ::unlink(name.data());
        return false;
    }
    path_ = name.data();
    return true;
}

// What PIL (Debian's python3-pil) makes of a TIFF file, for tests that check our files open
// in an independent reader.
#pragma once

#include <cstdio>
#include <string>

namespace pil {

// One line per page, "width height mode", after loading its pixels; or PIL's error.
inline std::string pages(const std::string& path) {
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
        "i = 0\nwhile True:\n    im.load(); print(im.size[0], im.size[1], im.mode)\n    i += 1\n"
        "    try: im.seek(i)\n    except EOFError: break\n\" '" + path + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    return out;
}

}  // namespace pil

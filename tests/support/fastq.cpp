/*
 * Loads FASTQ test fixtures. data_path joins a file name to the directory the build defines, and
 * load_fastq reads the whole file through zlib into one string. It then splits that string into
 * four-line records, stopping at max_records or at a header that lacks '@'.
 */
#include "support/fastq.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#ifndef ZELK_TEST_DATA_DIR
#error "ZELK_TEST_DATA_DIR must be defined by the build"
#endif

namespace zelk::test {

std::string data_path(const std::string& file) { return std::string(ZELK_TEST_DATA_DIR) + "/" + file; }

std::vector<FastqRead> load_fastq(const std::string& path, size_t max_records) {
    gzFile f = gzopen(path.c_str(), "rb");  // reads plain files too
    if (!f) {
        std::fprintf(stderr, "cannot open test data %s\n", path.c_str());
        std::abort();
    }
    std::string text;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, n);
    gzclose(f);

    std::vector<FastqRead> out;
    size_t pos = 0;
    auto next_line = [&](std::string& line) {
        if (pos >= text.size()) return false;
        size_t e = text.find('\n', pos);
        if (e == std::string::npos) e = text.size();
        line.assign(text, pos, e - pos);
        // Drops a trailing carriage return, so files with CRLF line ends give the same records as
        // LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = e + 1;
        return true;
    };
    std::string h, s, p, q;
    while (out.size() < max_records && next_line(h) && next_line(s) && next_line(p) && next_line(q)) {
        // An empty header or one without '@' ends parsing, and the records read so far are kept; a
        // trailing partial record is dropped because all four next_line calls must succeed.
        if (h.empty() || h[0] != '@') break;
        out.push_back({h.substr(1), s, q});
    }
    return out;
}

}  // namespace zelk::test

#pragma once
// A real installation's log as the install script printed it, each line with the seconds
// since the job's first line: one `--install --symbolic-link` run of a 3.2.2 tree for
// PowerPC on 15 cores (82 s), its lines cut to 110 bytes and its paths made neutral.

#include <zlib.h>

#include <string>
#include <vector>

struct RecordedLine {
    double seconds;
    std::string text;
};

inline std::vector<RecordedLine> ReadBuildLog(const std::string& path)
{
    std::vector<RecordedLine> lines;
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in)
        return lines;
    char buffer[4096];
    while (gzgets(in, buffer, sizeof buffer)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        lines.push_back({ std::stod(line.substr(0, tab)), line.substr(tab + 1) });
    }
    gzclose(in);
    return lines;
}

inline std::string BuildLogPath()
{
    return std::string(KILN_APP_TEST_DATA) + "/build-3.2.2-ppcppc.log.gz";
}

// Started by a test through one of the ways a program can be started: writes the lines of its
// own /proc/self/status that tell which signals it started with blocked and ignored
// ("SigBlk:", "SigIgn:") into the file its first argument names, whole or not at all. The
// program itself, not a shell: a shell clears its own mask as it starts.

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream status("/proc/self/status");
    std::string report;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) report += line + "\n";
    }
    const std::string target = argv[1];
    const std::string partial = target + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << report;
        if (!out.flush()) return 1;
    }
    return std::rename(partial.c_str(), target.c_str()) == 0 ? 0 : 1;
}

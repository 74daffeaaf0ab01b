// What every benchmark program prints and keeps: its figures with units,
// the target each is held against and whether it was met, notes on misses,
// and the machine the figures came from. Written to <dir>/<name>.txt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Machine {
    unsigned cores = 0;  // nproc
    std::string cpu;     // model name from /proc/cpuinfo
    std::string load;    // /proc/loadavg's first three figures, when published
};
Machine ThisMachine();

class Figures {
public:
    explicit Figures(std::string name);

    // verdict: the target was met (1), missed (0), or there is none (-1).
    void Add(const std::string& key, double value, const std::string& unit, const std::string& target = "",
             int verdict = -1);
    void Note(const std::string& text);
    bool AllMet() const { return misses_ == 0; }

    // Prints the figures and writes them under `dir` (created if missing).
    void Publish(const std::string& dir) const;

private:
    std::string name_;
    std::vector<std::string> lines_;
    int misses_ = 0;
};

// The command line: --name value pairs and bare flags. A program names the
// options it takes (--out and --load are every program's); an option it does
// not take, or a value that is not a number where one is due, ends the
// program with the list of what it takes, before any run: a misspelt option
// must not pass as the default run. --help prints the list.
class Args {
public:
    Args(int argc, char** argv, std::vector<std::string> takes);
    double Number(const std::string& name, double fallback) const;
    std::string Text(const std::string& name, const std::string& fallback) const;
    bool Flag(const std::string& name) const;
    // --out DIR, or the build tree's bench folder.
    std::string OutputDir() const;

private:
    std::vector<std::string> args_;
    std::vector<std::string> takes_;
};

double CpuSecondsOfProcess();  // user + system so far
double WallSeconds();          // monotonic

}  // namespace bench

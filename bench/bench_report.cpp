#include "bench/bench_report.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#ifndef BTCARD_BENCH_OUT
#define BTCARD_BENCH_OUT "build/bench"
#endif

namespace bench {

Machine ThisMachine() {
    Machine machine;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    machine.cores = cores > 0 ? static_cast<unsigned>(cores) : 0;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            machine.cpu = colon == std::string::npos ? line : line.substr(colon + 2);
            break;
        }
    }
    if (machine.cpu.empty()) machine.cpu = "unknown";
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    if (loadavg >> one >> five >> fifteen) machine.load = one + " " + five + " " + fifteen;
    return machine;
}

Figures::Figures(std::string name) : name_(std::move(name)) {}

void Figures::Add(const std::string& key, double value, const std::string& unit, const std::string& target,
                  int verdict) {
    char text[512];
    std::snprintf(text, sizeof text, "%-52s %14.4g %-10s", key.c_str(), value, unit.c_str());
    std::string line = text;
    if (!target.empty()) line += "  target " + target;
    if (verdict == 1) line += "  met";
    if (verdict == 0) {
        line += "  MISSED";
        ++misses_;
    }
    lines_.push_back(line);
}

void Figures::Note(const std::string& text) { lines_.push_back("note: " + text); }

void Figures::Publish(const std::string& dir) const {
    const Machine machine = ThisMachine();
    std::ostringstream out;
    out << "# " << name_ << "\n";
    out << "machine: " << machine.cores << " cores (nproc), " << machine.cpu << "; load average " << machine.load
        << "\n";
    for (const std::string& line : lines_) out << line << "\n";
    std::cout << out.str() << std::flush;
    std::string path;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (!path.empty()) mkdir(path.c_str(), 0755);
        }
        if (i < dir.size()) path += dir[i];
    }
    const std::string file = dir + "/" + name_ + ".txt";
    std::ofstream(file) << out.str();
    std::cout << "(written to " << file << ")\n";
}

Args::Args(int argc, char** argv, std::vector<std::string> takes)
    : args_(argv + 1, argv + argc), takes_(std::move(takes)) {
    takes_.push_back("--out DIR");
    takes_.push_back("--load");
    const auto usage = [&](std::ostream& out) {
        out << "usage: " << argv[0];
        for (const std::string& option : takes_) out << " [" << option << "]";
        out << "\n";
    };
    for (size_t i = 0; i < args_.size(); ++i) {
        if (args_[i] == "--help") {
            usage(std::cout);
            std::exit(0);
        }
        const std::string& arg = args_[i];
        bool known = false;
        bool valued = false;
        for (const std::string& option : takes_) {
            const size_t space = option.find(' ');
            if (option.compare(0, space, arg) == 0 &&
                (space == std::string::npos ? option.size() : space) == arg.size()) {
                known = true;
                valued = space != std::string::npos;
            }
        }
        if (!known || (valued && i + 1 == args_.size())) {
            std::cerr << argv[0] << ": " << (known ? "no value for " : "unknown option ") << arg << "\n";
            usage(std::cerr);
            std::exit(2);
        }
        if (valued) ++i;
    }
}

double Args::Number(const std::string& name, double fallback) const {
    for (size_t i = 0; i + 1 < args_.size(); ++i) {
        if (args_[i] != name) continue;
        char* end = nullptr;
        const double value = std::strtod(args_[i + 1].c_str(), &end);
        if (end == args_[i + 1].c_str() || *end != '\0') {
            std::cerr << name << " wants a number, not '" << args_[i + 1] << "'\n";
            std::exit(2);
        }
        return value;
    }
    return fallback;
}

std::string Args::Text(const std::string& name, const std::string& fallback) const {
    for (size_t i = 0; i + 1 < args_.size(); ++i) {
        if (args_[i] == name) return args_[i + 1];
    }
    return fallback;
}

bool Args::Flag(const std::string& name) const {
    for (const std::string& a : args_) {
        if (a == name) return true;
    }
    return false;
}

std::string Args::OutputDir() const { return Text("--out", BTCARD_BENCH_OUT); }

double CpuSecondsOfProcess() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench

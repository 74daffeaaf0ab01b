#include "tools/btcard/session_report.h"

#include <unistd.h>

namespace btcard {

namespace {
constexpr int kNameWidth = 34;
constexpr int kBarWidth = 30;
}  // namespace

SessionReport::SessionReport(std::FILE* out) : out_(out), terminal_(::isatty(::fileno(out)) != 0) {}

void SessionReport::Title(const std::string& text) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void SessionReport::Heading(const std::string& text) {
    EndProgress();
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void SessionReport::Step(bool ok, const std::string& name, const std::string& detail) {
    EndProgress();
    ++steps_;
    if (!ok) failures_.push_back(name + " (" + detail + ")");
    std::fprintf(out_, "  %-4s  %-*s %s\n", ok ? "ok" : "FAIL", kNameWidth, name.c_str(), detail.c_str());
    std::fflush(out_);
}

void SessionReport::Summary(const std::string& name, const std::string& detail) {
    std::fprintf(out_, "  %-22s %s\n", name.c_str(), detail.c_str());
    std::fflush(out_);
}

void SessionReport::Progress(const std::string& name, uint64_t done, uint64_t total) {
    if (!terminal_ || total == 0) return;
    int filled = static_cast<int>(done * kBarWidth / total);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    std::fprintf(out_, "\r  ....  %-*s [%s] %3d%%", kNameWidth, name.c_str(), bar.c_str(),
                 static_cast<int>(done * 100 / total));
    std::fflush(out_);
    progressShown_ = true;
}

void SessionReport::EndProgress() {
    if (!progressShown_) return;
    // Carriage return and erase to the end of the line.
    std::fprintf(out_, "\r\033[K");
    std::fflush(out_);
    progressShown_ = false;
}

}  // namespace btcard

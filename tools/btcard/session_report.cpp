#include "tools/btcard/session_report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>

namespace btcard {

namespace {
constexpr int kNameWidth = 34;
// "\r  ....  " + name + " [" + bar + "] 100% 9999 s left"
constexpr int kProgressFrame = 8 + 1 + 2 + 5 + 12;
constexpr int kShortestBar = 10;
}  // namespace

SessionReport::SessionReport(std::FILE* out, bool printed)
    : out_(out), printed_(printed), terminal_(printed && ::isatty(::fileno(out)) != 0) {}

void SessionReport::Line(const char* format, ...) {
    if (!printed_) return;
    EndProgress();
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(out_, format, arguments);
    va_end(arguments);
    std::fflush(out_);
}

void SessionReport::Title(const std::string& text) { Line("%s\n", text.c_str()); }

void SessionReport::Heading(const std::string& text) { Line("%s\n", text.c_str()); }

void SessionReport::Step(bool ok, const std::string& name, const std::string& detail) {
    steps_.push_back({ok, name, detail});
    if (!ok) failures_.push_back(name + " (" + detail + ")");
    Line("  %-4s  %-*s %s\n", ok ? "ok" : "FAIL", kNameWidth, name.c_str(), detail.c_str());
}

void SessionReport::Note(const std::string& name, const std::string& detail) {
    Line("  ....  %-*s %s\n", kNameWidth, name.c_str(), detail.c_str());
}

void SessionReport::Summary(const std::string& name, const std::string& detail) {
    Line("  %-22s %s\n", name.c_str(), detail.c_str());
}

int SessionReport::Columns() const {
    winsize size{};
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void SessionReport::Progress(const std::string& name, uint64_t done, uint64_t total, double secondsSoFar) {
    if (!terminal_ || total == 0) return;
    // One line that never wraps, or the redraws pile up: the bar takes
    // what the terminal leaves, the name gives way on a narrow one.
    int columns = Columns() - 1;
    int nameWidth = kNameWidth;
    int bar = columns - kProgressFrame - nameWidth;
    if (bar < kShortestBar) {
        nameWidth = columns - kProgressFrame - kShortestBar;
        bar = kShortestBar;
    }
    if (nameWidth < 8) return;  // too narrow for a bar at all
    if (bar > 40) bar = 40;
    int filled = static_cast<int>(done * static_cast<uint64_t>(bar) / total);
    std::string drawn(static_cast<size_t>(filled), '#');
    drawn.append(static_cast<size_t>(bar - filled), '.');
    char left[24] = "";
    if (done > 0 && done < total && secondsSoFar > 0.5) {
        double remaining = secondsSoFar * static_cast<double>(total - done) / static_cast<double>(done);
        std::snprintf(left, sizeof left, " %.0f s left", remaining > 9999 ? 9999.0 : remaining);
    }
    std::fprintf(out_, "\r  ....  %-*.*s [%s] %3d%%%s\033[K", nameWidth, nameWidth, name.c_str(), drawn.c_str(),
                 static_cast<int>(done * 100 / total), left);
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

// How the demo prints its session: one line per step with its verdict, a
// progress bar for long steps when standard output is a terminal, and the
// list of the steps that failed for the closing verdict.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace btcard {

class SessionReport {
public:
    explicit SessionReport(std::FILE* out);

    void Title(const std::string& text);
    // One step: its name, what it found and whether that checked out.
    void Step(bool ok, const std::string& name, const std::string& detail);
    // A line of the closing summary.
    void Summary(const std::string& name, const std::string& detail);
    void Heading(const std::string& text);

    // Redraws the progress bar of a running step (terminal only).
    void Progress(const std::string& name, uint64_t done, uint64_t total);
    void EndProgress();

    bool AllPassed() const { return failures_.empty(); }
    const std::vector<std::string>& Failures() const { return failures_; }
    int Steps() const { return steps_; }

private:
    std::FILE* out_;
    bool terminal_;
    bool progressShown_ = false;
    int steps_ = 0;
    std::vector<std::string> failures_;
};

}  // namespace btcard

// How the demo prints its session: one line per step with its verdict, a
// progress bar sized to the terminal for long steps when standard output is
// one, and the list of the steps that failed for the closing verdict. A
// report kept for JSON prints nothing itself; the steps are kept for the
// caller to print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace btcard {

struct ReportedStep {
    bool ok;
    std::string name;
    std::string detail;
};

class SessionReport {
public:
    SessionReport(std::FILE* out, bool printed);

    void Title(const std::string& text);
    // One step: its name, what it found and whether that checked out.
    void Step(bool ok, const std::string& name, const std::string& detail);
    // A line about the step to come that is no verdict (how long it takes).
    void Note(const std::string& name, const std::string& detail);
    // A line of the closing summary.
    void Summary(const std::string& name, const std::string& detail);
    void Heading(const std::string& text);

    // Redraws the progress bar of a running step (terminal only), with the
    // time it still needs at the pace so far.
    void Progress(const std::string& name, uint64_t done, uint64_t total, double secondsSoFar);
    void EndProgress();

    bool AllPassed() const { return failures_.empty(); }
    const std::vector<std::string>& Failures() const { return failures_; }
    const std::vector<ReportedStep>& Steps() const { return steps_; }
    int StepCount() const { return static_cast<int>(steps_.size()); }

private:
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int Columns() const;

    std::FILE* out_;
    const bool printed_;
    const bool terminal_;
    bool progressShown_ = false;
    std::vector<ReportedStep> steps_;
    std::vector<std::string> failures_;
};

}  // namespace btcard

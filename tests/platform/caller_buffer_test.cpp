// Guarded copies of a caller's record: an unmapped or read-only caller
// buffer gives FALSE instead of a crash. A refused copy to a caller leaves
// the caller's buffer as it was; a refused copy from one writes nothing past
// the bytes asked for (what it wrote of them the driver drops).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The platform's headers come first: windows.h defines macros of the same
// names as the constants.
#include "platform/constants.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace plat;

enum class Access { None, ReadOnly, ReadWrite };

// Two adjacent pages of the test's own; the protection of each is chosen.
class CallerPages : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(base_, nullptr);
#else
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mapped = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        base_ = static_cast<uint8_t*>(mapped);
#endif
        std::memset(base_, 0x5A, 2 * page_);
    }
    void TearDown() override {
#ifdef _WIN32
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, 2 * page_);
#endif
    }
    void Protect(size_t pageIndex, Access access) {
        uint8_t* page = base_ + pageIndex * page_;
#ifdef _WIN32
        DWORD old;
        const DWORD modes[] = {PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE};
        ASSERT_TRUE(VirtualProtect(page, page_, modes[static_cast<int>(access)], &old));
#else
        const int modes[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE};
        ASSERT_EQ(mprotect(page, page_, modes[static_cast<int>(access)]), 0);
#endif
    }
    // Reads a byte of the pages whatever their protection, for checking.
    uint8_t ByteAt(size_t offset) {
        Protect(offset / page_, Access::ReadWrite);
        return base_[offset];
    }

    uint8_t* base_ = nullptr;
    size_t page_ = 0;
};

using CallerBuffer = CallerPages;

struct Record {
    uint32_t first;
    uint32_t second;
    uint8_t rest[12];
};

TEST_F(CallerBuffer, CopiesInFromAReadableBuffer) {
    Record source{0x11223344u, 0x55667788u, {1, 2, 3}};
    std::memcpy(base_ + 8, &source, sizeof source);
    Protect(0, Access::ReadOnly);
    Record copy{};
    EXPECT_EQ(CopyFromCaller(&copy, base_ + 8, sizeof copy), kTrue);
    EXPECT_EQ(std::memcmp(&copy, &source, sizeof copy), 0);
}

TEST_F(CallerBuffer, CopiesOutToAWritableBuffer) {
    const Record source{0xCAFEF00Du, 7, {9}};
    EXPECT_EQ(CopyToCaller(base_ + 16, &source, sizeof source), kTrue);
    EXPECT_EQ(std::memcmp(base_ + 16, &source, sizeof source), 0);
}

TEST_F(CallerBuffer, RefusedCopiesKeepTheLastError) {
    Protect(0, Access::ReadOnly);
    Protect(1, Access::None);
    Record record{};
    plat::SetLastError(1234);
    EXPECT_EQ(CopyFromCaller(&record, base_ + page_, sizeof record), kFalse);
    EXPECT_EQ(plat::GetLastError(), 1234u);
    EXPECT_EQ(CopyToCaller(base_ + 8, &record, sizeof record), kFalse);
    EXPECT_EQ(plat::GetLastError(), 1234u);
}

// A refused copy in: FALSE, and the driver's memory after the bytes asked
// for as it was.
struct RefusedCopyIn {
    const char* name;
    Access first;
    Access second;
    bool fromPageEnd;  // the buffer runs from 4 bytes before the second page
};

class RefusedCopiesIn : public CallerPages, public ::testing::WithParamInterface<RefusedCopyIn> {};

TEST_P(RefusedCopiesIn, FailAndWriteNothingPastTheBytesAskedFor) {
    const RefusedCopyIn& row = GetParam();
    Protect(0, row.first);
    Protect(1, row.second);
    const uint8_t* source = row.fromPageEnd ? base_ + page_ - 4 : base_ + 8;
    std::vector<uint8_t> destination(page_ + 64, 0xC3);
    const size_t asked = page_;  // a write's worth: more than any record
    EXPECT_EQ(CopyFromCaller(destination.data(), source, asked), kFalse);
    for (size_t i = asked; i < destination.size(); ++i) ASSERT_EQ(destination[i], 0xC3) << i;
}

const RefusedCopyIn kRefusedCopiesIn[] = {
    {"FromAnUnmappedPage", Access::None, Access::ReadWrite, false},
    {"IntoAnUnmappedPage", Access::ReadWrite, Access::None, true},
};

INSTANTIATE_TEST_SUITE_P(Buffers, RefusedCopiesIn, ::testing::ValuesIn(kRefusedCopiesIn),
                         [](const ::testing::TestParamInfo<RefusedCopyIn>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(CallerBuffer, CopyOutToAReadOnlyPageFailsAndChangesNothing) {
    Protect(0, Access::ReadOnly);
    const Record source{1, 2, {3}};
    EXPECT_EQ(CopyToCaller(base_ + 8, &source, sizeof source), kFalse);
    for (size_t i = 8; i < 8 + sizeof source; ++i) EXPECT_EQ(ByteAt(i), 0x5A) << i;
}

TEST_F(CallerBuffer, CopyOutToAnUnmappedPageFails) {
    Protect(0, Access::None);
    const Record source{1, 2, {3}};
    EXPECT_EQ(CopyToCaller(base_ + 8, &source, sizeof source), kFalse);
    EXPECT_EQ(ByteAt(8), 0x5A);
}

TEST_F(CallerBuffer, CopyOutThatRunsIntoAReadOnlyPageChangesNoByte) {
    Protect(1, Access::ReadOnly);
    const Record source{1, 2, {3}};
    EXPECT_EQ(CopyToCaller(base_ + page_ - 4, &source, sizeof source), kFalse);
    for (size_t i = page_ - 4; i < page_ - 4 + sizeof source; ++i) EXPECT_EQ(ByteAt(i), 0x5A) << i;
}

TEST_F(CallerBuffer, NullCallerBufferFailsAndEmptyCopySucceeds) {
    Record copy{};
    EXPECT_EQ(CopyFromCaller(&copy, nullptr, sizeof copy), kFalse);
    EXPECT_EQ(CopyToCaller(nullptr, &copy, sizeof copy), kFalse);
    EXPECT_EQ(CopyFromCaller(&copy, base_, 0), kTrue);
    EXPECT_EQ(CopyToCaller(base_, &copy, 0), kTrue);
}

TEST_F(CallerBuffer, LargeCopySpanningBothPagesWorks) {
    std::vector<uint8_t> source(page_ + 100);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(CopyToCaller(base_ + 50, source.data(), source.size()), kTrue);
    std::vector<uint8_t> back(source.size());
    EXPECT_EQ(CopyFromCaller(back.data(), base_ + 50, back.size()), kTrue);
    EXPECT_EQ(back, source);
}

#ifndef _WIN32
// The host's copies name the own process to the kernel: a child after a fork
// copies within its own memory, not into its parent's.
TEST(CallerBufferAfterFork, ChildCopiesIntoItsOwnMemory) {
    uint8_t mark = 0x11;
    const uint8_t before = 0x22;
    ASSERT_EQ(CopyToCaller(&mark, &before, 1), kTrue);  // the parent's copy first
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uint8_t value = 0x33;
        _exit(CopyToCaller(&mark, &value, 1) == kTrue && mark == 0x33 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's copy went elsewhere";
    EXPECT_EQ(mark, 0x22) << "the child's copy reached the parent";
}
#endif

}  // namespace

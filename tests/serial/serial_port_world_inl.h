// Template parts of serial_port_world.h.
#pragma once

#include <future>
#include <thread>

namespace serial_test {

template <typename Record>
Record OpenSerialPort::GetRecord(uint32_t code) {
    Record record{};
    uint32_t returned = 0;
    EXPECT_TRUE(Ioctl(code, nullptr, 0, &record, sizeof record, &returned));
    EXPECT_EQ(returned, sizeof record);
    return record;
}

template <typename Work>
bool FinishesWithin(milliseconds timeout, Work work) {
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    const bool finished = done.wait_for(timeout) == std::future_status::ready;
    runner.join();
    return finished;
}

template <typename Predicate>
bool PollUntil(milliseconds timeout, Predicate done) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

}  // namespace serial_test

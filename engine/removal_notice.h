// The removal notice: a fixed text that the receive stream carries when the
// card is lost (or the device resumes) while open.
//
// The Card Services callback only posts a notice (removalNoticesPosted) and
// wakes the reader; it takes no ring lock and does not enter the exclusion,
// so that a settle wait, a reset inside the service or a close never holds
// it up. The posted notices enter receiveBuffer at the next look at the
// queue from inside the exclusion: the reader's, the queue count's, a
// receive purge's, and the service's before it stores a buffer (so that
// bytes that came after the notice stay behind it).
#pragma once

#include <cstdint>

struct DeviceContext;

// The notice text, its terminating zero included.
constexpr uint32_t kRemovalNoticeLength = 80;
extern const char kRemovalNotice[kRemovalNoticeLength];

// Inside the exclusion with receiveLock held, or in the service: puts every
// posted notice into receiveBuffer. One atomic load when none is posted.
void DeliverRemovalNotices(DeviceContext* ctx);

// The removal notice, posted by the Card Services callback and put into the
// receive queue by the next path that looks at it.
#include "engine/removal_notice.h"

#include "device/device_context.h"
#include "support/ring_buffer.h"

const char kRemovalNotice[kRemovalNoticeLength] =
    "Card is removed or we have other HW/Driver problems. Greetings from down under.";
static_assert(sizeof("Card is removed or we have other HW/Driver problems. Greetings from down under.") ==
                  kRemovalNoticeLength,
              "the notice is 79 characters and its zero");

void DeliverRemovalNotices(DeviceContext* ctx) {
    if (ctx->removalNoticesPosted.load() == 0) return;
    // Each notice goes in whole; put grows the ring rather than refuse.
    for (uint32_t posted = ctx->removalNoticesPosted.exchange(0); posted > 0; --posted) {
        ctx->receiveBuffer->put(reinterpret_cast<const uint8_t*>(kRemovalNotice), kRemovalNoticeLength);
    }
}

// The record's fields that change only under one lock or inside the
// interrupt exclusion, as the driver documents them, held to it for the rest
// of a deterministic run (plat::det::GuardMemory). The race check sees a
// plain field's discipline through the order it gives; an interlocked word
// is synchronisation to it, so its discipline is checked here.
#pragma once

struct DeviceContext;

namespace explore {

// From the moment the record exists (set up, or opened by the scenario).
void GuardDocumentedFields(DeviceContext* ctx);

}  // namespace explore

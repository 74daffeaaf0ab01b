// Hooks of the host (POSIX) backend for the card model, the tools and the
// tests. Every hook is now the test seam's, which both backends offer
// (platform/test_seam.h); this header stays so that the files including it
// keep working. The driver core never includes this file.
#pragma once

#include "platform/test_seam.h"

#include "wintypes.h"

// Keeps the layer a real library while its areas are filled in; also names the
// layer for diagnostics.
extern "C" const char* trevalkPlatformName()
{
    return "trevalk platform layer (Linux)";
}

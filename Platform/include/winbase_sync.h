// Handles, events and waits.
#pragma once

#include "wintypes.h"

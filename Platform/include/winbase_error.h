// Last-error code, system message texts, Sleep and thread ids.
#pragma once

#include "wintypes.h"

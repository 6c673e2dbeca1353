// COM base interfaces.
#pragma once

#include "combaseapi.h"

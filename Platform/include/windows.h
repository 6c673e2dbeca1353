// The Win32 base interfaces the system uses, each area in a header of its own.
#pragma once

#include "wintypes.h"
#include "winerror.h"
#include "winbase_error.h"
#include "winbase_sync.h"
#include "winbase_process.h"
#include "fileapi.h"
#include "ioapiset.h"
#include "namedpipeapi.h"
#include "libloaderapi.h"
#include "winnls.h"
#include "windef_ui.h"
#include "wingdi.h"
#include "winuser.h"
#include "winver.h"

// The Win32 base interfaces the system uses, each area in a header of its own.
#pragma once

#include "fileapi.h"
#include "ioapiset.h"
#include "libloaderapi.h"
#include "namedpipeapi.h"
#include "shellapi.h"
#include "winbase_error.h"
#include "winbase_file.h"
#include "winbase_process.h"
#include "winbase_sync.h"
#include "windef_ui.h"
#include "winerror.h"
#include "wingdi.h"
#include "winnls.h"
#include "wintypes.h"
#include "winuser.h"
#include "winver.h"

// The session-key dialog (resource 201), in which the user types the session
// key that the token displays. It runs on the calling thread (the pipe
// server's listening thread), without an owner window.
#pragma once

#include "windows.h"

#include <string>

class SessionKeyDialog
{
public:
    /// Shows the dialog modally and returns the typed text (at most 79
    /// characters) when the user confirms it with OK or Enter. Throws
    /// trevalk::CanceledException "session key input canceled by user" for
    /// Cancel, Escape or a dialog that cannot be created.
    static std::string show();
};

/// The procedure of dialog 201: centres the dialog, paints it white, shows the
/// token picture; OK keeps the typed text for show(); the caption's close
/// button does not end it.
INT_PTR CALLBACK SessionKeyInputDialogBoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

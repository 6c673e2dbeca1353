// The tray program: WinMain, the hidden window that receives the tray icon's
// mouse messages and the menu commands, the Info dialog and the version
// texts. Everything here runs on the window thread.
#pragma once

#include "windows.h"

#include <cstddef>

/// Registers the hidden window's class, named by the window name. Returns the
/// class atom.
ATOM RegisterTrayWindowClass(HINSTANCE instance);

/// Keeps the instance, makes sure no other instance with the same window name
/// runs, creates the hidden window, starts the reader status thread and adds
/// the tray icon. 1 on success; 0 when another instance runs or the window or
/// the thread cannot be created.
BOOL InitTrayInstance(HINSTANCE instance, int showCommand);

/// The hidden window's procedure: the tray icon's mouse messages, the menu
/// commands Info (104) and Exit (105), and WM_DESTROY.
LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/// Appends "Exit" (105) and then "Info" (104) to the popup menu.
void BuildTrayMenu(HMENU menu);

/// The procedure of the Info dialog (103): shows the two product versions.
INT_PTR CALLBACK InfoDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

/// Copies the product version of the U.S. English block of the file's version
/// resource into buffer (at most size - 1 characters; a longer text is cut).
/// 1 when the buffer holds the version, else 0 (buffer unchanged).
int ReadProductVersion(LPCSTR path, LPSTR buffer, std::size_t size);

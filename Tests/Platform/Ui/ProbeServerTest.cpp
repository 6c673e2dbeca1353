/*
 * Exercises the probe server that the user-interface layer serves on a Unix socket named after the
 * process id, in the folder that TREVALK_UI_DIR names, and the command-line client TREVALK_UIPROBE
 * that talks to it. The first test runs a modal dialog on a second thread and drives it through
 * the socket: it finds the dialog, lists windows, types, presses keys and reads the dialog's
 * result. The second test runs the client as a separate process to list a tray icon. The third
 * test sends requests on a connection that never reads its replies. It checks, by counting the
 * entries of /proc/self, that the server drops that connection within a bound while still
 * answering another one.
 */
#include "BleTestSupport.h"
#include "HexText.h"
#include "UiTestSupport.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

using namespace uitest;

namespace
{
// Dialog procedure for the key dialog. OK reads the edit text into a static 80-byte buffer (longer
// text is cut to fit) and ends the dialog with 1000 plus the number; "65432" gives 66432, and text
// that is not a number gives 1000. Cancel ends it with IDCANCEL. Every other message returns
// FALSE, which leaves it to the default dialog handling.
INT_PTR CALLBACK keyDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    static char typed[80];
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK)
    {
        GetDlgItemTextA(dialog, kEdit, typed, sizeof typed);
        // The result tells the test what was read: 1000 + the typed number.
        return EndDialog(dialog, 1000 + std::atoi(typed));
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL)
        return EndDialog(dialog, IDCANCEL);
    return FALSE;
}

/// Registers a window class of that name that the default procedure serves.
void registerPlainWindowClass(const char* name)
{
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.lpszClassName = name;
    RegisterClassExA(&windowClass);
}

// One connection to the program's own probe socket.
class ProbeConnection
{
public:
    // Copies the path into sun_path, and snprintf cuts a path that is too long to fit. A failed
    // connect only leaves mConnected false, so callers must check connected() before sending.
    explicit ProbeConnection(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        mSocket = socket(AF_UNIX, SOCK_STREAM, 0);
        mConnected = connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~ProbeConnection() { close(mSocket); }
    bool connected() const { return mConnected; }

    /// Sends request lines and reads nothing back.
    bool sendOnly(const std::string& lines)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. Only a single send that takes every byte counts as
        // success.
        return send(mSocket, lines.data(), lines.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines.size());
    }

    /// Sends a request line and returns the reply up to and with its last line.
    std::string request(const std::string& line)
    {
        const std::string sent = line + "\n";
        send(mSocket, sent.data(), sent.size(), MSG_NOSIGNAL);
        std::string reply;
        char c;
        std::string current;
        // Reads one byte at a time so that nothing after the closing line is taken from the
        // socket. A reply ends at a line that is exactly "ok" or that starts with "error ". If the
        // peer closes first, the lines read so far are returned and an unfinished last line is
        // dropped.
        while (read(mSocket, &c, 1) == 1)
        {
            current += c;
            if (c != '\n')
                continue;
            reply += current;
            if (current == "ok\n" || current.compare(0, 6, "error ") == 0)
                break;
            current.clear();
        }
        return reply;
    }

private:
    int mSocket = -1;
    bool mConnected = false;
};

/// The entries of a folder of /proc/self: the process's descriptors ("fd")
/// or threads ("task").
std::size_t entriesOf(const std::string& folder)
{
    std::size_t count = 0;
    // A folder that cannot be opened counts as zero. The descriptor that opendir holds is itself
    // listed under "fd", but it is there on every call, so differences between two counts are
    // unaffected.
    if (DIR* dir = opendir(("/proc/self/" + folder).c_str()))
    {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// Splits on tabs only, so a newline stays inside the field it ends. Empty fields between two tabs
// are kept, but a trailing tab adds no empty field.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> result;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        result.push_back(field);
    return result;
}

// The window line of the control with the id, from a "windows" reply.
std::vector<std::string> controlLine(const std::string& reply, int id)
{
    // Returns the first line whose fields are "window" at index 0 and the id in decimal at index
    // 4, and that has at least 13 fields. It returns an empty vector when no line matches.
    std::stringstream in(reply);
    std::string line;
    while (std::getline(in, line))
    {
        auto f = fields(line);
        if (f.size() >= 13 && f[0] == "window" && f[4] == std::to_string(id))
            return f;
    }
    return {};
}
} // namespace

TEST(ProbeServerTest, AnotherProcessTypesIntoADialogAndPressesEnterAndReadsTrayIcons)
{
    // The server puts its socket in this folder. Unsetting DISPLAY keeps the X11 view from
    // starting.
    BleTest::TempDirectory folder;
    ::setenv("TREVALK_UI_DIR", folder.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    addTestResources();
    // DialogBoxParamA blocks until EndDialog, so it runs on its own thread. The future receives
    // the dialog's end code.
    auto result =
        std::async(std::launch::async, []
                   { return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kKeyDialog), nullptr, keyDialog, 0); });
    // The socket is served once the first window exists.
    waitForDialog("Session Key Input");
    // The socket is named "<pid>.sock" in the TREVALK_UI_DIR folder.
    const std::string socketPath = folder.path() + "/" + std::to_string(getpid()) + ".sock";
    ProbeConnection probe(socketPath);
    ASSERT_TRUE(probe.connected());

    // Waits up to 10000 ms for a window with this caption. A found window is reported as a
    // tab-separated line that starts with "window".
    const std::string found = probe.request("wait-window 10000 Session Key Input");
    ASSERT_EQ(0u, found.find("window\t")) << found;
    // The handle is the second field. fields() splits the whole reply, "ok" line included, but
    // only the last field of the first line picks up the newline, so index 1 is unaffected.
    const std::string dialog = fields(found)[1];
    // In a window line, index 1 is the handle, 2 the parent, 3 the class name and 6 the focus
    // flag.
    const auto edit = controlLine(probe.request("windows"), kEdit);
    ASSERT_FALSE(edit.empty());
    EXPECT_EQ(dialog, edit[2]);
    EXPECT_EQ("EDIT", edit[3]);
    EXPECT_EQ("1", edit[6]) << "the edit control has the focus";

    // Types "654321". Backspace removes the last digit, leaving "65432", and return activates the
    // default OK button, so keyDialog ends with 1000 + 65432 = 66432.
    EXPECT_EQ("ok\n", probe.request("type " + edit[1] + " 654321"));
    EXPECT_EQ("ok\n", probe.request("key " + edit[1] + " backspace"));
    EXPECT_EQ("ok\n", probe.request("key " + edit[1] + " return"));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(1000 + 65432, result.get());

    // Each failed request is answered with a single "error ..." line, which is also where
    // request() stops reading.
    EXPECT_EQ("error unknown request\n", probe.request("fly"));
    EXPECT_EQ("error no menu\n", probe.request("menu"));
    EXPECT_EQ("error no such window\n", probe.request("click 0x1"));
    ::unsetenv("TREVALK_UI_DIR");
}

// Runs the client TREVALK_UIPROBE through the shell. It inherits TREVALK_UI_DIR, so it finds this
// process's socket.
TEST(ProbeServerTest, TheCommandLineClientListsIconsWithTheirTooltips)
{
    BleTest::TempDirectory folder;
    ::setenv("TREVALK_UI_DIR", folder.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    addTestResources();
    registerPlainWindowClass("PROBEDWINDOW");
    // The window is never shown. Its only role is to own the tray icon.
    HWND window = CreateWindowExA(0, "PROBEDWINDOW", "hidden", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                  CW_USEDEFAULT, 0, nullptr, nullptr, nullptr, nullptr);
    NOTIFYICONDATAA data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 3192;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    // WM_USER is 1024, so the callback message appears as 1025 in the client's output.
    data.uCallbackMessage = WM_USER + 1;
    data.hIcon = LoadIconA(nullptr, MAKEINTRESOURCEA(kIcon));
    std::snprintf(data.szTip, sizeof data.szTip, "%s", "Status \xE2\x80\x93 System error");
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));

    FILE* client = popen(TREVALK_UIPROBE " icons", "r");
    ASSERT_NE(nullptr, client);
    char line[512] = {};
    std::string reply;
    while (std::fgets(line, sizeof line, client))
        reply += line;
    EXPECT_EQ(0, pclose(client));
    // Expected icon line: the owner handle in lower-case hex after "0x", the icon id 3192,
    // callback 1025, icon resource 132 (kIcon) and the tip, followed by the "ok" line.
    const std::string expected = "icon\t0x" +
                                 trevalk::test::hexFromNumber(reinterpret_cast<std::uintptr_t>(window), 1,
                                                              trevalk::test::HexCase::Lower) +
                                 "\t3192\t1025\t132\tStatus \xE2\x80\x93 System error\nok\n";
    EXPECT_EQ(expected, reply);
    // No menu is open, so the client exits with status 1. std::system returns the wait status,
    // which encodes that as 1 << 8 = 256.
    EXPECT_EQ(1 << 8, std::system(TREVALK_UIPROBE " menu >/dev/null"));
    ::unsetenv("TREVALK_UI_DIR");
}

TEST(ProbeServerTest, AClientThatDoesNotReadItsRepliesIsDroppedAfterTheBoundWhileOthersAreServed)
{
    BleTest::TempDirectory folder;
    ::setenv("TREVALK_UI_DIR", folder.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    addTestResources();
    registerPlainWindowClass("MANYWINDOWS");
    // Each "windows" reply is some 100 KB.
    const std::string text(300, 't');
    // Three hundred windows with 300-character titles make each "windows" reply large enough to
    // fill the socket's buffers.
    for (int i = 0; i < 300; ++i)
        ASSERT_NE(nullptr, CreateWindowExA(0, "MANYWINDOWS", text.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                           0, CW_USEDEFAULT, 0, nullptr, nullptr, nullptr, nullptr));
    const std::string socketPath = folder.path() + "/" + std::to_string(getpid()) + ".sock";
    // No dialog is waited on here, so the test polls until the socket file exists.
    ASSERT_TRUE(trevalk::test::waitFor([&] { return access(socketPath.c_str(), F_OK) == 0; }));

    // Baselines are taken before any connection, and every later count is compared against them.
    const std::size_t descriptors = entriesOf("fd");
    const std::size_t threads = entriesOf("task");
    ProbeConnection silent(socketPath);
    ASSERT_TRUE(silent.connected());
    // Far more than the connection holds, and none of it read.
    std::string requests;
    // Twenty requests whose replies add up to some 2 MB, none of which the test reads, so the
    // server's writes for this client stall.
    for (int i = 0; i < 20; ++i)
        requests += "windows\n";
    ASSERT_TRUE(silent.sendOnly(requests));
    const auto asked = std::chrono::steady_clock::now();
    // The server's thread and descriptor for it, and the test's descriptor.
    EXPECT_TRUE(trevalk::test::waitFor(
        [&] { return entriesOf("fd") == descriptors + 2 && entriesOf("task") == threads + 1; }));
    {
        ProbeConnection other(socketPath);
        ASSERT_TRUE(other.connected());
        const std::string counts = other.request("objects");
        EXPECT_EQ(0u, counts.find("objects\t")) << counts;
        EXPECT_EQ(counts.size() - 3, counts.rfind("ok\n")) << counts;
    }
    // Once the other connection is closed, only the test's own silent socket is left above the
    // baseline. The server's thread and descriptor for the silent client must both be gone.
    EXPECT_TRUE(trevalk::test::waitFor(
        [&] { return entriesOf("fd") == descriptors + 1 && entriesOf("task") == threads; },
        std::chrono::seconds(8)))
        << "the server keeps the thread and descriptor of a client that does not read";
    // The bound and room for a loaded machine.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                  .count(),
              6500);
    ::unsetenv("TREVALK_UI_DIR");
}

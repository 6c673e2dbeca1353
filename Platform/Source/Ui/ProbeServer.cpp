/*
 * Serves a line protocol over a Unix-domain stream socket, so that another process run by the same
 * user can list the program's windows, tray icons, open menu and object counts, and drive them
 * with clicks, keys and typed text. startProbeServer binds <folder>/<pid>.sock, arranges for the
 * file to be removed at exit, and starts an accept thread. That thread hands each same-user
 * connection to its own detached serve thread. serve splits the incoming bytes into lines and
 * passes each one to probeRequest, which picks a handler from kRequests by the first word. Every
 * reply ends with an "ok" or "error <reason>" line, fields are tab-separated, and text fields are
 * escaped.
 */
#include "ProbeServer.h"

#include "../Text/HexDigits.h"
#include "uiprobe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
// Writes a handle as 0x followed by hex digits, which is the form handleOf reads back through
// strtoull's base detection.
std::string hex(const void* handle)
{
    return "0x" + hexText(reinterpret_cast<std::uintptr_t>(handle), 1, HexCase::Lower);
}

// Keeps each record on one line of tab-separated fields: a tab becomes backslash-t, a newline
// becomes backslash-n, and a backslash is doubled. So "a<tab>b" goes out as the four characters
// a\tb. Carriage returns and other control characters pass through unchanged.
std::string escape(const std::string& text)
{
    std::string result;
    for (char c : text)
    {
        if (c == '\\')
            result += "\\\\";
        else if (c == '\t')
            result += "\\t";
        else if (c == '\n')
            result += "\\n";
        else
            result += c;
    }
    return result;
}

HWND handleOf(const std::string& text)
{
    // With base 0, strtoull accepts 0x-prefixed hex, octal with a leading 0, or decimal; text that
    // is not a number parses as 0, a null handle.
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(text.c_str(), nullptr, 0)));
}

// Splits at blanks into at most count words; the last takes the rest.
std::vector<std::string> words(const std::string& line, std::size_t count)
{
    std::vector<std::string> result;
    std::size_t at = 0;
    // Collects leading words while a slot is still left for the remainder. Tracing words("key 0x1a
    // return", 3): this loop takes "key" and "0x1a", and the code below takes "return".
    while (at < line.size() && result.size() + 1 < count)
    {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at >= line.size())
            break;
        // An npos from find is clamped to the line's end, so the final word is taken whole and at
        // then moves past the end, which stops the loop.
        const auto end = std::min(line.find(' ', at), line.size());
        result.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    // The last word is the raw remainder with leading and inner blanks kept, so the text for
    // "type" may contain spaces. A line that runs out early gives fewer than count words, and
    // every handler checks for that.
    if (at < line.size() && result.size() + 1 == count)
        result.push_back(line.substr(at));
    return result;
}

std::string windowLine(const probe::WindowInfo& w)
{
    std::ostringstream out;
    // The field order is the wire format that clients read by position. background is widened to
    // uintptr_t so it prints in the same 0x form as the handles.
    out << "window\t" << hex(w.handle) << '\t' << hex(w.parent) << '\t' << escape(w.className) << '\t' << w.id
        << '\t' << w.visible << '\t' << w.focused << '\t' << w.rect.left << '\t' << w.rect.top << '\t'
        << w.rect.right << '\t' << w.rect.bottom << '\t' << w.imageId << '\t'
        << hex(reinterpret_cast<void*>(std::uintptr_t{w.background})) << '\t' << escape(w.text) << '\n';
    return out.str();
}

std::string menuLines(const probe::MenuInfo& menu)
{
    std::ostringstream out;
    // Writes a header line with the owner and position, then one line per item. No status line is
    // added here; the callers append "ok".
    out << "menu\t" << hex(menu.owner) << '\t' << menu.position.x << '\t' << menu.position.y << '\n';
    for (const auto& item : menu.items)
        out << "item\t" << item.id << '\t' << item.flags << '\t' << escape(item.text) << '\n';
    return out.str();
}

bool keyOf(const std::string& name, probe::Key& key)
{
    // For any other name, key is left untouched and false is returned; keyRequest turns that into
    // a usage error.
    if (name == "return")
        key = probe::Key::Return;
    else if (name == "escape")
        key = probe::Key::Escape;
    else if (name == "backspace")
        key = probe::Key::Backspace;
    else if (name == "tab")
        key = probe::Key::Tab;
    else
        return false;
    return true;
}

UINT mouseOf(const std::string& name)
{
    if (name == "lbuttondown")
        return WM_LBUTTONDOWN;
    if (name == "lbuttonup")
        return WM_LBUTTONUP;
    if (name == "rbuttondown")
        return WM_RBUTTONDOWN;
    if (name == "rbuttonup")
        return WM_RBUTTONUP;
    if (name == "mousemove")
        return WM_MOUSEMOVE;
    if (name == "lbuttondblclk")
        return WM_LBUTTONDBLCLK;
    // Any name not listed above is read as a message number (0x allowed), and text that is not a
    // number gives 0.
    return static_cast<UINT>(std::strtoul(name.c_str(), nullptr, 0));
}

std::string done(bool success, const char* reason)
{
    // reason is used only on failure, where it becomes the text after "error ".
    return success ? "ok\n" : std::string("error ") + reason + "\n";
}

// How long a reply may take to go out: a client that asks and does not read
// would otherwise keep its serving thread and descriptor in a blocked send
// for as long as it stays connected.
const auto kReplyBound = std::chrono::seconds(5);

// Sends the whole reply within kReplyBound of the start; false when the
// connection failed or did not take it in time.
bool sendReply(int client, const std::string& reply)
{
    const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
    std::size_t sent = 0;
    while (sent < reply.size())
    {
        // MSG_DONTWAIT keeps a single send from blocking past the deadline. MSG_NOSIGNAL turns a
        // closed peer into an EPIPE error instead of a SIGPIPE, which would end the process.
        const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only a full buffer (EAGAIN/EWOULDBLOCK, or a send that took zero bytes) goes on to wait;
        // any other error ends the reply.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Rounds the remaining time up, so 0.4 ms left still polls for 1 ms instead of returning
        // at once. The deadline is fixed before the loop, so all the waits together stay within
        // kReplyBound.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd writable{client, POLLOUT, 0};
        // The poll result is not examined; the next send finds out whether the socket took more
        // data, failed, or is still full.
        poll(&writable, 1, static_cast<int>(left));
    }
    return true;
}

void serve(int client)
{
    // Runs on its own thread for each client and owns the descriptor, closing it on every way out.
    std::string pending;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = read(client, buffer, sizeof buffer);
        // End of file or a read error ends the session, and any incomplete line left in pending is
        // dropped.
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        // A single read may bring several lines or only part of one. For example,
        // "windows\nmenu\nwai" answers two requests in order and keeps "wai" for the next read.
        while ((end = pending.find('\n')) != std::string::npos)
        {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Lets clients end lines with CRLF as well as LF.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // If a reply cannot go out within its bound, the connection is dropped, since a partly
            // sent reply would leave later replies unreadable.
            if (!sendReply(client, probeRequest(line)))
            {
                close(client);
                return;
            }
        }
    }
    close(client);
}

// Only the user that runs the program may read and drive its windows: the
// probe shows what is typed into them.
bool sameUser(int client)
{
    // SO_PEERCRED gives the credentials of the connected process. A failed query counts as a
    // different user, so that connection is closed too.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == geteuid();
}

// Set by startProbeServer for removeSocket, which atexit calls without arguments.
std::string gSocketPath;

void removeSocket()
{
    unlink(gSocketPath.c_str());
}
} // namespace

namespace
{
// One verb of the probe's protocol: the request line in, the reply out.
std::string windowsRequest(const std::string&)
{
    std::string reply;
    for (const auto& w : probe::windows())
        reply += windowLine(w);
    return reply + "ok\n";
}

std::string iconsRequest(const std::string&)
{
    std::ostringstream out;
    for (const auto& icon : probe::trayIcons())
        out << "icon\t" << hex(icon.window) << '\t' << icon.id << '\t' << icon.callbackMessage << '\t'
            << icon.iconId << '\t' << escape(icon.tip) << '\n';
    return out.str() + "ok\n";
}

std::string menuRequest(const std::string&)
{
    // With no open menu, the reply is only the error line.
    auto menu = probe::openMenu();
    return menu ? menuLines(*menu) + "ok\n" : done(false, "no menu");
}

std::string objectsRequest(const std::string&)
{
    const auto counts = probe::objectCounts();
    std::ostringstream out;
    out << "objects\t" << counts.brushes << '\t' << counts.bitmaps << '\t' << counts.menus << '\t'
        << counts.icons << "\nok\n";
    return out.str();
}

std::string dismissRequest(const std::string&)
{
    return done(probe::dismissMenu(), "no menu");
}

std::string chooseRequest(const std::string& line)
{
    // The item id may be decimal or 0x hex. When it is missing, && skips chooseMenuItem and the
    // reply is "no such item".
    const auto args = words(line, 2);
    return done(args.size() == 2 &&
                    probe::chooseMenuItem(static_cast<UINT>(std::strtoul(args[1].c_str(), nullptr, 0))),
                "no such item");
}

std::string waitMenuRequest(const std::string& line)
{
    const auto args = words(line, 2);
    // A request without a timeout passes 0 to waitForMenu.
    auto menu = probe::waitForMenu(
        args.size() == 2 ? static_cast<DWORD>(std::strtoul(args[1].c_str(), nullptr, 0)) : 0);
    return menu ? menuLines(*menu) + "ok\n" : done(false, "timeout");
}

std::string waitWindowRequest(const std::string& line)
{
    // The verb, the timeout and then the text to wait for; because the text is the remainder, it
    // may contain spaces.
    const auto args = words(line, 3);
    if (args.size() != 3)
        return done(false, "usage: wait-window MILLISECONDS TEXT");
    auto found = probe::waitForWindow(args[2], static_cast<DWORD>(std::strtoul(args[1].c_str(), nullptr, 0)));
    return found ? windowLine(*found) + "ok\n" : done(false, "timeout");
}

std::string typeRequest(const std::string& line)
{
    const auto args = words(line, 3);
    // The typed text is the rest of the line, spaces included; a missing argument is reported as
    // "no such window".
    return done(args.size() == 3 && probe::typeText(handleOf(args[1]), args[2]), "no such window");
}

std::string keyRequest(const std::string& line)
{
    const auto args = words(line, 3);
    probe::Key key;
    if (args.size() != 3 || !keyOf(args[2], key))
        return done(false, "usage: key WINDOW return|escape|backspace|tab");
    return done(probe::pressKey(handleOf(args[1]), key), "no such window");
}

std::string altCharRequest(const std::string& line)
{
    const auto args = words(line, 3);
    // Accepts only a single byte as the character. A longer argument is reported as "no such
    // window", just like a missing window.
    return done(args.size() == 3 && args[2].size() == 1 && probe::pressAltChar(handleOf(args[1]), args[2][0]),
                "no such window");
}

std::string clickRequest(const std::string& line)
{
    const auto args = words(line, 2);
    if (args.size() != 2)
        return done(false, "no window given");
    return done(probe::click(handleOf(args[1])), "no such window");
}

std::string closeRequest(const std::string& line)
{
    const auto args = words(line, 2);
    if (args.size() != 2)
        return done(false, "no window given");
    return done(probe::close(handleOf(args[1])), "no such window");
}

std::string trayMouseRequest(const std::string& line)
{
    // Needs exactly five arguments. X and Y go through atoi, so text that is not a number becomes
    // 0.
    const auto args = words(line, 6);
    if (args.size() != 6)
        return done(false, "usage: traymouse WINDOW ID EVENT X Y");
    const POINT at{std::atoi(args[4].c_str()), std::atoi(args[5].c_str())};
    return done(probe::trayMouse(handleOf(args[1]),
                                 static_cast<UINT>(std::strtoul(args[2].c_str(), nullptr, 0)),
                                 mouseOf(args[3]), at),
                "no such icon");
}

// Searched for an exact match on the first word. Each handler receives the whole line and splits
// it as far as its own verb needs.
const struct
{
    const char* name;
    std::string (*answer)(const std::string& line);
} kRequests[] = {
    {"windows", windowsRequest},    {"icons", iconsRequest},
    {"menu", menuRequest},          {"objects", objectsRequest},
    {"dismiss", dismissRequest},    {"choose", chooseRequest},
    {"wait-menu", waitMenuRequest}, {"wait-window", waitWindowRequest},
    {"type", typeRequest},          {"key", keyRequest},
    {"altchar", altCharRequest},    {"click", clickRequest},
    {"close", closeRequest},        {"traymouse", trayMouseRequest},
};
} // namespace

std::string probeRequest(const std::string& line)
{
    // Only the first word matters here, so a count of 2 leaves the rest unsplit. An empty or
    // all-blank line yields no words.
    const auto command = words(line, 2);
    if (command.empty())
        return done(false, "empty request");
    for (const auto& request : kRequests)
    {
        if (command[0] == request.name)
            return request.answer(line);
    }
    return done(false, "unknown request");
}

bool startProbeServer(const std::string& folder)
{
    // The process id in the name keeps the sockets of several running programs apart within one
    // folder.
    const std::string path = folder + "/" + std::to_string(getpid()) + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which is why a path of exactly its size is
    // rejected.
    if (path.size() >= sizeof address.sun_path)
    {
        std::fprintf(stderr, "trevalk ui: probe socket path too long: %s\n", path.c_str());
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A file already at the path would make bind fail, so it is removed first.
    unlink(path.c_str());
    if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(server, 8) != 0)
    {
        std::fprintf(stderr, "trevalk ui: cannot serve the probe on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (server >= 0)
            close(server);
        return false;
    }
    gSocketPath = path;
    // Removes the socket file on a normal exit; atexit handlers do not run when the process is
    // killed by a signal.
    std::atexit(removeSocket);
    std::thread(
        [server]
        {
            for (;;)
            {
                // A failed accept is simply retried; this loop and its thread never end.
                const int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                if (!sameUser(client))
                {
                    close(client);
                    continue;
                }
                // Each client gets its own detached thread, so a long request such as wait-window
                // does not hold up other clients.
                std::thread(serve, client).detach();
            }
        })
        .detach();
    return true;
}

} // namespace ui
} // namespace platform
} // namespace trevalk

// trevalk-uiprobe [--socket PATH | --pid PID] REQUEST [ARGUMENT...]
//
// Sends one request of the probe's line protocol (Platform/README.md) to a
// program's probe socket and prints the reply. Without --socket or --pid the
// one socket in $TREVALK_UI_DIR is used. Exit code 0 for "ok", 1 for an
// "error" reply, 2 for a usage or connection failure.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
int usage()
{
    std::fputs("usage: trevalk-uiprobe [--socket PATH | --pid PID] REQUEST [ARGUMENT...]\n", stderr);
    return 2;
}

// Takes a file only if its name is longer than ".sock" and ends in it. A folder that cannot be
// opened counts as holding none. Zero or several matches print a message and give an empty path,
// which main turns into exit code 2.
std::string onlySocket(const std::string& folder)
{
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0)
                found.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    if (found.size() != 1)
    {
        std::fprintf(stderr, "trevalk-uiprobe: %zu probe sockets in %s; name one with --pid or --socket\n",
                     found.size(), folder.c_str());
        return "";
    }
    return found[0];
}
} // namespace

int main(int argc, char** argv)
{
    const char* folderSetting = std::getenv("TREVALK_UI_DIR");
    const std::string folder = folderSetting != nullptr ? folderSetting : "";
    std::string path;
    int first = 1;
    // Options are recognised only as the first argument and only when a value follows them. The
    // check below then makes sure a request is left after them.
    if (argc > 2 && std::strcmp(argv[1], "--socket") == 0)
    {
        path = argv[2];
        first = 3;
    }
    else if (argc > 2 && std::strcmp(argv[1], "--pid") == 0)
    {
        path = folder + "/" + argv[2] + ".sock";
        first = 3;
    }
    if (first >= argc)
        return usage();
    if (path.empty())
    {
        if (folder.empty())
        {
            std::fputs("trevalk-uiprobe: TREVALK_UI_DIR is not set\n", stderr);
            return 2;
        }
        path = onlySocket(folder);
        if (path.empty())
            return 2;
    }
    std::string request;
    for (int i = first; i < argc; ++i)
    {
        if (i > first)
            request += ' ';
        request += argv[i];
    }
    // A newline inside the request would send a second request line, so it is refused as a usage
    // error.
    if (request.find('\n') != std::string::npos)
        return usage();
    request += '\n';

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the copy below includes.
    if (path.size() >= sizeof address.sun_path)
        return usage();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int connection = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connection < 0 || connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::fprintf(stderr, "trevalk-uiprobe: cannot connect to %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // MSG_NOSIGNAL makes a peer that has closed return an error instead of raising SIGPIPE. A
    // partial send counts as a failure.
    if (send(connection, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return 2;
    // The reply ends with its "ok" or "error ..." line.
    std::string reply;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = read(connection, buffer, sizeof buffer);
        // On end of stream or a read error, whatever arrived so far is printed.
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(got));
        // The search starts before the final character so that a trailing newline is not taken as
        // the start of the last line. For "a\nok\n" it starts at 3, finds the newline at 1, and
        // the last line is "ok\n".
        const auto lastStart = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
        const std::string last = reply.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
        if (!reply.empty() && reply.back() == '\n' && (last == "ok\n" || last.compare(0, 6, "error ") == 0))
            break;
    }
    close(connection);
    std::fputs(reply.c_str(), stdout);
    // This is worked out again because the loop may also end by end of stream. A reply without a
    // final "ok" or "error" line exits with 2.
    const auto lastStart = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    const std::string last = reply.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
    if (last == "ok\n")
        return 0;
    return last.compare(0, 6, "error ") == 0 ? 1 : 2;
}

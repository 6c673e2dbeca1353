// Preloaded into processes that speak a small-message protocol over TCP and do
// not turn off Nagle's algorithm themselves (pcscd's vpcd reader and the vicc
// card emulator): every TCP socket that this process accepts or connects gets
// TCP_NODELAY, so that a message written in two parts is not held back until
// the peer's delayed acknowledgement. Other sockets are left as they are.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace
{
void setNoDelay(int fd)
{
    int domain = 0;
    int type = 0;
    socklen_t size = sizeof domain;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
        (domain != AF_INET && domain != AF_INET6))
        return;
    size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C"
{

    int accept(int fd, sockaddr* address, socklen_t* length)
    {
        static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
        const int accepted = real(fd, address, length);
        setNoDelay(accepted);
        return accepted;
    }

    int accept4(int fd, sockaddr* address, socklen_t* length, int flags)
    {
        static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
        const int accepted = real(fd, address, length, flags);
        setNoDelay(accepted);
        return accepted;
    }

    int connect(int fd, const sockaddr* address, socklen_t length)
    {
        static const auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
        setNoDelay(fd);
        return real(fd, address, length);
    }

} // extern "C"

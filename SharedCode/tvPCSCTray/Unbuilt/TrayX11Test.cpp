// The tray program as a person uses it on X11: under a private Xvfb display a
// session-key query arrives over the pipe, the dialog opens as a real window,
// xdotool types the key and presses Enter, and the driver's side of the pipe
// receives those digits. A screenshot of the dialog is kept as an artifact.
#include "TrayTestSupport.h"

#include "../../Platform/Ui/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

namespace
{
/// The output of a shell command, without its final newline; empty on failure.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    ::pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}
} // namespace

TEST(TrayX11Test, ADialogOnTheDisplayIsAnsweredByTypingAndEnter)
{
    traytest::TrayEnvironment environment;
    XvfbDisplay display(environment.root() + "/xvfb.log");
    if (!display.running())
        GTEST_SKIP() << display.reason();
    if (run("command -v xdotool").empty())
        GTEST_SKIP() << "xdotool is not installed (package xdotool)";

    traytest::TrayProcess tray;
    const std::string pipeDir = environment.pipeDir();
    auto pending = std::async(std::launch::async, [pipeDir] {
        return traytest::exchangeOnTrayPipe(pipeDir, traytest::block(2, std::string("\x01") + "tvVantix"),
                                            std::chrono::milliseconds(60000));
    });

    // The dialog as a window of the X server.
    std::string window;
    ASSERT_TRUE(traytest::waitFor(
        [&] {
            window = run("xdotool search --name 'tvVantix - Bluetooth Session Key Input' 2>/dev/null | head -1");
            return !window.empty();
        },
        std::chrono::milliseconds(30000)))
        << "no dialog window on " << display.display();
    const std::string viewable = run("xwininfo -id " + window + " 2>/dev/null | grep 'Map State'");
    EXPECT_NE(std::string::npos, viewable.find("IsViewable")) << viewable;

    // Typed as a person types: key events of the X server to the focused window.
    run("xdotool windowfocus --sync " + window + " 2>/dev/null");
    run("xdotool type --delay 40 482915");
    const std::string screenshot = std::string(TREVALK_TEST_ARTIFACT_DIR) + "/tray-session-key-dialog.png";
    run("mkdir -p '" TREVALK_TEST_ARTIFACT_DIR "' && import -display " + display.display() + " -window root '" +
        screenshot + "' 2>/dev/null");
    run("xdotool key Return");

    ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(60)));
    const traytest::WireReply answer = pending.get();
    ASSERT_TRUE(answer.connected);
    EXPECT_EQ(std::string("\x03\x07\x00\x00\x00\x82" "482915", 12), answer.bytes);
    EXPECT_TRUE(traytest::waitFor([&] {
        return run("xdotool search --name 'tvVantix - Bluetooth Session Key Input' 2>/dev/null").empty();
    })) << "the dialog is still on the display";
    struct stat info{};
    EXPECT_EQ(0, ::stat(screenshot.c_str(), &info)) << "no screenshot at " << screenshot;

    // Exit from the tray menu, through the program's probe.
    std::vector<std::string> icons;
    ASSERT_TRUE(traytest::waitFor([&] {
        icons = traytest::remoteProbe(environment.uiDir(), tray.pid(), "icons");
        return icons.size() == 2;
    }));
    const std::string trayWindow = icons[0].substr(5, icons[0].find('\t', 5) - 5);
    traytest::remoteProbe(environment.uiDir(), tray.pid(), "traymouse " + trayWindow + " 3192 rbuttondown 5 5");
    ASSERT_EQ("ok", traytest::remoteProbe(environment.uiDir(), tray.pid(), "wait-menu 10000").back());
    traytest::remoteProbe(environment.uiDir(), tray.pid(), "choose 105");
    EXPECT_EQ(0, tray.exitCode(std::chrono::seconds(20)));
}

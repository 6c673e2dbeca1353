// The tray program as a person uses it on X11: under a private Xvfb display a
// session-key query arrives over the pipe, the dialog opens as a real window
// with the keyboard focus, xdotool types the key and presses Enter, and the
// driver's side of the pipe receives those digits. A screenshot of the dialog
// is kept as an artifact.
#include "TrayProcessSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
const char kKeyCaption[] = "tvVantix - Bluetooth Session Key Input";

/// The output of a shell command, without its final line end; empty on failure.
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

TEST(TrayX11Test, ADialogOnTheDisplayIsAnsweredByTypingSixDigitsAndEnter)
{
    traytest::TrayEnvironment environment;
    ::mkdir(TREVALK_TEST_ARTIFACT_DIR, 0755);
    XvfbDisplay display(std::string(TREVALK_TEST_ARTIFACT_DIR) + "/xvfb-tray-program.log");
    if (!display.running())
        GTEST_SKIP() << display.reason();
    ASSERT_TRUE(display.accepting()) << display.reason();

    traytest::TrayProcess tray;
    const std::string pipeDir = environment.pipeDir();
    auto pending = std::async(std::launch::async,
                              [pipeDir]
                              {
                                  return traytest::exchangeOnTrayPipe(
                                      pipeDir, traytest::block(2, std::string("\x01") + "tvVantix"),
                                      std::chrono::milliseconds(60000));
                              });

    // The dialog as a mapped window of the X server, with the keyboard focus.
    std::string window;
    ASSERT_TRUE(traytest::waitFor(
        [&]
        {
            window = run(std::string("xdotool search --onlyvisible --name '") + kKeyCaption +
                         "' 2>/dev/null | head -1");
            return !window.empty();
        },
        std::chrono::milliseconds(30000)))
        << "no dialog window on " << display.display() << "; " << display.state();
    EXPECT_NE(std::string::npos, run("xwininfo -id " + window + " | grep 'Map State'").find("IsViewable"));
    ASSERT_TRUE(traytest::waitFor([&] { return run("xdotool getwindowfocus getwindowname") == kKeyCaption; },
                                  traytest::kWait))
        << "the dialog does not have the focus";

    // Typed as a person types: key events of the X server to the focused window.
    ASSERT_EQ("", run("xdotool type --delay 40 482915 2>&1"));
    const std::string screenshot = std::string(TREVALK_TEST_ARTIFACT_DIR) + "/tray-session-key-dialog.png";
    std::remove(screenshot.c_str());
    // The digits are on the screen before the picture is taken.
    ASSERT_TRUE(traytest::waitFor(
        [&]
        {
            for (const std::string& line : traytest::remoteProbe(environment.uiDir(), tray.pid(), "windows"))
                if (line.rfind("window\t", 0) == 0 && line.size() > 7 &&
                    line.compare(line.size() - 7, 7, "\t482915") == 0)
                    return true;
            return false;
        },
        traytest::kWait))
        << "the typed digits are not in the edit control";
    run("import -display " + display.display() + " -window root '" + screenshot + "' 2>&1");
    ASSERT_EQ("", run("xdotool key Return 2>&1"));

    ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(60)));
    const traytest::WireReply answer = pending.get();
    ASSERT_TRUE(answer.connected);
    // Response block (3), length 7, response message 0x82 and the six digits.
    EXPECT_EQ(std::string("\x03\x07\x00\x00\x00\x82"
                          "482915",
                          12),
              answer.bytes);
    EXPECT_TRUE(traytest::waitFor(
        [&] {
            return run(std::string("xdotool search --onlyvisible --name '") + kKeyCaption + "' 2>/dev/null")
                .empty();
        },
        traytest::kWait))
        << "the dialog is still on the display";
    struct stat info
    {
    };
    EXPECT_EQ(0, ::stat(screenshot.c_str(), &info)) << "no screenshot at " << screenshot;

    EXPECT_TRUE(traytest::exitRemoteTray(environment.uiDir(), tray.pid()));
    EXPECT_EQ(0, tray.exitCode(std::chrono::seconds(20)));
}

// What the user had stays theirs, with the built application on the harness: a password on the
// clipboard comes back after a dictation with the hint its manager set, and a history that cannot be
// saved does not stop the paste and is told to the user.
#include "e2e/HoldDriver.h"
#include "support/FrontAppWindows.h"

#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/FakeX11ClipboardOwner.h"
#include "support/X11TestTools.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fstream>
#include <gtest/gtest.h>

using namespace talvora::test;

namespace {

// Whether a window with this title is on the screen now (anywhere in the tree).
bool windowShown(const char* title) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    std::function<bool(Window)> look = [&](Window w) {
        char* name = nullptr;
        XWindowAttributes a{};
        if (XFetchName(d, w, &name) && name) {
            const bool same = std::string(name) == title;
            XFree(name);
            if (same && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return true;
        }
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        bool found = false;
        if (XQueryTree(d, w, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) found = look(children[i]);
            if (children) XFree(children);
        }
        return found;
    };
    const bool found = look(DefaultRootWindow(d));
    XCloseDisplay(d);
    return found;
}

} // namespace

class WhatTheUserKeepsEndToEnd : public ClipboardDictationEndToEnd {};

TEST_F(WhatTheUserKeepsEndToEnd, APasswordOnTheClipboardComesBackWithItsHint) {
    startAppAndFront();
    // As a password manager puts an entry there: the text, and the hint for clipboard histories.
    const std::vector<FakeTarget> entry = {
        {"UTF8_STRING", "c0rrect-h0rse"},
        {"text/plain;charset=utf-8", "c0rrect-h0rse"},
        {"x-kde-passwordManagerHint", "secret"},
    };
    auto manager = std::make_unique<FakeX11ClipboardOwner>(entry);
    ASSERT_TRUE(manager->owning());

    ASSERT_TRUE(holdAndSpeak(speech));
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
    ASSERT_TRUE(waitUntil([&] { return !readFile(frontOut).isEmpty(); }, 20)) << session->log();
    AppSession::screenshot(testName() + "-pasted");
    // The application took the clipboard for the paste; once the target has read it, the entry is back.
    EXPECT_FALSE(manager->owning());
    EXPECT_TRUE(waitUntil([&] { return clipboardTarget("x-kde-passwordManagerHint") == "secret"; }, 15))
        << clipboardTarget("TARGETS").toStdString();
    for (const auto& t : entry) EXPECT_EQ(clipboardTarget(t.name), t.bytes) << t.name.toStdString();
    EXPECT_TRUE(session->terminate());
}

TEST_F(WhatTheUserKeepsEndToEnd, WithAFileForTheDataFolderTheDictationIsPastedAndTheUserIsTold) {
    const auto dataFolder = session->folders().data() / "Talvora";
    std::filesystem::create_directories(dataFolder.parent_path());
    std::ofstream(dataFolder) << "a file where the folder should be";
    startAppAndFront();

    bool toastSeen = false;
    ASSERT_TRUE(holdAndSpeak(speech));
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!toastSeen && windowShown("Talvora action")) {
                toastSeen = true;
                AppSession::screenshot(testName() + "-history-cannot-be-saved");
            }
            return !readFile(frontOut).isEmpty() && toastSeen;
        },
        90))
        << "pasted: " << readFile(frontOut).toStdString() << "\n"
        << session->log();
    AppSession::screenshot(testName() + "-pasted");
    EXPECT_TRUE(session->waitForLog("Notification: History Not Saved - The history cannot be saved: ", 5))
        << session->log();
    EXPECT_TRUE(session->history().empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(dataFolder));
    EXPECT_TRUE(session->terminate());
    EXPECT_EQ(session->countInLog("Notification: History Not Saved"), 1);
}

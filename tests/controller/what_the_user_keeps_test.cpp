// What the user had and dictated stays theirs: every pasted text is free of control characters and
// its row holds the same text; a history that cannot be saved is said once, and a text neither
// pasted nor stored waits on the clipboard; a clipboard that could not be read whole is said.

#include "ControllerFixture.h"

#include "output/overlay/OverlayWindows.h"
#include "rewrite/FakeChatService.h"

#include <filesystem>
#include <fstream>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

class WhatTheUserKeeps : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        front->front = FrontApplication{editorPid, 1, "editor"};
    }

    // The history's data folder is a file: no row can be stored.
    void breakTheHistory() {
        const auto folder = home.root() / "data-folder-is-a-file";
        std::ofstream(folder) << "not a folder";
        history =
            std::make_unique<LocalHistoryStore>((folder / "history.db").string(), [this] { return clock.wallTime(); });
    }

    // One hold, from key down to its end: pasted, or given up on.
    void hold(bool esc = false) {
        const int before = paste.pastes;
        const size_t fallback = clipboardFallback.size();
        keyDown();
        speak(0.5);
        if (esc) app->escPressedDuringHold();
        app->holdKeyUp();
        if (esc)
            ASSERT_TRUE(advanceUntil(
                [&] { return overlayText() == "Saved (not inserted)" || clipboardFallback.size() > fallback; }));
        else
            ASSERT_TRUE(advanceUntil([&] { return paste.pastes == before + 1; }));
        advance(0.3);
    }

    std::string toastText() {
        auto* w = overlay->toastWindow();
        return w ? w->textLabel()->text().toStdString() : std::string();
    }
};

// A transcript and a rewrite reply alike: what is pasted and what the row keeps carry no control
// character but tab and line feed (an escape could end a terminal's bracketed paste early).
TEST_F(WhatTheUserKeeps, ControlCharactersReachNeitherThePasteNorTheRow) {
    struct Case {
        const char* name;
        std::string transcript;
        std::optional<std::string> reply; // smart rewrite's answer
        std::string pasted;
    } cases[] = {
        {"transcript", "hello\x1b[201~ world\x07\r\nnext\tline\u009b", std::nullopt, "hello[201~ world\nnext\tline"},
        {"rewrite reply", "hello world", "Hello,\x1b[201~\x1b[200~ world!\x08\x7f", "Hello,[201~[200~ world!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChatService chat;
        if (c.reply) chat.script({FakeChatService::chat(*c.reply)});
        chatBaseURL = chat.baseURL();
        loader.texts[baselineRepo] = c.transcript;
        startReady();
        app->setSmartEditEnabled(c.reply.has_value());
        hold();
        EXPECT_EQ(clipboardOwner.text_.toStdString(), c.pasted);
        const auto all = rows();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].text, c.pasted);
        app.reset();
        std::filesystem::remove(history->dbPath());
    }
}

// With a file where the data folder should be: the dictation is pasted, the user is told once (a
// notice and the overlay) and the log says why without the words; a text that was neither pasted
// nor stored (Esc) stays on the clipboard, and the overlay says so, plain or rewritten.
TEST_F(WhatTheUserKeeps, AHistoryThatCannotBeSavedIsSaidAndNoTextIsLost) {
    breakTheHistory();
    // Long enough to take more lines than "Transcribing..." did.
    const std::string words = "words to keep, said at some length so that the bubble that shows them is taller than "
                              "the one that said it was transcribing";
    loader.texts[baselineRepo] = words;
    FakeChatService chat;
    chat.script({FakeChatService::chat("Rewritten words to keep")});
    chatBaseURL = chat.baseURL();
    startReady();

    // The overlay says it beside the pasted text's bubble, not under it, for as long as the user
    // reads that bubble.
    keyDown();
    speak(0.5);
    app->holdKeyUp();
    // The bubble breaks its lines itself.
    auto bubbleText = [&] { return QString::fromStdString(overlayText()).simplified().toStdString(); };
    ASSERT_TRUE(advanceUntil([&] { return bubbleText() == words; })) << overlayText();
    for (double lookAt : {0.0, OverlayManager::autoHideSeconds - 0.1}) {
        SCOPED_TRACE(lookAt);
        advance(lookAt);
        ASSERT_EQ(bubbleText(), words);
        EXPECT_TRUE(overlay->toastVisible());
        EXPECT_EQ(toastText(), "History cannot be saved");
        const QRect toast = overlay->toastWindow()->geometry(), bubble = overlay->bubbleWindow()->geometry();
        EXPECT_LT(toast.bottom(), bubble.top()) << "the toast is under the bubble";
    }
    ASSERT_TRUE(advanceUntil([&] { return paste.pastes == 1; }));
    advance(0.3);
    EXPECT_EQ(clipboardOwner.text_.toStdString(), words);
    EXPECT_TRUE(noticed("Inserted"));
    const AppNotice notice = theNotice("History Not Saved");
    EXPECT_TRUE(notice.isError);
    EXPECT_NE(notice.message.find("The history cannot be saved: "), std::string::npos) << notice.message;
    EXPECT_NE(notice.message.find("is not a folder"), std::string::npos) << notice.message;
    EXPECT_EQ(toastText(), "History cannot be saved");
    // A warning with the reason, never the words.
    std::istringstream log(logSinceStart());
    int warnings = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("could not be stored") == std::string::npos) continue;
        ++warnings;
        EXPECT_NE(line.find("is not a folder"), std::string::npos) << line;
        EXPECT_EQ(line.find("words to keep"), std::string::npos) << line;
    }
    EXPECT_GE(warnings, 1);

    hold(); // said once, not at every row
    EXPECT_EQ(paste.pastes, 2);
    EXPECT_EQ(noticeCount("History Not Saved"), 1);

    hold(/*esc=*/true);
    EXPECT_EQ(paste.pastes, 2);
    EXPECT_EQ(clipboardFallback, std::vector<std::string>{words});
    EXPECT_EQ(overlayText(), "History cannot be saved");
    EXPECT_EQ(overlay->bubbleWindow()->hintLabel()->text().toStdString(), "Copied to Clipboard");
    EXPECT_FALSE(noticed("Saved to History"));

    app->setSmartEditEnabled(true);
    hold(/*esc=*/true);
    EXPECT_EQ(clipboardFallback, (std::vector<std::string>{words, "Rewritten words to keep"}));
    EXPECT_EQ(overlayText(), "History cannot be saved");
    EXPECT_EQ(paste.pastes, 2);
    EXPECT_EQ(noticeCount("History Not Saved"), 1);
    EXPECT_TRUE(rows().empty());
}

// With a file where the configuration folder should be, a switch or a hotword list cannot be
// stored: the user is told once while saving fails (it holds until the application quits), and
// once it can be stored again a later failure is told again.
TEST_F(WhatTheUserKeeps, ASettingThatCannotBeSavedIsSaidOnce) {
    startReady();
    const fs::path config = home.config();
    const fs::path file = PreferencesManager::fileForDomain(PreferencesManager::standardDomain);
    auto onDisk = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto breakTheFolder = [&] {
        fs::remove_all(config);
        std::ofstream(config) << "not a folder";
    };
    breakTheFolder();
    app->setHotwords("alpha, beta");
    app->setSmartEditEnabled(true);
    app->setHoldToTalkEnabled(false);
    ASSERT_EQ(noticeCount("Settings Not Saved"), 1);
    const AppNotice notice = theNotice("Settings Not Saved");
    EXPECT_TRUE(notice.isError);
    EXPECT_NE(notice.message.find("Settings cannot be saved: "), std::string::npos) << notice.message;
    EXPECT_NE(notice.message.find("is not a folder"), std::string::npos) << notice.message;
    EXPECT_TRUE(advanceUntil([&] { return toastText() == "Settings cannot be saved"; })) << toastText();
    EXPECT_FALSE(app->holdToTalkEnabled()); // for this run

    fs::remove(config);
    fs::create_directories(config);
    app->setHotwords("gamma");
    EXPECT_NE(onDisk().find("gamma"), std::string::npos) << onDisk();
    EXPECT_EQ(noticeCount("Settings Not Saved"), 1);

    breakTheFolder();
    app->setSmartEditEnabled(false);
    EXPECT_EQ(noticeCount("Settings Not Saved"), 2);
    fs::remove(config);
}

// A clipboard whose owner could not be read in time is not taken for an empty one: the dictated
// text stays on it, and the overlay says so; one read in part comes back in part, said as well.
TEST_F(WhatTheUserKeeps, AClipboardNotReadWholeIsSaid) {
    struct Case {
        const char* name;
        ClipboardSnapshot read;
        std::string overlay;
    } cases[] = {
        {"nothing read", {}, "Clipboard now holds the dictated text"},
        {"read in part", {{"text/plain", "user text"}}, "Clipboard restored only in part"},
    };
    startReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clipboardStore.contents = c.read;
        clipboardStore.readWhole = false;
        clipboardOwner.owns_ = false; // another client has the clipboard again
        const int restores = clipboardStore.restores;
        hold();
        advance(PasteRoad::targetReadSeconds + 0.2, 0.1);
        EXPECT_EQ(overlayText(), c.overlay);
        EXPECT_EQ(clipboardStore.restores, restores + (c.read.empty() ? 0 : 1));
        if (c.read.empty()) EXPECT_EQ(clipboardOwner.text_.toStdString(), "hello world");
    }
}

} // namespace
} // namespace talvora::test

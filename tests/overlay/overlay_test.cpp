// The overlay: size and placement rules, hint/colour/timer behaviour on a manual clock, and
// screenshots of its looks on the harness's X server (kept under the build tree's artefacts/).
#include "base/Clock.h"
#include "output/overlay/OverlayLayout.h"
#include "output/overlay/OverlayManager.h"
#include "output/overlay/OverlayWindows.h"
#include "support/Harness.h"
#include "support/X11TestTools.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <gtest/gtest.h>
// Xlib last: it defines macros of common names.
#include <X11/Xlib.h>

using namespace talvora;
using talvora::test::waitUntil;

namespace {

void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

} // namespace

TEST(OverlayLayoutTest, FontSizeByCharacterCount) {
    const std::pair<int, int> cases[] = {{0, 36}, {220, 36}, {221, 32}, {420, 32}, {421, 28}, {700, 28}, {701, 24}};
    for (auto [n, size] : cases) EXPECT_EQ(overlay::textPointSize(n), size) << n;
    // user-perceived characters, not bytes or code units
    EXPECT_EQ(overlay::characterCount(QString::fromUtf8("e\u0301你👍🏽")), 3);
}

TEST(OverlayLayoutTest, ScreenUnderThePointAndCentring) {
    const std::vector<QRect> two = {QRect(0, 0, 1280, 800), QRect(1280, 0, 1920, 1080)};
    EXPECT_EQ(overlay::screenIndexForPoint(two, QPoint(10, 10)), 0);
    EXPECT_EQ(overlay::screenIndexForPoint(two, QPoint(1300, 900)), 1);
    EXPECT_EQ(overlay::screenIndexForPoint(two, QPoint(-5, 10)), -1);
    EXPECT_EQ(overlay::centeredOrigin(two[1], QSize(400, 61)), QPoint(1280 + 760, 510)); // 509.5 rounds up
    EXPECT_EQ(overlay::centeredOrigin(QRect(0, 24, 1280, 776), QSize(401, 40)), QPoint(440, 392));
}

// A reply of a mebibyte without a break point: only a bounded part of it is laid out, its
// beginning or its end as the kind of text asks, each character whole and the cut marked.
TEST(OverlayLayoutTest, OnlyABoundedPartOfALongTextIsLaidOut) {
    const QString reply = QString(1 << 20, u'x') + QStringLiteral("👍🏽end");
    QFont font;
    font.setPixelSize(24);
    const qsizetype bound = overlay::maxShownCharacters;
    for (overlay::KeptPart kept : {overlay::KeptPart::start, overlay::KeptPart::end}) {
        const QStringList lines = overlay::wrappedLines(reply, font, 640, std::numeric_limits<int>::max(), kept);
        const QString laidOut = lines.join(QString());
        EXPECT_LE(overlay::characterCount(laidOut), bound + 1);
        EXPECT_GT(overlay::characterCount(laidOut), bound - 10);
        if (kept == overlay::KeptPart::start)
            EXPECT_TRUE(laidOut.startsWith(QStringLiteral("xxx")) && laidOut.endsWith(QStringLiteral("x…")));
        else
            EXPECT_TRUE(laidOut.startsWith(QStringLiteral("…x")) && laidOut.endsWith(QStringLiteral("x👍🏽end")));
    }
    EXPECT_EQ(overlay::shownPart(reply, overlay::KeptPart::start), QString(bound, u'x') + QStringLiteral("…"));
    EXPECT_EQ(overlay::shownPart(reply, overlay::KeptPart::end),
              QStringLiteral("…") + QString(bound - 4, u'x') + QStringLiteral("👍🏽end"));
    // A text within the bound is laid out whole, however many code units its characters take.
    const QString emoji = QString(QStringLiteral("👍🏽")).repeated(bound);
    EXPECT_EQ(overlay::shownPart(emoji, overlay::KeptPart::start), emoji);
    EXPECT_EQ(overlay::shownPart(emoji + QStringLiteral("!"), overlay::KeptPart::end),
              QStringLiteral("…") + emoji.mid(4) + QStringLiteral("!"));
}

class OverlayTest : public ::testing::Test {
protected:
    ManualClock clock;
    OverlayManager overlay{clock};

    OverlayBubbleWindow* bubble() { return overlay.bubbleWindow(); }
    void show(const std::string& text, OverlayKind kind, bool autoHide, bool hint = false,
              std::optional<std::string> tip = std::nullopt) {
        overlay.show(text, kind, autoHide, hint, tip);
        drain();
    }
    // For the screenshot cases: the desktop in one colour, so the bubble's edges show in a grab,
    // the pointer on the first screen, and the hold's hint; returns the folder the grabs go to.
    QString screenshotDesktop(const QColor& colour) {
        const QString artefacts = QStringLiteral(TALVORA_BINARY_DIR "/artefacts/overlay");
        QDir().mkpath(artefacts);
        QCursor::setPos(200, 200);
        QProcess::execute("xsetroot", {"-solid", colour.name()});
        overlay.previewHintText = "Release Right Alt to Insert";
        return artefacts;
    }
};

TEST_F(OverlayTest, HintLineAndColours) {
    overlay.previewHintText = "Release Right Alt to Insert";
    struct Case {
        OverlayKind kind;
        bool hint;
        std::optional<std::string> tip;
        QString expectedHint;
    } cases[] = {
        {OverlayKind::preview, true, std::nullopt, "Release Right Alt to Insert"},
        {OverlayKind::preview, true, std::string(" \n\t"), "Release Right Alt to Insert"},
        {OverlayKind::preview, false, std::nullopt, ""},
        {OverlayKind::final, true, std::nullopt, ""},
        {OverlayKind::error, false, std::string("  Smart rewritten \n"), "Smart rewritten"},
    };
    for (const Case& c : cases) {
        show("text", c.kind, false, c.hint, c.tip);
        ASSERT_TRUE(bubble());
        EXPECT_EQ(bubble()->hintLabel()->text(), c.expectedHint);
        EXPECT_EQ(bubble()->hintLabel()->isVisibleTo(bubble()), !c.expectedHint.isEmpty());
    }
    show("bad", OverlayKind::error, false);
    EXPECT_EQ(bubble()->textLabel()->palette().color(QPalette::WindowText), QColor(255, 204, 0));
    show("ok", OverlayKind::final, false);
    EXPECT_EQ(bubble()->textLabel()->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_EQ(bubble()->textLabel()->font().pixelSize(), 36);
}

// The bubble and the toast given a mebibyte reply without spaces show its beginning, bounded.
TEST_F(OverlayTest, AMebibyteReplyShowsABoundedBeginning) {
    const std::string reply(1 << 20, 'x');
    show(reply, OverlayKind::final, false, false, std::string("Smart rewritten"));
    overlay.showActionToast(reply);
    drain();
    const QString shown = bubble()->textLabel()->text().remove(u'\n');
    EXPECT_LE(shown.size(), overlay::maxShownCharacters + 1);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("xxxx")) && shown.endsWith(QStringLiteral("…")));
    ASSERT_TRUE(overlay.toastWindow());
    EXPECT_LE(overlay.toastWindow()->textLabel()->text().size(), overlay::maxShownCharacters + 1);
}

TEST_F(OverlayTest, SizeFollowsTheText) {
    show("Hi", OverlayKind::final, false);
    EXPECT_GE(bubble()->width(), 400);
    const int shortHeight = bubble()->height();
    std::string longText;
    for (int i = 0; i < 80; ++i) longText += "word" + std::to_string(i) + " ";
    show(longText, OverlayKind::final, false);
    EXPECT_LE(bubble()->width(), OverlayBubbleWindow::wrapWidth + 36);
    EXPECT_GE(bubble()->width(), OverlayBubbleWindow::wrapWidth - 100);
    EXPECT_GT(bubble()->height(), 3 * shortHeight);
    EXPECT_EQ(bubble()->textLabel()->font().pixelSize(),
              overlay::textPointSize(overlay::characterCount(QString::fromStdString(longText))));
    // re-centred for the new size on the same screen
    EXPECT_EQ(bubble()->pos(), overlay::centeredOrigin(available(), bubble()->size()));
}

TEST_F(OverlayTest, AutoHideFadeAndRepeatedHide) {
    show("a", OverlayKind::final, true);
    EXPECT_TRUE(overlay.bubbleVisible());
    clock.advance(0.5);
    show("b", OverlayKind::final, true); // restarts the 0.9 s
    clock.advance(0.85);
    EXPECT_FALSE(overlay.isHiding());
    clock.advance(0.06);
    EXPECT_TRUE(overlay.isHiding());
    overlay.hide(); // a second hide during the fade does nothing more
    drain();
    clock.advance(OverlayManager::fadeOutSeconds + 0.01);
    EXPECT_FALSE(overlay.bubbleVisible());
    EXPECT_FALSE(overlay.isHiding());
    EXPECT_DOUBLE_EQ(bubble()->windowOpacity(), 1.0);
    overlay.hide(); // on a hidden bubble: nothing
    drain();
    EXPECT_FALSE(overlay.isHiding());

    show("stays", OverlayKind::preview, false);
    clock.advance(5);
    EXPECT_TRUE(overlay.bubbleVisible());
}

TEST_F(OverlayTest, ShowDuringFadeOutKeepsTheBubble) {
    show("first", OverlayKind::final, true);
    clock.advance(OverlayManager::autoHideSeconds + 0.01);
    ASSERT_TRUE(overlay.isHiding());
    clock.advance(0.1);
    show("second", OverlayKind::preview, false);
    EXPECT_FALSE(overlay.isHiding());
    clock.advance(1.0); // the old fade's end must not order it out
    EXPECT_TRUE(overlay.bubbleVisible());
    EXPECT_DOUBLE_EQ(bubble()->windowOpacity(), 1.0);
    EXPECT_EQ(bubble()->textLabel()->text(), "second");
}

TEST_F(OverlayTest, ToastAboveTheBubbleWithItsOwnLife) {
    overlay.showActionToast("");
    drain();
    EXPECT_FALSE(overlay.toastWindow());
    show("bubble", OverlayKind::final, false);
    overlay.showActionToast("Scene: Email");
    drain();
    ASSERT_TRUE(overlay.toastVisible());
    auto* toast = overlay.toastWindow();
    EXPECT_EQ(toast->geometry().bottom() + 1, bubble()->geometry().top() - 8);
    EXPECT_NEAR(toast->geometry().center().x(), available().center().x(), 1);
    EXPECT_GE(toast->width(), 120);
    clock.advance(1.0);
    overlay.showActionToast("Rewrite: ON"); // replaces the text and restarts the 1.5 s
    drain();
    EXPECT_EQ(toast->textLabel()->text(), "Rewrite: ON");
    clock.advance(1.4);
    EXPECT_FALSE(overlay.isActionHiding());
    clock.advance(0.11);
    EXPECT_TRUE(overlay.isActionHiding());
    clock.advance(0.27);
    EXPECT_FALSE(overlay.toastVisible());
}

TEST_F(OverlayTest, MarkupInTheTextIsShownAsText) {
    // A label left to guess (Qt::AutoText) renders the tags as markup and hides them.
    const std::string markup = "add a <div> tag and <b>bold</b>";
    overlay.previewHintText = "<i>hint</i>";
    show(markup, OverlayKind::preview, false, true);
    overlay.showActionToast("<b>Scene</b>");
    drain();
    for (QLabel* label : {bubble()->textLabel(), bubble()->hintLabel(), overlay.toastWindow()->textLabel()})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_EQ(bubble()->textLabel()->text(), QString::fromStdString(markup));
}

TEST_F(OverlayTest, ScreenshotsOfEachLook) {
    TALVORA_REQUIRE(x11);
    const QString artefacts = screenshotDesktop(QColor(0x80, 0x80, 0x80));
    struct Look {
        const char* name;
        const char* text;
        OverlayKind kind;
    } looks[] = {{"preview", "Listening...", OverlayKind::preview},
                 {"final", "The quick brown fox jumps over the lazy dog.", OverlayKind::final},
                 {"error", "Microphone unavailable", OverlayKind::error}};
    for (const Look& look : looks) {
        overlay.hide();
        drain();
        clock.advance(1);
        show(look.text, look.kind, false, true);
        if (look.kind == OverlayKind::final) overlay.showActionToast("Scene: Code");
        ASSERT_TRUE(waitUntil([&] { return bubble()->isVisible() && bubble()->windowOpacity() >= 1.0; }));
        talvora::test::spinFor(0.4); // mapped and painted
        const QString file = artefacts + "/" + look.name + ".png";
        const QImage shot = talvora::test::grabScreen(file);
        ASSERT_FALSE(shot.isNull());
        const QRect frame = bubble()->frameGeometry();
        EXPECT_EQ(bubble()->geometry().topLeft(), overlay::centeredOrigin(available(), bubble()->size()));
        EXPECT_GE(frame.width(), 400);
        // The bubble is dark where no text is drawn (a few points in from its left edge).
        const QRgb inside = shot.pixel(frame.left() + 6, frame.center().y());
        EXPECT_LT(qGray(inside), 40) << look.name;
        // ...and the desktop shows just outside it, left and right: the bubble is where we put it.
        EXPECT_NEAR(qGray(shot.pixel(frame.left() - 3, frame.center().y())), 128, 10) << look.name;
        EXPECT_NEAR(qGray(shot.pixel(frame.right() + 3, frame.center().y())), 128, 10) << look.name;
        // The text is drawn: some bright (or yellow) pixels inside the bubble.
        int bright = 0;
        for (int x = frame.left() + 18; x < frame.right() - 18; ++x)
            for (int y = frame.top() + 10; y < frame.bottom() - 10; y += 2) bright += qGray(shot.pixel(x, y)) > 150;
        EXPECT_GT(bright, 20) << look.name;
    }
}

TEST_F(OverlayTest, WithoutACompositorOnlyTheBubbleCoversTheDesktop) {
    TALVORA_REQUIRE(x11);
    // The harness runs no compositing manager: transparency is not drawn there.
    const QColor desktop(0x33, 0x66, 0xaa);
    const QString artefacts = screenshotDesktop(desktop);
    std::string longText;
    while (longText.size() < 195) longText += "the quick brown fox jumps over the lazy dog ";
    longText.resize(195);
    auto isDesktop = [&](QRgb p) {
        return std::abs(qRed(p) - desktop.red()) + std::abs(qGreen(p) - desktop.green()) +
                   std::abs(qBlue(p) - desktop.blue()) <
               24;
    };
    const struct {
        const char* name;
        std::string text;
    } looks[] = {{"no-compositor-short", "Listening..."}, {"no-compositor-long", longText}};
    for (const auto& look : looks) {
        overlay.hide();
        drain();
        clock.advance(1);
        show(look.text, OverlayKind::preview, false, true);
        overlay.showActionToast("Scene: Code");
        ASSERT_TRUE(waitUntil([&] { return bubble()->isVisible() && bubble()->windowOpacity() >= 1.0; }));
        talvora::test::spinFor(0.5); // mapped and painted
        const QString file = artefacts + "/" + look.name + ".png";
        const QImage shot = talvora::test::grabScreen(file);
        ASSERT_FALSE(shot.isNull());
        const QRect frame = bubble()->frameGeometry(), toast = overlay.toastWindow()->frameGeometry();
        // Every pixel outside the bubble's (and the toast's) rectangle and off the window
        // manager's panel keeps the desktop's colour (a step of 4 in each direction).
        const QRect panel = QGuiApplication::primaryScreen()->geometry().adjusted(0, available().height(), 0,
                                                                                  0); // below the available area
        int covered = 0, checked = 0;
        for (int y = 0; y < shot.height(); y += 4)
            for (int x = 0; x < shot.width(); x += 4) {
                const QPoint p(x, y);
                if (frame.adjusted(-2, -2, 2, 2).contains(p) || toast.adjusted(-2, -2, 2, 2).contains(p) ||
                    panel.contains(p) || y >= available().bottom())
                    continue;
                ++checked;
                covered += !isDesktop(shot.pixel(p));
            }
        EXPECT_GT(checked, 10000) << look.name;
        EXPECT_EQ(covered, 0) << look.name << " " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                              << frame.height();
        // The rounded corners are cut out of the window: the desktop shows in them.
        for (QPoint corner : {frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight(),
                              toast.topLeft(), toast.bottomRight()})
            EXPECT_TRUE(isDesktop(shot.pixel(corner))) << look.name << " corner " << corner.x() << "," << corner.y();
        // ...and the bubble itself is dark at its edge, halfway down.
        EXPECT_LT(qGray(shot.pixel(frame.left() + 6, frame.center().y())), 40) << look.name;
    }
    // Where a compositing manager runs (it owns _NET_WM_CM_S0), it draws the transparent corners:
    // the window is left whole.
    overlay.hide();
    drain();
    clock.advance(1);
    Display* cm = XOpenDisplay(nullptr);
    ASSERT_TRUE(cm);
    const Window owner = XCreateSimpleWindow(cm, DefaultRootWindow(cm), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(cm, XInternAtom(cm, "_NET_WM_CM_S0", False), owner, CurrentTime);
    XSync(cm, False);
    show("Listening...", OverlayKind::preview, false, true);
    EXPECT_FALSE(bubble()->shapedCorners());
    EXPECT_TRUE(bubble()->mask().isEmpty());
    XCloseDisplay(cm);
    overlay.hide();
    drain();
    clock.advance(1);
    show("Listening...", OverlayKind::preview, false, true);
    EXPECT_TRUE(bubble()->shapedCorners());
    EXPECT_FALSE(bubble()->mask().isEmpty());
}

// Texts longer or taller than the screen: the bubble stays inside the work area (with room to
// spare), every line of its text is drawn whole inside it, and what does not fit is left out the
// way the kind of text asks: a preview keeps its newest words, a result its beginning, each
// marked with "…" where it was cut.
TEST_F(OverlayTest, TextsTooBigForTheScreenFitInsideIt) {
    TALVORA_REQUIRE(x11);
    const QString artefacts = screenshotDesktop(QColor(0x33, 0x66, 0xaa));
    auto grab = [&](const QString& name) {
        const QImage shot = talvora::test::grabScreen(artefacts + "/" + name + ".png");
        EXPECT_FALSE(shot.isNull());
        return shot;
    };
    talvora::test::spinFor(0.3);
    const QImage desktopOnly = grab("too-big-desktop");
    ASSERT_FALSE(desktopOnly.isNull());

    auto numbered = [](const char* word, int count) {
        std::string s;
        for (int i = 1; i <= count; ++i) s += (i > 1 ? "\n" : "") + std::string(word) + " " + std::to_string(i);
        return s;
    };
    std::string longFinal;
    while (longFinal.size() < 3000) longFinal += "the quick brown fox jumps over the lazy dog ";
    longFinal.resize(3000);
    const struct {
        const char* name;
        std::string text;
        OverlayKind kind;
        std::optional<std::string> tip;
        QString starts, ends; // of the text shown
    } cases[] = {
        {"too-big-preview-lines", numbered("line", 40), OverlayKind::preview, std::nullopt, "…", "line 40"},
        {"too-big-preview-word", std::string(2000, 'w'), OverlayKind::preview, std::nullopt, "…w", "www"},
        {"too-big-final-lines", numbered("item", 30), OverlayKind::final, "Transcript", "item 1\n", "…"},
        {"too-big-final-long", longFinal, OverlayKind::final, "Transcript", "the quick brown fox", "…"},
    };
    for (const auto& c : cases) {
        overlay.hide();
        drain();
        clock.advance(1);
        show(c.text, c.kind, false, true, c.tip);
        if (c.kind == OverlayKind::final) overlay.showActionToast("Scene: Email");
        ASSERT_TRUE(waitUntil([&] { return bubble()->isVisible() && bubble()->windowOpacity() >= 1.0; }));
        talvora::test::spinFor(0.5); // mapped and painted
        const QImage shot = grab(c.name);
        ASSERT_FALSE(shot.isNull());

        const QRect frame = bubble()->frameGeometry();
        EXPECT_TRUE(available().adjusted(8, 8, -8, -8).contains(frame))
            << c.name << " " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        if (c.kind == OverlayKind::final)
            EXPECT_TRUE(available().contains(overlay.toastWindow()->frameGeometry())) << c.name;
        // The text as the label lays it out fits the label, and the label the bubble.
        QLabel* label = bubble()->textLabel();
        EXPECT_TRUE(bubble()->rect().contains(label->geometry())) << c.name;
        const QFontMetrics fm(label->font());
        const int flags = Qt::AlignLeft | Qt::AlignTop | (label->wordWrap() ? Qt::TextWordWrap : 0);
        const QRect needed = fm.boundingRect(QRect(0, 0, label->width(), 1 << 20), flags, label->text());
        EXPECT_LE(needed.width(), label->width()) << c.name;
        EXPECT_LE(needed.height(), label->height()) << c.name;
        EXPECT_TRUE(label->text().startsWith(c.starts)) << c.name << ": " << label->text().left(40).toStdString();
        EXPECT_TRUE(label->text().endsWith(c.ends)) << c.name << ": " << label->text().right(40).toStdString();
        EXPECT_EQ(bubble()->hintLabel()->text(),
                  c.tip ? QString::fromStdString(*c.tip) : QString::fromStdString(overlay.previewHintText));
        EXPECT_GT(label->geometry().top(), bubble()->hintLabel()->geometry().bottom()) << c.name;

        // On screen: the bubble is dark down to its bottom edge, the desktop shows just above and
        // below it, and the window manager's panel under the work area is as it was.
        for (int y : {frame.top() + 20, frame.center().y(), frame.bottom() - 20})
            EXPECT_LT(qGray(shot.pixel(frame.left() + 6, y)), 40) << c.name << " y=" << y;
        const int x = frame.left() + 40;
        if (frame.top() >= 3)
            EXPECT_EQ(shot.pixel(x, frame.top() - 3), desktopOnly.pixel(x, frame.top() - 3)) << c.name;
        if (frame.bottom() + 3 < shot.height())
            EXPECT_EQ(shot.pixel(x, frame.bottom() + 3), desktopOnly.pixel(x, frame.bottom() + 3)) << c.name;
        int panelChanged = 0;
        for (int y = available().bottom() + 1; y < shot.height(); ++y)
            for (int px = 0; px < shot.width(); px += 2) panelChanged += shot.pixel(px, y) != desktopOnly.pixel(px, y);
        EXPECT_EQ(panelChanged, 0) << c.name;
    }
}

#include "app/WindowRouter.h"

#include "ui/menubar/MenuBarView.h"
#include "ui/menubar/PopupPlacement.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

#include <algorithm>

namespace talvora {

namespace {

struct WindowSpec {
    const char* id;
    const char* title;
    bool centred;      // default position: the centre of the screen
    bool contentSized; // the content's size, not resizable by the user
};

const WindowSpec specs[] = {
    {WindowRouter::onboardingId, "Welcome to Talvora", true, true},
    {WindowRouter::debugId, "Debug Info", true, true},
    {WindowRouter::settingsId, "Talvora Settings", true, false},
    {WindowRouter::menuBarId, "Talvora", false, true},
};

const WindowSpec* specFor(const std::string& id) {
    for (const auto& s : specs)
        if (id == s.id) return &s;
    return nullptr;
}

std::unique_ptr<QWidget> emptyWindow(const std::string& id) {
    auto w = std::make_unique<QWidget>();
    w->resize(id == WindowRouter::menuBarId ? QSize(360, 240) : QSize(560, 420));
    return w;
}

QScreen* screenUnderPointer() {
    QScreen* s = QGuiApplication::screenAt(QCursor::pos());
    return s ? s : QGuiApplication::primaryScreen();
}

void centre(QWidget& w) {
    if (QScreen* s = screenUnderPointer()) {
        QRect frame(QPoint(0, 0), w.size());
        frame.moveCenter(s->availableGeometry().center());
        w.move(frame.topLeft());
    }
}

} // namespace

WindowRouter::WindowRouter(QObject* parent) : QObject(parent) {}

WindowRouter::~WindowRouter() {
    for (auto& [id, w] : windows_) delete w.data();
}

std::optional<QString> WindowRouter::titleFor(const std::string& id) {
    if (const WindowSpec* s = specFor(id)) return QString::fromUtf8(s->title);
    return std::nullopt;
}

bool WindowRouter::registerFactory(const std::string& id, Factory factory) {
    if (!specFor(id) || !factory) return false;
    factories_[id] = std::move(factory);
    auto it = windows_.find(id);
    if (it != windows_.end()) {
        delete it->second.data();
        windows_.erase(it);
    }
    return true;
}

QWidget* WindowRouter::ensure(const std::string& id) {
    const WindowSpec* spec = specFor(id);
    if (!spec) return nullptr;
    if (QWidget* w = window(id)) return w;
    auto f = factories_.find(id);
    std::unique_ptr<QWidget> made = f != factories_.end() ? f->second() : nullptr;
    if (!made) made = emptyWindow(id);
    QWidget* w = made.release();
    // Closing a window hides it: it stays built and opens again as it was.
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    // One title per window, the one the task bar shows and the windows are found by.
    w->setWindowTitle(QString::fromUtf8(spec->title));
    if (spec->contentSized) {
        w->adjustSize();
        w->setFixedSize(w->size());
    }
    if (spec->centred) centre(*w);
    if (id == menuBarId) {
        applyMenuBarKind(*w);
        // Watched for as long as it lives: its size while it is a popup, its close while it is not.
        w->installEventFilter(this);
    }
    windows_[id] = w;
    return w;
}

QWidget* WindowRouter::open(const std::string& id) {
    if (id == menuBarId) return openMenuBarWindow(QRect());
    QWidget* w = ensure(id);
    if (!w) return nullptr;
    present(*w, id);
    return w;
}

void WindowRouter::present(QWidget& w, const std::string& id) {
    if (w.isMinimized()) w.showNormal();
    w.show();
    w.raise();
    w.activateWindow();
    emit windowOpened(QString::fromStdString(id));
}

void WindowRouter::placeMenuBarWindowAt(QWidget& w, const QRect& anchor) {
    popupAnchor_ = anchor;
    popupPointer_ = QCursor::pos();
    placeMenuBarWindow(w, true);
}

QWidget* WindowRouter::openMenuBarWindow(const QRect& anchor) {
    QWidget* w = ensure(menuBarId);
    if (!w) return nullptr;
    if (!isPopup(*w)) {
        // A window of the task bar stays where the user has put it; placed only when first shown.
        if (!w->isVisible()) placeMenuBarWindowAt(*w, QRect());
    } else {
        placeMenuBarWindowAt(*w, anchor);
    }
    present(*w, menuBarId);
    return w;
}

void WindowRouter::setTrayPresent(bool present) {
    if (present == trayPresent_) return;
    trayPresent_ = present;
    if (QWidget* w = window(menuBarId)) {
        w->hide();
        applyMenuBarKind(*w);
    }
}

void WindowRouter::keepMenuBarWindowInTaskBar() {
    if (trayPresent_) return;
    QWidget* w = ensure(menuBarId);
    if (!w || w->isVisible()) return;
    placeMenuBarWindowAt(*w, QRect());
    // Not in the way of what the user is doing: there to be restored from the task bar.
    w->showMinimized();
}

void WindowRouter::applyMenuBarKind(QWidget& w) {
    const Qt::WindowFlags kind = trayPresent_ ? Qt::Popup : Qt::Window;
    if ((w.windowFlags() & Qt::WindowType_Mask) != kind) w.setWindowFlags(kind);
}

bool WindowRouter::isPopup(const QWidget& w) const { return (w.windowFlags() & Qt::Popup) == Qt::Popup; }

void WindowRouter::placeMenuBarWindow(QWidget& w, bool fit) {
    QScreen* s = QGuiApplication::screenAt(popupAnchor_.isValid() ? popupAnchor_.center() : popupPointer_);
    if (!s) s = QGuiApplication::primaryScreen();
    const QRect area = s ? s->availableGeometry() : QRect(QPoint(0, 0), w.size());
    if (fit) {
        // The content gives up height (its list scrolls) so that the whole window fits the work area.
        if (auto* view = qobject_cast<ui::MenuBarView*>(&w))
            view->setHeightLimit(ui::popupHeightLimit(area) - frameExtra(w).height());
        if (w.layout()) w.layout()->activate();
    }
    // The window manager's frame, where there is one, is part of what must fit; pos() is its corner.
    const QRect frame = ui::popupGeometry(popupAnchor_, popupPointer_, w.size() + frameExtra(w), area);
    if (frame.topLeft() != w.pos()) w.move(frame.topLeft());
}

QSize WindowRouter::frameExtra(const QWidget& w) { return w.frameGeometry().size() - w.size(); }

void WindowRouter::fitTaskBarWindow(QWidget& w) {
    auto* view = qobject_cast<ui::MenuBarView*>(&w);
    if (!view || !w.screen()) return;
    const int limit = ui::popupHeightLimit(w.screen()->availableGeometry()) - frameExtra(w).height();
    if (limit != view->heightLimit()) view->setHeightLimit(limit);
}

bool WindowRouter::eventFilter(QObject* watched, QEvent* event) {
    QWidget* w = window(menuBarId);
    if (!w || watched != w) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Resize && w->isVisible() && isPopup(*w)) placeMenuBarWindow(*w, false);
    // Its frame is known only some time after it is shown, without an event of its own: the first
    // painting comes after it.
    const bool fitAgain =
        event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Paint;
    if (fitAgain && w->isVisible() && !isPopup(*w)) fitTaskBarWindow(*w);
    if (event->type() == QEvent::Close && !isPopup(*w)) {
        // Without a tray nothing would bring a hidden window back: it goes to the task bar instead.
        event->ignore();
        w->showMinimized();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QWidget* WindowRouter::window(const std::string& id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.data();
}

bool WindowRouter::isVisible(const std::string& id) const {
    QWidget* w = window(id);
    return w && w->isVisible();
}

void WindowRouter::hidePopupWindow() {
    if (QWidget* w = window(menuBarId); w && isPopup(*w)) w->hide();
}

} // namespace talvora

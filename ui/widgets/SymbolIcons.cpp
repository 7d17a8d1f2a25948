/*
 * Maps symbol names to icons: a fixed table pairs each symbol with an icon-theme name, and the
 * symbol's SVG is read from the runtime resources' icons folder. symbolPixmap draws that SVG at
 * the screen's pixel ratio and recolours it. symbolIcon prefers the desktop theme's icon when no
 * tint is given and otherwise stacks tinted pixmaps at four sizes. A symbol missing from the table
 * gives a null pixmap or icon, even if an SVG of that name exists.
 */
#include "ui/widgets/SymbolIcons.h"

#include "core/RuntimeResources.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace talvora::ui {

const std::vector<SymbolIconEntry>& symbolIconTable() {
    // Built once on first call and shared by every caller; lookups scan it in order, so for a
    // repeated symbol the first entry wins.
    static const std::vector<SymbolIconEntry> table = {
        {"arrow.clockwise", "view-refresh"},
        {"arrow.down.circle", "go-down"},
        {"arrow.down.circle.fill", "go-down"},
        {"arrow.right.circle", "go-next"},
        {"checkmark", "object-select"},
        {"checkmark.circle", "emblem-default"},
        {"checkmark.circle.fill", "emblem-default"},
        {"chevron.left", "go-previous"},
        {"chevron.right", "go-next"},
        {"chevron.up.chevron.down", "pan-down"},
        {"circle.inset.filled", "media-record"},
        {"doc.on.doc", "edit-copy"},
        {"ellipsis", "view-more"},
        {"ellipsis.circle", "view-more"},
        {"exclamationmark.triangle", "dialog-warning"},
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"gearshape", "preferences-system"},
        {"hand.raised.fill", "security-medium"},
        {"info.circle", "dialog-information"},
        {"keyboard.fill", "input-keyboard"},
        {"lock.shield", "security-high"},
        {"minus", "list-remove"},
        {"mic.fill", "audio-input-microphone"},
        {"pause.circle.fill", "media-playback-pause"},
        {"pencil", "document-edit"},
        {"photo", "image-x-generic"},
        {"plus", "list-add"},
        {"power", "system-shutdown"},
        {"sparkles", "starred"},
        {"text.quote", "format-justify-left"},
        {"theatermasks", "face-smile"},
        {"waveform", "audio-x-generic"},
        {"waveform.and.mic", "audio-input-microphone"},
        {"wifi.slash", "network-offline"},
    };
    return table;
}

namespace {

const SymbolIconEntry* find(std::string_view symbol) {
    for (const auto& e : symbolIconTable())
        if (e.symbol == symbol) return &e;
    return nullptr;
}

QByteArray bundledSvg(std::string_view symbol) {
    auto path = RuntimeResources::url(std::string(symbol), std::string("svg"), std::string("icons"));
    // Empty bytes when the resource lookup gives no path or the file cannot be opened;
    // symbolPixmap treats both as no icon.
    if (!path) return {};
    QFile f(QString::fromStdString(path->string()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

QPixmap symbolPixmap(std::string_view symbol, int size, const QColor& colour) {
    const QByteArray svg = find(symbol) ? bundledSvg(symbol) : QByteArray();
    if (svg.isEmpty()) return {};
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    // The pixmap holds size × ratio device pixels but reports size logical pixels: at size 16 and
    // a ratio of 2 it is 32 × 32 underneath, so it stays sharp on scaled screens.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, size, size));
    // Keep the drawing's shape, take the colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn keeps only the SVG's coverage, so this fill replaces every drawn colour and leaves
    // transparent parts clear.
    p.fillRect(QRectF(0, 0, size, size), colour.isValid() ? colour : QColor(Qt::black));
    return pixmap;
}

QIcon symbolIcon(std::string_view symbol, const QColor& tint) {
    const SymbolIconEntry* entry = find(symbol);
    if (!entry) return {};
    // A valid tint skips the theme lookup, so a tinted request always gets the bundled SVG in that
    // colour.
    if (!tint.isValid()) {
        const QString name = QString::fromLatin1(entry->themeName.data(), static_cast<int>(entry->themeName.size()));
        if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    }
    QIcon icon;
    const QColor colour =
        tint.isValid() ? tint : (qApp ? QGuiApplication::palette().color(QPalette::WindowText) : QColor(Qt::black));
    for (int size : {16, 22, 32, 48}) icon.addPixmap(symbolPixmap(symbol, size, colour));
    return icon;
}

} // namespace talvora::ui

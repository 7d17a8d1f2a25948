/*
 * Builds the About tab as one centred column: an optional icon, the name, the version, a credit
 * line, and a debug button pinned to the bottom. The tab opens no window itself. The button hands
 * the name "debug" to the opener function the caller supplies.
 */
#include "ui/settings/AboutSettingsTab.h"

#include "core/RuntimeResources.h"
#include "ui/menubar/DebugReport.h"
#include "ui/widgets/TextStyles.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvora::settings {

namespace {

// Tries each name with png and then svg, and returns the first image that both resolves to a path
// and decodes. It returns nullopt when none does, and the tab then leaves the icon out.
std::optional<QImage> appIconImage() {
    for (const char* name : {"AppIcon", "talvora"})
        for (const char* ext : {"png", "svg"})
            if (auto path = RuntimeResources::url(name, std::string(ext), std::string("images"))) {
                QImage image(QString::fromStdString(path->string()));
                if (!image.isNull()) return image;
            }
    return std::nullopt;
}

} // namespace

AboutSettingsTab::AboutSettingsTab(std::function<void(const QString&)> openWindow, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);
    column->addSpacing(16);
    if (auto icon = appIconImage()) {
        auto* picture = new QLabel(this);
        // Scaled to fit inside 64 by 64 with its aspect ratio kept, so a non-square icon comes out
        // smaller along one side.
        picture->setPixmap(QPixmap::fromImage(icon->scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        column->addWidget(picture, 0, Qt::AlignHCenter);
    }
    auto* name = new QLabel(QStringLiteral("Talvora"), this);
    ui::setTextStyle(name, ui::TextStyle::title2, QFont::Bold);
    column->addWidget(name, 0, Qt::AlignHCenter);
    version_ = new QLabel(QString::fromStdString(ui::appVersionText()), this);
    ui::setTextStyle(version_, ui::TextStyle::callout);
    ui::setSecondary(version_);
    column->addWidget(version_, 0, Qt::AlignHCenter);
    auto* credit = new QLabel(QStringLiteral("Hold-to-talk dictation for the Linux desktop"), this);
    ui::setTextStyle(credit, ui::TextStyle::callout);
    ui::setSecondary(credit);
    column->addWidget(credit, 0, Qt::AlignHCenter);
    // The stretch takes the spare height, which keeps the debug button at the bottom.
    column->addStretch(1);
    auto* debug = new QPushButton(QStringLiteral("Open Debug Window"), this);
    // openWindow is captured by value. An empty function makes the click do nothing.
    connect(debug, &QPushButton::clicked, this, [openWindow] {
        if (openWindow) openWindow(QStringLiteral("debug"));
    });
    column->addWidget(debug, 0, Qt::AlignHCenter);
    column->addSpacing(16);
}

} // namespace talvora::settings

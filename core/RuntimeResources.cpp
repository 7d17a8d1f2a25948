/*
 * Locates packaged image files and loads them as QImages. candidateBundles turns the shared
 * resource search order into existing, canonical and de-duplicated folders. url tries each folder
 * for a name with optional extension and subdirectory, and rejects absolute paths and "..".
 * loadImage walks an ordered list of candidates, trying the file first and then, for a candidate
 * without an extension, the icon theme. The three named icons each use the four-candidate list
 * that candidatesFor builds.
 */
#include "core/RuntimeResources.h"

#include "base/ResourceFolders.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>

#include <system_error>

namespace fs = std::filesystem;

namespace talvora {

namespace {

// weakly_canonical resolves symlinks and "." or ".." even when the tail of the path does not
// exist; on error the path is returned unchanged.
fs::path canonicalOrSelf(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p : c;
}

// A safe relative piece of a resource name: no absolute paths, no "..".
bool isSafeRelative(const fs::path& p) {
    if (p.is_absolute()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

// For example, name "AppIcon", extension "png" and subdirectory "images" give
// "images/AppIcon.png". An empty extension is treated as no extension.
std::optional<fs::path> findIn(const fs::path& bundle, const std::string& name,
                               const std::optional<std::string>& extension,
                               const std::optional<std::string>& subdirectory) {
    std::string file = name;
    if (extension && !extension->empty()) file += "." + *extension;
    fs::path rel = subdirectory ? fs::path(*subdirectory) / file : fs::path(file);
    // The check runs on the combined relative path, so a ".." in the subdirectory is rejected as
    // well as one in the name.
    if (name.empty() || !isSafeRelative(rel)) return std::nullopt;
    std::error_code ec;
    fs::path p = bundle / rel;
    // Only regular files match; a directory with the same name is skipped.
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

} // namespace

std::vector<fs::path> RuntimeResources::candidateBundles() {
    std::vector<fs::path> out;
    // The same place reached through two spellings or a symlink is kept once, in the order it was
    // first met.
    auto add = [&](const fs::path& p) {
        std::error_code ec;
        if (p.empty() || !fs::is_directory(p, ec)) return;
        const fs::path c = canonicalOrSelf(p);
        for (const auto& seen : out)
            if (seen == c) return;
        out.push_back(c);
    };
    for (const auto& folder : resourceSearchOrder()) add(folder);
    return out;
}

std::optional<fs::path> RuntimeResources::url(const std::string& name, const std::optional<std::string>& extension,
                                              const std::optional<std::string>& subdirectory) {
    return url(candidateBundles(), name, extension, subdirectory);
}

std::optional<fs::path> RuntimeResources::url(const std::vector<fs::path>& bundles, const std::string& name,
                                              const std::optional<std::string>& extension,
                                              const std::optional<std::string>& subdirectory) {
    for (const auto& b : bundles)
        if (auto p = findIn(b, name, extension, subdirectory)) return p;
    // With an explicit subdirectory there is no second pass.
    if (subdirectory) return std::nullopt;
    // For "images/AppIcon" the retry looks for "AppIcon" inside "images". A leading "/" leaves dir
    // empty and ends the search, and a trailing "/" leaves an empty name that findIn rejects.
    const auto slash = name.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string dir = name.substr(0, slash);
    const std::string last = name.substr(slash + 1);
    if (dir.empty()) return std::nullopt;
    for (const auto& b : bundles)
        if (auto p = findIn(b, last, extension, dir)) return p;
    return std::nullopt;
}

std::optional<QImage> RuntimeResources::loadImage(const std::vector<ImageCandidate>& candidates) {
    return loadImage(candidateBundles(), candidates);
}

std::optional<QImage> RuntimeResources::loadImage(const std::vector<fs::path>& bundles,
                                                  const std::vector<ImageCandidate>& candidates) {
    // Candidates are tried strictly in order, and for each one the file comes before the theme; a
    // file that exists but does not decode falls through to the next step.
    for (const auto& c : candidates) {
        if (auto p = url(bundles, c.name, c.extension, c.subdirectory)) {
            QImage image(QString::fromStdString(p->string()));
            if (!image.isNull()) return image;
        }
        // The desktop's named-image look-up: the icon theme (needs a GUI application).
        if (!c.extension && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            QIcon icon = QIcon::fromTheme(QString::fromStdString(c.name));
            if (!icon.isNull()) {
                QImage image = icon.pixmap(256, 256).toImage();
                if (!image.isNull()) return image;
            }
        }
    }
    return std::nullopt;
}

// For ("AppIcon", "png") the order is images/AppIcon.png, AppIcon.png, then "images/AppIcon" with
// .png, and last a bare "AppIcon", which can also match a theme icon.
std::vector<ImageCandidate> RuntimeResources::candidatesFor(const std::string& name, const std::string& extension) {
    return {
        {name, extension, std::string("images")},
        {name, extension, std::nullopt},
        {"images/" + name, extension, std::nullopt},
        {name, std::nullopt, std::nullopt},
    };
}

std::optional<QImage> RuntimeResources::appIcon() { return loadImage(candidatesFor("AppIcon", "png")); }
std::optional<QImage> RuntimeResources::statusBarIcon() { return loadImage(candidatesFor("statusbar-icon", "png")); }
std::optional<QImage> RuntimeResources::menuIllustration() {
    return loadImage(candidatesFor("menu-illustration", "png"));
}

} // namespace talvora

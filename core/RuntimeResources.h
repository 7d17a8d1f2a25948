#pragma once
// Finds the application's packaged resource files (images) and loads them. The resource folders
// searched are the shared search order (base/ResourceFolders.h), those that exist, each consulted
// once even when two of them are the same place.

#include <QImage>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

struct ImageCandidate {
    std::string name;
    std::optional<std::string> extension;
    std::optional<std::string> subdirectory;
};

class RuntimeResources {
public:
    // Rebuilt on every call; nothing is cached.
    static std::vector<std::filesystem::path> candidateBundles();

    // The first matching file among the candidate folders. Without a subdirectory, a name holding
    // "/" is retried as its last component inside the folder the part before it names.
    static std::optional<std::filesystem::path> url(const std::string& name,
                                                    const std::optional<std::string>& extension,
                                                    const std::optional<std::string>& subdirectory);
    static std::optional<std::filesystem::path> url(const std::vector<std::filesystem::path>& bundles,
                                                    const std::string& name,
                                                    const std::optional<std::string>& extension,
                                                    const std::optional<std::string>& subdirectory);

    // The first candidate that loads as an image; a candidate without extension is also looked up
    // by name in the desktop's icon theme. None when all fail.
    static std::optional<QImage> loadImage(const std::vector<ImageCandidate>& candidates);
    static std::optional<QImage> loadImage(const std::vector<std::filesystem::path>& bundles,
                                           const std::vector<ImageCandidate>& candidates);

    static std::vector<ImageCandidate> candidatesFor(const std::string& name, const std::string& extension);

    static std::optional<QImage> appIcon();          // "AppIcon.png"
    static std::optional<QImage> statusBarIcon();    // "statusbar-icon.png"
    static std::optional<QImage> menuIllustration(); // "menu-illustration.png"
};

} // namespace talvora

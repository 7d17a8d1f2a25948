#pragma once
// What the action executor needs of the application controller: the scenes, the hotword text, the
// voice actions with their effective switches, and the four setters through which voice actions
// change the application's state. The controller implements it.

#include "output/rewrite/ASRScene.h"
#include "output/rewrite/VoiceAction.h"

#include <string>
#include <vector>

namespace talvora {

class ActionTarget {
public:
    virtual ~ActionTarget() = default;

    virtual ASRScene activeScene() const = 0;
    virtual std::vector<ASRScene> customScenes() const = 0;
    virtual std::string hotwordsText() const = 0;
    // The built-in actions then the user's, each with its effective isEnabled (not filtered).
    virtual std::vector<VoiceAction> enabledActions() const = 0;

    virtual void setSelectedSceneId(const std::string& id) = 0;
    virtual void setEnabled(bool on) = 0;
    virtual void setSmartEditEnabled(bool on) = 0;
    virtual void setHotwords(const std::string& text) = 0;
};

} // namespace talvora

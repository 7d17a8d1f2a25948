/*
 * Implements ActionTarget over public fields that a test sets directly. Each setter also appends
 * one "key=value" entry to calls, so a test can check which setters ran, in what order and with
 * what argument. Getters never append. Scene lookup prefers a built-in scene to a custom one with
 * the same id, and falls back to the clean scene.
 */
#pragma once
// A controller stand-in for the action executor: scenes, hotwords and switches in plain fields,
// with the effective action list built the way the controller builds it.

#include "output/rewrite/ActionTarget.h"
#include "output/rewrite/RewritePrompt.h"

#include <map>

namespace talvora::test {

class FakeActionTarget : public ActionTarget {
public:
    std::string selectedSceneId = "clean";
    std::vector<ASRScene> scenes;
    std::vector<VoiceAction> customActions;
    std::map<std::string, bool> switches;
    std::string hotwords;
    bool enabled = true;
    bool smartEdit = true;
    // Only the four setters push here, so calls.size() counts setter invocations; tests that
    // expect no side effects check that it stays empty.
    std::vector<std::string> calls;

    // Built-ins are searched first, so a custom scene reusing a built-in id is never returned; an
    // unknown id yields ASRScene::clean() rather than an error.
    ASRScene activeScene() const override {
        for (const auto& s : ASRScene::builtIn())
            if (s.id == selectedSceneId) return s;
        for (const auto& s : scenes)
            if (s.id == selectedSceneId) return s;
        return ASRScene::clean();
    }
    std::vector<ASRScene> customScenes() const override { return scenes; }
    std::string hotwordsText() const override { return hotwords; }
    std::vector<VoiceAction> enabledActions() const override {
        // An id with no entry in switches gives nullopt, leaving the decision for that action to
        // RewritePrompt::enabledActions; only an explicit entry sets its on/off value.
        return RewritePrompt::enabledActions(customActions, [this](const std::string& id) -> std::optional<bool> {
            auto it = switches.find(id);
            if (it == switches.end()) return std::nullopt;
            return it->second;
        });
    }
    void setSelectedSceneId(const std::string& id) override {
        selectedSceneId = id;
        calls.push_back("scene=" + id);
    }
    void setEnabled(bool on) override {
        enabled = on;
        calls.push_back(std::string("bg=") + (on ? "on" : "off"));
    }
    void setSmartEditEnabled(bool on) override {
        smartEdit = on;
        calls.push_back(std::string("rewrite=") + (on ? "on" : "off"));
    }
    void setHotwords(const std::string& text) override {
        hotwords = text;
        calls.push_back("hotwords=" + text);
    }
};

} // namespace talvora::test

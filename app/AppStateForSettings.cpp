// The controller operations that only the settings window needs.

#include "app/AppState.h"

#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"

#include <QByteArray>

namespace talvora {

bool AppState::saveCustomScenesReportingFailure() {
    return prefs_->save(prefName(PrefKey::customScenes),
                        QByteArray::fromStdString(ASRScene::encodeList(customScenes_)));
}

} // namespace talvora

#pragma once
// How far a desktop-portal session has come, as the windows tell it.

#include <QString>

namespace talvora::portal {

enum class PortalSessionState {
    idle,        // offered, not asked yet
    unavailable, // the portal does not offer the interface in this session
    starting,    // asked; the desktop's dialog may be open
    active,      // granted and running
    refused,     // the user (or the desktop) declined the request
    closed,      // the desktop ended the session
    failed,      // the portal refused the call itself
};

} // namespace talvora::portal

// Whether retrying a failed download or load can help. Our own errors are judged by their kind:
// an HTTP answer of 4xx (other than 408 time-out and 429 too many requests) or an invalid
// repository id will not change; a network failure or a time-out may. Errors of other code are
// judged by their description.

#include "app/AppState.h"
#include "app/TranscriptFilters.h"
#include "speech/DownloadError.h"

namespace talvora {

bool AppState::isPermanentError(const std::exception& error) {
    if (const auto* d = dynamic_cast<const DownloadError*>(&error)) {
        if (d->domain() == "Network") return false;
        if (d->domain() == "Talvora") {
            switch (d->code()) {
            case DownloadError::httpStatus: {
                const int status = d->statusCode();
                return status >= 400 && status < 500 && status != 408 && status != 429;
            }
            case DownloadError::invalidRepoId: return true;
            case DownloadError::sizeMismatch:
            case DownloadError::hashMismatch:
                return false; // a damaged transfer: the next attempt fetches the file again
            default: break;
            }
        }
    }
    return isPermanentErrorText(error.what());
}

} // namespace talvora

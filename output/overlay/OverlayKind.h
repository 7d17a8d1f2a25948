#pragma once
// How the overlay shows a text: the live preview (white, may carry the hint line), a result
// (white) or a failure (yellow).

namespace talvora {

enum class OverlayKind { preview, final, error };

} // namespace talvora

#pragma once
// Hops onto the thread that runs the Qt event loop. Work from the audio thread, the key monitor or an
// engine's executor comes through here before it touches controller state.

#include <functional>

namespace talvora {

// Queues fn to run on the main thread's event loop (also when called from the main thread: it then
// runs on a later turn of the loop, never inside the caller). Dropped when no application exists.
void postToMain(std::function<void()> fn);

bool isMainThread();

} // namespace talvora

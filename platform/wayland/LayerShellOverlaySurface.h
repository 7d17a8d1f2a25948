#pragma once
// The overlay's picture as a layer-shell surface (zwlr_layer_shell_v1) on the overlay layer: no
// keyboard interactivity, an empty input region, anchored to the output's top edge and centred
// across it, drawn from wl_shm buffers on our own connection, at the scale of the output it is on
// (before it is on one, the largest scale of the outputs), so a scaled output shows it sharp.

#include "platform/OverlaySurface.h"

#include <vector>

struct wl_buffer;
struct wl_compositor;
struct wl_output;
struct wl_shm;
struct wl_surface;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

namespace talvora::wayland {

class WaylandClient;

class LayerShellOverlaySurface : public OverlaySurface {
public:
    // On the shared connection; check isAvailable().
    LayerShellOverlaySurface();
    explicit LayerShellOverlaySurface(WaylandClient* client);
    ~LayerShellOverlaySurface() override;
    bool isAvailable() const { return shell_ && compositor_ && shm_; }

    bool show(const QImage& image, int top) override;
    void hide() override;
    bool isShown() const override { return layer_ != nullptr; }
    int scale() const override;

private:
    struct Buffer;
    struct Output {
        wl_output* proxy = nullptr;
        int scale = 1;
    };
    friend struct LayerShellListeners;
    static void onConfigure(void*, zwlr_layer_surface_v1*, uint32_t serial, uint32_t, uint32_t);
    static void onClosed(void*, zwlr_layer_surface_v1*);
    static void onRelease(void*, wl_buffer*);
    bool map(int width, int height, int top);
    wl_buffer* makeBuffer(const QImage& image);
    void destroySurface();

    WaylandClient* client_;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* shell_ = nullptr;
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_ = nullptr;
    bool configured_ = false;
    bool closed_ = false;
    int width_ = 0, height_ = 0, top_ = -1;
    std::vector<Output> outputs_;
    wl_output* entered_ = nullptr; // the output the surface shows on, as the compositor said
};

} // namespace talvora::wayland

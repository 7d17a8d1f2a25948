/*
 * Shows an image above every window through wlr layer shell, on a surface in the overlay layer.
 * The surface is anchored to the top edge at a given margin and takes neither pointer nor keyboard
 * input. show maps the surface if needed (map), copies the image into a shared-memory buffer
 * (makeBuffer) and commits it. hide destroys the surface, and the next show builds a new one.
 * Output scales are watched so that scale() can report the scale to draw at: that of the output
 * the surface is on, or else the largest.
 */
#include "platform/wayland/LayerShellOverlaySurface.h"

#include "platform/wayland/WaylandClient.h"
// The protocol names an argument "namespace", a word C++ keeps for itself.
#define namespace layer_namespace
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace talvora::wayland {

// The mapping behind one buffer. It is kept until the compositor releases that buffer, then
// unmapped in onRelease.
struct LayerShellOverlaySurface::Buffer {
    void* data;
    size_t size;
};

struct LayerShellListeners {
    static void geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                         int32_t) {}
    static void mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
    static void done(void*, wl_output*) {}
    // A factor below 1 is held at 1, so scale() never returns less than 1.
    static void scale(void* data, wl_output* output, int32_t factor) {
        for (auto& o : static_cast<LayerShellOverlaySurface*>(data)->outputs_)
            if (o.proxy == output) o.scale = std::max(1, int(factor));
    }
    static void name(void*, wl_output*, const char*) {}
    static void description(void*, wl_output*, const char*) {}
    // entered_ holds only one output. If the surface spans two outputs and then leaves the one
    // entered last, entered_ becomes null and scale() falls back to the largest scale.
    static void enter(void* data, wl_surface*, wl_output* output) {
        static_cast<LayerShellOverlaySurface*>(data)->entered_ = output;
    }
    static void leave(void* data, wl_surface*, wl_output* output) {
        auto* self = static_cast<LayerShellOverlaySurface*>(data);
        if (self->entered_ == output) self->entered_ = nullptr;
    }
};

LayerShellOverlaySurface::LayerShellOverlaySurface() : LayerShellOverlaySurface(WaylandClient::shared()) {}

LayerShellOverlaySurface::LayerShellOverlaySurface(WaylandClient* client) : client_(client) {
    if (!client_) return;
    compositor_ = static_cast<wl_compositor*>(client_->bind(&wl_compositor_interface, 4));
    shm_ = static_cast<wl_shm*>(client_->bind(&wl_shm_interface, 1));
    shell_ = static_cast<zwlr_layer_shell_v1*>(client_->bind(&zwlr_layer_shell_v1_interface, 3));
    static const wl_output_listener outputListener = {
        &LayerShellListeners::geometry, &LayerShellListeners::mode, &LayerShellListeners::done,
        &LayerShellListeners::scale,    &LayerShellListeners::name, &LayerShellListeners::description};
    // Each output starts at scale 1 until its scale event arrives in the round trip below.
    for (void* proxy : client_->bindAll(&wl_output_interface, 4)) {
        outputs_.push_back({static_cast<wl_output*>(proxy), 1});
        wl_output_add_listener(outputs_.back().proxy, &outputListener, this);
    }
    if (!outputs_.empty()) client_->roundtrip(); // their scales
}

// Example: with outputs at scales 1 and 2 and no output entered, the result is 2. Once the surface
// enters the scale-1 output, it is 1.
int LayerShellOverlaySurface::scale() const {
    int largest = 1;
    for (const Output& o : outputs_) {
        if (o.proxy == entered_) return o.scale;
        largest = std::max(largest, o.scale);
    }
    return largest;
}

LayerShellOverlaySurface::~LayerShellOverlaySurface() {
    destroySurface();
    if (shell_) {
        // The layer shell's destroy request only exists from version 3 of its protocol, so an
        // older bound version is destroyed as a plain proxy. In the same way, wl_output's release
        // request needs version 3.
        if (zwlr_layer_shell_v1_get_version(shell_) >= 3)
            zwlr_layer_shell_v1_destroy(shell_);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(shell_));
    }
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    for (const Output& o : outputs_) {
        if (wl_output_get_version(o.proxy) >= 3)
            wl_output_release(o.proxy);
        else
            wl_output_destroy(o.proxy);
    }
    if (client_) client_->flush();
}

void LayerShellOverlaySurface::onConfigure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t,
                                           uint32_t) {
    auto* self = static_cast<LayerShellOverlaySurface*>(data);
    // The configure is acknowledged at once. map will not count a new surface as mapped until
    // configured_ is set.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    self->configured_ = true;
}

void LayerShellOverlaySurface::onClosed(void* data, zwlr_layer_surface_v1*) {
    // The output went away or the compositor dismissed it: the next show makes a new one.
    static_cast<LayerShellOverlaySurface*>(data)->closed_ = true;
}

// Each buffer is attached once and freed when the compositor lets go of it, so the mapping lives
// exactly as long as the compositor may still read it.
void LayerShellOverlaySurface::onRelease(void* data, wl_buffer* buffer) {
    auto* b = static_cast<Buffer*>(data);
    munmap(b->data, b->size);
    delete b;
    wl_buffer_destroy(buffer);
}

void LayerShellOverlaySurface::destroySurface() {
    if (layer_) zwlr_layer_surface_v1_destroy(layer_);
    if (surface_) wl_surface_destroy(surface_);
    layer_ = nullptr;
    surface_ = nullptr;
    // All state returns to none, so the next map finds no layer and builds a fresh surface.
    configured_ = closed_ = false;
    entered_ = nullptr;
    width_ = height_ = 0;
    // show clamps top to 0 or more, so a top_ of -1 never matches a requested margin.
    top_ = -1;
}

bool LayerShellOverlaySurface::map(int width, int height, int top) {
    // If the surface is live and its size and margin are unchanged, no requests are needed.
    if (layer_ && !closed_ && width == width_ && height == height_ && top == top_) return true;
    if (closed_) destroySurface();
    const bool fresh = !layer_;
    if (fresh) {
        surface_ = wl_compositor_create_surface(compositor_);
        static const wl_surface_listener surfaceListener = {&LayerShellListeners::enter, &LayerShellListeners::leave};
        wl_surface_add_listener(surface_, &surfaceListener, this);
        // Pointer input goes through to what lies beneath.
        wl_region* none = wl_compositor_create_region(compositor_);
        wl_surface_set_input_region(surface_, none);
        wl_region_destroy(none);
        layer_ = zwlr_layer_shell_v1_get_layer_surface(shell_, surface_, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                       "talvora-overlay");
        static const zwlr_layer_surface_v1_listener listener = {&LayerShellOverlaySurface::onConfigure,
                                                                &LayerShellOverlaySurface::onClosed};
        zwlr_layer_surface_v1_add_listener(layer_, &listener, this);
        zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
        // An exclusive zone of -1 keeps the overlay from being moved aside for other surfaces'
        // exclusive zones, such as panels.
        zwlr_layer_surface_v1_set_exclusive_zone(layer_, -1);
        // Anchored to the top edge only, so the compositor centres the surface horizontally; the
        // margin set below decides how far down it sits.
        zwlr_layer_surface_v1_set_anchor(layer_, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP);
    }
    // For a surface that is already mapped, the new size and margin take effect with the next
    // commit, which show makes.
    zwlr_layer_surface_v1_set_size(layer_, uint32_t(width), uint32_t(height));
    zwlr_layer_surface_v1_set_margin(layer_, top, 0, 0, 0);
    width_ = width;
    height_ = height;
    top_ = top;
    if (fresh) {
        // The first commit carries no buffer. The round trip then brings the configure; if none
        // arrived, or the surface was closed by then, the surface is torn down and map returns
        // false.
        wl_surface_commit(surface_);
        if (!client_->roundtrip() || !configured_ || closed_) {
            destroySurface();
            return false;
        }
    }
    return true;
}

wl_buffer* LayerShellOverlaySurface::makeBuffer(const QImage& source) {
    // Shared-memory buffers expect premultiplied alpha, hence the conversion. Each row is copied
    // using a stride of width × 4 bytes.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int stride = image.width() * 4;
    const size_t size = size_t(stride) * size_t(image.height());
    int fd = memfd_create("talvora-overlay", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        return nullptr;
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(static_cast<char*>(data) + size_t(y) * size_t(stride), image.constScanLine(y), size_t(stride));
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, int32_t(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, image.width(), image.height(), stride, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the pool's memory alive, so the pool and its descriptor can go now; our
    // mapping stays until onRelease.
    wl_shm_pool_destroy(pool);
    close(fd);
    static const wl_buffer_listener listener = {&LayerShellOverlaySurface::onRelease};
    wl_buffer_add_listener(buffer, &listener, new Buffer{data, size});
    return buffer;
}

bool LayerShellOverlaySurface::show(const QImage& image, int top) {
    if (!isAvailable() || image.isNull()) return false;
    // Drawn at a scale: shown at its size in logical pixels, each of them `scale` pixels across.
    int scale = std::max(1, int(std::lround(image.devicePixelRatio())));
    if (image.width() % scale || image.height() % scale) scale = 1;
    const int width = image.width() / scale, height = image.height() / scale;
    if (!map(width, height, std::max(0, top))) return false;
    wl_buffer* buffer = makeBuffer(image);
    if (!buffer) return false;
    wl_surface_set_buffer_scale(surface_, scale);
    wl_surface_attach(surface_, buffer, 0, 0);
    // Damage is given in surface coordinates, which means the logical size, not the buffer's size.
    wl_surface_damage(surface_, 0, 0, width, height);
    wl_surface_commit(surface_);
    client_->flush();
    return true;
}

void LayerShellOverlaySurface::hide() {
    if (!layer_) return;
    // Destroying the surface takes it off the screen, and the flush sends that request at once.
    destroySurface();
    client_->flush();
}

} // namespace talvora::wayland

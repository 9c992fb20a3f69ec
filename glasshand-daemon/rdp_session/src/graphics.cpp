// Painting: the frame buffer FreeRDP draws into, and the copy of each painted
// region into the session's shared desktop image.
#include "engine_impl.hpp"

namespace glasshand_daemon::rdp_session::engine {
namespace {

// Clears the primary window's invalid region before FreeRDP draws an update, so that end_paint
// sees only the area this update touched.
BOOL begin_paint(rdpContext* context) {
    rdpGdi* gdi = context->gdi;
    if (gdi == nullptr || gdi->primary == nullptr) return TRUE;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

BOOL end_paint(rdpContext* context) {
    rdpGdi* gdi = context->gdi;
    if (gdi == nullptr || gdi->primary == nullptr) return TRUE;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    // A null region means nothing was drawn.
    if (hwnd->invalid->null) return TRUE;
    const INT32 width = static_cast<INT32>(gdi->width), height = static_cast<INT32>(gdi->height);
    // Clamps the invalid rectangle to the desktop: for x=-5, w=20 on a 10-pixel-wide desktop, x
    // becomes 0 and r becomes 10.
    INT32 x = std::max<INT32>(hwnd->invalid->x, 0);
    INT32 y = std::max<INT32>(hwnd->invalid->y, 0);
    INT32 r = std::min<INT32>(hwnd->invalid->x + hwnd->invalid->w, width);
    INT32 b = std::min<INT32>(hwnd->invalid->y + hwnd->invalid->h, height);
    // Nothing is left inside the desktop after clamping.
    if (r <= x || b <= y) return TRUE;
    engine_of(context)->frame_update(gdi->primary_buffer, gdi->stride, static_cast<std::uint32_t>(x),
                                     static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(r - x),
                                     static_cast<std::uint32_t>(b - y));
    return TRUE;
}

// Allocates a zeroed RGBA buffer (4 bytes per pixel, plus 16 spare bytes) and hands it to GDI
// together with free. On failure it stores the reason in setup_failure and returns false.
bool make_frame_buffer(freerdp* instance, std::uint32_t w, std::uint32_t h, bool resize) {
    auto* buffer = static_cast<BYTE*>(calloc(static_cast<std::size_t>(w) * h * 4 + 16, 1));
    if (buffer == nullptr) {
        engine_of(instance)->setup_failure =
            "could not allocate the " + std::to_string(w) + "x" + std::to_string(h) + " desktop image";
        return false;
    }
    const BOOL ok = resize ? gdi_resize_ex(instance->context->gdi, w, h, w * 4, PIXEL_FORMAT_RGBA32, buffer, free)
                           : gdi_init_ex(instance, PIXEL_FORMAT_RGBA32, w * 4, buffer, free);
    if (!ok) {
        free(buffer);
        engine_of(instance)->setup_failure =
            "could not set up graphics for a " + std::to_string(w) + "x" + std::to_string(h) + " desktop";
        return false;
    }
    // Runs only after GDI has accepted the size, so the shared image always matches the buffer
    // that end_paint copies from.
    engine_of(instance)->frame_resize(w, h);
    return true;
}

// Called when the server changes the desktop size; the new size is read from the settings.
BOOL desktop_resize(rdpContext* context) {
    rdpSettings* s = context->settings;
    return make_frame_buffer(context->instance, freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth),
                             freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight), true)
               ? TRUE
               : FALSE;
}

}  // namespace

// GDI is set up before the paint hooks are installed, so end_paint always finds a frame buffer.
BOOL post_connect(freerdp* instance) {
    rdpSettings* s = instance->settings;
    if (!make_frame_buffer(instance, freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth),
                           freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight), false)) {
        return FALSE;
    }
    instance->update->BeginPaint = begin_paint;
    instance->update->EndPaint = end_paint;
    instance->update->DesktopResize = desktop_resize;
    return TRUE;
}

void post_disconnect(freerdp* instance) { gdi_free(instance); }

void Engine::frame_resize(std::uint32_t w, std::uint32_t h) {
    auto& shared = *ch.shared;
    std::unique_lock lock(shared.mutex);
    // Readers see a blank image until the next paint.
    shared.value.image = FrameBuffer::zeroed(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
}

void Engine::frame_update(const BYTE* src, std::uint32_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                          std::uint32_t h) {
    // Set even when the region lies outside the image, because any update counts as the first
    // paint.
    painted = true;
    auto& shared = *ch.shared;
    std::unique_lock lock(shared.mutex);
    FrameBuffer& fb = shared.value.image;
    // A region that starts outside the image is dropped. Otherwise it is cut to fit: with a width
    // of 100, x=90 and w=20 copy 10 pixels.
    if (x >= fb.width || y >= fb.height) return;
    w = std::min<std::uint32_t>(w, fb.width - x);
    h = std::min<std::uint32_t>(h, fb.height - y);
    // Destination rows are packed at width*4 bytes, while source rows use GDI's stride.
    const std::size_t row = static_cast<std::size_t>(fb.width) * 4;
    for (std::uint32_t r = 0; r < h; ++r) {
        std::memcpy(fb.bytes.data() + (y + r) * row + static_cast<std::size_t>(x) * 4,
                    src + static_cast<std::size_t>(y + r) * stride + static_cast<std::size_t>(x) * 4,
                    static_cast<std::size_t>(w) * 4);
    }
}

}  // namespace glasshand_daemon::rdp_session::engine

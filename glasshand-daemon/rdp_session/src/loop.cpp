// The session's own thread: connect, then the loop that alone drives FreeRDP,
// serving queued commands, graphics and channel messages until the end.
#include "engine_impl.hpp"

#include <glasshand_protocol/overloaded.hpp>
#include <glasshand_util/secret.hpp>

#include <cstring>

namespace glasshand_daemon::rdp_session::engine {
void Engine::run() {
    primitives_set_hints(PRIMITIVES_ONLY_CPU);
    wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    backend = std::make_unique<clipboard::AgentClipboardBackend>(
        ch.shared->value.clipboard,
        clipboard::ChannelProxy{[this](clipboard::BackendMessage m) { post_backend(std::move(m)); }});
    ch.commands.set_notify([w = wake] { SetEvent(w); });
    if (DynamicChannel* dvc = dynamic_channel()) dvc->set_wake([w = wake] { SetEvent(w); });

    spdlog::info("Connecting to {}:{}", cfg.host, cfg.port);
    Outcome outcome = do_connect();
    if (!outcome.ok) {
        release();
        ch.commands.set_notify(nullptr);
        ch.commands.close();
        CloseHandle(wake);
        ch.connected.send(std::move(outcome));
        return;
    }
    spdlog::info("RDP connection established to {}", cfg.host);
    if (!ch.connected.send(outcome)) {
        // The caller has gone (its request was cancelled): nobody owns the session.
        spdlog::info("Connect caller went away; disconnecting");
        freerdp_disconnect(ctx->instance);
        release();
        ch.commands.set_notify(nullptr);
        ch.commands.close();
        CloseHandle(wake);
        return;
    }
    run_loop();
    CloseHandle(wake);
}

void Engine::handle_input(const std::vector<InputEvent>& events) {
    spdlog::debug("Frame processor received {} input events", events.size());
    rdpInput* input = ctx->input;
    // FreeRDP encodes each event and writes its fast-path frame at once, on this
    // thread; the transport's byte counter gives each frame's length. No lock of
    // the shared state is needed for it.
    std::vector<ULONG> frames;
    frames.reserve(events.size());
    bool ok = true;
    (void)freerdp_get_transport_sent(ctx, TRUE);
    for (const InputEvent& ev : events) {
        BOOL sent = FALSE;
        if (const auto* k = std::get_if<KeyboardEvent>(&ev)) {
            UINT16 flags = (k->flags & KBDFLAGS_RELEASE) ? KBD_FLAGS_RELEASE : KBD_FLAGS_DOWN;
            if (k->flags & KBDFLAGS_EXTENDED) flags |= KBD_FLAGS_EXTENDED;
            sent = freerdp_input_send_keyboard_event(input, flags, k->scancode);
        } else if (const auto* u = std::get_if<UnicodeEvent>(&ev)) {
            sent = freerdp_input_send_unicode_keyboard_event(
                input, (u->flags & KBDFLAGS_RELEASE) ? KBD_FLAGS_RELEASE : 0, u->code);
        } else if (const auto* m = std::get_if<MouseEvent>(&ev)) {
            sent = freerdp_input_send_mouse_event(input, wire_pointer_flags(*m), m->x, m->y);
        }
        if (!sent) {
            ok = false;
            break;
        }
        frames.push_back(freerdp_get_transport_sent(ctx, TRUE));
    }
    if (!ok) {
        spdlog::error("Failed to process input: {}", error_text(freerdp_get_last_error(ctx)));
        spdlog::debug("Sending {} input response frames", 0);
        return;
    }
    spdlog::debug("Input processing generated {} outputs", frames.size());
    spdlog::debug("Sending {} input response frames", frames.size());
    for (ULONG bytes : frames) spdlog::debug("Sending input frame of {} bytes", bytes);
}

bool Engine::serve_commands(bool& graceful) {
    // Returns false when the loop must end.
    while (true) {
        auto polled = ch.commands.try_receive();
        using Status = sync::TryReceive<SessionCommand>::Status;
        if (polled.status == Status::empty) return true;
        if (polled.status == Status::closed) return false;
        const bool go_on = std::visit(glasshand_protocol::Overloaded{
                                          [&](SendInput& in) {
                                              handle_input(in.events);
                                              return true;
                                          },
                                          [&](ClipboardSet& set) {
                                              handle_clipboard_set(set);
                                              return true;
                                          },
                                          [&](ClipboardGet& get) {
                                              handle_clipboard_get(get);
                                              return true;
                                          },
                                          [&](Shutdown&) {
                                              spdlog::info("Shutdown command received");
                                              graceful = true;
                                              freerdp_disconnect(ctx->instance);
                                              return false;
                                          },
                                      },
                                      *polled.item);
        if (!go_on) return false;
    }
}

void Engine::run_loop() {
    spdlog::info("Frame processor started");
    bool graceful = false;
    bool terminated = false;
    std::mt19937 rng(std::random_device{}());
    bool running = true;
    while (running) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD n = freerdp_get_event_handles(ctx, handles, MAXIMUM_WAIT_OBJECTS - 1);
        if (n == 0) {
            spdlog::error("Failed to read PDU: {}", "no event handles");
            break;
        }
        handles[n++] = wake;
        // Idle, the loop sleeps until the server, a command or a channel wakes
        // it; only a pending clipboard get has a deadline to watch.
        DWORD timeout = INFINITE;
        if (get_deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*get_deadline - std::chrono::steady_clock::now());
            timeout = static_cast<DWORD>(std::clamp<long long>(left.count() + 1, 0, 1000));
        }
        WaitForMultipleObjects(n, handles, FALSE, timeout);
        ResetEvent(wake);
        // Start at a random source so that neither a flood of graphics nor a
        // flood of commands can starve the other.
        const int first = static_cast<int>(rng() % 3);
        for (int k = 0; k < 3 && running; ++k) {
            switch ((first + k) % 3) {
                case 0:
                    if (!serve_commands(graceful)) running = false;
                    break;
                case 1:
                    if (!freerdp_check_event_handles(ctx) || freerdp_shall_disconnect(ctx->instance)) {
                        const UINT32 info = freerdp_error_info(ctx->instance);
                        if (info != ERRINFO_SUCCESS && info != ERRINFO_NONE) {
                            terminated = true;
                            const char* name = freerdp_get_error_info_name(info);
                            spdlog::warn("Session terminated: {}", name ? name : std::to_string(info));
                        } else {
                            const UINT32 err = freerdp_get_last_error(ctx);
                            spdlog::error("Failed to read PDU: {}",
                                          err ? error_text(err) : std::string("the connection ended"));
                        }
                        running = false;
                    }
                    break;
                case 2: serve_backend(); break;
            }
        }
        if (running) {
            expire_clipboard_get();
            if (DynamicChannel* dvc = dynamic_channel()) dvc->drain_outgoing();
        }
    }

    if (!terminated) spdlog::info("Frame processor stopped (graceful={})", graceful);
    // From here on the session's commands fail at once; queued ones are dropped
    // (a waiting clipboard caller sees its reply closed).
    ch.commands.set_notify(nullptr);
    ch.commands.close();
    while (ch.commands.try_receive().status == sync::TryReceive<SessionCommand>::Status::item) {
    }
    {
        std::shared_lock read(ch.shared->mutex);
        auto& clip = *ch.shared->value.clipboard;
        std::lock_guard lock(clip.mutex);
        clip.value.pending_get.reset();
    }
    if (!graceful) freerdp_disconnect(ctx->instance);
    release();
    if (!graceful) {
        if (!terminated) spdlog::info("Notifying daemon of connection drop");
        if (ch.drop_notifier) ch.drop_notifier->blocking_send(sync::Notice{});
    }
}

void Engine::release() {
    // The dynamic channel outlives the session: it must not wake this loop any more.
    if (DynamicChannel* dvc = dynamic_channel()) dvc->close_outgoing();
    {
        std::lock_guard lock(backend_mutex);
        backend_open = false;
        backend_queue.clear();
    }
    if (ctx != nullptr) {
        cliprdr.store(nullptr);
        // FreeRDP frees its settings' copy of the password without clearing it.
        if (rdpSettings* settings = ctx->settings) {
            if (const char* password = freerdp_settings_get_string(settings, FreeRDP_Password))
                glasshand_util::wipe(const_cast<char*>(password), std::strlen(password));
        }
        freerdp_client_context_free(ctx);
        ctx = nullptr;
    }
    remove_config_dir();
}

}  // namespace glasshand_daemon::rdp_session::engine

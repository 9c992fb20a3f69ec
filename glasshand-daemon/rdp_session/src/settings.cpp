// Every FreeRDP setting of a session, set explicitly.
#include "engine_impl.hpp"

namespace glasshand_daemon::rdp_session::engine {
void apply_settings(Engine& e, rdpSettings* s) {
    const Config& c = e.cfg;
    freerdp_settings_set_string(s, FreeRDP_ServerHostname, c.host.c_str());
    freerdp_settings_set_uint32(s, FreeRDP_ServerPort, c.port);
    freerdp_settings_set_string(s, FreeRDP_Username, c.username.c_str());
    freerdp_settings_set_string(s, FreeRDP_Password, c.password.c_str());
    freerdp_settings_set_string(s, FreeRDP_Domain, c.domain ? c.domain->c_str() : nullptr);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, c.width);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, c.height);
    freerdp_settings_set_uint32(s, FreeRDP_DesktopScaleFactor, 0);
    freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
    // Security: TLS and CredSSP, never standard RDP security.
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_ExtSecurity, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_SmartcardLogon, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_ExternalCertificateManagement, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_IgnoreCertificate, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_AutoAcceptCertificate, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, FALSE);
    freerdp_settings_set_string(s, FreeRDP_ConfigPath, e.config_dir.c_str());
    // Client identity and keyboard.
    freerdp_settings_set_uint32(s, FreeRDP_ClientBuild, 0);
    freerdp_settings_set_string(s, FreeRDP_ClientHostname, "glasshand");
    freerdp_settings_set_uint32(s, FreeRDP_KeyboardType, 4);
    freerdp_settings_set_uint32(s, FreeRDP_KeyboardSubType, 0);
    freerdp_settings_set_uint32(s, FreeRDP_KeyboardFunctionKey, 12);
    freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, 0x409);
    freerdp_settings_set_string(s, FreeRDP_ImeFileName, "");
    freerdp_settings_set_string(s, FreeRDP_ClientProductId, "");
    freerdp_settings_set_string(s, FreeRDP_ClientDir, "");
    freerdp_settings_set_uint32(s, FreeRDP_OsMajorType, 3);  // OSMAJORTYPE_MACINTOSH
    freerdp_settings_set_bool(s, FreeRDP_AutoLogonEnabled, TRUE);
    // Sound is not played: the server is told so, and the audio channel's
    // fake backend drops whatever still arrives.
    freerdp_settings_set_bool(s, FreeRDP_AudioPlayback, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_AudioCapture, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_RemoteConsoleAudio, FALSE);
    // Performance flags 0x86: no full-window drag, no menu animations, font smoothing.
    freerdp_settings_set_bool(s, FreeRDP_DisableWallpaper, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_DisableFullWindowDrag, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_DisableMenuAnims, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_DisableThemes, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_AllowFontSmoothing, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_AllowDesktopComposition, FALSE);
    freerdp_settings_set_uint32(s, FreeRDP_PerformanceFlags, 0x86);
    // Graphics: plain bitmap updates into our own RGBA buffer.
    freerdp_settings_set_bool(s, FreeRDP_SoftwareGdi, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_GfxH264, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_GfxAVC444, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_SupportDisplayControl, FALSE);
    // Channels are loaded by hand in pre_connect, in the system's order.
    freerdp_settings_set_bool(s, FreeRDP_RedirectClipboard, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_DeviceRedirection, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_RedirectDrives, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_SupportDynamicChannels, FALSE);
}

}  // namespace glasshand_daemon::rdp_session::engine

// Server side of device redirection (MS-RDPEFS) on the static channel "rdpdr": the announce
// sequence, the client's drive list, and file-system requests sent on command with their replies
// decoded into JSON lines.
#include <freerdp/channels/wtsvc.h>
#include <winpr/wtsapi.h>

#include "channels.hpp"
#include "session.hpp"

namespace peer {

namespace {

// The first 16-bit field of every PDU on this channel; on_pdu treats any other value as
// unexpected, and send_core and send_irp put it on every PDU they send.
constexpr uint16_t kCore = 0x4472;  // RDPDR_CTYP_CORE
// Packet ids, the second 16-bit field. on_pdu handles those the client sends and the send_core
// calls send the server's; the client id confirm id is used in both directions.
constexpr uint16_t kServerAnnounce = 0x496E;
constexpr uint16_t kClientIdConfirm = 0x4343;
constexpr uint16_t kClientName = 0x434E;
constexpr uint16_t kDeviceListAnnounce = 0x4441;
constexpr uint16_t kDeviceReply = 0x6472;
constexpr uint16_t kDeviceIoRequest = 0x4952;
constexpr uint16_t kDeviceIoCompletion = 0x4943;
constexpr uint16_t kServerCapability = 0x5350;
constexpr uint16_t kClientCapability = 0x4350;
constexpr uint16_t kDeviceListRemove = 0x444D;
constexpr uint16_t kUserLoggedOn = 0x554C;

// Major function codes go into each I/O request and are kept in Pending, so a completion is
// decoded by what was asked.
enum : uint32_t {
    kMjCreate = 0x00,
    kMjClose = 0x02,
    kMjRead = 0x03,
    kMjWrite = 0x04,
    kMjQueryInformation = 0x05,
    kMjSetInformation = 0x06,
    kMjQueryVolumeInformation = 0x0A,
    kMjDirectoryControl = 0x0C,
    kMjDeviceControl = 0x0E,
    kMjLockControl = 0x11,
};
// Minor codes matter only under directory control, where one major code covers both listing and
// change notification.
constexpr uint32_t kMnQueryDirectory = 0x01;
constexpr uint32_t kMnNotifyChangeDirectory = 0x02;

// The name is copied into the "major" field of each reply event; under directory control any minor
// other than notify counts as query_dir.
const char* major_name(uint32_t major, uint32_t minor) {
    switch (major) {
        case kMjCreate: return "create";
        case kMjClose: return "close";
        case kMjRead: return "read";
        case kMjWrite: return "write";
        case kMjQueryInformation: return "query_info";
        case kMjSetInformation: return "set_info";
        case kMjQueryVolumeInformation: return "query_volume";
        case kMjDirectoryControl: return minor == kMnNotifyChangeDirectory ? "notify_change" : "query_dir";
        case kMjDeviceControl: return "device_control";
        case kMjLockControl: return "lock";
        default: return "unknown";
    }
}

// The string fields of the commands are UTF-8; the wire wants UTF-16LE with a terminating NUL.
std::vector<uint8_t> wire_path(const json& cmd, const char* key) {
    // A missing or non-string value is treated as an empty path, not as an error.
    std::string path = cmd.contains(key) && cmd[key].is_string() ? cmd[key].get<std::string>() : "";
    return utf8_to_utf16le(path, true);
}

// Accepts unsigned, signed and boolean JSON values. Negative numbers wrap through uint64_t: -1
// becomes all ones, and 0xFFFFFFFF after the callers' uint32_t casts. Floats, strings and other
// types throw, which handle_command turns into an error reply.
uint64_t num(const json& cmd, const char* key, uint64_t def) {
    if (!cmd.contains(key)) return def;
    const json& v = cmd[key];
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) return uint64_t(v.get<int64_t>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    throw std::runtime_error(std::string("'") + key + "' must be a number");
}

// Returns null for classes it does not know or when any read ran short, and on_completion then
// leaves out the "info" field. Class 4 needs 36 bytes: four u64 times and a u32.
json decode_file_info(uint32_t cls, Reader r) {
    json j = json::object();
    switch (cls) {
        case 4:  // FileBasicInformation
            j["creation_time"] = r.u64();
            j["last_access_time"] = r.u64();
            j["last_write_time"] = r.u64();
            j["change_time"] = r.u64();
            j["attributes"] = r.u32();
            break;
        case 5:  // FileStandardInformation
            j["allocation_size"] = r.u64();
            j["end_of_file"] = r.u64();
            j["number_of_links"] = r.u32();
            j["delete_pending"] = r.u8();
            j["directory"] = r.u8();
            break;
        case 35:  // FileAttributeTagInformation
            j["attributes"] = r.u32();
            j["reparse_tag"] = r.u32();
            break;
        default: return json();
    }
    return r.ok ? j : json();
}

json decode_dir_info(uint32_t cls, Reader r) {
    // Only the first entry of the buffer is decoded; next_entry_offset is reported but not
    // followed.
    if (cls != 3) return json();  // FileBothDirectoryInformation only
    json j = json::object();
    j["next_entry_offset"] = r.u32();
    j["file_index"] = r.u32();
    j["creation_time"] = r.u64();
    j["last_access_time"] = r.u64();
    j["last_write_time"] = r.u64();
    j["change_time"] = r.u64();
    j["end_of_file"] = r.u64();
    j["allocation_size"] = r.u64();
    j["attributes"] = r.u32();
    uint32_t name_len = r.u32();
    j["ea_size"] = r.u32();
    j["short_name_length"] = r.u8();
    // The reserved byte after ShortNameLength is missing in some writers (FreeRDP 2): accept both.
    if (r.left() == 1u + 24u + name_len) r.u8();
    r.skip(24);  // ShortName
    auto name = r.bytes(name_len);
    // r.ok is false if any read above ran short, and then the whole entry is dropped.
    if (!r.ok) return json();
    j["file_name"] = utf16le_to_utf8(name.data(), name.size());
    return j;
}

json decode_volume_info(uint32_t cls, Reader r) {
    json j = json::object();
    switch (cls) {
        case 1: {  // FileFsVolumeInformation
            j["creation_time"] = r.u64();
            j["serial_number"] = r.u32();
            uint32_t label_len = r.u32();
            j["supports_objects"] = r.u8();
            // Some writers omit the reserved byte; accept both layouts.
            if (r.left() == label_len + 1) r.u8();
            auto label = r.bytes(label_len);
            j["label"] = utf16le_to_utf8(label.data(), label.size());
            break;
        }
        case 3:  // FileFsSizeInformation
            j["total_units"] = r.u64();
            j["available_units"] = r.u64();
            j["sectors_per_unit"] = r.u32();
            j["bytes_per_sector"] = r.u32();
            break;
        case 5: {  // FileFsAttributeInformation
            j["attributes"] = r.u32();
            j["max_component_length"] = r.u32();
            uint32_t name_len = r.u32();
            auto name = r.bytes(name_len);
            j["file_system_name"] = utf16le_to_utf8(name.data(), name.size());
            break;
        }
        case 7:  // FileFsFullSizeInformation
            j["total_units"] = r.u64();
            j["caller_available_units"] = r.u64();
            j["actual_available_units"] = r.u64();
            j["sectors_per_unit"] = r.u32();
            j["bytes_per_sector"] = r.u32();
            break;
        default: return json();
    }
    // r.ok also covers the label and name reads, so a length field larger than the buffer drops
    // the whole result.
    return r.ok ? j : json();
}

}  // namespace

Rdpdr::Rdpdr(Session& session) : session_(session) {}

// poll nulls channel_ when it closes the channel itself, so the channel is not closed a second
// time here.
Rdpdr::~Rdpdr() {
    if (channel_) WTSVirtualChannelClose(channel_);
}

void Rdpdr::start() {
    // Does nothing before the client joins "rdpdr" or after a successful start, so it may be
    // called repeatedly; a failed open leaves started_ false, and a later call tries again.
    if (started_ || !WTSVirtualChannelManagerIsChannelJoined(session_.vcm(), "rdpdr")) return;
    channel_ = WTSVirtualChannelOpen(session_.vcm(), WTS_CURRENT_SESSION, const_cast<LPSTR>("rdpdr"));
    if (!channel_) {
        session_.event("rdpdr", {{"what", "open_failed"}});
        return;
    }
    // add_handles puts this handle into the session's wait set; while it is null nothing is added.
    event_ = channel_event_handle(channel_);
    started_ = true;
    Writer w;
    // The server announce opens the exchange; on_pdu answers the client's name with capabilities
    // and a client id confirm.
    w.u16(1);       // VersionMajor
    w.u16(0x000C);  // VersionMinor
    w.u32(client_id_);
    send_core(kServerAnnounce, w.buf);
    session_.event("rdpdr", {{"what", "server_announce"}, {"client_id", client_id_}});
}

void Rdpdr::add_handles(std::vector<HANDLE>& handles) {
    if (event_) handles.push_back(event_);
}

// Returns false when there is no channel or the write fails; send_core and send_irp ignore the
// result.
bool Rdpdr::write(const std::vector<uint8_t>& pdu) {
    if (!channel_) return false;
    ULONG written = 0;
    return WTSVirtualChannelWrite(channel_, reinterpret_cast<PCHAR>(const_cast<uint8_t*>(pdu.data())),
                                  ULONG(pdu.size()), &written) == TRUE;
}

void Rdpdr::send_core(uint16_t packet_id, const std::vector<uint8_t>& body) {
    Writer w;
    w.u16(kCore);
    w.u16(packet_id);
    w.bytes(body);
    write(w.buf);
}

// Drains messages until read_channel_message returns false. On a broken channel both handles are
// nulled, so add_handles stops adding the event and handle_command answers with an error; start
// will not reopen it, because started_ stays true.
void Rdpdr::poll() {
    if (!channel_) return;
    std::vector<uint8_t> buf;
    bool broken = false;
    while (read_channel_message(channel_, buf, broken)) on_pdu(buf);
    if (broken) {
        session_.event("rdpdr", {{"what", "channel_broken"}});
        WTSVirtualChannelClose(channel_);
        channel_ = nullptr;
        event_ = nullptr;
    }
}

void Rdpdr::on_pdu(const std::vector<uint8_t>& data) {
    Reader r(data.data(), data.size());
    uint16_t component = r.u16();
    uint16_t packet = r.u16();
    // A header that cannot be read or that names another component is logged with its raw hex and
    // not parsed further.
    if (!r.ok || component != kCore) {
        session_.event(
            "rdpdr",
            {{"what", "unexpected_pdu"}, {"component", component}, {"packet_id", packet}, {"data_hex", to_hex(data)}});
        return;
    }
    switch (packet) {
        case kClientIdConfirm: {
            // Only logged; the server's own confirm is sent after the client name arrives.
            uint16_t major = r.u16(), minor = r.u16();
            uint32_t cid = r.u32();
            session_.event("rdpdr", {{"what", "client_announce_reply"},
                                     {"version_major", major},
                                     {"version_minor", minor},
                                     {"client_id", cid}});
            break;
        }
        case kClientName: {
            uint32_t unicode = r.u32();
            r.u32();  // code page
            uint32_t len = r.u32();
            auto name = r.bytes(len);
            // The name is UTF-16LE when the unicode field is nonzero and raw bytes otherwise;
            // trailing NULs are stripped either way.
            std::string text =
                unicode ? utf16le_to_utf8(name.data(), name.size()) : std::string(name.begin(), name.end());
            while (!text.empty() && text.back() == '\0') text.pop_back();
            session_.event("rdpdr", {{"what", "client_name"}, {"name", text}});
            // Server capabilities (general, printer, port, drive, smart card) and the client id confirm.
            Writer caps;
            // Five sets follow the count and its padding: the general set and the four from the
            // loop below.
            caps.u16(5);
            caps.u16(0);
            caps.u16(1);  // CAP_GENERAL_TYPE
            // 44 bytes: an 8-byte set header (type, length, version) plus a 36-byte body of two
            // u16 and eight u32 fields.
            caps.u16(44);
            caps.u32(2);  // GENERAL_CAPABILITY_VERSION_02
            caps.u32(0);  // osType
            caps.u32(0);  // osVersion
            caps.u16(1);
            caps.u16(0x000C);
            caps.u32(0xFFFF);  // ioCode1: every request kind
            caps.u32(0);
            caps.u32(0x7);  // extendedPDU: device remove, display name, user logged on
            caps.u32(0);    // extraFlags1
            caps.u32(0);
            caps.u32(0);  // SpecialTypeDeviceCap
            // Each of these four sets is only its 8-byte header; type 4, the drive set in the list
            // above, carries version 2 and the others version 1.
            for (uint16_t type : {uint16_t(2), uint16_t(3), uint16_t(4), uint16_t(5)}) {
                caps.u16(type);
                caps.u16(8);
                caps.u32(type == 4 ? 2 : 1);
            }
            send_core(kServerCapability, caps.buf);
            Writer confirm;
            confirm.u16(1);
            confirm.u16(0x000C);
            confirm.u32(client_id_);
            send_core(kClientIdConfirm, confirm.buf);
            break;
        }
        case kClientCapability: {
            uint16_t count = r.u16();
            r.u16();
            json sets = json::array();
            for (uint16_t i = 0; i < count && r.ok; ++i) {
                uint16_t type = r.u16(), len = r.u16();
                uint32_t version = r.u32();
                sets.push_back({{"type", type}, {"version", version}});
                // len includes the set's 8-byte header, so a 44-byte set skips 36 body bytes, and
                // a len under 8 skips nothing.
                if (len >= 8) r.skip(len - 8u);
            }
            session_.event("rdpdr", {{"what", "client_capabilities"}, {"sets", sets}});
            // Drives are announced once the user counts as logged on.
            send_core(kUserLoggedOn, {});
            break;
        }
        case kDeviceListAnnounce: {
            uint32_t count = r.u32();
            json list = json::array();
            Writer replies;
            // Each device entry is type, id, an 8-byte DOS name, a data length and the data; both
            // names are cut at their first NUL. Each parsed device gets its own success reply. A
            // short entry ends the loop and keeps the devices parsed before it, and an id
            // announced again replaces its stored entry.
            for (uint32_t i = 0; i < count && r.ok; ++i) {
                uint32_t type = r.u32(), id = r.u32();
                auto dos = r.bytes(8);
                uint32_t len = r.u32();
                auto dev_data = r.bytes(len);
                if (!r.ok) break;
                std::string dos_name(dos.begin(), dos.end());
                dos_name = dos_name.substr(0, dos_name.find('\0'));
                std::string name(dev_data.begin(), dev_data.end());
                name = name.substr(0, name.find('\0'));
                json dev = {{"device_id", id},
                            {"type", type},
                            {"dos_name", dos_name},
                            {"name", name},
                            {"data_hex", to_hex(dev_data)}};
                devices_[id] = dev;
                list.push_back(dev);
                Writer reply;
                reply.u32(id);
                reply.u32(0);  // STATUS_SUCCESS
                send_core(kDeviceReply, reply.buf);
            }
            session_.event("rdpdr", {{"what", "device_announce"}, {"devices", list}});
            break;
        }
        case kDeviceListRemove: {
            uint32_t count = r.u32();
            json ids = json::array();
            for (uint32_t i = 0; i < count && r.ok; ++i) {
                uint32_t id = r.u32();
                // An id never announced is still listed; erasing it changes nothing.
                devices_.erase(id);
                ids.push_back(id);
            }
            session_.event("rdpdr", {{"what", "device_remove"}, {"device_ids", ids}});
            break;
        }
        case kDeviceIoCompletion: on_completion(r); break;
        default:
            session_.event("rdpdr", {{"what", "unexpected_pdu"}, {"packet_id", packet}, {"data_hex", to_hex(data)}});
    }
}

void Rdpdr::on_completion(Reader& r) {
    // The completion id is matched against pending_, which handle_command fills. An id not there,
    // never sent or already answered, is logged with its raw remainder; each pending entry is used
    // for one reply only.
    uint32_t device_id = r.u32(), completion_id = r.u32(), status = r.u32();
    json f = {
        {"completion_id", completion_id}, {"device_id", device_id}, {"status", hex32(status)}, {"status_code", status}};
    auto it = pending_.find(completion_id);
    if (it == pending_.end()) {
        f["unknown_completion"] = true;
        f["rest_hex"] = to_hex(r.p + r.pos, r.left());
        session_.event("rdpdr_reply", std::move(f));
        return;
    }
    // Copied out because erase invalidates the iterator.
    Pending p = it->second;
    pending_.erase(it);
    f["major"] = major_name(p.major, p.minor);
    if (!p.cmd.empty()) f["cmd"] = p.cmd;
    auto rest = [&] { return to_hex(r.p + r.pos, r.left()); };
    switch (p.major) {
        case kMjCreate:
            f["file_id"] = r.u32();
            if (r.left() >= 1) f["information"] = r.u8();
            break;
        case kMjRead: {
            uint32_t len = r.u32();
            // The data is capped to what is left in the PDU, so a declared length larger than the
            // PDU reports more than data_hex holds.
            auto data = r.bytes(std::min<size_t>(len, r.left()));
            f["length"] = len;
            f["data_hex"] = to_hex(data);
            break;
        }
        case kMjWrite: f["length"] = r.u32(); break;
        case kMjQueryInformation:
        case kMjQueryVolumeInformation:
        case kMjDirectoryControl: {
            // A body shorter than 4 bytes reports length 0 instead of a short read.
            uint32_t len = r.left() >= 4 ? r.u32() : 0;
            auto data = r.bytes(std::min<size_t>(len, r.left()));
            f["length"] = len;
            f["class"] = p.info_class;
            f["buffer_hex"] = to_hex(data);
            // Only decoded on status 0 with a non-empty buffer; buffer_hex is kept in every case.
            if (status == 0 && !data.empty()) {
                Reader br(data.data(), data.size());
                json decoded = p.major == kMjQueryInformation   ? decode_file_info(p.info_class, br)
                               : p.major == kMjDirectoryControl ? decode_dir_info(p.info_class, br)
                                                                : decode_volume_info(p.info_class, br);
                if (!decoded.is_null()) f["info"] = decoded;
            }
            break;
        }
        case kMjSetInformation:
            if (r.left() >= 4) f["length"] = r.u32();
            f["class"] = p.info_class;
            break;
        case kMjDeviceControl: {
            uint32_t len = r.left() >= 4 ? r.u32() : 0;
            f["output_length"] = len;
            f["output_hex"] = rest();
            break;
        }
        default: f["rest_hex"] = rest();
    }
    // Marks a short read anywhere above; fields read before it stay in the event.
    if (!r.ok) f["truncated"] = true;
    session_.event("rdpdr_reply", std::move(f));
}

uint32_t Rdpdr::send_irp(uint32_t device_id, uint32_t file_id, uint32_t major, uint32_t minor,
                         const std::vector<uint8_t>& body) {
    // Completion ids rise by one from next_completion_ and are returned so the caller records
    // Pending under the same id; the write result is not checked, so a request that failed to send
    // still gets an id.
    uint32_t completion = next_completion_++;
    Writer w;
    w.u32(device_id);
    w.u32(file_id);
    w.u32(completion);
    w.u32(major);
    w.u32(minor);
    w.bytes(body);
    Writer pdu;
    pdu.u16(kCore);
    pdu.u16(kDeviceIoRequest);
    pdu.bytes(w.buf);
    write(pdu.buf);
    return completion;
}

bool Rdpdr::handle_command(const json& cmd) {
    const std::string name = cmd["cmd"].get<std::string>();
    // Returns false only for names without the "rdpdr_" prefix; every other case sends a reply or
    // an error and returns true. rdpdr_devices answers even before the channel is open.
    if (name.rfind("rdpdr_", 0) != 0) return false;
    if (name == "rdpdr_devices") {
        json list = json::array();
        for (auto& [id, dev] : devices_) list.push_back(dev);
        emit_reply(cmd, true, {{"session", session_.id()}, {"devices", list}, {"started", started_}});
        return true;
    }
    if (!channel_) {
        emit_error(cmd, "the client did not join the drive channel");
        return true;
    }
    uint32_t device_id, file_id;
    try {
        // With exactly one announced device, device_id may be left out; otherwise a missing id
        // counts as 0.
        if (!cmd.contains("device_id") && devices_.size() == 1)
            device_id = devices_.begin()->first;
        else
            device_id = uint32_t(num(cmd, "device_id", 0));
        file_id = uint32_t(num(cmd, "file_id", 0));
        uint32_t major = 0, minor = 0, info_class = 0;
        // Each request body built here starts with a 32-byte fixed part, padded with zeros: create
        // is 4+8+4+4+4+4+4, read is 4+8+20; lock adds a 16-byte range after its 32 bytes.
        Writer b;
        if (name == "rdpdr_create") {
            major = kMjCreate;
            auto path = wire_path(cmd, "path");
            b.u32(uint32_t(num(cmd, "desired_access", 0x0012019F)));  // generic read/write-ish
            b.u64(num(cmd, "allocation_size", 0));
            b.u32(uint32_t(num(cmd, "file_attributes", 0)));
            b.u32(uint32_t(num(cmd, "shared_access", 7)));
            b.u32(uint32_t(num(cmd, "disposition", 1)));  // FILE_OPEN
            b.u32(uint32_t(num(cmd, "options", 0)));
            // The length is the byte count of the UTF-16LE path, terminator included.
            b.u32(uint32_t(path.size()));
            b.bytes(path);
        } else if (name == "rdpdr_close") {
            major = kMjClose;
            b.zero(32);
        } else if (name == "rdpdr_read") {
            major = kMjRead;
            b.u32(uint32_t(num(cmd, "length", 0)));
            b.u64(num(cmd, "offset", 0));
            b.zero(20);
        } else if (name == "rdpdr_write") {
            major = kMjWrite;
            std::vector<uint8_t> data;
            // data_hex wins over text; with neither, a zero-length write is sent.
            if (cmd.contains("data_hex")) {
                if (!cmd["data_hex"].is_string() || !from_hex(cmd["data_hex"].get<std::string>(), data))
                    throw std::runtime_error("'data_hex' must be a string of hex digits");
            } else if (cmd.contains("text") && cmd["text"].is_string()) {
                std::string t = cmd["text"].get<std::string>();
                data.assign(t.begin(), t.end());
            }
            b.u32(uint32_t(data.size()));
            b.u64(num(cmd, "offset", 0));
            b.zero(20);
            b.bytes(data);
        } else if (name == "rdpdr_query_info" || name == "rdpdr_query_volume") {
            major = name == "rdpdr_query_info" ? kMjQueryInformation : kMjQueryVolumeInformation;
            info_class = uint32_t(num(cmd, "class", name == "rdpdr_query_info" ? 4 : 1));
            b.u32(info_class);
            b.u32(0);  // no input buffer
            b.zero(24);
        } else if (name == "rdpdr_query_dir") {
            major = kMjDirectoryControl;
            minor = kMnQueryDirectory;
            info_class = uint32_t(num(cmd, "class", 3));
            bool initial = num(cmd, "initial", 1) != 0;
            std::vector<uint8_t> path = initial ? wire_path(cmd, "path") : std::vector<uint8_t>();
            // A follow-up query (initial 0) sends no path. raw_path_length resizes whatever path
            // there is, cutting it or padding it with zeros, and the declared length follows the
            // new size.
            if (cmd.contains("raw_path_length")) path.resize(size_t(num(cmd, "raw_path_length", 0)));
            b.u32(info_class);
            b.u8(initial ? 1 : 0);
            b.u32(uint32_t(path.size()));
            b.zero(23);
            b.bytes(path);
        } else if (name == "rdpdr_notify_change") {
            major = kMjDirectoryControl;
            minor = kMnNotifyChangeDirectory;
            b.u8(uint8_t(num(cmd, "watch_tree", 0)));
            b.u32(uint32_t(num(cmd, "filter", 0x17)));
            b.zero(27);
        } else if (name == "rdpdr_set_info") {
            major = kMjSetInformation;
            info_class = uint32_t(num(cmd, "class", 0));
            Writer s;
            // Classes 20 and 19 take one u64, 13 one byte, 10 a rename record and 4 the basic
            // times; any other class needs raw bytes in buffer_hex.
            switch (info_class) {
                case 20:  // FileEndOfFileInformation
                case 19:  // FileAllocationInformation
                    s.u64(num(cmd, info_class == 20 ? "end_of_file" : "allocation_size", 0));
                    break;
                case 13:  // FileDispositionInformation
                    s.u8(uint8_t(num(cmd, "delete_pending", 1)));
                    break;
                case 10: {  // FileRenameInformation (MS-RDPEFS layout)
                    auto target = wire_path(cmd, "file_name");
                    s.u8(uint8_t(num(cmd, "replace_if_exists", 0)));
                    s.u8(0);  // RootDirectory
                    s.u32(uint32_t(target.size()));
                    s.bytes(target);
                    break;
                }
                case 4:  // FileBasicInformation
                    s.u64(num(cmd, "creation_time", 0));
                    s.u64(num(cmd, "last_access_time", 0));
                    s.u64(num(cmd, "last_write_time", 0));
                    s.u64(num(cmd, "change_time", 0));
                    s.u32(uint32_t(num(cmd, "attributes", 0)));
                    break;
                default:
                    if (cmd.contains("buffer_hex")) {
                        std::vector<uint8_t> raw;
                        if (!cmd["buffer_hex"].is_string() || !from_hex(cmd["buffer_hex"].get<std::string>(), raw))
                            throw std::runtime_error("'buffer_hex' must be a string of hex digits");
                        s.bytes(raw);
                    } else {
                        throw std::runtime_error("set_info class needs 'buffer_hex'");
                    }
            }
            b.u32(info_class);
            b.u32(uint32_t(s.buf.size()));
            b.zero(24);
            b.bytes(s.buf);
        } else if (name == "rdpdr_device_control") {
            major = kMjDeviceControl;
            std::vector<uint8_t> input;
            if (cmd.contains("input_hex") &&
                (!cmd["input_hex"].is_string() || !from_hex(cmd["input_hex"].get<std::string>(), input)))
                throw std::runtime_error("'input_hex' must be a string of hex digits");
            b.u32(uint32_t(num(cmd, "output_length", 0)));
            b.u32(uint32_t(input.size()));
            b.u32(uint32_t(num(cmd, "control_code", 0)));
            b.zero(20);
            b.bytes(input);
        } else if (name == "rdpdr_lock") {
            major = kMjLockControl;
            b.u32(uint32_t(num(cmd, "operation", 2)));  // RDP_LOWIO_OP_EXCLUSIVELOCK
            b.u32(0);
            b.u32(1);  // NumLocks
            b.zero(20);
            b.u64(num(cmd, "length", 1));
            b.u64(num(cmd, "offset", 0));
        } else {
            emit_error(cmd, "unknown command");
            return true;
        }
        // The command name is kept in Pending so the reply event names the command that caused it.
        uint32_t completion = send_irp(device_id, file_id, major, minor, b.buf);
        pending_[completion] = Pending{major, minor, info_class, name};
        emit_reply(cmd, true, {{"session", session_.id()}, {"completion_id", completion}, {"device_id", device_id}});
    } catch (const std::exception& e) {
        // A throw from num or a hex check lands here before send_irp, so nothing is sent and
        // nothing is left pending.
        emit_error(cmd, e.what());
    }
    return true;
}

}  // namespace peer

// The FreeRDP device adapter, driven with hand-made entry points and IRPs (no connection).
#include <freerdp/channels/rdpdr.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <winpr/stream.h>
#include <winpr/string.h>

#include <cstdlib>
#include <cstring>

#include "glasshand_daemon/rdpdr/device.hpp"
#include "test_util.hpp"

namespace rdpdr_test {
namespace {

// What the fake channel saw.
struct Recorder {
    // Every DEVICE handed to fake_register, in registration order. TearDown frees each one through
    // its own Free.
    std::vector<DEVICE*> registered;
    int completed = 0;
    int discarded = 0;
    // IoStatus of the most recently completed IRP. Each completion overwrites it.
    UINT32 status = 0;
    // Holds the bytes the device wrote after the 16 bytes that send reserves. For example, a
    // create reply is 5 bytes: a 4-byte FileId followed by one byte of information.
    Bytes output;  // after the 16-byte header
};
// A global because the fake callbacks are plain function pointers with no user data. SetUp points
// it at the fixture's recorder, and TearDown clears it.
Recorder* g_recorder = nullptr;

UINT fake_register(DEVMAN* devman, DEVICE* device) {
    // Takes the current id_sequence and then increments it. With SetUp's value of 1, the first
    // device gets id 1.
    device->id = devman->id_sequence++;
    g_recorder->registered.push_back(device);
    return CHANNEL_RC_OK;
}

// send allocates the IRP with calloc and both streams with Stream_New. Completing or discarding an
// IRP frees all three here.
void free_irp(IRP* irp) {
    Stream_Free(irp->input, TRUE);
    Stream_Free(irp->output, TRUE);
    std::free(irp);
}

UINT fake_complete(IRP* irp) {
    ++g_recorder->completed;
    g_recorder->status = irp->IoStatus;
    // Runs from the buffer start plus 16 up to the current stream position, so only what the
    // device wrote after the reserved header is kept.
    const BYTE* begin = Stream_Buffer(irp->output) + 16;
    const BYTE* end = Stream_Pointer(irp->output);
    g_recorder->output.assign(begin, end);
    free_irp(irp);
    return CHANNEL_RC_OK;
}

// Counts IRPs dropped without a reply; their status and output are not recorded.
UINT fake_discard(IRP* irp) {
    ++g_recorder->discarded;
    free_irp(irp);
    return CHANNEL_RC_OK;
}

class Device : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        g_recorder = &rec;
        devman.id_sequence = 1;
        // Each test gets fresh settings. add_settings_drive appends drives to their device
        // collection.
        settings = freerdp_settings_new(0);
        ASSERT_NE(settings, nullptr);
        context.settings = settings;
    }
    void TearDown() override {
        // Devices are freed before the settings and before the recorder pointer is cleared.
        for (DEVICE* d : rec.registered) d->Free(d);
        freerdp_settings_free(settings);
        g_recorder = nullptr;
        DriveTest::TearDown();
    }

    RDPDR_DRIVE* add_settings_drive(const char* name) {
        auto* drive = static_cast<RDPDR_DRIVE*>(std::calloc(1, sizeof(RDPDR_DRIVE)));
        drive->Type = RDPDR_DTYP_FILESYSTEM;
        drive->Name = _strdup(name);
        // Every drive gets the same placeholder path, so only a drive's name or its place in the
        // collection can tell it apart.
        drive->Path = _strdup(freerdp_drive_placeholder_path());
        EXPECT_TRUE(freerdp_device_collection_add(settings, reinterpret_cast<RDPDR_DEVICE*>(drive)));
        return drive;
    }

    // With with_context false, rdpcontext is null and the adapter cannot see the settings. The
    // tests below show that the next device id then picks the backend drive.
    UINT announce(RDPDR_DRIVE* drive, bool with_context = true) {
        DEVICE_SERVICE_ENTRY_POINTS ep{};
        ep.devman = &devman;
        ep.RegisterDevice = fake_register;
        ep.device = reinterpret_cast<RDPDR_DEVICE*>(drive);
        ep.rdpcontext = with_context ? &context : nullptr;
        return register_drive_device(&ep, shared);
    }

    // Sends one IRP to a registered device the way FreeRDP's channel does.
    void send(DEVICE* device, std::uint32_t major_fn, std::uint32_t minor_fn, std::uint32_t file_id,
              const Bytes& body) {
        auto* irp = static_cast<IRP*>(std::calloc(1, sizeof(IRP)));
        irp->device = device;
        irp->FileId = file_id;
        irp->CompletionId = 77;
        irp->MajorFunction = major_fn;
        irp->MinorFunction = minor_fn;
        // The capacity is body.size()+1 so that an empty body still gets a non-empty buffer.
        irp->input = Stream_New(nullptr, body.size() + 1);
        Stream_Write(irp->input, body.data(), body.size());
        // Seals the length at the body size and rewinds, so the device reads the body from its
        // first byte.
        Stream_SealLength(irp->input);
        Stream_SetPosition(irp->input, 0);
        // Reserves 16 zeroed bytes, which fake_complete skips when it records the output.
        irp->output = Stream_New(nullptr, 16);
        Stream_Zero(irp->output, 16);
        irp->Complete = fake_complete;
        irp->Discard = fake_discard;
        // An ASSERT failure inside a void helper returns only from send. The calling test then
        // goes on to check rec.
        ASSERT_EQ(device->IRPRequest(device, irp), CHANNEL_RC_OK);
    }

    Recorder rec;
    DEVMAN devman{};
    rdpContext context{};
    rdpSettings* settings = nullptr;
    // One backend is shared by the fixture and every device it registers. Tests add drives to it
    // before announcing.
    std::shared_ptr<MultiDriveBackend> shared = std::make_shared<MultiDriveBackend>();
};

TEST_F(Device, AnnouncesTheDriveAndAnswersIrpsThroughTheBackend) {
    shared->add_drive(1, root.string(), "share");
    write_file(root / "hello.txt", "hello");
    RDPDR_DRIVE* drive = add_settings_drive("share");
    ASSERT_EQ(announce(drive), CHANNEL_RC_OK);
    ASSERT_EQ(rec.registered.size(), 1u);
    DEVICE* dev = rec.registered[0];
    EXPECT_EQ(dev->type, RDPDR_DTYP_FILESYSTEM);
    EXPECT_STREQ(dev->name, "share");
    // The device data holds the announced name followed by a NUL: "share" plus 0, six bytes.
    const std::string data(reinterpret_cast<const char*>(Stream_Buffer(dev->data)), Stream_GetPosition(dev->data));
    EXPECT_EQ(data, std::string("share\0", 6));

    send(dev, major::kCreate, 0, 0, create_body("\\hello.txt", disposition::kOpen));
    ASSERT_EQ(rec.completed, 1);
    EXPECT_EQ(rec.status, status::kSuccess);
    ASSERT_EQ(rec.output.size(), 5u);
    const std::uint32_t id = get32(rec.output, 0);

    // Asks for 100 bytes at offset 1 of "hello". Only 4 remain, so the reply is a 4-byte length
    // followed by "ello".
    send(dev, major::kRead, 0, id, read_body(100, 1));
    EXPECT_EQ(rec.status, status::kSuccess);
    EXPECT_EQ(std::string(rec.output.begin() + 4, rec.output.end()), "ello");

    // A change notification is discarded, not completed, so completed stays at 2.
    send(dev, major::kDirectoryControl, minor::kNotifyChangeDirectory, id, Bytes(32, 0));
    EXPECT_EQ(rec.discarded, 1);
    EXPECT_EQ(rec.completed, 2);

    // An unknown FileId is still completed, with no-such-file as its status.
    send(dev, major::kRead, 0, 999, read_body(1, 0));
    EXPECT_EQ(rec.status, status::kNoSuchFile);
    EXPECT_EQ(rec.completed, 3);
}

TEST_F(Device, DrivesAreMatchedByPositionNotByFreerdpPath) {
    fs::create_directories(root / "one");
    fs::create_directories(root / "two");
    write_file(root / "two" / "marker", "second");
    shared->add_drive(1, (root / "one").string(), "dup");
    shared->add_drive(2, (root / "two").string(), "dup");
    RDPDR_DRIVE* first = add_settings_drive("dup");
    // Both settings entries share a name and the placeholder path. Announcing the second registers
    // a device served from the backend's drive 2, whose folder holds the marker.
    RDPDR_DRIVE* second = add_settings_drive("dup");
    (void)first;
    ASSERT_EQ(announce(second), CHANNEL_RC_OK);
    ASSERT_EQ(rec.registered.size(), 1u);
    send(rec.registered[0], major::kCreate, 0, 0, create_body("\\marker", disposition::kOpen));
    EXPECT_EQ(rec.status, status::kSuccess);  // the second drive's folder, although both share a name
}

TEST_F(Device, WithoutTheSettingsTheNextDeviceIdDecides) {
    fs::create_directories(root / "one");
    fs::create_directories(root / "two");
    write_file(root / "two" / "marker", "second");
    shared->add_drive(1, (root / "one").string(), "dup");
    shared->add_drive(2, (root / "two").string(), "dup");
    RDPDR_DRIVE* copy = add_settings_drive("dup");  // announced without the settings, as a copy would be
    // The next registration will take id 2, and that id selects the backend's drive 2.
    devman.id_sequence = 2;
    ASSERT_EQ(announce(copy, false), CHANNEL_RC_OK);
    ASSERT_EQ(rec.registered.size(), 1u);
    send(rec.registered[0], major::kCreate, 0, 0, create_body("\\marker", disposition::kOpen));
    EXPECT_EQ(rec.status, status::kSuccess);
}

TEST_F(Device, UnknownDrivesAreNotRegistered) {
    shared->add_drive(1, root.string(), "share");
    RDPDR_DRIVE* stranger = add_settings_drive("mounted-elsewhere");
    // An unknown drive is skipped rather than reported: the call still returns OK, but nothing is
    // registered.
    EXPECT_EQ(announce(stranger, false), CHANNEL_RC_OK);
    EXPECT_TRUE(rec.registered.empty());
    // Without settings, a known name still matches.
    RDPDR_DRIVE* known = add_settings_drive("share");
    EXPECT_EQ(announce(known, false), CHANNEL_RC_OK);
    EXPECT_EQ(rec.registered.size(), 1u);
}

// Checks that the placeholder is non-empty and is none of "*", "DynamicDrives" or a value starting
// with '%'.
TEST(DevicePlaceholder, IsNeverAPathThatMakesFreerdpShareDrives) {
    const std::string p = freerdp_drive_placeholder_path();
    EXPECT_FALSE(p.empty());
    EXPECT_NE(p, "*");
    EXPECT_NE(p, "DynamicDrives");
    EXPECT_NE(p[0], '%');
}

}  // namespace
}  // namespace rdpdr_test

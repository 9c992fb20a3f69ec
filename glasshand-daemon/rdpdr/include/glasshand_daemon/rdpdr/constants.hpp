// Numbers of the device-redirection protocol (MS-RDPEFS) and of the file-system information
// structures (MS-FSCC) that the drive backend reads and writes.
#pragma once

#include <cstdint>

namespace glasshand_daemon::rdpdr {

// NTSTATUS values carried in a reply's IoStatus.
namespace status {
inline constexpr std::uint32_t kSuccess = 0x00000000;
inline constexpr std::uint32_t kNoMoreFiles = 0x80000006;
inline constexpr std::uint32_t kUnsuccessful = 0xC0000001;
inline constexpr std::uint32_t kNoSuchFile = 0xC000000F;
inline constexpr std::uint32_t kAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kObjectNameCollision = 0xC0000035;
inline constexpr std::uint32_t kNotSupported = 0xC00000BB;
inline constexpr std::uint32_t kTooManyOpenedFiles = 0xC000011F;
inline constexpr std::uint32_t kNotADirectory = 0xC0000103;
}  // namespace status

// MajorFunction of a device I/O request.
namespace major {
inline constexpr std::uint32_t kCreate = 0x00;
inline constexpr std::uint32_t kClose = 0x02;
inline constexpr std::uint32_t kRead = 0x03;
inline constexpr std::uint32_t kWrite = 0x04;
inline constexpr std::uint32_t kQueryInformation = 0x05;
inline constexpr std::uint32_t kSetInformation = 0x06;
inline constexpr std::uint32_t kQueryVolumeInformation = 0x0A;
inline constexpr std::uint32_t kSetVolumeInformation = 0x0B;
inline constexpr std::uint32_t kDirectoryControl = 0x0C;
inline constexpr std::uint32_t kDeviceControl = 0x0E;
inline constexpr std::uint32_t kLockControl = 0x11;
}  // namespace major

// MinorFunction of a directory-control request.
namespace minor {
inline constexpr std::uint32_t kQueryDirectory = 0x01;
inline constexpr std::uint32_t kNotifyChangeDirectory = 0x02;
}  // namespace minor

// CreateDisposition.
namespace disposition {
inline constexpr std::uint32_t kSupersede = 0;
inline constexpr std::uint32_t kOpen = 1;
inline constexpr std::uint32_t kCreate = 2;
inline constexpr std::uint32_t kOpenIf = 3;
inline constexpr std::uint32_t kOverwrite = 4;
inline constexpr std::uint32_t kOverwriteIf = 5;
}  // namespace disposition

// CreateOptions bits that the backend looks at.
inline constexpr std::uint32_t kFileDirectoryFile = 0x00000001;
inline constexpr std::uint32_t kFileNonDirectoryFile = 0x00000040;

// DesiredAccess bits that ask for the right to change a file's data.
inline constexpr std::uint32_t kFileWriteData = 0x00000002;
inline constexpr std::uint32_t kFileAppendData = 0x00000004;
inline constexpr std::uint32_t kMaximumAllowed = 0x02000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;

// Information of a successful create reply. It follows the disposition, not what the create did:
// FILE_OVERWRITTEN for FILE_OVERWRITE_IF, FILE_OPENED for FILE_OPEN_IF, FILE_SUPERSEDED otherwise.
namespace create_info {
inline constexpr std::uint8_t kSuperseded = 0;
inline constexpr std::uint8_t kOpened = 1;
inline constexpr std::uint8_t kOverwritten = 3;

constexpr std::uint8_t for_disposition(std::uint32_t create_disposition) {
    return create_disposition == disposition::kOverwriteIf ? kOverwritten
           : create_disposition == disposition::kOpenIf    ? kOpened
                                                           : kSuperseded;
}
}  // namespace create_info

// File information classes.
namespace file_class {
inline constexpr std::uint32_t kBothDirectory = 3;
inline constexpr std::uint32_t kBasic = 4;
inline constexpr std::uint32_t kStandard = 5;
inline constexpr std::uint32_t kRename = 10;
inline constexpr std::uint32_t kNames = 12;
inline constexpr std::uint32_t kDisposition = 13;
inline constexpr std::uint32_t kAllocation = 19;
inline constexpr std::uint32_t kEndOfFile = 20;
inline constexpr std::uint32_t kAttributeTag = 35;
}  // namespace file_class

// File-system (volume) information classes.
namespace volume_class {
inline constexpr std::uint32_t kVolume = 1;
inline constexpr std::uint32_t kSize = 3;
inline constexpr std::uint32_t kDevice = 4;
inline constexpr std::uint32_t kAttribute = 5;
inline constexpr std::uint32_t kFullSize = 7;
}  // namespace volume_class

// FileAttributes bits.
inline constexpr std::uint32_t kAttributeReadonly = 0x01;
inline constexpr std::uint32_t kAttributeHidden = 0x02;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;

// The largest read that one request is answered with; a shorter read is legal for the protocol.
inline constexpr std::uint32_t kMaxReadLength = 1u << 20;

}  // namespace glasshand_daemon::rdpdr

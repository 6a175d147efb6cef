#pragma once
// The one engine release this program installs. The digest is pinned at configure time
// (QELVANE_ENGINE_SHA512; scripts/pin-engine-digest computes it from the address below).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qelvane {

inline constexpr std::string_view kEngineVersion = "6.3.11.7";
inline constexpr std::string_view kEngineArchiveUrl =
    "https://github.com/JustArchiNET/ArchiSteamFarm/releases/download/6.3.11.7/ASF-linux-x64.zip";
// SHA-512 of exactly the archive that kEngineArchiveUrl serves, 128 lower-case hex digits.
std::string_view engine_archive_sha512();

// Bounds of the install, well above the real release (a few tens of megabytes, not much more
// unpacked), so that an endless body or a zip bomb ends with an error instead of filling the
// memory or the disk.
inline constexpr std::uint64_t kEngineArchiveMaxBytes = 256ull << 20;
inline constexpr std::uint64_t kEngineUnpackedMaxBytes = 1ull << 30;

inline constexpr std::string_view kEngineProgram = "ArchiSteamFarm";
inline constexpr std::string_view kEngineMarker = ".qelvane-engine";
// The marker holds a version number; anything longer is no marker of ours.
inline constexpr std::size_t kEngineMarkerMaxBytes = 4096;
inline constexpr std::string_view kDownloadUserAgent = "Qelvane/0.3.0";

}  // namespace qelvane

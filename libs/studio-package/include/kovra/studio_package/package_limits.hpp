#pragma once
// The limits a Studio package and a Studio folder are held to, shared by the packer and the
// reader so that whatever one accepts the other does too.

#include <cstddef>
#include <cstdint>

namespace kovra::studio_package {


inline constexpr std::size_t kManifestLimit = 65536;      // studio.json
inline constexpr std::size_t kIntegrityLimit = 2097152;   // integrity.json
inline constexpr std::uint64_t kFileLimit = 268435456;    // one file, 256 MiB
inline constexpr std::uint64_t kTotalLimit = 1073741824;  // all files, 1 GiB
inline constexpr std::uint64_t kPackageLimit = 536870912; // the package file, 512 MiB
inline constexpr std::size_t kIconLimit = 262144;         // the icon, 256 KiB
inline constexpr std::size_t kMaxFiles = 10000;           // files a folder may pack
inline constexpr std::size_t kMaxEntries = 10064;         // entries an archive may hold

// Reading and copying go through one buffer of this size.
inline constexpr std::size_t kChunk = 65536;

inline constexpr const char* kManifestName = "studio.json";
inline constexpr const char* kIntegrityName = "integrity.json";

}  // namespace kovra::studio_package

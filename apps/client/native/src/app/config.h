#pragma once

namespace lumafern::config {

inline constexpr const char* kProductName = "lumafern";
// The version, kept in the program's bytes behind "lumafern-version:" so that release tools
// can read it from a built program.
inline constexpr char kVersionTag[] = "lumafern-version:0.6.4";
inline constexpr const char* kVersion = kVersionTag + sizeof("lumafern-version:") - 1;
inline constexpr const char* kAppIdentifier = "com.lumafern.desktop";
inline constexpr const char* kDescription = "lumafern — decentralized encrypted P2P communication";
inline constexpr const char* kWindowTitle = "lumafern";
inline constexpr int kWindowWidth = 768;
inline constexpr int kWindowHeight = 600;
// Operating-system family written into the backend's own crash reports.
inline constexpr const char* kOsFamily = "linux";

}  // namespace lumafern::config

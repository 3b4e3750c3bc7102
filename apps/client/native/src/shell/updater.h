#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

// The updater: finds a newer release in the release manifest, downloads its archive, checks
// the archive's minisign signature and installs it in place of the running copy.
//
// The manifest (GET <endpoint>, normally https://<release host>/releases/latest.json):
//   {"version": "0.7.0", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../lumafern-0.7.0-linux-x86_64.tar.gz",
//                                   "signature": "<base64 of the archive's .minisig file>"}}}
// The archive is the install tree (bin/, lib/lumafern/, share/) packed as tar.gz.
namespace lumafern::shell::updater {

// A semantic version (MAJOR.MINOR.PATCH, an optional pre-release after "-", build metadata
// after "+", which does not count in comparisons). A leading "v" is accepted.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive as a is older than, as old as or newer than b.
int compare_versions(const Version& a, const Version& b);

// One release, as the manifest describes it for this platform.
struct Release {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;  // the .minisig file's text
  Json raw;               // the whole manifest
};
// Parses a manifest and takes the entry of `platform`. Throws CommandError naming the fault.
Release parse_manifest(std::string_view text, std::string_view platform);

// This build's platform key in the manifest ("linux-x86_64", "linux-aarch64", ...).
std::string platform_key();

// minisign: a public key (the base64 of the two-line .pub file, as the build settings hold it)
// and the verification of a file against a .minisig text. Both throw CommandError.
struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};
PublicKey parse_public_key(std::string_view base64_of_pub_file);
// Returns the signature's trusted comment once both signatures are verified.
std::string verify_file(const PublicKey& key, std::string_view minisig,
                        const std::filesystem::path& file);

// The last segment of a URL's path (query and fragment left out): the name of the file it
// downloads.
std::string file_name_of_url(std::string_view url);

// A release is signed with the trusted comment "lumafern <version> <file>". Refuses (CommandError)
// a comment that does not name exactly `release`'s version and the file it was downloaded as, or
// a version that is not newer than `current_version`: a validly signed old archive offered under
// a newer label.
void check_release_label(std::string_view trusted_comment, const Release& release,
                         std::string_view current_version);

// The version behind the "lumafern-version:" tag in a program file; empty when the file carries
// none, or carries two different ones.
std::optional<std::string> program_version_of(const std::filesystem::path& program);

// Where the running program is installed: `<prefix>/lib/lumafern/lumafern` (the program and
// its extensions live in the one directory `<prefix>/lib/lumafern`, which an update replaces
// whole). Empty when `program` does not sit in such a tree (a build directory).
std::optional<std::filesystem::path> install_prefix_of(const std::filesystem::path& program);

// Unpacks the archive beside the install in `prefix` and swaps the new tree in with one rename
// of `<prefix>/lib/lumafern`; the other files of the tree (launcher link, desktop entry,
// icons) are then renamed into place one by one. Refuses a prefix the user cannot write, and an
// archive whose program does not carry the version tag of `version`. Any failure before the
// swap leaves the installed tree as it was. Throws CommandError.
void install_archive(const std::filesystem::path& archive, const std::filesystem::path& prefix,
                     std::string_view version);

// Removes what an update interrupted by a crash left in `<prefix>/lib`: the directories
// `.lumafern-download-*` and `.lumafern-update-*`. Called at start.
void remove_leftovers(const std::filesystem::path& prefix);

// The text of the refusal for a prefix that the user cannot write.
std::string not_writable_text(const std::filesystem::path& prefix);

// Build settings, with the test switches when this build has them.
struct Settings {
  std::string endpoint;  // the manifest's URL
  std::string pubkey;    // base64 of the minisign .pub file
  std::string current_version;
  std::string platform;
};
Settings compiled_settings();

// Progress of a download: bytes received so far and the total (0 when not announced).
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The releases that checks found, by resource id, and the steps that act on them.
class Updater {
 public:
  // `program` is the running executable (its install prefix is where updates go).
  Updater(Settings settings, std::filesystem::path program);

  // Fetches the manifest; returns the update handle for a newer release, or null.
  //   {"rid", "currentVersion", "version", "date", "body", "rawJson"}
  Json check();
  // Downloads, verifies and installs the release of a handle.
  void download_and_install(std::uint32_t rid, const Progress& progress);

 private:
  std::optional<Release> release_of(std::uint32_t rid);

  Settings settings_;
  std::filesystem::path program_;
  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, Release> releases_;
};

}  // namespace lumafern::shell::updater

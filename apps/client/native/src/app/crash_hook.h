#pragma once

#include <filesystem>
#include <string>

namespace lumafern::crash {

// Installs the backend crash hook for the database at `db_path`: uncaught exceptions
// (std::terminate) are recorded as "native-panic" reports through a connection of their own,
// and fatal signals leave a small crash file beside the database that the next start imports.
// The previously installed terminate handler still runs afterwards.
void install(const std::filesystem::path& db_path);

// Records one "native-panic" report (used by the hook and for faults inside commands).
// Does nothing before install(); never throws.
void record_native_panic(const std::string& message, const std::string& location);

// Imports a crash file left by a fatal signal in an earlier run, then removes it.
void import_pending(const std::filesystem::path& db_path);

// The path of the signal crash file for a database.
std::filesystem::path pending_file(const std::filesystem::path& db_path);

// Writes one report row straight into the database file (own connection; duplicates ignored).
// Returns false when anything failed.
bool write_report(const std::filesystem::path& db_path, const std::string& id, long long timestamp,
                  const std::string& message, const std::string& location);

}  // namespace lumafern::crash

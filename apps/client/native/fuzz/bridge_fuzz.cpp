// Fuzz target: bridge frames through the path every frame of the page takes, the request decoder
// (shell/bridge.h: parse_text_frame, parse_binary_frame) and then answer_request over the full
// command table: build_command_table() and the shell's plugin commands (shell/plugins.h). Their
// dialogs are a stub that answers at once (dialog_stub.cpp); notifications meet a session bus
// that is not there; the process commands are recorded, never carried out; the updater has no
// release host configured, so no input reaches the network.
//
// An input is up to kMaxFrames frames, one per line; a line that starts with the byte 0x01 is a
// binary frame made of the rest of the line, any other line a text frame. Every input runs
// against a data directory of its own: a copy of a migrated database with a few rows and an
// identity that is set up and unlocked, so that a crash found replays from its input alone.
//
// Properties checked on every frame:
//   - the answer is a JSON object with the request's id and a boolean "ok";
//   - no command ends in an internal fault: whatever its arguments, a command fails with an
//     ordinary error (an internal fault would be recorded as a crash report and, under the
//     database lock, poison it for every later command);
//   - neither lock is poisoned afterwards;
//   - a file save that succeeded wrote inside the save directory.
//
// The file commands and db_backup name paths. Those are kept inside the input's directory: an
// absolute path is taken relative to it, a relative one to a working directory inside it, and
// one that would leave it lexically becomes a path inside it. The one symbolic link there (out
// of the save directory) leads to a directory as deep as itself, so no path that stays inside
// lexically can leave it physically, ".." after the link included. The directory also holds a
// FIFO and a few files and directories for the commands to meet.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"
#include "fuzz_support.h"
#include "identity/identity.h"
#include "shell/bridge.h"
#include "shell/plugins.h"
#include "shell/updater.h"

namespace {

using namespace lumafern;
namespace fs = std::filesystem;

constexpr std::size_t kMaxFrames = 8;
constexpr const char* kUsername = "fuzz";
constexpr const char* kPassword = "fuzz-password";

// The commands whose "path" argument names a file or directory.
bool takes_path(std::string_view cmd) {
  return cmd == "list_directory" || cmd == "read_file_chunk" || cmd == "hash_file" ||
         cmd == "save_file" || cmd == "db_backup";
}

struct Target {
  fs::path root;      // the scratch directory
  fs::path tmpl;      // the data directory every input starts from
  fs::path run;       // this input's directory
  fs::path data;      // this input's data directory
  fs::path desktop;   // the save directory
  fs::path work_dir;  // the working directory
  std::optional<identity::Identity> unlocked;
};

Target& target() {
  static Target t;
  return t;
}

std::ostringstream& quiet() {
  static std::ostringstream log;
  log.str("");
  return log;
}

db::Database open_db(const fs::path& dir) {
  return db::open_database({dir, db::default_extension_candidates()}, quiet());
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The scratch layout of one input (see the top of the file).
void prepare_run(Target& t) {
  std::error_code ec;
  fs::remove_all(t.run, ec);
  fs::create_directories(t.run);
  fs::copy(t.tmpl, t.data, fs::copy_options::recursive);
  fs::create_directories(t.desktop / "sub");
  fs::create_directories(t.run / "home" / "outside" / "inner");
  write_file(t.desktop / "existing.txt", "kept");
  // home/Desktop/out -> home/outside/inner: the same depth (see the top of the file).
  fs::create_directory_symlink(t.run / "home" / "outside" / "inner", t.desktop / "out");
  fs::create_directories(t.work_dir / "dir");
  write_file(t.work_dir / "ten", "0123456789");
  FUZZ_CHECK(::mkfifo((t.work_dir / "fifo").c_str(), 0600) == 0);
}

bool lexically_inside(const fs::path& path, const fs::path& base) {
  auto rel = path.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

// The path a fuzzed "path" argument stands for inside the scratch directory.
std::string confine(std::string text) {
  const Target& t = target();
  // The system sees the path up to its first NUL byte; so does the check.
  text.resize(std::min(text.size(), text.find('\0')));
  fs::path p(text);
  fs::path joined = (p.is_absolute() ? t.run / p.relative_path() : t.work_dir / p);
  if (!lexically_inside(joined.lexically_normal(), t.run)) return (t.work_dir / "escaped").string();
  return joined.string();
}

// The regular files under `dir` outside the save directory (links not followed), with their
// size and modification time, for comparing before and after a save.
using Snapshot = std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>>;
Snapshot files_outside_save_dir(const fs::path& dir) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (lexically_inside(it->path(), target().desktop)) continue;
    out[it->path()] = {it->file_size(ec), it->last_write_time(ec)};
  }
  return out;
}

// The process plugin's requests are recorded, not carried out: the fuzzer's process goes on.
struct RecordingControl : shell::ProcessControl {
  void request_exit(int) override { ++requests; }
  void request_restart() override { ++requests; }
  std::uint64_t requests = 0;
};

void add_plugin_commands(CommandTable& table) {
  static RecordingControl control;
  static shell::updater::Updater updater(
      shell::updater::Settings{"", "", "0.1.0", shell::updater::platform_key()},
      target().run / "lib" / "lumafern" / "lumafern");
  shell::register_plugin_commands(table, control, updater);
}

void check_answer(const shell::BridgeRequest& request, const shell::BridgeAnswer& reply,
                  Backend& backend) {
  // A binary answer is its header's JSON, after the 4-byte length, and then the bytes.
  std::string_view text = reply.frame;
  if (reply.binary) {
    FUZZ_CHECK(text.size() >= 4);
    auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
    };
    std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    FUZZ_CHECK(length <= text.size() - 4);
    text = text.substr(4, length);
  }
  Json answer = Json::parse(text, nullptr, false);
  FUZZ_CHECK(!answer.is_discarded() && answer.is_object());
  FUZZ_CHECK(answer.contains("id") && answer["id"] == request.id);
  FUZZ_CHECK(answer.contains("ok") && answer["ok"].is_boolean());
  if (!answer["ok"].get<bool>()) {
    FUZZ_CHECK(answer.contains("error") && answer["error"].is_string());
    const auto& error = answer["error"].get_ref<const std::string&>();
    if (error.rfind("internal error in command", 0) == 0) {
      std::fprintf(stderr, "internal fault: %s\n", error.c_str());
      std::abort();
    }
  }
  FUZZ_CHECK(!backend.state.db_lock()->poisoned());
  FUZZ_CHECK(!backend.state.identity_lock().poisoned());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Target& t = target();
  t.root = fuzz::scratch_dir();
  t.tmpl = t.root / "template";
  t.run = t.root / "run";
  t.data = t.run / "data";
  t.desktop = t.run / "home" / "Desktop";
  t.work_dir = t.run / "files";
  // The save directory: $HOME/Desktop, as no user-dirs.dirs exists under this configuration.
  ::setenv("HOME", (t.run / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t.run / "home" / ".config").c_str(), 1);
  // No desktop: notifications find no session bus (and GIO starts none), dialogs are the stub.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (t.root / "no-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  // The starting point: a migrated database, an identity, a contact and two messages.
  Backend tmpl(t.tmpl);
  tmpl.state.register_db(open_db(t.tmpl));
  tmpl.invoke("setup_identity",
              {{"username", kUsername}, {"password", kPassword}, {"displayName", "Fuzz"}});
  const std::string peer(64, 'b');
  tmpl.invoke("db_add_contact", {{"peerId", peer}, {"displayName", "Bob"}});
  for (int i = 0; i < 2; ++i) {
    tmpl.invoke("db_add_message", {{"message",
                                    {{"id", "01J0000000000000000000000" + std::to_string(i)},
                                     {"senderPeerId", peer},
                                     {"senderName", "Bob"},
                                     {"recipientPeerId", std::string(64, 'a')},
                                     {"body", "hello"},
                                     {"timestamp", 1700000000000 + i}}}});
  }
  tmpl.state.with_identity([&](std::optional<identity::Identity>& held) { t.unlocked = held; });
  FUZZ_CHECK(t.unlocked.has_value());
  shut_down(tmpl, quiet());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Target& t = target();
  prepare_run(t);
  Backend backend(t.data);
  add_plugin_commands(backend.table);
  backend.state.register_db(open_db(t.data));
  backend.state.with_identity([&](std::optional<identity::Identity>& held) { held = t.unlocked; });
  // The search index open with the identity's key, as after an unlock, so that indexing and
  // search run (setting up the template's identity made the index under that key).
  backend.state.with_db(
      [&](db::Database& db) { db.open_search(t.unlocked->search_index_key().span()); });

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t frames = 0; frames < kMaxFrames && !input.empty(); ++frames) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

    shell::BridgeRequest request = !line.empty() && line.front() == '\x01'
                                       ? shell::parse_binary_frame(line.substr(1))
                                       : shell::parse_text_frame(line);
    if (!request.error && takes_path(request.cmd) && request.args.is_object()) {
      auto path = request.args.find("path");
      if (path != request.args.end() && path->is_string())
        *path = confine(path->get<std::string>());
    }
    const bool saving = !request.error && request.cmd == "save_file";
    const Snapshot before = saving ? files_outside_save_dir(t.run) : Snapshot();

    shell::BridgeAnswer answer = shell::answer_request(
        request, [&](std::string_view cmd, const Json& args) { return backend.call(cmd, args); });
    check_answer(request, answer, backend);

    // Whatever the path said, a save writes nothing outside the save directory.
    if (saving) FUZZ_CHECK(files_outside_save_dir(t.run) == before);
  }
  // The app's exit path (cr-sqlite is finalised before the connection closes).
  shut_down(backend, quiet());
  return 0;
}
